/*
 * Checks the parser on literal strings, then the writer and reader on real files in a temporary
 * directory. Outputs are preset to values that no expected result has, so the tests can tell an
 * untouched output from one that was set to 0.
 */
#include "wrapper/checkpoint.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tools/testing/testutil.h"
#include "xml/base/error_codes.h"

namespace {

TEST(WrapperCheckpointText, BothValuesOrNeither) {
    struct CASE {
        const char* text;
        bool ok;
        int n;
        double cpu;
    } cases[] = {
        {"2 1234.500000\n", true, 2, 1234.5},
        {"  3\n\t7.25 trailing", true, 3, 7.25},
        {"-1 3", true, -1, 3},
        {"", false, 0, 0},
        {"2", false, 0, 0},
        {"x 1", false, 0, 0},
        {"99999999999 1", false, 0, 0},
        {"2 nan", false, 0, 0},
        {"2 inf", false, 0, 0},
        {"1 -1e308", false, 0, 0},
        {"1 -0.5", false, 0, 0},
    };
    for (const CASE& c : cases) {
        // A rejected text must leave both 77s in place, even where the count alone converts, as in
        // "2" or "2 nan".
        int n = 77;
        double cpu = 77;
        EXPECT_EQ(parse_checkpoint_text(c.text, n, cpu), c.ok) << c.text;
        EXPECT_EQ(n, c.ok ? c.n : 77) << c.text;
        EXPECT_EQ(cpu, c.ok ? c.cpu : 77) << c.text;
    }
}

TEST(WrapperCheckpoint, WriteFormatAndReadBack) {
    TEMP_DIR dir;
    std::string path = dir.file("wrapper_checkpoint.txt");
    std::string temp = dir.file("wrapper_checkpoint_temp.txt");
    // The longer old text would leave a tail behind the new line if the file were overwritten in
    // place.
    ASSERT_TRUE(write_text_file(path, "old content that is longer than the new line\n"));
    ASSERT_EQ(write_checkpoint(2, 1234.5, path.c_str(), temp.c_str()), 0);
    EXPECT_EQ(read_text_file(path), "2 1234.500000\n");
    // The rename moved the temporary file onto path, so its own name is gone.
    EXPECT_NE(access(temp.c_str(), F_OK), 0);
    int n;
    double cpu;
    EXPECT_EQ(read_checkpoint(n, cpu, path.c_str()), 0);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(cpu, 1234.5);
}

TEST(WrapperCheckpoint, ReadMissingOrUnconvertible) {
    TEMP_DIR dir;
    std::string path = dir.file("wrapper_checkpoint.txt");
    int n = 5;
    double cpu = 5;
    EXPECT_EQ(read_checkpoint(n, cpu, path.c_str()), RC_FOPEN);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(cpu, 0);
    // An empty file opens, so the result is 0 rather than RC_FOPEN; the presets must still turn to
    // 0.
    ASSERT_TRUE(write_text_file(path, ""));
    n = 5;
    cpu = 5;
    EXPECT_EQ(read_checkpoint(n, cpu, path.c_str()), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(cpu, 0);
}

TEST(WrapperCheckpoint, FailedWriteLeavesTheOldFileWhole) {
    TEMP_DIR dir;
    std::string path = dir.file("wrapper_checkpoint.txt");
    ASSERT_TRUE(write_text_file(path, "1 10.000000\n"));
    // The temporary file cannot be created: nothing may touch the old one.
    std::string temp = dir.file("no_such_dir/temp");
    EXPECT_EQ(write_checkpoint(2, 20, path.c_str(), temp.c_str()), RC_FOPEN);
    EXPECT_EQ(read_text_file(path), "1 10.000000\n");
}

}  // namespace

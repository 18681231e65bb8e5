// The wrapper's checkpoint: its text, a failed write, and links and FIFOs
// at its names.
#include "wrapper/checkpoint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fs/file_ops.h"
#include "tools/testing/testutil.h"
#include "xml/base/error_codes.h"

namespace {

// Each row starts from outputs of 77, a value no row expects, so a write on failure shows. The row
// "2" is the telling one: the count converts, the CPU time does not, and n must still be 77, so
// the parser may not store the count before both values have passed.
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
    // Longer than the new line, so an overwrite that kept the old tail would fail the exact
    // comparison below.
    ASSERT_TRUE(write_text_file(path, "old content that is longer than the new line\n"));
    ASSERT_EQ(write_checkpoint(2, 1234.5, path.c_str()), 0);
    EXPECT_EQ(read_text_file(path), "2 1234.500000\n");
    // Left unset on purpose: read_checkpoint zeroes both before it opens the file. 1234.5 is exact
    // in binary and in "%f", so comparing doubles with == holds.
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
    // An empty file opens but does not convert, so the result is 0 rather than RC_FOPEN, with both
    // outputs 0. They are set to 5 again because the call above already zeroed them.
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
    // No temporary file can be created: nothing may touch the old one.
    EXPECT_EQ(write_checkpoint(2, 20, dir.file("no_such_dir/ck").c_str()), RC_FOPEN);
    EXPECT_EQ(read_text_file(path), "1 10.000000\n");
}

// A task that planted a link at the temporary name an earlier wrapper used,
// or at the checkpoint itself, gets no write outside the slot.
TEST(WrapperCheckpoint, LinksAtItsNamesAreNotWrittenThrough) {
    TEMP_DIR dir, outside;
    std::string victim = outside.file("victim");
    ASSERT_TRUE(write_text_file(victim, "outside\n"));
    std::string path = dir.file("wrapper_checkpoint.txt");
    ASSERT_EQ(symlink(victim.c_str(), dir.file("wrapper_checkpoint_temp.txt").c_str()), 0);
    ASSERT_EQ(write_checkpoint(1, 5, path.c_str()), 0);
    // The first write left a regular file here, and symlink fails with EEXIST on a name that is
    // taken.
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    ASSERT_EQ(write_checkpoint(2, 6, path.c_str()), 0);
    // One check covers both writes: through the link at the temporary name and through the one at
    // the checkpoint.
    EXPECT_EQ(read_text_file(victim), "outside\n");
    EXPECT_EQ(read_text_file(path), "2 6.000000\n");
    EXPECT_FALSE(is_symlink(path.c_str()));
}

// The result becomes an exit status: 0 only for RC_FOPEN, 1 for anything else, a successful read
// included.
int read_checkpoint_helper(const std::vector<std::string>& args) {
    int n;
    double cpu;
    return read_checkpoint(n, cpu, args.at(0).c_str()) == RC_FOPEN ? 0 : 1;
}
// The name must match the one given to start_helper below.
HELPER_REGISTRATION read_checkpoint_registration("read-checkpoint", read_checkpoint_helper);

// In a child: a read that waits on the FIFO would hang the test.
TEST(WrapperCheckpoint, FifoIsNoCheckpoint) {
    TEMP_DIR dir;
    std::string path = dir.file("wrapper_checkpoint.txt");
    // Nothing opens the FIFO for writing, so a plain blocking open for reading would never return.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    HELPER_CHILD child = start_helper("read-checkpoint", {path});
    int status = finish_helper(child, 10);
    ASSERT_NE(status, -1) << "the read waited on the FIFO";
    EXPECT_EQ(status, 0);
}

}  // namespace

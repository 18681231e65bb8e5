/*
 * Checks the replacement by what is left on disk: the target's contents after success and failure,
 * and no temporary file after success.
 */
#include "fs/replace_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tools/testing/testutil.h"
#include "xml/base/error_codes.h"

TEST(ReplaceFileDurably, NewContentsWholeAndNoTemporaryLeft) {
    TEMP_DIR dir;
    std::string path = dir.file("list"), temp = dir.file("list_temp");
    ASSERT_TRUE(write_text_file(path, "an older and longer text\n"));
    std::string content("a\n\0b\n", 5);
    EXPECT_EQ(replace_file_durably(path.c_str(), temp.c_str(), content), 0);
    EXPECT_EQ(read_text_file(path), content);
    EXPECT_NE(access(temp.c_str(), F_OK), 0);
    // Empty content skips fwrite, yet the temporary file is still created and renamed, so the old
    // text gives way to an empty file.
    EXPECT_EQ(replace_file_durably(path.c_str(), temp.c_str(), ""), 0);
    EXPECT_EQ(read_text_file(path), "");
}

TEST(ReplaceFileDurably, TemporaryThatCannotBeMadeLeavesTheOldFile) {
    TEMP_DIR dir;
    std::string path = dir.file("list");
    ASSERT_TRUE(write_text_file(path, "old\n"));
    // The missing directory makes the open fail, so the rename is never reached.
    std::string temp = dir.file("no_such_dir/list_temp");
    EXPECT_EQ(replace_file_durably(path.c_str(), temp.c_str(), "new\n"), RC_FOPEN);
    EXPECT_EQ(read_text_file(path), "old\n");
}

// Replacing files: whole new contents, nothing written through what is at
// the name, and no temporary left after a failure.
#include "fs/replace_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fs/directory.h"
#include "tools/testing/testutil.h"
#include "xml/base/error_codes.h"

namespace {

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = open_dir(dir.c_str());
    char name[256];
    while (d && next_dir_entry(d, name, sizeof name) == 0) names.push_back(name);
    close_dir(d);
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ReplaceFile, NewContentsWholeAndNoTemporaryLeft) {
    TEMP_DIR dir;
    std::string path = dir.file("list");
    ASSERT_TRUE(write_text_file(path, "an older and longer text\n"));
    std::string content("a\n\0b\n", 5);
    EXPECT_EQ(replace_file(path.c_str(), content), 0);
    EXPECT_EQ(read_text_file(path), content);
    EXPECT_EQ(replace_file_durably(path.c_str(), dir.file("list_temp").c_str(), ""), 0);
    EXPECT_EQ(read_text_file(path), "");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"list"});
}

// What a task may have put at the name, or at the name a temporary once
// had: the entry itself is replaced, nothing is written through it, and
// nothing waits on it.
TEST(ReplaceFile, WhatIsAtTheNameIsReplacedNeverWrittenThrough) {
    TEMP_DIR dir, outside;
    std::string victim = outside.file("victim");
    const std::string kept = "outside the slot\n";
    struct CASE {
        const char* name;
        bool link;  // else a FIFO
    } cases[] = {{"link", true}, {"fifo", false}};
    for (const CASE& c : cases) {
        ASSERT_TRUE(write_text_file(victim, kept));
        std::string path = dir.file(c.name);
        ASSERT_EQ(c.link ? symlink(victim.c_str(), path.c_str()) : mkfifo(path.c_str(), 0600), 0);
        // A temporary of the old fixed kind, planted too.
        std::string old_temp = path + "_temp";
        ASSERT_EQ(symlink(victim.c_str(), old_temp.c_str()), 0);
        EXPECT_EQ(replace_file(path.c_str(), "new\n"), 0) << c.name;
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
        EXPECT_EQ(read_text_file(path), "new\n") << c.name;
        EXPECT_EQ(read_text_file(victim), kept) << c.name;
        ASSERT_EQ(unlink(old_temp.c_str()), 0);
    }
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"fifo", "link"}));
    EXPECT_EQ(names_in(outside.path()), std::vector<std::string>{"victim"});
}

// No temporary can be made, or it cannot be put in place: nothing is left
// behind.
TEST(ReplaceFile, FailuresLeaveNoTemporary) {
    TEMP_DIR dir;
    EXPECT_EQ(replace_file(dir.file("no_such_dir/list").c_str(), "new\n"), RC_FOPEN);
    std::string in_place = dir.file("list");
    ASSERT_EQ(mkdir(in_place.c_str(), 0700), 0);
    EXPECT_EQ(replace_file(in_place.c_str(), "new\n"), RC_RENAME);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"list"});
}

TEST(ReplaceWithCopy, CopiesARegularFileOnly) {
    TEMP_DIR dir;
    std::string from = dir.file("from"), to = dir.file("to");
    std::string content = random_bytes(200000, 3);
    ASSERT_TRUE(write_text_file(from, content));
    ASSERT_TRUE(write_text_file(to, "old"));
    EXPECT_EQ(replace_with_copy(to.c_str(), from.c_str()), 0);
    EXPECT_TRUE(read_text_file(to) == content);
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(replace_with_copy(to.c_str(), fifo.c_str()), RC_FOPEN);
    EXPECT_TRUE(read_text_file(to) == content);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"fifo", "from", "to"}));
}

}  // namespace

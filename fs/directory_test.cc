// Directory scans: dot entries, hidden names, empty and missing
// directories, and names never cut.
#include "fs/directory.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tools/testing/testutil.h"
#include "xml/base/error_codes.h"

namespace {

std::set<std::string> all_entries(const std::string& path) {
    std::set<std::string> names;
    DIR* dir = open_dir(path.c_str());
    EXPECT_NE(dir, nullptr);
    char name[256];
    int rc;
    while ((rc = next_dir_entry(dir, name, sizeof name)) == 0) names.insert(name);
    // The loop also stops at a name too long for the buffer; without this check such a broken-off
    // listing would pass for a short one.
    EXPECT_EQ(rc, RC_READDIR);
    close_dir(dir);
    return names;
}

std::set<std::string> scanned_entries(const std::string& path) {
    std::set<std::string> names;
    DIRECTORY_SCAN scan(path.c_str());
    std::string name;
    while (scan.next(name)) names.insert(name);
    return names;
}

TEST(Directory, DotEntriesAndHiddenNames) {
    TEMP_DIR dir;
    ASSERT_TRUE(write_text_file(dir.file(".a"), ""));
    ASSERT_TRUE(write_text_file(dir.file("b"), ""));
    ASSERT_TRUE(write_text_file(dir.file("..c"), ""));
    EXPECT_EQ(all_entries(dir.path()), (std::set<std::string>{".a", "..c", "b"}));
    EXPECT_EQ(scanned_entries(dir.path()), (std::set<std::string>{"b"}));
}

TEST(Directory, EmptyAndMissingDirectories) {
    TEMP_DIR dir;
    EXPECT_TRUE(all_entries(dir.path()).empty());
    EXPECT_TRUE(scanned_entries(dir.path()).empty());

    EXPECT_EQ(open_dir(dir.file("missing").c_str()), nullptr);
    close_dir(nullptr);
    DIRECTORY_SCAN scan(dir.file("missing").c_str());
    // A preset value shows that a failed next leaves the caller's string alone.
    std::string name = "kept";
    EXPECT_FALSE(scan.next(name));
    EXPECT_EQ(name, "kept");
    char buf[16];
    EXPECT_EQ(next_dir_entry(nullptr, buf, sizeof buf), RC_NULL_POINTER);
}

TEST(Directory, NameIsNeverCut) {
    TEMP_DIR dir;
    ASSERT_TRUE(write_text_file(dir.file("abcdef"), ""));
    // "abcdef" needs 7 bytes with its NUL, so 7 is the smallest size that works and 6 already
    // fails.
    struct CASE {
        int size;
        int rc;
        const char* name;
    } cases[] = {
        {7, 0, "abcdef"},
        {6, RC_BUFFER_OVERFLOW, ""},
        {1, RC_BUFFER_OVERFLOW, ""},
    };
    for (const CASE& c : cases) {
        // A fresh handle for each case, since one call uses up the only entry.
        DIR* d = open_dir(dir.path().c_str());
        ASSERT_NE(d, nullptr);
        char name[16] = "sentinel";
        EXPECT_EQ(next_dir_entry(d, name, c.size), c.rc) << c.size;
        EXPECT_STREQ(name, c.name) << c.size;
        close_dir(d);
    }
    // A null name only counts entries.
    DIR* d = open_dir(dir.path().c_str());
    EXPECT_EQ(next_dir_entry(d, nullptr, 0), 0);
    EXPECT_EQ(next_dir_entry(d, nullptr, 0), RC_READDIR);
    close_dir(d);
}

}  // namespace

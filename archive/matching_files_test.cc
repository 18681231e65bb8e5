// Choosing files from a directory: only regular, visible files, segments
// in order, the orders the sort flags ask for.
#include "archive/matching_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tools/testing/testutil.h"

namespace {

// Each test works in a temporary directory of its own: touch fills it, list_of reads it back, and
// both use paths of the form dir, "/", name, so results compare directly with what touch returned.
class ZipFileList : public ::testing::Test {
  protected:
    // An mtime of 0 leaves the file the time it got when written; any other value is set in whole
    // seconds, so time order does not depend on how fast the files are created.
    std::string touch(const std::string& name, time_t mtime = 0) {
        std::string path = dir + "/" + name;
        EXPECT_TRUE(write_text_file(path, "")) << path;
        if (mtime) {
            struct timespec t[2] = {{mtime, 0}, {mtime, 0}};
            EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
        }
        return path;
    }

    // Besides listing, the call stores flags in the process-wide byte that compare_file_entries
    // reads.
    ARCHIVE_FILE_LIST list_of(const std::string& pattern, unsigned char flags) {
        ARCHIVE_FILE_LIST list;
        EXPECT_TRUE(make_file_list(dir, pattern, &list, flags, true));
        return list;
    }

    // tmp must stay declared before dir: members are initialised in declaration order, and dir
    // takes its value from tmp.
    TEMP_DIR tmp;
    const std::string dir = tmp.path();
};

TEST_F(ZipFileList, StarListsRegularVisibleFilesOnly) {
    touch("b.txt");
    touch("a.dat");
    touch(".hidden");
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0777), 0);
    // The target is a regular file, so only a check that does not follow links (lstat) keeps this
    // entry out.
    ASSERT_EQ(symlink((dir + "/a.dat").c_str(), (dir + "/link").c_str()), 0);
    ARCHIVE_FILE_LIST want{dir + "/a.dat", dir + "/b.txt"};
    for (const char* pattern : {"*", "*.*", ""}) {
        EXPECT_EQ(list_of(pattern, FILE_SORT_BY_NAME | FILE_SORT_ASCENDING), want) << pattern;
    }
    // A directory given with its final separator gets no second one.
    ARCHIVE_FILE_LIST list;
    ASSERT_TRUE(
        make_file_list(dir + "/", "*", &list, FILE_SORT_BY_NAME | FILE_SORT_ASCENDING, true));
    EXPECT_EQ(list, want);
}

TEST_F(ZipFileList, SegmentsMustOccurInOrder) {
    struct CASE {
        const char* pattern;
        const char* name;
        bool match;
    };
    // For "aa|a" on "aa", the first segment is found at 0, so the next search starts at 1 and
    // finds "a" there, overlapping the first. For "x|", the empty second segment is searched from
    // 1, the end of "x", and still matches.
    const CASE cases[] = {
        {"res|.txt", "res.txt", true},
        {"res|.txt", "result_1.txt", true},
        {"res|.txt", "x.txt_res", false},
        {"res|.txt", "res.dat", false},
        {"res", "my_res_file", true},
        {"aa|a", "aa", true},  // search resumes one past
        {"a|b|c|d", "abcd", true},
        {"a|b|c|d", "abdc", false},
        {"a|b|c|d|e", "abcd|e", true},
        {"a|b|c|d|e", "abcde", false},  // 4th keeps its bar
        {"x|", "x", true},
        {"x|y", "x", false},
    };
    for (const CASE& c : cases) {
        touch(c.name);
        // Flags of 0 leave the scan's order, so the path is looked for in the list.
        ARCHIVE_FILE_LIST list = list_of(c.pattern, 0);
        bool found = false;
        for (const std::string& p : list) found |= p == dir + "/" + c.name;
        EXPECT_EQ(found, c.match) << c.pattern << " on " << c.name;
        unlink((dir + "/" + c.name).c_str());
    }
}

TEST_F(ZipFileList, SortsByNameAndByTime) {
    // Byte order puts "B" before "a", while the times run a, B, b, so name and time sorting give
    // different lists.
    std::string b = touch("b", 3000), a = touch("a", 1000), B = touch("B", 2000);
    EXPECT_EQ(list_of("*", FILE_SORT_BY_NAME | FILE_SORT_ASCENDING), (ARCHIVE_FILE_LIST{B, a, b}));
    EXPECT_EQ(list_of("*", FILE_SORT_BY_NAME | FILE_SORT_DESCENDING), (ARCHIVE_FILE_LIST{b, a, B}));
    EXPECT_EQ(list_of("*", FILE_SORT_BY_TIME | FILE_SORT_ASCENDING), (ARCHIVE_FILE_LIST{a, B, b}));
    EXPECT_EQ(list_of("*", FILE_SORT_BY_TIME | FILE_SORT_DESCENDING), (ARCHIVE_FILE_LIST{b, B, a}));
    // compare_file_entries follows the flags of the last make_file_list.
    EXPECT_TRUE(compare_file_entries(b, B));
    EXPECT_FALSE(compare_file_entries(B, b));
    // Called only to store new flags: the same pair now compares the other way round.
    list_of("*", FILE_SORT_BY_NAME | FILE_SORT_ASCENDING);
    EXPECT_TRUE(compare_file_entries(B, b));
    EXPECT_FALSE(compare_file_entries(b, B));
}

TEST_F(ZipFileList, MixedFlagsStillGiveAnOrder) {
    // Name and time flags together, or both directions, would make a
    // comparator that is no ordering; the list must come out sorted by name.
    ARCHIVE_FILE_LIST want;
    for (int i = 0; i < 300; i++) {
        char name[16];
        snprintf(name, sizeof name, "f%03d", i);
        // 7919 and 301 share no factor, so the 300 times are distinct but scrambled: f001 gets
        // 1093, f004 gets 1071. A sort by time would therefore not give want.
        want.push_back(touch(name, 1000 + (i * 7919) % 301));
    }
    for (unsigned char flags :
         {FILE_SORT_BY_NAME | FILE_SORT_ASCENDING | FILE_SORT_BY_TIME,
          FILE_SORT_BY_NAME | FILE_SORT_ASCENDING | FILE_SORT_DESCENDING | FILE_SORT_BY_TIME}) {
        EXPECT_EQ(list_of("*", flags), want) << static_cast<int>(flags);
    }
}

TEST_F(ZipFileList, NullListClearAndMissingDirectory) {
    EXPECT_FALSE(make_file_list(dir, "*", nullptr, 0, true));
    std::string a = touch("a");
    ARCHIVE_FILE_LIST list{"kept"};
    ASSERT_TRUE(make_file_list(dir, "*", &list, 0, false));
    EXPECT_EQ(list, (ARCHIVE_FILE_LIST{"kept", a}));
    // A missing directory still returns true, and the list is emptied before the scan.
    ASSERT_TRUE(make_file_list(dir + "/missing", "*", &list, 0, true));
    EXPECT_TRUE(list.empty());
}

}  // namespace

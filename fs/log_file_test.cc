// Opening a log: appended to or emptied, and a link, FIFO or directory at
// its name replaced or refused.
#include "fs/log_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tools/testing/testutil.h"

namespace {

void append(int fd, const std::string& text) {
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
}

TEST(OpenLogFile, AppendsToOrEmptiesARegularFile) {
    TEMP_DIR dir;
    std::string path = dir.file("stderr.txt");
    std::string replaced = "old";
    int fd = open_log_file(path.c_str(), false, &replaced);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(replaced, "");
    append(fd, "one\n");
    fd = open_log_file(path.c_str(), false, &replaced);
    ASSERT_GE(fd, 0);
    append(fd, "two\n");
    EXPECT_EQ(read_text_file(path), "one\ntwo\n");
    fd = open_log_file(path.c_str(), true, &replaced);
    ASSERT_GE(fd, 0);
    append(fd, "three\n");
    EXPECT_EQ(read_text_file(path), "three\n");
    EXPECT_EQ(replaced, "");
}

// A link, a FIFO nobody reads (whose open would fail or wait) and a FIFO
// someone reads (which would take the log away): each is removed and the
// log goes on in a fresh file; nothing reaches the link's target.
TEST(OpenLogFile, WhatIsNoRegularFileIsReplacedByAFreshLog) {
    TEMP_DIR dir, outside;
    std::string victim = outside.file("victim");
    ASSERT_TRUE(write_text_file(victim, "outside\n"));
    struct CASE {
        const char* name;
        const char* was;
    } cases[] = {
        {"link", "a symbolic link"},
        {"fifo", "a FIFO"},
        {"read_fifo", "a FIFO"},
        {"dangling", "a symbolic link"},
    };
    for (const CASE& c : cases) {
        std::string path = dir.file(c.name);
        std::string name = c.name;
        if (name == "link") {
            ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
        }
        if (name == "dangling") {
            ASSERT_EQ(symlink(outside.file("new").c_str(), path.c_str()), 0);
        }
        int reader = -1;
        if (name == "fifo" || name == "read_fifo") {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        }
        if (name == "read_fifo") {
            reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
            ASSERT_GE(reader, 0);
        }
        std::string replaced;
        int fd = open_log_file(path.c_str(), false, &replaced);
        ASSERT_GE(fd, 0) << c.name << ": " << strerror(errno);
        EXPECT_EQ(replaced, path + " was " + c.was +
                                "; not written through it, the log goes on in a new file")
            << c.name;
        append(fd, "line\n");
        if (reader >= 0) close(reader);
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
        EXPECT_EQ(read_text_file(path), "line\n") << c.name;
    }
    EXPECT_EQ(read_text_file(victim), "outside\n");
    EXPECT_NE(access(outside.file("new").c_str(), F_OK), 0);
}

TEST(OpenLogFile, DirectoryInItsPlaceIsAFailure) {
    TEMP_DIR dir;
    std::string path = dir.file("stderr.txt");
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    errno = 0;
    EXPECT_EQ(open_log_file(path.c_str(), false), -1);
    EXPECT_EQ(errno, EISDIR);
}

}  // namespace

// Reading files: head, tail and whole, empty and binary files, and FIFOs,
// devices and links refused without waiting.
#include "fs/read_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tools/testing/testutil.h"
#include "xml/base/error_codes.h"

namespace {

TEST(ReadFile, HeadTailAndWholeFile) {
    TEMP_DIR dir;
    std::string content;
    // The bytes run from '0' (48) to 'z' (48 + 74 = 122) and then start again, so none is NUL and
    // the comparison through std::string(buf) sees the whole buffer.
    for (int i = 0; i < 100; i++) content += static_cast<char>('0' + i % 75);
    std::string path = dir.file("hundred");
    ASSERT_TRUE(write_text_file(path, content));
    struct CASE {
        int max;
        bool tail;
        std::string want;
    } cases[] = {
        {10, true, content.substr(90)},
        {10, false, content.substr(0, 10)},
        {0, true, content},
        {100, true, content},
        {200, false, content},
        {99, true, content.substr(1)},
    };
    // Only a max that is nonzero and below the size of 100 cuts anything: 99 from the tail seeks
    // to 100 - 99 = 1, while 0, 100 and 200 give the whole file.
    for (const CASE& c : cases) {
        char* buf = nullptr;
        ASSERT_EQ(read_file_malloc(path.c_str(), buf, c.max, c.tail), 0);
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(std::string(buf), c.want) << c.max << " " << c.tail;
        free(buf);
        std::string s = "old";
        ASSERT_EQ(read_file_string(path.c_str(), s, c.max, c.tail), 0);
        EXPECT_EQ(s, c.want) << c.max << " " << c.tail;
    }
}

TEST(ReadFile, EmptyAndBinaryFiles) {
    TEMP_DIR dir;
    ASSERT_TRUE(write_text_file(dir.file("empty"), ""));
    char* buf = nullptr;
    ASSERT_EQ(read_file_malloc(dir.file("empty").c_str(), buf, 0, false), 0);
    EXPECT_STREQ(buf, "");
    free(buf);

    // The length of 5 is given because a string built from the literal alone would stop at the
    // first NUL and keep just "a".
    const std::string binary("a\0b\0c", 5);
    ASSERT_TRUE(write_text_file(dir.file("binary"), binary));
    std::string s;
    ASSERT_EQ(read_file_string(dir.file("binary").c_str(), s, 0, false), 0);
    EXPECT_EQ(s, binary);
}

TEST(ReadFile, Failures) {
    TEMP_DIR dir;
    ASSERT_TRUE(write_text_file(dir.file("f"), "x"));
    struct CASE {
        std::string path;
        int max;
        int rc;
    } cases[] = {
        {dir.file("missing"), 0, RC_NOT_FOUND},
        {dir.file("f"), -1, RC_INVALID_PARAM},
    };
    for (const CASE& c : cases) {
        // The pointer starts non-null and is never followed, so the null check afterwards proves
        // that the failing call set it.
        char* buf = reinterpret_cast<char*>(&buf);
        EXPECT_EQ(read_file_malloc(c.path.c_str(), buf, c.max, false), c.rc) << c.path;
        EXPECT_EQ(buf, nullptr);
        std::string s = "old";
        EXPECT_EQ(read_file_string(c.path.c_str(), s, c.max, false), c.rc) << c.path;
        EXPECT_EQ(s, "");
    }
}

TEST(ReadRegularFileTail, LastBytesOfARegularFileOnly) {
    TEMP_DIR dir;
    std::string content;
    for (int i = 0; i < 100; i++) content += static_cast<char>('a' + i % 26);
    ASSERT_TRUE(write_text_file(dir.file("long"), content));
    ASSERT_TRUE(write_text_file(dir.file("short"), "0.5\n"));
    ASSERT_EQ(symlink("long", dir.file("link").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("dir").c_str(), 0700), 0);
    struct CASE {
        std::string path;
        int rc;
        std::string want;
    } cases[] = {
        {dir.file("long"), 0, content.substr(68)}, {dir.file("short"), 0, "0.5\n"},
        {dir.file("link"), 0, content.substr(68)}, {dir.file("missing"), RC_NOT_FOUND, ""},
        {dir.file("dir"), RC_FOPEN, ""},           {"/dev/zero", RC_FOPEN, ""},
    };
    // With max 32 the long file is read from 100 - 32 = 68. The link gives the same, as stat and
    // open follow it; the directory and the device fail the regular-file test before open.
    for (const CASE& c : cases) {
        std::string s = "old";
        EXPECT_EQ(read_regular_file_tail(c.path.c_str(), 32, s), c.rc) << c.path;
        EXPECT_EQ(s, c.want) << c.path;
    }
}

// Reads args[0] with the reader args[1] names: 0 when it was refused.
int read_fifo_helper(const std::vector<std::string>& args) {
    const char* path = args.at(0).c_str();
    if (args.at(1) == "whole") {
        char* buf = nullptr;
        return read_file_malloc(path, buf, 0, false) == RC_FOPEN && !buf ? 0 : 1;
    }
    std::string s;
    return read_regular_file_tail(path, 32, s) == RC_FOPEN ? 0 : 1;
}
HELPER_REGISTRATION read_fifo("read_fifo", read_fifo_helper);

// In a child: a read that waits for a writer would otherwise hang the test.
// The whole-file reads too: a FIFO where a record is kept must not hold the
// reader until some writer comes.
TEST(ReadRegularFileTail, FifoWithoutWriterIsRefusedAtOnce) {
    TEMP_DIR dir;
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const char* reader : {"tail", "whole"}) {
        HELPER_CHILD child = start_helper("read_fifo", {fifo, reader});
        int status = finish_helper(child, 10);
        ASSERT_NE(status, -1) << reader << ": the read waited for a writer";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << reader;
    }
}

// A writer waiting for a reader (a task writing its progress into a FIFO)
// must not be let through: it would write into a pipe closed at once and
// end by SIGPIPE.
TEST(ReadRegularFileTail, AWriterWaitingOnAFifoKeepsWaiting) {
    TEMP_DIR dir;
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The shell opens the FIFO for writing before it runs echo, and that open sleeps until some
    // process opens the FIFO for reading.
    HELPER_CHILD writer =
        start_program({"/bin/sh", "-c", "echo 0.3 > '" + fifo + "'; echo 0.4 > '" + fifo + "'"});
    ASSERT_GT(writer.pid, 0);
    // The shell is in its open of the FIFO, or about to be.
    ASSERT_TRUE(wait_until(10, [&] { return process_state(writer.pid) == 'S'; }));
    std::string s;
    EXPECT_EQ(read_regular_file_tail(fifo.c_str(), 32, s), RC_FOPEN);
    EXPECT_EQ(wait_child(writer.pid, 0.5), -1) << "the writer was let through and ended";
}

// Every kind of entry a task can leave at a name the system reads: only a
// regular file, directly or behind a link, is read, and a refusal says what
// the entry is.
TEST(OpenRegularFile, OnlyARegularFileIsOpenedAndARefusalNamesWhatIsThere) {
    TEMP_DIR dir;
    ASSERT_TRUE(write_text_file(dir.file("file"), "contents\n"));
    ASSERT_EQ(symlink("file", dir.file("link").c_str()), 0);
    ASSERT_EQ(symlink("missing", dir.file("dangling").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("dir").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/zero", dir.file("to_device").c_str()), 0);
    struct CASE {
        std::string name;
        int rc;
        std::string why;  // after the path
    } cases[] = {
        {"file", 0, ""},
        {"link", 0, ""},
        {"missing", RC_NOT_FOUND, ""},
        {"dangling", RC_NOT_FOUND, ""},
        {"dir", RC_FOPEN, " is a directory, not a regular file"},
        {"fifo", RC_FOPEN, " is a FIFO, not a regular file"},
        {"to_device", RC_FOPEN, " is a character device, not a regular file"},
    };
    for (const CASE& c : cases) {
        std::string path = dir.file(c.name);
        std::string why = "old";
        int rc = 1;
        FILE* f = fopen_regular_file(path.c_str(), &rc, &why);
        EXPECT_EQ(rc, c.rc) << c.name;
        EXPECT_EQ(why, c.why.empty() ? "" : path + c.why) << c.name;
        if (c.rc == 0) {
            ASSERT_NE(f, nullptr) << c.name;
            char line[32] = "";
            EXPECT_NE(fgets(line, sizeof line, f), nullptr);
            EXPECT_STREQ(line, "contents\n");
            fclose(f);
        } else {
            EXPECT_EQ(f, nullptr) << c.name;
        }
        std::string text = "old";
        EXPECT_EQ(read_regular_file(path.c_str(), 0, false, text), c.rc) << c.name;
        EXPECT_EQ(text, c.rc ? "" : "contents\n") << c.name;
    }
}

TEST(ReadRegularFile, FirstBytesOrAll) {
    TEMP_DIR dir;
    std::string content = random_bytes(100000, 7);
    ASSERT_TRUE(write_text_file(dir.file("f"), content));
    std::string s;
    ASSERT_EQ(read_regular_file(dir.file("f").c_str(), 10, false, s), 0);
    EXPECT_EQ(s, content.substr(0, 10));
    ASSERT_EQ(read_regular_file(dir.file("f").c_str(), 0, false, s), 0);
    EXPECT_TRUE(s == content) << s.size();
}

TEST(ReadOpenFile, TheRestOfTheStreamUpToTheLimit) {
    TEMP_DIR dir;
    // Over one read's buffer, so that the limit is met in a later read.
    const std::string content = random_bytes(100000, 3);
    ASSERT_TRUE(write_text_file(dir.file("f"), content));
    ASSERT_TRUE(write_text_file(dir.file("empty"), ""));
    struct CASE {
        const char* name;
        long skip;  // read from here on
        size_t limit;
        bool ok;
    } cases[] = {
        {"f", 0, content.size(), true},
        {"f", 0, content.size() + 1, true},
        {"f", 0, content.size() - 1, false},
        {"f", 0, 10, false},
        {"f", 99990, 10, true},  // only what is left counts
        {"empty", 0, 0, true},
    };
    for (const CASE& c : cases) {
        FILE* f = fopen(dir.file(c.name).c_str(), "r");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fseek(f, c.skip, SEEK_SET), 0);
        std::string out = "stale";
        EXPECT_EQ(read_open_file(f, c.limit, out), c.ok) << c.name << " " << c.limit;
        if (c.ok) {
            std::string name = c.name;
            EXPECT_TRUE(out == (name == "f" ? content.substr(static_cast<size_t>(c.skip)) : ""))
                << c.name << " " << out.size();
        }
        fclose(f);
    }
    // A stream whose reads fail: a directory opened as a file.
    FILE* d = fopen(dir.path().c_str(), "r");
    ASSERT_NE(d, nullptr);
    std::string out;
    EXPECT_FALSE(read_open_file(d, 1000, out));
    fclose(d);
}

}  // namespace

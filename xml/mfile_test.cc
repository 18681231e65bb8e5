// The memory file: appends, formats and their limits, and flushes.
#include "xml/mfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/testing/testutil.h"
#include "xml/base/error_codes.h"

namespace {

// A backing file in a fresh directory of the test's own.
class MFILE_TEST : public ::testing::Test {
  protected:
    TEMP_DIR dir;
    std::string path = dir.file("mfile.txt");
};

}  // namespace

TEST_F(MFILE_TEST, AppendsEveryWayAndStaysTerminated) {
    MFILE m;
    EXPECT_EQ(m.length, 0);
    EXPECT_EQ(m.write("ab\0cd", 1, 5), 5u);  // embedded NUL bytes are kept
    EXPECT_EQ(m.puts("<x>"), 3);
    EXPECT_EQ(m._putchar('y'), 'y');
    EXPECT_EQ(m._putchar('\xE9'), -23);
    EXPECT_EQ(m.printf("%d|%s", 42, "z"), 4);
    ASSERT_EQ(m.length, 5 + 3 + 2 + 4);
    EXPECT_EQ(std::string(m.data, m.length), std::string("ab\0cd<x>y\xE9"
                                                         "42|z",
                                                         14));
    EXPECT_EQ(m.data[m.length], 0);
    // Sized to the text: the first append gave back the initial 64 KB.
    EXPECT_LT(malloc_usable_size(m.data), 64u);
}

TEST_F(MFILE_TEST, FormatsBetweenSmallAndLimit) {
    MFILE m;
    std::string big(99999, 'q');
    EXPECT_EQ(m.printf("%s", big.c_str()), 99999);
    EXPECT_EQ(m.length, 99999);
    EXPECT_EQ(std::string(m.data), big);
}

TEST_F(MFILE_TEST, OverlongFormatIsRefusedWithThreeLines) {
    MFILE m;
    ASSERT_EQ(m.puts("kept"), 4);
    std::string big(150000, 'q');
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(m.printf("<%s>", big.c_str()), -1);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "ERROR: buffer too small in MFILE::vprintf()\n"
              "ERROR: format: <%s>\n"
              "ERROR: k=150002, BUFSIZE=100000\n");
    EXPECT_EQ(m.length, 4);
    EXPECT_STREQ(m.data, "kept");
}

TEST_F(MFILE_TEST, TextBeforeOpenGoesOutAtFlush) {
    MFILE m;
    EXPECT_EQ(m.tell(), -1);
    ASSERT_EQ(m.puts("early "), 6);
    // Without a backing file nothing is lost.
    EXPECT_EQ(m.flush(), RC_NULL_POINTER);
    EXPECT_EQ(m.length, 6);

    ASSERT_EQ(m.open(path.c_str(), "w"), 0);
    int flags = fcntl(fileno(m.file), F_GETFD);
    EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC));
    ASSERT_EQ(m.puts("late\n"), 5);
    EXPECT_EQ(m.flush(), 0);
    EXPECT_EQ(m.length, 0);
    EXPECT_STREQ(m.data, "");
    EXPECT_EQ(m.tell(), 11);
    EXPECT_EQ(read_text_file(path), "early late\n");

    ASSERT_EQ(m.puts("tail"), 4);
    EXPECT_EQ(m.close(), 0);
    EXPECT_EQ(m.file, nullptr);
    EXPECT_EQ(m.data, nullptr);
    EXPECT_EQ(read_text_file(path), "early late\ntail");

    // After close the buffer comes back on the next append.
    ASSERT_EQ(m.puts("again"), 5);
    EXPECT_STREQ(m.data, "again");
}

TEST_F(MFILE_TEST, OpenFailsWithFopenCode) {
    MFILE m;
    EXPECT_EQ(m.open("no_such_dir/x.txt", "w"), RC_FOPEN);
    EXPECT_EQ(m.file, nullptr);
}

TEST_F(MFILE_TEST, FlushReportsFirstFailureAndEmptiesBuffer) {
    struct {
        const char* path;
        const char* mode;
        int rc;
    } cases[] = {
        {nullptr, "r", RC_FWRITE},      // a file opened for reading takes no bytes
        {"/dev/full", "w", RC_FFLUSH},  // buffered fine, fails when pushed out
    };
    for (auto& c : cases) {
        const char* p = c.path ? c.path : path.c_str();
        if (!c.path) {
            FILE* f = fopen(p, "w");
            ASSERT_NE(f, nullptr);
            fclose(f);
        }
        MFILE m;
        ASSERT_EQ(m.open(p, c.mode), 0) << p;
        ASSERT_EQ(m.puts("some text"), 9);
        EXPECT_EQ(m.flush(), c.rc) << p;
        EXPECT_EQ(m.length, 0) << p;
        EXPECT_EQ(m.close(), 0);
    }
}

TEST_F(MFILE_TEST, TextBeyondIntRangeEndsTheProcess) {
    // The length is an int; a request that would pass it must not wrap.
    EXPECT_EXIT(
        {
            MFILE m;
            static const char byte = 'x';
            (void)m.write(&byte, 1, static_cast<size_t>(INT_MAX));
        },
        ::testing::ExitedWithCode(1), "realloc\\(\\) failed in MFILE::write\\(\\); len 0 size 1");
}

// Text streams over memory, files and write buffers.
#include "xml/text_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "xml/mfile.h"

// Runs the stream over each kind of source and target, and checks where memory and files differ:
// signed against unsigned bytes, and what happens to an unfinished last line. The stream owns
// nothing it is attached to, so tests that open a temporary file close it themselves.
TEST(TextStreamMemory, GetLineNeedsNewlineAndSkipsCutRest) {
    TEXT_STREAM ts;
    ts.attach_read_buffer("a\nbc");
    char buf[16];
    ASSERT_EQ(ts.get_line(buf, sizeof buf), buf);
    EXPECT_STREQ(buf, "a\n");
    EXPECT_EQ(ts.get_line(buf, sizeof buf), nullptr);

    ts.attach_read_buffer("0123456789\nnext\n");
    // Size 5 leaves room for four characters; the next call must start at "next", not at "456789".
    ASSERT_NE(ts.get_line(buf, 5), nullptr);
    EXPECT_STREQ(buf, "0123");
    ASSERT_NE(ts.get_line(buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "next\n");
}

TEST(TextStreamMemory, GetCharIsSignedAndStopsAtNul) {
    TEXT_STREAM ts;
    // The literal is split because "A" is a hex digit and would otherwise be read as part of the
    // \xE9 escape.
    ts.attach_read_buffer(
        "\xE9"
        "A\xFF");
    // 0xE9 is 233, which as a signed 8-bit value is 233 - 256 = -23.
    EXPECT_EQ(ts.get_char(), -23);
    EXPECT_EQ(ts.get_char(), 'A');
    EXPECT_EQ(ts.unget_char('A'), 'A');
    EXPECT_EQ(ts.get_char(), 'A');
    EXPECT_EQ(ts.get_char(), -1);  // 0xFF
    EXPECT_EQ(ts.get_char(), -1);  // the NUL
    EXPECT_EQ(ts.get_char(), -1);

    TEXT_STREAM none;
    EXPECT_EQ(none.get_char(), -1);
}

TEST(TextStreamMemory, UngetNeverStepsBeforeTheText) {
    const char* text = "xy";
    TEXT_STREAM ts;
    ts.attach_read_buffer(text);
    // The cursor is already at the start, so it does not move, and 'q' is not stored: the next
    // read gives 'x'.
    ts.unget_char('q');
    EXPECT_EQ(ts.read_cursor, text);
    EXPECT_EQ(ts.get_char(), 'x');
}

TEST(TextStreamFile, ReadsUnsignedBytesLinesAndPushBack) {
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    fputs("\xE9z\nline two\n", f);
    rewind(f);
    TEXT_STREAM ts;
    ts.attach_file(f);
    EXPECT_EQ(ts.get_char(), 0xE9);
    EXPECT_EQ(ts.get_char(), 'z');
    ts.unget_char('z');
    EXPECT_EQ(ts.get_char(), 'z');
    char buf[64];
    ASSERT_NE(ts.get_line(buf, sizeof buf), nullptr);
    // Only the newline is left of the first line, since get_char and get_line share the file's
    // position.
    EXPECT_STREQ(buf, "\n");
    ASSERT_NE(ts.get_line(buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "line two\n");
    EXPECT_EQ(ts.get_line(buf, sizeof buf), nullptr);
    EXPECT_EQ(ts.get_char(), -1);
    fclose(f);
}

TEST(TextStreamWriteBuffer, AppendsAndCutsAtSize) {
    char buf[16];
    TEXT_STREAM ts;
    ts.attach_write_buffer(buf, sizeof buf);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(ts.printf("%s", "0123456789"), 10);
    // vsnprintf reports what it would have written.
    EXPECT_EQ(ts.printf("%s", "abcdefgh"), 8);
    // Sixteen bytes hold 15 characters: the first ten, then five of the eight.
    EXPECT_STREQ(buf, "0123456789abcde");
    // One byte remains, which takes just the terminator, yet the full count of 4 is returned.
    EXPECT_EQ(ts.printf("more"), 4);
    EXPECT_STREQ(buf, "0123456789abcde");
}

TEST(TextStreamWriteBuffer, NoTargetIsAnError) {
    TEXT_STREAM ts;
    EXPECT_EQ(ts.printf("x"), -1);
}

TEST(TextStreamOutput, MemoryFileThenFileThenBuffer) {
    MFILE m;
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    char buf[32];
    TEXT_STREAM ts;
    ts.attach_write_buffer(buf, sizeof buf);
    ts.attach_file(f);
    ts.attach_mfile(&m);

    EXPECT_EQ(ts.printf("<a>%d</a>\n", 1), 9);
    EXPECT_STREQ(m.data, "<a>1</a>\n");
    EXPECT_EQ(ftell(f), 0);

    // Clearing the field passes output on to the next target in order, here the stdio file.
    ts.mfile = nullptr;
    EXPECT_EQ(ts.printf("<b>%d</b>\n", 2), 9);
    EXPECT_EQ(ftell(f), 9);
    EXPECT_STREQ(buf, "");

    ts.file = nullptr;
    EXPECT_EQ(ts.printf("<c/>"), 4);
    EXPECT_STREQ(buf, "<c/>");
    EXPECT_STREQ(m.data, "<a>1</a>\n");
    fclose(f);
}

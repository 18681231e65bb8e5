// The log prefix and log_line: the form, small buffers, and long texts.
#include "runtime/log_prefix.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>

TEST(LogPrefix, ClockThenProcessIdAndColonWithoutTrailingBlank) {
    char buf[LOG_PREFIX_SIZE];
    EXPECT_EQ(dravo_log_prefix(buf, sizeof buf), buf);
    std::string expected_tail = " (" + std::to_string(getpid()) + "):";
    std::string text = buf;
    EXPECT_TRUE(
        std::regex_match(text, std::regex("[0-2][0-9]:[0-5][0-9]:[0-6][0-9] \\([0-9]+\\):")))
        << text;
    // The clock takes the first 8 characters, "HH:MM:SS".
    EXPECT_EQ(text.substr(8), expected_tail);
}

TEST(LogPrefix, SmallBuffersAreCutAndTerminated) {
    char full[LOG_PREFIX_SIZE];
    dravo_log_prefix(full, sizeof full);
    for (int size : {1, 2, 5, 9}) {
        char buf[16];
        memset(buf, 'x', sizeof buf);
        dravo_log_prefix(buf, size);
        EXPECT_EQ(strlen(buf), static_cast<size_t>(size - 1)) << size;
        // Only the leading characters of the same prefix (the clock may have
        // moved on by a second, so the comparison stops before the seconds).
        EXPECT_EQ(std::string(buf).substr(0, 5),
                  std::string(full).substr(0, size - 1).substr(0, 5));
        // The byte just past the given size must still hold the fill character.
        EXPECT_EQ(buf[size], 'x') << "wrote past the size " << size;
    }
}

TEST(LogPrefix, NoRoomWritesNothing) {
    char buf[4] = {'a', 'b', 'c', 0};
    EXPECT_EQ(dravo_log_prefix(buf, 0), buf);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(dravo_log_prefix(nullptr, 10), nullptr);
}

namespace {

// log_line's output, caught by pointing standard error at a file for the
// call.
std::string logged(const std::string& text) {
    std::string path = "log_line_" + std::to_string(getpid()) + ".txt";
    // Flushed before the switch and again after the call, so that the file receives this line and
    // nothing else.
    fflush(stderr);
    int saved = dup(STDERR_FILENO);
    FILE* f = fopen(path.c_str(), "w+");
    if (!f || saved < 0) return "";
    dup2(fileno(f), STDERR_FILENO);
    log_line("%s\n", text.c_str());
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string out;
    // The duplicated descriptor shares its offset with f, so the write has left f at the end.
    rewind(f);
    for (int c; (c = fgetc(f)) != EOF;) out += static_cast<char>(c);
    fclose(f);
    unlink(path.c_str());
    return out;
}

}  // namespace

TEST(LogLine, PrefixBlankAndTheWholeTextHoweverLong) {
    // log_line's first buffer has 1024 bytes and the newline counts too: 5 fits, while 1023 makes
    // 1024 characters and is the shortest text that needs the second pass.
    for (size_t length : {size_t{5}, size_t{1023}, size_t{1024}, size_t{9000}}) {
        std::string text(length, 'p');
        std::string out = logged(text);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(out, m, std::regex("[0-9:]{8} \\([0-9]+\\): (p*)\n")))
            << length << ": " << out.substr(0, 60);
        EXPECT_EQ(m[1].length(), static_cast<long>(length));
    }
}

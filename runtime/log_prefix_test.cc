#include "runtime/log_prefix.h"

#include <gtest/gtest.h>
#include <unistd.h>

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
        EXPECT_EQ(buf[size], 'x') << "wrote past the size " << size;
    }
}

TEST(LogPrefix, NoRoomWritesNothing) {
    char buf[4] = {'a', 'b', 'c', 0};
    EXPECT_EQ(dravo_log_prefix(buf, 0), buf);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(dravo_log_prefix(nullptr, 10), nullptr);
}

// The string primitives and the error texts.
#include "xml/base/str_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "xml/base/error_codes.h"

// Checks the string helpers and the error texts by calling them on small inputs and comparing with
// literal results. The copy and append cases check the returned length as well as the bytes,
// because that number is how a caller learns that text was cut. The tests share no state, so they
// can run in any order.
TEST(BoundedCopy, CutsAndReportsSourceLength) {
    char buf[8] = "zzzzzzz";
    EXPECT_EQ(bounded_copy(buf, "abcdef", 4), 6u);
    EXPECT_STREQ(buf, "abc");
    // With size 0 not even a terminator is written, so the earlier "abc" survives while the full
    // source length still comes back.
    EXPECT_EQ(bounded_copy(buf, "abcdef", 0), 6u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(bounded_copy(buf, "xy", sizeof buf), 2u);
    EXPECT_STREQ(buf, "xy");
}

TEST(BoundedAppend, AppendsWhatFits) {
    char buf[6] = "abc";
    // The result is the length wanted, 3 + 3 = 6; six bytes hold five characters and the NUL, so a
    // result not below the size means a cut.
    EXPECT_EQ(bounded_append(buf, "def", sizeof buf), 6u);
    EXPECT_STREQ(buf, "abcde");
    EXPECT_EQ(bounded_append(buf, "x", sizeof buf), 6u);
    EXPECT_STREQ(buf, "abcde");
    char unterminated[3] = {'a', 'b', 'c'};
    // With no NUL inside the three bytes, the existing length counts as 3, and 3 + 1 gives 4.
    EXPECT_EQ(bounded_append(unterminated, "x", sizeof unterminated), 4u);
}

TEST(TrimBlanks, Cases) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {" \t a b \n", "a b"}, {"   ", ""}, {"\xE9 ", "\xE9"},
        {" \xE9", "\xE9"},     {"", ""},    {"x", "x"},
    };
    for (auto& c : cases) {
        std::string s = c.in;
        std::vector<char> buf(s.begin(), s.end());
        buf.push_back(0);
        trim_blanks(buf.data());
        EXPECT_STREQ(buf.data(), c.out) << "input [" << c.in << "]";
    }
}

TEST(MoveString, ShiftsLeftOverlapping) {
    char buf[] = "__hello";
    move_string(buf, buf + 2);
    EXPECT_STREQ(buf, "hello");
}

TEST(SplitCommandLine, Cases) {
    // A quote groups only where an argument starts: x'y stays whole, while 'ab'cd ends at its
    // closing quote and cd begins another argument.
    struct {
        const char* line;
        std::vector<std::string> args;
    } cases[] = {
        {"a  'b c' \"d'e\" f", {"a", "b c", "d'e", "f"}},
        {"", {}},
        {"   ", {}},
        {"x'y", {"x'y"}},
        {"'abc", {"abc"}},
        {"'' z", {"' z"}},
        {"'ab'cd", {"ab", "cd"}},
        {"\t one\ntwo ", {"one", "two"}},
    };
    for (auto& c : cases) {
        std::string copy = c.line;
        std::vector<char> line(copy.begin(), copy.end());
        line.push_back(0);
        int n = count_command_line_args(c.line);
        // The slots start as a non-null junk pointer, so the null check on argv[n] proves that the
        // split wrote the end marker itself.
        std::vector<char*> argv(n + 1, reinterpret_cast<char*>(1));
        ASSERT_EQ(split_command_line(line.data(), argv.data()), n) << c.line;
        ASSERT_EQ(n, static_cast<int>(c.args.size())) << c.line;
        for (int i = 0; i < n; i++) EXPECT_EQ(argv[i], c.args[i]) << c.line;
        EXPECT_EQ(argv[n], nullptr);
    }
}

TEST(IsFinite, Values) {
    EXPECT_TRUE(is_finite(1.5));
    EXPECT_FALSE(is_finite(INFINITY));
    EXPECT_FALSE(is_finite(-INFINITY));
    EXPECT_FALSE(is_finite(NAN));
}

TEST(AppendFormat, AppendsWholeTextOfAnyLength) {
    std::string out = "x=";
    append_format(out, "%d;", 42);
    EXPECT_EQ(out, "x=42;");
    // Longer than any stack buffer a caller would have used: nothing is cut.
    std::string name(5000, 'n');
    append_format(out, "%s|%s", name.c_str(), "end");
    EXPECT_EQ(out, "x=42;" + name + "|end");
    append_format(out, "%s", "");
    // 5 for "x=42;", 5000 for the name and 4 for "|end"; the empty text added nothing.
    EXPECT_EQ(out.size(), 5 + 5000 + 4);
}

TEST(ErrorText, KnownUnknownAndHttp) {
    EXPECT_STREQ(error_text(RC_SUCCESS), "Success");
    EXPECT_STREQ(error_text(RC_FOPEN), "fopen() failed");
    EXPECT_STREQ(error_text(-139), "gets()/fgets() failedj");
    EXPECT_STREQ(error_text(-235), "a /proc entry was not parsed correctly");
    EXPECT_STREQ(error_text(404), "HTTP file not found");
    EXPECT_STREQ(error_text(504), "HTTP gateway timeout");
    for (int code : {-126, -135, -141, -142, -164, -177, -188, -207, -214, -215, -219, -220, -221,
                     -228, -233, -234, -99, -236, 1}) {
        EXPECT_EQ(std::string(error_text(code)), "Error " + std::to_string(code));
    }
}

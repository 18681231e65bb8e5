// The regular-expression engine: tables of patterns and subjects, group
// offsets, every compile error, the code layout, and every matching path
// against the plain backtracking answer.
#include "archive/regexp/regexp.h"

#include <regex.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "archive/regexp/regexp_code.h"
#include "archive/regexp/regexp_engine.h"

namespace {

// Owns a compiled pattern for the length of a test.
struct COMPILED {
    // Stays null when compilation fails, because re_comp_w leaves the out pointer alone on error.
    // The destructor then hands that null to regexp_free.
    REGEXP* r = nullptr;
    int rc = 0;
    explicit COMPILED(const char* pattern) { rc = re_comp_w(&r, pattern); }
    ~COMPILED() { regexp_free(r); }
    // Copying is ruled out because two owners would free the same pattern twice.
    COMPILED(const COMPILED&) = delete;
    COMPILED& operator=(const COMPILED&) = delete;
};

// The node list of a compiled pattern: opcode names, operands and link
// targets as code offsets, so tests can check the layout the compiler chose.
std::string dump(const REGEXP* r) {
    // Indexed directly by opcode value, so the order has to follow the opcodes from 0 up to
    // RX_WORD_END. A new simple opcode needs its name inserted at the matching place.
    static const char* const names[] = {"END",  "BOL",  "EOL",   "ANY",   "ANYOF",
                                        "NONE", "ALT",  "BACK",  "LIT",   "EMPTY",
                                        "STAR", "PLUS", "CLASS", "WORDA", "WORDZ"};
    const unsigned char* code = r->code();
    std::string out;
    // Offset 0 holds RE_CODE_MARK, so the first node is at offset 1.
    const unsigned char* p = code + 1;
    while (true) {
        unsigned char op = *p;
        char head[64];
        // The link target, which is where matching continues. It can lie behind p, as with the
        // BACK node that closes a loop, so it can't be used to step through the nodes in storage
        // order.
        const unsigned char* next = rx_next(p);
        std::string name;
        if (op <= RX_WORD_END) {
            name = names[op];
        } else if (op >= RX_GROUP_CLOSE) {
            // Low group numbers are part of the opcode itself. The generic form carries its number
            // in p[3], the first byte after the opcode and the two link bytes.
            name = "CLOSE" + std::to_string(op == RX_GROUP_CLOSE ? p[3] : op - RX_GROUP_CLOSE);
        } else {
            name = "OPEN" + std::to_string(op == RX_GROUP_OPEN ? p[3] : op - RX_GROUP_OPEN);
        }
        snprintf(head, sizeof head, "%d:%s", static_cast<int>(p - code), name.c_str());
        out += head;
        const unsigned char* operand = rx_operand(p);
        // The end of this node in storage. Walking by it rather than by the link lists the nodes
        // of every branch, including those a single path through the links would skip.
        const unsigned char* after = operand;
        if (op == RX_LITERAL || op == RX_ANY_OF || op == RX_NONE_OF) {
            out += "'" + std::string(reinterpret_cast<const char*>(operand)) + "'";
            // Steps over the text and its terminator. For LIT'a' at offset 4 the operand is at 7
            // and the next node at 9.
            after = operand + strlen(reinterpret_cast<const char*>(operand)) + 1;
        } else if (op == RX_CLASS) {
            // Complemented classes are stored as negative numbers, so the byte has to be read as
            // signed: \d prints as 4 and \D as -5.
            out += "(" + std::to_string(static_cast<signed char>(*operand)) + ")";
            after = operand + 1;
        } else if (op == RX_GROUP_OPEN || op == RX_GROUP_CLOSE) {
            after = operand + 1;
        } else if (op == RX_REPEAT_ANY || op == RX_REPEAT_SOME) {
            // The operand of a repeat is a complete node with its own three-byte header. In "ab*"
            // the STAR at 9 holds LIT'b' at 12, whose text starts at 15, and the next node follows
            // at 17.
            const unsigned char* inner = operand;
            out += "[" + std::string(names[*inner]);
            const unsigned char* io = rx_operand(inner);
            if (*inner == RX_LITERAL || *inner == RX_ANY_OF || *inner == RX_NONE_OF) {
                out += "'" + std::string(reinterpret_cast<const char*>(io)) + "'";
                after = io + strlen(reinterpret_cast<const char*>(io)) + 1;
            } else if (*inner == RX_CLASS) {
                after = io + 1;
            } else {
                after = io;
            }
            out += "]";
        }
        if (next) out += "->" + std::to_string(next - code);
        // The END node without a link is the last one. Any other node, even one without a link,
        // lets the walk go on to the bytes behind it.
        if (op == RX_END && !next) break;
        out += " ";
        p = after;
    }
    return out;
}

// One search and its expected outcome. The result is 1 for a match and 0 for none; end is one past
// the last matched character, and both offsets are -1 when nothing matched.
struct MATCH_CASE {
    const char* pattern;
    const char* subject;
    int result;
    int start;
    int end;
};

// Edge cases of the syntax and the leftmost-first, greedy rules: the earlier
// start position wins, then the earlier alternative, then the longer repeat.
const MATCH_CASE match_cases[] = {
    {"", "anything", 1, 0, 0},
    {"", "", 1, 0, 0},
    {"a|b|c", "xyzb", 1, 3, 4},
    {"^out", "result.out", 0, -1, -1},
    {"^out", "out.txt", 1, 0, 3},
    {"\\.dat$", "a.dat", 1, 1, 5},
    {"\\.dat$", "adat", 0, -1, -1},
    {"\\.dat$", "a.dat.gz", 0, -1, -1},
    {"[a-c]+x", "zzbcax", 1, 2, 6},
    {"\\d+", "version 42", 1, 8, 10},
    {"out_[0-9]+\\.txt$", "out_123.txt", 1, 0, 11},
    {"out_[0-9]+\\.txt$", "out_.txt", 0, -1, -1},
    {"out_[0-9]+\\.txt$", "xout_out_7.txt", 1, 5, 14},
    // Leftmost-first, not longest: the first alternative that leads to a
    // match wins even when a later one is longer.
    {"a|ab", "ab", 1, 0, 1},
    {"ab|a", "ab", 1, 0, 2},
    {"(a|ab)(c|bcd)", "abcd", 1, 0, 4},
    {"x*", "abc", 1, 0, 0},
    {"b*", "abbb", 1, 0, 0},
    // Greedy with one-step backtracking.
    {"a*ab", "aaab", 1, 0, 4},
    {"a*a*b", "aab", 1, 0, 3},
    {".*c", "abcabc", 1, 0, 6},
    {"[ab]+b", "abab", 1, 0, 4},
    {"(ab)*abc", "abababc", 1, 0, 7},
    {"(a|b)*b", "abab", 1, 0, 4},
    {"a?ab", "ab", 1, 0, 2},
    {"(ab)?abc", "abc", 1, 0, 3},
    {"a+$", "baaa", 1, 1, 4},
    // A quantifier after a literal run binds to its last character.
    {"abc*", "ab", 1, 0, 2},
    {"abc*", "abcc", 1, 0, 4},
    {"abc+", "ab", 0, -1, -1},
    {"abc?d", "abd", 1, 0, 3},
    {"ab+", "abab", 1, 0, 2},
    // Anchors anywhere in the pattern.
    {"a^b", "ab", 0, -1, -1},
    {"x|^b", "cb", 0, -1, -1},
    {"x|^b", "bc", 1, 0, 1},
    {"a$|b", "ab", 1, 1, 2},
    {"$", "abc", 1, 3, 3},
    {"^$", "", 1, 0, 0},
    {"^$", "a", 0, -1, -1},
    {"^", "abc", 1, 0, 0},
    // Escapes: a class letter is a class, anything else is itself.
    {"\\5", "a5", 1, 1, 2},
    {"\\t", "tab\t", 1, 0, 1},
    {"\\(\\)", "f()", 1, 1, 3},
    {"\\w+", "  ab_9-", 1, 2, 6},
    {"\\s+", "a \t\nb", 1, 1, 4},
    {"\\D+", "12ab3", 1, 2, 4},
    {"\\W", "ab-c", 1, 2, 3},
    {"\\u\\l", "aBcD", 1, 1, 3},
    {"\\x+", "zzBeEf9g", 1, 2, 7},
    // Brackets: "]" and "-" first are members, "-" last too; no escapes.
    {"[]a]+", "x]a]", 1, 1, 4},
    {"[^]a]", "]ab", 1, 2, 3},
    {"[-a]+", "b-a-", 1, 1, 4},
    {"[a-]+", "b-a-", 1, 1, 4},
    {"[^-]", "--x", 1, 2, 3},
    {"[\\]", "a\\b", 1, 1, 2},
    {"[.]", "ab", 0, -1, -1},
    {"[a-a]", "ba", 1, 1, 2},
    {"[a-c-e]+", "xbde", 1, 1, 4},
    {"[\x80-\xff]+", "ab\xc3\xa9z", 1, 2, 4},
    {"[^a-z]", "abc", 0, -1, -1},
    {"[^a]", "a", 0, -1, -1},
    // "." and classes never take the terminator.
    {"a.", "a", 0, -1, -1},
    {"a[^b]", "a", 0, -1, -1},
    {"a\\D", "a", 0, -1, -1},
    // Word boundaries.
    {"\\<ab", "xab ab", 1, 4, 6},
    {"\\<ab", "ab", 1, 0, 2},
    {"ab\\>", "abc ab", 1, 4, 6},
    {"ab\\>", "ab", 1, 0, 2},
    {"\\<ab\\>", "cab abc ab.", 1, 8, 10},
    {"\\<", "   ", 0, -1, -1},
    {"\\<?x", "x", 1, 0, 1},
    // Plain repeat of a complex atom.
    {"(a|b)+c", "xxababc", 1, 2, 7},
    {"(ab|cd)+$", "abcdab", 1, 0, 6},
};

TEST(RegexpMatch, TableOfPatternsAndSubjects) {
    for (const MATCH_CASE& c : match_cases) {
        COMPILED re(c.pattern);
        ASSERT_EQ(re.rc, 0) << c.pattern;
        REGMATCH m[3];
        int rc = regexec(re.r, c.subject, 3, m);
        EXPECT_EQ(rc, c.result) << "/" << c.pattern << "/ on \"" << c.subject << "\"";
        // Checked after failed searches too, so regexec has to set the entries to -1 when it finds
        // nothing rather than leave them as they were.
        EXPECT_EQ(m[0].start, c.start) << "/" << c.pattern << "/ on \"" << c.subject << "\"";
        EXPECT_EQ(m[0].end, c.end) << "/" << c.pattern << "/ on \"" << c.subject << "\"";
        // The answer does not depend on whether offsets are asked for.
        EXPECT_EQ(regexec(re.r, c.subject, 0, nullptr), c.result) << c.pattern;
    }
}

// The number of listed groups is itself an expectation: the test also compares it with what
// re_nsubexp reports.
struct GROUP_CASE {
    const char* pattern;
    const char* subject;
    std::vector<REGMATCH> groups;  // entries 1 and up
};

// The offsets show how backtracking settles. For "(a?)a" on "a", the group first takes the only
// character, the following "a" then fails, and the group gives it back and ends up as the empty
// span 0..0.
const GROUP_CASE group_cases[] = {
    {"(a|ab)(c|bcd)(d*)", "abcd", {{0, 1}, {1, 4}, {4, 4}}},
    // The last iteration that took part is the one recorded.
    {"(ab)+", "ababab", {{4, 6}}},
    {"(a|b)*c", "abbc", {{2, 3}}},
    {"(x)*y", "y", {{-1, -1}}},
    {"(a)|(b)", "b", {{-1, -1}, {0, 1}}},
    {"((a)b)c", "abc", {{0, 2}, {0, 1}}},
    {"(a?)a", "a", {{0, 0}}},
    {"()", "x", {{0, 0}}},
    // A group backtracked out of leaves no trace.
    {"(ab)?abc", "abc", {{-1, -1}}},
    {"(\\w+)=", "key=value", {{0, 3}}},
};

TEST(RegexpMatch, GroupOffsets) {
    for (const GROUP_CASE& c : group_cases) {
        COMPILED re(c.pattern);
        ASSERT_EQ(re.rc, 0) << c.pattern;
        // re_nsubexp counts the whole match as well, hence one more than the number of groups.
        EXPECT_EQ(re_nsubexp(re.r), static_cast<int>(c.groups.size()) + 1) << c.pattern;
        // Room for the whole match, the groups and one entry beyond them. The filler 7 is neither
        // -1 nor an offset in the table, so an entry that regexec fails to write shows up.
        std::vector<REGMATCH> m(c.groups.size() + 2, REGMATCH{7, 7});
        ASSERT_EQ(regexec(re.r, c.subject, static_cast<int>(m.size()), m.data()), 1) << c.pattern;
        for (size_t i = 0; i < c.groups.size(); i++) {
            EXPECT_EQ(m[i + 1].start, c.groups[i].start) << c.pattern << " group " << i + 1;
            EXPECT_EQ(m[i + 1].end, c.groups[i].end) << c.pattern << " group " << i + 1;
        }
        // An entry past the last group is cleared.
        EXPECT_EQ(m.back().start, -1);
        EXPECT_EQ(m.back().end, -1);
    }
}

TEST(RegexpMatch, ElevenGroupsUseBothNodeForms) {
    COMPILED re("(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)");
    ASSERT_EQ(re.rc, 0);
    EXPECT_EQ(re_nsubexp(re.r), 12);
    REGMATCH m[12];
    ASSERT_EQ(regexec(re.r, "abcdefghijk", 12, m), 1);
    for (int n = 1; n <= 11; n++) {
        // Each group matches one letter, so group n covers n-1 to n.
        EXPECT_EQ(m[n].start, n - 1) << n;
        EXPECT_EQ(m[n].end, n) << n;
    }
    // Group 9 has its direct node, group 10 the generic one with a number.
    std::string code = dump(re.r);
    // The colon and the arrow make the search exact; without the arrow, ":OPEN1" would also be
    // found inside ":OPEN10".
    EXPECT_NE(code.find(":OPEN9->"), std::string::npos) << code;
    EXPECT_NE(code.find(":OPEN10->"), std::string::npos) << code;
    EXPECT_NE(code.find(":CLOSE11->"), std::string::npos) << code;
}

TEST(RegexpMatch, FewerEntriesThanGroups) {
    COMPILED re("(a)(b)(c)");
    ASSERT_EQ(re.rc, 0);
    // Two entries for a pattern with three groups: regexec has to fill the whole match and group 1
    // and drop the rest instead of writing past the array.
    REGMATCH m[2];
    ASSERT_EQ(regexec(re.r, "xabc", 2, m), 1);
    EXPECT_EQ(m[0].start, 1);
    EXPECT_EQ(m[0].end, 4);
    EXPECT_EQ(m[1].start, 1);
    EXPECT_EQ(m[1].end, 2);
}

TEST(RegexpMatch, GroupNumberLimit) {
    std::string pattern;
    for (int i = 0; i < RE_MAX_GROUPS; i++) pattern += "(x)";
    COMPILED re(pattern.c_str());
    ASSERT_EQ(re.rc, 0);
    // The whole match comes on top of the groups, so the count exceeds RE_MAX_GROUPS by one.
    EXPECT_EQ(re_nsubexp(re.r), RE_MAX_GROUPS + 1);
    std::string subject(RE_MAX_GROUPS, 'x');
    std::vector<REGMATCH> m(RE_MAX_GROUPS + 1);
    ASSERT_EQ(regexec(re.r, subject.c_str(), RE_MAX_GROUPS + 1, m.data()), 1);
    // The highest number still fits its byte and lands in its own entry.
    EXPECT_EQ(m[RE_MAX_GROUPS].start, RE_MAX_GROUPS - 1);
    // Number 128 is the first that would turn negative if its byte were read as signed. The index
    // also requires RE_MAX_GROUPS to be at least 128.
    EXPECT_EQ(m[128].start, 127);

    testing::internal::CaptureStderr();
    // One group more than the limit makes the compile fail, and its message goes to stderr, which
    // is why the capture starts first.
    COMPILED more((pattern + "(x)").c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "REGEXP ERROR: Too many ()\n");
    EXPECT_EQ(more.rc, RE_INTERNAL);
}

// A pattern that must not compile. The message is the part between the "REGEXP ERROR: " prefix and
// the newline, both of which the test adds.
struct ERROR_CASE {
    const char* pattern;
    int code;
    const char* message;
};

// Some entries follow from other syntax rules. "[]" is unmatched because a leading "]" is a member
// and leaves the bracket open, and "a+?" is a nested quantifier because there are no lazy repeats.
// An operand of * or + that can match nothing is refused, since such a loop could repeat without
// advancing.
const ERROR_CASE error_cases[] = {
    {"[z-a]", RE_RANGE, "invalid [] range"},
    {"[abc", RE_BRACKETS, "unmatched []"},
    {"[]", RE_BRACKETS, "unmatched []"},
    {"[^", RE_BRACKETS, "unmatched []"},
    {"(ab", RE_PARENS, "unterminated ()"},
    {"((a)", RE_PARENS, "unterminated ()"},
    {"ab)", RE_PARENS, "unmatched ()"},
    {"a|b)c", RE_PARENS, "unmatched ()"},
    {"a**", RE_QUANTIFIER, "nested *?+"},
    {"a+?", RE_QUANTIFIER, "nested *?+"},
    {"(ab)?*", RE_QUANTIFIER, "nested *?+"},
    {"(a?)+", RE_QUANTIFIER, "*+ operand could be empty"},
    {"*a", RE_QUANTIFIER, "?+* follows nothing"},
    {"a|+", RE_QUANTIFIER, "?+* follows nothing"},
    {"(?)", RE_QUANTIFIER, "?+* follows nothing"},
    {"()*", RE_QUANTIFIER, "*+ operand could be empty"},
    {"(a|)+", RE_QUANTIFIER, "*+ operand could be empty"},
    {"(a*)*", RE_QUANTIFIER, "*+ operand could be empty"},
    {"^*", RE_QUANTIFIER, "*+ operand could be empty"},
    {"$+", RE_QUANTIFIER, "*+ operand could be empty"},
    {"\\<*", RE_QUANTIFIER, "*+ operand could be empty"},
    {"ab\\", RE_ESCAPE, "trailing \\"},
    {"\\", RE_ESCAPE, "trailing \\"},
};

TEST(RegexpCompile, EveryErrorWithItsCodeAndMessage) {
    for (const ERROR_CASE& c : error_cases) {
        // The pointer holds its own address, which can't be the address of a new pattern, so
        // storing either null or a pattern on failure would be noticed.
        REGEXP* r = reinterpret_cast<REGEXP*>(&r);  // must stay untouched
        REGEXP* const before = r;
        testing::internal::CaptureStderr();
        int rc = re_comp_w(&r, c.pattern);
        // Compared whole below, so each failure has to print exactly one message.
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.code) << c.pattern;
        EXPECT_EQ(err, std::string("REGEXP ERROR: ") + c.message + "\n") << c.pattern;
        EXPECT_EQ(r, before) << c.pattern;
    }
}

TEST(RegexpCompile, NullArguments) {
    REGEXP* r = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(re_comp_w(nullptr, "a"), RE_INVALID_ARG);
    EXPECT_EQ(re_comp_w(&r, nullptr), RE_INVALID_ARG);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "REGEXP ERROR: Invalid out regexp pointer\nREGEXP ERROR: Invalid expression\n");
    EXPECT_EQ(r, nullptr);
}

TEST(RegexpCompile, SizeLimit) {
    // Mark, alternative, literal header and terminator, end: 11 bytes.
    std::string fits(RE_MAX_CODE - 1 - 11, 'a');
    // The 11 bytes are 1 for the mark, 3 for the alternative, 3 + 1 for the literal's header and
    // terminator and 3 for the end. The code thus comes to RE_MAX_CODE - 1 bytes, the largest size
    // this test expects to be accepted; one more character tips it over.
    COMPILED ok(fits.c_str());
    EXPECT_EQ(ok.rc, 0);
    testing::internal::CaptureStderr();
    COMPILED big((fits + "a").c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "REGEXP ERROR: regexp too big\n");
    EXPECT_EQ(big.rc, RE_TOO_BIG);
    EXPECT_EQ(big.r, nullptr);
    // Ranges count by what they expand to, not by their pattern length.
    std::string ranges;
    // Each bracket is only 5 pattern characters but expands to 255 members. With header and
    // terminator that is 259 bytes, or 36260 for the 140 of them.
    for (int i = 0; i < 140; i++) ranges += "[\x01-\xff]";
    testing::internal::CaptureStderr();
    COMPILED wide(ranges.c_str());
    // Ends the capture and drops the text; only the code matters here.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(wide.rc, RE_TOO_BIG);
}

TEST(RegexpCompile, CodeLayout) {
    // Expected layouts in the format of dump. For "ab*" the mark is byte 0, the alternative takes
    // 1 to 3 and LIT'a' 4 to 8, and STAR with its inner LIT'b' takes 9 to 16, which puts END at
    // 17. The literal run "ab" is split because the star applies to "b" alone.
    struct {
        const char* pattern;
        const char* code;
    } cases[] = {
        {"", "1:ALT->7 4:EMPTY->7 7:END"},
        {"ab*", "1:ALT->17 4:LIT'a'->9 9:STAR[LIT'b']->17 17:END"},
        {"a+", "1:ALT->12 4:PLUS[LIT'a']->12 12:END"},
        {"[a-d]x", "1:ALT->17 4:ANYOF'abcd'->12 12:LIT'x'->17 17:END"},
        {"\\d\\D", "1:ALT->12 4:CLASS(4)->8 8:CLASS(-5)->12 12:END"},
        // A loop: the body loops back to its alternative, else nothing.
        {"(a)*",
         "1:ALT->30 4:ALT->24 7:OPEN1->10 10:ALT->18 13:LIT'a'->18 18:CLOSE1->21 "
         "21:BACK->4 24:ALT->27 27:EMPTY->30 30:END"},
        {"a|b", "1:ALT->9 4:LIT'a'->17 9:ALT->17 12:LIT'b'->17 17:END"},
    };
    for (const auto& c : cases) {
        COMPILED re(c.pattern);
        ASSERT_EQ(re.rc, 0) << c.pattern;
        // Checked separately because dump starts behind the mark and would not show a wrong one.
        EXPECT_EQ(re.r->code()[0], RE_CODE_MARK);
        EXPECT_EQ(dump(re.r), c.code) << c.pattern;
    }
}

TEST(RegexpCompile, OptimisationData) {
    // What the compiler records so that a search can skip hopeless positions. In this table a
    // required literal appears only where the pattern begins with a * or + repeat: "a*bc" has one,
    // while "out_[0-9]+" has a first character instead and "a?bc" has neither.
    struct {
        const char* pattern;
        // Zero stands for no known first character. It can't clash with a real one, since patterns
        // are zero-terminated strings.
        char first_char;
        // Set only when the whole pattern is tied to the start: "^out" is, but "^out|x" is not,
        // because its second alternative can match anywhere.
        int anchored;
        // The literal every match has to contain, or null if none is recorded.
        const char* must;
    } cases[] = {
        {"out_[0-9]+", 'o', 0, nullptr},
        {"\\.dat$", '.', 0, nullptr},
        {"^out", 0, 1, nullptr},
        {"^out|x", 0, 0, nullptr},
        {"a|b", 0, 0, nullptr},
        {"[a-c]+x", 0, 0, "x"},
        {"a*bc", 0, 0, "bc"},
        // On equal lengths the later literal is taken.
        {".*ab[0-9]cd", 0, 0, "cd"},
        {"x*abc.de", 0, 0, "abc"},
        // A leading group whose first piece repeats counts too.
        {"(a*b)cd", 0, 0, "cd"},
        // Only the top-level chain is searched.
        {"a*(bcd)", 0, 0, nullptr},
        {"a?bc", 0, 0, nullptr},
        {"(a|ab)(c|bcd)(d*)", 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        COMPILED re(c.pattern);
        ASSERT_EQ(re.rc, 0) << c.pattern;
        EXPECT_EQ(re.r->first_char, c.first_char) << c.pattern;
        EXPECT_EQ(re.r->anchored, c.anchored) << c.pattern;
        if (c.must) {
            ASSERT_NE(re.r->must, nullptr) << c.pattern;
            EXPECT_STREQ(re.r->must, c.must) << c.pattern;
            EXPECT_EQ(re.r->must_len, static_cast<int>(strlen(c.must))) << c.pattern;
            // It points into the code of the same allocation.
            EXPECT_GT(reinterpret_cast<const unsigned char*>(re.r->must), re.r->code());
        } else {
            EXPECT_EQ(re.r->must, nullptr) << c.pattern;
        }
    }
}

// Patterns for the differential tests: syntax that POSIX extended
// expressions read the same way.
const char* const differential_patterns[] = {
    "a|b|c",      "^ab",     "b$",       "^$",        "a*",
    "ab*c",       "[a-c]+x", "[^a]d",    "x.d",       "(a|ab)(c|bcd)(d*)",
    "(ab)+",      "(a|b)*x", "a?b?c",    "\\.d$",     "^a|d$",
    "(x|.)(d|a)", "[.]a*",   "ab|a",     "((a)|b)+d", "(a*b)c",
    "a+b+",       ".*x",     "a(b|c)?d", "(^a|x)b",   "[ab]*[cd]",
    "d|x.",       "(.)(.)",  "a.*b$",    "ba|ab|a",
};

// Every string of up to max_len characters over the alphabet.
std::vector<std::string> all_strings(const char* alphabet, int max_len) {
    // The empty string is the level of length 0, from which the longer strings are built.
    std::vector<std::string> out = {""};
    size_t level_start = 0;
    for (int len = 1; len <= max_len; len++) {
        // Fixed before the inner loop appends anything. With out.size() as the bound instead, the
        // loop would also extend the strings it has just added and never finish the level.
        size_t level_end = out.size();
        for (size_t i = level_start; i < level_end; i++) {
            // Extends each string of the previous length by every letter in turn. Six letters and
            // a maximum length of 4 give 1 + 6 + 36 + 216 + 1296 = 1555 strings.
            for (const char* c = alphabet; *c; c++) out.push_back(out[i] + *c);
        }
        level_start = level_end;
    }
    return out;
}

// A match's result and its first four groups' offsets, compared whole and
// printed as "rc [start,end) ..." when two differ.
struct ANSWER {
    int rc;
    std::vector<std::pair<int, int>> groups;
    bool operator==(const ANSWER& o) const { return rc == o.rc && groups == o.groups; }
};

// GoogleTest prints the two sides of a failed ASSERT_EQ through this operator. It has to be in the
// namespace of ANSWER to be found.
std::ostream& operator<<(std::ostream& os, const ANSWER& a) {
    os << a.rc;
    for (const auto& g : a.groups) os << " [" << g.first << "," << g.second << ")";
    return os;
}

// Runs one search through a callable that receives the match array, so that different entry points
// and settings can be compared in the same way. The four entries are the whole match and groups 1
// to 3; entries beyond the pattern's groups are cleared by regexec and therefore compare equal.
template <typename MATCH>
ANSWER answer(MATCH match) {
    REGMATCH m[4];
    // The call has to come first: it fills m, which the loop then copies.
    ANSWER a{match(m), {}};
    for (const REGMATCH& g : m) a.groups.emplace_back(g.start, g.end);
    return a;
}

// The filters the compiler derives (first character, anchor, required
// literal, start bytes, literal tail) only skip work: without them every
// position is tried and the answers must not change.
TEST(RegexpMatch, OptimisationsNeverChangeTheAnswer) {
    std::vector<std::string> subjects = all_strings("abcdx.", 5);
    int matched = 0;
    for (const char* pattern : differential_patterns) {
        COMPILED fast(pattern);
        COMPILED plain(pattern);
        ASSERT_EQ(fast.rc, 0) << pattern;
        ASSERT_EQ(plain.rc, 0) << pattern;
        REGEXP* p = plain.r;
        p->first_char = 0;
        p->anchored = 0;
        p->must = nullptr;
        p->start_known = 0;
        p->start_char = 0;
        p->second_known = 0;
        p->tail_len = 0;
        for (const std::string& subject : subjects) {
            ANSWER a = answer([&](REGMATCH* m) { return regexec(fast.r, subject.c_str(), 4, m); });
            ANSWER b = answer([&](REGMATCH* m) { return regexec(plain.r, subject.c_str(), 4, m); });
            ASSERT_EQ(a, b) << pattern << " on " << subject;
            matched += a.rc == 1;
        }
    }
    EXPECT_GT(matched, 1000);
}

// The engine against the plain backtracking matcher, which is the
// definition: every path of the engine (groups from either walk, automata
// that keep filling and starting again) gives the same result and the same
// offsets, and so does every number of offsets asked for.
TEST(RegexpMatch, EveryPathGivesTheBacktrackingAnswer) {
    const char* const choice_heavy[] = {
        "(a|a)+[b]",  "(a|ab)*(b|c)",  "^?^?a",        "(a?)(a?)(a?)aaa", "a*a*a*b",
        "(aa|a)*b",   "((a|b)*c|a)+d", "(a*)(b|a*)d",  "[ab]+a+b",        "\\<a|a\\>",
        "(a+)+b",     "(b|a+)*a$",     "a*(a|b)*a*b",  "(ab|a)(bc|b)?c",  "x$|a(b|c)$",
        "^a|^b(a|b)", "(^a|b)+$",      "\\<(a|b)+\\>", "a\\>b?",          "(a|b)+\\<",
        "[ab]*c$",    "(a|b)*(c|$)",   "b(a|\\<a)*c",
    };
    struct SET {
        std::vector<const char*> patterns;
        std::vector<std::string> subjects;
    } sets[] = {
        {std::vector<const char*>(std::begin(differential_patterns),
                                  std::end(differential_patterns)),
         all_strings("abcdx.", 4)},
        {std::vector<const char*>(std::begin(choice_heavy), std::end(choice_heavy)),
         all_strings("abc ", 5)},
        // Long runs of one letter, where repeats are tried again and again.
        {std::vector<const char*>(std::begin(choice_heavy), std::end(choice_heavy)),
         all_strings("ab", 10)},
    };
    const RX_PATH paths[] = {RX_PATH_AUTO, RX_PATH_PIKE, RX_PATH_SMALL_CACHE};
    int matched = 0;
    for (const SET& set : sets) {
        for (const char* pattern : set.patterns) {
            COMPILED re(pattern);
            ASSERT_EQ(re.rc, 0) << pattern;
            for (const std::string& subject : set.subjects) {
                const char* s = subject.c_str();
                ANSWER want =
                    answer([&](REGMATCH* m) { return rx_backtrack(re.r, s, 4, m, INT64_MAX); });
                for (RX_PATH path : paths) {
                    ANSWER got =
                        answer([&](REGMATCH* m) { return rx_regexec(re.r, s, 4, m, path); });
                    ASSERT_EQ(got, want) << pattern << " on \"" << subject << "\", path " << path;
                }
                ASSERT_EQ(regexec(re.r, s, 0, nullptr), want.rc) << pattern << " on " << subject;
                REGMATCH whole[1];
                ASSERT_EQ(regexec(re.r, s, 1, whole), want.rc) << pattern << " on " << subject;
                ASSERT_EQ(whole[0].start, want.groups[0].first) << pattern << " on " << subject;
                ASSERT_EQ(whole[0].end, want.groups[0].second) << pattern << " on " << subject;
                matched += want.rc == 1;
            }
        }
    }
    EXPECT_GT(matched, 10000);
}

// A pattern, a subject, and the result, whole match and first group it
// must give.
struct WHOLE_AND_GROUP {
    std::string pattern;
    std::string subject;
    int rc;
    REGMATCH whole;
    REGMATCH group1;
};

// Patterns on which plain backtracking takes time exponential in the
// subject or the pattern: they end, with the leftmost-first answer. A
// search that cannot succeed no longer needs depth either.
TEST(RegexpMatch, PatternsThatBacktrackExponentiallyEnd) {
    std::string optional_starts;
    for (int i = 0; i < 100; i++) optional_starts += "^?";
    const std::string a40(40, 'a');
    const WHOLE_AND_GROUP cases[] = {
        {"(a|a)+[b]", a40, 0, {-1, -1}, {-1, -1}},
        {"(a|a)+[b]", a40 + "b", 1, {0, 41}, {39, 40}},
        {"(a|a)+b", a40, 0, {-1, -1}, {-1, -1}},
        {optional_starts + "x", "aaaa", 0, {-1, -1}, {-1, -1}},
        {optional_starts + "x", "aax", 1, {2, 3}, {-1, -1}},
        {"(a|aa)*[c]", std::string(60, 'a'), 0, {-1, -1}, {-1, -1}},
        {"(x+x+)+[y]", std::string(30, 'x'), 0, {-1, -1}, {-1, -1}},
        {"(x+x+)+[y]", std::string(30, 'x') + "y", 1, {0, 31}, {0, 30}},
        {"(\\w|\\d)+[#]", std::string(40, '1'), 0, {-1, -1}, {-1, -1}},
        {"(a|a)+[b]", std::string(4096, 'a'), 0, {-1, -1}, {-1, -1}},
    };
    for (const auto& c : cases) {
        COMPILED re(c.pattern.c_str());
        ASSERT_EQ(re.rc, 0) << c.pattern;
        REGMATCH m[2];
        EXPECT_EQ(regexec(re.r, c.subject.c_str(), 2, m), c.rc) << c.pattern;
        EXPECT_EQ(m[0].start, c.whole.start) << c.pattern;
        EXPECT_EQ(m[0].end, c.whole.end) << c.pattern;
        EXPECT_EQ(m[1].start, c.group1.start) << c.pattern;
        EXPECT_EQ(m[1].end, c.group1.end) << c.pattern;
    }
}

// The automata of a pattern are shared: threads that add states to them at
// the same time, each with subjects of its own, get their own answers.
TEST(RegexpMatch, ThreadsGrowOnePatternsAutomataTogether) {
    // A state for every window of 8 bytes: 256 of them, met in a different
    // order by every thread's random subjects.
    COMPILED re("(a|b)*a(a|b)(a|b)(a|b)(a|b)(a|b)(a|b)(a|b)");
    ASSERT_EQ(re.rc, 0);
    std::vector<int> failures(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            uint32_t state = static_cast<uint32_t>(t) + 1;
            for (int i = 0; i < 50; i++) {
                std::string subject;
                for (int k = 0; k < 300; k++) {
                    state = state * 1103515245u + 12345u;
                    subject += (state >> 16) & 1 ? 'a' : 'b';
                }
                int last_a = static_cast<int>(subject.size()) - 8;
                while (last_a >= 0 && subject[static_cast<size_t>(last_a)] != 'a') last_a--;
                REGMATCH m[2];
                int rc = regexec(re.r, subject.c_str(), 2, m);
                bool ok = last_a < 0 ? rc == 0
                                     : rc == 1 && m[0].start == 0 && m[0].end == last_a + 8 &&
                                           m[1].end == last_a;
                if (!ok) failures[t]++;
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < 4; t++) EXPECT_EQ(failures[t], 0) << t;
}

// Whether a match exists and where the leftmost one starts do not depend on
// leftmost-first against leftmost-longest, so the C library is a referee.
TEST(RegexpMatch, AgreesWithPosixOnWhetherAndWhere) {
    std::vector<std::string> subjects = all_strings("abcdx.", 4);
    for (const char* pattern : differential_patterns) {
        COMPILED ours(pattern);
        ASSERT_EQ(ours.rc, 0) << pattern;
        // This type and the five-argument regexec below belong to the C library. The overload is
        // chosen by the arguments, so the two calls with the same name reach different matchers.
        regex_t posix;
        ASSERT_EQ(regcomp(&posix, pattern, REG_EXTENDED), 0) << pattern;
        for (const std::string& subject : subjects) {
            REGMATCH m[1];
            regmatch_t pm[1];
            int rc = regexec(ours.r, subject.c_str(), 1, m);
            bool posix_match = regexec(&posix, subject.c_str(), 1, pm, 0) == 0;
            ASSERT_EQ(rc == 1, posix_match) << pattern << " on \"" << subject << "\"";
            if (posix_match) {
                // Ends are left out because the two rules differ there: for "a|ab" on "ab" this
                // matcher ends at 1, while the POSIX longest match ends at 2.
                ASSERT_EQ(m[0].start, pm[0].rm_so) << pattern << " on " << subject;
            }
        }
        regfree(&posix);
    }
}

TEST(RegexpCompile, DerivedStartDataForTheMatcher) {
    COMPILED alt("(a|ab)(c|bcd)(d*)");
    ASSERT_EQ(alt.rc, 0);
    // Both alternatives of the first group begin with "a", so that is the only possible start.
    EXPECT_EQ(alt.r->start_char, 'a');
    ASSERT_EQ(alt.r->second_known, 1);
    for (int c = 1; c < 256; c++) {
        // The set is a bitmap with one bit per byte value, 8 to a byte. For 'b', which is 98, that
        // is bit 2 of byte 12. Here 'b' and 'c' are in it: "a" can be followed by "c" or "bcd",
        // and "ab" has "b" second.
        bool in = (alt.r->second_bytes[c >> 3] >> (c & 7)) & 1;
        EXPECT_EQ(in, c == 'b' || c == 'c') << c;
    }
    COMPILED dat("x*\\.dat$");
    ASSERT_EQ(dat.rc, 0);
    EXPECT_STREQ(dat.r->tail, ".dat");
    EXPECT_EQ(dat.r->tail_len, 4);
    // A match can begin with "x", or with "." when the repeat takes nothing, so the start bytes
    // are known even though there is no single one.
    EXPECT_EQ(dat.r->start_known, 1);
    // Only the last 15 bytes of a long tail are kept.
    COMPILED long_tail("a0123456789abcdefghij$");
    // The literal has 21 characters; dropping the first six, "a01234", leaves the 15 that are
    // kept.
    EXPECT_STREQ(long_tail.r->tail, "56789abcdefghij");
    // A pattern that can match the empty string can start anywhere.
    COMPILED empty("x*");
    EXPECT_EQ(empty.r->start_known, 0);
    COMPILED one("[ab]");
    EXPECT_EQ(one.r->start_known, 1);
    // Such a match is a single character long, so there is no second byte to require.
    EXPECT_EQ(one.r->second_known, 0);
}

TEST(RegexpClasses, AgreeWithTheCLibrary) {
    // Has to follow the order of RX_CLASS_LETTERS, with one entry per class. The layout test shows
    // \d as class 4, and entry 4 here is isdigit.
    int (*const tests[])(int) = {isalnum, isalpha, isblank, iscntrl, isdigit, isgraph,
                                 islower, isprint, ispunct, isspace, isupper, isxdigit};
    for (int index = 0; index < RX_CLASS_COUNT; index++) {
        char pattern[] = {'\\', RX_CLASS_LETTERS[index], '\0'};
        // The upper-case letter names the complement of the class.
        char upper[] = {'\\', static_cast<char>(toupper(RX_CLASS_LETTERS[index])), '\0'};
        COMPILED re(pattern);
        COMPILED complement(upper);
        ASSERT_EQ(re.rc, 0);
        ASSERT_EQ(complement.rc, 0);
        // Starts at 1 because a zero byte would end the subject and leave nothing to match.
        for (int c = 1; c < 256; c++) {
            char subject[] = {static_cast<char>(c), '\0'};
            // Bytes from 128 up belong to no class and therefore to every complement. The word
            // class needs its own rule because it adds "_" to isalnum. The C functions give the
            // expected sets in the default "C" locale.
            bool expected =
                c < 128 && (index == RX_CLASS_WORD ? isalnum(c) || c == '_' : tests[index](c) != 0);
            EXPECT_EQ(regexec(re.r, subject, 0, nullptr), expected ? 1 : 0)
                << pattern << " on " << c;
            EXPECT_EQ(regexec(complement.r, subject, 0, nullptr), expected ? 0 : 1)
                << upper << " on " << c;
            // The repetition counter applies the same test.
            std::string star = std::string("^") + pattern + "+$";
            // The anchors force the repeat to take the whole one-byte subject, so it matches
            // exactly when that byte is in the class.
            COMPILED rep(star.c_str());
            EXPECT_EQ(regexec(rep.r, subject, 0, nullptr), expected ? 1 : 0) << star << c;
        }
    }
}

TEST(RegexpMatch, InvalidArgumentsAndDamagedCode) {
    COMPILED re("(a)b");
    ASSERT_EQ(re.rc, 0);
    REGMATCH m[2];
    testing::internal::CaptureStderr();
    EXPECT_EQ(regexec(nullptr, "ab", 1, m), RE_INVALID_ARG);
    EXPECT_EQ(regexec(re.r, nullptr, 1, m), RE_INVALID_ARG);
    EXPECT_EQ(regexec(re.r, "ab", -1, m), RE_INVALID_ARG);
    EXPECT_EQ(regexec(re.r, "ab", 1, nullptr), RE_INVALID_ARG);
    EXPECT_EQ(re_nsubexp(nullptr), RE_INVALID_ARG);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "REGEXP ERROR: NULL argument to regexec\n"
              "REGEXP ERROR: NULL argument to regexec\n"
              "REGEXP ERROR: invalid match array\n"
              "REGEXP ERROR: invalid match array\n"
              "REGEXP ERROR: NULL argument to re_nsubexp\n");

    unsigned char* code = re.r->code();
    // Overwrites the mark that identifies valid code. Each entry point called below has to notice
    // this and refuse the pattern before using it.
    code[0] = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(regexec(re.r, "ab", 1, m), RE_INVALID_ARG);
    EXPECT_EQ(re_nsubexp(re.r), RE_INVALID_ARG);
    EXPECT_EQ(regsub_size(re.r, "ab", "&", m), RE_INVALID_ARG);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "REGEXP ERROR: corrupted regexp\nREGEXP ERROR: corrupted regexp\n"
              "REGEXP ERROR: damaged regexp\n");
    // The mark goes back so that the pattern works again, which the next search confirms, and so
    // that the destructor frees an intact one.
    code[0] = RE_CODE_MARK;
    ASSERT_EQ(regexec(re.r, "ab", 2, m), 1);
}

// Hand-made code for the matcher's defences against a damaged program.
struct HAND_CODE {
    // One buffer for the REGEXP header and the code behind it, the same single-block arrangement
    // that r->code() relies on in compiled patterns.
    std::vector<unsigned char> mem;
    explicit HAND_CODE(std::vector<unsigned char> code) : mem(sizeof(REGEXP) + code.size()) {
        // Builds the header in place from an empty initialiser; of its fields only nsub is set
        // here, so the program runs without data derived by the compiler.
        REGEXP* r = new (mem.data()) REGEXP{};
        r->nsub = 1;
        memcpy(r->code(), code.data(), code.size());
    }
    const REGEXP* get() const { return reinterpret_cast<const REGEXP*>(mem.data()); }
};

TEST(RegexpMatch, DamagedProgramsFailWithACode) {
    // A node is an opcode, then a two-byte distance to the next node, high byte first, where 0
    // means no link. In the repeat programs the node at 1 has distance 6 and leads to RX_END at 7,
    // past the inner node at 4. The star accepts a count of zero and matches at once, printing one
    // message. The plus needs at least one, so it fails at positions 0 and 1 and prints two.
    struct {
        std::vector<unsigned char> code;
        int result;
        const char* message;
    } cases[] = {
        // An unknown opcode.
        {{RE_CODE_MARK, 99, 0, 0}, RE_INTERNAL, "REGEXP ERROR: regexp corruption\n"},
        // A literal whose link is missing.
        {{RE_CODE_MARK, RX_LITERAL, 0, 0, 'a', 0},
         RE_INTERNAL,
         "REGEXP ERROR: corrupted pointers\n"},
        // A repeat around a word boundary counts nothing, then goes on.
        {{RE_CODE_MARK, RX_REPEAT_ANY, 0, 6, RX_WORD_START, 0, 0, RX_END, 0, 0},
         1,
         "REGEXP ERROR: internal error: bad call of regrepeat\n"},
        {{RE_CODE_MARK, RX_REPEAT_SOME, 0, 6, RX_WORD_START, 0, 0, RX_END, 0, 0},
         0,
         "REGEXP ERROR: internal error: bad call of regrepeat\n"
         "REGEXP ERROR: internal error: bad call of regrepeat\n"},
    };
    for (const auto& c : cases) {
        HAND_CODE h(c.code);
        testing::internal::CaptureStderr();
        // The first subject character is "a" so that exactly one try starts
        // for the damaged cases, and the repeat runs at both positions.
        int rc = regexec(h.get(), "a", 0, nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(rc, c.result);
    }
}

// Subjects far longer than a name: the answer does not depend on how many
// offsets are asked for, the time stays linear where backtracking's is
// exponential, and the group offsets of a match megabytes long come from
// either walk.
TEST(RegexpMatch, LongSubjectsMatchAsShortOnes) {
    std::string alternating;
    for (int i = 0; i < 100000; i++) alternating += "ab";
    const std::string run(3 << 20, 'a');
    const std::string as(5000, 'a');
    const std::string bs(5000, 'b');
    const WHOLE_AND_GROUP cases[] = {
        // Each step of the loop was a level of recursion.
        {"(a|b)*c", alternating + "c", 1, {0, 200001}, {199999, 200000}},
        {"(a|b)*c", alternating, 0, {-1, -1}, {-1, -1}},
        {"^(ab)+$", alternating, 1, {0, 200000}, {199998, 200000}},
        // Exponential for backtracking, on a subject that the byte every
        // match holds does not rule out.
        {"(a|a)+[b]", "b" + run, 0, {-1, -1}, {-1, -1}},
        {"(a|a)+[b]", run + "b", 1, {0, (3 << 20) + 1}, {(3 << 20) - 1, 3 << 20}},
        {"(a|aa)+$", run, 1, {0, 3 << 20}, {(3 << 20) - 1, 3 << 20}},
        // The literal every match holds, looked for in runs of its own
        // letters, where it is, where it is not, and where its rarest
        // letter is everywhere but the literal nowhere, or only at the end.
        {"x*aaab", as + "b", 1, {4997, 5001}, {-1, -1}},
        {"x*aaab", as, 0, {-1, -1}, {-1, -1}},
        {"x*aaab", bs, 0, {-1, -1}, {-1, -1}},
        {"x*aaab", bs + "aaab", 1, {5000, 5004}, {-1, -1}},
        {"x*aaab", std::string(62, 'a') + "b", 1, {59, 63}, {-1, -1}},
        {"x*" + std::string(100, 'a') + "b", std::string(70, 'a'), 0, {-1, -1}, {-1, -1}},
    };
    for (const auto& c : cases) {
        COMPILED re(c.pattern.c_str());
        ASSERT_EQ(re.rc, 0) << c.pattern;
        const char* s = c.subject.c_str();
        EXPECT_EQ(regexec(re.r, s, 0, nullptr), c.rc) << c.pattern;
        for (RX_PATH path : {RX_PATH_AUTO, RX_PATH_PIKE}) {
            REGMATCH m[2];
            EXPECT_EQ(rx_regexec(re.r, s, 2, m, path), c.rc) << c.pattern << " path " << path;
            EXPECT_EQ(m[0].start, c.whole.start) << c.pattern;
            EXPECT_EQ(m[0].end, c.whole.end) << c.pattern;
            EXPECT_EQ(m[1].start, c.group1.start) << c.pattern;
            EXPECT_EQ(m[1].end, c.group1.end) << c.pattern;
        }
    }
}

// More states than a pattern's shared automaton may hold: the search goes
// on in automata of its own, which fill and start again, and ends with the
// same answer. Here every window of 20 bytes of a random subject is a state.
TEST(RegexpMatch, AStateForEveryPositionOutgrowsTheSharedAutomaton) {
    std::string pattern = "(a|b)*a";
    for (int i = 0; i < 19; i++) pattern += "(a|b)";
    COMPILED re(pattern.c_str());
    ASSERT_EQ(re.rc, 0);
    std::string subject;
    uint32_t state = 7;
    for (int i = 0; i < 200000; i++) {
        state = state * 1103515245u + 12345u;
        subject += (state >> 16) & 1 ? 'a' : 'b';
    }
    // Greedy, the loop takes all it can: the match ends 19 bytes after the
    // last "a" that has 19 bytes after it.
    int last_a = static_cast<int>(subject.size()) - 20;
    while (subject[static_cast<size_t>(last_a)] != 'a') last_a--;
    for (int round = 0; round < 2; round++) {
        REGMATCH m[1];
        ASSERT_EQ(regexec(re.r, subject.c_str(), 1, m), 1);
        EXPECT_EQ(m[0].start, 0);
        EXPECT_EQ(m[0].end, last_a + 20);
    }
    EXPECT_EQ(regexec(re.r, (subject + std::string(20, 'b')).c_str(), 0, nullptr), 1);
    EXPECT_EQ(regexec(re.r, std::string(100000, 'b').c_str(), 0, nullptr), 0);
}

// The plain matcher still bounds its depth for code it matches itself.
TEST(RegexpMatch, DeepNestingOfThePlainMatcherFailsWithACode) {
    COMPILED re("(a|b)*c");
    ASSERT_EQ(re.rc, 0);
    std::string huge;
    for (int i = 0; i < 100000; i++) huge += "ab";
    huge += "c";
    REGMATCH m[2];
    testing::internal::CaptureStderr();
    EXPECT_EQ(rx_backtrack(re.r, huge.c_str(), 2, m, INT64_MAX), RE_TOO_DEEP);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "REGEXP ERROR: match recursion too deep\n");
    EXPECT_EQ(m[0].start, -1);
}

TEST(RegexpMatch, ThreadsShareOnePattern) {
    COMPILED re("(\\w+)_([0-9]+)\\.(dat|txt)$");
    ASSERT_EQ(re.rc, 0);
    std::vector<int> failures(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; i++) {
                // The thread number is a single digit, which keeps the digits after "_" at offset
                // 5 in every name, as in "run0_17.dat". \w also covers "_" and digits, so group 1
                // first takes "run0_17" and has to back off to "run0".
                std::string name = "run" + std::to_string(t) + "_" + std::to_string(i) + ".dat";
                REGMATCH m[4];
                if (regexec(re.r, name.c_str(), 4, m) != 1 || m[1].start != 0 || m[2].start != 5 ||
                    m[3].end != static_cast<int>(name.size())) {
                    failures[t]++;
                }
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < 4; t++) EXPECT_EQ(failures[t], 0) << t;
}

TEST(RegexpSub, TemplateRules) {
    // Entries: whole match 2..7 "cdefg", group 1 3..5 "de", group 2 unset,
    // group 3 empty.
    const char* subject = "abcdefgh";
    // Ten entries because a template can name \0 to \9 and regsub is not told the length of the
    // array.
    REGMATCH m[10];
    for (REGMATCH& e : m) e = REGMATCH{-1, -1};
    m[0] = {2, 7};
    m[1] = {3, 5};
    m[3] = {4, 4};
    // "&" and \0 insert the whole match, and \1 to \9 insert groups, with unset and empty ones
    // adding nothing. A backslash makes itself or "&" literal. Before any other character, or at
    // the end of the template, it is copied as it stands.
    struct {
        const char* templ;
        const char* out;
    } cases[] = {
        {"", ""},
        {"[&]", "[cdefg]"},
        {"\\1-\\0", "de-cdefg"},
        {"<\\2\\3\\9>", "<>"},
        {"\\\\1 \\& \\x \\", "\\1 & \\x \\"},
        {"&&", "cdefgcdefg"},
    };
    for (const auto& c : cases) {
        // With a null output regsub only measures. The size includes the terminator, so "[cdefg]"
        // gives 8.
        int size = regsub(subject, c.templ, m, nullptr);
        EXPECT_EQ(size, static_cast<int>(strlen(c.out)) + 1) << c.templ;
        // Exactly the measured size, filled with "#", so a missing terminator leaves a visible
        // character at the end.
        std::string out(static_cast<size_t>(size), '#');
        EXPECT_EQ(regsub(subject, c.templ, m, &out[0]), 1) << c.templ;
        EXPECT_STREQ(out.c_str(), c.out) << c.templ;
    }
    // A piece that runs past the subject's end is refused.
    REGMATCH bad[10];
    for (REGMATCH& e : bad) e = REGMATCH{-1, -1};
    // The subject has 8 characters, so an end of 20 lies beyond it. Measuring has to refuse this
    // as well as copying, or a caller would allocate for text that isn't there.
    bad[0] = {6, 20};
    char out[64];
    EXPECT_EQ(regsub(subject, "&", bad, out), RE_INTERNAL);
    EXPECT_EQ(regsub(subject, "&", bad, nullptr), RE_INTERNAL);

    testing::internal::CaptureStderr();
    EXPECT_EQ(regsub(nullptr, "&", m, out), RE_INVALID_ARG);
    EXPECT_EQ(regsub(subject, nullptr, m, out), RE_INVALID_ARG);
    EXPECT_EQ(regsub(subject, "&", nullptr, out), RE_INVALID_ARG);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "REGEXP ERROR: NULL parameter to regsub\n"
              "REGEXP ERROR: NULL parameter to regsub\n"
              "REGEXP ERROR: NULL parameter to regsub\n");
}

TEST(RegexpSub, SizeAndAlloc) {
    COMPILED re("(\\w+)=");
    ASSERT_EQ(re.rc, 0);
    // Starts as a non-null value, its own address, so that the checks prove regsub_alloc has
    // stored something.
    char* out = reinterpret_cast<char*>(&out);
    EXPECT_EQ(regsub_alloc(re.r, "key=value", "[\\1]", &out), 1);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "[key]");
    // The result belongs to the caller and is released with free.
    free(out);

    REGMATCH m[10];
    // "[key]" has 5 characters, plus one for the terminator.
    EXPECT_EQ(regsub_size(re.r, "key=value", "[\\1]", m), 6);
    // A subject without a match gives 0. Since a real size is at least 1 for the terminator, the
    // two can't be confused.
    EXPECT_EQ(regsub_size(re.r, "novalue", "[\\1]", m), 0);

    out = reinterpret_cast<char*>(&out);
    EXPECT_EQ(regsub_alloc(re.r, "novalue", "[\\1]", &out), 0);
    // On no match, and on the null pattern below, the pointer is set to null. This differs from
    // re_comp_w, which leaves its out pointer untouched on error.
    EXPECT_EQ(out, nullptr);

    testing::internal::CaptureStderr();
    EXPECT_EQ(regsub_alloc(re.r, "a=", "x", nullptr), RE_INVALID_ARG);
    out = reinterpret_cast<char*>(&out);
    EXPECT_EQ(regsub_alloc(nullptr, "a=", "x", &out), RE_INVALID_ARG);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(regsub_size(re.r, "a=", "x", nullptr), RE_INVALID_ARG);
    testing::internal::GetCapturedStderr();
}

TEST(RegexpSub, SizeBeyondAnIntIsRefused) {
    // 3 MB matched and copied 1000 times would need 3 GB.
    COMPILED re("a.*");
    ASSERT_EQ(re.rc, 0);
    // 3 << 20 is 3145728 characters, all taken by "a.*". A thousand copies come to 3145728000,
    // above the largest int, 2147483647.
    std::string subject(3 << 20, 'a');
    std::string templ(1000, '&');
    REGMATCH m[10];
    EXPECT_EQ(regsub_size(re.r, subject.c_str(), templ.c_str(), m), RE_NO_MEMORY);
    char* out = nullptr;
    EXPECT_EQ(regsub_alloc(re.r, subject.c_str(), templ.c_str(), &out), RE_NO_MEMORY);
    // A refused size must not leave a buffer behind for the caller to free.
    EXPECT_EQ(out, nullptr);
}

TEST(RegexpErrorText, Table) {
    // Codes that are not negative read as no error. An unknown negative code is shown as its
    // magnitude in hexadecimal, so -50 becomes 0x32. INT32_MIN is the edge case, because its
    // magnitude 0x80000000 doesn't fit in an int.
    struct {
        int code;
        const char* text;
    } cases[] = {
        {0, "no errors detected"},
        {5, "no errors detected"},
        {RE_INVALID_ARG, "invalid argument"},
        {RE_TOO_BIG, "regular expression too big"},
        {RE_NO_MEMORY, "out of memory"},
        {RE_PARENS, "parenteses () not balanced"},
        {RE_RANGE, "invalid character range"},
        {RE_BRACKETS, "brackets [] not balanced"},
        {RE_QUANTIFIER, "quantifier operator invalid"},
        {RE_ESCAPE, "invalid escape \\ sequence"},
        {RE_TOO_DEEP, "match recursion too deep"},
        {RE_INTERNAL, "internal error!"},
        {-50, "unknown error code (0x32)!"},
        {-10, "unknown error code (0xa)!"},
        {INT32_MIN, "unknown error code (0x80000000)!"},
    };
    for (const auto& c : cases) {
        char buffer[64];
        regexp_error_text(c.code, nullptr, buffer, sizeof buffer);
        EXPECT_STREQ(buffer, c.text) << c.code;
    }
    // Size 5 leaves room for four characters and the terminator, so the text is cut to "pare".
    char small[5] = "zzzz";
    regexp_error_text(RE_PARENS, nullptr, small, 5);
    EXPECT_STREQ(small, "pare");
    // With a single byte only the terminator fits.
    char one[1] = {'z'};
    regexp_error_text(RE_PARENS, nullptr, one, 1);
    EXPECT_EQ(one[0], '\0');
    // Size 0 means that not even a terminator may be written.
    char untouched[2] = "z";
    regexp_error_text(RE_PARENS, nullptr, untouched, 0);
    EXPECT_EQ(untouched[0], 'z');
}

}  // namespace

// The line helpers and escaping, case by case.
#include "xml/xml_lines.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "xml/base/error_codes.h"

// Checks the one-line readers, the escape and unescape pair, and the helpers that build heap text,
// each against written-out results. The readers run over tables of cases: a loop presets the
// output with a known value, makes the call, then compares what the output holds, so a refused
// line must also leave its output alone. The tests share no state. Those that read an element from
// a file get a temporary one from file_with, and they close it and free the result themselves.
TEST(LineInt, Cases) {
    struct {
        const char* line;
        bool ok;
        int value;
    } cases[] = {
        {"<pid>0x1f</pid>", true, 31},
        {"<pid></pid>", true, 0},  // no digits, errno clear
        {"<pid>010</pid>", true, 8},
        {"junk <pid> -12 </pid>", true, -12},
        {"<pid>7", true, 7},  // nothing in particular must follow
        {"<pidx>5</pidx>", false, -1},
        {"<pid >5</pid>", false, -1},
        {"pid 5", false, -1},
        {"<pid>99999999999999999999</pid>", false, -1},
        {"<pid>4294967296</pid>", false, -1},  // beyond 32 bits, not cut to 0
        {"<pid>2147483647</pid>", true, 2147483647},
    };
    for (auto& c : cases) {
        // The refused rows list -1 as their value, so the second comparison shows that a failed
        // read did not write to v.
        int v = -1;
        EXPECT_EQ(line_int(c.line, "pid", v), c.ok) << c.line;
        EXPECT_EQ(v, c.value) << c.line;
    }
}

// strtod accepts the spellings inf and nan and turns 1e999 into infinity; line_double has to
// refuse all three.
TEST(LineDouble, Cases) {
    struct {
        const char* line;
        bool ok;
        double value;
    } cases[] = {
        {"<wss>1e3</wss>", true, 1000},  {"<wss>-2.5</wss>", true, -2.5},
        {"<wss>inf</wss>", false, -1},   {"<wss>nan</wss>", false, -1},
        {"<wss>1e999</wss>", false, -1}, {"<ws>1</ws>", false, -1},
    };
    for (auto& c : cases) {
        double v = -1;
        EXPECT_EQ(line_double(c.line, "wss", v), c.ok) << c.line;
        EXPECT_EQ(v, c.value) << c.line;
    }
}

TEST(LineBool, Cases) {
    struct {
        const char* line;
        bool ok;
        bool value;
    } cases[] = {
        {"<suspend_network/>", true, true},
        {"<suspend_network />", true, true},
        {"<suspend_network>1</suspend_network>", true, true},
        {"<suspend_network>0</suspend_network>", true, false},
        {"<suspend_network>yes</suspend_network>", true, false},
        {"<suspend_network>0x10</suspend_network>", true, true},
        {"<other/>", false, true},
        {"mentions suspend_network only", false, true},
    };
    for (auto& c : cases) {
        // Starting from the opposite of the listed value means a successful read must really
        // write. In a refused row the value only picks the start: true makes v begin as false, and
        // false must still be there afterwards.
        bool v = !c.value;
        bool before = v;
        bool ok = line_bool(c.line, "suspend_network", v);
        EXPECT_EQ(ok, c.ok) << c.line;
        EXPECT_EQ(v, ok ? c.value : before) << c.line;
    }
}

TEST(LineText, Cases) {
    struct {
        const char* line;
        const char* pattern;
        int size;
        bool ok;
        const char* text;
    } cases[] = {
        {"<name>  a &lt; b </name>", "<name>", 64, true, "a < b"},
        {"<n>abcdef</n>", "<n>", 4, true, "abc"},
        {"<host a='1'>x</host>", "host", 64, true, "x"},  // a bare name finds the first ">"
        {"<n>abc", "<n>", 64, false, "unchanged"},
        {"<n abc", "<n", 64, false, "unchanged"},
        {"<m>abc</m>", "<n>", 64, false, "unchanged"},
        {"<n></n>", "<n>", 64, true, ""},
    };
    for (auto& c : cases) {
        // The array always has 64 bytes; c.size is only what line_text is told. With 4, "abcdef"
        // gives "abc" plus the terminator, and the cut still counts as success.
        char buf[64] = "unchanged";
        EXPECT_EQ(line_text(c.line, c.pattern, buf, c.size), c.ok) << c.line;
        EXPECT_STREQ(buf, c.text) << c.line;
    }
}

TEST(LineString, TakesUpTo1023Characters) {
    std::string line = "<t>" + std::string(2000, 'k') + "</t>";
    std::string s = "old";
    ASSERT_TRUE(line_string(line.c_str(), "<t>", s));
    // Unlike XML_PARSER::read_string, which refuses a text over its limit, line_string cuts: 2000
    // characters in, 1023 kept, result true.
    EXPECT_EQ(s, std::string(1023, 'k'));
    EXPECT_FALSE(line_string("<u>1</u>", "<t>", s));
    EXPECT_EQ(s, std::string(1023, 'k'));
}

TEST(LineAttribute, Cases) {
    struct {
        const char* line;
        int size;
        const char* text;
    } cases[] = {
        {"<venue name=\"home\">", 64, "home"},
        {"<venue name=\"home\">", 3, "ho"},
        {"<venue name=home>", 64, ""},
        {"<venue name=\"home>", 64, ""},
        {"<venue>", 64, ""},
        // Only the first quote after the name counts; no "=" is needed.
        {"<x name other=\"v\">", 64, "v"},
    };
    for (auto& c : cases) {
        // No result is checked here, so the text is the only sign of a missing attribute: "stale"
        // must become empty, not survive.
        char buf[64] = "stale";
        line_attribute(c.line, "name", buf, c.size);
        EXPECT_STREQ(buf, c.text) << c.line;
    }
}

TEST(EscapeXml, EncodesDropsAndCuts) {
    char out[64];
    // The byte 0x01 disappears, while the newline and 0xE9 (decimal 233) become numeric
    // references.
    escape_xml("A<&\n\x01\xE9", out, sizeof out);
    EXPECT_STREQ(out, "A&lt;&amp;&#10;&#233;");
    escape_xml("\t\r>\"'\x7F", out, sizeof out);
    EXPECT_STREQ(out, "&#9;&#13;>\"'\x7F");
    escape_xml("", out, sizeof out);
    EXPECT_STREQ(out, "");

    // Writing stops once the output passes size - 8.
    char small[12];
    // With 12 bytes the mark is 12 - 8 = 4: the fifth letter takes the output past it, so "abcde"
    // is the result. One six-byte reference passes it at once, which is why only the first of
    // three is written below.
    escape_xml("abcdefghij", small, sizeof small);
    EXPECT_STREQ(small, "abcde");
    escape_xml("\xE9\xE9\xE9", small, sizeof small);
    EXPECT_STREQ(small, "&#233;");
    // Buffers too small for an entity never overflow.
    char tiny[4];
    escape_xml("\xE9", tiny, sizeof tiny);
    EXPECT_STREQ(tiny, "");
    // 4 - 8 is negative, so a single character is already past the mark and "b" is left out.
    escape_xml("ab", tiny, sizeof tiny);
    EXPECT_STREQ(tiny, "a");
}

TEST(UnescapeXml, Cases) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"&lt;a&gt; &amp;amp; &#65;", "<a> &amp; A"},
        {"AT&T", "AT&T"},
        {"&quo", "&quo"},
        {"&quot;&apos;", "\"'"},
        {"&#65 junk; B", "A B"},  // everything up to the next ";" goes
        {"&#66", "B"},
        {"x&#x41;y", "x"},    // decimal only: a 0 byte ends the text
        {"&#8364;", "\xAC"},  // the low byte
        {"", ""},
        {"&", "&"},
    };
    for (auto& c : cases) {
        std::string s = c.in;
        // unescape_xml rewrites its argument in place, so it needs a writable, terminated copy
        // rather than the literal.
        std::vector<char> buf(s.begin(), s.end());
        buf.push_back(0);
        unescape_xml(buf.data());
        EXPECT_STREQ(buf.data(), c.out) << c.in;
    }
}

TEST(UnescapeXml, HugeReferenceKeepsLowByte) {
    // 10^40 - 1 is 255 modulo 256; the digits never overflow anything.
    std::string s = "&#" + std::string(40, '9') + ";z";
    unescape_xml(&s[0]);
    // The string object keeps its old length after the in-place edit; c_str() compares only up to
    // the new terminator.
    EXPECT_STREQ(s.c_str(), "\xFFz");
}

TEST(EscapeXml, UnescapeRestoresEveryByte) {
    std::string all;
    for (int b = 1; b < 256; b++) {
        // Other control bytes are left out because escape_xml drops them and they could not come
        // back.
        if (b >= 0x20 || b == 9 || b == 10 || b == 13) all += static_cast<char>(b);
    }
    // Six bytes is the longest form of one byte ("&#255;"). The extra 16 keep even the worst case
    // below the size - 8 mark, so nothing is cut.
    std::vector<char> out(all.size() * 6 + 16);
    escape_xml(all.c_str(), out.data(), static_cast<int>(out.size()));
    unescape_xml(out.data());
    EXPECT_EQ(std::string(out.data()), all);
}

namespace {

// Returns null when no temporary file can be made, so callers test for that first. The caller
// closes the file.
FILE* file_with(const char* text) {
    FILE* f = tmpfile();
    if (f) {
        fputs(text, f);
        // Besides going back to the start, this is the positioning call that C requires between
        // writing a stream and reading it.
        rewind(f);
    }
    return f;
}

}  // namespace

// The element's text is kept exactly as it stands, whatever the lines are,
// and the file is left right after the closing tag for the caller's parser.
TEST(AllocElement, CopiesUpToClosingTagWhereverItStands) {
    // 253 characters plus "</" make 255, so a 255-byte piece would end in the middle of the
    // closing tag.
    const std::string long_line = std::string(253, 'x');
    struct CASE {
        std::string input;
        // The input starts after the opening tag, so the leading "<p>" line and the final newline
        // in stored are added by alloc_element.
        std::string stored;
        std::string rest;
    } cases[] = {
        {"\n<x>1</x>\n</p>\nafter\n", "<p>\n\n<x>1</x>\n</p>\n", "\nafter\n"},
        // Text before the closing tag on its line, and a tag it begins like.
        {"<pp>1</pp>\nlast</p>\n", "<p>\n<pp>1</pp>\nlast</p>\n", "\n"},
        // More on the line after the closing tag.
        {"<a>1</a></p><next>2</next>\n", "<p>\n<a>1</a></p>\n", "<next>2</next>\n"},
        // A closing tag across the 255-byte pieces a line-wise read would take.
        {long_line + "</p>tail\n", "<p>\n" + long_line + "</p>\n", "tail\n"},
        {"<</p>", "<p>\n<</p>\n", ""},
        {"</p>", "<p>\n</p>\n", ""},
    };
    for (const CASE& c : cases) {
        FILE* f = file_with(c.input.c_str());
        ASSERT_NE(f, nullptr);
        char* out = nullptr;
        ASSERT_EQ(alloc_element(f, "p", &out), 0) << c.input;
        EXPECT_EQ(std::string(out), c.stored) << c.input;
        free(out);
        std::string rest;
        // ch is an int so that a 0xFF byte would not be taken for EOF.
        for (int ch; (ch = getc(f)) != EOF;) rest += static_cast<char>(ch);
        EXPECT_EQ(rest, c.rest) << c.input;
        fclose(f);
    }
}

TEST(AllocElement, MissingClosingTagLeavesOutAlone) {
    for (const char* input : {"<x>1</x>\n", "</p", "</P>", "</ p>"}) {
        FILE* f = file_with(input);
        ASSERT_NE(f, nullptr);
        // A marker address that is never dereferenced: even storing null on failure would show up
        // in the comparison.
        char* out = reinterpret_cast<char*>(0x1);
        EXPECT_EQ(alloc_element(f, "p", &out), RC_XML_PARSE) << input;
        EXPECT_EQ(out, reinterpret_cast<char*>(0x1)) << input;
        fclose(f);
    }
}

TEST(AppendAlloc, GrowsFromNull) {
    char* text = nullptr;
    ASSERT_EQ(append_alloc(&text, "ab"), 0);
    // Appending an empty text must succeed and leave the earlier "ab" in place for the next
    // append.
    ASSERT_EQ(append_alloc(&text, ""), 0);
    ASSERT_EQ(append_alloc(&text, "cd"), 0);
    EXPECT_STREQ(text, "abcd");
    free(text);
}

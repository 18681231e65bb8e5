// Entry names: normalised or refused, and shown without control bytes.
#include "archive/zip/zip_entry_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs a table of raw names through the normaliser, comparing the verdict for each row and the
// path and flags only where the name is usable, then checks the masking of control bytes on one
// mixed string. Rows are independent: a failed expectation prints its name and the loop goes on.
struct NAME_CASE {
    // A std::string rather than a C string, so that a row can hold a NUL byte by giving its
    // length, as "a\0b" with 3 does.
    std::string name;
    ENTRY_NAME verdict;
    const char* path;  // expected on ok and stripped
    bool is_directory;
    // Not compared for refused names: "a\\..\\..\\b" leaves it false here although the function
    // sets the flag before it finds the name outside.
    bool backslashes = false;
};

TEST(ZipEntryName, NormalisesOrRefuses) {
    const NAME_CASE cases[] = {
        {"a.txt", ENTRY_NAME::ok, "a.txt", false},
        {"dir/sub/a.txt", ENTRY_NAME::ok, "dir/sub/a.txt", false},
        {"dir/", ENTRY_NAME::ok, "dir", true},
        {"./a//b/./c", ENTRY_NAME::ok, "a/b/c", false},
        {"a/../b", ENTRY_NAME::ok, "b", false},
        {"a/b/../../c/", ENTRY_NAME::ok, "c", true},
        {"..x/y..", ENTRY_NAME::ok, "..x/y..", false},
        {"name with blanks.txt", ENTRY_NAME::ok, "name with blanks.txt", false},
        {"win\\dir\\f.txt", ENTRY_NAME::ok, "win/dir/f.txt", false, true},
        {"win\\dir\\", ENTRY_NAME::ok, "win/dir", true, true},
        {"\\abs\\x", ENTRY_NAME::stripped, "abs/x", false, true},
        {"..\\up.txt", ENTRY_NAME::stripped, "up.txt", false, true},
        {"a\\..\\..\\b", ENTRY_NAME::outside, "", false},
        {"mixed/a\\b", ENTRY_NAME::ok, "mixed/a/b", false, true},
        {"/etc/passwd", ENTRY_NAME::stripped, "etc/passwd", false},
        {"//abs/", ENTRY_NAME::stripped, "abs", true},
        {"../up.txt", ENTRY_NAME::stripped, "up.txt", false},
        {"../../../a/../b", ENTRY_NAME::stripped, "b", false},
        {"/../x", ENTRY_NAME::stripped, "x", false},
        {"./../x", ENTRY_NAME::stripped, "x", false},
        {"a/../../escape", ENTRY_NAME::outside, "", false},
        {"../a/../../escape", ENTRY_NAME::outside, "", false},
        {"a/b/../../../escape/", ENTRY_NAME::outside, "", false},
        {"", ENTRY_NAME::invalid, "", false},
        {std::string("a\0b", 3), ENTRY_NAME::invalid, "", false},
        {std::string("a\0\n", 3), ENTRY_NAME::invalid, "", false},
        {"line\nbreak", ENTRY_NAME::control, "", false},
        {"dir/tab\there", ENTRY_NAME::control, "", false},
        {"\x1b[2J", ENTRY_NAME::control, "", false},
        {"del\x7f", ENTRY_NAME::control, "", false},
        {"\r", ENTRY_NAME::control, "", false},
        {"caf\xc3\xa9.txt", ENTRY_NAME::ok, "caf\xc3\xa9.txt", false},
        {"./", ENTRY_NAME::empty, "", true},
        {"../", ENTRY_NAME::empty, "", true},
        {"a/..", ENTRY_NAME::empty, "", false},
        {"/", ENTRY_NAME::empty, "", true},
    };
    for (const NAME_CASE& c : cases) {
        ENTRY_PATH out;
        // Stale values go in first, the directory flag as the opposite of what is expected, so a
        // row passes only if the call really resets and sets its output.
        out.path = "junk";
        out.is_directory = !c.is_directory;
        ENTRY_NAME v = normalize_entry_name(c.name.data(), c.name.size(), out);
        EXPECT_EQ(static_cast<int>(v), static_cast<int>(c.verdict)) << c.name;
        if (v == ENTRY_NAME::ok || v == ENTRY_NAME::stripped) {
            EXPECT_EQ(out.path, c.path) << c.name;
            EXPECT_EQ(out.is_directory, c.is_directory) << c.name;
            EXPECT_EQ(out.backslashes, c.backslashes) << c.name;
        }
    }
}

TEST(ZipEntryName, PrintableNameHidesControlBytes) {
    // The length 11 counts each escape as one byte. ESC, newline and DEL become "?", while "[2J"
    // and the two bytes of the UTF-8 letter stay.
    std::string raw("a\x1b[2Jb\nc\x7f\xc3\xa9", 11);
    EXPECT_EQ(printable_name(raw.data(), raw.size()), "a?[2Jb?c?\xc3\xa9");
}

}  // namespace

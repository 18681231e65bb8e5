// File name resolution: link files and ordinary files, names too long,
// FIFOs and directories, and a project URL's directory form.
#include "runtime/filenames/filenames.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tools/testing/testutil.h"
#include "xml/base/error_codes.h"

namespace {

// Each test builds its own fixtures, calls the function under test, and compares the result with a
// name worked out beforehand. The resolver tests write small files into a TEMP_DIR and in most
// cases resolve the same name through the char buffer and the std::string form, which must agree.
// The FIFO and directory test runs the resolver in a child process instead, where resolve_helper
// turns the outcome into an exit status. The project_dir_name tests touch no file.
struct LINK_CASE {
    const char* content;   // nullptr: no file at all
    const char* expected;  // nullptr: the logical name itself
};

TEST(ResolveFilename, LinkFilesAndOrdinaryFiles) {
    // An element that is present but empty resolves to the empty string, not to the file's own
    // name, so "" and nullptr are different expectations here.
    const LINK_CASE cases[] = {
        {nullptr, nullptr},
        {"", nullptr},
        {"<soft_link>../../projects/example/task_1.0</soft_link>\n",
         "../../projects/example/task_1.0"},
        {"<soft_link>/abs/path</soft_link>", "/abs/path"},
        {"<soft_link>  ../../projects/x/a&amp;b.dat \t</soft_link>\n", "../../projects/x/a&b.dat"},
        {"<file_ref><soft_link>p/q</soft_link><extra/>\nmore\n", "p/q"},
        {"<soft_link>p/q\n</soft_link>\n", nullptr},  // malformed: no end on the first line
        {"<soft_link>p/q", nullptr},
        {"plain data\n<soft_link>p/q</soft_link>\n", nullptr},
        {"<soft_link></soft_link>\n", ""},
        {"<softlink>p/q</softlink>\n", nullptr},
    };
    TEMP_DIR dir;
    int n = 0;
    for (const LINK_CASE& c : cases) {
        // The counter gives each row a fresh file name, so the first row, which writes nothing,
        // really meets a missing file, and no row sees another's content.
        std::string name = dir.file("input_" + std::to_string(n++));
        if (c.content) {
            ASSERT_TRUE(write_text_file(name, c.content));
        }
        std::string expected = c.expected ? c.expected : name;
        char buf[256];
        // With the buffer full of 'x', a result without its terminator would run on into the
        // filler and fail the comparison. The "old" string below likewise shows up a result that
        // was not assigned.
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(dravo_resolve_filename(name.c_str(), buf, sizeof buf), 0) << name;
        EXPECT_EQ(std::string(buf), expected) << (c.content ? c.content : "(none)");
        std::string s = "old";
        EXPECT_EQ(dravo_resolve_filename(name.c_str(), s), 0);
        EXPECT_EQ(s, expected);
    }
}

TEST(ResolveFilename, SymbolicLinkResolvesToItsOwnName) {
    TEMP_DIR dir;
    std::string target = dir.file("link_file");
    ASSERT_TRUE(write_text_file(target, "<soft_link>elsewhere</soft_link>\n"));
    std::string name = dir.file("sym");
    // The target holds a valid link element, so a resolver that read through the symbolic link
    // would return "elsewhere" and fail.
    ASSERT_EQ(symlink("link_file", name.c_str()), 0);
    char buf[256];
    EXPECT_EQ(dravo_resolve_filename(name.c_str(), buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), name);
    std::string s;
    EXPECT_EQ(dravo_resolve_filename(name.c_str(), s), 0);
    EXPECT_EQ(s, name);
}

TEST(ResolveFilename, PhysicalNameLongerThanTheBuffer) {
    TEMP_DIR dir;
    std::string name = dir.file("in");
    ASSERT_TRUE(write_text_file(name, "<soft_link>0123456789abcdefghij</soft_link>\n"));
    // Sixteen bytes hold 15 characters and the terminator: the 20-character path is cut after "e",
    // while the 15-character one below just fits.
    char buf[16];
    EXPECT_EQ(dravo_resolve_filename(name.c_str(), buf, sizeof buf), RC_BUFFER_OVERFLOW);
    EXPECT_STREQ(buf, "0123456789abcde");

    ASSERT_TRUE(write_text_file(name, "<soft_link>0123456789abcde</soft_link>\n"));
    EXPECT_EQ(dravo_resolve_filename(name.c_str(), buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "0123456789abcde");
    // Entities are decoded before the length counts.
    ASSERT_TRUE(write_text_file(name, "<soft_link>0123456789abc&amp;e</soft_link>\n"));
    // The element is 19 characters as written, but "&amp;" becomes one character, which leaves 15
    // and fits.
    EXPECT_EQ(dravo_resolve_filename(name.c_str(), buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "0123456789abc&e");

    // A link file can also be resolved into a buffer shorter than its own name.
    char small[8];
    ASSERT_TRUE(write_text_file(name, "<soft_link>a/b</soft_link>\n"));
    EXPECT_EQ(dravo_resolve_filename(name.c_str(), small, sizeof small), 0);
    EXPECT_STREQ(small, "a/b");
    // With no such file the 29-character name is its own result, and 7 of its characters fit
    // beside the terminator. The test relies on the working directory having no file of that name.
    EXPECT_EQ(dravo_resolve_filename("no_such_file_with_a_long_name", small, sizeof small),
              RC_BUFFER_OVERFLOW);
    EXPECT_STREQ(small, "no_such");
    EXPECT_EQ(dravo_resolve_filename("x", small, 0), RC_BUFFER_OVERFLOW);
}

TEST(ResolveFilename, ElementCutByTheFirstLineLimit) {
    TEMP_DIR dir;
    std::string name = dir.file("in");
    // 511 bytes are read of the first line: a path that ends beyond them must
    // not resolve to the link file itself.
    std::string path(520, 'p');
    // The opening tag takes 11 bytes, so the path would end at byte 531, past the 511 that are
    // read.
    ASSERT_TRUE(write_text_file(name, "<soft_link>" + path + "</soft_link>\n"));
    char buf[4096];
    EXPECT_EQ(dravo_resolve_filename(name.c_str(), buf, sizeof buf), RC_BUFFER_OVERFLOW);
    std::string s;
    EXPECT_EQ(dravo_resolve_filename(name.c_str(), s), RC_BUFFER_OVERFLOW);

    // The longest path that fits the line still resolves.
    path.assign(511 - strlen("<soft_link>") - 1, 'p');
    // 11 bytes of tag, 499 of path and the "<" make exactly 511, so the "<" is the last byte read.
    // It is enough to end the element, without the rest of the closing tag.
    ASSERT_TRUE(write_text_file(name, "<soft_link>" + path + "<\n"));
    EXPECT_EQ(dravo_resolve_filename(name.c_str(), buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), path);
}

int resolve_helper(const std::vector<std::string>& args) {
    std::string s;
    return dravo_resolve_filename(args.at(0).c_str(), s) == 0 && s == args.at(0) ? 0 : 1;
}
// The string must match the one passed to start_helper below.
HELPER_REGISTRATION resolve("resolve", resolve_helper);

// A FIFO or a directory is its own physical name; in a child, since reading
// a FIFO for a link would wait for a writer and hang the test.
TEST(ResolveFilename, FifoAndDirectoryAreTheirOwnNamesAtOnce) {
    TEMP_DIR dir;
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& name : {fifo, dir.path()}) {
        HELPER_CHILD child = start_helper("resolve", {name});
        int status = finish_helper(child, 10);
        // This has to come before the next check, because -1 is no wait status that WIFEXITED
        // could take apart.
        ASSERT_NE(status, -1) << name << ": the resolver waited";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name;
    }
}

TEST(ResolveFilename, MissingName) {
    char buf[16];
    std::string s;
    EXPECT_EQ(dravo_resolve_filename(nullptr, buf, sizeof buf), RC_NULL_POINTER);
    EXPECT_EQ(dravo_resolve_filename(nullptr, s), RC_NULL_POINTER);
    // The size is a usable one, so the missing buffer alone accounts for the error.
    EXPECT_EQ(dravo_resolve_filename("x", nullptr, 16), RC_NULL_POINTER);
}

TEST(ProjectDirName, DirectoryFormOfTheUrl) {
    struct CASE {
        std::string url;
        std::string expected;
    } cases[] = {
        {"https://example.org/my_project/", "projects/example.org_my_project"},
        {"http://example.org:8080/a b?c=d", "projects/example.org_8080_a_b_c_d"},
        {"example.org/Proj-1.2", "projects/example.org_Proj-1.2"},
        {"http://x/y__", "projects/x_y_"},
        {"http://a.b/\xc3\xa9", "projects/a.b__"},
        {"ftp://a://b", "projects/a___b"},
        {"", "projects/"},
        {"http://" + std::string(255, 'a'), "projects/" + std::string(255, 'a')},
        {std::string(255, 'a') + "/", "projects/" + std::string(255, 'a')},
    };
    for (const CASE& c : cases) {
        // 265 bytes are 9 for "projects/", 255 for the longest directory form and 1 for the
        // terminator.
        char out[PROJECT_DIR_NAME_SIZE];
        EXPECT_EQ(project_dir_name(c.url.c_str(), out, sizeof out), 0) << c.url;
        EXPECT_EQ(std::string(out), c.expected);
    }
}

TEST(ProjectDirName, RejectsWhatDoesNotFit) {
    char out[PROJECT_DIR_NAME_SIZE];
    // No final "_" can be removed here, so the form stays at 256 bytes, one over the limit.
    std::string long_url = "http://" + std::string(256, 'a');
    EXPECT_EQ(project_dir_name(long_url.c_str(), out, sizeof out), RC_BUFFER_OVERFLOW);
    EXPECT_STREQ(out, "");
    // "projects/ex" is 11 characters and fills these 12 bytes exactly with its terminator.
    char small[12];
    EXPECT_EQ(project_dir_name("http://example.org", small, sizeof small), RC_BUFFER_OVERFLOW);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(project_dir_name("http://ex", small, sizeof small), 0);
    EXPECT_STREQ(small, "projects/ex");
    EXPECT_EQ(project_dir_name(nullptr, out, sizeof out), RC_NULL_POINTER);
    EXPECT_EQ(project_dir_name("x", nullptr, 10), RC_NULL_POINTER);
}

}  // namespace

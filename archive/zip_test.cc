// The archive facade against real archives, with the zip and unzip tools
// as the other party.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/zip/zip_io.h"
#include "archive/zip/zip_testutil.h"
#include "archive/zip_contents.h"
#include "archive/zip_facade.h"
#include "tools/testing/testutil.h"
#include "xml/base/error_codes.h"

namespace {

// Runs a shell command line; its exit status, and its output in out.
int sh(const std::string& cmd, std::string* out = nullptr) {
    // The redirection binds to the last command of the line: in "cd src && zip ..." it is zip's
    // messages that join the captured output.
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    int status = pclose(p);
    if (out) *out = text;
    // A shell ended by a signal gives -1, which no exit status (0 to 255) can equal, so a
    // comparison with 0 fails as it should.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void write_file(const std::string& path, const std::string& data, mode_t mode = 0644) {
    ASSERT_TRUE(write_text_file(path, data)) << path;
    // The mode is set after writing, so a read-only file such as one of 0444 can still be filled,
    // and chmod is not narrowed by the umask as a mode given at creation would be.
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// lstat looks at the name itself, so a link whose target is missing still counts as existing. The
// tests that expect no link to have been made depend on this.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A missing file must not pass for an empty one.
std::string read_file(const std::string& path) {
    struct stat st;
    // stat follows links, so reading a link gives its target's contents, and a dangling link reads
    // as missing.
    return stat(path.c_str(), &st) == 0 ? read_text_file(path) : "<missing>";
}

// Compares contents without printing them: a failure shows sizes only.
::testing::AssertionResult same_file(const std::string& a, const std::string& b) {
    std::string x = read_file(a), y = read_file(b);
    if (x == y) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << a << " (" << x.size() << " bytes) differs from " << b
                                         << " (" << y.size() << " bytes)";
}

// Makes n bytes of text that compresses well and is the same on every call with the same n. The
// numbers run 0, 37, 74 and so on, and wrap below 1000: i = 27 gives 999, i = 28 gives 36. The
// last line is cut to reach n exactly.
std::string text_of(size_t n) {
    std::string s;
    for (int i = 0; s.size() < n; i++)
        s += "line " + std::to_string(i * 37 % 1000) + " of the output\n";
    s.resize(n);
    return s;
}

// Each test works in a fresh directory, which is also its current one;
// dir is its absolute path.
class ZipFacade : public ::testing::Test {
  protected:
    void SetUp() override {
        // The tests change directory, so dir has to be absolute. Given a null buffer, realpath
        // allocates the result, which is freed below once copied.
        char* real = realpath(tmp.path().c_str(), nullptr);
        ASSERT_NE(real, nullptr);
        dir = real;
        free(real);
        ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    // Runs before the fixture's members are destroyed, so the process has left the temporary
    // directory by the time tmp goes.
    void TearDown() override { ASSERT_EQ(chdir(old_cwd), 0); }

    TEMP_DIR tmp;
    std::string dir;
    char old_cwd[PATH_MAX];
};

// The archive is judged by other programs: unzip tests and extracts it, zipinfo lists it. Names,
// contents, permissions and modification time must all come through.
TEST_F(ZipFacade, CreatedArchivePassesUnzipAndStoresBaseNames) {
    ASSERT_EQ(sh("mkdir -p sub/dir"), 0);
    write_file("sub/dir/a.txt", text_of(100000));
    write_file("b.bin", random_bytes(70000, 1));
    write_file("empty", "");
    write_file("run.sh", "#!/bin/sh\necho hi\n", 0755);
    write_file("name with blanks.txt", "blank");
    const time_t when = 1000000000;  // 2001-09-09
    // Access and modification time are set alike. The second is an even one, which a DOS date,
    // counting in steps of two seconds, can hold exactly.
    struct timespec t[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, "b.bin", t, 0), 0);
    ARCHIVE_FILE_LIST files{"sub/dir/a.txt",        "./b.bin", "empty", dir + "/run.sh",
                            "name with blanks.txt", "b.bin"};  // the same file twice: once
    ASSERT_EQ(dravo_zip(ZIP_CREATE, "out.zip", &files), 0);

    std::string out;
    EXPECT_EQ(sh("unzip -tq out.zip", &out), 0) << out;
    ASSERT_EQ(sh("zipinfo -1 out.zip", &out), 0);
    // The order is that of the list, not alphabetical; directory parts are gone, whether relative,
    // "./" or absolute, and the second mention of b.bin adds no entry.
    EXPECT_EQ(out, "a.txt\nb.bin\nempty\nrun.sh\nname with blanks.txt\n");
    // Deflate at the maximum level ("defX"); an empty file is stored.
    ASSERT_EQ(sh("zipinfo out.zip", &out), 0);
    EXPECT_NE(out.find("defX"), std::string::npos) << out;
    EXPECT_NE(out.find("stor"), std::string::npos) << out;

    ASSERT_EQ(sh("unzip -oq out.zip -d x", &out), 0) << out;
    EXPECT_TRUE(same_file("x/a.txt", "sub/dir/a.txt"));
    EXPECT_TRUE(same_file("x/b.bin", "b.bin"));
    EXPECT_EQ(read_file("x/empty"), "");
    EXPECT_EQ(read_file("x/name with blanks.txt"), "blank");
    struct stat st;
    ASSERT_EQ(stat("x/run.sh", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(stat("x/b.bin", &st), 0);
    EXPECT_EQ(st.st_mtime, when);
}

// The zip tool makes an archive holding old.txt first. That old.txt is absent from the final
// listing shows that creation starts anew and does not add to what it finds.
TEST_F(ZipFacade, CreateReplacesAnExistingArchive) {
    write_file("old.txt", "old");
    write_file("new.txt", "new");
    ASSERT_EQ(sh("zip -q out.zip old.txt"), 0);
    ASSERT_EQ(dravo_zip(ZIP_CREATE, std::string("out.zip"), std::string("new.txt")), 0);
    std::string out;
    ASSERT_EQ(sh("zipinfo -1 out.zip", &out), 0);
    EXPECT_EQ(out, "new.txt\n");
}

TEST_F(ZipFacade, CreateWithNothingToStoreFailsWith12AndLeavesNoArchive) {
    ASSERT_EQ(mkdir("adir", 0777), 0);
    // Opening a FIFO for reading waits until a writer comes, so a creation that tried to read this
    // one would hang the test.
    ASSERT_EQ(mkfifo("fifo", 0644), 0);
    const ARCHIVE_FILE_LIST empty, only_dir{"adir"}, only_fifo{"fifo"}, only_self{"out.zip"};
    // What is left out says so, except the archive itself.
    const struct {
        const ARCHIVE_FILE_LIST* list;
        const char* messages;
    } cases[] = {
        {nullptr, ""},
        {&empty, ""},
        {&only_dir, "dravo_zip: skipping adir: a directory\n"},
        {&only_fifo, "dravo_zip: skipping fifo: a FIFO\n"},
        {&only_self, ""},
    };
    for (const auto& c : cases) {
        // Put back in each round: creation has to remove the older archive even when it then finds
        // nothing to store.
        write_file("out.zip", "an older archive");
        testing::internal::CaptureStderr();
        EXPECT_EQ(dravo_zip(ZIP_CREATE, "out.zip", c.list), ZIP_RC_NOTHING_TO_DO);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.messages);
        EXPECT_FALSE(exists("out.zip"));
    }
    // A null file in the C-string form becomes no list at all, so the outcome is that of the first
    // case above.
    EXPECT_EQ(dravo_zip(ZIP_CREATE, "out.zip", static_cast<const char*>(nullptr)),
              ZIP_RC_NOTHING_TO_DO);
}

// One file that cannot be stored fails the whole creation, though a.txt before it in the list is
// fine; no archive holding just a.txt may remain.
TEST_F(ZipFacade, CreateFailsWholeOnAFileItCannotStore) {
    ASSERT_EQ(mkdir("sub", 0777), 0);
    write_file("a.txt", "a");
    write_file("sub/a.txt", "other a");
    struct CASE {
        ARCHIVE_FILE_LIST files;
        int result;
    };
    const CASE cases[] = {
        {{"a.txt", "missing.txt"}, RC_FOPEN},
        {{"a.txt", "sub/a.txt"}, RC_INVALID_PARAM},  // both would be stored as a.txt
        {{"a.txt", std::string(5000, 'x')}, RC_INVALID_PARAM},
    };
    for (const CASE& c : cases) {
        write_file("out.zip", "an older archive");
        testing::internal::CaptureStderr();
        EXPECT_EQ(dravo_zip(ZIP_CREATE, "out.zip", &c.files), c.result) << c.files[1];
        testing::internal::GetCapturedStderr();
        // Passes when out.zip is gone or is still the older one. The overlong name is refused
        // before dravo_zip_create deletes anything, while the other two cases fail in the engine,
        // after the deletion.
        EXPECT_FALSE(exists("out.zip") && read_file("out.zip") != "an older archive");
    }
    // The length limit holds for the archive's own name too.
    EXPECT_EQ(dravo_zip(ZIP_CREATE, std::string(5000, 'y'), "a.txt"), RC_INVALID_PARAM);
}

// Here the zip tool makes the archive and the facade extracts it, once into the current directory
// and once into a directory two levels deep that does not exist yet. Empty files, an empty
// directory, permissions and times must be restored.
TEST_F(ZipFacade, ExtractsArchivesMadeByZip) {
    ASSERT_EQ(sh("mkdir -p src/dir/sub src/emptydir"), 0);
    write_file("src/dir/sub/x.txt", text_of(50000));
    write_file("src/dir/empty", "");
    write_file("src/top file.txt", random_bytes(3000, 7));
    write_file("src/tool", "#!/bin/sh\n", 0750);
    const time_t when = 1200000000;
    struct timespec t[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, "src/top file.txt", t, 0), 0);
    // Run inside src, so that the stored names do not begin with "src/".
    ASSERT_EQ(sh("cd src && zip -rq ../in.zip dir 'top file.txt' tool emptydir"), 0);

    for (const char* dest : {"", "dest/deeper"}) {
        // A new directory for each round, so the files of the first cannot satisfy the checks of
        // the second.
        ASSERT_EQ(mkdir("here", 0777), 0);
        ASSERT_EQ(chdir("here"), 0);
        int r = *dest ? dravo_zip(ZIP_EXTRACT, "../in.zip", dest)
                      : dravo_zip(ZIP_EXTRACT, "../in.zip", nullptr);
        EXPECT_EQ(r, 0) << dest;
        // For the current directory the prefix is empty, not "/", which would turn "dir/empty"
        // into a path from the root of the file system.
        std::string root = *dest ? std::string(dest) + "/" : "";
        EXPECT_TRUE(same_file(root + "dir/sub/x.txt", "../src/dir/sub/x.txt"));
        EXPECT_EQ(read_file(root + "dir/empty"), "");
        EXPECT_TRUE(same_file(root + "top file.txt", "../src/top file.txt"));
        struct stat st;
        ASSERT_EQ(stat((root + "emptydir").c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        ASSERT_EQ(stat((root + "tool").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0750u);
        ASSERT_EQ(stat((root + "top file.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, when);
        ASSERT_EQ(chdir(".."), 0);
        ASSERT_EQ(sh("rm -rf here"), 0);
    }
}

// Sizes after the data (written to a pipe) and 64-bit size fields.
TEST_F(ZipFacade, ExtractsStreamedAndZip64FormsOfZip) {
    write_file("a.txt", text_of(100000));
    // With no names given and both ends connected to pipes, zip works as a filter. It cannot go
    // back in a pipe to fill in the local header, so it writes the sizes after the data.
    ASSERT_EQ(sh("cat a.txt | zip -q | cat > streamed.zip"), 0);
    ASSERT_EQ(sh("zip -q -fz z64.zip a.txt"), 0);
    std::string info;
    ASSERT_EQ(sh("zipinfo -v streamed.zip", &info), 0);
    // Makes sure that zip really wrote the streamed form; otherwise the extraction below would
    // prove nothing about it.
    ASSERT_NE(info.find("extended local header:                          yes"), std::string::npos);
    EXPECT_EQ(dravo_zip(ZIP_EXTRACT, "streamed.zip", "s"), 0);
    // Data read from standard input has no file name; zip stores it as "-".
    EXPECT_TRUE(same_file("s/-", "a.txt"));
    EXPECT_EQ(dravo_zip(ZIP_EXTRACT, "z64.zip", "z"), 0);
    EXPECT_TRUE(same_file("z/a.txt", "a.txt"));
    // Here the size is known from the ZIP64 field only, and a wrong
    // checksum must still be seen.
    std::string bad = read_file("z64.zip");
    // The checksum begins at byte 14 of a local header and at byte 16 of a central one, which has
    // a second version field of two bytes before it. The same bit is turned in both, so they still
    // agree with each other but no longer with the data.
    bad[bad.find("PK\x03\x04") + 14] ^= 1;  // in both headers, which must agree
    bad[bad.find("PK\x01\x02") + 16] ^= 1;
    write_file("bad64.zip", bad);
    testing::internal::CaptureStderr();
    EXPECT_EQ(dravo_zip(ZIP_EXTRACT, "bad64.zip", "b"), RC_IO);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("damaged"), std::string::npos);
    EXPECT_FALSE(exists("b/a.txt"));
}

// Extraction has to put a new file in the place of the old one. Writing into the existing file
// would fail on the read-only x.txt for an ordinary user, and would change project.txt through the
// hard link h.txt.
TEST_F(ZipFacade, ExtractReplacesExistingFilesWithoutTouchingTheirLinks) {
    write_file("x.txt", "new x");
    write_file("h.txt", "new h");
    ASSERT_EQ(sh("zip -q in.zip x.txt h.txt"), 0);
    ASSERT_EQ(mkdir("slot", 0777), 0);
    write_file("slot/x.txt", "old x, read-only", 0444);
    write_file("project.txt", "project data");
    ASSERT_EQ(link("project.txt", "slot/h.txt"), 0);  // a hard link to a file elsewhere
    ASSERT_EQ(dravo_zip(ZIP_EXTRACT, "in.zip", "slot"), 0);
    EXPECT_EQ(read_file("slot/x.txt"), "new x");
    EXPECT_EQ(read_file("slot/h.txt"), "new h");
    EXPECT_EQ(read_file("project.txt"), "project data");
}

// A missing archive is reported before a destination is made, hence the check that d does not
// exist. A list of two destinations is refused although in.zip is there, and neither is begun.
TEST_F(ZipFacade, ExtractRefusesMissingArchiveAndLongLists) {
    EXPECT_EQ(dravo_zip(ZIP_EXTRACT, "none.zip", nullptr), ZIP_RC_NO_ARCHIVE);
    EXPECT_EQ(dravo_zip(ZIP_EXTRACT, std::string("none.zip"), std::string("d")), ZIP_RC_NO_ARCHIVE);
    EXPECT_EQ(dravo_zip(7, "none.zip", nullptr), ZIP_RC_NO_ARCHIVE);  // any mode but 1 extracts
    EXPECT_FALSE(exists("d"));
    write_file("a.txt", "a");
    ASSERT_EQ(dravo_zip(ZIP_CREATE, "in.zip", "a.txt"), 0);
    const ARCHIVE_FILE_LIST two{"d1", "d2"};
    EXPECT_EQ(dravo_zip(ZIP_EXTRACT, "in.zip", &two), RC_INVALID_PARAM);
    EXPECT_FALSE(exists("d1"));
}

// Two ways for a file to block the destination: it has the very name wanted, or it stands where a
// parent directory is needed. Both give RC_MKDIR, with different reasons in the message.
TEST_F(ZipFacade, DestinationThatCannotBeMadeSaysWhy) {
    write_file("a.txt", "a");
    ASSERT_EQ(dravo_zip(ZIP_CREATE, "in.zip", "a.txt"), 0);
    write_file("file", "in the way");
    struct CASE {
        const char* dest;
        // A std::string, because strerror may reuse its buffer in a later call; the text is copied
        // while the cases are built, before any extraction runs.
        std::string why;
    };
    for (const CASE& c :
         {CASE{"file", "a file of that name is in the way"}, CASE{"file/sub", strerror(ENOTDIR)}}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(dravo_zip(ZIP_EXTRACT, "in.zip", c.dest), RC_MKDIR) << c.dest;
        EXPECT_EQ(
            testing::internal::GetCapturedStderr(),
            std::string("dravo_zip: cannot create directory ") + c.dest + ": " + c.why + "\n");
    }
    EXPECT_EQ(read_file("file"), "in the way");
}

TEST_F(ZipFacade, HostileNamesNeverLeaveTheDestination) {
    // The destination lies two levels down, so that a name climbing one or two levels would still
    // land inside the test's directory, where the listing at the end would show it.
    ASSERT_EQ(sh("mkdir -p slot/dest"), 0);
    // A leading "/" or run of "../" is dropped and the rest extracted: "../../deep/../y.txt"
    // becomes "deep/../y.txt", that is y.txt. In "a/../../escape.txt" the climb comes after a name
    // and goes one level above the start, so that entry is skipped.
    make_raw_archive("evil.zip", {
                                     {"../up.txt", "up"},
                                     {"/abs/x.txt", "abs"},
                                     {"../../deep/../y.txt", "y"},
                                     {"a/../../escape.txt", "escape"},
                                     {"link", "/etc/passwd", S_IFLNK | 0777},
                                     {"ln", "..", S_IFLNK | 0777},
                                     {"ln/pwn.txt", "pwn"},
                                     {"ok.txt", "ok"},
                                 });
    testing::internal::CaptureStderr();
    // The code tells of skipped entries; the others are extracted all the same, as the checks
    // below show.
    EXPECT_EQ(dravo_zip(ZIP_EXTRACT, "evil.zip", "slot/dest"), RC_BAD_FILENAME);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("warning: removed leading"), std::string::npos) << err;
    EXPECT_NE(err.find("skipping a/../../escape.txt"), std::string::npos) << err;
    EXPECT_NE(err.find("skipping link: its target /etc/passwd is an absolute path"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("skipping ln: its target .. leads outside the destination"),
              std::string::npos)
        << err;

    EXPECT_EQ(read_file("slot/dest/up.txt"), "up");
    EXPECT_EQ(read_file("slot/dest/abs/x.txt"), "abs");
    EXPECT_EQ(read_file("slot/dest/y.txt"), "y");
    EXPECT_EQ(read_file("slot/dest/ok.txt"), "ok");
    EXPECT_FALSE(exists("slot/escape.txt"));
    EXPECT_FALSE(exists("escape.txt"));
    EXPECT_FALSE(exists("slot/dest/link"));
    // With no link created, ln is an ordinary directory of the destination.
    EXPECT_EQ(read_file("slot/dest/ln/pwn.txt"), "pwn");
    EXPECT_FALSE(exists("slot/pwn.txt"));
    std::string out;
    // Lists the files of the whole test directory, not just of the destination, so a file that
    // landed in a place not named above fails the test as well.
    ASSERT_EQ(sh("find . -type f | sort", &out), 0);
    EXPECT_EQ(out,
              "./evil.zip\n./slot/dest/abs/x.txt\n./slot/dest/ln/pwn.txt\n./slot/dest/ok.txt\n"
              "./slot/dest/up.txt\n./slot/dest/y.txt\n");
}

// The files of one directory reached through a link go where the link
// leads when each is made, also when an entry replaced it in between.
TEST_F(ZipFacade, FilesFollowALinkOnTheirPathThatAnEntryReplaced) {
    make_raw_archive("in.zip", {
                                   {"d1/", ""},
                                   {"d2/", ""},
                                   {"l", "d1", S_IFLNK | 0777},
                                   {"l/f1", "one"},
                                   {"l", "d2", S_IFLNK | 0777},
                                   {"l/f2", "two"},
                                   {"l/f3", "three"},
                               });
    // l leads to d1 when f1 is made and to d2 from then on. If the directory found for f1 were
    // kept for later entries below l, f2 and f3 would end up in d1.
    ASSERT_EQ(dravo_zip(ZIP_EXTRACT, "in.zip", "slot"), 0);
    EXPECT_EQ(read_file("slot/d1/f1"), "one");
    EXPECT_EQ(read_file("slot/d2/f2"), "two");
    EXPECT_EQ(read_file("slot/d2/f3"), "three");
    EXPECT_FALSE(exists("slot/d1/f2"));
    EXPECT_FALSE(exists("slot/d1/f3"));
}

// The links stand in the destination before extraction begins. Entries whose path or name leads
// out through one are skipped, entries that stay inside through one are written to where it leads.
TEST_F(ZipFacade, ExistingLinksLeadingOutsideAreNotWrittenThrough) {
    ASSERT_EQ(sh("mkdir -p outside slot/real"), 0);
    write_file("outside/file.txt", "keep");
    ASSERT_EQ(symlink((dir + "/outside").c_str(), "slot/outdir"), 0);
    // A relative target counts from the link's own directory, slot, so this one reaches the file
    // in outside.
    ASSERT_EQ(symlink("../outside/file.txt", "slot/outfile"), 0);
    // Its target does not exist. Opening the link for writing would create the target, which is
    // why the test looks for nowhere afterwards.
    ASSERT_EQ(symlink((dir + "/nowhere").c_str(), "slot/dangling"), 0);
    ASSERT_EQ(symlink("real", "slot/indir"), 0);
    ASSERT_EQ(symlink("real/in.txt", "slot/infile"), 0);
    write_file("slot/real/in.txt", "old");
    make_raw_archive("in.zip", {
                                   {"outdir/x.txt", "x"},
                                   {"outfile", "overwritten"},
                                   {"dangling", "created"},
                                   {"indir/y.txt", "y"},
                                   {"infile", "new"},
                                   {"plain.txt", "plain"},
                               });
    testing::internal::CaptureStderr();
    EXPECT_EQ(dravo_zip(ZIP_EXTRACT, "in.zip", "slot"), RC_BAD_FILENAME);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("skipping outdir/x.txt"), std::string::npos) << err;
    EXPECT_NE(err.find("skipping outfile"), std::string::npos) << err;

    EXPECT_FALSE(exists("outside/x.txt"));
    EXPECT_EQ(read_file("outside/file.txt"), "keep");
    EXPECT_FALSE(exists("nowhere"));
    EXPECT_EQ(read_file("slot/real/y.txt"), "y");  // links that stay inside are followed
    EXPECT_EQ(read_file("slot/real/in.txt"), "new");
    EXPECT_EQ(read_file("slot/plain.txt"), "plain");
}

// Where a link entry's target leads decides, read from the link's own
// directory as the system reads it, through the links already there.
TEST_F(ZipFacade, LinkEntriesAreCreatedOnlyWhenTheyLeadInside) {
    ASSERT_EQ(sh("mkdir -p outside slot"), 0);
    write_file("outside/f", "outside");
    ASSERT_EQ(symlink((dir + "/outside").c_str(), "slot/outlink"), 0);
    // Leads from slot to the test's directory, so uplink/outside/f is the file outside, although
    // its text starts with a name inside slot.
    ASSERT_EQ(symlink("..", "slot/uplink"), 0);
    struct LINK_CASE {
        const char* name;
        const char* target;
        bool created;
    };
    // The links are made in this order, and each is judged by those already there. For "climb",
    // here is "." and thus slot itself, so "here/.." is the directory above slot and the target
    // lies outside. Cancelling "here/.." as mere text would give slot/outside/f and miss that.
    const LINK_CASE links[] = {
        {"lib.so", "lib.so.1", true},
        {"sub/up", "../lib.so.1", true},
        {"sub/deep/x", "../../sub/./up", true},
        {"here", ".", true},
        {"dangling", "nothing/yet", true},
        {"abs", "/etc/passwd", false},
        {"esc", "../outside/f", false},
        {"sub/esc", "../../outside/f", false},
        {"through", "outlink/f", false},  // inside by name, out through a link
        // The same through a relative link, whose text is read from where
        // the link stands, not from where it leads.
        {"up_through", "uplink/outside/f", false},
        {"climb", "here/../outside/f", false},
        {"loop", "loop/x", false},
        {"empty", "", false},
        // Fine when made; "later", made after it, turns its ".." outward.
        {"early", "later/../outside/f", false},
        {"later", ".", true},
        // A chain that leads nowhere yet, inside: followed by its text.
        {"chain_a", "chain_b", true},
        {"chain_b", "chain_c", true},
        // Two links that lead to each other never end anywhere: the first
        // goes, and the second then leads nowhere yet, inside.
        {"ping", "pong", false},
        {"pong", "ping", true},
    };
    std::vector<RAW_ENTRY> entries{{"lib.so.1", "library"}};
    for (const LINK_CASE& l : links) entries.push_back({l.name, l.target, S_IFLNK | 0777});
    make_raw_archive("in.zip", entries);
    testing::internal::CaptureStderr();
    EXPECT_EQ(dravo_zip(ZIP_EXTRACT, "in.zip", "slot"), RC_BAD_FILENAME);
    std::string err = testing::internal::GetCapturedStderr();
    for (const LINK_CASE& l : links) {
        std::string path = std::string("slot/") + l.name;
        char buf[PATH_MAX];
        // readlink writes no terminating NUL, so the string below is built from the returned
        // length; -1 means that there is no such link.
        ssize_t n = readlink(path.c_str(), buf, sizeof buf);
        if (l.created) {
            EXPECT_EQ(n >= 0 ? std::string(buf, static_cast<size_t>(n)) : "<none>", l.target)
                << l.name;
        } else {
            EXPECT_FALSE(exists(path)) << l.name;
            // The blank in front keeps "esc" from being found in the message about "sub/esc". The
            // two endings tried below are those of a link that was not made and of one made first
            // and removed later.
            const std::string name = std::string(" ") + l.name;
            EXPECT_TRUE(err.find(name + ": ") != std::string::npos ||
                        err.find(name + " again: ") != std::string::npos)
                << l.name << "\n"
                << err;
        }
    }
    // When early is made, later does not exist, so "later/.." falls away and the target is
    // slot/outside/f. Once later is ".", the same text leads to the directory above slot, so early
    // has to be taken back.
    EXPECT_NE(err.find("removed early again: with the links made after it, its target "
                       "later/../outside/f does not stay inside the destination\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(read_file("slot/lib.so"), "library");
    // Read through two links: sub/deep/x leads to sub/up, and that one to lib.so.1.
    EXPECT_EQ(read_file("slot/sub/deep/x"), "library");
    EXPECT_EQ(read_file("outside/f"), "outside");
}

// The slot's own files at the top of the destination: an entry never
// creates or replaces one, whatever way its path leads there, while files
// of the same names further down belong to the job.
TEST_F(ZipFacade, KeptNamesAtTheTopAreNeitherCreatedNorReplaced) {
    ASSERT_EQ(mkdir("slot", 0777), 0);
    write_file("slot/init_data.xml", "the client's");
    // Already there before extraction: an entry named prelink would be written through it into the
    // client's file.
    ASSERT_EQ(symlink("init_data.xml", "slot/prelink"), 0);
    // The kept file is reached directly, with "./", through self, which leads to the top itself,
    // and by way of links. When later is made, sub2 is still absent and its target looks harmless;
    // with sub2 made as ".", it names the kept file, so later must not remain.
    make_raw_archive("in.zip", {
                                   {"init_data.xml", "from the archive"},
                                   {"./init_data.xml", "from the archive"},
                                   {"sub/init_data.xml", "the job's own"},
                                   {"dravo_new", "from the archive"},
                                   {"dravo_dir/inner.txt", "from the archive"},
                                   {"self", ".", S_IFLNK | 0777},
                                   {"self/init_data.xml", "from the archive"},
                                   {"self/dravo_dir/inner.txt", "from the archive"},
                                   {"alias", "init_data.xml", S_IFLNK | 0777},
                                   {"prelink", "from the archive"},
                                   {"later", "sub2/init_data.xml", S_IFLNK | 0777},
                                   {"sub2", ".", S_IFLNK | 0777},
                                   {"ok.txt", "ok"},
                               });
    EXTRACT_RULES rules;
    rules.reserved = [](const std::string& name) {
        // Comparing the first six characters tests for the prefix; a name shorter than that
        // compares unequal.
        return name == "init_data.xml" || name.compare(0, 6, "dravo_") == 0;
    };
    std::vector<std::string> skipped;
    rules.on_reserved = [&skipped](const std::string& entry) { skipped.push_back(entry); };
    // A value that has to be overwritten. The sum expected below is a block for each thing that
    // stays plus the length of its last name part: 3 for sub, 13 for init_data.xml, 4 each for
    // self and sub2, 6 for ok.txt. The removed later adds nothing.
    uint64_t bytes = 99;
    testing::internal::CaptureStderr();
    // Leaving out kept names is no failure: the result is 0, nothing is printed, and on_reserved
    // is the one to hear of them.
    EXPECT_EQ(dravo_zip_extract("in.zip", "slot", rules, &bytes), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // A link to a kept file is not made either: writing through it would
    // replace the file.
    EXPECT_EQ(skipped, (std::vector<std::string>{
                           "init_data.xml", "./init_data.xml", "dravo_new", "dravo_dir/inner.txt",
                           "self/init_data.xml", "self/dravo_dir/inner.txt",
                           "alias -> init_data.xml", "prelink", "later -> sub2/init_data.xml"}));
    // sub, sub/init_data.xml, self, sub2 and ok.txt.
    EXPECT_EQ(bytes, 5 * EXTRACT_BLOCK_SIZE + 3 + 13 + 4 + 4 + 6);
    EXPECT_EQ(read_file("slot/init_data.xml"), "the client's");
    EXPECT_EQ(read_file("slot/sub/init_data.xml"), "the job's own");
    EXPECT_EQ(read_file("slot/ok.txt"), "ok");
    EXPECT_FALSE(exists("slot/dravo_new"));
    EXPECT_FALSE(exists("slot/dravo_dir"));
    EXPECT_FALSE(exists("slot/alias"));
    EXPECT_FALSE(exists("slot/later"));
}

// What each entry costs on disk counts: whole blocks of its data, one block
// at least (directories and links too), and its name.
TEST_F(ZipFacade, BoundOnWhatEntriesCostStopsExtractionAndRemovesWhatItMade) {
    // The 600 bytes round up to one block, and a full block stays one. The extra "!" in over.zip
    // makes b take two, which is what carries that archive past the bound.
    const std::string six(600, 's'), block(EXTRACT_BLOCK_SIZE, 'f');
    make_raw_archive("fits.zip", {{"pre/a", six}, {"new/deeper/b", block}, {"l", "a", S_IFLNK}});
    make_raw_archive("over.zip",
                     {{"pre/a", six}, {"new/deeper/b", block + "!"}, {"l", "a", S_IFLNK}});
    // a, new, deeper, b and l; pre was there.
    const uint64_t cost = 5 * EXTRACT_BLOCK_SIZE + 1 + 3 + 6 + 1 + 1;
    struct CASE {
        const char* archive;
        uint64_t bound;
        int result;
        uint64_t bytes;
    };
    const CASE cases[] = {
        {"fits.zip", cost, 0, cost},  // exactly at the bound
        {"fits.zip", EXTRACT_NO_BOUND, 0, cost},
        {"over.zip", cost, RC_FILE_TOO_BIG, 0},  // one byte more is one block more
        {"fits.zip", cost - 1, RC_FILE_TOO_BIG, 0},
    };
    for (const CASE& c : cases) {
        // pre exists beforehand, so it is not part of the cost and must survive a failed
        // extraction.
        ASSERT_EQ(sh("rm -rf slot && mkdir -p slot/pre"), 0);
        write_file("slot/pre/keep", "there before");
        write_file("slot/pre/a", "replaced");
        EXTRACT_RULES rules;
        rules.max_bytes = c.bound;
        uint64_t bytes = 99;
        testing::internal::CaptureStderr();
        EXPECT_EQ(dravo_zip_extract(c.archive, "slot", rules, &bytes), c.result) << c.archive;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(bytes, c.bytes) << c.archive;
        std::string out;
        // LC_ALL=C sorts by byte value, so the expected text does not depend on the locale.
        ASSERT_EQ(sh("cd slot && find . | LC_ALL=C sort", &out), 0);
        if (c.result == 0) {
            EXPECT_EQ(out,
                      ".\n./l\n./new\n./new/deeper\n./new/deeper/b\n./pre\n./pre/a\n./pre/keep\n")
                << c.archive;
            EXPECT_EQ(read_file("slot/new/deeper/b"), block) << c.archive;
        } else {
            // pre/a is gone as well: the entry had already replaced the file that was there, and
            // undoing the extraction removes the new file without bringing back the old one.
            EXPECT_EQ(out, ".\n./pre\n./pre/keep\n") << c.archive << "\n" << err;
            EXPECT_NE(err.find("would take more than " + std::to_string(c.bound) + " bytes"),
                      std::string::npos)
                << err;
        }
        EXPECT_EQ(read_file("slot/pre/keep"), "there before");
    }
}

// A small archive of many entries that hold no data (nested one-letter
// directories, links, empty files) takes a block of the disk for each.
TEST_F(ZipFacade, EntriesWithoutDataCountAgainstTheBound) {
    constexpr int N = 300;
    std::string deep;
    std::vector<RAW_ENTRY> links, empty;
    for (int i = 0; i < N; i++) {
        // Grows to "a/a/a/..." of 300 parts: a single entry of the archive that makes 300
        // directories, each counted as a block and a name of one byte.
        deep += "a/";
        links.push_back({"l" + std::to_string(i), "x", S_IFLNK | 0777});
        empty.push_back({"e" + std::to_string(i), ""});
    }
    make_raw_archive("dirs.zip", {{deep, "", S_IFDIR | 0755}});
    make_raw_archive("links.zip", links);
    make_raw_archive("empty.zip", empty);
    uint64_t named = 0;  // names of l0.. and e0.., each 1 + its digits
    // For 300 entries that is 10 names of 2 bytes, 90 of 3 and 200 of 4: 20 + 270 + 800 = 1090.
    for (int i = 0; i < N; i++) named += 1 + std::to_string(i).size();
    struct CASE {
        const char* archive;
        uint64_t cost;
    } cases[] = {
        {"dirs.zip", N * (EXTRACT_BLOCK_SIZE + 1)},
        {"links.zip", N * EXTRACT_BLOCK_SIZE + named},
        {"empty.zip", N * EXTRACT_BLOCK_SIZE + named},
    };
    for (const CASE& c : cases) {
        // Each archive runs against 1 MiB, which 300 blocks exceed, and then without a bound,
        // where the exact cost is checked and something must really have been made.
        for (uint64_t bound : {uint64_t{1} << 20, EXTRACT_NO_BOUND}) {
            ASSERT_EQ(sh("rm -rf slot && mkdir slot"), 0);
            EXTRACT_RULES rules;
            rules.max_bytes = bound;
            uint64_t bytes = 99;
            testing::internal::CaptureStderr();
            int r = dravo_zip_extract(c.archive, "slot", rules, &bytes);
            std::string err = testing::internal::GetCapturedStderr();
            std::string out;
            ASSERT_EQ(sh("ls -A slot", &out), 0);
            if (bound == EXTRACT_NO_BOUND) {
                EXPECT_EQ(r, 0) << c.archive << "\n" << err;
                EXPECT_EQ(bytes, c.cost) << c.archive;
                EXPECT_NE(out, "") << c.archive;
            } else {
                EXPECT_EQ(r, RC_FILE_TOO_BIG) << c.archive;
                EXPECT_EQ(bytes, 0u) << c.archive;
                // After the bound has stopped it, what was made before that point is gone too,
                // down to the nested directories.
                EXPECT_EQ(out, "") << c.archive;
            }
        }
    }
}

// The limit is inclusive: three entries pass a limit of 3 and four do not. An empty slot after a
// refusal shows that entries are counted before the first is made, not along the way.
TEST_F(ZipFacade, ArchiveOfMoreEntriesThanAllowedIsRefusedBeforeAnythingIsMade) {
    // One entry above the default limit, which EXTRACT_RULES brings along when max_entries is not
    // changed.
    make_archive_of_empty_entries("huge.zip", ZIP_EXTRACT_MAX_ENTRIES + 1, "e");
    make_archive_of_empty_entries("three.zip", 3, "e");
    make_archive_of_empty_entries("four.zip", 4, "e");
    struct CASE {
        const char* archive;
        uint64_t max_entries;
        int result;
    } cases[] = {
        {"huge.zip", EXTRACT_RULES().max_entries, RC_IO},
        {"three.zip", 3, 0},
        {"four.zip", 3, RC_IO},
    };
    for (const CASE& c : cases) {
        ASSERT_EQ(sh("rm -rf slot && mkdir slot"), 0);
        EXTRACT_RULES rules;
        rules.max_entries = c.max_entries;
        testing::internal::CaptureStderr();
        EXPECT_EQ(dravo_zip_extract(c.archive, "slot", rules), c.result) << c.archive;
        std::string err = testing::internal::GetCapturedStderr();
        std::string out;
        ASSERT_EQ(sh("ls -A slot | wc -l", &out), 0);
        if (c.result == 0) {
            EXPECT_EQ(out, "3\n") << c.archive;
        } else {
            EXPECT_EQ(out, "0\n") << c.archive;
            EXPECT_NE(err.find(std::string(c.archive) + " holds more than " +
                               std::to_string(c.max_entries) + " entries; refused\n"),
                      std::string::npos)
                << err;
        }
    }
}

// The caller's stop, asked between entries and between pieces of data,
// ends the extraction at once and takes back what it made.
TEST_F(ZipFacade, StopAskedByTheCallerRemovesWhatWasMade) {
    // Random bytes hardly compress, so the entries stay large in the archive as well and their
    // data passes in several pieces, between which the caller can be asked.
    std::vector<RAW_ENTRY> entries;
    for (int i = 0; i < 4; i++)
        entries.push_back({"d/f" + std::to_string(i), random_bytes(600000, i)});
    make_raw_archive("in.zip", entries);
    for (int allowed : {0, 1, 3, 6}) {
        ASSERT_EQ(sh("rm -rf slot && mkdir slot"), 0);
        int asked = 0;
        EXTRACT_RULES rules;
        // Says yes allowed times and then no: with 3 the questions see 0, 1 and 2, and the fourth
        // sees 3 and stops. asked is 4 by then, and a higher count would mean that the extraction
        // went on after the refusal.
        rules.keep_going = [&] { return asked++ < allowed; };
        uint64_t bytes = 99;
        testing::internal::CaptureStderr();
        EXPECT_EQ(dravo_zip_extract("in.zip", "slot", rules, &bytes), RC_ABORTED_ON_EXIT)
            << allowed;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(asked, allowed + 1) << allowed;
        EXPECT_EQ(bytes, 0u);
        EXPECT_NE(err.find("in.zip: stopped at "), std::string::npos) << err;
        std::string out;
        ASSERT_EQ(sh("ls -A slot", &out), 0);
        // The directory d, made for the first file, has to go with the files.
        EXPECT_EQ(out, "") << allowed;
    }
}

// Entries that share one member's data, as in a ZIP bomb: refused before
// anything is written.
TEST_F(ZipFacade, EntriesSharingDataAreRefused) {
    // Both entries have the same contents and names of the same length, so a1's local header and
    // data fit what the directory says of b1 in size and checksum. The shared place is what has to
    // give the archive away.
    make_raw_archive("two.zip", {{"a1", text_of(5000)}, {"b1", text_of(5000)}});
    std::string bomb = read_file("two.zip");
    // The search starts four bytes past the first central header's signature and so finds the
    // second one, b1's.
    size_t second = bomb.find("PK\x01\x02", bomb.find("PK\x01\x02") + 4);
    ASSERT_NE(second, std::string::npos);
    // The last four of a central header's 46 fixed bytes, from byte 42, hold the offset of the
    // local header; zero is the start of the archive, where a1 stands.
    bomb.replace(second + 42, 4, std::string(4, '\0'));  // b1's data is a1's
    write_file("bomb.zip", bomb);
    // The unchanged archive extracts, so the refusal below is due to the changed offset alone.
    ASSERT_EQ(dravo_zip(ZIP_EXTRACT, "two.zip", "good"), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(dravo_zip(ZIP_EXTRACT, "bomb.zip", "out"), RC_IO);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("bomb.zip: the entries a1 and b1 share their data; refused"),
              std::string::npos)
        << err;
    std::string out;
    ASSERT_EQ(sh("ls -A out", &out), 0);
    EXPECT_EQ(out, "");
}

TEST_F(ZipFacade, BackslashSeparatorsAndControlCharactersInNames) {
    make_raw_archive("in.zip", {
                                   {"win\\dir\\a.txt", "a"},
                                   {"win\\b.txt", "b"},
                                   {"bad\nname.txt", "newline"},
                                   {"dir/tab\there", "tab"},
                                   {"ok.txt", "ok"},
                               });
    testing::internal::CaptureStderr();
    EXPECT_EQ(dravo_zip(ZIP_EXTRACT, "in.zip", "slot"), RC_BAD_FILENAME);
    std::string err = testing::internal::GetCapturedStderr();
    // Two names hold backslashes but the warning comes once, with the first as its example. In
    // messages a control character appears as "?", so a name cannot break the line it is printed
    // on.
    EXPECT_EQ(err,
              "dravo_zip: in.zip: warning: \"\\\" taken as \"/\" in names such as "
              "win\\dir\\a.txt\n"
              "dravo_zip: in.zip: skipping bad?name.txt: its name holds a control character\n"
              "dravo_zip: in.zip: skipping dir/tab?here: its name holds a control character\n");
    std::string out;
    ASSERT_EQ(sh("cd slot && find . -type f | sort", &out), 0);
    EXPECT_EQ(out, "./ok.txt\n./win/b.txt\n./win/dir/a.txt\n");
}

TEST_F(ZipFacade, DamagedArchivesFailWithAMessage) {
    write_file("a.txt", text_of(200000));
    write_file("b.txt", random_bytes(5000, 3));
    ASSERT_EQ(dravo_zip(ZIP_CREATE, "good.zip", "a.txt"), 0);
    std::string good = read_file("good.zip");

    write_file("text.zip", "this is no archive");
    write_file("empty.zip", "");
    std::string flipped = good;
    flipped[good.size() / 2] ^= 0x55;  // inside the compressed data
    write_file("flipped.zip", flipped);
    // Both headers claim more data than the Deflate stream holds; the
    // stream ends cleanly, so only the length shows the damage.
    const std::string claimed("\xff\xff\x0f\x00", 4);
    std::string shorter = good;
    // The uncompressed size stands at byte 22 of a local header and 24 of a central one. The bytes
    // ff ff 0f 00, lowest first, claim 1048575 where the stream yields 200000.
    shorter.replace(shorter.find("PK\x03\x04") + 22, 4, claimed);
    shorter.replace(shorter.find("PK\x01\x02") + 24, 4, claimed);
    write_file("short.zip", shorter);
    for (const char* name : {"text.zip", "empty.zip", "flipped.zip", "short.zip"}) {
        ASSERT_EQ(sh("rm -rf out && mkdir out"), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(dravo_zip(ZIP_EXTRACT, name, "out"), RC_IO) << name;
        // Whatever the damage, the message has to name the archive.
        EXPECT_NE(testing::internal::GetCapturedStderr().find(name), std::string::npos);
        EXPECT_FALSE(exists("out/a.txt")) << name;  // damaged data is not left behind
    }
}

// The archive is read in pieces: an entry far larger than one, stored or
// deflated, and small ones that straddle two arrive whole, and damage deep
// inside the large one is seen.
TEST_F(ZipFacade, EntriesLargerThanTheReadPiecesOrAcrossThemKeepEveryByte) {
    ASSERT_EQ(mkdir("src", 0777), 0);
    write_file("src/big.bin", random_bytes(3 * ZIP_IO_WINDOW + 12345, 5));
    std::vector<std::string> small;
    // Sizes grow by 7 from 2000 to 4093 bytes, so the entries do not fall into step with the
    // pieces in which the archive is read.
    for (int i = 0; i < 300; i++) {
        small.push_back("s" + std::to_string(i));
        write_file("src/" + small.back(), random_bytes(2000 + 7 * i, i));
    }
    for (const char* how : {"-0", "-6"}) {
        SCOPED_TRACE(how);
        // The archive of the previous round is removed first, since zip would otherwise update it
        // and keep its entries.
        ASSERT_EQ(
            sh(std::string("rm -f in.zip && cd src && zip -q ") + how + " ../in.zip big.bin s*"),
            0);
        ASSERT_EQ(sh("rm -rf out"), 0);
        ASSERT_EQ(dravo_zip(ZIP_EXTRACT, "in.zip", "out"), 0);
        EXPECT_TRUE(same_file("out/big.bin", "src/big.bin"));
        for (const std::string& name : small) ASSERT_TRUE(same_file("out/" + name, "src/" + name));

        std::string bad = read_file("in.zip");
        ASSERT_EQ(bad.compare(0, 4, "PK\x03\x04"), 0);  // big.bin's header first
        // big.bin comes first and is longer than three windows, so this offset lies well inside
        // its data.
        bad[2 * ZIP_IO_WINDOW] ^= 0x20;
        write_file("bad.zip", bad);
        ASSERT_EQ(sh("rm -rf out"), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(dravo_zip(ZIP_EXTRACT, "bad.zip", "out"), RC_IO);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("the data of big.bin is damaged"),
                  std::string::npos);
        EXPECT_FALSE(exists("out/big.bin"));
        // Damage to one entry does not end the extraction: the small files that follow are still
        // made.
        EXPECT_TRUE(same_file("out/" + small.back(), "src/" + small.back()));
    }
}

// An archive of no entries is an end record alone (the zip library takes
// one at the very start for none found): it extracts and lists nothing.
// One byte off that form is still damage.
TEST_F(ZipFacade, AnArchiveOfNoEntriesExtractsNothing) {
    make_raw_archive("made.zip", {});
    // The first 20 of the end record's 22 bytes; the last two, the length of the comment, are left
    // to the cases. By itself this is a record cut short, which "cut.zip" uses.
    const std::string end_record = "PK\x05\x06" + std::string(16, '\0');
    // A comment length of 4, lowest byte first, then the four bytes of "note". The length 6 is
    // given because the text contains a NUL.
    write_file("commented.zip", end_record + std::string("\x04\x00note", 6));
    // In "counted.zip" the byte at offset 8 claims one entry on this disk, though there is no
    // directory. "long_comment.zip" announces four bytes of comment and has five, so the record
    // does not end where the file does.
    struct {
        const char* name;
        std::string bytes;
        int rc;
    } cases[] = {
        {"made.zip", read_file("made.zip"), 0},
        {"commented.zip", read_file("commented.zip"), 0},
        {"counted.zip", "PK\x05\x06" + std::string(4, '\0') + "\x01" + std::string(13, '\0'),
         RC_IO},
        {"long_comment.zip", end_record + std::string("\x04\x00notes", 7), RC_IO},
        {"cut.zip", end_record, RC_IO},
    };
    for (const auto& c : cases) {
        write_file(c.name, c.bytes);
        ASSERT_EQ(sh("rm -rf out && mkdir out"), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(dravo_zip(ZIP_EXTRACT, c.name, "out"), c.rc) << c.name;
        std::string err = testing::internal::GetCapturedStderr();
        // A message has to appear exactly when the call fails.
        EXPECT_EQ(err.empty(), c.rc == 0) << c.name << ": " << err;
        std::vector<ZIP_LIST_ENTRY> entries;
        testing::internal::CaptureStderr();
        EXPECT_EQ(zip_list_entries(c.name, entries), c.rc) << c.name;
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(entries.empty()) << c.name;
        // rmdir removes empty directories only, so its success shows that nothing was written.
        EXPECT_EQ(sh("rmdir out"), 0) << c.name << ": nothing is written";
    }
}

TEST_F(ZipFacade, EncryptedAndUnsupportedEntriesAreSkipped) {
    write_file("p.txt", text_of(20000));
    write_file("plain.txt", "plain");
    ASSERT_EQ(sh("zip -q -P secret enc.zip p.txt"), 0);
    // bz.zip gets a second entry with an ordinary method after the bzip2 one, to show that
    // extraction goes on past an entry it cannot read.
    ASSERT_EQ(sh("zip -q -Z bzip2 bz.zip p.txt && zip -q bz.zip plain.txt"), 0);
    struct CASE {
        const char* archive;
        const char* message;
    };
    for (const CASE& c : {CASE{"enc.zip", "skipping p.txt: it is encrypted"},
                          CASE{"bz.zip", "skipping p.txt: compression method 12"}}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(dravo_zip(ZIP_EXTRACT, c.archive, "out"), RC_IO) << c.archive;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_FALSE(exists("out/p.txt"));
    }
    EXPECT_EQ(read_file("out/plain.txt"), "plain");  // the rest is still extracted
}

// Cuts the archive at about 40 lengths and changes single bytes at up to 300 places. A crash would
// end the test program itself; beyond that, a result of 0 has to come with the right data for
// a.txt.
TEST_F(ZipFacade, TruncatedOrScrambledArchivesNeverCrash) {
    ASSERT_EQ(sh("mkdir -p src/d"), 0);
    write_file("src/d/a.txt", text_of(20000));
    write_file("src/b.bin", random_bytes(3000, 9));
    write_file("src/e", "");
    ASSERT_EQ(sh("cd src && zip -rq ../good.zip d b.bin e"), 0);
    std::string good = read_file("good.zip");
    std::vector<std::string> variants;
    // The + 1 keeps the step above zero and the number of variants bounded; the first cut leaves
    // an empty file.
    for (size_t cut = 0; cut < good.size(); cut += good.size() / 40 + 1) {
        variants.push_back(good.substr(0, cut));
    }
    for (size_t at = 0; at < good.size(); at += good.size() / 300 + 1) {
        std::string v = good;
        // At odd offsets all eight bits are turned, at even ones just the lowest, so both gross
        // and slight changes occur.
        v[at] = static_cast<char>(v[at] ^ (at % 2 ? 0xff : 0x01));
        variants.push_back(v);
    }
    ASSERT_EQ(mkdir("slot", 0777), 0);
    testing::internal::CaptureStderr();
    for (size_t i = 0; i < variants.size(); i++) {
        write_file("bad.zip", variants[i]);
        ASSERT_EQ(sh("rm -rf slot/out"), 0);
        int r = dravo_zip(ZIP_EXTRACT, "bad.zip", "slot/out");
        // A flip in a field nobody checks may leave a sound archive.
        if (r == 0) {
            EXPECT_TRUE(same_file("slot/out/d/a.txt", "src/d/a.txt")) << i;
        }
    }
    testing::internal::GetCapturedStderr();
    std::string out;
    ASSERT_EQ(sh("ls -A slot", &out), 0);
    // The destination is slot/out, so whatever a damaged name put beside it would show up here.
    EXPECT_TRUE(out == "" || out == "out\n") << out;
}

// The end record's 16-bit entry count wraps past 65535; an archive whose
// count is too small must not be read as if it held fewer entries.
TEST_F(ZipFacade, EntryCountBelowTheDirectoryIsRefused) {
    write_file("a", "1");
    write_file("b", "2");
    write_file("c", "3");
    const ARCHIVE_FILE_LIST files{"a", "b", "c"};
    ASSERT_EQ(dravo_zip(ZIP_CREATE, "good.zip", &files), 0);
    std::string good = read_file("good.zip");
    ASSERT_GE(good.size(), 22u);
    // Without a comment the end record is the archive's last 22 bytes; the signature check that
    // follows confirms it.
    size_t end = good.size() - 22;  // no archive comment
    ASSERT_EQ(good.compare(end, 4, "PK\x05\x06"), 0);
    for (char count : {'\x02', '\x00'}) {
        std::string bad = good;
        // Bytes 8 and 10 are the low bytes of the entry counts for this disk and for the whole
        // archive. Both are changed alike, so they agree with each other while the directory still
        // holds three entries.
        bad[end + 8] = bad[end + 10] = count;
        write_file("bad.zip", bad);
        testing::internal::CaptureStderr();
        EXPECT_EQ(dravo_zip(ZIP_EXTRACT, "bad.zip", "out"), RC_IO) << int(count);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("more entries"), std::string::npos);
    }
}

TEST_F(ZipFacade, MoreThan65535EntriesBothWays) {
    // In 16 bits this count would wrap to 66000 - 65536 = 464, so reading every entry takes the
    // ZIP64 records.
    const int n = 66000;
    ASSERT_EQ(mkdir("many", 0777), 0);
    ARCHIVE_FILE_LIST files;
    for (int i = 0; i < n; i++) {
        std::string path = "many/f" + std::to_string(i);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        // Each file holds its own path, so that data handed to the wrong entry would be noticed.
        ASSERT_EQ(write(fd, path.data(), path.size()), static_cast<ssize_t>(path.size()));
        close(fd);
        files.push_back(path);
    }
    ASSERT_EQ(dravo_zip(ZIP_CREATE, "ours.zip", &files), 0);
    std::string out;
    EXPECT_EQ(sh("unzip -tq ours.zip", &out), 0) << out.substr(0, 500);
    ASSERT_EQ(sh("cd many && zip -qr ../tool.zip .", &out), 0) << out;
    std::string last;
    // The member has lost its directory part, but its contents still say "many/f65999".
    EXPECT_NE(zip_extract_to_string("ours.zip", "f65999", last), 0);
    EXPECT_EQ(last, "many/f65999");
    ASSERT_EQ(dravo_zip(ZIP_EXTRACT, "tool.zip", "out"), 0);
    ASSERT_EQ(sh("ls out | wc -l", &out), 0);
    EXPECT_EQ(out, std::to_string(n) + "\n");
    EXPECT_EQ(read_file("out/f65999"), "many/f65999");
}

TEST_F(ZipFacade, ExtractToStringKeepsEveryByte) {
    // The length is given because a plain literal would end at the NUL: 4 + 1 + 4 + 1 = 10 bytes.
    const std::string data("head\0tail\n", 10);
    const std::string prefix(300, 'p');  // longer than the library's name buffer
    // The two long names differ in their 301st character alone. A comparison of shortened names
    // would find the first and return "one" for both.
    make_raw_archive("in.zip", {{"m.bin", data}, {prefix + "1", "one"}, {prefix + "2", "two"}});
    std::string s = "unchanged";
    EXPECT_NE(zip_extract_to_string("in.zip", "m.bin", s), 0);
    EXPECT_EQ(s, data);
    EXPECT_NE(zip_extract_to_string("in.zip", (prefix + "2").c_str(), s), 0);
    EXPECT_EQ(s, "two");
    // A member claiming nearly 4 GiB is refused before any memory is taken.
    std::string huge = read_file("in.zip");
    size_t central = huge.find("PK\x01\x02");
    ASSERT_NE(central, std::string::npos);
    // Byte 24 of the first central header, m.bin's, begins its uncompressed size. It becomes
    // 0xfffffff0, or 4294967280, just below 0xffffffff, which would refer to a ZIP64 field
    // instead.
    huge.replace(central + 24, 4, "\xf0\xff\xff\xff");
    write_file("huge.zip", huge);
    s = "unchanged";
    testing::internal::CaptureStderr();
    EXPECT_EQ(zip_extract_to_string("huge.zip", "m.bin", s), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("too large"), std::string::npos);
    testing::internal::CaptureStderr();
    // The beginning of a member's name is not a match.
    EXPECT_EQ(zip_extract_to_string("in.zip", "m.bi", s), 0);
    EXPECT_EQ(zip_extract_to_string("none.zip", "m.bin", s), 0);
    testing::internal::GetCapturedStderr();
    // None of the three failures, a size too large, a missing member or a missing archive, has
    // touched the string.
    EXPECT_EQ(s, "unchanged");
}

// A full disk, played by a file-size limit in a child process: creation and
// extraction both fail with a write error and leave nothing half-written.
TEST_F(ZipFacade, WriteFailuresAreReported) {
    write_file("big.bin", random_bytes(1 << 20, 5));
    // Made before the limit applies. Random data hardly compresses, so this archive and the file
    // in it are both far larger than the 256 KiB allowed later.
    ASSERT_EQ(dravo_zip(ZIP_CREATE, "big.zip", "big.bin"), 0);
    ASSERT_EQ(mkdir("out", 0777), 0);
    // The limit is set in a child because a lowered hard limit cannot be raised again by an
    // ordinary process; set here, it would hamper the tests that follow.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Exceeding the limit raises SIGXFSZ, which ends a process by default. With it ignored the
        // write fails with an error instead, and that error is what the engine has to report.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {256 * 1024, 256 * 1024};
        setrlimit(RLIMIT_FSIZE, &lim);
        int created = dravo_zip(ZIP_CREATE, "new.zip", "big.bin");
        int extracted = dravo_zip(ZIP_EXTRACT, "big.zip", "out");
        bool ok = created == RC_FWRITE && !exists("new.zip") && extracted == RC_FWRITE &&
                  !exists("out/big.bin");
        // The exit status carries the verdict to the parent. _exit runs no destructors or exit
        // handlers, so the child does not clean up a directory that the parent still uses.
        _exit(ok ? 0 : 1);
    }
    int status = wait_child(pid, 120);
    ASSERT_NE(status, -1) << "the child did not end in time";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace

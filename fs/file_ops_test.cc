// The file operations on real files: opens and their retries, queries,
// deletes and renames (across file systems too), copies and directories.
#include "fs/file_ops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fs/retry.h"
#include "runtime/sys/sys_utils.h"
#include "tools/testing/testutil.h"
#include "xml/base/error_codes.h"
#include "xml/base/str_util.h"

namespace {

// Exit status 0 when descriptor args[0] is closed in this process, 1 when open.
int fd_state_helper(const std::vector<std::string>& args) {
    // F_GETFD on a number with no open descriptor fails with EBADF, and only that gives 0. The
    // whole && expression is the condition of the ?:, so a failure for another reason counts as
    // open.
    int fd = std::stoi(args.at(0));
    return fcntl(fd, F_GETFD) < 0 && errno == EBADF ? 0 : 1;
}
// A namespace-scope object, so the name is tied to the function before main runs; start_helper
// below asks for it by the same string.
HELPER_REGISTRATION fd_state("fd-state", fd_state_helper);

// Gives the helper's 0 or 1, or -1 when the child did not exit normally, so that a killed child
// matches neither expected answer.
int run_fd_state_child(int fd) {
    HELPER_CHILD child = start_helper("fd-state", {std::to_string(fd)});
    int status = finish_helper(child, 10);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DravoFopen, MissingFileForReadingFailsAtOnce) {
    TEMP_DIR dir;
    // "a+r" begins as an append mode, yet its "r" puts it under the rule for reading: the letter
    // counts anywhere in the mode.
    for (const char* mode : {"r", "rb", "r+", "a+r"}) {
        double t0 = wall_clock_time();
        errno = 0;
        EXPECT_EQ(dravo_fopen(dir.file("missing").c_str(), mode), nullptr) << mode;
        // No pause (up to a second) before giving up; the margin is for a
        // loaded machine.
        EXPECT_LT(wall_clock_time() - t0, 0.5) << mode;
        EXPECT_EQ(errno, ENOENT) << mode;
    }
    // A plain fopen with "a+r" would have created the file, so its absence shows that the rule for
    // missing files holds for that mode too.
    EXPECT_FALSE(dravo_file_exists(dir.file("missing").c_str()));
}

TEST(DravoFopen, WriteModeCreatesTheFile) {
    TEMP_DIR dir;
    std::string path = dir.file("new.txt");
    FILE* f = dravo_fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("hello", f);
    fclose(f);
    EXPECT_EQ(read_text_file(path), "hello");
}

TEST(DravoFopen, DescriptorIsNotInheritedByExec) {
    TEMP_DIR dir;
    std::string path = dir.file("held.txt");
    FILE* f = dravo_fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_NE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC, 0);
    // A descriptor keeps its number across fork and exec, so the child can be asked about the
    // parent's number directly.
    EXPECT_EQ(run_fd_state_child(fileno(f)), 0);
    // The same probe sees a descriptor opened without the flag.
    int plain = open(path.c_str(), O_RDONLY);
    ASSERT_GE(plain, 0);
    EXPECT_EQ(run_fd_state_child(plain), 1);
    close(plain);
    fclose(f);

    // A mode with no room left for the "e" still gets the flag.
    FILE* g = dravo_fopen(path.c_str(), "abbbbbbbbbbbbbbbbbbb");
    ASSERT_NE(g, nullptr);
    EXPECT_NE(fcntl(fileno(g), F_GETFD) & FD_CLOEXEC, 0);
    fclose(g);
}

// Raised in the signal handler and polled by the reader thread, hence atomic.
std::atomic<int> alarms_seen{0};
void count_alarm(int) {
    alarms_seen++;
}

TEST(DravoFopen, InterruptedOpenIsRetried) {
    // Opening a FIFO for writing blocks until a reader comes; an alarm
    // without SA_RESTART cuts the open short with EINTR.
    TEMP_DIR dir;
    std::string fifo = dir.file("fifo");
    // There is no reader yet, so a blocking open for writing waits here until one comes or a
    // signal cuts it short.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct sigaction sa = {}, old;
    sa.sa_handler = count_alarm;
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);

    // The reader thread must not take the alarm: it inherits a blocked mask.
    sigset_t alarm_only, previous;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    // The mask has to be blocked before the thread is created, because a thread takes over its
    // creator's mask at that moment.
    pthread_sigmask(SIG_BLOCK, &alarm_only, &previous);
    // Set by the test when its open has returned; until then the reader keeps its end of the FIFO
    // open.
    std::atomic<bool> done{false};
    std::thread reader([&] {
        // One deadline bounds both waits. The reader opens its end only after the alarm was
        // counted, so the first open cannot succeed before it is interrupted; it then stays until
        // done, so that the retried open finds a reader.
        double deadline = wall_clock_time() + 10;
        while (alarms_seen == 0 && wall_clock_time() < deadline) sleep_seconds(0.01);
        // Non-blocking, so that a writer that gave up cannot hang the test.
        int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        while (!done && wall_clock_time() < deadline) sleep_seconds(0.01);
        if (fd >= 0) close(fd);
    });
    // This thread must take the alarm itself. Left blocked, the signal would not interrupt the
    // open, and the reader would wait out its full deadline.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    // A zero interval makes the timer fire once; the 50 ms give the open below time to start
    // blocking.
    itimerval once = {{0, 0}, {0, 50000}};
    setitimer(ITIMER_REAL, &once, nullptr);
    FILE* f = dravo_fopen(fifo.c_str(), "w");
    // Releases the reader from its second loop; without it the join below would last until the
    // deadline.
    done = true;
    EXPECT_EQ(alarms_seen, 1);
    EXPECT_NE(f, nullptr);
    if (f) fclose(f);
    reader.join();
    // The action is process-wide, so the earlier one is put back for the tests that follow.
    sigaction(SIGALRM, &old, nullptr);
}

TEST(DravoFopen, OtherFailureKeepsErrnoAndGivesUpAfterOnePause) {
    TEMP_DIR dir;
    double t0 = wall_clock_time();
    // Here the parent directory is missing and the mode is "w", so the quick exit for reading a
    // missing file does not apply and one pause is made.
    EXPECT_EQ(dravo_fopen(dir.file("no/such/dir").c_str(), "w"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // One pause lasts up to 1 second; the remaining half second is margin.
    EXPECT_LT(wall_clock_time() - t0, 1.5);
}

TEST(FileQueries, ExistsSymlinkAndSize) {
    TEMP_DIR dir;
    ASSERT_TRUE(write_text_file(dir.file("five"), "12345"));
    ASSERT_TRUE(write_text_file(dir.file("empty"), ""));
    // The target is relative and is resolved from the link's own directory, so the test's working
    // directory does not matter.
    ASSERT_EQ(symlink("five", dir.file("link").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", dir.file("dangling").c_str()), 0);
    struct CASE {
        const char* name;
        bool exists, symlink;
        int size_rc;
        // The -1 in the failing rows is what the loop stores beforehand: a failed query must leave
        // the caller's variable alone.
        double size;
    } cases[] = {
        {"five", true, false, 0, 5.0},
        {"empty", true, false, 0, 0.0},
        {"link", true, true, 0, 5.0},
        {"dangling", false, true, RC_NOT_FOUND, -1},
        {"missing", false, false, RC_NOT_FOUND, -1},
    };
    for (const CASE& c : cases) {
        std::string path = dir.file(c.name);
        EXPECT_EQ(dravo_file_exists(path.c_str()), c.exists) << c.name;
        EXPECT_EQ(is_symlink(path.c_str()), c.symlink) << c.name;
        double size = -1;
        EXPECT_EQ(get_file_size(path.c_str(), size), c.size_rc) << c.name;
        EXPECT_EQ(size, c.size) << c.name;
    }
}

TEST(FileQueries, DirectoryExecutableAndMode) {
    TEMP_DIR dir;
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
    // The umask can take bits away from mkdir's mode but not from chmod's, so the exact mode is
    // set in a second step.
    ASSERT_EQ(chmod(dir.file("sub").c_str(), 0750), 0);
    ASSERT_EQ(symlink("sub", dir.file("link_to_sub").c_str()), 0);
    for (const char* name : {"exe", "own_exe", "others_exe", "plain"}) {
        ASSERT_TRUE(write_text_file(dir.file(name), "#!/bin/sh\n"));
    }
    ASSERT_EQ(chmod(dir.file("exe").c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir.file("own_exe").c_str(), 0700), 0);
    // Only others may execute this one. A check of what the current user may do could answer
    // differently from the rule that someone may.
    ASSERT_EQ(chmod(dir.file("others_exe").c_str(), 0601), 0);
    ASSERT_EQ(chmod(dir.file("plain").c_str(), 0644), 0);
    ASSERT_EQ(symlink("exe", dir.file("link_to_exe").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0700), 0);
    // The execute bits are set on purpose: the FIFO must be turned down for its kind, not for its
    // mode.
    ASSERT_EQ(chmod(dir.file("fifo").c_str(), 0755), 0);
    ASSERT_EQ(symlink("nowhere", dir.file("dangling").c_str()), 0);
    struct CASE {
        const char* name;
        bool directory, executable;
        unsigned mode;  // 0: get_file_mode fails
        bool link;      // the entry itself is a link (not followed: S_IFLNK)
    } cases[] = {
        {"sub", true, false, S_IFDIR | 0750, false},
        {"link_to_sub", true, false, S_IFDIR | 0750, true},
        {"exe", false, true, S_IFREG | 0755, false},
        {"own_exe", false, true, S_IFREG | 0700, false},
        {"others_exe", false, true, S_IFREG | 0601, false},
        {"plain", false, false, S_IFREG | 0644, false},
        {"link_to_exe", false, true, S_IFREG | 0755, true},
        {"fifo", false, false, S_IFIFO | 0755, false},
        {"dangling", false, false, 0, true},
        {"missing", false, false, 0, false},
    };
    for (const CASE& c : cases) {
        std::string path = dir.file(c.name);
        EXPECT_EQ(is_directory(path.c_str()), c.directory) << c.name;
        EXPECT_EQ(is_executable_file(path.c_str()), c.executable) << c.name;
        unsigned mode = 0;
        errno = 0;
        // A zero in the table stands for failure, and as mode starts at 0 the next check also
        // requires a failed call to leave it unchanged.
        EXPECT_EQ(get_file_mode(path.c_str(), mode), c.mode ? 0 : RC_NOT_FOUND) << c.name;
        EXPECT_EQ(mode, c.mode) << c.name;
        if (!c.mode) {
            EXPECT_EQ(errno, ENOENT) << c.name;
        }
        unsigned own = 0;
        // The condition is (c.link || c.mode), so without following links only "missing" fails;
        // "dangling" succeeds because the link itself exists.
        EXPECT_EQ(get_file_mode(path.c_str(), own, false), c.link || c.mode ? 0 : RC_NOT_FOUND)
            << c.name;
        // Only the kind is compared, since a link's own permission bits are not its target's. For
        // "missing" both sides are 0.
        EXPECT_EQ(own & S_IFMT, c.link ? S_IFLNK : c.mode & S_IFMT) << c.name;
    }
}

TEST(MakeOwnDirectory, MakesOrKeepsADirectoryOfOursAndRefusesWhatElseHoldsTheName) {
    TEMP_DIR dir;
    ASSERT_EQ(mkdir(dir.file("earlier").c_str(), 0700), 0);
    // A mode other than the 0700 that a new directory gets, so that the table can show an existing
    // one is not changed.
    ASSERT_EQ(chmod(dir.file("earlier").c_str(), 0755), 0);
    ASSERT_TRUE(write_text_file(dir.file("file"), "x"));
    ASSERT_EQ(chmod(dir.file("file").c_str(), 0600), 0);
    ASSERT_EQ(symlink("earlier", dir.file("link_to_dir").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", dir.file("dangling").c_str()), 0);
    struct CASE {
        std::string name;
        int rc;
        unsigned after;  // lstat's mode afterwards; 0: not checked
    } cases[] = {
        {"fresh", 0, S_IFDIR | 0700},
        {"earlier", 0, S_IFDIR | 0755},  // left as it was
        {"file", RC_BAD_FILENAME, S_IFREG | 0600},
        {"link_to_dir", RC_BAD_FILENAME, 0},
        {"dangling", RC_BAD_FILENAME, 0},
        {"no/such/parent", RC_MKDIR, 0},
    };
    for (const CASE& c : cases) {
        std::string path = dir.file(c.name);
        // Cleared so that an ENOENT left by an earlier row cannot satisfy the check below.
        errno = 0;
        EXPECT_EQ(make_own_directory(path.c_str()), c.rc) << c.name;
        if (c.rc == RC_MKDIR) {
            EXPECT_EQ(errno, ENOENT) << c.name;
        }
        struct stat st;
        if (c.after) {
            // lstat, so that the entry at the name itself is examined and not something it leads
            // to.
            ASSERT_EQ(lstat(path.c_str(), &st), 0) << c.name;
            EXPECT_EQ(st.st_mode, c.after) << c.name;
        }
    }
    // A link to nowhere is not followed into making its target.
    EXPECT_FALSE(dravo_file_exists(dir.file("nowhere").c_str()));
    // Another user's directory is refused too; only root can make one here.
    if (geteuid() == 0) {
        ASSERT_EQ(mkdir(dir.file("others").c_str(), 0700), 0);
        // Root may give the directory to another id, after which its owner is no longer the
        // effective user.
        ASSERT_EQ(chown(dir.file("others").c_str(), 65534, 65534), 0);
        EXPECT_EQ(make_own_directory(dir.file("others").c_str()), RC_BAD_FILENAME);
    }
}

// In a user and mount namespace of its own: a small file system mounted
// noexec at args[0], and what on_noexec_mount says of it, of a file in it and
// of args[1] (outside it), as three letters (y or n); "-" when the kernel
// gives no such namespace.
int noexec_helper(const std::vector<std::string>& args) {
    // Read before unshare: in a new user namespace without a mapping these calls no longer give
    // the outer ids that the map files need.
    uid_t uid = getuid();
    gid_t gid = getgid();
    // The text waits in the stdio buffer and reaches the kernel when the file is closed, so a
    // refused write shows up in fclose's result.
    auto write_proc = [](const char* path, const std::string& text) {
        FILE* f = fopen(path, "w");
        if (!f) return false;
        bool ok = fputs(text.c_str(), f) >= 0;
        return fclose(f) == 0 && ok;
    };
    // The order matters and the first failure ends the chain. An unprivileged process may write
    // gid_map only after setgroups is denied; the maps make this process root inside, which
    // mounting needs; and the mounts are made private before the new one, so that it does not
    // spread to the outer namespace.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !write_proc("/proc/self/setgroups", "deny") ||
        !write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("noexec", args.at(0).c_str(), "tmpfs", MS_NOEXEC, "size=64k") != 0) {
        printf("-\n");
        return 0;
    }
    const std::string inside = args.at(0) + "/prog";
    // The file gets its execute bits, so that only the mount can keep it from running. Status 1 is
    // a real failure, unlike the "-" above.
    if (!write_text_file(inside, "#!/bin/sh\n") || chmod(inside.c_str(), 0755) != 0) return 1;
    // The order gives the letters their meaning: the mount point, the file in it, then the path
    // outside, hence "yyn" when all is well.
    for (const std::string& p : {args.at(0), inside, args.at(1)}) {
        putchar(on_noexec_mount(p.c_str()) ? 'y' : 'n');
    }
    printf("\n");
    return 0;
}
HELPER_REGISTRATION noexec("noexec", noexec_helper);

TEST(OnNoexecMount, SaysSoOnlyInsideAFileSystemMountedNoexec) {
    TEMP_DIR dir;
    ASSERT_EQ(mkdir(dir.file("mnt").c_str(), 0755), 0);
    ASSERT_TRUE(write_text_file(dir.file("outside"), "#!/bin/sh\n"));
    EXPECT_FALSE(on_noexec_mount(dir.file("outside").c_str()));
    // Nothing can be learned about a missing path, and that has to count as not noexec.
    EXPECT_FALSE(on_noexec_mount(dir.file("missing").c_str()));
    // The namespaces are changed in a child, so the mount never appears in the test process and
    // needs no cleaning up there.
    HELPER_CHILD child = start_helper("noexec", {dir.file("mnt"), dir.file("outside")});
    std::string said = read_line(child.from_child, 30);
    // Checked before the skip, so a helper that printed "-" and then failed is still reported.
    EXPECT_EQ(WEXITSTATUS(finish_helper(child, 30)), 0);
    if (said == "-") GTEST_SKIP() << "no user and mount namespace here";
    EXPECT_EQ(said, "yyn");
}

// A fake clock for the retry loop: each pause moves time on.
double fake_now_value;
// The factor that fake_random hands to the retry loop: 1.0 gives the longest pause, 0.5 half of
// it.
double fake_random_value;
// Every pause asked for, in order; the tests clear it before each run.
std::vector<double> fake_pauses;
double fake_now() {
    return fake_now_value;
}
// Nothing really sleeps, so a limit of 5 seconds is reached at once in real time.
void fake_pause(double s) {
    fake_pauses.push_back(s);
    fake_now_value += s;
}
double fake_random() {
    return fake_random_value;
}

TEST(RetryUntil, StopsAtSuccessOrAfterTheLimit) {
    // The hooks work on the globals above, so each run has to reset them first.
    const RETRY_HOOKS hooks = {fake_now, fake_pause, fake_random};
    struct CASE {
        double random;
        int succeed_on;  // attempt that succeeds; 0: none
        int rc;
        int attempts;
    } cases[] = {
        {1.0, 0, RC_UNLINK, 3},  // pauses of 2 s: attempts at 2, 4 and 6
        {0.5, 0, RC_UNLINK, 5},  // pauses of 1 s: the attempt at 5 is the last
        {0.5, 2, 0, 2},
        {1.0, 1, 0, 1},
    };
    for (const CASE& c : cases) {
        // Starting at 100 and not at 0 shows that the limit is counted from the start of the loop:
        // taken as a clock reading, 5 would already have passed.
        fake_now_value = 100;
        fake_random_value = c.random;
        fake_pauses.clear();
        int attempts = 0;
        int rc = retry_until(
            [&] {
                ++attempts;
                return attempts == c.succeed_on ? 0 : RC_UNLINK;
            },
            2.0, 5.0, hooks);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(attempts, c.attempts) << c.random;
        // Each pause is the maximum of 2 seconds times the random factor: 2 for 1.0, 1 for 0.5.
        for (double p : fake_pauses) EXPECT_DOUBLE_EQ(p, 2.0 * c.random);
    }
}

TEST(DravoDeleteFile, RemovesFileAndTreatsMissingAsSuccess) {
    TEMP_DIR dir;
    std::string path = dir.file("victim");
    ASSERT_TRUE(write_text_file(path, "x"));
    // A marker that both deletions must leave in place, as the buffer is only for final failures.
    bounded_copy(dravo_failed_file, "untouched", sizeof dravo_failed_file);
    EXPECT_EQ(dravo_delete_file(path.c_str()), 0);
    EXPECT_FALSE(dravo_file_exists(path.c_str()));
    double t0 = wall_clock_time();
    // The file is gone by now, so this is the missing entry that counts as success.
    EXPECT_EQ(dravo_delete_file(path.c_str()), 0);
    EXPECT_LT(wall_clock_time() - t0, 1.0) << "the retries would take five seconds";
    EXPECT_STREQ(dravo_failed_file, "untouched");
}

TEST(DravoDeleteFile, DeletesTheLinkItselfAlsoWhenItDangles) {
    TEMP_DIR dir;
    ASSERT_TRUE(write_text_file(dir.file("target"), "t"));
    struct CASE {
        const char* link;
        const char* points_to;
    } cases[] = {
        {"dangling", "gone"},
        {"to_file", "target"},
    };
    for (const CASE& c : cases) {
        std::string link = dir.file(c.link);
        ASSERT_EQ(symlink(c.points_to, link.c_str()), 0) << c.link;
        EXPECT_EQ(dravo_delete_file(link.c_str()), 0) << c.link;
        struct stat st;
        // lstat and not dravo_file_exists, which follows links and would report the dangling one
        // as absent even if it were still there.
        EXPECT_NE(lstat(link.c_str(), &st), 0) << c.link << " is still there";
    }
    EXPECT_EQ(read_text_file(dir.file("target")), "t");
}

TEST(DravoDeleteFile, UndeletableFileFailsAfterAboutFiveSeconds) {
    // Even root cannot unlink an entry of /proc.
    const char* path = "/proc/self/status";
    ASSERT_TRUE(dravo_file_exists(path));
    // Emptied so that the path found afterwards must come from this call.
    dravo_failed_file[0] = 0;
    double t0 = wall_clock_time();
    EXPECT_EQ(dravo_delete_file(path), RC_UNLINK);
    double elapsed = wall_clock_time() - t0;
    // The lower bound leaves a little for the clock. The upper one is wide because a random pause
    // may run past the limit before the last attempt.
    EXPECT_GE(elapsed, 4.9);
    EXPECT_LT(elapsed, 9.0);
    EXPECT_STREQ(dravo_failed_file, path);
    EXPECT_NE(errno, 0);
}

TEST(DravoRename, WithinOneFileSystem) {
    TEMP_DIR dir;
    ASSERT_TRUE(write_text_file(dir.file("a"), "data"));
    ASSERT_EQ(dravo_rename(dir.file("a").c_str(), dir.file("b").c_str()), 0);
    EXPECT_FALSE(dravo_file_exists(dir.file("a").c_str()));
    EXPECT_EQ(read_text_file(dir.file("b")), "data");
}

TEST(DravoRename, AcrossFileSystemsKeepsOddNamesUnchanged) {
    TEMP_DIR here;
    TEMP_DIR shm("/dev/shm");
    struct stat a, b;
    ASSERT_EQ(stat(here.path().c_str(), &a), 0);
    ASSERT_EQ(stat(shm.path().c_str(), &b), 0);
    // On a single file system the plain rename would succeed and the move utility would never be
    // tried.
    ASSERT_NE(a.st_dev, b.st_dev) << "the test needs two file systems";

    const char* names[] = {
        "plain",          "with space",           "it's", "say \"hi\"",
        "$(touch pwned)", "`touch pwned`;|&*?<>", "-rf",  "--",
        "\\back\\slash",
    };
    for (const char* name : names) {
        std::string from = here.file(name);
        std::string to = shm.file(std::string(name) + " moved");
        // Each file holds its own name, so the read at the end also shows that no two were mixed
        // up.
        ASSERT_TRUE(write_text_file(from, name)) << name;
        errno = 0;
        // Shows first that the plain rename cannot do this move; the success that follows must
        // therefore come from the fallback.
        ASSERT_NE(rename(from.c_str(), to.c_str()), 0);
        ASSERT_EQ(errno, EXDEV);
        EXPECT_EQ(dravo_rename(from.c_str(), to.c_str()), 0) << name;
        EXPECT_FALSE(dravo_file_exists(from.c_str())) << name;
        EXPECT_EQ(read_text_file(to), name) << name;
    }
    // A shell reading the names would run the touch in them and leave this file in the working
    // directory.
    EXPECT_FALSE(dravo_file_exists("pwned"));
    EXPECT_FALSE(dravo_file_exists(here.file("pwned").c_str()));

    // A relative name that begins with "-" is not an option to the utility.
    char cwd[PATH_BUFFER_SIZE];
    ASSERT_EQ(get_current_dir(cwd), cwd);
    // The working directory belongs to the whole process, so it was saved above and is restored
    // before the result is checked.
    ASSERT_EQ(chdir(here.path().c_str()), 0);
    ASSERT_TRUE(write_text_file("-f", "dash"));
    // The names in the table are passed with a directory in front, so only here does the argument
    // itself begin with "-".
    int rc = dravo_rename("-f", shm.file("dash").c_str());
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_text_file(shm.file("dash")), "dash");
}

// rename(2) refuses a file onto a directory; the move utility must not
// turn that into a move into the directory, at the first attempt or at
// any of the retries (on the fake clock: three of them).
TEST(DravoRename, OntoAnExistingDirectoryFailsAndMovesNothing) {
    TEMP_DIR here;
    TEMP_DIR shm("/dev/shm");
    const RETRY_HOOKS hooks = {fake_now, fake_pause, fake_random};
    auto attempt = [&](TEMP_DIR& dir, const std::string& from) {
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which a lambda that
        // returns rc cannot do.
        EXPECT_EQ(mkdir(dir.file("dir").c_str(), 0755), 0);
        fake_now_value = 100;
        fake_random_value = 1.0;
        fake_pauses.clear();
        int rc = dravo_rename(from.c_str(), dir.file("dir").c_str(), hooks);
        EXPECT_EQ(fake_pauses.size(), 3u) << "retried until the limit";
        return rc;
    };
    ASSERT_TRUE(write_text_file(here.file("a"), "a"));
    ASSERT_TRUE(write_text_file(here.file("b"), "b"));
    // Within one file system rename itself refuses the directory; the next call crosses to
    // another, where the first obstacle is the file system boundary.
    EXPECT_EQ(attempt(here, here.file("a")), RC_RENAME);
    EXPECT_EQ(attempt(shm, here.file("b")), RC_RENAME);
    EXPECT_EQ(read_text_file(here.file("a")), "a");
    EXPECT_EQ(read_text_file(here.file("b")), "b");
    // A move into the directory would have left the file here under its old name and reported
    // success.
    EXPECT_FALSE(dravo_file_exists(here.file("dir/a").c_str()));
    EXPECT_FALSE(dravo_file_exists(shm.file("dir/b").c_str()));
}

TEST(DravoRename, MissingSourceFailsAfterRetrying) {
    TEMP_DIR dir;
    double t0 = wall_clock_time();
    EXPECT_EQ(dravo_rename(dir.file("missing").c_str(), dir.file("b").c_str()), RC_RENAME);
    double elapsed = wall_clock_time() - t0;
    EXPECT_GE(elapsed, 4.9);
    EXPECT_LT(elapsed, 9.0);
    EXPECT_FALSE(dravo_file_exists(dir.file("b").c_str()));
}

TEST(CopyFile, CopiesContentsAndMode) {
    TEMP_DIR dir;
    std::string big;
    // The pattern repeats every 251 bytes, and 65536 leaves 25 over that, so neighbouring blocks
    // of 65536 differ and a lost or repeated one would show. The last 123 bytes make a partial
    // block.
    for (int i = 0; i < 65536 * 2 + 123; i++) big += static_cast<char>(i * 7 % 251);
    struct CASE {
        const char* name;
        // One row holds a NUL byte, built with an explicit length, so a copy that treated the
        // contents as a C string would stop after one character.
        std::string content;
        mode_t mode;
    } cases[] = {
        {"empty", "", 0600},
        {"small", std::string("a\0b", 3), 0640},
        {"blocks", big, 0755},
    };
    // With this mask a file created with 0666 gets 0644, which is none of the modes in the table,
    // so each must really have been taken from the source.
    umask(022);
    for (const CASE& c : cases) {
        std::string from = dir.file(c.name);
        std::string to = dir.file(std::string(c.name) + ".copy");
        ASSERT_TRUE(write_text_file(from, c.content));
        ASSERT_EQ(chmod(from.c_str(), c.mode), 0);
        ASSERT_EQ(copy_file(from.c_str(), to.c_str()), 0) << c.name;
        EXPECT_EQ(read_text_file(to), c.content) << c.name;
        struct stat st;
        ASSERT_EQ(stat(to.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
    }
}

TEST(CopyFile, ThroughSymlinkTakesTheTargetsMode) {
    TEMP_DIR dir;
    ASSERT_TRUE(write_text_file(dir.file("target"), "t"));
    ASSERT_EQ(chmod(dir.file("target").c_str(), 0600), 0);
    ASSERT_EQ(symlink("target", dir.file("link").c_str()), 0);
    ASSERT_EQ(copy_file(dir.file("link").c_str(), dir.file("copy").c_str()), 0);
    struct stat st;
    // lstat, so that a copy made as another symbolic link would be noticed.
    ASSERT_EQ(lstat(dir.file("copy").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(CopyFile, OpenFailures) {
    TEMP_DIR dir;
    ASSERT_TRUE(write_text_file(dir.file("src"), "s"));
    EXPECT_EQ(copy_file(dir.file("missing").c_str(), dir.file("dst").c_str()), RC_FOPEN);
    // A source that cannot be opened must not leave an empty destination behind.
    EXPECT_FALSE(dravo_file_exists(dir.file("dst").c_str()));
    EXPECT_EQ(copy_file(dir.file("src").c_str(), dir.file("no/dst").c_str()), RC_FOPEN);
}

TEST(CopyFile, OntoItselfByAnyNameIsRefusedAndLeavesItWhole) {
    TEMP_DIR dir;
    std::string file = dir.file("data");
    ASSERT_TRUE(write_text_file(file, "precious"));
    ASSERT_EQ(link(file.c_str(), dir.file("hard").c_str()), 0);
    ASSERT_EQ(symlink("data", dir.file("soft").c_str()), 0);
    // The same path, another spelling, a hard link and a symbolic link: comparing the strings
    // would catch only the first, so the files themselves have to be compared.
    const std::string names[] = {file, dir.path() + "/./data", dir.file("hard"), dir.file("soft")};
    for (const std::string& to : names) {
        EXPECT_EQ(copy_file(file.c_str(), to.c_str()), RC_INVALID_PARAM) << to;
        EXPECT_EQ(copy_file(to.c_str(), file.c_str()), RC_INVALID_PARAM) << to;
        // Opening the destination for writing would already have emptied the file, so the refusal
        // has to come before that.
        EXPECT_EQ(read_text_file(file), "precious") << to;
    }
}

TEST(CopyFile, ReadErrorIsAFailureNotTheEnd) {
    // A directory opens for reading, but every read of it fails.
    TEMP_DIR dir;
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    // fread gives 0 for an error as well as at the end; taking the two as one would report success
    // and leave an empty copy.
    EXPECT_EQ(copy_file(dir.file("sub").c_str(), dir.file("copy").c_str()), RC_FREAD);
}

TEST(CopyFile, FullDeviceIsAWriteFailure) {
    // A private node of the full device, so that the copied mode lands on it
    // and not on /dev/full.
    TEMP_DIR dir;
    std::string full = dir.file("full");
    if (mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) {
        GTEST_SKIP() << "mknod needs privilege: " << strerror(errno);
    }
    // Short enough to stay in the stdio buffer, so the device's refusal appears only when the copy
    // is flushed on closing.
    ASSERT_TRUE(write_text_file(dir.file("src"), "a few bytes that stay in the buffer"));
    EXPECT_EQ(copy_file(dir.file("src").c_str(), full.c_str()), RC_FWRITE);
}

TEST(RealPath, ResolvesLinksAndDotsOrGivesNothing) {
    TEMP_DIR dir;
    // The temporary directory may itself lie behind a link, so the expected paths are built on its
    // resolved form.
    const std::string base = real_path(dir.path().c_str());
    ASSERT_FALSE(base.empty());
    ASSERT_EQ(base[0], '/');
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    ASSERT_TRUE(write_text_file(dir.file("sub/f"), "x"));
    ASSERT_EQ(symlink("sub", dir.file("link").c_str()), 0);
    ASSERT_EQ(symlink(base.c_str(), dir.file("sub/up").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", dir.file("dangling").c_str()), 0);
    // The long row goes step by step: "sub/up" leads back to base, "link" to base/sub, "." stays,
    // ".." returns to base, and "sub" ends at base/sub.
    struct CASE {
        std::string path;
        std::string real;
    } cases[] = {
        {dir.file("sub/f"), base + "/sub/f"},
        {dir.file("link/f"), base + "/sub/f"},
        {dir.file("sub/up/link/./../sub"), base + "/sub"},
        {dir.file("dangling"), ""},
        {dir.file("missing/f"), ""},
        {dir.file("sub/f/x"), ""},  // through a file
    };
    for (const CASE& c : cases) EXPECT_EQ(real_path(c.path.c_str()), c.real) << c.path;
}

TEST(AbsolutePath, JoinsCurrentDirectoryAndBoundsTheResult) {
    char cwd[PATH_BUFFER_SIZE];
    ASSERT_EQ(get_current_dir(cwd), cwd);
    std::string base = cwd;
    // The buffer also holds the base, the "/" and the final NUL. With a base of 4 characters, 4096
    // - 1 - 4 - 1 leaves 4090.
    size_t room = PATH_BUFFER_SIZE - 1 - base.size() - 1;  // characters left for rel
    struct CASE {
        // The rows with room and room + 1 characters lie on either side of the limit: the first
        // fills the buffer to its last byte, the second is one too long.
        std::string rel;
        int rc;
        std::string out;
    } cases[] = {
        {"", 0, base},
        {"a/b c", 0, base + "/a/b c"},
        {std::string(room, 'x'), 0, base + "/" + std::string(room, 'x')},
        {std::string(room + 1, 'x'), RC_BUFFER_OVERFLOW, ""},
        {std::string(5000, 'x'), RC_BUFFER_OVERFLOW, ""},
    };
    for (const CASE& c : cases) {
        // Left uninitialised, so the "" expected after an overflow must have been written by the
        // call.
        char out[PATH_BUFFER_SIZE];
        EXPECT_EQ(make_absolute_path(c.rel.c_str(), out), c.rc) << c.rel.size();
        EXPECT_EQ(out, c.out) << c.rel.size();
    }
}

}  // namespace

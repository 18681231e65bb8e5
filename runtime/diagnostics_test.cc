// Diagnostics set up in a forked child of this binary, in a directory of its
// own, so that redirected streams and signal handlers never touch the test
// process itself.
#include "runtime/diagnostics.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <string>

#include "tools/testing/testutil.h"
#include "xml/base/error_codes.h"

namespace {

// Runs body in a child whose working directory is dir; its result is the
// child's exit status (nonzero names the failed check).
int in_child(const TEMP_DIR& dir, const std::function<int()>& body) {
    // Text pending in the parent's buffers would be copied by fork, and a freopen in the child
    // would then write it out a second time.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // 120 keeps a failed chdir apart from the small numbers that the bodies return.
        if (chdir(dir.path().c_str()) != 0) _exit(120);
        // _exit keeps the child from running the exit handlers it inherited from the test process.
        _exit(body());
    }
    int status = wait_child(pid, 30);
    // A child that did not exit normally, for example one killed by a signal, gives 200, so it
    // cannot pass for success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

}  // namespace

TEST(Diagnostics, ClientSettingsComeFromInitData) {
    TEMP_DIR dir;
    // The second symstore element stands after the closing tag. If reading went on past that tag,
    // the value compared below would be "after the end".
    ASSERT_TRUE(write_text_file(dir.file("init_data.xml"),
                                "<app_init_data>\n<dravo_dir>/var/lib/client</dravo_dir>\n"
                                "<symstore>http://sym.example.org</symstore>\n<proxy_info>\n"
                                "<use_http_proxy/>\n"
                                "<http_server_name>proxy.example.org</http_server_name>\n"
                                "<http_server_port>8080</http_server_port>\n</proxy_info>\n"
                                "</app_init_data>\n<symstore>after the end</symstore>\n"));
    EXPECT_EQ(in_child(dir,
                       [] {
                           // The standard form adds DIAG_READ_INIT_DATA itself, so passing 0 still
                           // reads the file but leaves both streams alone.
                           if (diagnostics_init_standard(0) != 0) return 1;
                           if (strcmp(diagnostics_dravo_dir(), "/var/lib/client")) return 2;
                           if (strcmp(diagnostics_symstore(), "http://sym.example.org")) return 3;
                           if (!diagnostics_proxy_enabled()) return 4;
                           if (strcmp(diagnostics_proxy_address(), "proxy.example.org:8080")) {
                               return 5;
                           }
                           // A symstore is already known from the file, so this call must change
                           // nothing.
                           diagnostics_set_symstore("other");
                           if (strcmp(diagnostics_symstore(), "http://sym.example.org")) return 6;
                           return 0;
                       }),
              0);
    // Without init data nothing is read and nothing fails.
    TEMP_DIR empty;
    EXPECT_EQ(in_child(empty,
                       [] {
                           if (diagnostics_init_standard(0) != 0) return 1;
                           if (diagnostics_proxy_enabled() || diagnostics_dravo_dir()[0]) return 2;
                           // Here no symstore was read, so the same call does take effect.
                           diagnostics_set_symstore("mine");
                           return strcmp(diagnostics_symstore(), "mine") ? 3 : 0;
                       }),
              0);
}

TEST(Diagnostics, ConflictingFlagsAndASecondInitialisationAreRefused) {
    TEMP_DIR dir;
    EXPECT_EQ(in_child(dir,
                       [] {
                           // The clash is found before any stream is reopened, but after the mark
                           // is set, which is why the next check expects the runtime to count as
                           // initialised.
                           int rc = diagnostics_init(DIAG_STDERR_TO_FILE | DIAG_STDERR_TO_NEW_FILE,
                                                     "o", "e");
                           if (rc != RC_INVALID_PARAM) return 1;
                           if (!diagnostics_initialized()) return 2;
                           // These arguments are acceptable in themselves; only the mark from the
                           // failed first call makes this one fail.
                           if (diagnostics_init(0, "o", "e") != RC_INVALID_PARAM) return 3;
                           // Clearing the mark lets the next call get as far as the flag check.
                           // Without this, it would return the same code for the wrong reason.
                           diagnostics_finish();
                           if (diagnostics_init(DIAG_STDOUT_TO_FILE | DIAG_STDOUT_TO_NEW_FILE, "o",
                                                "e") != RC_INVALID_PARAM) {
                               return 4;
                           }
                           return 0;
                       }),
              0);
}

TEST(Diagnostics, IgnoredSignalsStayIgnoredOthersGetTheHandler) {
    TEMP_DIR dir;
    EXPECT_EQ(in_child(dir,
                       [] {
                           // Set before initialisation, because install_crash_handlers looks at
                           // the disposition it finds at that moment.
                           signal(SIGPIPE, SIG_IGN);
                           if (diagnostics_init(0, "o", "e") != 0) return 1;
                           struct sigaction sa;
                           sigaction(SIGPIPE, nullptr, &sa);
                           if (sa.sa_handler != SIG_IGN) return 2;
                           for (int sig : {SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS}) {
                               sigaction(sig, nullptr, &sa);
                               if (sa.sa_handler != dravo_catch_signal) return 3;
                           }
                           // The handler has a case for SIGHUP, but installation does not register
                           // it for that signal.
                           sigaction(SIGHUP, nullptr, &sa);
                           if (sa.sa_handler == dravo_catch_signal) return 4;
                           return 0;
                       }),
              0);
}

TEST(Diagnostics, TraceLinesAreCountedAndRotationKeepsTheOldFile) {
    TEMP_DIR dir;
    EXPECT_EQ(in_child(dir,
                       [] {
                           // Append mode is needed here, since the size check ignores a file
                           // opened with DIAG_STDERR_TO_NEW_FILE.
                           int flags = DIAG_STDERR_TO_FILE | DIAG_TRACE_TO_STDERR;
                           if (diagnostics_init(flags, "out", "err") != 0) return 1;
                           int n = dravo_trace("step %d of %s", 3, "five");
                           // The directory starts without err.txt, so the count begins at 0 and
                           // must equal the bytes of this one line.
                           if (n <= 0 || diagnostics_stderr_bytes() != n) return 2;
                           // The 0 leaves the stdout maximum alone. With the stderr maximum at n +
                           // 1, the first check compares n with n + 1 and leaves the file. The
                           // second trace line is longer than one byte, so the count then passes
                           // the maximum and the next check rotates.
                           diagnostics_set_max_file_sizes(0, n + 1);
                           if (diagnostics_check_file_sizes() != 0) return 3;
                           if (access("err.old", F_OK) == 0) return 4;  // not yet rotated
                           int m = dravo_trace("again");
                           if (m <= 0) return 5;
                           if (diagnostics_check_file_sizes() != 0) return 6;
                           if (diagnostics_stderr_bytes() != 0) return 7;
                           // Written after rotation, so it must land in the emptied err.txt. It
                           // gets there despite the _exit in in_child because stderr is made
                           // unbuffered again.
                           fprintf(stderr, "fresh\n");
                           return 0;
                       }),
              0);
    std::string old = read_text_file(dir.file("err.old"));
    // The pattern has to match the whole file, so exactly two trace lines are allowed. The day may
    // begin with a space, because asctime pads it: "Jan  1" but "Jan 12".
    EXPECT_TRUE(std::regex_match(old, std::regex("\\[[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] "
                                                 "[0-9:]{8} [0-9]{4}\\] TRACE: step 3 of five\n"
                                                 "\\[[^\\]]+\\] TRACE: again\n")))
        << old;
    EXPECT_EQ(read_text_file(dir.file("err.txt")), "fresh\n");
}

TEST(Diagnostics, KeepOldCopiesTheEarlierFile) {
    TEMP_DIR dir;
    ASSERT_TRUE(write_text_file(dir.file("err.txt"), "earlier\n"));
    EXPECT_EQ(in_child(dir,
                       [] {
                           // Both flags act on err.txt, so this checks their order: if the file
                           // were emptied before the copy, err.old would not hold the earlier
                           // text.
                           int flags = DIAG_KEEP_OLD_STDERR | DIAG_STDERR_TO_NEW_FILE;
                           if (diagnostics_init(flags, "out", "err") != 0) return 1;
                           fprintf(stderr, "now\n");
                           return 0;
                       }),
              0);
    EXPECT_EQ(read_text_file(dir.file("err.old")), "earlier\n");
    // Only the new text may remain, which shows that the file was started afresh and not appended
    // to.
    EXPECT_EQ(read_text_file(dir.file("err.txt")), "now\n");
}

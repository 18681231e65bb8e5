// Process-level tests: runtime/testprogs/runtime_probe started in a fresh slot
// directory, so that redirected streams, signal handlers and exits never
// touch the test process itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "fs/path_lock.h"
#include "runtime/sys/sys_utils.h"
#include "tools/testing/testutil.h"
#include "xml/base/error_codes.h"

namespace {

// The outcome of one probe run. wait_status starts at -1, which the wait macros do not read as a
// normal exit, so a probe that could not be started fails every exited_with check instead of
// passing as status 0.
struct PROBE_RESULT {
    int wait_status = -1;
    std::string out;  // the probe's standard output
    double seconds = 0;

    bool exited_with(int code) const {
        // WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested first; a
        // probe killed by a signal matches no code.
        return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == code;
    }
};

std::string probe_path() {
    return RUNTIME_PROBE_EXE;
}

// Runs the probe in dir and collects its standard output until it and any
// child of its own have closed it, or timeout seconds pass.
PROBE_RESULT run_probe(const TEMP_DIR& dir, const std::vector<std::string>& args,
                       double timeout = 30) {
    PROBE_RESULT r;
    std::vector<std::string> argv{probe_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    PROGRAM_OPTIONS o;
    o.dir = dir.path();
    o.pipe_output = true;
    // Taken before the launch, so seconds covers start-up as well as the run, and the same instant
    // anchors the timeout below.
    double start = monotonic_seconds();
    HELPER_CHILD child = start_program(argv, o);
    // The defaults go back unchanged: wait_status -1, no output, zero seconds.
    if (child.pid < 0) return r;
    // The output is drained before the wait: a probe that filled the pipe with nobody reading
    // would block and never exit.
    r.out = read_until_end(child.from_child, timeout);
    close(child.from_child);
    // The wait gets what the reading left of the timeout, but at least 1 second. With a timeout of
    // 30 and 29.5 seconds spent reading, 0.5 is left and 1 is used, so a run can slightly exceed
    // its timeout.
    double left = start + timeout - monotonic_seconds();
    r.wait_status = wait_child(child.pid, left > 1 ? left : 1);
    r.seconds = monotonic_seconds() - start;
    return r;
}

bool exists(const TEMP_DIR& dir, const char* name) {
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing. Any failure of
    // the call reads as absent.
    return lstat(dir.file(name).c_str(), &st) == 0;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after each match, so overlapping matches count: "aa" occurs
    // twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// The time and process id that open a log line. It holds one capture group, the process id, so
// each use shifts the numbering of the groups after it; the seconds pattern leaves room for a leap
// second.
const char PREFIX[] = "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] \\(([0-9]+)\\): ";

// Runs in a helper process: takes the lock at args[0], reports "locked", then stays alive until
// its standard input ends. Without a path or without the lock it returns 1 and prints nothing, so
// the test's read_line does not see "locked".
int hold_lock(const std::vector<std::string>& args) {
    PATH_LOCK lock;
    if (args.empty() || lock.acquire(args[0].c_str()) != 0) return 1;
    printf("locked\n");
    // Standard output is normally fully buffered on a pipe; without the flush the line would stay
    // here while the loop below blocks.
    fflush(stdout);
    char c;
    // Input bytes are discarded; only end of file or a read error ends the loop.
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
    return 0;
}
// Constructed during static initialisation, which makes the function available to start_helper
// under this name.
HELPER_REGISTRATION hold_lock_helper("hold_lock", hold_lock);

}  // namespace

TEST(RuntimeProcess, StandaloneStartUpAndFinishZero) {
    TEMP_DIR dir;
    PROBE_RESULT r = run_probe(dir, {"driver", "finish", "0"});
    EXPECT_TRUE(r.exited_with(0)) << r.wait_status;
    // A deadline of 300 is in ticks, HEARTBEAT_TICKS counted from tick 0, or 30 seconds. The
    // countdown's 300 is in seconds, what checkpoint_period_rule gives when the period comes to 0.
    // A fraction of -1 means not set.
    EXPECT_NE(r.out.find("standalone=1 watch_heartbeat=0 report_status=0 fraction_done=-1 "
                         "heartbeat_deadline=300 countdown=300"),
              std::string::npos)
        << r.out;
    std::string log = read_text_file(dir.file("stderr.txt"));
    std::smatch m;
    // The pattern spans the log from its start to its end, so an additional diagnostic line fails
    // the test too.
    ASSERT_TRUE(
        std::regex_search(log, m,
                          std::regex(std::string("^") + PREFIX +
                                     "Can't open init data file - running in standalone mode\n" +
                                     PREFIX + "called dravo_finish\n$")))
        << log;
    // Slightly under the 2-second pause, to allow for timer granularity.
    EXPECT_GE(r.seconds, 1.9) << "the finish pause";
    EXPECT_TRUE(exists(dir, "dravo_finish_called"));
    EXPECT_EQ(read_text_file(dir.file("dravo_finish_called")), "");
    EXPECT_FALSE(exists(dir, "dravo_lockfile")) << "released at exit";
}

TEST(RuntimeProcess, FinishWithAFailureStatusLeavesNoMarker) {
    TEMP_DIR dir;
    PROBE_RESULT r = run_probe(dir, {"driver", "finish", "3"});
    EXPECT_TRUE(r.exited_with(3)) << r.wait_status;
    EXPECT_FALSE(exists(dir, "dravo_finish_called"));
    EXPECT_FALSE(exists(dir, "dravo_lockfile"));
}

TEST(RuntimeProcess, WithoutPrimaryProgramNoMarkerAndTheLockIsLeftAlone) {
    TEMP_DIR dir;
    // Made beforehand so that a wrong release would show: the file would be gone after the run.
    ASSERT_TRUE(write_text_file(dir.file("dravo_lockfile"), ""));
    PROBE_RESULT r = run_probe(dir, {"noprimary", "finish", "0"});
    EXPECT_TRUE(r.exited_with(0)) << r.wait_status;
    EXPECT_FALSE(exists(dir, "dravo_finish_called"));
    EXPECT_TRUE(exists(dir, "dravo_lockfile")) << "neither taken nor released";
}

TEST(RuntimeProcess, InitDataIsReadAndWithoutASegmentTheRuntimeIsStandalone) {
    TEMP_DIR dir;
    // This file parses, so start-up gets past the init data and turns standalone only at the
    // segment, with a different log message from the missing-file case.
    ASSERT_TRUE(write_text_file(dir.file("init_data.xml"),
                                "<app_init_data>\n<project_dir>/p/example</project_dir>\n"
                                "<checkpoint_period>60.9</checkpoint_period>\n"
                                "<shm_key>-1</shm_key>\n</app_init_data>\n"));
    PROBE_RESULT r = run_probe(dir, {"driver", "finish", "0"});
    EXPECT_TRUE(r.exited_with(0)) << r.wait_status;
    EXPECT_NE(r.out.find("standalone=1 watch_heartbeat=0"), std::string::npos) << r.out;
    // checkpoint_period_rule truncates 60.9 to 60. The trailing space keeps a value such as 600
    // from matching.
    EXPECT_NE(r.out.find("countdown=60 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("project_dir=/p/example"), std::string::npos) << r.out;
    std::string log = read_text_file(dir.file("stderr.txt"));
    EXPECT_TRUE(std::regex_search(
        log, std::regex(std::string(PREFIX) +
                        "Can't set up shared mem: -1. Will run in standalone mode.\n")))
        << log;
}

TEST(RuntimeProcess, UnparsableInitDataMeansStandalone) {
    TEMP_DIR dir;
    // The file opens but lacks the expected start tag, which separates a parse failure from a
    // missing file.
    ASSERT_TRUE(write_text_file(dir.file("init_data.xml"), "<other/>\n"));
    PROBE_RESULT r = run_probe(dir, {"driver", "finish", "0"});
    EXPECT_TRUE(r.exited_with(0)) << r.wait_status;
    std::string log = read_text_file(dir.file("stderr.txt"));
    EXPECT_NE(log.find("no start tag in app init data\n"), std::string::npos) << log;
    EXPECT_TRUE(std::regex_search(
        log, std::regex(std::string(PREFIX) +
                        "Can't parse init data file - running in standalone mode\n")))
        << log;
}

TEST(RuntimeProcess, StderrIsAppendedAfterExistingBytes) {
    TEMP_DIR dir;
    // 4999 letters and a newline make the 5000 bytes that the probe must report as already
    // present.
    std::string earlier(4999, 'e');
    earlier += '\n';
    ASSERT_TRUE(write_text_file(dir.file("stderr.txt"), earlier));
    PROBE_RESULT r = run_probe(dir, {"driver", "finish", "0"});
    EXPECT_TRUE(r.exited_with(0)) << r.wait_status;
    EXPECT_NE(r.out.find("stderr_bytes=5000 "), std::string::npos) << r.out;
    std::string log = read_text_file(dir.file("stderr.txt"));
    ASSERT_GT(log.size(), earlier.size());
    EXPECT_EQ(log.substr(0, earlier.size()), earlier);
    // The search starts past the old bytes, so only text appended by this run can match.
    EXPECT_NE(log.find("called dravo_finish", earlier.size()), std::string::npos);
    EXPECT_FALSE(exists(dir, "stderr.old"));
}

TEST(RuntimeProcess, TimerThreadTicksAndWorkerTickSamplesCpu) {
    TEMP_DIR dir;
    PROBE_RESULT r = run_probe(dir, {"driver", "ticks"});
    EXPECT_TRUE(r.exited_with(0)) << r.wait_status;
    std::smatch m;
    // About six ticks fit into the measured time; requiring three tolerates a loaded machine.
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("ticks=([0-9]+) sampled_cpu=1"))) << r.out;
    EXPECT_GE(std::stoi(m[1]), 3) << "0.6 s of ticks at 0.1 s";
}

TEST(RuntimeProcess, SegmentationFaultWritesTheTraceAndExitsWith193) {
    TEMP_DIR dir;
    PROBE_RESULT r = run_probe(dir, {"driver", "segv"});
    // A normal exit with 193, not death by SIGSEGV: the handler itself ends the process.
    EXPECT_TRUE(r.exited_with(193)) << r.wait_status;
    std::string log = read_text_file(dir.file("stderr.txt"));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        log, m,
        std::regex("SIGSEGV: segmentation violation\nStack trace \\(([0-9]+) frames\\):\n")))
        << log;
    int frames = std::stoi(m[1]);
    EXPECT_GT(frames, 1);
    EXPECT_LE(frames, 64);
    // Everything after the trace header: the frame lines, then the closing text.
    std::string after = m.suffix();
    std::string end = "\nExiting...\n";
    // Without this guard a shorter text would make the unsigned subtraction below wrap, and substr
    // would throw.
    ASSERT_GE(after.size(), end.size());
    EXPECT_EQ(after.substr(after.size() - end.size()), end);
    // The closing text begins with its own newline, so removing it leaves just the frame lines.
    // Three frames give "a\nb\nc\n", three newlines, matching the header's count.
    EXPECT_EQ(count(after.substr(0, after.size() - end.size()), "\n"), static_cast<size_t>(frames))
        << "one line per frame:\n"
        << after;
}

TEST(RuntimeProcess, ACrashDuringTheExitKeepsTheFinishStatus) {
    TEMP_DIR dir;
    PROBE_RESULT r = run_probe(dir, {"driver", "crash-in-exit", "5"});
    // The crash still writes its trace, but the status given to finish wins over the handler's
    // 193.
    EXPECT_TRUE(r.exited_with(5)) << r.wait_status;
    EXPECT_NE(read_text_file(dir.file("stderr.txt")).find("SIGSEGV: segmentation violation\n"),
              std::string::npos);
}

TEST(RuntimeProcess, AnExitRequestIsCarriedOutByTheWorkerTick) {
    TEMP_DIR dir;
    PROBE_RESULT r = run_probe(dir, {"driver", "exit-request", "9"});
    EXPECT_TRUE(r.exited_with(9)) << r.wait_status;
    // Well below run_probe's 30-second limit, so a request that is never carried out cannot pass.
    EXPECT_LT(r.seconds, 5);
    EXPECT_FALSE(exists(dir, "dravo_lockfile")) << "the exit path releases the lock";
}

TEST(RuntimeProcess, TemporaryExitLeavesDelayAndReason) {
    // One case gives a reason and one gives none; without a reason the file holds the delay line
    // alone.
    struct CASE {
        std::vector<std::string> args;
        const char* content;
    } cases[] = {
        {{"driver", "temp-exit", "Waiting to acquire lock"}, "600\nWaiting to acquire lock\n"},
        {{"driver", "temp-exit"}, "600\n"},
    };
    for (const CASE& c : cases) {
        // A fresh directory for each case, so a file left by the previous one cannot satisfy the
        // checks.
        TEMP_DIR dir;
        PROBE_RESULT r = run_probe(dir, c.args);
        EXPECT_TRUE(r.exited_with(0)) << r.wait_status;
        EXPECT_EQ(read_text_file(dir.file("dravo_temporary_exit")), c.content);
        EXPECT_FALSE(exists(dir, "dravo_lockfile"));
        // The status is 0 here as well, so the missing marker is what tells this exit from a
        // normal finish.
        EXPECT_FALSE(exists(dir, "dravo_finish_called"));
    }
}

TEST(RuntimeProcess, TemporaryExitThatCannotWriteItsFileReturnsAndGoesOn) {
    TEMP_DIR dir;
    // A directory at the file's name makes opening it for writing fail, even for root, whom
    // permission bits would not stop.
    ASSERT_EQ(mkdir(dir.file("dravo_temporary_exit").c_str(), 0755), 0);
    PROBE_RESULT r = run_probe(dir, {"driver", "temp-exit", "why"});
    // The temporary exit itself would end with 0; 7 shows that the process went on after the call
    // returned.
    EXPECT_TRUE(r.exited_with(7)) << r.wait_status;
    EXPECT_NE(r.out.find("temporary exit returned " + std::to_string(RC_FOPEN)), std::string::npos)
        << r.out;
}

TEST(RuntimeProcess, ForkedStartUpParentFinishesWithTheChildStatus) {
    struct CASE {
        const char* status;
        int expected;
        bool marker;
    } cases[] = {{"0", 0, true}, {"3", 3, false}};
    for (const CASE& c : cases) {
        TEMP_DIR dir;
        PROBE_RESULT r = run_probe(dir, {"forking", "finish", c.status});
        // run_probe waits for the process it started, the parent, so this status has been passed
        // on from the child.
        EXPECT_TRUE(r.exited_with(c.expected)) << r.wait_status;
        // The report comes from the child, which keeps report_status on.
        EXPECT_NE(r.out.find("report_status=1"), std::string::npos) << r.out;
        EXPECT_EQ(exists(dir, "dravo_finish_called"), c.marker) << c.status;
        EXPECT_FALSE(exists(dir, "dravo_lockfile"));
        std::string log = read_text_file(dir.file("stderr.txt"));
        std::regex line(std::string(PREFIX) + "called dravo_finish");
        std::vector<std::string> pids;
        for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
            // Group 1 is the process id captured by PREFIX, collected in log order.
            pids.push_back((*it)[1]);
        }
        ASSERT_EQ(pids.size(), 2u) << "child, then parent:\n" << log;
        EXPECT_NE(pids[0], pids[1]);
        // The id in the probe's report is the child's, so finding the first logged id there proves
        // the order. The trailing space prevents a match on a longer id with the same leading
        // digits.
        EXPECT_NE(r.out.find("pid=" + pids[0] + " "), std::string::npos)
            << "the child finished first";
    }
}

TEST(RuntimeProcess, SlowLockHeldElsewhereWaits35SecondsThenExitsTemporarily) {
    TEMP_DIR dir;
    HELPER_CHILD holder = start_helper("hold_lock", {dir.file("dravo_lockfile")});
    // The probe must not start before the lock is held, or it could take the lock itself.
    ASSERT_EQ(read_line(holder.from_child, 10), "locked");
    // The 35-second wait would outlast the default timeout of 30.
    PROBE_RESULT r = run_probe(dir, {"driver", "finish", "0"}, 60);
    EXPECT_TRUE(r.exited_with(0)) << r.wait_status;
    EXPECT_GE(r.seconds, 34.9);
    EXPECT_LT(r.seconds, 45);
    EXPECT_EQ(r.out, "") << "start-up never returned";
    std::string log = read_text_file(dir.file("stderr.txt"));
    std::string code = std::to_string(RC_FCNTL);
    EXPECT_TRUE(std::regex_search(
        log, std::regex(std::string("^") + PREFIX + "Can't acquire lockfile \\(" + code +
                        "\\) - waiting 35s\n" + PREFIX + "Can't acquire lockfile \\(" + code +
                        "\\) - exiting\n$")))
        << log;
    EXPECT_EQ(read_text_file(dir.file("dravo_temporary_exit")), "600\nWaiting to acquire lock\n");
    EXPECT_TRUE(exists(dir, "dravo_lockfile")) << "another process's lock file stays";
    // The holder is released only now, after the checks, so the lock stayed taken for the whole
    // run. The 0 is hold_lock's own return value.
    EXPECT_EQ(finish_helper(holder, 10), 0);
}

TEST(RuntimeProcess, UnderDirectControlTheWorkerIsHeldWhileSuspendedAndStillExits) {
    TEMP_DIR dir;
    PROBE_RESULT r = run_probe(dir, {"default", "hold", "6"});
    EXPECT_TRUE(r.exited_with(6)) << r.wait_status;
    EXPECT_GE(r.seconds, 1.4);
    EXPECT_LT(r.seconds, 5);
    // Held from the first tick on: a few lines within 0.1 s, none after.
    double last = -1;
    size_t lines = 0;
    std::regex running("running ([0-9.]+)\n");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), running), end; it != end; ++it) {
        // Overwritten on each match, so it ends as the time of the last line printed.
        last = std::stod((*it)[1]);
        lines++;
    }
    // Needed beside the next check: with no lines at all, last would still be -1 and pass as below
    // 0.5.
    EXPECT_GE(lines, 1u) << r.out;
    EXPECT_LT(last, 0.5) << r.out;
}

// Both forms of the exit: the worker's, and the tick's, which finds the
// descendants and writes out the buffered output with direct calls only.
TEST(RuntimeProcess, ExitEndsDescendantsOnlyWhenAsked) {
    // Two ways of exiting, each with and without include_descendants; only the option may decide
    // whether the spawned child ends.
    struct CASE {
        const char* options;
        const char* action;
        bool ended;
    } cases[] = {{"descendants", "spawn-finish", true},
                 {"driver", "spawn-finish", false},
                 {"descendants", "spawn-exit-request", true},
                 {"driver", "spawn-exit-request", false}};
    for (const CASE& c : cases) {
        TEMP_DIR dir;
        PROBE_RESULT r = run_probe(dir, {c.options, c.action}, 10);
        EXPECT_TRUE(r.exited_with(0)) << c.action << " " << r.wait_status;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.out, m, std::regex("child=([0-9]+)\n"))) << r.out;
        int child = std::stoi(m[1]);
        // SIGTERM goes out during the exit; allow a moment for it to land.
        bool gone = wait_until(c.ended ? 5 : 0.5, [&] { return process_gone(child); });
        // For a child that should survive, this means it was still alive after the half-second
        // watch.
        EXPECT_EQ(gone, c.ended) << c.options << " " << c.action;
        // A surviving child is expected in two cases and possible after a failure; it must not
        // outlive the test.
        if (!gone) kill(child, SIGKILL);
        // Only this action leaves unflushed text behind, which the tick's exit has to write out
        // before the process ends.
        if (!strcmp(c.action, "spawn-exit-request")) {
            EXPECT_NE(r.out.find("left in the buffer\n"), std::string::npos) << r.out;
        }
    }
}

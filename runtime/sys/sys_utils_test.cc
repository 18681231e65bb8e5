// The operating-system helpers on real clocks and real children.
#include "runtime/sys/sys_utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "runtime/sys/raw_calls.h"
#include "tools/testing/testutil.h"
#include "xml/base/error_codes.h"

namespace {

// The return value becomes the exit status of the helper process: run with the argument "7", the
// child exits with 7. A missing argument makes at(0) throw.
int exit_helper(const std::vector<std::string>& args) {
    return std::stoi(args.at(0));
}
HELPER_REGISTRATION exit_with("exit", exit_helper);

// The read returns 0 only when no write end of the pipe is left open, so a test lets this helper
// go by closing child.to_child. A read error ends the loop too.
int wait_input_helper(const std::vector<std::string>&) {
    char c;
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
    return 0;
}
HELPER_REGISTRATION wait_input("wait-input", wait_input_helper);

// Uses a fifth of a second of CPU, then waits for its input to end and
// exits with status 4.
int spin_helper(const std::vector<std::string>&) {
    double used = 0;
    // The calls themselves use up the CPU time. A failing own_cpu_time ends the loop, which would
    // otherwise never reach 0.2.
    while (own_cpu_time(used) == 0 && used < 0.2) {
    }
    // Staying here keeps the helper alive after its CPU use, so a test can see it running for as
    // long as it holds the pipe open.
    wait_input_helper({});
    return 4;
}
HELPER_REGISTRATION spin("spin", spin_helper);

// In a process group of its own, so that a faulty guard would kill only
// this helper: exit status 0 when kill_process(0) is refused.
int kill_group_helper(const std::vector<std::string>&) {
    setpgid(0, 0);
    return kill_process(0) == RC_INVALID_PARAM ? 0 : 1;
}
HELPER_REGISTRATION kill_group("kill-group", kill_group_helper);

// Written from a signal handler, hence atomic. ALARMS resets it to 0, so a count belongs to the
// ALARMS object made last.
std::atomic<int> signals_seen{0};
void count_signal(int) {
    signals_seen++;
}

// SIGALRM without SA_RESTART, as the runtime's interval timer delivers it.
class ALARMS {
  public:
    ALARMS(double first, double interval) {
        struct sigaction sa = {};
        sa.sa_handler = count_signal;
        // The handler has to be in place before the timer is armed, because the default action of
        // SIGALRM ends the process.
        sigaction(SIGALRM, &sa, &old);
        signals_seen = 0;
        // The members of itimerval are the interval first, then the time to the first alarm. A
        // first of 0 leaves the timer off, and an interval of 0 gives a single alarm.
        itimerval it = {to_timeval(interval), to_timeval(first)};
        setitimer(ITIMER_REAL, &it, nullptr);
    }
    ~ALARMS() {
        itimerval off = {};
        // The timer is stopped before the old handler comes back; in the other order a late alarm
        // could meet the default action and end the test process.
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old, nullptr);
    }

  private:
    // Splits off the whole seconds and truncates the rest to microseconds, so tv_usec stays below
    // 1000000: 2.5 gives 2 and 500000. Meant for values of 0 or above.
    static timeval to_timeval(double s) {
        timeval tv;
        tv.tv_sec = static_cast<time_t>(s);
        tv.tv_usec = static_cast<suseconds_t>((s - tv.tv_sec) * 1e6);
        return tv;
    }
    struct sigaction old;
};

double timed_sleep(double x) {
    double t0 = wall_clock_time();
    sleep_seconds(x);
    return wall_clock_time() - t0;
}

TEST(SleepSeconds, ReturnsAtOnceForNothingToSleep) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // NaN compares false with everything, so a guard written as x <= 0 would let it through.
    // Infinity is above 0 and needs the separate check for finite values.
    for (double x : {0.0, -1.0, -1e300, nan, inf, -inf}) {
        EXPECT_LT(timed_sleep(x), 0.25) << x;
    }
}

TEST(SleepSeconds, SignalsDoNotShortenTheSleep) {
    struct CASE {
        double seconds, first_alarm, interval;
        int min_signals;
    } cases[] = {
        {0.1, 0, 0, 0},       // no signal at all
        {0.1, 0.03, 0, 1},    // cut once, then about 0.06 s more
        {2.5, 0.1, 0.1, 10},  // the runtime's alarms through 2 s, then 0.49 s
    };
    for (const CASE& c : cases) {
        ALARMS alarms(c.first_alarm, c.interval);
        double elapsed = timed_sleep(c.seconds);
        // Alarms every 0.1 s could come more than 20 times in 2.5 s; asking for 10 leaves room for
        // a loaded machine.
        EXPECT_GE(signals_seen, c.min_signals) << c.seconds;
        // The sleep may end 0.01 s early by contract; the other 0.001 s allows for the clock
        // readings.
        EXPECT_GE(elapsed, c.seconds - 0.011) << c.seconds;
        EXPECT_LT(elapsed, c.seconds + 0.5) << c.seconds;
    }
}

TEST(Clocks, WallClockAndStartOfDay) {
    double now = wall_clock_time();
    EXPECT_LT(std::fabs(now - static_cast<double>(time(nullptr))), 2.0);
    double day = start_of_day();
    // Exact comparison works here: whole seconds of this size have no rounding error in a double,
    // and epoch days are all 86400 s long.
    EXPECT_EQ(std::fmod(day, 86400.0), 0.0);
    // Midnight may pass between the two calls, which puts the start of the day slightly after now;
    // the margin of one second covers that.
    EXPECT_GE(now - day, -1.0);
    EXPECT_LT(now - day, 86400.0);
}

TEST(Clocks, OwnCpuTimeGrowsWithWork) {
    double before = -1, after = -1;
    ASSERT_EQ(own_cpu_time(before), 0);
    EXPECT_GE(before, 0);
    double deadline = wall_clock_time() + 10;
    // volatile keeps the compiler from dropping the loop, whose result nothing else uses.
    volatile double sink = 0;
    do {
        for (int i = 0; i < 1000000; i++) sink = sink + std::sqrt(static_cast<double>(i));
        ASSERT_EQ(own_cpu_time(after), 0);
    } while (after < before + 0.05 && wall_clock_time() < deadline);
    EXPECT_GE(after, before + 0.05);
}

// Blocks until pid has ended without collecting it.
void wait_until_ended(int pid) {
    siginfo_t info;
    // WNOWAIT leaves the ended child to be collected by the function under test. A failed
    // ASSERT_EQ returns from this helper only; the calling test goes on.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
}

TEST(Processes, EndedChildIsCollectedOnce) {
    HELPER_CHILD child = start_helper("exit", {"3"});
    // Without this wait the child might still be running, and process_running would rightly say
    // true.
    wait_until_ended(child.pid);
    EXPECT_FALSE(process_running(child.pid));
    int status;
    EXPECT_EQ(waitpid(child.pid, &status, WNOHANG), -1) << "already collected";
    EXPECT_FALSE(process_running(child.pid));
    finish_helper(child, 1);
}

TEST(Processes, RunningChildIsKilledAndWaitedFor) {
    // This helper cannot end by itself while to_child is open, so the SIGKILL seen in the status
    // must come from kill_process.
    HELPER_CHILD child = start_helper("wait-input", {});
    EXPECT_TRUE(process_running(child.pid));
    EXPECT_EQ(kill_process(child.pid), 0);
    int status = wait_for_process(child.pid);
    ASSERT_GE(status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_EQ(wait_for_process(child.pid), RC_NOT_FOUND);
    // Pid 1 exists but is no child of the test, which has to look the same as a child already
    // collected.
    EXPECT_EQ(wait_for_process(1), RC_NOT_FOUND);
    close(child.to_child);
    close(child.from_child);
}

TEST(Processes, CollectGivesStatusAndUsageOnceAndBlocksOnlyWhenAsked) {
    HELPER_CHILD child = start_helper("spin", {});
    int status = -1;
    struct rusage usage = {};
    EXPECT_EQ(collect_process(child.pid, false, status, usage), 0) << "still running";
    // The end of input lets the helper exit. The blocking collect must come after it, or parent
    // and child would wait for each other.
    close(child.to_child);
    ASSERT_EQ(collect_process(child.pid, true, status, usage), 1);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 4);
    // The helper goes on until it has measured 0.2 s; the bound is a little lower to allow for
    // differences in how the kernel accounts the time.
    EXPECT_GE(timeval_seconds(usage.ru_utime) + timeval_seconds(usage.ru_stime), 0.19);
    // Collected, it counts among the children's CPU.
    double user = -1, system = -1;
    EXPECT_EQ(children_cpu_time(user, system), 0);
    // Only a lower bound can be checked, since the total also holds children collected by earlier
    // tests in this process.
    EXPECT_GE(user + system, 0.19);
    for (int pid : {child.pid, 1}) {
        // Cleared in each round, so that an ECHILD left by the round before cannot satisfy the
        // check.
        errno = 0;
        EXPECT_EQ(collect_process(pid, false, status, usage), -1) << pid;
        EXPECT_EQ(errno, ECHILD) << pid;
    }
    close(child.from_child);
}

TEST(Processes, PidsNotAboveZeroTouchNoOtherChild) {
    HELPER_CHILD child = start_helper("exit", {"5"});
    // The child is now ended but not collected. A wait that passed 0 or -1 on to the kernel could
    // pick it up, and the wait for child.pid after the loop would then fail.
    wait_until_ended(child.pid);
    for (int pid : {0, -1}) {
        EXPECT_FALSE(process_running(pid)) << pid;
        EXPECT_EQ(wait_for_process(pid), RC_INVALID_PARAM) << pid;
        int st;
        struct rusage ru;
        errno = 0;
        EXPECT_EQ(collect_process(pid, true, st, ru), -1) << pid;
        EXPECT_EQ(errno, EINVAL) << pid;
    }
    // To the kernel a negative pid means a process group, here group 5.
    EXPECT_EQ(kill_process(-5), RC_INVALID_PARAM);
    // The ended child is still there to be collected.
    int status = wait_for_process(child.pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 5);
    close(child.to_child);
    close(child.from_child);

    HELPER_CHILD group = start_helper("kill-group", {});
    EXPECT_EQ(finish_helper(group, 10), 0);
}

// The pointers lead into the strings of words, so words must outlive the result and stay unchanged
// while it is in use. The null at the end is what exec needs to find the end of the list.
std::vector<char*> helper_argv(std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    return argv;
}

TEST(RunProgram, ExitStatusOfTheChild) {
    TEMP_DIR dir;
    std::vector<std::string> words = {"helper", "--helper=exit", "7"};
    std::vector<char*> argv = helper_argv(words);
    // A status is either the helper's own 7 or the errno of the step that failed in the child.
    // Executing a directory gives EACCES. With a missing working directory the chdir fails first,
    // so even an existing program ends with ENOENT.
    struct CASE {
        const char* directory;
        std::string file;
        int status;
    } cases[] = {
        {nullptr, self_exe(), 7},
        {dir.path().c_str(), self_exe(), 7},
        {nullptr, dir.file("no-such-program"), ENOENT},
        {nullptr, "exit", ENOENT},  // no path search
        {nullptr, dir.path(), EACCES},
        {"/no/such/dir", self_exe(), ENOENT},
    };
    for (const CASE& c : cases) {
        int pid = -1;
        // The result is 0 in the failing cases too: the fork succeeded, and a failed chdir or exec
        // shows only in the child's exit status.
        ASSERT_EQ(run_program(c.directory, c.file.c_str(), 0, argv.data(), 0, pid), 0);
        ASSERT_GT(pid, 0);
        int status = wait_for_process(pid);
        ASSERT_TRUE(WIFEXITED(status)) << c.file;
        EXPECT_EQ(WEXITSTATUS(status), c.status) << c.file;
    }
}

TEST(RunProgram, ChangesIntoTheDirectory) {
    TEMP_DIR dir;
    char expected[4096];
    // The cwd link gives a path without symbolic links, so the expected path has to be resolved
    // before the two can be compared.
    ASSERT_EQ(realpath(dir.path().c_str(), expected), expected);
    std::vector<std::string> words = {"sleep", "30"};
    std::vector<char*> argv = helper_argv(words);
    int pid = -1;
    ASSERT_EQ(run_program(dir.path().c_str(), "/bin/sleep", 0, argv.data(), 0, pid), 0);
    // The child has changed directory once its cwd link names the directory.
    std::string link = "/proc/" + std::to_string(pid) + "/cwd";
    char cwd[4096] = "";
    double deadline = wall_clock_time() + 10;
    // run_program returns right after the fork, possibly before the child has changed directory,
    // so the link is polled.
    while (wall_clock_time() < deadline) {
        ssize_t n = readlink(link.c_str(), cwd, sizeof cwd - 1);
        // readlink adds no terminating null, and the size passed to it leaves a byte for one. On
        // failure n is -1 and cwd becomes empty, which matches nothing.
        cwd[n > 0 ? n : 0] = 0;
        if (std::string(cwd) == expected) break;
        sleep_seconds(0.02);
    }
    EXPECT_STREQ(cwd, expected);
    EXPECT_EQ(kill_process(pid), 0);
    EXPECT_TRUE(WIFSIGNALED(wait_for_process(pid)));
}

TEST(RunProgram, CheckSeesAChildThatEndedAtOnce) {
    std::vector<std::string> words = {"helper", "--helper=exit", "0"};
    std::vector<char*> argv = helper_argv(words);
    int pid = 12345;
    double t0 = wall_clock_time();
    // The value of check only switches the wait on, and its length is fixed at 3 s. 0.5 also shows
    // that the value is not cut to an integer, which would make it 0 and switch the check off.
    EXPECT_EQ(run_program(nullptr, self_exe(), 0, argv.data(), 0.5, pid), RUN_PROGRAM_EXITED);
    EXPECT_GE(wall_clock_time() - t0, 2.98);
    EXPECT_EQ(pid, 12345) << "no pid is stored";
}

TEST(RunProgram, CheckLetsARunningChildThrough) {
    // Longer than the 3 s check, so the child is still running when run_program returns.
    std::vector<std::string> sleeper = {"sleep", "10"};
    std::vector<char*> sleep_argv = helper_argv(sleeper);
    int pid = -1;
    ASSERT_EQ(run_program(nullptr, "/bin/sleep", 0, sleep_argv.data(), 1, pid), 0);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(process_running(pid));
    EXPECT_EQ(kill_process(pid), 0);
    EXPECT_TRUE(WIFSIGNALED(wait_for_process(pid)));
}

TEST(WriteAll, WritesEverythingThroughShortWritesAndSignalsOrSaysItCouldNot) {
    // More than a pipe holds, read slowly while alarms interrupt the writes:
    // the writer sees short writes and EINTR.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string data(256 << 10, 0);
    // i * 7 alone repeats every 256 bytes. Adding the block number shifts the pattern by one every
    // 4096 bytes (byte 0 is 0, byte 4096 is 1), so a block lost or written twice is noticed.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 + i / 4096);
    std::string got;
    std::thread reader([&] {
        // The alarms are for the writer.
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) != 0) {
            if (n > 0) got.append(buf, static_cast<size_t>(n));
            if (n < 0 && errno != EINTR) break;
            // Slower than the alarms, so that they come while the writer
            // waits on a full pipe with nothing written yet.
            timespec pace = {0, 3000000};
            // At most 4096 bytes per 3 ms means at least 64 reads, about 0.19 s, for the whole 256
            // KiB, with an alarm due every millisecond.
            nanosleep(&pace, nullptr);
        }
    });
    {
        ALARMS alarms(0.001, 0.001);
        EXPECT_TRUE(raw::write_all(fds[1], data.data(), data.size()));
        EXPECT_GT(signals_seen.load(), 0);
    }
    // The reader stops only at end of file, so the write end has to be closed before the join.
    close(fds[1]);
    reader.join();
    close(fds[0]);
    // Compared as a bool so that a failure prints the size and not 256 KiB of data.
    EXPECT_TRUE(got == data) << got.size();

    struct sigaction ignore = {}, old;
    // With the default action, writing to a pipe without a reader would end the test process
    // before write could return EPIPE.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    errno = 0;
    EXPECT_FALSE(raw::write_text(fds[1], "no reader"));
    EXPECT_EQ(errno, EPIPE);
    close(fds[1]);
    sigaction(SIGPIPE, &old, nullptr);

    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    // Writes to /dev/full fail with ENOSPC; the check is left out where the device cannot be
    // opened.
    if (full >= 0) {
        errno = 0;
        EXPECT_FALSE(raw::write_all(full, "x", 1));
        EXPECT_EQ(errno, ENOSPC);
        close(full);
    }
}

TEST(LaunchProgram, QuietChildIsFoundOnPathAndHasItsStreamsOnDevNull) {
    // The shell's own descriptors, each checked against /dev/null by device
    // and inode; its exit status says which, if any, is not.
    std::vector<std::string> words = {
        "sh", "-c",
        "for fd in 0 1 2; do test /proc/$$/fd/$fd -ef /dev/null || exit $((10 + fd)); done"};
    std::vector<char*> argv = helper_argv(words);
    // A status of -1 stands for any nonzero exit status, because which of the test's own streams
    // are on /dev/null depends on how it was started.
    struct CASE {
        const char* file;
        bool search_path, quiet;
        int status;
    } cases[] = {
        {"sh", true, true, 0},
        {"/bin/sh", false, true, 0},
        {"sh", false, true, ENOENT},  // no "/" and no path search
        {"no-such-program-anywhere", true, true, ENOENT},
        {"sh", true, false, -1},  // the test's own streams
    };
    struct stat null_st, out_st;
    ASSERT_EQ(stat("/dev/null", &null_st), 0);
    ASSERT_EQ(fstat(STDOUT_FILENO, &out_st), 0);
    const bool own_output_is_null = out_st.st_dev == null_st.st_dev && out_st.st_ino == null_st.st_ino;
    for (const CASE& c : cases) {
        // The last case needs at least one stream that is not /dev/null. With standard input there
        // and output elsewhere, for example, the shell exits with 11.
        if (!c.quiet && own_output_is_null) continue;
        PROGRAM_START how;
        how.search_path = c.search_path;
        how.quiet = c.quiet;
        int pid = -1;
        ASSERT_EQ(launch_program(c.file, argv.data(), how, pid), 0);
        ASSERT_GT(pid, 0);
        int status = wait_for_process(pid);
        ASSERT_TRUE(WIFEXITED(status)) << c.file;
        if (c.status >= 0) {
            EXPECT_EQ(WEXITSTATUS(status), c.status) << c.file << " " << c.search_path;
        } else {
            EXPECT_NE(WEXITSTATUS(status), 0) << c.file;
        }
    }
}

// Starts a tied sleeper from a second thread, as the runtime's timer thread
// starts the graphics, prints its pid, and ends the whole process when its
// input ends.
int tied_start_helper(const std::vector<std::string>&) {
    int pid = -1;
    // pid is captured by reference from this function's stack. That holds because the function
    // never returns: it leaves through _exit.
    std::thread([&] {
        char name[] = "sleep", seconds[] = "30";
        char* argv[] = {name, seconds, nullptr};
        if (run_program(nullptr, "/bin/sleep", 0, argv, 0, pid, true) != 0) _exit(2);
        printf("%d\n", pid);
        // Standard output is a pipe here and so fully buffered, and _exit does not flush it;
        // without this the test would wait for a pid that never comes.
        fflush(stdout);
        // The thread has to stay alive, since a tied child is also killed when the thread that
        // started it ends.
        for (;;) pause();
    }).detach();
    char c;
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
    _exit(0);
}
HELPER_REGISTRATION tied_start("tied-start", tied_start_helper);

TEST(RunProgram, TiedChildEndsWithTheProcessThatStartedIt) {
    HELPER_CHILD helper = start_helper("tied-start", {});
    int pid = atoi(read_line(helper.from_child, 10).c_str());
    ASSERT_GT(pid, 0);
    // Shows that the sleeper was alive before the helper ended, so that its disappearance
    // afterwards means something.
    EXPECT_FALSE(process_gone(pid));
    EXPECT_EQ(finish_helper(helper, 10), 0);
    // The sleeper is a child of the helper, not of this process, so it cannot be waited for, only
    // polled. Untied it would live for 30 s, well past the 10 s allowed.
    EXPECT_TRUE(wait_until(10, [&] { return process_gone(pid); }));
}

// The pages are filled in, never their contents changed: what was written
// before stays, whatever the alignment of the range asked for.
TEST(PopulateMemory, KeepsWhatTheMemoryHolds) {
    const size_t size = 5 * 65536 + 123;
    std::vector<char> held(size);
    for (size_t i = 0; i < size; i++) held[i] = static_cast<char>(i * 7 + 1);
    // Begins 3 bytes in and stops 7 bytes before the end, so both ends may fall inside pages that
    // also hold data outside the range.
    populate_memory(held.data() + 3, size - 10);
    populate_memory(held.data(), 0);
    populate_memory(nullptr, 4096);
    for (size_t i = 0; i < size; i++) {
        ASSERT_EQ(held[i], static_cast<char>(i * 7 + 1)) << i;
    }
}

TEST(GaussianRandom, PairsFollowTheFormula) {
    // A fresh thread has no value left over from an earlier call.
    std::thread([] {
        // Seeding twice with the same value replays the same two draws, once for the expected
        // values and once for gaussian_random.
        srand(12345);
        double u1 = rand() / 2147483647.0;
        double u2 = rand() / 2147483647.0;
        double r = std::sqrt(-2 * std::log(u1));
        // The constant must have the same digits as the one in gaussian_random: EXPECT_DOUBLE_EQ
        // allows only a few units in the last place, so a more precise two pi would fail here.
        double a = 6.2831852 * u2;
        srand(12345);
        EXPECT_DOUBLE_EQ(gaussian_random(), r * std::cos(a));
        EXPECT_DOUBLE_EQ(gaussian_random(), r * std::sin(a));
    }).join();
}

TEST(GaussianRandom, MeanZeroDeviationOne) {
    srand(7);
    const int n = 200000;
    double sum = 0, squares = 0;
    for (int i = 0; i < n; i++) {
        double g = gaussian_random();
        // A draw of 0 taken straight into the logarithm would give an infinite value.
        ASSERT_TRUE(std::isfinite(g));
        sum += g;
        squares += g * g;
    }
    double mean = sum / n;
    // The standard error of the mean is 1 / sqrt(200000), about 0.0022, so 0.01 is more than four
    // times that. For the variance below it is about 0.0032 against 0.02.
    EXPECT_NEAR(mean, 0.0, 0.01);
    EXPECT_NEAR(squares / n - mean * mean, 1.0, 0.02);
}

TEST(AddUniqueString, AppendsOnlyNewStrings) {
    std::vector<std::string> list;
    // The empty string counts as a value like any other, case matters, and the order of first
    // appearance is kept.
    for (const char* s : {"a", "b", "a", "", "", "A", "b"}) add_unique_string(s, list);
    EXPECT_EQ(list, (std::vector<std::string>{"a", "b", "", "A"}));
}

TEST(UpdateAverage, Cases) {
    const double day = 86400, week = 7 * day;
    // An average_time of 0 marks a first report: 10 units over 2 days give 5 per day, and a report
    // at its own start time gives 0 where a division by no time would be needed. The half-life
    // case starts from 1e-9 so as not to count as a first report, and 100 decays to 50.
    struct CASE {
        const char* what;
        double now, start, work, half_life, average, average_time;
        double want_average;
    } cases[] = {
        {"first report sets the rate", 2 * day, 0, 10, week, 0, 0, 5},
        {"first report without work", 2 * day, 0, 0, week, 0, 0, 0},
        {"first report at its start time", 5, 5, 10, week, 0, 0, 0},
        {"one half life halves, then adds", week, 0, 0, week, 100, 1e-9, 50},
        {"work over one day", 10 * day, 0, 3, week, 0, 9 * day,
         (1 - std::exp(-day * std::log(2.0) / week)) * 3},
        {"no time passed", 100, 0, 2, week, 4, 100, 4 + 2 * std::log(2.0) * day / week},
        {"clock went back", 100, 0, 2, week, 4, 200, 4 + 2 * std::log(2.0) * day / week},
    };
    // With no time passed, or a clock that went back, work still counts, at the limit of the decay
    // formula: 2 units add 2 * ln 2 / 7, about 0.198, to the 4.
    for (const CASE& c : cases) {
        double average = c.average, average_time = c.average_time;
        update_average(c.now, c.start, c.work, c.half_life, average, average_time);
        // The tolerance is relative for large values but does not shrink to nothing when the
        // expected average is 0.
        EXPECT_NEAR(average, c.want_average, 1e-9 * (1 + std::fabs(c.want_average))) << c.what;
        // The time moves to now even when that is earlier than before, as in the last case, where
        // it goes from 200 to 100.
        EXPECT_EQ(average_time, c.now) << c.what;
    }
}

}  // namespace

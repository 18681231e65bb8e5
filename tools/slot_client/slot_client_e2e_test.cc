// The real wrapper in slots prepared as the client prepares them, with the
// test playing the client through the stand-in client's own channel code,
// and the slot_client program itself. The tasks are testprogs/slot_task.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fs/file_ops.h"
#include "runtime/sys/sys_utils.h"
#include "tools/slot_client/archive_testutil.h"
#include "tools/slot_client/client_session.h"
#include "tools/slot_client/job_check.h"
#include "tools/slot_client/slot_setup.h"
#include "tools/slot_client/svg_testutil.h"
#include "tools/slot_client/wrapper_process.h"
#include "tools/testing/testutil.h"
#include "wrapper/job.h"

namespace {

// Runs the real wrapper against real tasks and checks what a client sees, in wall-clock time, so
// the tests take seconds. JOB_RUN makes a job directory, prepares a slot, starts the wrapper and
// plays the client from inside the test: job() comes first, then start(), and play() must go on
// turning for heartbeats, requests and status messages to move. CLIENT_RUN instead starts the
// slot_client program and judges it by its output and exit code, with a JOB_RUN lending only its
// directories. CHECKED_RUN joins the two with the job check, so that the check's verdict can be
// held against what the run really did.
const char* const TASK = "<application>slot_task</application>\n";

// Both arguments go into the XML as they are, so markup characters in them must already be
// escaped. more lands inside the task element, after the command line, which is where weights,
// limits and file names belong.
std::string task(const std::string& command, const std::string& more = "") {
    return "<task>\n" + std::string(TASK) + "<command_line>" + command + "</command_line>\n" +
           more + "</task>\n";
}

// Owns the temporary directory, the slot and the processes of one job. A failed ASSERT in job() or
// start() returns from that method only and the test body goes on, so tests check a pid or an exit
// code afterwards. Tests of the slot_client program use root and job_dir and never call start(),
// which leaves pid at -1.
class JOB_RUN {
  public:
    // The root is resolved first because tests compare paths printed by slot_client with strings
    // built from root; a symbolic link in the temporary path could make the two differ. The checks
    // are EXPECT since gtest's ASSERT cannot return from a constructor.
    JOB_RUN() : root(realpath_of(dir.path())), job_dir(root + "/job") {
        EXPECT_EQ(mkdir(job_dir.c_str(), 0755), 0);
        EXPECT_EQ(copy_file(SLOT_TASK_EXE, (job_dir + "/slot_task").c_str()), 0);
    }
    // Cleans up after a test that stopped early. The guard matters: with pid at -1, kill(-pid)
    // would address process 1, and with 0 the test's own group.
    ~JOB_RUN() {
        if (pid > 0) {
            kill(-pid, SIGKILL);
            wait_child(pid, 5);
        }
        // Tasks are signalled one by one as well, since the signal to the wrapper's group misses a
        // task that is in another group.
        for (int p : task_pids) kill(p, SIGKILL);
    }

    // Writes job.xml with the outer element added, so body is only what stands inside job_desc. It
    // must run before the slot is set up from job_dir.
    void job(const std::string& body) {
        ASSERT_TRUE(write_text_file(job_dir + "/job.xml", "<job_desc>\n" + body + "</job_desc>\n"));
    }
    void start(bool mmap, int client_pid = 0) {
        SLOT_SETUP_OPTIONS options;
        options.job_dir = job_dir;
        options.root = root;
        options.use_mmap = mmap;
        options.client_pid = client_pid;
        // The wrapper watches the client in one of two ways: with no client pid it is fed
        // heartbeats by play(), and with one the test sends none, so that only the death of that
        // process can be noticed.
        state.heartbeats = client_pid == 0;
        std::string error;
        ASSERT_EQ(setup_slot(options, slot, error), 0) << error;
        ASSERT_EQ(start_wrapper(slot.slot_dir, WRAPPER_EXE, {}, pid), 0);
        // Zero point of the client's clock: play() passes the seconds since this moment, and
        // last_heartbeat in the state is counted from it too.
        started = wall_clock_time();
    }
    // One round of the client: heartbeats, queued control, status drained.
    void play() {
        // Requests queued by send() go out here, so a request has no effect until a later round.
        exchange_messages(*slot.segment, wall_clock_time() - started, state);
        char text[MESSAGE_CHANNEL_SIZE];
        // Takes at most one status message a round, in the order of arrival. Rounds must therefore
        // come more often than the wrapper reports if none is to be left waiting.
        if (channel_receive(slot.segment->status_out, text)) messages.push_back(text);
    }
    // Plays the client until cond holds or seconds pass; false on timeout.
    bool play_until(double seconds, const std::function<bool()>& cond) {
        // The round comes before cond, so cond judges the state after the newest exchange.
        // seconds_until gives the time taken, or a negative number on timeout. A cond that returns
        // false throughout makes this a plain wait that keeps the heartbeats going.
        return seconds_until(seconds, [&] {
                   play();
                   return cond();
               }) >= 0;
    }
    void send(CONTROL_REQUEST r) { state.queued.push_back(r); }
    // The pid the n-th task of the job wrote into file, once it has.
    int task_pid(const std::string& file, double seconds = 10) {
        std::string text;
        // Plays on while waiting, since a wrapper left without heartbeats would end the job. On
        // timeout text is still empty and callers find out by asserting that the pid is above 0.
        play_until(seconds, [&] {
            text = read_text_file(slot.slot_dir + "/" + file);
            return !text.empty();
        });
        int p = pid_from_text(text);
        // Remembered for the destructor, so a task does not outlive a failed test.
        if (p > 0) task_pids.push_back(p);
        return p;
    }
    // The wrapper's exit code while the client plays on; -1 on timeout.
    int finish(double seconds) {
        int status = 0;
        // The exit is polled with WNOHANG rather than waited for, because a blocking wait would
        // stop the heartbeats and the wrapper might then end for that reason instead of the one
        // under test.
        bool ended = play_until(seconds, [&] { return waitpid(pid, &status, WNOHANG) == pid; });
        if (!ended) return -1;
        // The process has been collected, so its number may be given to another one; -1 keeps the
        // destructor from signalling it.
        pid = -1;
        ended_at = wall_clock_time();
        // One more round picks up a status message written between the last round and the exit,
        // such as the final fraction of 1.
        play();
        // An end by signal is told apart from an exit code as a shell does it: SIGKILL, signal 9,
        // gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    bool slot_has(const std::string& name) const {
        return access((slot.slot_dir + "/" + name).c_str(), F_OK) == 0;
    }
    std::string log() const { return read_text_file(slot.slot_dir + "/stderr.txt"); }

    static std::string realpath_of(const std::string& path) {
        char buf[PATH_MAX];
        // Falls back to the path as given when it cannot be resolved.
        return realpath(path.c_str(), buf) ? buf : path;
    }

    // Must stay the first member: root is initialised from it and job_dir from root, in the order
    // of declaration. It is also destroyed last, after the destructor's body has stopped the
    // processes working in it.
    TEMP_DIR dir;
    std::string root, job_dir;
    SLOT slot;
    // Shared by send(), which fills its queue, and play(), which hands it to the exchange; a test
    // may also switch its heartbeats off in the middle of a run.
    SESSION_STATE state;
    std::vector<std::string> messages;
    std::vector<int> task_pids;
    // The wrapper's pid while it runs and is not yet collected, otherwise -1.
    int pid = -1;
    double started = 0, ended_at = 0;
};

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search goes on one character after each match, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// The form printf gives with %e: one digit, six decimals, a sign and a two-digit exponent, as in
// 7.500000e-01.
const char NUMBER[] = "[0-9]\\.[0-9]{6}e[-+][0-9]{2}";

TEST(WrapperWithClient, StatusMessagesCarryTheWeightedFractionInBothRegions) {
    for (bool mmap : {false, true}) {
        JOB_RUN run;
        // The weights 1, 1 and 2 add up to 4. With the first two tasks done and the third
        // reporting 0.5, the job stands at (1 + 1 + 2 * 0.5) / 4 = 0.75, the fraction looked for
        // below.
        run.job(
            task("work p0.txt 0", "<weight>1</weight>\n") +
            task("work p1.txt 0", "<weight>1</weight>\n") +
            task("work p2.txt 4 f2.txt 0.5",
                 "<weight>2</weight>\n<fraction_done_filename>f2.txt</fraction_done_filename>\n"));
        run.start(mmap);
        EXPECT_EQ(run.finish(30), 0) << run.log();
        EXPECT_TRUE(run.slot_has("dravo_finish_called"));
        ASSERT_FALSE(run.messages.empty())
            << "no status message: the wrapper must report its progress through "
               "dravo_report_progress";
        // Used with regex_match, so the whole message must be these three elements in this order,
        // with nothing before or after them.
        std::regex while_third(std::string("<current_cpu_time>") + NUMBER +
                               "</current_cpu_time>\n<checkpoint_cpu_time>" + NUMBER +
                               "</checkpoint_cpu_time>\n<fraction_done>7\\.500000e-01"
                               "</fraction_done>\n");
        // It is enough that one message shows 0.75, since when the reports fall within the third
        // task is not fixed.
        bool three_quarters = false;
        for (const std::string& m : run.messages) {
            EXPECT_TRUE(status_message_well_formed(m.c_str())) << m;
            three_quarters = three_quarters || std::regex_match(m, while_third);
        }
        EXPECT_TRUE(three_quarters) << "mmap " << mmap << ", last: " << run.messages.back();
        // The last message is the one finish() may have fetched after the exit; it has to show the
        // whole job done.
        EXPECT_NE(run.messages.back().find("<fraction_done>1.000000e+00</fraction_done>\n"),
                  std::string::npos)
            << run.messages.back();
        // One report a poll (a second) and one as each of the three tasks
        // ends; about four seconds of the third task.
        EXPECT_GE(run.messages.size(), 3u);
        // The 1 allows for a poll at either end of the span and the 3 for the task ends. A run of
        // 4.2 seconds may thus bring at most 8 messages.
        EXPECT_LE(static_cast<double>(run.messages.size()), run.ended_at - run.started + 1 + 3);
    }
}

TEST(WrapperWithClient, SuspendAndResumeReachTheTaskWithinAPoll) {
    JOB_RUN run;
    run.job(task("work pids.txt 60"));
    run.start(false);
    // Waiting for the task's own pid file makes sure the task is running before the first request
    // goes out.
    int task = run.task_pid("pids.txt");
    ASSERT_GT(task, 0);
    // The second round shows that a resumed task can be suspended again.
    for (int round = 0; round < 2; round++) {
        run.send(REQUEST_SUSPEND);
        // The letter T is the state Linux gives a stopped process. The wait of 3 seconds is longer
        // than the 1.5 allowed, so a late stop and a missing one fail with different messages.
        double t = seconds_until(3, [&] {
            run.play();
            return process_state(task) == 'T';
        });
        // Needed beside the upper bound, which a timeout's negative value would pass.
        EXPECT_GE(t, 0) << "never stopped";
        EXPECT_LT(t, 1.5);
        run.send(REQUEST_RESUME);
        t = seconds_until(3, [&] {
            run.play();
            // Anything but T will do, as a task that was continued may be found running or
            // sleeping.
            return process_state(task) != 'T';
        });
        EXPECT_GE(t, 0) << "never continued";
        EXPECT_LT(t, 1.5);
    }
    // The task would work for 60 seconds, so an end within 15 is the work of the request.
    run.send(REQUEST_QUIT);
    EXPECT_EQ(run.finish(15), 0) << run.log();
}

TEST(WrapperWithClient, QuitAndAbortEndTheJobWithStatusZeroInBothRegions) {
    struct CASE {
        CONTROL_REQUEST request;
        bool mmap;
    } cases[] = {
        {REQUEST_QUIT, false}, {REQUEST_ABORT, false}, {REQUEST_QUIT, true}, {REQUEST_ABORT, true}};
    for (const CASE& c : cases) {
        JOB_RUN run;
        run.job(task("work pids.txt 60"));
        run.start(c.mmap);
        int task = run.task_pid("pids.txt");
        // A request sent before the task exists would not show that a running task is ended.
        ASSERT_GT(task, 0);
        run.send(c.request);
        EXPECT_EQ(run.finish(15), 0) << control_text(c.request) << run.log();
        EXPECT_TRUE(process_gone(task)) << control_text(c.request);
        // Exit status 0 alone does not tell a stopped job from a finished one; the missing marker
        // does.
        EXPECT_FALSE(run.slot_has("dravo_finish_called")) << control_text(c.request);
    }
}

TEST(WrapperWithClient, ASuspendedTasksTimeLimitDoesNotAdvance) {
    JOB_RUN run;
    run.job(task("work pids.txt 60", "<time_limit>3</time_limit>\n"));
    run.start(false);
    int task = run.task_pid("pids.txt");
    ASSERT_GT(task, 0);
    // Taken once the task is already running, so a little of its 3 seconds may have been used
    // before this moment.
    double from = wall_clock_time();
    run.send(REQUEST_SUSPEND);
    // Keeps the task suspended for 5 seconds, longer than its limit of 3, with the heartbeats
    // going on.
    run.play_until(5, [] { return false; });
    EXPECT_FALSE(process_gone(task)) << "ended by its limit while suspended";
    run.send(REQUEST_RESUME);
    EXPECT_EQ(run.finish(15), 0) << run.log();
    // If suspended seconds counted, the limit would already be over at the resume and the job
    // would end about 5 seconds after from. Left out of the count, most of the 3 seconds are still
    // to run, so the end comes near 8; the 6 lies between the two.
    EXPECT_GT(run.ended_at - from, 5 + 1) << "the limit counted suspended seconds";
    EXPECT_TRUE(process_gone(task));
}

TEST(WrapperWithClient, MultiProcessSuspensionReachesADaemon) {
    JOB_RUN run;
    // The first task is marked as a daemon and the second carries the multi_process flag, so the
    // job must stop a process other than its current task.
    run.job(task("work daemon.txt 60", "<daemon/>\n") +
            task("work pids.txt 60", "<multi_process/>\n"));
    run.start(true);
    int daemon = run.task_pid("daemon.txt");
    int task = run.task_pid("pids.txt");
    ASSERT_GT(daemon, 0);
    ASSERT_GT(task, 0);
    run.send(REQUEST_SUSPEND);
    // Both must be stopped at the same moment; the two being stopped one after the other would not
    // pass.
    EXPECT_TRUE(run.play_until(
        3, [&] { return process_state(daemon) == 'T' && process_state(task) == 'T'; }))
        << process_state(daemon) << process_state(task);
    run.send(REQUEST_RESUME);
    EXPECT_TRUE(run.play_until(
        3, [&] { return process_state(daemon) != 'T' && process_state(task) != 'T'; }));
    run.send(REQUEST_QUIT);
    EXPECT_EQ(run.finish(20), 0) << run.log();
    // The daemon would work for 60 seconds by itself, so its absence shows that the end of the job
    // took it along.
    EXPECT_TRUE(process_gone(daemon));
}

TEST(WrapperWithClient, AClientProcessThatDiesIsNoticedWithinTenSeconds) {
    pid_t client = start_idle_child();
    JOB_RUN run;
    run.job(task("work pids.txt 60"));
    // Giving a client pid turns the played heartbeats off, so the log line below can come only
    // from the lost process.
    run.start(false, client);
    int task = run.task_pid("pids.txt");
    ASSERT_GT(task, 0);
    kill(client, SIGKILL);
    // The killed child has to be collected: until then it remains as a zombie whose pid still
    // exists, and a probe of that pid would find it.
    waitpid(client, nullptr, 0);
    // Noticed at the next probe (every 10 s); the job then ends its task.
    double noticed = seconds_until(15, [&] {
        return run.log().find(" DRAVO client no longer exists - exiting\n") != std::string::npos;
    });
    EXPECT_GE(noticed, 0) << run.log();
    // The probe's hundred ticks run a little over ten seconds on a loaded
    // machine, and under the sanitizers more.
    EXPECT_LT(noticed, 12);
    EXPECT_EQ(run.finish(15), 0) << run.log();
    EXPECT_TRUE(process_gone(task));
    EXPECT_FALSE(run.slot_has("dravo_finish_called"));
}

TEST(WrapperWithClient, SlowHeartbeatsThatStopEndTheJobAfterThirtySeconds) {
    JOB_RUN run;
    // A task that ignores SIGTERM: the job takes its grace period to end,
    // and the line that says why is written once all the same.
    run.job(
        "<task><application>/bin/sh</application><command_line>-c \"trap '' TERM; "
        "echo $$ > pids.txt; exec sleep 90\"</command_line></task>\n");
    run.start(false);
    // The shell writes its own pid and then becomes sleep through exec, which keeps the pid. An
    // ignored signal stays ignored across exec, so the sleep ignores SIGTERM as well.
    ASSERT_GT(run.task_pid("pids.txt"), 0);
    // Two seconds of normal heartbeats, so that the wrapper loses a client it has already heard
    // from.
    run.play_until(2, [] { return false; });
    // Only the heartbeats stop. The rounds below go on reading the status messages, so silence is
    // the one thing that changes for the wrapper.
    run.state.heartbeats = false;
    // last_heartbeat counts from the start of the run; adding started puts it on the same clock as
    // the time measured below.
    double last = run.started + run.state.last_heartbeat;
    // Noticed on the first whole second 300 ticks after the last heartbeat
    // was read; the job then ends its task.
    double noticed = seconds_until(40, [&] {
        run.play();
        return run.log().find(" No heartbeat from client for 30 sec - exiting\n") !=
               std::string::npos;
    });
    ASSERT_GE(noticed, 0) << run.log();
    double after = wall_clock_time() - last;
    // 300 ticks of a tenth of a second make 30 seconds. The lower bound leaves one tick of slack,
    // and the upper one leaves room for the wait to the next whole second.
    EXPECT_GT(after, 29.9);
    EXPECT_LT(after, 32);
    EXPECT_EQ(run.finish(30), 0) << run.log();
    EXPECT_FALSE(run.slot_has("dravo_finish_called"));
    std::string log = run.log();
    EXPECT_EQ(count_of(log, " No heartbeat from client for 30 sec - exiting\n"), 1u) << log;
    // The signal's name in the log proves that the grace period ran out, without which the single
    // log line above would not have been tested over a long end.
    EXPECT_NE(log.find("SIGKILL"), std::string::npos) << "the task did not hold out\n" << log;
}

TEST(WrapperWithClient, GraphicsProgramIsStartedAndStoppedOnRequest) {
    JOB_RUN run;
    // The graphics program must lie in the job directory before start() sets up the slot. It is
    // the same test program under another name.
    ASSERT_EQ(copy_file(SLOT_TASK_EXE, (run.job_dir + "/graphics_app").c_str()), 0);
    run.job(task("work pids.txt 60"));
    run.start(false);
    SHARED_SEGMENT& seg = *run.slot.segment;
    char reply[MESSAGE_CHANNEL_SIZE];
    // Waits for one answer while playing the client and leaves it in reply, overwriting the one
    // before. Each answer must be compared before the next call.
    auto next_reply = [&] {
        return run.play_until(3, [&] { return channel_receive(seg.graphics_out, reply); });
    };
    // This first message comes without a request having been sent.
    ASSERT_TRUE(next_reply());
    EXPECT_STREQ(reply, "<mode_hide_graphics/>") << "graphics became available";
    std::string graphics_log = run.slot.slot_dir + "/graphics.log";

    ASSERT_TRUE(channel_send(seg.graphics_in, "<mode_window/>\n<display>:0</display>\n"));
    ASSERT_TRUE(next_reply());
    EXPECT_STREQ(reply, "<mode_window/>");
    // Two modes in one message get a single answer, for the full-screen one. The window instance
    // started before goes on running beside it.
    ASSERT_TRUE(channel_send(seg.graphics_in, "<mode_window/>\n<mode_fullscreen/>\n"));
    ASSERT_TRUE(next_reply());
    EXPECT_STREQ(reply, "<mode_fullscreen/>");
    std::string started;
    // Both instances write a line to the same log, and in no promised order, so the pids are read
    // once two lines are there.
    run.play_until(5, [&] {
        started = read_text_file(graphics_log);
        return std::count(started.begin(), started.end(), '\n') == 2;
    });
    std::smatch m;
    // Digits directly before the line's end match only the instance started without arguments: in
    // "41 --fullscreen" followed by "40", the full-screen line ends in letters and the match is
    // 40.
    ASSERT_TRUE(std::regex_search(started, m, std::regex("([0-9]+)\n")))
        << "the window instance has no arguments:\n"
        << started;
    int window = std::stoi(m[1]);
    ASSERT_TRUE(std::regex_search(started, m, std::regex("([0-9]+) --fullscreen\n"))) << started;
    int fullscreen = std::stoi(m[1]);
    // Handed to the destructor, so that neither instance is left on the machine when a later step
    // fails.
    run.task_pids = {window, fullscreen};

    // Hide stops the full-screen instance first, then the window.
    ASSERT_TRUE(channel_send(seg.graphics_in, "<mode_hide_graphics/>"));
    ASSERT_TRUE(next_reply());
    EXPECT_STREQ(reply, "<mode_hide_graphics/>");
    EXPECT_TRUE(run.play_until(2, [&] { return process_gone(fullscreen); }));
    EXPECT_FALSE(process_gone(window));
    // One request to hide stops one instance, so the window needs a second one.
    ASSERT_TRUE(channel_send(seg.graphics_in, "<mode_hide_graphics/>"));
    ASSERT_TRUE(next_reply());
    EXPECT_TRUE(run.play_until(2, [&] { return process_gone(window); }));

    run.send(REQUEST_QUIT);
    EXPECT_EQ(run.finish(15), 0) << run.log();
}

// The slot_client program, its output read through a pipe (not a terminal).
struct CLIENT_RUN {
    int pid = -1;
    // The reading end of the program's output, or the master of a terminal; finish() closes it.
    int out = -1;
    // Everything read so far. It only grows, so read_until() can also be satisfied by output that
    // came earlier.
    std::string text;

    void start(const std::vector<std::string>& args) {
        std::vector<std::string> argv{SLOT_CLIENT_EXE};
        argv.insert(argv.end(), args.begin(), args.end());
        PROGRAM_OPTIONS o;
        o.pipe_output = true;
        o.own_group = true;  // a group of its own, as a terminal's job is
        HELPER_CHILD child = start_program(argv, o);
        ASSERT_GT(child.pid, 0);
        pid = child.pid;
        out = child.from_child;
    }
    // Appends what the program writes within 0.1 s; false at the end of its output.
    bool read_some() {
        pollfd p = {out, POLLIN, 0};
        // No output yet, or a wait broken by a signal, is not the end; the callers' deadlines keep
        // such rounds from going on for ever.
        if (poll(&p, 1, 100) <= 0) return true;
        char buf[4096];
        ssize_t n = read(out, buf, sizeof buf);
        // A pipe ends with a read of 0, while the master of a terminal gives an error once its
        // last user has closed it; both count as the end.
        if (n <= 0) return false;
        text.append(buf, static_cast<size_t>(n));
        return true;
    }
    // Reads output until it holds what, or the end, or seconds pass.
    bool read_until(const std::string& what, double seconds) {
        double end = wall_clock_time() + seconds;
        // The deadline is looked at before each read, so the wait may run over by about a tenth of
        // a second, the longest a poll takes.
        while (text.find(what) == std::string::npos && wall_clock_time() < end && read_some()) {
        }
        // Searched once more, since the text may have come with the last piece read before the end
        // or the deadline.
        return text.find(what) != std::string::npos;
    }
    // Reads to the end of the output, then collects the exit code.
    int finish(double seconds) {
        // The output is drained before the wait, because a program blocked on a full pipe could
        // not exit.
        double end = wall_clock_time() + seconds;
        while (wall_clock_time() < end && read_some()) {
        }
        close(out);
        int status = wait_child(pid, 5);
        // An end by signal and a wait without result both give -1, so unlike JOB_RUN's finish()
        // this does not say which signal it was.
        return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST(SlotClient, RunsAJobWithSuspendAndResumeAndReportsTheOutputArchive) {
    for (bool mmap : {false, true}) {
        JOB_RUN run;
        // The task writes result.txt, which the archive's pattern must pick up; the report is
        // later expected to list it as the only entry.
        run.job(task("work pids.txt 3 frac.txt 0.5 result.txt",
                     "<fraction_done_filename>frac.txt</fraction_done_filename>\n") +
                "<zip_output>\n<zipfilename>out.zip</zipfilename>\n"
                "<filename>result\\.txt</filename>\n</zip_output>\n");
        CLIENT_RUN client;
        std::vector<std::string> args = {"run",         run.job_dir, "--root",       run.root,
                                         "--wrapper",   WRAPPER_EXE, "--suspend-at", "1",
                                         "--resume-at", "2"};
        if (mmap) args.push_back("--mmap");
        client.start(args);
        EXPECT_EQ(client.finish(40), 0) << client.text;
        const std::string& t = client.text;
        EXPECT_NE(t.find(mmap ? "(mapped file dravo_mmap_file)" : "(System V segment key 0x"),
                  std::string::npos)
            << t;
        EXPECT_NE(t.find("s sent <suspend/>\n"), std::string::npos) << t;
        EXPECT_NE(t.find("s sent <resume/>\n"), std::string::npos) << t;
        EXPECT_NE(t.find("Result: exit status 0 with dravo_finish_called: the job finished\n"),
                  std::string::npos)
            << t;
        EXPECT_NE(t.find("dravo_finish_called: present\n"), std::string::npos) << t;
        EXPECT_TRUE(std::regex_search(t, std::regex("Output archive out.zip \\(.*/out.zip\\), 1 "
                                                    "entries:\n  result.txt \\([0-9]+ bytes\\)\n")))
            << t;
        EXPECT_TRUE(
            std::regex_search(t, std::regex("Status messages read: [0-9]+, malformed: 0\n")))
            << t;
        EXPECT_NE(t.find("Slot directory: " + run.root + "/slots/"), std::string::npos) << t;
    }
}

TEST(SlotClient, InterruptQuitsTheJobAndRemovesTheSegment) {
    JOB_RUN run;
    run.job(task("work pids.txt 60"));
    CLIENT_RUN client;
    client.start({"run", run.job_dir, "--root", run.root, "--wrapper", WRAPPER_EXE});
    // Once this text has been read, the line naming the slot and the key is complete, and the
    // pattern below can be matched against it.
    ASSERT_TRUE(client.read_until("; starting", 10)) << client.text;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        client.text, m, std::regex("Slot (.*) prepared \\(System V segment key 0x([0-9a-f]+)\\)")))
        << client.text;
    // Copied at once, because the match points into client.text, and reading more output may move
    // that text.
    std::string slot_dir = m[1];
    // The 0x stands outside the captured group and base 16 is given instead: 1f is read as 31.
    key_t key = static_cast<key_t>(std::stoul(m[2], nullptr, 16));
    // Shows that the key was read correctly; otherwise the segment's absence after the run would
    // prove nothing.
    EXPECT_TRUE(shmem_segment_exists(key));
    int task = 0;
    // Plain waiting is enough here, as the slot_client program itself plays the client.
    seconds_until(10, [&] {
        task = pid_from_text(read_text_file(slot_dir + "/pids.txt"));
        return task > 0;
    });
    ASSERT_GT(task, 0);
    run.task_pids.push_back(task);
    // As a terminal's Ctrl-C: the whole foreground group.
    kill(-client.pid, SIGINT);
    EXPECT_EQ(client.finish(20), 0) << client.text;
    EXPECT_FALSE(shmem_segment_exists(key));
    EXPECT_TRUE(process_gone(task));
    EXPECT_NE(client.text.find("without dravo_finish_called"), std::string::npos) << client.text;
}

TEST(SlotClient, ATaskThatShrinksTheMappedFileLeavesTheClientToReport) {
    JOB_RUN run;
    // The task cuts the mapped file to length 0. Touching a page beyond the end of a mapped file
    // raises SIGBUS, which would kill a client that did not handle it.
    run.job(
        "<task><application>/bin/sh</application><command_line>-c ': > dravo_mmap_file; "
        "exec sleep 60'</command_line></task>\n");
    CLIENT_RUN client;
    client.start({"run", run.job_dir, "--root", run.root, "--wrapper", WRAPPER_EXE, "--mmap"});
    // The wrapper sees the region gone within a second or two and ends the
    // job as for a lost client; the client is still there to say so.
    EXPECT_EQ(client.finish(40), 0) << client.text;
    EXPECT_NE(client.text.find("without dravo_finish_called"), std::string::npos) << client.text;
}

TEST(SlotClient, CheckPrintsOneLineAFindingAndSetsItsStatus) {
    TEMP_DIR dir;
    std::string job_dir = dir.file("job");
    ASSERT_EQ(mkdir(job_dir.c_str(), 0755), 0);
    // Runs the check command with both output streams in one pipe and returns its exit code, or -1
    // when a signal ended it.
    auto check = [&](const std::vector<std::string>& args, std::string& out) {
        std::vector<std::string> argv{SLOT_CLIENT_EXE, "check"};
        argv.insert(argv.end(), args.begin(), args.end());
        PROGRAM_OPTIONS o;
        o.pipe_output = true;
        o.merge_stderr = true;
        HELPER_CHILD child = start_program(argv, o);
        // Reads to the end before waiting, so that a long report cannot fill the pipe and hold the
        // program back.
        out = read_until_end(child.from_child, 20);
        close(child.from_child);
        int status = wait_child(child.pid, 5);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    std::string out;
    ASSERT_TRUE(write_text_file(job_dir + "/job.xml",
                                "<job_desc>\n<task>\n<application>missing</application>\n"
                                "</task>\n</job_desc>\n"));
    EXPECT_EQ(check({job_dir}, out), 1);
    // The whole output is compared. The 3 is the line of the application element in the text
    // written above, after job_desc and task.
    EXPECT_EQ(out, job_dir +
                       "/job.xml:3: error: <application>: missing is not in the job "
                       "directory\n" +
                       job_dir + "/job.xml: 1 error, 0 warnings\n");

    // A job that can run but whose output pattern fits no file: a warning by itself leaves the
    // status at 0, and --strict turns it into 1.
    ASSERT_TRUE(write_text_file(job_dir + "/job.xml",
                                "<job_desc><task><application>/bin/true</application></task>"
                                "<zip_output><zipfilename>o.zip</zipfilename>"
                                "<filename>x$</filename></zip_output></job_desc>\n"));
    EXPECT_EQ(check({job_dir}, out), 0) << out;
    EXPECT_NE(out.find(": warning: <filename>: output pattern x$ matches no file"),
              std::string::npos)
        << out;
    EXPECT_EQ(check({"--strict", job_dir}, out), 1) << out;

    // A job directory that does not exist counts as a finding, with status 1 and a single line; a
    // missing argument is wrong usage, with status 2.
    EXPECT_EQ(check({job_dir + "/none"}, out), 1);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(check({}, out), 2);
}

TEST(SlotClient, TimelineHoldsWhatTheClientReadAndSawHappen) {
    JOB_RUN run;
    run.job(task("checkpoint ck.txt frac1.txt 0.5",
                 "<checkpoint_filename>ck.txt</checkpoint_filename>\n"
                 "<fraction_done_filename>frac1.txt</fraction_done_filename>\n") +
            task("work pids.txt 2 frac2.txt 0.5",
                 "<fraction_done_filename>frac2.txt</fraction_done_filename>\n"));
    std::string svg_path = run.root + "/timeline.svg";
    CLIENT_RUN client;
    client.start({"run", run.job_dir, "--root", run.root, "--wrapper", WRAPPER_EXE, "--suspend-at",
                  "1", "--resume-at", "2", "--timeline", svg_path});
    ASSERT_EQ(client.finish(40), 0) << client.text;
    EXPECT_NE(client.text.find("Timeline: " + svg_path + "\n"), std::string::npos) << client.text;

    SVG_CONTENT svg = read_svg(read_text_file(svg_path));
    ASSERT_EQ(svg.problem, "");
    // The first description holds the fraction done as pairs of time and value, which are parsed
    // below.
    ASSERT_EQ(svg.descs.size(), 3u);
    std::vector<std::pair<double, double>> fraction;
    ASSERT_TRUE(parse_pairs(svg.descs[0], fraction)) << svg.descs[0];
    // Every value the client read is in its progress lines, which it
    // prints at each change of the fraction done.
    std::set<std::string> drawn, printed;
    // Drawn and printed values are compared as sets of texts with one decimal, so neither times
    // nor repeats matter. A drawn 0.25 becomes 25.0, as the progress line shows it.
    for (const auto& p : fraction) {
        char pct[16];
        snprintf(pct, sizeof pct, "%.1f", p.second * 100);
        drawn.insert(pct);
    }
    // The newline is matched explicitly because ^ may stand only for the start of the whole text.
    // The pattern wants a state word, the percentage and then the processor time, so other lines
    // with a percent sign do not count.
    std::regex shown("(?:^|\n)[a-z]+ +([0-9.]+)%  cpu");
    for (std::sregex_iterator it(client.text.begin(), client.text.end(), shown), end; it != end;
         ++it) {
        printed.insert((*it)[1]);
    }
    EXPECT_EQ(drawn, printed) << client.text;
    // Half of each of two tasks of equal weight.
    EXPECT_TRUE(drawn.count("25.0") && drawn.count("75.0")) << svg.descs[0];

    // Only the beginning of a title can be compared, since a time that differs from run to run
    // follows it.
    auto has_prefix = [](const std::vector<std::string>& v, const std::string& s) {
        return std::any_of(v.begin(), v.end(),
                           [&](const std::string& x) { return x.compare(0, s.size(), s) == 0; });
    };
    for (const char* mark : {"suspend at ", "resume at ", "checkpoint at ", "task done at "}) {
        EXPECT_TRUE(has_prefix(svg.titles, mark)) << mark;
    }
    EXPECT_TRUE(has_prefix(svg.titles, "task 1: slot_task: "));
    EXPECT_TRUE(has_prefix(svg.titles, "task 2: slot_task: "));
}

TEST(SlotClient, ATimelineThatCannotBeWrittenLeavesTheRunAsItWas) {
    JOB_RUN run;
    run.job(task("work pids.txt 0.5"));
    CLIENT_RUN client;
    client.start({"run", run.job_dir, "--root", run.root, "--wrapper", WRAPPER_EXE, "--timeline",
                  run.root + "/no_such_dir/t.svg"});
    // The failed timeline must not change the exit code, which stays that of the job.
    EXPECT_EQ(client.finish(40), 0) << client.text;
    EXPECT_NE(client.text.find("Result: exit status 0 with dravo_finish_called"), std::string::npos)
        << client.text;
    EXPECT_NE(client.text.find("Timeline: could not be written to " + run.root +
                               "/no_such_dir/t.svg: No such file or directory\n"),
              std::string::npos)
        << client.text;
}


// slot_client in each way of giving files, with /bin/cat reading a file of
// the job by its name and through its standard input: only the link file
// reaches cat as a link file; the wrapper resolves a standard input.
TEST(SlotClient, EachWayOfGivingFilesIsWhatTheTaskSees) {
    struct CASE {
        const char* files;
        bool link_file;
    } cases[] = {{"link-file", true}, {"symlink", false}, {"copy", false}};
    for (const CASE& c : cases) {
        JOB_RUN run;
        ASSERT_TRUE(write_text_file(run.job_dir + "/data.txt", "hello\n"));
        // A directory in the job directory is there to be left out of the slot, which the client
        // has to say.
        ASSERT_EQ(mkdir((run.job_dir + "/inputs").c_str(), 0755), 0);
        run.job(
            "<task><application>/bin/cat</application><command_line>data.txt</command_line>"
            "<stdout_filename>by_name.txt</stdout_filename></task>\n"
            "<task><application>/bin/cat</application><stdin_filename>data.txt</stdin_filename>"
            "<stdout_filename>by_stdin.txt</stdout_filename></task>\n");
        // None of these directories exists yet, so the client has to create the whole path to its
        // root.
        std::string root = run.root + "/made/by/slot_client";
        CLIENT_RUN client;
        client.start({"run", run.job_dir, "--root", root, "--wrapper", WRAPPER_EXE, "--files",
                      c.files});
        EXPECT_EQ(client.finish(40), 0) << c.files << "\n" << client.text;
        EXPECT_NE(client.text.find("Not given to the slot: inputs (a directory"),
                  std::string::npos)
            << client.text;
        std::string slot = root + "/slots/0";
        // The same for all three ways, because the wrapper opens standard input itself and follows
        // a link file in doing so.
        EXPECT_EQ(read_text_file(slot + "/by_stdin.txt"), "hello\n") << c.files;
        std::string by_name = read_text_file(slot + "/by_name.txt");
        if (c.link_file) {
            // cat opens the file by its name and so prints the link file itself, whose path leads
            // from slots/0 two levels up to the root and down to the project.
            EXPECT_EQ(by_name, link_file_text("../../projects/example_project/data.txt"));
        } else {
            EXPECT_EQ(by_name, "hello\n") << c.files;
        }
    }
}

// A job stopped by the client's quit, started again in its slot: the done
// task is not run again and the log says where the job took up.
TEST(SlotClient, ASlotStartedAgainResumesTheJob) {
    JOB_RUN run;
    // The first task appends a line, so running it twice would show in runs.txt. The second sleeps
    // only when the file again is missing: it holds the first run until the quit and ends at once
    // in the second.
    run.job(
        "<task><application>/bin/sh</application><command_line>-c \"echo run >> runs.txt"
        "\"</command_line></task>\n"
        "<task><application>/bin/sh</application><command_line>-c \"test -f again || "
        "{ touch again; exec sleep 60; }\"</command_line></task>\n");
    CLIENT_RUN first;
    first.start({"run", run.job_dir, "--root", run.root, "--wrapper", WRAPPER_EXE, "--quit-at",
                 "3"});
    ASSERT_EQ(first.finish(40), 0) << first.text;
    ASSERT_NE(first.text.find("without dravo_finish_called"), std::string::npos) << first.text;
    std::string slot = run.root + "/slots/0";

    CLIENT_RUN again;
    // Through a command, as an emulator would run it.
    std::string svg_path = run.root + "/again.svg";
    // The first run used a System V segment and this one asks for a mapped file, so the kind of
    // region may change between two runs of a slot.
    again.start({"run", "--slot", slot, "--wrapper", std::string("env ") + WRAPPER_EXE, "--mmap",
                 "--timeline", svg_path});
    ASSERT_EQ(again.finish(40), 0) << again.text;
    // Its timeline holds this run alone: the second task, named as the job names it.
    SVG_CONTENT svg = read_svg(read_text_file(svg_path));
    ASSERT_EQ(svg.problem, "");
    std::set<std::string> spans;
    for (const std::string& t : svg.titles) {
        // Takes the titles of task spans and leaves out marks such as "task done at", which begin
        // with the same word but have no second time.
        if (t.compare(0, 5, "task ") == 0 && t.find(" s to ") != std::string::npos) spans.insert(t);
    }
    ASSERT_EQ(spans.size(), 1u) << again.text;
    EXPECT_EQ(spans.begin()->compare(0, 12, "task 2: sh: "), 0) << *spans.begin();
    EXPECT_NE(again.text.find("Slot " + slot + " made ready again (mapped file"),
              std::string::npos)
        << again.text;
    EXPECT_NE(again.text.find(" restart: 1 of 2 tasks done, "), std::string::npos) << again.text;
    EXPECT_NE(again.text.find("Result: exit status 0 with dravo_finish_called"), std::string::npos)
        << again.text;
    // A single line proves that the finished task was not started again.
    EXPECT_EQ(read_text_file(slot + "/runs.txt"), "run\n");

    CLIENT_RUN refused;
    refused.start({"run", "--slot", slot, "--files", "copy"});
    // The slot already has its files, so --files beside --slot is refused as wrong usage, with
    // status 2.
    EXPECT_EQ(refused.finish(10), 2);
}

// slot_client on a terminal of 80 columns: the live line begins with the
// state, and each key says what it sent.
TEST(SlotClient, KeysOnATerminalSayWhatTheySent) {
    JOB_RUN run;
    run.job(task("work pids.txt 60"));
    // O_NOCTTY keeps the terminal from becoming the controlling one of the test itself.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    // The other side of the terminal can be opened only after it has been granted and unlocked.
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string terminal = ptsname(master);
    struct winsize size = {};
    size.ws_row = 24;
    size.ws_col = 80;
    ASSERT_EQ(ioctl(master, TIOCSWINSZ, &size), 0);
    std::vector<std::string> args = {SLOT_CLIENT_EXE, "run",  run.job_dir, "--root",
                                     run.root,        "--wrapper", WRAPPER_EXE};
    // The pointers lead into args, which must stay unchanged until the exec. Both are built before
    // the fork, leaving the child little to do.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    CLIENT_RUN client;
    client.pid = fork();
    if (client.pid == 0) {
        // A session of its own, whose controlling terminal this is.
        setsid();
        // Opened without O_NOCTTY by the leader of a new session, the terminal becomes that
        // session's controlling one.
        int fd = open(terminal.c_str(), O_RDWR);
        if (fd < 0) _exit(120);
        for (int target : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(fd, target);
        execv(argv[0], argv.data());
        // Reached only when the exec fails. _exit leaves without running the test program's own
        // cleanup a second time in the child.
        _exit(122);
    }
    ASSERT_GT(client.pid, 0);
    // From here the helper reads the terminal as it reads a pipe elsewhere, and finish() closes
    // it.
    client.out = master;
    ASSERT_TRUE(client.read_until("\rrunning ", 20)) << client.text;
    ASSERT_EQ(write(master, "s", 1), 1);
    // The terminal turns each newline into a carriage return and a newline, hence the pair here
    // and below.
    EXPECT_TRUE(client.read_until("s sent <suspend/>\r\n", 10)) << client.text;
    EXPECT_TRUE(client.read_until("\rsuspended ", 10)) << client.text;
    // A key without a meaning is answered with the list of keys and sends nothing.
    ASSERT_EQ(write(master, "x", 1), 1);
    EXPECT_TRUE(client.read_until("keys: s suspend, r resume, q quit, a abort\r\n", 10))
        << client.text;
    ASSERT_EQ(write(master, "q", 1), 1);
    EXPECT_TRUE(client.read_until("s sent <quit/>\r\n", 10)) << client.text;
    EXPECT_EQ(client.finish(30), 0) << client.text;
    // No live line is wider than the terminal.
    size_t from = 0;
    // Each stretch from a carriage return to the next return, newline or escape is one drawing of
    // the live line. In "\rrunning\r" the return is at 0 and the end at 8, so the width is 8 - 0 -
    // 1 = 7. At most 79 characters are allowed, which leaves the last column free.
    for (size_t cr; (cr = client.text.find('\r', from)) != std::string::npos; from = cr + 1) {
        size_t end = client.text.find_first_of("\r\n\033", cr + 1);
        EXPECT_LT(std::min(end, client.text.size()) - cr - 1, 80u);
    }
}


// A job directory of its own for each case, checked and then run under
// slot_client; the runs go side by side.
struct CHECKED_RUN {
    JOB_RUN run;
    JOB_CHECK check;
    CLIENT_RUN client;
    std::string text;  // the client's output once it ended
    int status = -1;

    // The check comes before the client starts, so it judges the job directory as the test made
    // it. Returns without waiting, which lets many runs overlap.
    void start(const std::string& body) {
        run.job(body);
        check = check_job_dir(run.job_dir);
        client.start({"run", run.job_dir, "--root", run.root, "--wrapper", WRAPPER_EXE});
    }
    // Waits for the end of the run and keeps its output. Both the exit code and the marker are
    // needed, as a stopped job exits with 0 too. To be called once, since it closes the output.
    bool finished() {
        status = client.finish(60);
        text = client.text;
        return status == 0 && text.find("dravo_finish_called: present\n") != std::string::npos;
    }
};

void put_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
    ASSERT_TRUE(write_text_file(path, text)) << path;
    // Sets the mode outright, since the mode of a newly created file is narrowed by the umask and
    // a program has to be executable.
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// The check passes a job, with no error, exactly when the job runs: for
// each place a program, a directory or a standard stream can be.
TEST(CheckAgreesWithTheRun, WhereTheSlotsFilesAre) {
    // Writes a file when called with -o and a name, and exits with 0 in either case, so a failed
    // run is due to where the files are and not to the program.
    const char* const PROGRAM = "#!/bin/sh\n[ \"$1\" = -o ] && echo made > \"$2\"\nexit 0\n";
    auto program_task = [](const std::string& app, const std::string& more = "") {
        return "<task><application>" + app + "</application>" + more + "</task>\n";
    };
    const std::string unzip = "<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>\n";
    // runs says whether the job is expected to finish, and make puts the case's files into the job
    // directory. The last two cases guard against false alarms: $r belongs to the shell, and
    // stage1.dat does not exist until the first task writes it.
    struct CASE {
        const char* name;
        std::string body;
        bool runs;
        std::function<void(const std::string& dir)> make;
    } cases[] = {
        {"a program in a subdirectory", program_task("bin/prog"), false,
         [&](const std::string& dir) {
             // A directory of the job directory is not given to the slot, so the program is
             // missing there although it lies in its place here.
             ASSERT_EQ(mkdir((dir + "/bin").c_str(), 0755), 0);
             put_file(dir + "/bin/prog", PROGRAM, 0755);
         }},
        {"a program in a subdirectory of the project", program_task("$PROJECT_DIR/bin/prog"),
         false,
         [&](const std::string& dir) {
             ASSERT_EQ(mkdir((dir + "/bin").c_str(), 0755), 0);
             put_file(dir + "/bin/prog", PROGRAM, 0755);
         }},
        {"a program in a directory of an input archive", unzip + program_task("bin/prog"), true,
         [&](const std::string& dir) {
             // The archive itself is a plain file and reaches the slot; unpacking it there makes
             // the directory, so the same path works.
             ASSERT_TRUE(write_archive(dir + "/in.zip",
                                       {{"bin/", "", 0755}, {"bin/prog", PROGRAM, 0755}}));
         }},
        {"a directory of the job directory to change to",
         program_task("prog", "<exec_dir>$PROJECT_DIR/work</exec_dir>"), false,
         [&](const std::string& dir) {
             put_file(dir + "/prog", PROGRAM, 0755);
             ASSERT_EQ(mkdir((dir + "/work").c_str(), 0755), 0);
         }},
        {"a directory of an input archive to change to",
         unzip + program_task("prog", "<exec_dir>work</exec_dir>"), true,
         [&](const std::string& dir) {
             put_file(dir + "/prog", PROGRAM, 0755);
             ASSERT_TRUE(write_archive(dir + "/in.zip", {{"work/", "", 0755}}));
         }},
        {"no directory to change to", program_task("prog", "<exec_dir>nowhere</exec_dir>"), false,
         [&](const std::string& dir) { put_file(dir + "/prog", PROGRAM, 0755); }},
        {"the project directory to change to",
         program_task("prog", "<exec_dir>$PROJECT_DIR</exec_dir>"), true,
         [&](const std::string& dir) { put_file(dir + "/prog", PROGRAM, 0755); }},
        {"a FIFO for standard input",
         program_task("prog", "<stdin_filename>fifo</stdin_filename>"), false,
         [&](const std::string& dir) {
             put_file(dir + "/prog", PROGRAM, 0755);
             ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
         }},
        {"standard input from a subdirectory",
         program_task("prog", "<stdin_filename>in/p.txt</stdin_filename>"), false,
         [&](const std::string& dir) {
             put_file(dir + "/prog", PROGRAM, 0755);
             ASSERT_EQ(mkdir((dir + "/in").c_str(), 0755), 0);
             put_file(dir + "/in/p.txt", "1\n");
         }},
        {"no standard input", program_task("prog", "<stdin_filename>p.txt</stdin_filename>"),
         false, [&](const std::string& dir) { put_file(dir + "/prog", PROGRAM, 0755); }},
        {"standard output into a subdirectory",
         program_task("prog", "<stdout_filename>logs/out.txt</stdout_filename>"), false,
         [&](const std::string& dir) { put_file(dir + "/prog", PROGRAM, 0755); }},
        {"a shell's own variable",
         program_task("/bin/sh", "<command_line>-c \"r=0; exit $r\"</command_line>"), true,
         [](const std::string&) {}},
        {"standard input an earlier task writes",
         program_task("prog", "<command_line>-o stage1.dat</command_line>") +
             program_task("/bin/cat", "<stdin_filename>stage1.dat</stdin_filename>"),
         true, [&](const std::string& dir) { put_file(dir + "/prog", PROGRAM, 0755); }},
    };
    // Held by pointer, so that a run stays where it is when the vector grows; a copied JOB_RUN
    // would signal the same processes twice.
    std::vector<std::unique_ptr<CHECKED_RUN>> runs;
    for (const CASE& c : cases) {
        runs.push_back(std::make_unique<CHECKED_RUN>());
        // The files must be in place before start(), which checks the directory and starts the
        // client at once.
        c.make(runs.back()->run.job_dir);
        runs.back()->start(c.body);
    }
    // The runs are already under way, so collecting them in turn takes about as long as the
    // slowest.
    for (size_t i = 0; i < runs.size(); i++) {
        CHECKED_RUN& r = *runs[i];
        bool finished = r.finished();
        std::string report = check_report(r.check);
        EXPECT_EQ(finished, cases[i].runs) << cases[i].name << "\n" << r.text;
        // Held against what the run did and not against the expected value, so a disagreement
        // shows even when the case's own expectation is wrong.
        EXPECT_EQ(r.check.errors() == 0, finished)
            << cases[i].name << ": the check says\n" << report << "and the run\n" << r.text;
        // A job that runs must not draw a warning either; for the others the warnings do not
        // matter.
        if (cases[i].runs) {
            EXPECT_EQ(r.check.warnings(), 0) << cases[i].name << "\n" << report;
        }
    }
}


// The job.xml examples of the README and of the reference, as code blocks
// (indented by four blanks) whose first element is a job's: a whole job, a
// task or an archive element (put into a job, with the reference's minimal
// job's task where they hold none), or an element of a task (put into that
// task).
std::vector<std::string> documented_jobs() {
    std::vector<std::string> blocks;
    for (const char* doc : {SOURCE_TREE "/README.md", SOURCE_TREE "/docs/job-xml.md"}) {
        std::string text = read_text_file(doc);
        EXPECT_FALSE(text.empty()) << doc;
        std::string block;
        size_t from = 0;
        for (size_t nl; from < text.size(); from = nl + 1) {
            nl = text.find('\n', from);
            // The last line may lack its newline and then ends with the text.
            if (nl == std::string::npos) nl = text.size();
            std::string line = text.substr(from, nl - from);
            // The indent is removed, while deeper indentation stays, which the search for the
            // minimal task relies on.
            if (line.compare(0, 4, "    ") == 0) {
                block += line.substr(4) + "\n";
                continue;
            }
            // A line without the indent, an empty one included, closes the block; blocks that do
            // not begin with an element, such as shell commands, are dropped.
            if (!block.empty() && block[0] == '<') blocks.push_back(block);
            block.clear();
        }
    }
    std::string minimal;
    for (const std::string& b : blocks) {
        // The first whole job without an input archive serves as the frame for the fragments,
        // since one with an archive would need files the fragment does not speak of.
        if (b.compare(0, 10, "<job_desc>") == 0 && minimal.empty() &&
            b.find("<unzip_input>") == std::string::npos) {
            minimal = b;
        }
    }
    EXPECT_FALSE(minimal.empty());
    size_t task_at = minimal.find("  <task>");
    // The closing tag and its newline are 8 characters, so task_end is the start of the line after
    // the task.
    size_t task_end = minimal.find("</task>\n") + 8;
    std::string minimal_task = minimal.substr(task_at, task_end - task_at);
    std::vector<std::string> jobs;
    for (const std::string& b : blocks) {
        if (b.compare(0, 11, "<soft_link>") == 0) continue;  // a link file, not a job
        if (b.compare(0, 10, "<job_desc>") == 0) {
            jobs.push_back(b);
        } else if (b.compare(0, 6, "<task>") == 0 || b.find("\n<task>") != std::string::npos) {
            jobs.push_back("<job_desc>\n" + b + "</job_desc>\n");
        } else if (b.compare(0, 13, "<unzip_input>") == 0 || b.compare(0, 12, "<zip_output>") == 0) {
            jobs.push_back("<job_desc>\n" + minimal_task + b + "</job_desc>\n");
        } else {
            // The last line of the task, two blanks, the closing tag and the newline, is 10
            // characters long, so the fragment goes in just before it and becomes the last element
            // of the task.
            jobs.push_back(minimal.substr(0, task_end - 10) + b + minimal.substr(task_end - 10));
        }
    }
    return jobs;
}

// What the examples' programs do, as far as the examples show: write the
// file named after --out and read their standard input.
const char* const STAND_IN =
    "#!/bin/sh\n"
    "while [ $# -gt 0 ]; do\n"
    "  if [ \"$1\" = --out ] && [ $# -gt 1 ]; then echo result > \"$2\"; fi\n"
    "  shift\n"
    "done\n"
    "while read -r line; do :; done\n";

// Each example is checked with no error and runs to its end, given the
// files it names: its programs (the stand-in), its standard inputs, and
// its input archives, which hold the directories its tasks change to.
TEST(DocumentedJobs, EveryExampleChecksAndRuns) {
    std::vector<std::string> jobs = documented_jobs();
    // Guards against a change in the documents' layout that would leave the test with few examples
    // or none.
    EXPECT_GE(jobs.size(), 15u);
    std::vector<std::unique_ptr<CHECKED_RUN>> runs;
    for (const std::string& xml : jobs) {
        runs.push_back(std::make_unique<CHECKED_RUN>());
        const std::string& dir = runs.back()->run.job_dir;
        // Written directly, as the text is already a whole job and job() would wrap it a second
        // time.
        ASSERT_TRUE(write_text_file(dir + "/job.xml", xml));
        JOB_FILE_OBSERVER quiet;
        auto job = std::make_unique<JOB>();
        // Parsed with the wrapper's own code to learn which files the example names, so that they
        // can be made.
        ASSERT_EQ(parse_job_file(*job, (dir + "/job.xml").c_str(), &quiet), 0) << xml;
        std::vector<ARCHIVE_MEMBER> members = {{"input.txt", "1 2 3\n"}};
        // The leading colons select the wrapper's type; plain TASK in this namespace is the string
        // constant at the top.
        std::vector<::TASK> all = job->tasks;
        all.insert(all.end(), job->daemons.begin(), job->daemons.end());
        for (const ::TASK& t : all) {
            std::string app = t.application;
            // The prefix is 13 characters long, so $PROJECT_DIR/prog becomes prog in the job
            // directory.
            if (app.compare(0, 13, "$PROJECT_DIR/") == 0) app = app.substr(13);
            // A program with an absolute path is the system's own and is not replaced.
            if (app[0] != '/') put_file(dir + "/" + app, STAND_IN, 0755);
            if (!t.stdin_filename.empty()) put_file(dir + "/" + t.stdin_filename, "1 2 3\n");
            // A relative directory to change to can reach the slot only inside an archive, so it
            // becomes a member, its name ending in a slash.
            if (!t.exec_dir.empty() && t.exec_dir[0] != '/') {
                members.push_back({t.exec_dir + "/", "", 0755});
            }
        }
        // Follows the loop over the tasks because members is complete only then; each archive gets
        // the same members.
        for (const std::string& name : job->unzip_filenames) {
            ASSERT_TRUE(write_archive(dir + "/" + name, members));
        }
        runs.back()->check = check_job_dir(dir);
        runs.back()->client.start(
            {"run", dir, "--root", runs.back()->run.root, "--wrapper", WRAPPER_EXE});
    }
    // Starting was a loop of its own, so that the examples run side by side and only the waiting
    // is done in turn.
    for (size_t i = 0; i < runs.size(); i++) {
        CHECKED_RUN& r = *runs[i];
        EXPECT_EQ(r.check.errors(), 0) << jobs[i] << check_report(r.check);
        EXPECT_TRUE(r.finished()) << jobs[i] << r.text;
    }
}

}  // namespace

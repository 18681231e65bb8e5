// The real wrapper ending every process of its job: on quit, abort and the
// loss of the client, at a task's end and time limit, at the job's end, and
// when the wrapper itself is killed; and a restart that never runs a task
// beside an older copy of itself. The tasks are shell scripts that start
// the task program in the background, as wrapped jobs mostly are, some of
// them in sessions of their own. Each test runs every way the wrapper runs
// tasks (run_ways): in namespaces of their own and without, as root and as
// an unprivileged user.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "runtime/sys/sys_utils.h"
#include "tools/testing/testutil.h"
#include "wrapper/wrapper_testutil.h"

namespace {

// A daemon with a child of its own, and a task whose script starts its
// worker in the background and waits for it.
const char DAEMON_SCRIPT[] = "\"$HELPER\" family 1 daemon_pids.txt - 120\n";
const char TASK_SCRIPT[] = "\"$HELPER\" hold lock pids.txt 120 &\nwait\n";

std::string script_task(const std::string& name, const std::string& more = "") {
    return "<task><application>" + name + "</application>" + more + "</task>\n";
}

// The watcher's line once the wrapper was killed while job.sh ran.
const char KILLED_DURING_JOB_SH[] =
    "): wrapper: ended what the wrapper left running when it died during task job.sh (killed by a "
    "signal it cannot handle, or crashed): SIGTERM to ";

void put_daemon_and_task(SLOT& s) {
    put_script(s, "daemon.sh", DAEMON_SCRIPT);
    put_script(s, "job.sh", TASK_SCRIPT);
    s.job(script_task("daemon.sh", "<daemon/>") + script_task("job.sh"));
}

// The pids recorded in the files, once each holds at least its count.
std::vector<int> wait_for_pids(const SLOT& s,
                               const std::vector<std::pair<std::string, size_t>>& files,
                               double seconds = 30) {
    std::vector<int> all;
    wait_until(seconds, [&] {
        all.clear();
        for (const auto& [name, count] : files) {
            std::vector<int> pids = recorded_pids(s, name);
            if (pids.size() < count) return false;
            all.insert(all.end(), pids.begin(), pids.end());
        }
        return true;
    });
    return all;
}

bool all_gone(const std::vector<int>& pids) {
    return std::all_of(pids.begin(), pids.end(), process_gone);
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// Without namespaces the wrapper records every session it has seen at a
// poll; a test that kills it waits until the record names n groups, since
// what started less than a poll before can escape on that path.
bool recorded_groups(const SLOT& s, const RUN_WAY& way, size_t n) {
    if (way.namespaces) return true;
    return wait_until(10, [&] { return count_of(s.read("wrapper_processes.txt"), "group ") >= n; });
}

TEST(WrapperProcesses, QuitAbortAndALostClientEndEveryProcessBeforeTheWrapperExits) {
    enum WAY { QUIT, ABORT, CLIENT_GONE };
    struct RUN {
        RUN_WAY run_way;
        WAY way;
        SLOT slot;
        int client = 0;
        std::unique_ptr<SLOT_CLIENT> channels;
        int wrapper = -1;
        std::vector<int> pids;
        double asked = 0;
    };
    std::vector<std::unique_ptr<RUN>> runs;
    for (const RUN_WAY& rw : run_ways()) {
        for (WAY way : {QUIT, ABORT, CLIENT_GONE}) {
            runs.push_back(std::make_unique<RUN>());
            RUN& r = *runs.back();
            r.run_way = rw;
            r.way = way;
            r.client = way == CLIENT_GONE ? start_idle_child() : getpid();
            r.channels = std::make_unique<SLOT_CLIENT>(r.slot, r.client);
            put_daemon_and_task(r.slot);
            r.slot.use(rw);
            r.wrapper = r.slot.start();
        }
    }
    for (auto& run : runs) {
        RUN& r = *run;
        r.pids = wait_for_pids(r.slot, {{"daemon_pids.txt", 2}, {"pids.txt", 1}});
        ASSERT_EQ(r.pids.size(), 3u) << r.run_way.name() << r.slot.log();
        r.asked = monotonic_seconds();
        if (r.way == QUIT) {
            ASSERT_TRUE(r.channels->control("<quit/>"));
        } else if (r.way == ABORT) {
            ASSERT_TRUE(r.channels->control("<abort/>"));
        } else {
            kill(r.client, SIGKILL);
            waitpid(r.client, nullptr, 0);
        }
    }
    // The client's loss takes longest to notice: those last, so that each
    // run's time is its own.
    std::stable_partition(runs.begin(), runs.end(),
                          [](const std::unique_ptr<RUN>& r) { return r->way != CLIENT_GONE; });
    for (auto& run : runs) {
        RUN& r = *run;
        std::string what = r.run_way.name() + " " + std::to_string(r.way);
        EXPECT_EQ(r.slot.finish(r.wrapper, 40), 0) << what << r.slot.log();
        // Gone by the time the wrapper has exited, not some time after.
        EXPECT_TRUE(all_gone(r.pids)) << what << r.slot.log();
        // Everything obeyed SIGTERM, so nobody waited out a grace period
        // (the client's loss takes up to 10 s to notice).
        EXPECT_LT(monotonic_seconds() - r.asked, r.way == CLIENT_GONE ? 16 : 6) << what;
        EXPECT_FALSE(log_has(r.slot, "SIGKILL")) << what << r.slot.log();
        EXPECT_TRUE(wait_until(5, [&] { return processes_in(r.slot).empty(); })) << what;
    }
}

TEST(WrapperProcesses, QuitWhileSuspendedLetsEveryProcessSaveAndEndsAtOnce) {
    for (const RUN_WAY& way : run_ways()) {
        SLOT s;
        SLOT_CLIENT client(s, getpid());
        // Suspending the multi-process task stops the daemon too.
        s.job(task("save_on_term daemon_saved.txt daemon_pids.txt", "<daemon/>") +
              task("save_on_term saved.txt pids.txt", "<multi_process/>"));
        s.use(way);
        int wrapper = s.start();
        std::vector<int> pids = wait_for_pids(s, {{"daemon_pids.txt", 1}, {"pids.txt", 1}});
        ASSERT_EQ(pids.size(), 2u) << way.name() << s.log();
        ASSERT_TRUE(client.control("<suspend/>"));
        ASSERT_TRUE(wait_until(10, [&] {
            return process_state(pids[0]) == 'T' && process_state(pids[1]) == 'T';
        })) << way.name() << s.log();
        double asked = monotonic_seconds();
        ASSERT_TRUE(client.control("<quit/>"));
        EXPECT_EQ(s.finish(wrapper, 30), 0) << way.name() << s.log();
        EXPECT_LT(monotonic_seconds() - asked, 5) << way.name();
        EXPECT_EQ(s.read("saved.txt"), "saved\n") << way.name();
        EXPECT_EQ(s.read("daemon_saved.txt"), "saved\n") << way.name();
        EXPECT_TRUE(all_gone(pids)) << way.name();
    }
}

TEST(WrapperProcesses, QuitStopsTheGraphicsProgram) {
    SLOT s;
    SLOT_CLIENT client(s, getpid());
    s.put("graphics.sh", "#!/bin/sh\necho $$ >> graphics_pids.txt\nexec sleep 120\n");
    ASSERT_EQ(chmod(s.file("graphics.sh").c_str(), 0755), 0);
    s.link("graphics_app", s.file("graphics.sh"));
    s.job(task("sleep 120"));
    int wrapper = s.start();
    ASSERT_TRUE(client.graphics("<mode_window/>"));
    std::vector<int> graphics = wait_for_pids(s, {{"graphics_pids.txt", 1}});
    ASSERT_EQ(graphics.size(), 1u) << s.log();
    ASSERT_TRUE(client.control("<quit/>"));
    EXPECT_EQ(s.finish(wrapper, 30), 0) << s.log();
    EXPECT_TRUE(all_gone(graphics));
}

// The ways a task's script leaves work behind it in the background.
struct SHAPE {
    const char* name;
    const char* script;  // the task's script; its workers record themselves in pids.txt
    size_t groups;       // groups the record holds without namespaces once all is seen
};

const SHAPE SHAPES[] = {
    {"a shell waiting for its worker", TASK_SCRIPT, 2},
    {"a worker started with setsid", "setsid \"$HELPER\" hold lock pids.txt 120 &\nwait\n", 3},
    {"a daemonizing helper (setsid and a second fork)", "\"$HELPER\" daemonize pids.txt lock 120\n",
     3},
    {"a worker ignoring SIGTERM", "\"$HELPER\" ignore_term 120 pids.txt &\nwait\n", 2},
};

TEST(WrapperProcesses, AWrapperKilledByAnySignalLeavesNothingRunning) {
    struct CASE {
        RUN_WAY way;
        const SHAPE* shape;
        int sig;
        std::unique_ptr<SLOT> slot;
        int wrapper = -1;
        std::vector<int> pids;
    };
    std::vector<CASE> cases;
    for (const RUN_WAY& way : run_ways()) {
        for (const SHAPE& shape : SHAPES) cases.push_back({way, &shape, SIGKILL, nullptr, -1, {}});
        // Alive, the wrapper ends its tree itself: within the grace when the
        // task obeys SIGTERM.
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
            cases.push_back({way, &SHAPES[1], sig, nullptr, -1, {}});
        }
    }
    for (CASE& c : cases) {
        c.slot = std::make_unique<SLOT>();
        SLOT& s = *c.slot;
        put_script(s, "daemon.sh", DAEMON_SCRIPT);
        put_script(s, "job.sh", c.shape->script);
        s.job(script_task("daemon.sh", "<daemon/>") + script_task("job.sh"));
        s.use(c.way);
        c.wrapper = s.start();
    }
    for (CASE& c : cases) {
        SLOT& s = *c.slot;
        std::string what = c.way.name() + ", " + c.shape->name + ", signal " + std::to_string(c.sig);
        c.pids = wait_for_pids(s, {{"daemon_pids.txt", 2}, {"pids.txt", 1}});
        ASSERT_EQ(c.pids.size(), 3u) << what << s.log();
        ASSERT_TRUE(recorded_groups(s, c.way, c.shape->groups)) << what << s.log();
        kill(c.wrapper, c.sig);
    }
    double killed = monotonic_seconds();
    for (CASE& c : cases) {
        SLOT& s = *c.slot;
        std::string what = c.way.name() + ", " + c.shape->name + ", signal " + std::to_string(c.sig);
        int status = wait_child(c.wrapper, 20);
        // It ends as the signal would have ended it.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << what << " " << status;
        double took = seconds_until(10, [&] { return all_gone(c.pids) && processes_in(s).empty(); });
        EXPECT_GE(took, 0) << what << s.log();
        // Two seconds at most, and a margin for a loaded machine.
        EXPECT_LT(monotonic_seconds() - killed, 4) << what;
        if (c.sig != SIGKILL) {
            EXPECT_TRUE(log_has(s, "wrapper: ended the job's processes on SIG")) << what << s.log();
        } else if (!c.way.namespaces) {
            EXPECT_TRUE(log_has(s, KILLED_DURING_JOB_SH)) << what << s.log();
        }
    }
}

TEST(WrapperProcesses, AWrapperKilledWhileTheJobIsSuspendedLeavesNothingRunning) {
    for (const RUN_WAY& way : run_ways()) {
        SLOT s;
        SLOT_CLIENT client(s, getpid());
        put_script(s, "daemon.sh", DAEMON_SCRIPT);
        put_script(s, "job.sh", SHAPES[1].script);
        s.job(script_task("daemon.sh", "<daemon/>") + script_task("job.sh", "<multi_process/>"));
        s.use(way);
        int wrapper = s.start();
        std::vector<int> pids = wait_for_pids(s, {{"daemon_pids.txt", 2}, {"pids.txt", 1}});
        ASSERT_EQ(pids.size(), 3u) << way.name() << s.log();
        ASSERT_TRUE(recorded_groups(s, way, SHAPES[1].groups)) << way.name() << s.log();
        ASSERT_TRUE(client.control("<suspend/>"));
        ASSERT_TRUE(wait_until(10, [&] {
            return std::all_of(pids.begin(), pids.end(),
                               [](int pid) { return process_state(pid) == 'T'; });
        })) << way.name() << s.log();
        kill(wrapper, SIGKILL);
        wait_child(wrapper, 10);
        EXPECT_TRUE(wait_until(3, [&] { return all_gone(pids) && processes_in(s).empty(); }))
            << way.name() << s.log();
    }
}

TEST(WrapperProcesses, ARestartRightAfterAKillNeverRunsTwoCopiesAtOnce) {
    for (const RUN_WAY& way : run_ways()) {
        // Without namespaces, also as when a whole process tree is killed
        // at once: the watcher too, so that only the restarted wrapper can
        // end what is left.
        for (bool watcher_killed_too : {false, true}) {
            if (watcher_killed_too && way.namespaces) continue;
            std::string what = way.name() + (watcher_killed_too ? ", watcher killed too" : "");
            SLOT s;
            // The task's worker is a child that outlives its parent's SIGTERM.
            s.job(task("family 1 pids.txt lock 120"));
            s.use(way);
            int first = s.start();
            std::vector<int> old_pids = wait_for_pids(s, {{"pids.txt", 2}});
            ASSERT_EQ(old_pids.size(), 2u) << what << s.log();
            if (watcher_killed_too) {
                for (int pid : processes_in(s)) {
                    if (pid != first &&
                        std::find(old_pids.begin(), old_pids.end(), pid) == old_pids.end()) {
                        kill(pid, SIGKILL);
                    }
                }
            }
            kill(first, SIGKILL);
            wait_child(first, 10);
            int second = s.start();
            std::vector<int> all = wait_for_pids(s, {{"pids.txt", 4}});
            ASSERT_EQ(all.size(), 4u) << what << s.log();
            EXPECT_TRUE(all_gone(old_pids)) << what;
            // The new worker found the lock free: the old one had gone first.
            EXPECT_FALSE(s.exists("lock.0.overlap")) << what;
            if (watcher_killed_too) {
                EXPECT_TRUE(log_has(s,
                                    "wrapper: ended what an earlier wrapper left running during "
                                    "task helper: SIGTERM to 1 process\n"))
                    << s.log();
            }
            kill(second, SIGKILL);
            wait_child(second, 10);
            EXPECT_TRUE(wait_until(5, [&] { return processes_in(s).empty(); })) << what;
        }
    }
}

TEST(WrapperProcesses, ATasksEndTakesItsLeftoversAlongAndTheJobsEndTheDaemons) {
    for (const RUN_WAY& way : run_ways()) {
        std::string what = way.name();
        SLOT s;
        put_script(s, "daemon.sh", DAEMON_SCRIPT);
        // Leaves its worker running behind it, once the worker has said who it is.
        put_script(s, "first.sh",
                   "\"$HELPER\" hold lock1 first_pids.txt 120 &\n"
                   "while [ ! -s first_pids.txt ]; do sleep 0.05; done\n");
        put_script(s, "second.sh", "\"$HELPER\" hold lock2 second_pids.txt 120 &\nwait\n");
        // A daemon's worker that leaves its session and its parent is the
        // daemon's where a namespace holds it; without one, the wrapper
        // cannot trace it once it is an orphan, and takes it for the running
        // task's.
        std::string leaving = way.namespaces
                                  ? task("leave_session left_pids.txt 120", "<daemon/>")
                                  : std::string();
        s.job(script_task("daemon.sh", "<daemon/>") + leaving + script_task("first.sh") +
              script_task("second.sh", "<time_limit>2</time_limit>") +
              task("wait_for go ran.txt third"));
        s.use(way);
        int wrapper = s.start();
        // The third task runs until the test has looked: the job's end would
        // end the daemons.
        ASSERT_TRUE(wait_until(40, [&] { return s.exists("ran.txt"); })) << what << s.log();
        std::vector<int> daemon = recorded_pids(s, "daemon_pids.txt");
        std::vector<int> tasks = recorded_pids(s, "first_pids.txt");
        for (int pid : recorded_pids(s, "second_pids.txt")) tasks.push_back(pid);
        ASSERT_EQ(daemon.size(), 2u) << what;
        ASSERT_EQ(tasks.size(), 2u) << what << s.log();
        EXPECT_TRUE(all_gone(tasks)) << what << ": a task's processes ran beside the next task";
        EXPECT_FALSE(process_gone(daemon[0]) || process_gone(daemon[1]))
            << what << ": the daemon went early";
        std::vector<int> left = recorded_pids(s, "left_pids.txt");
        ASSERT_EQ(left.size(), way.namespaces ? 1u : 0u) << what;
        EXPECT_FALSE(!left.empty() && process_gone(left[0])) << what;
        s.put("go", "");
        ASSERT_EQ(s.finish(wrapper), 0) << what << s.log();
        EXPECT_TRUE(all_gone(daemon)) << what;
        // Its parent and session gone, it was still the daemon's.
        EXPECT_TRUE(all_gone(left)) << what;

        std::string log = s.log();
        size_t leftover =
            log.find(" wrapper: ended what task first.sh left running: SIGTERM to 1 process\n");
        // The script and the worker it started.
        size_t limit =
            log.find(" wrapper: ended task second.sh: SIGTERM to 1 process and 1 it started\n");
        size_t third = log.find("(wait_for go ran.txt third)");
        ASSERT_NE(leftover, std::string::npos) << what << log;
        ASSERT_NE(limit, std::string::npos) << what << log;
        EXPECT_LT(leftover, limit) << what;
        EXPECT_LT(limit, third) << what;
        // The script, its program and that one's child; where a namespace
        // holds it, also the worker that left.
        EXPECT_TRUE(log_has(s, way.namespaces
                                   ? " wrapper: ended the daemons: SIGTERM to 2 processes and 2 "
                                     "they started\n"
                                   : " wrapper: ended the daemons: SIGTERM to 1 process and 2 it "
                                     "started\n"))
            << what << log;
        EXPECT_TRUE(wait_until(5, [&] { return processes_in(s).empty(); })) << what;
        EXPECT_FALSE(s.exists("wrapper_processes.txt")) << what << ": nothing is left to record";
    }
}

TEST(WrapperProcesses, BadTasksAreEndedWithOneLogLineEach) {
    struct CASE {
        const char* name;
        std::string task;
        const char* line;  // a regular expression
        double at_most;    // seconds for the whole job
    } cases[] = {
        {"ignores SIGTERM", task("ignore_term 120 pids.txt", "<time_limit>1</time_limit>"),
         " wrapper: ended task helper: SIGTERM to 1 process, SIGKILL to 1 that did not end on it "
         "\\(wrapper_task_he\\)\n",
         40},
        // A command a third of a second, each ignoring SIGTERM as the script
        // does: one process that did not end, not thirty.
        {"a script that ignores SIGTERM and runs commands",
         script_task("stubborn.sh", "<time_limit>1</time_limit>"),
         " wrapper: ended task stubborn.sh: SIGTERM to 1 process and [0-9]+ it started, SIGKILL to "
         "1 that did not end on it \\(stubborn.sh\\)( and 1 it started)?\n",
         40},
        {"stops itself", task("stop_self pids.txt", "<time_limit>1</time_limit>"),
         " wrapper: ended task helper: SIGTERM to 1 process\n", 20},
        {"closes its streams", task("close_streams pids.txt", "<time_limit>1</time_limit>"),
         " wrapper: ended task helper: SIGTERM to 1 process\n", 20},
        {"forks 200 children and exits", task("family 200 pids.txt - 120 orphan"),
         " wrapper: ended what task helper left running: SIGTERM to 200 processes\n", 20},
        {"leaves a worker in a session of its own and exits 0", task("leave_session pids.txt 120"),
         " wrapper: ended what task helper left running: SIGTERM to 1 process\n", 20},
        {"daemonizes a worker and exits 0", task("daemonize pids.txt lock 0.5"),
         " wrapper: ended what task helper left running: SIGTERM to 1 process\n", 20},
    };
    auto runs = start_every_way(cases, [](SLOT& s, const CASE& c) {
        // Its id as the test programs write theirs, for a namespace's too.
        put_script(s, "stubborn.sh",
                   "trap '' TERM\n"
                   "ns=$(readlink /proc/$$/ns/pid | tr -dc 0-9)\n"
                   "echo \"$$@$ns/$(cut -d' ' -f22 /proc/$$/stat)\" > pids.txt\n"
                   "while :; do sleep 0.3; done\n");
        s.job(c.task + task("log ran.txt next"));
    });
    // Those that wait out a grace last, so that each run's time is its own.
    std::stable_sort(runs.begin(), runs.end(),
                     [](const auto& a, const auto& b) { return a.c->at_most < b.c->at_most; });
    double start = monotonic_seconds();
    for (auto& r : runs) {
        SLOT& s = *r.slot;
        std::string what = r.name();
        EXPECT_EQ(s.finish(r.wrapper, 60), 0) << what << s.log();
        EXPECT_LT(monotonic_seconds() - start, r.c->at_most) << what;
        EXPECT_EQ(s.read("ran.txt"), "next\n") << what;
        std::vector<int> pids = recorded_pids(s, "pids.txt");
        EXPECT_FALSE(pids.empty()) << what;
        EXPECT_TRUE(all_gone(pids)) << what;
        std::string log = s.log();
        // Nothing but the task's own: in a job without daemons, nothing is
        // ended at the job's end.
        EXPECT_EQ(count_of(log, " wrapper: ended "), 1u) << what << log;
        EXPECT_TRUE(std::regex_search(log, std::regex(r.c->line))) << what << log;
    }
}

TEST(WrapperProcesses, WithoutNamespacesAWatcherThatDiedIsStartedAgain) {
    for (const RUN_WAY& way : run_ways()) {
        if (way.namespaces) continue;
        SLOT s;
        put_script(s, "job.sh", TASK_SCRIPT);
        s.job(script_task("job.sh"));
        s.use(way);
        int wrapper = s.start();
        std::vector<int> pids = wait_for_pids(s, {{"pids.txt", 1}});
        ASSERT_EQ(pids.size(), 1u) << s.log();
        // The watcher is the wrapper's child in a session of its own, in
        // the slot: a task could find it and kill it.
        int watcher = 0;
        ASSERT_TRUE(wait_until(10, [&] {
            for (int pid : processes_in(s)) {
                if (pid != wrapper && process_parent(pid) == wrapper && getsid(pid) == pid &&
                    read_text_file("/proc/" + std::to_string(pid) + "/cmdline").find("job.sh") ==
                        std::string::npos) {
                    watcher = pid;
                }
            }
            return watcher > 0;
        })) << s.log();
        kill(watcher, SIGKILL);
        ASSERT_TRUE(wait_until(10, [&] {
            return log_has(s, "wrapper: the process watcher ended; starting another\n");
        })) << way.name() << s.log();
        kill(wrapper, SIGKILL);
        wait_child(wrapper, 10);
        EXPECT_TRUE(wait_until(3, [&] { return all_gone(pids) && processes_in(s).empty(); }))
            << way.name() << s.log();
        EXPECT_TRUE(log_has(s, KILLED_DURING_JOB_SH)) << way.name() << s.log();
    }
}

TEST(WrapperProcesses, TasksSeeAProcOfTheirOwnAndTheJobsOwnTmp) {
    for (const RUN_WAY& way : run_ways()) {
        if (!way.namespaces) continue;
        SLOT s;
        // A name of this slot's own: other runs share the system's /tmp.
        std::string mark = "from_task_" + s.path.substr(s.path.rfind('/') + 1);
        // A task's view: its pid and parent, what /proc lists, /tmp, and the
        // ids it runs with.
        s.job("<task><application>/bin/sh</application><command_line>-c 'echo pid $$ ppid "
              "$PPID; ls /proc | grep -c \"^[0-9]\"; echo tmp > /tmp/" + mark + "; "
              "echo var > /var/tmp/" + mark + "; id -u; id -g; stat -c %u:%g others'</command_line>"
              "<stdout_filename>seen.txt</stdout_filename></task>\n");
        // A file of another user: its owner shows as it is where the
        // wrapper may map every id (it runs as root), else as 65534.
        s.put("others", "");
        bool can_chown = geteuid() == 0;
        if (can_chown) {
            ASSERT_EQ(chown(s.file("others").c_str(), 1234, 5678), 0);
        }
        s.use(way);
        ASSERT_EQ(s.run(), 0) << way.name() << s.log();
        std::string uid = way.unprivileged ? "65534" : std::to_string(geteuid());
        std::string gid = way.unprivileged ? "65534" : std::to_string(getegid());
        // The shell and ls (or grep) beside the init.
        // Not root: the file is the test's own, mapped as the task's.
        std::string owner = !can_chown         ? uid + ":" + gid
                            : way.unprivileged ? "65534:65534"
                                               : "1234:5678";
        EXPECT_TRUE(std::regex_match(
            s.read("seen.txt"),
            std::regex("pid 2 ppid 1\n[34]\n" + uid + "\n" + gid + "\n" + owner + "\n")))
            << way.name() << s.read("seen.txt");
        // A slot under /tmp (a checkout there) keeps the system's /tmp.
        bool slot_under_tmp = s.path.rfind("/tmp/", 0) == 0;
        if (slot_under_tmp) {
            EXPECT_TRUE(log_has(s, "wrapper: the slot lies under /tmp, so the tasks share the "
                                   "system's /tmp (a private one would hide it)\n"))
                << s.log();
            unlink(("/tmp/" + mark).c_str());
        } else {
            EXPECT_EQ(s.read("wrapper_tmp/" + mark), "tmp\n") << way.name();
            EXPECT_NE(access(("/tmp/" + mark).c_str(), F_OK), 0) << "reached the system's /tmp";
        }
        EXPECT_EQ(s.read("wrapper_var_tmp/" + mark), "var\n") << way.name();
    }
}

TEST(WrapperProcesses, WhereTheKernelRefusesANamespaceTheTasksRunInSessionsOfTheirOwn) {
    // As in a container that hides part of /proc: a fresh /proc would show
    // it, so the kernel refuses to mount one.
    SLOT s;
    s.launch_through({"/usr/bin/unshare", "-Urm", "/bin/sh", "-c",
                      "mount -t tmpfs none /proc/sys && exec \"$0\""});
    s.job(task("log runs.txt first") + task("log runs.txt second"));
    ASSERT_EQ(s.run(), 0) << s.log();
    EXPECT_EQ(s.read("runs.txt"), "first\nsecond\n");
    // Said once, with the reason.
    EXPECT_EQ(count_of(s.log(), " wrapper: can't run tasks in namespaces of their own (mounting "
                                "/proc: Operation not permitted); running them in sessions of "
                                "their own\n"),
              1u)
        << s.log();
}

}  // namespace

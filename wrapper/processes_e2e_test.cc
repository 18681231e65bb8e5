// The real wrapper ending every process of its job: on quit, abort and the
// loss of the client, at a task's end and time limit, at the job's end, and
// when the wrapper itself is killed; and a restart that never runs a task
// beside an older copy of itself. The tasks are shell scripts that start
// the task program in the background, as wrapped jobs mostly are.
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

TEST(WrapperProcesses, QuitAbortAndALostClientEndEveryProcessBeforeTheWrapperExits) {
    enum WAY { QUIT, ABORT, CLIENT_GONE };
    const WAY ways[] = {QUIT, ABORT, CLIENT_GONE};
    struct RUN {
        SLOT slot;
        int client = 0;
        std::unique_ptr<SLOT_CLIENT> channels;
        int wrapper = -1;
        std::vector<int> pids;
        double asked = 0;
    };
    std::vector<std::unique_ptr<RUN>> runs;
    for (WAY way : ways) {
        runs.push_back(std::make_unique<RUN>());
        RUN& r = *runs.back();
        r.client = way == CLIENT_GONE ? start_idle_child() : getpid();
        r.channels = std::make_unique<SLOT_CLIENT>(r.slot, r.client);
        put_daemon_and_task(r.slot);
        r.wrapper = r.slot.start();
    }
    for (size_t i = 0; i < runs.size(); i++) {
        RUN& r = *runs[i];
        r.pids = wait_for_pids(r.slot, {{"daemon_pids.txt", 2}, {"pids.txt", 1}});
        ASSERT_EQ(r.pids.size(), 3u) << i << r.slot.log();
        r.asked = monotonic_seconds();
        if (ways[i] == QUIT) {
            ASSERT_TRUE(r.channels->control("<quit/>"));
        } else if (ways[i] == ABORT) {
            ASSERT_TRUE(r.channels->control("<abort/>"));
        } else {
            kill(r.client, SIGKILL);
            waitpid(r.client, nullptr, 0);
        }
    }
    for (size_t i = 0; i < runs.size(); i++) {
        RUN& r = *runs[i];
        EXPECT_EQ(r.slot.finish(r.wrapper, 40), 0) << i << r.slot.log();
        // Gone by the time the wrapper has exited, not some time after.
        EXPECT_TRUE(all_gone(r.pids)) << i << r.slot.log();
        // Everything obeyed SIGTERM, so nobody waited out a grace period
        // (the client's loss takes up to 10 s to notice).
        EXPECT_LT(monotonic_seconds() - r.asked, ways[i] == CLIENT_GONE ? 16 : 6) << i;
        EXPECT_FALSE(log_has(r.slot, "SIGKILL")) << i << r.slot.log();
        EXPECT_TRUE(wait_until(5, [&] { return processes_in(r.slot).empty(); })) << i;
    }
}

TEST(WrapperProcesses, QuitWhileSuspendedLetsEveryProcessSaveAndEndsAtOnce) {
    SLOT s;
    SLOT_CLIENT client(s, getpid());
    // Suspending the multi-process task stops the daemon too.
    s.job(task("save_on_term daemon_saved.txt daemon_pids.txt", "<daemon/>") +
          task("save_on_term saved.txt pids.txt", "<multi_process/>"));
    int wrapper = s.start();
    std::vector<int> pids = wait_for_pids(s, {{"daemon_pids.txt", 1}, {"pids.txt", 1}});
    ASSERT_EQ(pids.size(), 2u) << s.log();
    ASSERT_TRUE(client.control("<suspend/>"));
    ASSERT_TRUE(wait_until(10, [&] {
        return process_state(pids[0]) == 'T' && process_state(pids[1]) == 'T';
    })) << s.log();
    double asked = monotonic_seconds();
    ASSERT_TRUE(client.control("<quit/>"));
    EXPECT_EQ(s.finish(wrapper, 30), 0) << s.log();
    EXPECT_LT(monotonic_seconds() - asked, 5);
    EXPECT_EQ(s.read("saved.txt"), "saved\n");
    EXPECT_EQ(s.read("daemon_saved.txt"), "saved\n");
    EXPECT_TRUE(all_gone(pids));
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

TEST(WrapperProcesses, AKilledWrapperLeavesNothingRunningAfterTwoSeconds) {
    struct CASE {
        const char* name;
        int sig;
        bool task_ignores_term;
    } cases[] = {{"SIGKILL", SIGKILL, false},
                 {"SIGTERM", SIGTERM, false},
                 {"SIGKILL, task ignoring SIGTERM", SIGKILL, true}};
    std::vector<std::unique_ptr<SLOT>> slots;
    std::vector<int> wrappers;
    for (const CASE& c : cases) {
        slots.push_back(std::make_unique<SLOT>());
        SLOT& s = *slots.back();
        put_script(s, "daemon.sh", DAEMON_SCRIPT);
        put_script(
            s, "job.sh",
            c.task_ignores_term ? "\"$HELPER\" ignore_term 120 pids.txt &\nwait\n" : TASK_SCRIPT);
        s.job(script_task("daemon.sh", "<daemon/>") + script_task("job.sh"));
        wrappers.push_back(s.start());
    }
    for (size_t i = 0; i < slots.size(); i++) {
        SLOT& s = *slots[i];
        std::vector<int> pids = wait_for_pids(s, {{"daemon_pids.txt", 2}, {"pids.txt", 1}});
        ASSERT_EQ(pids.size(), 3u) << cases[i].name << s.log();
        kill(wrappers[i], cases[i].sig);
        double killed = monotonic_seconds();
        int status = wait_child(wrappers[i], 10);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == cases[i].sig) << status;
        double took = seconds_until(10, [&] { return all_gone(pids) && processes_in(s).empty(); });
        EXPECT_GE(took, 0) << cases[i].name;
        // Two seconds at most, and a margin for a loaded machine.
        EXPECT_LT(monotonic_seconds() - killed, 3) << cases[i].name;
        EXPECT_TRUE(log_has(s, "wrapper: ended what a wrapper that ended left running: "))
            << cases[i].name << s.log();
    }
}

TEST(WrapperProcesses, ARestartRightAfterAKillNeverRunsTwoCopiesAtOnce) {
    for (bool watcher_killed_too : {false, true}) {
        SLOT s;
        // The task's worker is a child that outlives its parent's SIGTERM.
        s.job(task("family 1 pids.txt lock 120"));
        int first = s.start();
        std::vector<int> old_pids = wait_for_pids(s, {{"pids.txt", 2}});
        ASSERT_EQ(old_pids.size(), 2u) << s.log();
        if (watcher_killed_too) {
            // As when a whole process tree is killed at once: only the
            // restarted wrapper can end what is left.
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
        ASSERT_EQ(all.size(), 4u) << s.log();
        EXPECT_TRUE(all_gone(old_pids));
        // The new worker found the lock free: the old one had gone first.
        EXPECT_FALSE(s.exists("lock.0.overlap")) << watcher_killed_too;
        if (watcher_killed_too) {
            EXPECT_TRUE(log_has(
                s, "wrapper: ended what an earlier wrapper left running: SIGTERM to 1 process\n"))
                << s.log();
        }
        kill(second, SIGKILL);
        wait_child(second, 10);
        EXPECT_TRUE(wait_until(5, [&] { return processes_in(s).empty(); }));
    }
}

TEST(WrapperProcesses, ATasksEndTakesItsLeftoversAlongAndTheJobsEndTheDaemons) {
    SLOT s;
    put_script(s, "daemon.sh", DAEMON_SCRIPT);
    // Leaves its worker running behind it, once the worker has said who it is.
    put_script(s, "first.sh",
               "\"$HELPER\" hold lock1 first_pids.txt 120 &\n"
               "while [ ! -s first_pids.txt ]; do sleep 0.05; done\n");
    put_script(s, "second.sh", "\"$HELPER\" hold lock2 second_pids.txt 120 &\nwait\n");
    s.job(script_task("daemon.sh", "<daemon/>") +
          task("leave_session left_pids.txt 120", "<daemon/>") + script_task("first.sh") +
          script_task("second.sh", "<time_limit>2</time_limit>") +
          task("wait_for go ran.txt third"));
    int wrapper = s.start();
    // The third task runs until the test has looked: the job's end would
    // end the daemons.
    ASSERT_TRUE(wait_until(40, [&] { return s.exists("ran.txt"); })) << s.log();
    std::vector<int> daemon = recorded_pids(s, "daemon_pids.txt");
    std::vector<int> tasks = recorded_pids(s, "first_pids.txt");
    for (int pid : recorded_pids(s, "second_pids.txt")) tasks.push_back(pid);
    ASSERT_EQ(daemon.size(), 2u);
    ASSERT_EQ(tasks.size(), 2u) << s.log();
    EXPECT_TRUE(all_gone(tasks)) << "a task's processes ran beside the next task";
    EXPECT_FALSE(process_gone(daemon[0]) || process_gone(daemon[1])) << "the daemon went early";
    std::vector<int> left = recorded_pids(s, "left_pids.txt");
    ASSERT_EQ(left.size(), 1u);
    s.put("go", "");
    ASSERT_EQ(s.finish(wrapper), 0) << s.log();
    EXPECT_TRUE(all_gone(daemon));
    // Its parent and session gone, it was still the wrapper's descendant.
    EXPECT_TRUE(all_gone(left));

    std::string log = s.log();
    size_t leftover =
        log.find(" wrapper: ended what task first.sh left running: SIGTERM to 1 process\n");
    size_t limit = log.find(" wrapper: ended task second.sh: SIGTERM to 2 processes\n");
    size_t third = log.find("(wait_for go ran.txt third)");
    ASSERT_NE(leftover, std::string::npos) << log;
    ASSERT_NE(limit, std::string::npos) << log;
    EXPECT_LT(leftover, limit);
    EXPECT_LT(limit, third);
    EXPECT_TRUE(std::regex_search(
        log, std::regex(" wrapper: ended the daemons: SIGTERM to [0-9]+ processes\n")))
        << log;
    EXPECT_TRUE(wait_until(5, [&] { return processes_in(s).empty(); }));
    EXPECT_FALSE(s.exists("wrapper_processes.txt")) << "nothing is left to record";
}

TEST(WrapperProcesses, BadTasksAreEndedWithOneLogLineEach) {
    struct CASE {
        const char* name;
        std::string task;
        const char* line;
        double at_most;  // seconds for the whole job
    } cases[] = {
        {"ignores SIGTERM", task("ignore_term 120 pids.txt", "<time_limit>1</time_limit>"),
         " wrapper: ended task helper: SIGTERM to 1 process, SIGKILL to 1 that did not end on it\n",
         40},
        {"stops itself", task("stop_self pids.txt", "<time_limit>1</time_limit>"),
         " wrapper: ended task helper: SIGTERM to 1 process\n", 20},
        {"closes its streams", task("close_streams pids.txt", "<time_limit>1</time_limit>"),
         " wrapper: ended task helper: SIGTERM to 1 process\n", 20},
        {"forks 200 children and exits", task("family 200 pids.txt - 120 orphan"),
         " wrapper: ended what task helper left running: SIGTERM to 200 processes\n", 20},
    };
    std::vector<std::unique_ptr<SLOT>> slots;
    std::vector<int> wrappers;
    for (const CASE& c : cases) {
        slots.push_back(std::make_unique<SLOT>());
        slots.back()->job(c.task + task("log ran.txt next"));
        wrappers.push_back(slots.back()->start());
    }
    double start = monotonic_seconds();
    for (size_t i = 0; i < slots.size(); i++) {
        SLOT& s = *slots[i];
        const CASE& c = cases[i];
        EXPECT_EQ(s.finish(wrappers[i], 60), 0) << c.name << s.log();
        EXPECT_LT(monotonic_seconds() - start, c.at_most) << c.name;
        EXPECT_EQ(s.read("ran.txt"), "next\n") << c.name;
        std::vector<int> pids = recorded_pids(s, "pids.txt");
        EXPECT_FALSE(pids.empty()) << c.name;
        EXPECT_TRUE(all_gone(pids)) << c.name;
        std::string log = s.log();
        EXPECT_EQ(count_of(log, " wrapper: ended "), 1u) << c.name << log;
        EXPECT_EQ(count_of(log, c.line), 1u) << c.name << log;
    }
}

}  // namespace

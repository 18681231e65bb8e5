// Process control: terminate_descendants against recorded calls, and
// stops, resumes and endings of real process chains.
#include "runtime/proc/process_control.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "runtime/proc/process_control_testutil.h"
#include "runtime/proc/process_table.h"
#include "runtime/sys/sys_utils.h"

namespace {

// Records the calls of terminate_descendants. The descendants lists it gets
// come from `lists`, one per call (the last one repeats); any_child_exists
// answers true for the first `checks_alive` checks; the processes in `alive`
// live until they get SIGKILL, or SIGTERM unless they are in `ignore_term`.
class FAKE_OPS : public PROCESS_OPS {
  public:
    std::vector<std::vector<int>> lists;
    int checks_alive = 0;
    std::set<int> alive;
    std::set<int> ignore_term;
    std::vector<std::string> calls;
    std::vector<int> last_checked;

    bool process_alive(int pid) override { return alive.count(pid) != 0; }

    void list_descendants(std::vector<int>& out) override {
        out.clear();
        if (!lists.empty()) {
            out = lists.front();
            if (lists.size() > 1) lists.erase(lists.begin());
        }
        calls.push_back("list");
    }
    bool any_child_exists(const std::vector<int>& pids) override {
        last_checked = pids;
        calls.push_back("check");
        return checks_alive-- > 0;
    }
    void send_signal(int pid, int sig) override {
        if (sig == SIGKILL || (sig == SIGTERM && !ignore_term.count(pid))) alive.erase(pid);
        calls.push_back(std::string(sig == SIGTERM   ? "TERM "
                                    : sig == SIGKILL ? "KILL "
                                                     : "? ") +
                        std::to_string(pid));
    }
    void sleep_seconds(double seconds) override {
        char text[32];
        snprintf(text, sizeof text, "sleep %g", seconds);
        calls.push_back(text);
    }
};

std::vector<std::string> grace(int checks) {
    std::vector<std::string> v;
    for (int i = 0; i < checks; i++) {
        v.push_back("check");
        v.push_back("sleep 1");
    }
    return v;
}

std::vector<std::string> settle(int pauses) {
    return std::vector<std::string>(pauses, "sleep 0.1");
}

std::vector<std::string> join(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> v;
    for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

TEST(TerminateDescendants, WithoutAChildSignalsEveryDescendantAtOnce) {
    FAKE_OPS ops;
    ops.lists = {{11, 12}};
    ops.checks_alive = 100;
    terminate_descendants(0, ops);
    EXPECT_EQ(ops.calls, (std::vector<std::string>{"list", "TERM 11", "TERM 12"}));
}

TEST(TerminateDescendants, StopsWaitingOnceTheChildrenAreGone) {
    struct CASE {
        int checks_alive;
        std::vector<std::string> after_term;
    } cases[] = {
        {0, {"check"}},
        {1, join({grace(1), {"check"}})},
        {9, join({grace(9), {"check"}})},
    };
    for (const CASE& c : cases) {
        FAKE_OPS ops;
        ops.lists = {{5, 6, 7}};
        ops.checks_alive = c.checks_alive;
        terminate_descendants(5, ops);
        EXPECT_EQ(ops.calls, join({{"list", "TERM 5"}, c.after_term})) << c.checks_alive;
        EXPECT_EQ(ops.last_checked, (std::vector<int>{5, 6, 7}));
    }
}

TEST(TerminateDescendants, AfterTheGracePeriodTermsAgainThenKillsWhatIsLeft) {
    // The task 5 with a child 6; 7 is started during the grace period, and 8
    // just before the end. The task and 7 ignore SIGTERM.
    FAKE_OPS ops;
    ops.lists = {{5, 6}, {5, 6, 7}, {5, 6, 7, 8}};
    ops.checks_alive = 100;
    ops.alive = {5, 6, 7, 8};
    ops.ignore_term = {5, 7};
    terminate_descendants(5, ops);
    std::vector<std::string> expected =
        join({{"list", "TERM 5"},
              grace(10),
              {"TERM 5", "TERM 6", "list", "TERM 5", "TERM 6", "TERM 7"},
              settle(10),
              {"list", "KILL 5", "KILL 7", "KILL 8"}});
    EXPECT_EQ(ops.calls, expected);
    int terms_to_task = 0;
    for (const std::string& call : ops.calls) terms_to_task += call == "TERM 5";
    EXPECT_EQ(terms_to_task, 3);
    EXPECT_TRUE(ops.alive.empty());
}

TEST(TerminateDescendants, DescendantsThatObeyTheSecondSigtermAreNotKilled) {
    FAKE_OPS ops;
    ops.lists = {{5, 6, 7}};
    ops.checks_alive = 100;
    ops.alive = {5, 6, 7};
    ops.ignore_term = {5};
    terminate_descendants(5, ops);
    EXPECT_EQ(ops.calls, join({{"list", "TERM 5"},
                               grace(10),
                               {"TERM 5", "TERM 6", "TERM 7", "list", "TERM 5", "TERM 6", "TERM 7",
                                "list", "KILL 5"}}));
}

TEST(TerminateDescendants, WaitsForAndKillsTheChildWhenTheTableFailed) {
    FAKE_OPS ops;  // every listing comes back empty
    ops.checks_alive = 100;
    ops.alive = {5};
    ops.ignore_term = {5};
    terminate_descendants(5, ops);
    EXPECT_EQ(ops.last_checked, (std::vector<int>{5}));
    EXPECT_EQ(ops.calls, join({{"list", "TERM 5"}, grace(10), {"list", "list", "KILL 5"}}));
}

TEST(ProcessControlLive, StopsAndContinuesOneProcess) {
    PROC_HELPER_OPTIONS o;
    o.burn = -1;  // keeps running
    PROC_CHAIN chain = start_chain(o, 10);
    ASSERT_EQ(chain.pids.size(), 1u);
    pause_or_resume_process(chain.root.pid, false);
    EXPECT_TRUE(wait_until(5, [&] { return all_stopped(chain.pids); }));
    pause_or_resume_process(chain.root.pid, true);
    EXPECT_TRUE(wait_until(5, [&] { return all_running(chain.pids); }));
    EXPECT_EQ(finish_helper(chain.root, 10), 0);
}

TEST(ProcessControlLive, StopsAndContinuesEveryDescendant) {
    PROC_HELPER_OPTIONS o;
    o.burn = -1;
    o.levels = 3;
    PROC_CHAIN chain = start_chain(o, 10);
    ASSERT_EQ(chain.pids.size(), 3u);
    pause_or_resume_descendants(false);
    EXPECT_TRUE(wait_until(5, [&] { return all_stopped(chain.pids); }));
    pause_or_resume_descendants(true);
    EXPECT_TRUE(wait_until(5, [&] { return all_running(chain.pids); }));
    EXPECT_EQ(finish_helper(chain.root, 10), 0);
}

TEST(ProcessControlLive, NeverSignalsTheProcessGroupForPidZero) {
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);  // a broken guard hits only this child's own group
        terminate_processes({0});
        pause_or_resume_process(0, false);
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    if (WIFSTOPPED(status)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ProcessControlLive, TerminateProcessesSendsSigterm) {
    PROC_HELPER_OPTIONS o;
    o.burn = -1;
    PROC_CHAIN a = start_chain(o, 10);
    PROC_CHAIN b = start_chain(o, 10);
    ASSERT_EQ(a.pids.size() + b.pids.size(), 2u);
    terminate_processes({a.root.pid, b.root.pid});
    for (PROC_CHAIN* c : {&a, &b}) {
        int status = finish_helper(c->root, 10);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    }
}

TEST(ProcessControlLive, AnyChildExists) {
    EXPECT_FALSE(any_child_exists({}));
    EXPECT_FALSE(any_child_exists({static_cast<int>(getpid()), 1}));

    PROC_HELPER_OPTIONS o;
    PROC_CHAIN chain = start_chain(o, 10);
    ASSERT_EQ(chain.pids.size(), 1u);
    int pid = chain.root.pid;
    EXPECT_TRUE(any_child_exists({1, pid}));
    EXPECT_TRUE(process_alive(pid));

    close(chain.root.to_child);  // it ends now
    chain.root.to_child = -1;
    ASSERT_TRUE(wait_until(10, [&] { return all_gone(chain.pids); }));
    EXPECT_FALSE(process_alive(pid));  // a zombie now
    // 0 and -1 must not collect it as "any child".
    EXPECT_FALSE(any_child_exists({0, -1}));
    EXPECT_TRUE(any_child_exists({pid}));  // ended, and collected by this wait
    EXPECT_FALSE(any_child_exists({pid}));
    errno = 0;
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    close(chain.root.from_child);
}

TEST(ProcessControlLive, TerminateDescendantsOfAnObedientChild) {
    PROC_HELPER_OPTIONS o;
    o.levels = 2;
    PROC_CHAIN chain = start_chain(o, 10);
    ASSERT_EQ(chain.pids.size(), 2u);
    double start = monotonic_seconds();
    terminate_descendants(chain.root.pid);
    double took = monotonic_seconds() - start;
    // SIGTERM ends the child; the second check finds it collected.
    EXPECT_LT(took, 5);
    EXPECT_EQ(process_state(chain.root.pid), 0);
    // The grandchild was not signalled; it ends with its input.
    close(chain.root.to_child);
    close(chain.root.from_child);
    EXPECT_TRUE(wait_until(5, [&] { return all_gone(chain.pids); }));
}

TEST(ProcessControlLive, TerminateDescendantsKillsWhatIgnoresSigterm) {
    PROC_HELPER_OPTIONS o;
    o.levels = 2;
    o.ignore_term = true;
    PROC_CHAIN chain = start_chain(o, 10);
    ASSERT_EQ(chain.pids.size(), 2u);
    double start = monotonic_seconds();
    terminate_descendants(chain.root.pid);
    double took = monotonic_seconds() - start;
    EXPECT_GT(took, 10.5);  // the grace period and the second one's pauses
    EXPECT_LT(took, 16);
    // The grandchild, no child of this process, is gone too, before its
    // input ends.
    EXPECT_TRUE(wait_until(5, [&] { return all_gone(std::vector<int>{chain.pids[1]}); }));
    std::string line = read_line(chain.root.from_child, 5);
    EXPECT_EQ(line, "TERM");
    int status = finish_helper(chain.root, 5);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

STARTED_PROCESS started(int pid) {
    return {pid, process_start_time(pid)};
}

void close_chain(PROC_CHAIN& chain) {
    close(chain.root.to_child);
    close(chain.root.from_child);
    chain.root.to_child = chain.root.from_child = -1;
}

TEST(EndProcessGroups, EndsASessionAndItsDescendantsAtOnceEvenWhenStopped) {
    for (bool stopped : {false, true}) {
        PROC_HELPER_OPTIONS o;
        o.levels = 3;
        o.own_session = true;
        PROC_CHAIN chain = start_chain(o, 10);
        ASSERT_EQ(chain.pids.size(), 3u);
        if (stopped) {
            for (int pid : chain.pids) kill(pid, SIGSTOP);
            ASSERT_TRUE(wait_until(5, [&] { return all_stopped(chain.pids); }));
        }
        double start = monotonic_seconds();
        ENDING e = end_process_groups({started(chain.root.pid)}, false, 10);
        EXPECT_LT(monotonic_seconds() - start, 5) << stopped;
        EXPECT_EQ(e.terminated, 3) << stopped;
        EXPECT_EQ(e.killed, 0) << stopped;
        EXPECT_TRUE(all_gone(chain.pids)) << stopped;
        // The leader, a child of this process, has been collected, and what
        // its wait gave is kept for the caller.
        EXPECT_EQ(waitpid(chain.root.pid, nullptr, WNOHANG), -1) << stopped;
        ASSERT_EQ(e.collected.size(), 1u) << stopped;
        const COLLECTED_CHILD& c = e.collected[0];
        EXPECT_EQ(c.pid, chain.root.pid) << stopped;
        EXPECT_TRUE(WIFSIGNALED(c.status) && WTERMSIG(c.status) == SIGTERM) << c.status;
        EXPECT_GT(c.usage.ru_maxrss, 0) << stopped;
        close_chain(chain);
    }
}

TEST(EndProcessGroups, KillsWhatIgnoresSigtermAfterTheGracePeriod) {
    PROC_HELPER_OPTIONS o;
    o.levels = 2;
    o.ignore_term = true;
    o.own_session = true;
    PROC_CHAIN chain = start_chain(o, 10);
    ASSERT_EQ(chain.pids.size(), 2u);
    double start = monotonic_seconds();
    ENDING e = end_process_groups({started(chain.root.pid)}, false, 1.5);
    double took = monotonic_seconds() - start;
    EXPECT_GE(took, 1.5);
    EXPECT_LT(took, 6);
    EXPECT_EQ(e.terminated, 2);
    EXPECT_EQ(e.killed, 2);
    EXPECT_EQ(e.left, 0);
    EXPECT_TRUE(all_gone(chain.pids));
    close_chain(chain);
}

// Reads n pids that the processes of a test wrote as ints on fd.
std::vector<int> read_pids(int fd, int n) {
    std::vector<int> pids;
    double deadline = monotonic_seconds() + 10;
    while (static_cast<int>(pids.size()) < n && monotonic_seconds() < deadline) {
        int pid;
        if (read(fd, &pid, sizeof pid) == static_cast<ssize_t>(sizeof pid)) pids.push_back(pid);
    }
    return pids;
}

// Writes its pid on fd and waits to be ended (for a minute at most).
[[noreturn]] void report_and_wait(int fd) {
    int pid = getpid();
    if (write(fd, &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid)) _exit(3);
    alarm(60);
    for (;;) pause();
}

// Starts a leader in a session of its own, holding a child in a group of its
// own within the session and, below that, a grandchild in a session of its
// own; with an orphan, also a process whose parent ends at once. Each of
// them writes its pid on fd: 3 of them, or 4 with the orphan.
pid_t start_scattered_tree(int fd, bool with_orphan) {
    pid_t leader = fork();
    if (leader != 0) return leader;
    setsid();
    if (fork() == 0) {
        setpgid(0, 0);
        if (fork() == 0) {
            setsid();
            report_and_wait(fd);
        }
        report_and_wait(fd);
    }
    if (with_orphan && fork() == 0) {
        if (fork() == 0) report_and_wait(fd);
        _exit(0);
    }
    report_and_wait(fd);
}

TEST(EndProcessGroups, FollowsMembersIntoNewGroupsAndSessions) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t leader = start_scattered_tree(fds[1], false);
    ASSERT_GT(leader, 0);
    std::vector<int> pids = read_pids(fds[0], 3);
    ASSERT_EQ(pids.size(), 3u);
    ENDING e = end_process_groups({started(leader)}, false, 5);
    EXPECT_EQ(e.terminated, 3);
    EXPECT_TRUE(wait_until(5, [&] { return all_gone(pids); }));
    close(fds[0]);
    close(fds[1]);
}

TEST(EndProcessGroups, WaitsOnlyForWhatItSignalsAndSparesAReusedId) {
    PROC_HELPER_OPTIONS o;
    o.own_session = true;
    PROC_CHAIN ended = start_chain(o, 10);
    o.ignore_term = true;
    PROC_CHAIN other = start_chain(o, 10);
    ASSERT_EQ(ended.pids.size() + other.pids.size(), 2u);
    // The other's id with a start time that is not its own: the leader that
    // had it is gone and the id was given to a new process.
    STARTED_PROCESS reused = started(other.root.pid);
    reused.start_time++;
    double start = monotonic_seconds();
    ENDING e = end_process_groups({started(ended.root.pid), reused}, false, 10);
    EXPECT_LT(monotonic_seconds() - start, 5);
    EXPECT_EQ(e.terminated, 1);
    EXPECT_TRUE(all_gone(ended.pids));
    EXPECT_TRUE(all_running(other.pids));
    EXPECT_EQ(read_line(other.root.from_child, 0.5), "") << "the other was signalled";
    close_chain(ended);
    EXPECT_EQ(finish_helper(other.root, 10), 0);
}

// In a process of its own, a subreaper reading only its own tree: ends the
// leader given by id and start time. Prints "terminated <n>".
int end_outside_helper(const std::vector<std::string>& args) {
    if (become_subreaper() != 0 || !is_subreaper()) return 2;
    STARTED_PROCESS leader{atoi(args.at(0).c_str()),
                           static_cast<uint64_t>(strtoull(args.at(1).c_str(), nullptr, 10))};
    ENDING e = end_process_groups({leader}, false, 5, END_OWN_TREE);
    printf("terminated %d\n", e.terminated);
    return 0;
}
HELPER_REGISTRATION end_outside_registration("end_outside", end_outside_helper);

// Reading only its own tree, an ending spares a leader's id that a process
// outside that tree now holds (the leader was collected and its id given
// out again): that process may lead a group of its own on the host.
TEST(EndProcessGroups, OwnTreeSparesALeadersIdNowHeldOutsideIt) {
    PROC_HELPER_OPTIONS o;
    o.own_session = true;
    o.ignore_term = true;
    PROC_CHAIN other = start_chain(o, 10);
    ASSERT_EQ(other.pids.size(), 1u);
    HELPER_CHILD ender = start_helper(
        "end_outside",
        {std::to_string(other.root.pid), std::to_string(process_start_time(other.root.pid) + 1)});
    EXPECT_EQ(read_line(ender.from_child, 20), "terminated 0");
    EXPECT_EQ(finish_helper(ender, 10), 0);
    EXPECT_TRUE(all_running(other.pids));
    EXPECT_EQ(read_line(other.root.from_child, 0.5), "") << "the other was signalled";
    EXPECT_EQ(finish_helper(other.root, 10), 0);
}

TEST(EndProcessGroups, OwnDescendantsWithoutALeader) {
    PROC_HELPER_OPTIONS o;
    o.levels = 2;
    PROC_CHAIN chain = start_chain(o, 10);
    ASSERT_EQ(chain.pids.size(), 2u);
    ENDING e = end_process_groups({}, true, 5);
    EXPECT_EQ(e.terminated, 2);
    EXPECT_TRUE(all_gone(chain.pids));
    EXPECT_EQ(end_process_groups({}, false, 5).terminated, 0);
    close_chain(chain);
}

// In a process of its own, which becomes a subreaper: a scattered tree with
// an orphan (its parent ended, so it came back to this process), all ended through END_OWN_TREE,
// which reads only this process's tree. Prints "terminated <n> gone <0|1>".
int own_tree_helper(const std::vector<std::string>&) {
    if (become_subreaper() != 0 || !is_subreaper()) return 2;
    int fds[2];
    if (pipe(fds) != 0) return 3;
    pid_t leader = start_scattered_tree(fds[1], true);
    std::vector<int> pids = read_pids(fds[0], 4);
    if (pids.size() != 4) return 4;
    // The orphan's parent is this process by now.
    wait_until(5, [&] {
        reap_orphans({leader});
        for (int pid : pids) {
            if (pid != leader && process_parent(pid) == getpid()) return true;
        }
        return false;
    });
    ENDING e = end_process_groups({started(leader)}, false, 5, END_OWN_TREE);
    bool gone = wait_until(5, [&] { return all_gone(pids); });
    printf("terminated %d gone %d\n", e.terminated, gone ? 1 : 0);
    return 0;
}
HELPER_REGISTRATION own_tree_registration("own_tree", own_tree_helper);

TEST(EndProcessGroups, ASubreaperFindsEveryMemberInItsOwnTree) {
    HELPER_CHILD helper = start_helper("own_tree", {});
    EXPECT_EQ(read_line(helper.from_child, 20), "terminated 4 gone 1");
    EXPECT_EQ(finish_helper(helper, 10), 0);
}

// In a process of its own, which becomes a subreaper: an orphaned
// grandchild comes back to it and is collected, while a kept child's status
// stays for its own wait. Prints "orphan <collected>" and "kept <status>".
int reaper_helper(const std::vector<std::string>&) {
    if (become_subreaper() != 0) return 2;
    int report[2], hold[2];
    if (pipe(report) != 0 || pipe(hold) != 0) return 3;
    pid_t parent = fork();
    if (parent == 0) {
        pid_t orphan = fork();
        if (orphan == 0) {
            close(hold[1]);
            char c;
            if (read(hold[0], &c, 1) < 0) _exit(4);  // until the pipe closes
            _exit(0);
        }
        if (write(report[1], &orphan, sizeof orphan) != sizeof orphan) _exit(5);
        _exit(0);
    }
    waitpid(parent, nullptr, 0);
    pid_t orphan;
    if (read(report[0], &orphan, sizeof orphan) != sizeof orphan) return 6;
    close(hold[1]);  // the orphan ends now
    pid_t kept = fork();
    if (kept == 0) _exit(7);
    while (process_state(orphan) != 'Z' || process_state(kept) != 'Z') sleep_seconds(0.01);
    reap_orphans({kept});
    int status = 0;
    printf("orphan %d\nkept %d\n", process_state(orphan) == 0 ? 1 : 0,
           waitpid(kept, &status, 0) == kept && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return 0;
}
HELPER_REGISTRATION reaper_registration("reaper", reaper_helper);

TEST(ReapOrphans, CollectsOrphansAndLeavesAKeptChild) {
    HELPER_CHILD helper = start_helper("reaper", {});
    EXPECT_EQ(read_line(helper.from_child, 10), "orphan 1");
    EXPECT_EQ(read_line(helper.from_child, 10), "kept 7");
    EXPECT_EQ(finish_helper(helper, 10), 0);
}

}  // namespace

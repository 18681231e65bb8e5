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

}  // namespace

// The owner of a job's processes, with and without namespaces: endings,
// leftovers, failures before exec, confinement, stop and resume.
#include "wrapper/processes/job_processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "runtime/sys/sys_utils.h"
#include "tools/testing/testutil.h"
#include "wrapper/processes/confinement.h"

namespace {

// A clock that runs scale times faster than real time: an ending's grace
// of ten seconds passes in half a second, while the processes it ends are
// real.
class FAST_CLOCK : public PROCESS_CLOCK {
  public:
    explicit FAST_CLOCK(double s) : scale(s), start(monotonic_time()) {}
    double now() override { return start + (monotonic_time() - start) * scale; }
    bool pause_until(double t, const std::vector<int>& fds) override {
        double real = (t - now()) / scale;
        if (real <= 0) return false;
        return REAL.pause_until(monotonic_time() + real, fds);
    }

  private:
    double scale;
    double start;
    PROCESS_CLOCK& REAL = real_process_clock();
};

// A shell command as a task's child description; the vectors outlive it.
struct SHELL_TASK {
    explicit SHELL_TASK(const std::string& command, const char* dir = "") {
        args = {"/bin/sh", "-c", command};
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        launch.path = "/bin/sh";
        launch.argv = argv.data();
        launch.exec_dir = dir;
        launch.chdir_failure = "chdir failed\n";
    }
    std::vector<std::string> args;
    std::vector<char*> argv;
    CHILD_LAUNCH launch;
};

// Each test runs in a slot of its own: the owner keeps its files there.
class Processes : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        ASSERT_NE(getcwd(here, sizeof here), nullptr);
        ASSERT_EQ(chdir(slot.path().c_str()), 0);
        settings.use_namespaces = GetParam();
        settings.clock = &clock;
    }
    void TearDown() override { ASSERT_EQ(chdir(here), 0); }

    // Starts t as a task: the pid of its own process, 0 when it did not start.
    int32_t start_task(JOB_PROCESSES& p, const SHELL_TASK& t, const char* name, int& unit) {
        if (p.start(t.launch, name, false, unit) != 0) return 0;
        return p.get(unit).pid;
    }

    bool wait_ended(JOB_PROCESSES& p, int unit) {
        return wait_until(10, [&] { return p.check(unit); });
    }

    TEMP_DIR slot;
    char here[4096];
    FAST_CLOCK clock{20};
    JOB_PROCESSES_SETTINGS settings;
};

TEST_P(Processes, ATaskIgnoringSigtermIsKilledAtTheEndOfItsGraceOnly) {
    JOB_PROCESSES processes(settings);
    // The shell and its sleep ignore SIGTERM (an ignored signal stays
    // ignored across exec).
    SHELL_TASK t("trap '' TERM; echo ready > ready; sleep 30; true");
    int unit = -1;
    ASSERT_EQ(processes.start(t.launch, "stubborn", false, unit), 0);
    ASSERT_TRUE(wait_until(10, [&] { return read_text_file("ready") == "ready\n"; }));
    double real = monotonic_time();
    double virtual_start = clock.now();
    ENDING_COUNTS c = processes.end(unit);
    EXPECT_EQ(c.terminated, 2);
    EXPECT_EQ(c.killed, 2);
    EXPECT_EQ(c.left, 0);
    EXPECT_GE(clock.now() - virtual_start, settings.times.grace);
    EXPECT_LT(monotonic_time() - real, 5) << "the grace went by on the fast clock";
    const JOB_PROCESS& p = processes.get(unit);
    EXPECT_TRUE(p.ended);
    EXPECT_FALSE(p.live);
    EXPECT_TRUE(p.status_known);
    EXPECT_TRUE(WIFSIGNALED(p.wait_status) && WTERMSIG(p.wait_status) == SIGKILL) << p.wait_status;
    EXPECT_FALSE(processes.any_live());
}

TEST_P(Processes, WhatATaskLeftInASessionOfItsOwnIsEndedAtItsEnd) {
    JOB_PROCESSES processes(settings);
    SHELL_TASK t("setsid sh -c 'echo $$ > worker; exec sleep 30' & "
                 "while [ ! -s worker ]; do sleep 0.01; done");
    int unit = -1;
    ASSERT_EQ(processes.start(t.launch, "leaver", false, unit), 0);
    ASSERT_TRUE(wait_ended(processes, unit));
    const JOB_PROCESS& p = processes.get(unit);
    EXPECT_TRUE(p.status_known);
    EXPECT_EQ(p.wait_status, 0);
    EXPECT_EQ(p.failure.stage, CHILD_REACHED_EXEC);
    EXPECT_GT(p.end_seconds, p.start_seconds);
    ENDING_COUNTS c = processes.end_leftovers(unit);
    EXPECT_EQ(c.terminated, 1);
    EXPECT_EQ(c.killed, 0);
    EXPECT_FALSE(processes.any_live());
    // Nothing is left to end, nor to record.
    EXPECT_EQ(processes.end_all().terminated, 0);
    EXPECT_NE(access("wrapper_processes.txt", F_OK), 0);
}

TEST_P(Processes, AChildThatCannotReachItsExecSaysWhereAndWhy) {
    struct CASE {
        const char* name;
        const char* path;
        const char* exec_dir;
        int stage;
        int status;
    } cases[] = {
        {"no such program", "/nonexistent/program", "", CHILD_FAILED_EXEC, 108},
        {"no such exec_dir", "/bin/sh", "no_such_dir", CHILD_FAILED_CHDIR, 1},
    };
    for (const CASE& k : cases) {
        JOB_PROCESSES processes(settings);
        SHELL_TASK t("true", k.exec_dir);
        t.launch.path = k.path;
        int unit = -1;
        ASSERT_EQ(processes.start(t.launch, "failing", true, unit), 0) << k.name;
        // Known as a daemon's would be, without a wait: the status stays
        // for the wait, and what it reads keeps the failure.
        CHILD_FAILURE early;
        ASSERT_TRUE(wait_until(10, [&] { return processes.failed_before_exec(unit, early); }))
            << k.name;
        EXPECT_EQ(early.stage, k.stage) << k.name;
        EXPECT_EQ(early.error, ENOENT) << k.name;
        ASSERT_TRUE(wait_ended(processes, unit)) << k.name;
        const JOB_PROCESS& p = processes.get(unit);
        EXPECT_TRUE(p.status_known) << k.name;
        EXPECT_TRUE(WIFEXITED(p.wait_status) && WEXITSTATUS(p.wait_status) == k.status)
            << k.name << " " << p.wait_status;
        EXPECT_EQ(p.failure.stage, k.stage) << k.name;
        EXPECT_EQ(p.failure.error, ENOENT) << k.name;
    }
}

TEST_P(Processes, AConfinementTheKernelRefusesEndsTheChildBeforeItsExec) {
    JOB_PROCESSES processes(settings);
    SHELL_TASK t("echo ran > ran");
    // A rule set that restricts nothing: the kernel takes no such one.
    CONFINEMENT nothing;
    t.launch.confinement = &nothing;
    t.launch.confine_failure = "can't confine: ";
    int unit = -1;
    ASSERT_EQ(processes.start(t.launch, "unconfinable", false, unit), 0);
    ASSERT_TRUE(wait_ended(processes, unit));
    const JOB_PROCESS& p = processes.get(unit);
    EXPECT_TRUE(WIFEXITED(p.wait_status) && WEXITSTATUS(p.wait_status) == 1) << p.wait_status;
    EXPECT_EQ(p.failure.stage, CHILD_FAILED_CONFINE);
    // ENOMSG where the kernel has Landlock, ENOSYS or EOPNOTSUPP where not.
    EXPECT_NE(p.failure.error, 0);
    EXPECT_NE(access("ran", F_OK), 0) << "the task ran unconfined";
}

TEST_P(Processes, StopAndResumeReachTheTasksOwnProcess) {
    JOB_PROCESSES processes(settings);
    SHELL_TASK t("exec sleep 30");
    int unit = -1;
    int32_t pid = start_task(processes, t, "sleeper", unit);
    ASSERT_GT(pid, 0);
    // Before and after its exec, a look that never waits finds no failure.
    CHILD_FAILURE none;
    EXPECT_FALSE(processes.failed_before_exec(unit, none));
    ASSERT_TRUE(wait_until(
        5, [&] { return read_text_file("/proc/" + std::to_string(pid) + "/comm") == "sleep\n"; }));
    EXPECT_FALSE(processes.failed_before_exec(unit, none));
    processes.stop(unit, false);
    EXPECT_TRUE(wait_until(5, [&] { return process_state(pid) == 'T'; }));
    processes.resume(unit, false);
    EXPECT_TRUE(wait_until(5, [&] { return process_state(pid) == 'S'; }));
    EXPECT_EQ(processes.end(unit).terminated, 1);
    EXPECT_TRUE(process_gone(pid));
}

// In a namespace the task's own process is its init's child: only the
// session path waits for it itself.
class SessionProcesses : public Processes {};

TEST_P(SessionProcesses, AStatusCollectedElsewhereEndsTheTaskButNeverPassesForSuccess) {
    JOB_PROCESSES processes(settings);
    SHELL_TASK t("exit 0");
    int unit = -1;
    int32_t pid = start_task(processes, t, "taken", unit);
    ASSERT_GT(pid, 0);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(wait_ended(processes, unit));
    const JOB_PROCESS& p = processes.get(unit);
    EXPECT_TRUE(p.ended);
    EXPECT_FALSE(p.status_known);
}

INSTANTIATE_TEST_SUITE_P(BothPaths, Processes, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithNamespaces" : "WithoutNamespaces";
                         });
INSTANTIATE_TEST_SUITE_P(SessionPath, SessionProcesses, ::testing::Values(false));

}  // namespace

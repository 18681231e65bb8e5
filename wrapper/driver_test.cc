// The task loop against scripted operations: fractions, checkpoints,
// restarts, failures, CPU samples and suspended polls.
#include "wrapper/driver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "xml/base/error_codes.h"

namespace {

// Each row lists the arguments after the program name. A repeated option takes its last value, and
// a number beyond an int leaves the default of 1.
TEST(WrapperNthreads, Cases) {
    struct CASE {
        std::vector<std::string> args;
        int expected;
    } cases[] = {
        {{}, 1},
        {{"--nthreads", "4"}, 4},
        {{"x", "--nthreads", "8", "y"}, 8},
        {{"--nthreads", "2", "--nthreads", "3"}, 3},
        {{"--nthreads"}, 1},
        {{"--nthreads", "abc"}, 0},  // as atoi reads it
        {{"--nthreads", "99999999999"}, 1},
    };
    for (const CASE& c : cases) {
        // Fills argv[0], which scan_nthreads skips because it starts at index 1.
        std::vector<char*> argv{const_cast<char*>("wrapper")};
        for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
        // Ends the array with a null pointer as a real argv does; the argc passed below leaves it
        // out.
        argv.push_back(nullptr);
        EXPECT_EQ(scan_nthreads(static_cast<int>(argv.size()) - 1, argv.data()), c.expected);
    }
}

// With a total weight of 4, a task of weight 2 that starts at 0.5 and is half done gives 0.5 + 2 *
// 0.5 / 4 = 0.75, and 1.0 once it ends.
TEST(WrapperFractions, ArithmeticAndZeroTotal) {
    EXPECT_DOUBLE_EQ(start_fraction(2, 4), 0.5);
    EXPECT_DOUBLE_EQ(running_fraction(0.5, 2, 0.5, 4), 0.75);
    EXPECT_DOUBLE_EQ(ended_fraction(0.5, 2, 4, true), 1.0);
    EXPECT_DOUBLE_EQ(ended_fraction(0.25, 1, 4, false), 0.5);
    // Weights that sum to 0: never NaN; 0 while running, 1 at the very end.
    EXPECT_EQ(start_fraction(0, 0), 0.0);
    EXPECT_EQ(running_fraction(0, 0, 0.7, 0), 0.0);
    EXPECT_EQ(ended_fraction(0, 0, 0, false), 0.0);
    EXPECT_EQ(ended_fraction(0, 0, 0, true), 1.0);
}

// What check_exit_request throws where the real one ends the process.
struct EXITED {};

// One scripted task: how many polls it runs, what it reports on each poll,
// how it ends.
struct SCRIPT {
    // Polls that find the task still running; 0 means that the first poll already finds it ended.
    int polls = 1;
    int status = 0;
    double exit_cpu = 0;
    std::vector<double> fractions;     // by poll; the last repeats
    // Indexed by call, not by poll as fractions is; the last value repeats here too.
    std::vector<double> cpu;           // successive cpu_time() results
    std::vector<int> checkpoint_at;    // polls at which the task checkpoints
    std::vector<int> suspended_polls;  // polls at which the client has it suspended
    int run_result = 0;
};

struct REPORT {
    double cpu, checkpoint_cpu, fraction;
};

// Plays each task from its SCRIPT and records what the loop does, without processes or real time.
// state.poll is the scripted clock: run resets it, pause advances it by one, and the other
// operations look up their answer for that poll. The recorded vectors gather over all tasks of a
// run, while state covers just the latest task started.
class FAKE_OPS : public DRIVER_OPS {
  public:
    std::map<std::string, SCRIPT> scripts;  // by application
    std::vector<std::string> started;
    std::vector<std::pair<std::string, int>> ended;  // application, status
    std::vector<REPORT> reports;
    std::vector<std::pair<int, double>> checkpoints;
    std::vector<double> elapsed_seen;
    double slept = 0;
    // The client's quit comes in the last second of this task.
    std::string quit_during;
    // Once set it stays set, so the next check_exit_request throws whichever task is due.
    bool quit = false;

    int run(TASK& t, int, char**) override {
        started.push_back(t.application);
        // Poll numbers and CPU calls start again for each task, since a script counts from its own
        // task's start.
        state = {};
        t.elapsed_time = 0;
        t.suspended = false;
        return script(t).run_result;
    }
    bool poll(TASK& t, int& status) override {
        // Recorded before the end is tested, so a task with 5 running polls leaves 6 entries.
        elapsed_seen.push_back(t.elapsed_time);
        const SCRIPT& s = script(t);
        // With polls = 2, the calls at state.poll 0 and 1 find the task running and the third
        // finds it ended.
        if (state.poll >= s.polls) {
            status = s.status;
            // Must be set before returning true, because the loop takes the task's final CPU time
            // from this field.
            t.exit_cpu_time = s.exit_cpu;
            // Raised only at the ending poll, after the task's last handle_control, so the check
            // before the next start is the one that can notice it.
            quit = quit || t.application == quit_during;
            return true;
        }
        return false;
    }
    void task_ended(TASK& t, int status) override { ended.emplace_back(t.application, status); }
    void check_exit_request() override {
        if (quit) throw EXITED();
    }
    void handle_control(TASK& t) override {
        const SCRIPT& s = script(t);
        // Worked out afresh at each poll: a poll not listed in suspended_polls resumes the task.
        t.suspended = contains(s.suspended_polls, state.poll);
    }
    double read_fraction_done(TASK& t) override {
        const SCRIPT& s = script(t);
        if (s.fractions.empty()) return 0;
        size_t i = std::min<size_t>(state.poll, s.fractions.size() - 1);
        return s.fractions[i];
    }
    double cpu_time(TASK& t) override {
        const SCRIPT& s = script(t);
        // Noted even when the script has no CPU values; the list's length also gives the index of
        // this call's result.
        state.cpu_calls.push_back(state.poll);
        if (s.cpu.empty()) return 0;
        size_t i = std::min<size_t>(state.cpu_calls.size() - 1, s.cpu.size() - 1);
        return s.cpu[i];
    }
    bool checkpoint_file_changed(TASK& t) override {
        return contains(script(t).checkpoint_at, state.poll);
    }
    void report_progress(double cpu, double checkpoint_cpu, double fraction) override {
        reports.push_back({cpu, checkpoint_cpu, fraction});
    }
    void write_checkpoint(int n, double cpu) override { checkpoints.emplace_back(n, cpu); }
    bool pause(TASK&, double s) override {
        slept += s;
        // Moves scripted time on. Without it state.poll would never reach the script's count and
        // the loop would not end.
        state.poll++;
        return false;
    }

    struct STATE {
        int poll = 0;
        std::vector<int> cpu_calls;  // polls at which cpu_time() was called
    } state;

  private:
    // An application without a script gets a default one on first use: one running poll, then
    // success with no CPU time.
    SCRIPT& script(const TASK& t) { return scripts[t.application]; }
    static bool contains(const std::vector<int>& v, int x) {
        for (int y : v)
            if (y == x) return true;
        return false;
    }
};

// Names the tasks t0, t1 and so on, the keys under which the tests store their scripts.
void make_job(JOB& job, const std::vector<double>& weights) {
    for (size_t i = 0; i < weights.size(); i++) {
        TASK t;
        t.application = "t" + std::to_string(i);
        t.weight = weights[i];
        job.tasks.push_back(t);
    }
}

TEST(WrapperTaskLoop, WeightedFractionsAndCompletionCheckpoints) {
    JOB job;
    make_job(job, {1, 1, 2});
    FAKE_OPS ops;
    ops.scripts["t0"].polls = 0;  // ended by the first poll
    ops.scripts["t0"].exit_cpu = 3;
    ops.scripts["t1"].polls = 0;
    ops.scripts["t1"].exit_cpu = 4;
    ops.scripts["t2"].polls = 2;
    ops.scripts["t2"].fractions = {0.5};
    ops.scripts["t2"].exit_cpu = 5;
    LOOP_OUTCOME out = run_task_loop(job, ops, 0, nullptr, 0, 0);
    EXPECT_EQ(out.kind, LOOP_OUTCOME::ALL_DONE);
    EXPECT_EQ(ops.started, (std::vector<std::string>{"t0", "t1", "t2"}));
    EXPECT_EQ(ops.ended,
              (std::vector<std::pair<std::string, int>>{{"t0", 0}, {"t1", 0}, {"t2", 0}}));
    // Each task's end, then t2's two polls at 0.5 of its weight.
    ASSERT_EQ(ops.reports.size(), 5u);
    EXPECT_DOUBLE_EQ(ops.reports[0].fraction, 0.25);
    EXPECT_DOUBLE_EQ(ops.reports[1].fraction, 0.5);
    EXPECT_DOUBLE_EQ(ops.reports[2].fraction, 0.75);
    EXPECT_DOUBLE_EQ(ops.reports[3].fraction, 0.75);
    EXPECT_DOUBLE_EQ(ops.reports[4].fraction, 1.0);
    // The exit CPU times add up across the tasks: 3 + 4 + 5.
    EXPECT_DOUBLE_EQ(ops.reports[4].cpu, 12);
    EXPECT_DOUBLE_EQ(ops.reports[4].checkpoint_cpu, 12);
    EXPECT_EQ(ops.checkpoints,
              (std::vector<std::pair<int, double>>{{1, 3.0}, {2, 7.0}, {3, 12.0}}));
    // Only t2 has running polls, and each of its two pauses for one second.
    EXPECT_EQ(ops.slept, 2.0);
}

TEST(WrapperTaskLoop, RestartSkipsCompletedTasks) {
    JOB job;
    make_job(job, {1, 1, 2});
    FAKE_OPS ops;
    ops.scripts["t2"].polls = 1;
    ops.scripts["t2"].cpu = {6};
    ops.scripts["t2"].exit_cpu = 8;
    // Two tasks are already completed, with 100 seconds of CPU checkpointed; their weights still
    // count toward the start fraction.
    LOOP_OUTCOME out = run_task_loop(job, ops, 0, nullptr, 2, 100);
    EXPECT_EQ(out.kind, LOOP_OUTCOME::ALL_DONE);
    EXPECT_EQ(ops.started, (std::vector<std::string>{"t2"}));
    EXPECT_EQ(job.tasks[2].base_cpu_time, 100);
    ASSERT_EQ(ops.reports.size(), 2u);
    // Running: base + sampled CPU, the checkpointed CPU, start fraction 2/4.
    EXPECT_DOUBLE_EQ(ops.reports[0].cpu, 106);
    EXPECT_DOUBLE_EQ(ops.reports[0].checkpoint_cpu, 100);
    EXPECT_DOUBLE_EQ(ops.reports[0].fraction, 0.5);
    // The CPU time at exit, 8, replaces the sampled 6 on top of the base of 100.
    EXPECT_DOUBLE_EQ(ops.reports[1].cpu, 108);
    EXPECT_EQ(ops.checkpoints, (std::vector<std::pair<int, double>>{{3, 108.0}}));
}

TEST(WrapperTaskLoop, FailedTaskStopsWithoutAdvancingTheCount) {
    JOB job;
    make_job(job, {1, 1});
    FAKE_OPS ops;
    // The loop hands this status on unchanged, both to task_ended and in the outcome's code.
    ops.scripts["t0"].status = 0x300;
    LOOP_OUTCOME out = run_task_loop(job, ops, 0, nullptr, 0, 0);
    EXPECT_EQ(out.kind, LOOP_OUTCOME::TASK_FAILED);
    EXPECT_EQ(out.code, 0x300);
    EXPECT_EQ(out.task, 0);
    // With no checkpoint written for the failed task, the recorded count does not include it.
    EXPECT_TRUE(ops.checkpoints.empty());
    EXPECT_EQ(ops.started.size(), 1u);
    EXPECT_EQ(ops.ended, (std::vector<std::pair<std::string, int>>{{"t0", 0x300}}));

    JOB job2;
    make_job(job2, {1});
    FAKE_OPS ops2;
    ops2.scripts["t0"].run_result = RC_FORK;
    out = run_task_loop(job2, ops2, 0, nullptr, 0, 0);
    EXPECT_EQ(out.kind, LOOP_OUTCOME::RUN_FAILED);
    EXPECT_EQ(out.code, RC_FORK);
    EXPECT_TRUE(ops2.ended.empty());  // it never ran
}

TEST(WrapperTaskLoop, CpuSampledEveryTenthPollAndAtCheckpoints) {
    JOB job;
    make_job(job, {1});
    FAKE_OPS ops;
    SCRIPT& s = ops.scripts["t0"];
    s.polls = 25;
    s.cpu = {1, 2, 3, 4, 5};
    s.checkpoint_at = {12};
    s.exit_cpu = 9;
    (void)run_task_loop(job, ops, 0, nullptr, 0, 50);
    // Polls run from 0 to 24: 0, 10 and 20 are the regular samples and 12 is the checkpoint's own,
    // so the fifth scripted value goes unused.
    EXPECT_EQ(ops.state.cpu_calls, (std::vector<int>{0, 10, 12, 20}));
    // The checkpoint at poll 12 records base + the fresh sample (3), with
    // the count unchanged; later reports carry it as checkpoint CPU.
    ASSERT_EQ(ops.checkpoints.size(), 2u);
    EXPECT_EQ(ops.checkpoints[0], std::make_pair(0, 53.0));
    EXPECT_EQ(ops.checkpoints[1], std::make_pair(1, 59.0));
    // Poll 12 also reports 50, because its report goes out before the checkpoint is noticed; 53
    // first appears at poll 13.
    EXPECT_DOUBLE_EQ(ops.reports[11].checkpoint_cpu, 50);
    EXPECT_DOUBLE_EQ(ops.reports[13].checkpoint_cpu, 53);
    EXPECT_DOUBLE_EQ(ops.reports[13].cpu, 53);
    // The base of 50 plus the fourth sample, 4: the base did not move with the checkpoint at 53.
    EXPECT_DOUBLE_EQ(ops.reports[20].cpu, 54);
}

TEST(WrapperTaskLoop, SuspendedPollsDoNotCountTowardElapsedTime) {
    JOB job;
    make_job(job, {1});
    FAKE_OPS ops;
    ops.scripts["t0"].polls = 5;
    ops.scripts["t0"].suspended_polls = {1, 2};
    (void)run_task_loop(job, ops, 0, nullptr, 0, 0);
    // Poll 0 adds a second, polls 1 and 2 are suspended and add none, polls 3 and 4 add one each.
    // The last entry is the poll that finds the task ended.
    EXPECT_EQ(ops.elapsed_seen, (std::vector<double>{0, 1, 1, 1, 2, 3}));
}

TEST(WrapperTaskLoop, ZeroWeightsNeverGiveNaN) {
    JOB job;
    make_job(job, {0, 0});
    FAKE_OPS ops;
    ops.scripts["t0"].fractions = {0.5};
    ops.scripts["t1"].fractions = {0.5};
    (void)run_task_loop(job, ops, 0, nullptr, 0, 0);
    // Each task gives one running report and one at its end. Index 1 is t0's end, still 0 because
    // another task follows; index 3 is the last task's end.
    ASSERT_EQ(ops.reports.size(), 4u);
    for (const REPORT& r : ops.reports) EXPECT_FALSE(std::isnan(r.fraction));
    EXPECT_EQ(ops.reports[0].fraction, 0.0);
    EXPECT_EQ(ops.reports[1].fraction, 0.0);
    EXPECT_EQ(ops.reports[3].fraction, 1.0);
}

// The quit arrives with t0's ending poll, so the loop still reports and checkpoints t0 before the
// check ahead of t1 throws.
TEST(WrapperTaskLoop, QuitInATasksLastSecondStartsNoFurtherTask) {
    JOB job;
    make_job(job, {1, 1});
    FAKE_OPS ops;
    ops.scripts["t0"].polls = 3;
    ops.scripts["t0"].exit_cpu = 2;
    ops.quit_during = "t0";
    EXPECT_THROW(run_task_loop(job, ops, 0, nullptr, 0, 0), EXITED);
    EXPECT_EQ(ops.started, (std::vector<std::string>{"t0"}));
    // The task that did end is recorded as done.
    EXPECT_EQ(ops.checkpoints, (std::vector<std::pair<int, double>>{{1, 2.0}}));
}

// With an empty list the loop body is not entered, and the default outcome is returned without any
// report or checkpoint.
TEST(WrapperTaskLoop, NoOrdinaryTasks) {
    JOB job;
    FAKE_OPS ops;
    LOOP_OUTCOME out = run_task_loop(job, ops, 0, nullptr, 0, 0);
    EXPECT_EQ(out.kind, LOOP_OUTCOME::ALL_DONE);
    EXPECT_TRUE(ops.started.empty());
    EXPECT_TRUE(ops.checkpoints.empty());
}

}  // namespace

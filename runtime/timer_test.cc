// The timer tick's rules, driven tick by tick on a state of the test's own,
// and the checkpoint and critical-section calls on the process-wide state
// (no runtime is started in this binary, so nothing else touches it).
#include "runtime/timer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <memory>

#include "runtime/runtime.h"
#include "runtime/runtime_state.h"

namespace {

// Both clocks start far ahead, in different units: the heartbeat deadline is held against the tick
// count, so 300 is 30 seconds of ticks, while the checkpoint countdown falls once per ten ticks,
// so 300 is 3000 ticks. A test shortens only the one it is about.
std::unique_ptr<RUNTIME_STATE> fresh_state() {
    auto s = std::make_unique<RUNTIME_STATE>();
    s->heartbeat_deadline = 300;
    s->checkpoint_countdown = 300;
    return s;
}

// For ticks that must leave the thread running. ASSERT_EQ returns from this helper only, so the
// test itself goes on after a failure; a tick expected to end the thread has to be called
// directly.
void run_ticks(RUNTIME_STATE& s, int n) {
    for (int i = 0; i < n; i++) ASSERT_EQ(timer_tick(s), TIMER_CONTINUE) << "tick " << i;
}

// A process id that certainly names no process: a child already collected.
int vanished_pid() {
    pid_t pid = fork();
    // _exit skips the exit handlers and stdio buffers the child inherited from the test program,
    // which would otherwise run or be written twice.
    if (pid == 0) _exit(0);
    // Until it is collected the child stays a zombie, and a zombie's process id still counts as
    // existing.
    waitpid(pid, nullptr, 0);
    return pid;
}

// Global because the callback takes no argument to count in; the test that uses it sets it to zero
// first.
int callback_calls = 0;
void count_callback() {
    callback_calls++;
}

}  // namespace

// The rows fit one order of steps: truncate toward zero, raise to the minimum, then turn a result
// of 0 into 300. So -5.5 with minimum 0 becomes -5, then 0, then 300, while with minimum -10 it
// stays -5. NAN ends at the default, and values too large for an int end at INT_MAX.
TEST(CheckpointPeriod, TruncatesRaisesToMinimumAndDefaultsTo300) {
    struct CASE {
        double period;
        int min;
        int expected;
    } cases[] = {
        {0, 0, 300},      {0, 600, 600},
        {123.9, 0, 123},  {100, 600, 600},
        {-5.5, 0, 300},   {-5.5, -10, -5},
        {NAN, 0, 300},    {1e300, 0, INT_MAX},
        {-1e300, 0, 300}, {2147483647.5, 0, INT_MAX},
        {900, 600, 900},
    };
    for (const CASE& c : cases) {
        EXPECT_EQ(checkpoint_period_rule(c.period, c.min), c.expected)
            << c.period << " min " << c.min;
    }
}

// The countdown moves on every tenth tick. From 2, the first 19 ticks hold one such step (tick
// 10), leaving 1; tick 20 brings it to 0 and makes the checkpoint due.
TEST(TimerTick, CountdownMakesACheckpointDueOncePerPeriod) {
    auto s = fresh_state();
    s->checkpoint_countdown = 2;
    run_ticks(*s, 19);
    EXPECT_FALSE(s->checkpoint_ready);
    EXPECT_EQ(s->checkpoint_countdown, 1);
    run_ticks(*s, 1);
    EXPECT_TRUE(s->checkpoint_ready);
    // While one is due the countdown stands still.
    run_ticks(*s, 30);
    EXPECT_EQ(s->checkpoint_countdown, 0);
    EXPECT_TRUE(s->checkpoint_ready);
}

// All 5 + 7 ticks count in tick_count, but only the 5 before the suspension count as running.
TEST(TimerTick, RunningTicksStopWhileSuspendedAndFinishingIdles) {
    auto s = fresh_state();
    run_ticks(*s, 5);
    s->status.suspended = 1;
    run_ticks(*s, 7);
    EXPECT_EQ(s->tick_count, 12);
    EXPECT_EQ(s->running_ticks, 5);
    s->finishing = true;
    // One more second of counting would make a checkpoint due, so the 40 ticks that follow prove
    // that a finishing runtime does not touch this clock either.
    s->checkpoint_countdown = 1;
    run_ticks(*s, 40);
    EXPECT_EQ(s->tick_count, 12);
    EXPECT_FALSE(s->checkpoint_ready);
}

// The check is made on whole seconds and needs the tick count to be past the deadline. Tick 300
// only equals it, ticks 301 to 309 make no check, and tick 310 is the first that finds the client
// gone.
TEST(TimerTick, WithoutHeartbeatsTheClientIsGoneOnTheFirstSecondPastTheDeadline) {
    auto s = fresh_state();
    s->options.watch_heartbeat = 1;
    run_ticks(*s, 300);
    EXPECT_EQ(s->status.no_heartbeat, 0);
    run_ticks(*s, 9);
    EXPECT_EQ(s->status.no_heartbeat, 0);
    run_ticks(*s, 1);
    EXPECT_EQ(s->status.no_heartbeat, 1);
    EXPECT_FALSE(s->exit_requested) << "without direct control only the flag is set";
}

TEST(TimerTick, UnderDirectControlALostClientAsksTheWorkerToExitWithZero) {
    auto s = fresh_state();
    s->options.watch_heartbeat = 1;
    s->options.direct_control = 1;
    // A value that is neither the default nor the expected one, so the 0 found below must have
    // been written by the tick.
    s->requested_exit_status = 77;
    run_ticks(*s, 309);
    // Tick 310, the same one that sets the flag in the test above; here it asks for the exit
    // instead, and no_heartbeat stays 0.
    EXPECT_EQ(timer_tick(*s), TIMER_END_THREAD);
    EXPECT_TRUE(s->exit_requested);
    EXPECT_EQ(s->requested_exit_status, 0);
    EXPECT_EQ(s->status.no_heartbeat, 0);
}

// Tick 400 is far past the deadline of 300, yet nothing is flagged while the depth is 1. The loss
// is not forgotten: the next whole second after leaving, tick 410, reports it.
TEST(TimerTick, ACriticalSectionDefersTheClientCheck) {
    auto s = fresh_state();
    s->options.watch_heartbeat = 1;
    s->critical_depth = 1;
    run_ticks(*s, 400);
    EXPECT_EQ(s->status.no_heartbeat, 0);
    s->critical_depth = 0;
    run_ticks(*s, 10);
    EXPECT_EQ(s->status.no_heartbeat, 1);
}

// The living client is this process, and 500 ticks run well past the deadline without effect,
// since a known pid replaces the heartbeat rule. The vanished one is found at tick 100, long
// before the deadline, so only the probe can have noticed it.
TEST(TimerTick, AKnownClientIsProbedEveryTenSecondsAndTheDeadlineIgnored) {
    auto s = fresh_state();
    s->options.watch_heartbeat = 1;
    s->runtime_init_data.client_pid = getpid();
    run_ticks(*s, 500);
    EXPECT_EQ(s->status.no_heartbeat, 0) << "a living client is never gone";

    auto gone = fresh_state();
    gone->options.watch_heartbeat = 1;
    gone->runtime_init_data.client_pid = vanished_pid();
    run_ticks(*gone, 99);
    EXPECT_EQ(gone->status.no_heartbeat, 0);
    run_ticks(*gone, 1);
    EXPECT_EQ(gone->status.no_heartbeat, 1);
}

TEST(TimerTick, NoClientCheckWhenHeartbeatsAreNotWatched) {
    auto s = fresh_state();
    // 1000 ticks pass both the deadline and ten probe times.
    run_ticks(*s, 1000);
    EXPECT_EQ(s->status.no_heartbeat, 0);
}

TEST(TimerTick, CallbackRunsOncePerSecond) {
    auto s = fresh_state();
    callback_calls = 0;
    s->timer_callback = count_callback;
    // Ticks 10, 20 and 30 call it; the last five ticks do not complete a second.
    run_ticks(*s, 35);
    EXPECT_EQ(callback_calls, 3);
}

TEST(TimerTick, StatusStepKeepsTheJobCpuTimeCurrentWithoutAClient) {
    auto s = fresh_state();
    s->standalone = true;
    s->initial_cpu_time = 100;
    s->saved_user_time = 1.5;
    s->saved_system_time = 0.25;
    run_ticks(*s, 10);
    EXPECT_EQ(s->last_cpu_time, 0) << "report_status is off";
    s->options.report_status = 1;
    s->status.suspended = 1;
    run_ticks(*s, 10);
    EXPECT_EQ(s->last_cpu_time, 0) << "no status while suspended";
    s->status.suspended = 0;
    run_ticks(*s, 10);
    // 100 from before this run, plus 1.5 user and 0.25 system seconds.
    EXPECT_DOUBLE_EQ(s->last_cpu_time, 101.75);
}

TEST(WorkerTick, SamplesThisProcessCpuTime) {
    auto s = fresh_state();
    // volatile keeps the compiler from removing the loop, which has to burn enough CPU time for
    // the sample to be above zero.
    volatile double x = 0;
    for (int i = 0; i < 20000000; i++) x = x + 1;
    sample_usage(*s);
    EXPECT_GT(sampled_cpu_time(*s), 0);
}

// These calls work on the one process-wide state, so each test starts from the fields reset here.
// The status block and the last CPU times are not reset; a test that reads them must set them or
// cause them to be set.
class RuntimeCalls : public ::testing::Test {
  protected:
    void SetUp() override {
        RUNTIME_STATE& s = runtime_state;
        s.critical_depth = 0;
        s.checkpoint_ready = false;
        s.checkpoint_countdown = 0;
        s.min_checkpoint_period = 0;
        s.runtime_init_data.checkpoint_period = 0;
        s.runtime_init_data.wu_cpu_time = 0;
        s.saved_user_time = 0;
        s.saved_system_time = 0;
        s.running_ticks = 0;
    }
};

TEST_F(RuntimeCalls, LeavingMoreOftenThanEnteringStaysAtZero) {
    dravo_enter_critical_section();
    dravo_enter_critical_section();
    EXPECT_EQ(runtime_state.critical_depth, 2);
    // Two leaves more than enters. Without the floor the depth would be -2, and the enter below
    // would give -1 instead of 1.
    for (int i = 0; i < 4; i++) dravo_leave_critical_section();
    EXPECT_EQ(runtime_state.critical_depth, 0);
    dravo_enter_critical_section();
    EXPECT_EQ(runtime_state.critical_depth, 1);
}

TEST_F(RuntimeCalls, CheckpointDueEntersASectionThatDoneLeaves) {
    RUNTIME_STATE& s = runtime_state;
    // With nothing due the answer is 0 and no section is entered, so the caller owes no matching
    // done call.
    EXPECT_EQ(dravo_checkpoint_due(), 0);
    EXPECT_EQ(s.critical_depth, 0);

    s.checkpoint_ready = true;
    s.runtime_init_data.wu_cpu_time = 40;
    s.runtime_init_data.checkpoint_period = 90;
    s.saved_user_time = 2;
    s.saved_system_time = 0.5;
    EXPECT_EQ(dravo_checkpoint_due(), 1);
    EXPECT_EQ(s.critical_depth, 1);
    EXPECT_EQ(dravo_checkpoint_done(), 0);
    EXPECT_EQ(s.critical_depth, 0);
    EXPECT_FALSE(s.checkpoint_ready);
    // Done starts the next period from checkpoint_period, 90 here, and records the CPU time as 40
    // + 2 + 0.5 = 42.5.
    EXPECT_EQ(s.checkpoint_countdown, 90);
    EXPECT_DOUBLE_EQ(s.last_cpu_time, 42.5);
    EXPECT_DOUBLE_EQ(s.last_checkpoint_cpu_time, 42.5);
}

// With no period set by the client, the minimum of 600 also becomes the period itself.
TEST_F(RuntimeCalls, MinimumPeriodRaisesASmallerCountdownAndThePeriod) {
    RUNTIME_STATE& s = runtime_state;
    s.checkpoint_countdown = 120;
    EXPECT_EQ(dravo_set_min_checkpoint_period(600), 0);
    EXPECT_EQ(s.checkpoint_countdown, 600);
    EXPECT_EQ(checkpoint_period(s), 600);
    s.checkpoint_countdown = 900;
    EXPECT_EQ(dravo_set_min_checkpoint_period(600), 0);
    EXPECT_EQ(s.checkpoint_countdown, 900) << "a longer countdown is left alone";
}

TEST_F(RuntimeCalls, ElapsedTimeCountsRunningTicks) {
    // 25 ticks of 0.1 s each.
    runtime_state.running_ticks = 25;
    EXPECT_DOUBLE_EQ(dravo_elapsed_time(), 2.5);
}

TEST_F(RuntimeCalls, CopyStatusCopiesEveryField) {
    ATOMIC_STATUS& st = runtime_state.status;
    st.no_heartbeat = 1;
    st.suspended = 2;
    st.quit_request = 3;
    st.reread_app_info = 4;
    st.abort_request = 5;
    st.wss = 6.5;
    st.max_wss = 7.5;
    st.suspend_network = 8;
    RUNTIME_STATUS out = {};
    EXPECT_EQ(dravo_copy_status(out), 0);
    EXPECT_EQ(out.no_heartbeat, 1);
    EXPECT_EQ(out.suspended, 2);
    EXPECT_EQ(out.quit_request, 3);
    EXPECT_EQ(out.reread_app_info, 4);
    EXPECT_EQ(out.abort_request, 5);
    EXPECT_EQ(out.wss, 6.5);
    EXPECT_EQ(out.max_wss, 7.5);
    EXPECT_EQ(out.suspend_network, 8);
}

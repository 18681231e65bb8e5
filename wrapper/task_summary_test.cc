// The task's summary line for each way a task ends.
#include "wrapper/task_summary.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A wait status as the kernel encodes it.
int exited(int code) {
    // The exit code sits in the second byte, so 3 becomes 0x300; the low bits stay zero, which
    // marks a normal exit.
    return code << 8;
}

TEST(TaskSummaryLine, StatusAndEndingForEachWayATaskEnds) {
    struct CASE {
        // The rows with false carry status 0, so they would print "0" if the flag were ignored.
        bool known;
        // A bare number in the low bits is the signal that ended the process: 15 prints as "signal
        // 15".
        int status;
        TASK_END_REASON reason;
        const char* line;
    } cases[] = {
        {true, exited(0), TASK_ENDED_ITSELF,
         "task app: exit status 0, wall 12.3 s, cpu 4.57 s, peak memory 1.5 MB\n"},
        {true, exited(3), TASK_ENDED_ITSELF,
         "task app: exit status 3, wall 12.3 s, cpu 4.57 s, peak memory 1.5 MB\n"},
        {true, 9, TASK_ENDED_ITSELF,
         "task app: exit status signal 9, wall 12.3 s, cpu 4.57 s, peak memory 1.5 MB\n"},
        {false, 0, TASK_ENDED_ITSELF,
         "task app: exit status unknown, wall 12.3 s, cpu 4.57 s, peak memory 1.5 MB\n"},
        {true, 15, TASK_ENDED_TIME_LIMIT,
         "task app: exit status signal 15, wall 12.3 s, cpu 4.57 s, peak memory 1.5 MB, ended "
         "by the wrapper at its time limit\n"},
        {true, exited(0), TASK_ENDED_QUIT,
         "task app: exit status 0, wall 12.3 s, cpu 4.57 s, peak memory 1.5 MB, ended by the "
         "wrapper on the client's quit request\n"},
        {true, 15, TASK_ENDED_ABORT,
         "task app: exit status signal 15, wall 12.3 s, cpu 4.57 s, peak memory 1.5 MB, ended "
         "by the wrapper on the client's abort request\n"},
        {false, 0, TASK_ENDED_CLIENT_LOST,
         "task app: exit status unknown, wall 12.3 s, cpu 4.57 s, peak memory 1.5 MB, ended by "
         "the wrapper on losing the client\n"},
    };
    for (const CASE& c : cases) {
        TASK_SUMMARY s;
        s.name = "app";
        s.status_known = c.known;
        s.wait_status = c.status;
        // These three figures show the rounding and the unit: 12.34 prints as 12.3, 4.567 as 4.57,
        // and 1.5 * 1048576 bytes as 1.5.
        s.wall_seconds = 12.34;
        s.cpu_seconds = 4.567;
        s.peak_memory_bytes = 1.5 * BYTES_PER_MB;
        s.reason = c.reason;
        EXPECT_EQ(format_task_summary(s), c.line);
    }
}

TEST(TaskSummaryLine, PeakIsTheLargerOfTheWaitAndTheSamples) {
    struct CASE {
        long maxrss_kib;
        double sampled_bytes;
        double expected_bytes;
    } cases[] = {
        {2048, 1024.0 * 1024, 2 * BYTES_PER_MB},     // one process held the most
        {2048, 5 * BYTES_PER_MB, 5 * BYTES_PER_MB},  // several at once held more
        {0, 3 * BYTES_PER_MB, 3 * BYTES_PER_MB},     // never collected
        {0, 0, 0},
    };
    for (const CASE& c : cases) {
        TASK t;
        t.application = "app";
        t.exit_maxrss_kib = c.maxrss_kib;
        t.sampled_peak_memory = c.sampled_bytes;
        t.start_seconds = 100;
        t.end_seconds = 102.5;
        t.exit_cpu_time = 1.25;
        TASK_SUMMARY s = summarize_task(t);
        EXPECT_DOUBLE_EQ(s.peak_memory_bytes, c.expected_bytes) << c.maxrss_kib;
        EXPECT_DOUBLE_EQ(s.wall_seconds, 2.5);
        EXPECT_DOUBLE_EQ(s.cpu_seconds, 1.25);
    }
}

TEST(TaskSummaryLine, WhatFailedBeforeTheProgramThenTheEndingThenTheConfinement) {
    struct CASE {
        CONFINE_LEVEL level;
        int32_t stage;  // where the child stopped
        const char* ending;
    } cases[] = {
        {CONFINE_WRITES, CHILD_REACHED_EXEC,
         " MB, ended by the wrapper at its time limit, confined: writes\n"},
        {CONFINE_ALL, CHILD_REACHED_EXEC,
         " MB, ended by the wrapper at its time limit, confined: all\n"},
        // Its exec ran confined (and may have been refused for it).
        {CONFINE_ALL, CHILD_FAILED_EXEC,
         " MB, not run: its executable could not be started, ended by the wrapper at its time "
         "limit, confined: all\n"},
        // Nothing ran confined.
        {CONFINE_ALL, CHILD_FAILED_STDOUT,
         " MB, not run: its stdout file could not be opened, ended by the wrapper at its time "
         "limit\n"},
        {CONFINE_NONE, CHILD_FAILED_STDIN,
         " MB, not run: its stdin file could not be opened, ended by the wrapper at its time "
         "limit\n"},
        {CONFINE_NONE, CHILD_FAILED_STDERR,
         " MB, not run: its stderr file could not be opened, ended by the wrapper at its time "
         "limit\n"},
        {CONFINE_NONE, CHILD_FAILED_CHDIR,
         " MB, not run: its exec_dir could not be entered, ended by the wrapper at its time "
         "limit\n"},
        {CONFINE_WRITES, CHILD_FAILED_CONFINE,
         " MB, not run: it could not be confined, ended by the wrapper at its time limit\n"},
        {CONFINE_NONE, CHILD_REACHED_EXEC, " MB, ended by the wrapper at its time limit\n"},
    };
    for (const CASE& c : cases) {
        TASK t;
        t.application = "app";
        t.confined_as = c.level;
        t.exec_failure.stage = c.stage;
        t.end_reason = TASK_ENDED_TIME_LIMIT;
        std::string line = format_task_summary(summarize_task(t));
        std::string ending = c.ending;
        ASSERT_GE(line.size(), ending.size()) << line;
        EXPECT_EQ(line.substr(line.size() - ending.size()), ending) << line;
    }
}

}  // namespace

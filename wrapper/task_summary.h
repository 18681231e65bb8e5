// The line the log gets for each ordinary task once it has ended, for the
// job's author to read and a tool to parse:
//   task NAME: exit status S, wall W s[, suspended P s], cpu C s, peak memory M MB
// followed, when its process stopped before its program ran, by
// ", not run: " and the step that failed ("its stdin file could not be
// opened"); when the wrapper ended the task, by ", ended by the wrapper"
// and why; and last, when it ran confined, by ", confined: writes" or
// ", confined: all". Daemons get none: the wrapper counts neither their CPU
// nor their status, and always ends them itself.
#pragma once

#include <sys/resource.h>

#include <string>

#include "wrapper/task.h"

constexpr double BYTES_PER_MB = 1024.0 * 1024.0;

struct TASK_SUMMARY {
    std::string name;           // the task's application, as the log names it
    bool status_known = false;  // a wait collected the task's process
    int wait_status = 0;        // raw, when known
    double wall_seconds = 0;    // from the start to the end, suspensions included
    double suspended_seconds = 0;  // the part of wall it was stopped
    double cpu_seconds = 0;     // the task's CPU as the job counts it
    double peak_memory_bytes = 0;
    TASK_END_REASON reason = TASK_ENDED_ITSELF;
    std::string not_run;   // the failed step, when its program never ran
    std::string confined;  // "writes" or "all" when it ran confined
};

// The figures of a task that has ended. Its peak memory is the larger of
// what its wait reported (ru_maxrss: the largest of its process and the
// children it waited for) and the largest sum over its tree at a sample.
TASK_SUMMARY summarize_task(const TASK& t);

// The line, newline included, without the log prefix. S is the exit code,
// "signal N" for a process a signal ended, the raw status in hex ("0x...")
// for any other, or "unknown".
std::string format_task_summary(const TASK_SUMMARY& s);

// Writes the summary of t as one log line.
void log_task_summary(const TASK& t);

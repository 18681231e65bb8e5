// The line for each ordinary task that has ended.
#include "wrapper/task_summary.h"

#include <sys/wait.h>

#include <cstdio>

#include "runtime/log_prefix.h"
#include "runtime/log_texts.h"
#include "wrapper/task_failure.h"
#include "xml/base/str_util.h"

namespace {

// A task no wait collected still has the 0 set at its start, which would decode as exit code 0, so
// status_known is checked first. Raw 0x300 gives "3", raw 15 gives "signal 15".
std::string exit_status_text(const TASK_SUMMARY& s) {
    char text[32];
    if (!s.status_known) return "unknown";
    if (WIFEXITED(s.wait_status)) {
        snprintf(text, sizeof text, "%d", WEXITSTATUS(s.wait_status));
    } else if (WIFSIGNALED(s.wait_status)) {
        snprintf(text, sizeof text, "signal %d", WTERMSIG(s.wait_status));
    } else {
        snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(s.wait_status));
    }
    return text;
}

const char* ending_text(TASK_END_REASON reason) {
    switch (reason) {
        case TASK_ENDED_ITSELF:
            return "";
        case TASK_ENDED_TIME_LIMIT:
            return ", ended by the wrapper at its time limit";
        case TASK_ENDED_QUIT:
            return ", ended by the wrapper on the client's quit request";
        case TASK_ENDED_ABORT:
            return ", ended by the wrapper on the client's abort request";
        case TASK_ENDED_CLIENT_LOST:
            return ", ended by the wrapper on losing the client";
    }
    // Reached only by a value outside the cases above; with no default there, a compiler can warn
    // of a new reason left without a case.
    return "";
}

}  // namespace

TASK_SUMMARY summarize_task(const TASK& t) {
    TASK_SUMMARY s;
    s.name = t.application;
    s.status_known = t.exit_status_known;
    s.wait_status = t.exit_status;
    // end_seconds is 0 from the start until the end is noted, so the plain difference could be
    // negative.
    s.wall_seconds = t.end_seconds > t.start_seconds ? t.end_seconds - t.start_seconds : 0;
    // Capped at the wall time: 3.2 s suspended in a wall of 3.0 s is given as 3.0.
    s.suspended_seconds = t.suspended_seconds < s.wall_seconds ? t.suspended_seconds : s.wall_seconds;
    s.cpu_seconds = t.exit_cpu_time;
    // Linux gives ru_maxrss in KiB.
    double waited = static_cast<double>(t.exit_maxrss_kib) * 1024.0;
    // Both are in bytes here: 65536 KiB from the wait is 67108864, printed as 64.0 MB.
    s.peak_memory_bytes = waited > t.sampled_peak_memory ? waited : t.sampled_peak_memory;
    s.reason = t.end_reason;
    s.not_run = child_failure_summary(t.exec_failure.stage);
    // A child that stopped before its confinement ran nothing confined.
    const int32_t stage = t.exec_failure.stage;
    if (t.confined_as != CONFINE_NONE &&
        (stage == CHILD_REACHED_EXEC || stage == CHILD_FAILED_EXEC)) {
        s.confined = confine_level_name(t.confined_as);
    }
    return s;
}

std::string format_task_summary(const TASK_SUMMARY& s) {
    std::string line;
    // The end-to-end test matches the whole line, so order, separators and decimals must change
    // there too.
    append_format(line, "%s%s%s%s, wall %.1f s", LOG_TASK, s.name.c_str(), LOG_TASK_ENDED,
                  exit_status_text(s).c_str(), s.wall_seconds);
    // Tests the unrounded figure: 0.04 s still prints as "suspended 0.0 s".
    if (s.suspended_seconds > 0) append_format(line, ", suspended %.1f s", s.suspended_seconds);
    append_format(line, ", cpu %.2f s, peak memory %.1f MB", s.cpu_seconds,
                  s.peak_memory_bytes / BYTES_PER_MB);
    if (!s.not_run.empty()) line += ", not run: " + s.not_run;
    line += ending_text(s.reason);
    // After everything else the line says.
    if (!s.confined.empty()) line += ", confined: " + s.confined;
    line += "\n";
    return line;
}

void log_task_summary(const TASK& t) {
    // Passed as an argument, not as the format, since a task's name may contain '%'.
    log_line("%s", format_task_summary(summarize_task(t)).c_str());
}

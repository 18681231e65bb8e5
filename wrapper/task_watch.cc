// Watching a running task: its end, its time limit, its CPU time, its
// fraction-done and checkpoint files, and the relaying of control requests.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fs/file_ops.h"
#include "fs/read_file.h"
#include "runtime/log_prefix.h"
#include "runtime/log_texts.h"
#include "runtime/runtime.h"
#include "runtime/sys/sys_utils.h"
#include "wrapper/control.h"
#include "wrapper/job.h"
#include "wrapper/task.h"
#include "wrapper/task_failure.h"
#include "wrapper/task_summary.h"

namespace {

// What the task's process left when it ended, as the job's processes know it.
void take_end(TASK& t, const JOB_PROCESS& p) {
    t.exit_status_known = p.status_known;
    t.exit_status = p.wait_status;
    t.exit_maxrss_kib = p.usage.ru_maxrss;
    t.exec_failure = p.failure;
    t.end_seconds = p.end_seconds > 0 ? p.end_seconds : monotonic_time();
    // Ended while stopped: the stop lasted until then.
    if (t.suspended && t.suspended_since > 0 && t.end_seconds > t.suspended_since) {
        t.suspended_seconds += t.end_seconds - t.suspended_since;
        t.suspended_since = 0;
    }
}

// The CPU time of a task that has ended: the user and system time of
// everything it ran (what is left of it has been ended first), or the last
// sample of its tree when that is more, so that the figure never goes back.
void record_exit_cpu(TASK& t, const JOB_PROCESS& p) {
    t.exit_cpu_time = p.ended_user_seconds + p.ended_system_seconds;
    if (t.sampled_cpu_time > t.exit_cpu_time) t.exit_cpu_time = t.sampled_cpu_time;
}

[[noreturn]] void end_job_and_exit(JOB_PROCESSES& processes, TASK* running,
                                   const RUNTIME_STATUS& status) {
    dravo_stop_graphics();
    // The task and the daemons in one ending: nothing waits for another's
    // grace period.
    if (running) running->end_reason = exit_reason(status);
    ENDING_COUNTS e = processes.end_all();
    const char* others = processes.has_daemons() ? LOG_THE_DAEMONS : "what the job left running";
    if (running && running->unit >= 0) {
        const JOB_PROCESS& p = processes.get(running->unit);
        take_end(*running, p);
        record_exit_cpu(*running, p);
        log_ending("task " + running->application +
                       (processes.has_daemons() ? " and the daemons" : ""),
                   e);
        log_child_failure(*running);
        log_task_summary(*running);
    } else {
        log_ending(others, e);
    }
    exit(0);
}

}  // namespace

bool TASK::poll(int& status, JOB_PROCESSES& processes) {
    if (time_limit != 0 && elapsed_time > time_limit) {
        log_line("%s%s%s%.0f\n", LOG_TASK, application.c_str(), LOG_TIME_LIMIT, time_limit);
        end_reason = TASK_ENDED_TIME_LIMIT;
        // Only the task's own processes: the job goes on, and so do its daemons.
        kill(processes);
        status = 0;
        // The task's CPU counts like that of a task that ended by itself,
        // so that the job's CPU time does not lose it.
        record_exit_cpu(*this, processes.get(unit));
        return true;
    }
    if (!processes.check(unit)) {
        // Every poll: processes that hold memory at the same time are seen
        // together while they do.
        TREE_SAMPLE s = processes.sample(unit, true);
        if (s.resident_bytes > sampled_peak_memory) sampled_peak_memory = s.resident_bytes;
        return false;
    }
    const JOB_PROCESS& p = processes.get(unit);
    take_end(*this, p);
    // The real status is lost when the wait failed; it must not pass for success.
    status = p.status_known ? p.wait_status : TASK_WAIT_FAILED_STATUS;
    // Nothing of this task runs beside the next one.
    log_ending("what task " + application + " left running", processes.end_leftovers(unit));
    record_exit_cpu(*this, p);
    return true;
}

double TASK::cpu_time(JOB_PROCESSES& processes) {
    TREE_SAMPLE s = processes.sample(unit);
    if (s.cpu_time > sampled_cpu_time) sampled_cpu_time = s.cpu_time;
    if (s.resident_bytes > sampled_peak_memory) sampled_peak_memory = s.resident_bytes;
    return sampled_cpu_time;
}

void TASK::handle_control(JOB_PROCESSES& processes) {
    RUNTIME_STATUS status;
    dravo_copy_status(status);
    switch (control_action(status, suspended)) {
        case CONTROL_EXIT:
            end_job_and_exit(processes, this, status);
        case CONTROL_STOP:
            stop(processes);
            break;
        case CONTROL_RESUME:
            resume(processes);
            break;
        case CONTROL_NONE:
            break;
    }
}

void TASK::stop(JOB_PROCESSES& processes) {
    processes.stop(unit, multi_process);
    suspended = true;
    suspended_since = monotonic_time();
}

void TASK::resume(JOB_PROCESSES& processes) {
    processes.resume(unit, multi_process);
    suspended = false;
    if (suspended_since > 0) suspended_seconds += monotonic_time() - suspended_since;
    suspended_since = 0;
}

void TASK::kill(JOB_PROCESSES& processes) {
    log_ending("task " + application, processes.end(unit));
    take_end(*this, processes.get(unit));
}

void exit_if_requested(JOB_PROCESSES& processes, TASK* running) {
    RUNTIME_STATUS status;
    dravo_copy_status(status);
    if (control_action(status, false) == CONTROL_EXIT) end_job_and_exit(processes, running, status);
}

double TASK::read_fraction_done() const {
    constexpr size_t FRACTION_DONE_TAIL = 32;
    if (fraction_done_filename.empty()) return 0;
    // The task owns this file and may put a FIFO or a device in its place:
    // only the last bytes of a regular file are read, and never waited for.
    std::string tail;
    if (read_regular_file_tail(fraction_done_filename.c_str(), FRACTION_DONE_TAIL, tail) != 0) {
        return 0;
    }
    double frac = 0;
    size_t pos = 0;
    while (pos < tail.size()) {
        size_t end = tail.find('\n', pos);
        if (end == std::string::npos) end = tail.size();
        std::string line = tail.substr(pos, end - pos);
        pos = end + 1;
        double v;
        // "nan" and "inf" convert too, but are no fraction.
        if (sscanf(line.c_str(), "%lf", &v) == 1 && std::isfinite(v)) frac = v;
    }
    if (frac < 0) return 0;
    if (frac > 1) return 1;
    return frac;
}

void TASK::note_checkpoint_file() {
    checkpoint_unseen = true;
    if (checkpoint_filename.empty()) return;
    struct stat st;
    if (stat(checkpoint_filename.c_str(), &st)) return;
    checkpoint_unseen = false;
    checkpoint_file_mtime = st.st_mtim;
}

bool TASK::checkpoint_file_changed() {
    if (checkpoint_filename.empty()) return false;
    struct stat st;
    if (stat(checkpoint_filename.c_str(), &st)) return false;
    // To the nanosecond: a checkpoint in the same second as the last one
    // still counts.
    const struct timespec& before = checkpoint_file_mtime;
    bool changed = checkpoint_unseen || st.st_mtim.tv_sec != before.tv_sec ||
                   st.st_mtim.tv_nsec != before.tv_nsec;
    checkpoint_unseen = false;
    checkpoint_file_mtime = st.st_mtim;
    return changed;
}

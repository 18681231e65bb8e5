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
#include "runtime/proc/process_control.h"
#include "runtime/proc/process_table.h"
#include "runtime/runtime.h"
#include "runtime/sys/sys_utils.h"
#include "wrapper/control.h"
#include "wrapper/job.h"
#include "wrapper/job_processes.h"
#include "wrapper/task.h"
#include "wrapper/task_summary.h"

namespace {

void keep_wait_result(TASK& t, int status, const struct rusage& usage) {
    t.exit_status = status;
    t.exit_usage = usage;
    t.exit_status_known = true;
}

// Collects the task after it was ended, unless the ending did, so that it
// leaves no zombie and its CPU time reaches the children's usage. Bounded: a
// process that survives even SIGKILL for a second is left to the system.
void reap_after_kill(TASK& t) {
    if (t.pid <= 0 || t.exit_status_known) return;
    double deadline = monotonic_time() + 1.0;
    while (true) {
        int status;
        struct rusage usage;
        int r = wait4(t.pid, &status, WNOHANG, &usage);
        if (r == t.pid) {
            keep_wait_result(t, status, usage);
            return;
        }
        if (r != 0 && !(r < 0 && errno == EINTR)) return;
        if (monotonic_time() > deadline) return;
        sleep_seconds(0.01);
    }
}

// Ends the task's session and group: what it left running, or all of it.
// The wrapper is their subreaper, so its own tree holds every one of them.
ENDING end_task_group(TASK& t, JOB& job, const std::string& what) {
    ENDING e = end_process_groups({{t.pid, t.start_time}}, false, END_GRACE_SECONDS, END_OWN_TREE);
    log_ending(what, e);
    t.group_live = false;
    update_process_record(job);
    return e;
}

// The CPU time of a task that has ended: what its reaped process used, or
// the last sample of its tree when that is more (its children's share).
void record_exit_cpu(TASK& t) {
    t.exit_cpu_time = children_user_cpu_time() - t.children_cpu_at_start;
    if (t.sampled_cpu_time > t.exit_cpu_time) t.exit_cpu_time = t.sampled_cpu_time;
}

[[noreturn]] void end_job_and_exit(JOB& job, TASK* running, const RUNTIME_STATUS& status) {
    dravo_stop_graphics();
    if (running) {
        running->end_reason = exit_reason(status);
        running->kill(job);
        record_exit_cpu(*running);
        log_task_summary(*running);
    }
    kill_daemons(job);
    exit(0);
}

}  // namespace

bool TASK::poll(int& status, JOB& job) {
    if (time_limit != 0 && elapsed_time > time_limit) {
        log_line("task %s reached time limit %.0f\n", application.c_str(), time_limit);
        end_reason = TASK_ENDED_TIME_LIMIT;
        // Only the task's own tree: the job goes on, and so do its daemons.
        kill(job);
        status = 0;
        // The task's CPU counts like that of a task that ended by itself,
        // so that the job's CPU time does not lose it.
        record_exit_cpu(*this);
        return true;
    }
    int r;
    struct rusage usage;
    do {
        r = wait4(pid, &status, WNOHANG, &usage);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
        // Orphans of the task's processes are ours now; the task's own
        // status stays for this wait.
        std::vector<COLLECTED_CHILD> orphans;
        reap_orphans({pid}, &orphans);
        // A daemon, or what a daemon left, ended meanwhile: collecting it
        // put its time into the children's time the task is measured by.
        for (const COLLECTED_CHILD& c : orphans) {
            if (c.session != 0 && c.session != pid) {
                children_cpu_at_start += c.usage.ru_utime.tv_sec + c.usage.ru_utime.tv_usec / 1e6;
            }
        }
        return false;
    }
    end_seconds = monotonic_time();
    if (r < 0) {
        // The real status is lost; it must not pass for success.
        log_line("waitpid(%d) failed: %s\n", static_cast<int>(pid), strerror(errno));
        status = TASK_WAIT_FAILED_STATUS;
    } else {
        keep_wait_result(*this, status, usage);
    }
    record_exit_cpu(*this);
    // Nothing of this task runs beside the next one.
    end_task_group(*this, job, "what task " + application + " left running");
    return true;
}

double TASK::cpu_time() {
    TREE_SAMPLE s = sample_process_tree(pid);
    if (s.cpu_time > sampled_cpu_time) sampled_cpu_time = s.cpu_time;
    if (s.resident_bytes > sampled_peak_memory) sampled_peak_memory = s.resident_bytes;
    return sampled_cpu_time;
}

void TASK::handle_control(JOB& job) {
    RUNTIME_STATUS status;
    dravo_copy_status(status);
    switch (control_action(status, suspended)) {
        case CONTROL_EXIT:
            end_job_and_exit(job, this, status);
        case CONTROL_STOP:
            stop();
            break;
        case CONTROL_RESUME:
            resume();
            break;
        case CONTROL_NONE:
            break;
    }
}

void TASK::stop() {
    if (multi_process) {
        pause_or_resume_descendants(false);
    } else {
        pause_or_resume_process(pid, false);
    }
    suspended = true;
}

void TASK::resume() {
    if (multi_process) {
        pause_or_resume_descendants(true);
    } else {
        pause_or_resume_process(pid, true);
    }
    suspended = false;
}

void TASK::kill(JOB& job) {
    ENDING e = end_task_group(*this, job, "task " + application);
    for (const COLLECTED_CHILD& c : e.collected) {
        if (c.pid == pid && !exit_status_known) keep_wait_result(*this, c.status, c.usage);
    }
    reap_after_kill(*this);
    end_seconds = monotonic_time();
}

void exit_if_requested(JOB& job, TASK* running) {
    RUNTIME_STATUS status;
    dravo_copy_status(status);
    if (control_action(status, false) == CONTROL_EXIT) end_job_and_exit(job, running, status);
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
    checkpoint_file_status = st;
}

bool TASK::checkpoint_file_changed() {
    if (checkpoint_filename.empty()) return false;
    struct stat st;
    if (stat(checkpoint_filename.c_str(), &st)) return false;
    // To the nanosecond: a checkpoint in the same second as the last one
    // still counts.
    const struct timespec& before = checkpoint_file_status.st_mtim;
    bool changed = checkpoint_unseen || st.st_mtim.tv_sec != before.tv_sec ||
                   st.st_mtim.tv_nsec != before.tv_nsec;
    checkpoint_unseen = false;
    checkpoint_file_status = st;
    return changed;
}

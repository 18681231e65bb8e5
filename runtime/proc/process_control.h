// Stopping, continuing and ending child processes and the descendants of
// this process. Signals that cannot be delivered (the process is gone) are
// ignored. Ids not above 0 are never signalled or waited on: to kill and
// waitpid they would mean a whole process group or any child.
#pragma once

#include <vector>

// SIGCONT when resume is set, SIGSTOP otherwise.
void pause_or_resume_process(int pid, bool resume);

// The same for every descendant of this process.
void pause_or_resume_descendants(bool resume);

// SIGTERM to each id, in list order.
void terminate_processes(const std::vector<int>& pids);

// True as soon as a non-blocking wait on one of the ids does not fail: a
// living child, or an ended one, which the wait then collects. Ids that are
// not children of this process count as not existing.
bool any_child_exists(const std::vector<int>& pids);

// The calls terminate_descendants makes, so that its order and timing can
// be checked without real processes and real sleeps.
class PROCESS_OPS {
  public:
    virtual ~PROCESS_OPS() = default;
    virtual void list_descendants(std::vector<int>& out) = 0;  // of this process
    virtual bool any_child_exists(const std::vector<int>& pids) = 0;
    virtual bool process_alive(int pid) = 0;  // neither gone nor a zombie
    virtual void send_signal(int pid, int sig) = 0;
    virtual void sleep_seconds(double seconds) = 0;
};

// The real calls on /proc, signals and the clock.
PROCESS_OPS& system_process_ops();

// Ends child_pid and every descendant of this process. With child_pid 0 (no
// child of its own) the descendants get SIGTERM at once. Otherwise the child
// gets SIGTERM and up to 10 one-second checks wait for the child and the
// descendants to go (returning at once when they are gone at the first
// check). After that grace period the descendants, and those started
// meanwhile, get SIGTERM; they have up to 1 second to end on it, and then the
// child and every descendant still there get SIGKILL, so that a process
// ignoring SIGTERM cannot outlive its job. A child ended by SIGTERM may have
// been collected by the checks (see any_child_exists).
void terminate_descendants(int child_pid, PROCESS_OPS& ops);
void terminate_descendants(int child_pid);

// The same grace, order and escalation for pid and its own descendants
// only: ending one task must not end its siblings (the job's daemons).
void terminate_process_tree(int pid);

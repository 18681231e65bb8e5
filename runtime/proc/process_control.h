// Stopping, continuing and ending child processes and the descendants of
// this process. Signals that cannot be delivered (the process is gone) are
// ignored. Ids not above 0 are never signalled or waited on: to kill and
// waitpid they would mean a whole process group or any child.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "runtime/proc/ending.h"

struct PROCESS_INFO;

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

// terminate_descendants(0) for a signal handler: the descendants found with
// direct system calls into a fixed table (proc_scan.h), each sent SIGTERM.
// No allocation, no lock; not re-entrant (one table for the process). The
// number signalled.
int terminate_descendants_from_handler();

// A process this one started, named by its id and its start time (see
// PROCESS_INFO): by the time it is signalled again, its id may have been
// given to another process.
struct STARTED_PROCESS {
    int32_t pid = 0;
    uint64_t start_time = 0;
};

// The running system's boot id, "" when it cannot be read: start times count
// from boot, so they name a process only together with it.
std::string current_boot_id();

// A child of this thread that an ending collected, with what its wait gave.
struct COLLECTED_CHILD {
    int32_t pid = 0;
    int status = 0;  // raw wait status
    struct rusage usage = {};
    int32_t session = 0;  // as it ended, where known (orphans); else 0
};

// What one ending did, for the caller's one log line.
struct ENDING : ENDING_COUNTS {
    // A collected child's wait can only be had once: here it is kept for the
    // caller (a task's status and resource usage).
    std::vector<COLLECTED_CHILD> collected;
};

// Ends what the leaders started. Each leader heads a session and a process
// group of its own, both named by its id; their members, and every
// descendant of a member, are ended, and with own_descendants every
// descendant of this process too (never this process itself). SIGTERM, and
// SIGCONT right after it so that a stopped process runs its handler; up to
// grace seconds for them to go, those started meanwhile signalled as they
// are found; then SIGKILL to what is left. Only the signalled processes are
// waited for. A leader whose id now names another process has nothing left
// (its id was free again), and processes older than their leader are not
// its; a leader without a start time names nothing. Ended children of this
// thread are collected, the leaders too, and listed in the result. The
// processes of spare are left alone.
//
// Where they are looked for: END_ANYWHERE reads every process of the
// machine. END_OWN_TREE is for a subreaper ending what it started itself:
// every process its descendants start stays its descendant (an orphan is
// handed to it), so its own tree holds them all and the cost follows that
// tree, not the machine. A process that is no subreaper looks anywhere.
enum END_SCOPE { END_ANYWHERE, END_OWN_TREE };
ENDING end_process_groups(const std::vector<STARTED_PROCESS>& leaders, bool own_descendants,
                          double grace, END_SCOPE scope = END_ANYWHERE,
                          const std::vector<int32_t>& spare = {});

// The world of end_process_groups, for an ending that joins it with others:
// the leaders' groups and sessions (and with own_descendants this process's
// descendants) in END_SCOPE, on the real clock. The vectors must outlive it.
class GROUP_ENDING_WORLD : public ENDING_WORLD {
  public:
    GROUP_ENDING_WORLD(const std::vector<STARTED_PROCESS>& leaders, bool own_descendants,
                       END_SCOPE scope, const std::vector<int32_t>& spare);
    // The ended children of this thread collected so far.
    std::vector<COLLECTED_CHILD> collected;

    double now() override;
    void pause_until(double t) override;
    void find(std::vector<ENDING_MEMBER>& out) override;
    bool alive(const ENDING_MEMBER& m) override;
    void begin_phase(int sig) override;
    void send(const ENDING_MEMBER& m, int sig, bool in_first_round) override;

  private:
    const std::vector<STARTED_PROCESS>& leaders;
    bool own_descendants;
    END_SCOPE scope;
    const std::vector<int32_t>& spare;
    std::vector<int> groups;        // the leaders' groups that may be signalled whole
    std::vector<int> first_groups;  // those signalled at the start of the phase
    std::map<int, int32_t> group_of;
};

// A process of the table as an ending names it: id, start time, parent
// and command.
ENDING_MEMBER ending_member(const PROCESS_INFO& p);

// Whether this process is the reaper of its orphaned descendants.
bool is_subreaper();

// Collects ended children of this thread that keep does not name: the
// orphans a subreaper inherits. Stops at the first ended child in keep, so
// that its wait status stays for its own wait. Never blocks; children of
// other threads are left to them. What it collected, with each one's
// session, goes into collected when given.
void reap_orphans(const std::vector<int>& keep, std::vector<COLLECTED_CHILD>* collected = nullptr);

// Makes this process the reaper of its orphaned descendants, so that they
// stay its descendants (Linux 3.4 on). 0, or RC_SIGNAL_OP when the system
// refuses.
[[nodiscard]] int become_subreaper();

// The ownership of a job's processes: every task and daemon the wrapper
// starts, until nothing of it runs. This is the one place that knows how a
// process is started and ended, and who ends what:
//
// - With namespaces (the normal path): each task and daemon is the task of
//   a PID namespace of its own (namespace_init.h). The kernel ends the whole
//   namespace when its init dies, and the init dies with the wrapper.
// - Without them (the kernel refuses, or DRAVO_NO_NAMESPACES is set): each
//   leads a session of its own; the wrapper is the reaper of their orphans,
//   records every session its descendants lead in the slot
//   (process_record.h), and a watcher (watcher.h) ends what the record names
//   when the wrapper dies; a restarted wrapper ends it before it starts
//   anything. A process started less than a poll before the wrapper's death
//   can escape this bookkeeping.
//
// When a task's own process ends, what it left is ended before the next
// task starts; a time limit ends the task's processes only; the job's end,
// the client's quit or abort, its loss and SIGTERM, SIGINT or SIGHUP to the
// wrapper end everything. Each ending is SIGTERM, a grace period, then
// SIGKILL (runtime/proc/ending.h), with one log line saying what it did.
// Main thread only.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/proc/ending.h"
#include "runtime/proc/process_control.h"
#include "runtime/proc/process_table.h"
#include "wrapper/processes/child.h"
#include "wrapper/processes/namespace_init.h"
#include "wrapper/processes/watcher.h"

// What a process that ignores SIGTERM is given before SIGKILL.
constexpr double END_GRACE_SECONDS = 10;

// Set to 1 (or anything but 0 and empty), the wrapper runs its tasks in
// sessions of their own instead of namespaces.
constexpr const char* NO_NAMESPACES_VARIABLE = "DRAVO_NO_NAMESPACES";

// The job's own /tmp and /var/tmp, directories in the slot.
constexpr const char* JOB_TMP_DIR = "wrapper_tmp";
constexpr const char* JOB_VAR_TMP_DIR = "wrapper_var_tmp";

// The clock of endings and pauses, which a test may run faster than real
// time: pause_until sleeps until t, or less when one of fds (those not
// negative) has something to read or a signal comes; true when one has.
class PROCESS_CLOCK {
  public:
    virtual ~PROCESS_CLOCK() = default;
    virtual double now() = 0;
    virtual bool pause_until(double t, const std::vector<int>& fds) = 0;
};

PROCESS_CLOCK& real_process_clock();

// One started task or daemon.
struct JOB_PROCESS {
    std::string name;  // for the log: the task's application
    bool daemon = false;
    bool contained = false;  // in a namespace of its own
    // The task's own process as the wrapper sees it; pid 0 when not known
    // (it ended before it could be looked up).
    int32_t pid = 0;
    uint64_t start_time = 0;
    double start_seconds = 0;  // monotonic
    // May still hold processes: until an ending has dealt with them.
    bool live = false;

    // The namespace path.
    NAMESPACE_PROCESS ns;
    uint64_t init_start_time = 0;
    bool init_gone = false;  // the init has ended (and been collected)
    // The fallback path: the child's report pipe, the leaders of its group
    // and of the sessions its processes made, and the user CPU the
    // wrapper's collected children had used when it started.
    int failure_fd = -1;
    std::vector<STARTED_PROCESS> groups;
    double children_user_at_start = 0;
    double children_system_at_start = 0;

    // The end of the task's own process.
    bool ended = false;
    bool status_known = false;
    int wait_status = 0;
    struct rusage usage = {};  // of it and what it waited for
    double end_seconds = 0;    // monotonic
    CHILD_FAILURE failure;     // stage CHILD_REACHED_EXEC unless it failed before
    // User and system CPU of everything the task ran that has ended
    // (collected by its init, or by the wrapper on the fallback path).
    double ended_user_seconds = 0;
    double ended_system_seconds = 0;
};

struct JOB_PROCESSES_SETTINGS {
    ENDING_TIMES times;  // grace END_GRACE_SECONDS by default
    PROCESS_CLOCK* clock = nullptr;  // the real one when null
    // Where the job's own /tmp and /var/tmp are made, in the working
    // directory (the slot).
    std::string tmp_dir = JOB_TMP_DIR;
    std::string var_tmp_dir = JOB_VAR_TMP_DIR;
    bool use_namespaces = true;  // false: as DRAVO_NO_NAMESPACES
};

class JOB_PROCESSES {
  public:
    explicit JOB_PROCESSES(const JOB_PROCESSES_SETTINGS& settings = JOB_PROCESSES_SETTINGS());
    ~JOB_PROCESSES();
    JOB_PROCESSES(const JOB_PROCESSES&) = delete;
    JOB_PROCESSES& operator=(const JOB_PROCESSES&) = delete;

    // Once the slot's lock is held, before anything is started: ends what
    // an earlier wrapper in this slot left running (its record), with one
    // log line, and removes the record.
    void end_earlier();

    // Starts a task or daemon's process as launch describes. 0 and its unit
    // in unit; RC_FORK (after perror's message) when no process could be
    // made.
    [[nodiscard]] int start(const CHILD_LAUNCH& launch, const std::string& name, bool daemon,
                            int& unit);

    const JOB_PROCESS& get(int unit) const { return *units[static_cast<size_t>(unit)]; }
    // Every unit started, daemons and tasks, in the order they were.
    int count() const { return static_cast<int>(units.size()); }

    // Without waiting: what unit's init reported, or whether its process
    // has ended; the orphans the wrapper inherited are collected, new
    // sessions recorded and a dead watcher replaced. True once the task's
    // own process has ended (get(unit).ended).
    bool check(int unit);

    // Without waiting and without collecting anything: whether unit's
    // child stopped before its program ran, and where (out). For a daemon,
    // which is neither polled nor waited for.
    bool failed_before_exec(int unit, CHILD_FAILURE& out);

    // SIGSTOP or SIGCONT to the task's own process, or with everything to
    // every process of the job (daemons included).
    void stop(int unit, bool everything);
    void resume(int unit, bool everything);

    // One look at unit's tree: everything its task runs (and, in a
    // namespace, what the namespace reaped), CPU and resident size; with
    // memory_only the resident size alone, at less cost.
    TREE_SAMPLE sample(int unit, bool memory_only = false);

    // Ends unit's task and everything it runs (a time limit); the task's
    // end is known after it (get(unit)), as far as it could be had. The
    // caller logs what the ending did (log_ending).
    ENDING_COUNTS end(int unit);
    // After unit's task has ended: what it left running.
    ENDING_COUNTS end_leftovers(int unit);
    // Every unit still live, together, in one ending (and on the fallback
    // path whatever else is still the wrapper's descendant).
    ENDING_COUNTS end_all();

    // The poll's sleep: until seconds have passed, less when running's task
    // ends (true then); a stop signal to the wrapper is acted on here.
    bool pause(double seconds, int running);

    // Something is live: a process of the job may run.
    bool any_live() const;
    // A daemon was started.
    bool has_daemons() const;

    // The project directory: where it lies under /tmp, the tasks keep the
    // system's /tmp (or they would not see it).
    void set_project_dir(const std::string& dir);

  private:
    JOB_PROCESSES_SETTINGS settings;
    PROCESS_CLOCK& clock;
    std::vector<std::unique_ptr<JOB_PROCESS>> units;
    bool namespaces_refused = false;
    bool no_namespaces_from_environment = false;
    bool tmp_decided = false;
    NAMESPACE_SETUP ns_setup;
    WATCHER watcher;
    bool watcher_wanted = false;
    std::string boot_id;
    std::string project_dir;
    std::string last_record;  // the record file's text as last written
    int32_t session_of_wrapper = 0;
    bool stopping = false;  // ending everything on a stop signal

    bool try_namespace(const CHILD_LAUNCH& launch, JOB_PROCESS& u);
    int start_in_session(const CHILD_LAUNCH& launch, JOB_PROCESS& u);
    void decide_tmp();
    void read_reports(JOB_PROCESS& u);
    void collect_init(JOB_PROCESS& u, bool wait);
    void check_session_child(JOB_PROCESS& u);
    void record_sessions(int running);
    void keep_watcher();
    void update_record();
    void pause_or_resume(int unit, bool everything, bool resume);
    bool any_session_live() const;
    ENDING_COUNTS end_units(const std::vector<JOB_PROCESS*>& which, bool own_descendants);
    [[noreturn]] void stop_now(int sig);
    std::vector<int32_t> spared() const;
    friend class JOB_WORLD;
};

// SIGTERM, SIGINT and SIGHUP to the wrapper: with nothing of the job
// running the wrapper ends at once, as the signal would end it; otherwise
// the next wait of processes (a pause or an ending) ends everything, within
// the grace, and then the wrapper, as the signal would. Installed first
// thing in main.
void install_stop_signals();

// The signal that asked the wrapper to stop, 0 when none did.
int pending_stop_signal();

// One line saying what an ending did, "wrapper: ended <what>: ..."; nothing
// when nothing was running.
void log_ending(const std::string& what, const ENDING_COUNTS& e);

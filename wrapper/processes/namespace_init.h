// A task or daemon in a PID namespace of its own. The namespace's first
// process (its init) is the wrapper's own code, cloned from the wrapper's
// main thread together with a new user namespace (the task keeps its uid
// and gid: both map to themselves) and a mount namespace (a fresh /proc, and
// /tmp and /var/tmp the job's own). It carries PR_SET_PDEATHSIG(SIGKILL):
// when the wrapper dies, however it dies, the init dies and the kernel ends
// every process of the namespace. The init starts the task, reaps every
// process of the namespace and reports over a pipe; it ends when the
// namespace is empty, or when the wrapper closes its command pipe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "wrapper/processes/child.h"

// What the init writes on its report pipe, one whole record per write.
enum INIT_REPORT_KIND : int32_t {
    INIT_READY = 1,     // the task's process is started; task_pid set
    INIT_SETUP_FAILED,  // the namespace could not be set up (nothing ran)
    INIT_TASK_ENDED,    // the task's own process ended; empty when nothing is left
    INIT_EMPTY,         // the last process of the namespace ended
};

// Where a namespace's set-up failed (INIT_SETUP_FAILED's step).
enum INIT_STEP : int32_t {
    INIT_STEP_USER_MAP = 1,
    INIT_STEP_PROPAGATION,
    INIT_STEP_PROC,
    INIT_STEP_TMP,
    INIT_STEP_VAR_TMP,
    INIT_STEP_FORK,
};

struct INIT_REPORT {
    int32_t kind = 0;
    int32_t task_pid = 0;     // INIT_READY: the task's pid inside the namespace
    int32_t wait_status = 0;  // INIT_TASK_ENDED: the raw wait status
    int32_t empty = 0;        // INIT_TASK_ENDED: nothing else is left
    int32_t stage = 0;        // INIT_TASK_ENDED: CHILD_STAGE; INIT_SETUP_FAILED: INIT_STEP
    int32_t error = 0;        // errno of the failed stage or step
    int64_t end_ns = 0;       // INIT_TASK_ENDED: when it was reaped; INIT_READY: forked (monotonic)
    // INIT_TASK_ENDED: the task's own process with what it waited for.
    int64_t task_user_us = 0;
    int64_t task_system_us = 0;
    int64_t task_maxrss_kb = 0;
    // Everything the namespace reaped so far, the task included.
    int64_t all_user_us = 0;
    int64_t all_system_us = 0;
};

// What the wrapper sends on the command pipe.
constexpr char INIT_KILL_ALL = 'k';  // SIGKILL to every process of the namespace
// After the clone, from a privileged wrapper: it mapped the ids, or the
// init is to map its own.
constexpr char INIT_MAPPED = 'm';
constexpr char INIT_MAP_YOURSELF = 'y';

// What a namespace is made of, prepared before the clone.
struct NAMESPACE_SETUP {
    uid_t uid = 0;  // the wrapper's, outside
    gid_t gid = 0;
    // Bound over /tmp and /var/tmp; "" leaves that one shared.
    std::string tmp_dir;
    std::string var_tmp_dir;
};

// A started namespace, as the wrapper holds it.
struct NAMESPACE_PROCESS {
    pid_t init = 0;
    int command_fd = -1;  // the wrapper's end; closing it ends the init
    int report_fd = -1;   // non-blocking
    int32_t task_pid_inside = 0;
    int64_t started_ns = 0;  // when the init forked the task (monotonic)
};

// Clones the init with launch's task. On success (0) the task's process has
// been started and out describes the namespace. RC_FORK with failed_step 0
// and the errno of the clone (or of a pipe) when the kernel refuses the
// namespaces; RC_FORK with the step and its errno when the init could not
// set them up, and with INIT_STEP_FORK and ETIMEDOUT or EIO when it says
// nothing within 10 s or nothing whole (the init has ended and been
// collected then).
[[nodiscard]] int start_in_namespace(const CHILD_LAUNCH& launch, const NAMESPACE_SETUP& setup,
                                     NAMESPACE_PROCESS& out, int& failed_step, int& error);

enum REPORT_READ { REPORT_GOT, REPORT_NONE, REPORT_END };

// One report from the wrapper's end of the pipe, without waiting:
// REPORT_NONE when none is there yet, REPORT_END once the init has ended.
REPORT_READ read_init_report(int fd, INIT_REPORT& out);

// What the failed step was, in words ("mounting /proc"); "creating the
// namespaces" for 0.
const char* init_step_text(int step);

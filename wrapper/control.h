// What the wrapper does about the runtime's control flags at one poll of the
// running task: the policy, apart from the signals that carry it out.
#pragma once

#include "runtime/runtime.h"
#include "wrapper/task.h"

enum CONTROL_ACTION {
    CONTROL_NONE,
    CONTROL_STOP,    // the client suspended the job; the task still runs
    CONTROL_RESUME,  // the client resumed the job; the task is stopped
    CONTROL_EXIT,    // quit, abort or the client is gone: end everything
};

// Quit, abort and a lost client outrank a suspend.
CONTROL_ACTION control_action(const RUNTIME_STATUS& status, bool task_suspended);

// Why the wrapper ends the running task when control_action says
// CONTROL_EXIT; an abort is named before a quit, a quit before a lost client.
TASK_END_REASON exit_reason(const RUNTIME_STATUS& status);

// The wrapper's policy on the runtime's control flags.
#include "wrapper/control.h"

// Turns one reading of the runtime's flags into a single action, comparing the client's suspend
// flag with the task's own state so that an already stopped or running task gets no repeated
// action.
CONTROL_ACTION control_action(const RUNTIME_STATUS& status, bool task_suspended) {
    if (status.no_heartbeat || status.quit_request || status.abort_request) return CONTROL_EXIT;
    if (status.suspended && !task_suspended) return CONTROL_STOP;
    if (!status.suspended && task_suspended) return CONTROL_RESUME;
    return CONTROL_NONE;
}

TASK_END_REASON exit_reason(const RUNTIME_STATUS& status) {
    if (status.abort_request) return TASK_ENDED_ABORT;
    if (status.quit_request) return TASK_ENDED_QUIT;
    return TASK_ENDED_CLIENT_LOST;
}

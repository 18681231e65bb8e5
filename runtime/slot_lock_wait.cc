// The slot lock's one wait, with a log line for each failed attempt.
#include "runtime/slot_lock_wait.h"

#include "runtime/log_prefix.h"

int wait_for_slot_lock(LOCK_WAIT_OPS& ops) {
    int rc = ops.acquire();
    if (rc == 0) return 0;
    log_line("Can't acquire lockfile (%d) - waiting %ds\n", rc, LOCK_RETRY_SECONDS);
    ops.pause(LOCK_RETRY_SECONDS);
    rc = ops.acquire();
    if (rc == 0) return 0;
    log_line("Can't acquire lockfile (%d) - exiting\n", rc);
    return rc;
}

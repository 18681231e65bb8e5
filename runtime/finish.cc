#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "fs/file_ops.h"
#include "runtime/diagnostics.h"
#include "runtime/exit_path.h"
#include "runtime/graphics.h"
#include "runtime/log_prefix.h"
#include "runtime/proc/process_control.h"
#include "runtime/runtime.h"
#include "runtime/runtime_state.h"
#include "runtime/sys/sys_utils.h"
#include "xml/base/error_codes.h"

namespace {

void stop_graphics(RUNTIME_STATE& s) {
    if (!s.graphics_present) return;
    stop_graphics_instance(s.fullscreen_pid);
    stop_graphics_instance(s.window_pid);
}

}  // namespace

void runtime_exit(int status) {
    RUNTIME_STATE& s = runtime_state;
    stop_graphics(s);
    if (s.options.primary_program && s.slot_lock.locked) {
        int rc = s.slot_lock.release(SLOT_LOCK_FILE);
        if (rc != 0) {
            log_line("Can't unlock lockfile (%d)\n", rc);
            perror("file unlock failed");
        }
    }
    if (s.options.include_descendants) terminate_descendants(0);
    diagnostics_finish();
    fflush(nullptr);
    // A crash in what remains of the shutdown ends with the same status.
    diagnostics_set_exit_status(status);
    exit(status);
}

void runtime_exit_from_tick(int status) {
    RUNTIME_STATE& s = runtime_state;
    stop_graphics(s);
    if (s.options.primary_program && s.slot_lock.locked) {
        // The lock's own release retries with pauses; closing and unlinking
        // are what it comes to, and both are safe here.
        if (s.slot_lock.fd >= 0) close(s.slot_lock.fd);
        s.slot_lock.fd = -1;
        unlink(SLOT_LOCK_FILE);
        s.slot_lock.locked = false;
    }
    // Reads the process table, which allocates: asked for by the
    // application, and kept although it is not safe in a handler.
    if (s.options.include_descendants) terminate_descendants(0);
    diagnostics_finish();
    fflush(nullptr);
    diagnostics_set_exit_status(status);
    _exit(status);
}

void dravo_finish(int status) {
    RUNTIME_STATE& s = runtime_state;
    s.fraction_done = 1.0;
    log_line("called dravo_finish\n");
    // The timer thread still runs, so a status message can carry fraction 1.
    sleep_seconds(2.0);
    s.finishing = true;
    if (s.options.primary_program && status == 0) {
        FILE* marker = dravo_fopen("dravo_finish_called", "w");
        if (marker) fclose(marker);
    }
    runtime_exit(status);
}

void dravo_stop_graphics() {
    stop_graphics(runtime_state);
}

int dravo_temporary_exit(int delay_seconds, const char* reason) {
    FILE* f = dravo_fopen("dravo_temporary_exit", "w");
    if (!f) return RC_FOPEN;
    fprintf(f, "%d\n", delay_seconds);
    if (reason) fprintf(f, "%s\n", reason);
    fclose(f);
    runtime_exit(0);
}

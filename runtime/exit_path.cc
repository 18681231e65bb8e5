// The one exit path of a process under the runtime, in its two forms (the
// worker's and the tick's), and the two ways the application asks for it:
// its normal finish and a temporary exit.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fs/replace_file.h"
#include "runtime/diagnostics.h"
#include "runtime/exit_path.h"
#include "runtime/graphics.h"
#include "runtime/log_prefix.h"
#include "runtime/log_texts.h"
#include "runtime/proc/process_control.h"
#include "runtime/runtime.h"
#include "runtime/runtime_state.h"
#include "runtime/sys/raw_calls.h"
#include "runtime/sys/sys_utils.h"
#include "xml/base/error_codes.h"

namespace {

constexpr const char* FINISH_MARKER_FILE = "dravo_finish_called";
constexpr const char* TEMPORARY_EXIT_FILE = "dravo_temporary_exit";
constexpr double FINISH_PAUSE_SECONDS = 2.0;
// The timer thread records a quit or an abort within a tick.
constexpr double FINISH_POLL_SECONDS = 0.1;

// What a stream holds unwritten, handed to write straight from its buffer:
// its lock and its flush may be held by the very code the tick
// interrupted. The buffer's bounds are known only in the GNU C library's
// FILE; elsewhere what is buffered is lost.
void write_pending(FILE* stream) {
#ifdef __GLIBC__
    const char* from = stream->_IO_write_base;
    const char* to = stream->_IO_write_ptr;
    if (from && to > from && stream->_fileno >= 0) {
        (void)raw::write_all(stream->_fileno, from, static_cast<size_t>(to - from));
    }
#else
    (void)stream;
#endif
}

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
    if (s.options.include_descendants) (void)terminate_descendants_from_handler();
    diagnostics_finish();
    write_pending(stdout);
    write_pending(stderr);
    diagnostics_set_exit_status(status);
    _exit(status);
}

void dravo_finish(int status) {
    RUNTIME_STATE& s = runtime_state;
    s.fraction_done = 1.0;
    log_line("%s\n", LOG_FINISHING);
    // The timer thread still runs, so a status message can carry fraction 1.
    // A client that asks us to quit or abort meanwhile wants no more of it.
    const double end = monotonic_time() + FINISH_PAUSE_SECONDS;
    for (double now = monotonic_time(); now < end; now = monotonic_time()) {
        if (s.status.quit_request || s.status.abort_request) break;
        sleep_seconds(std::min(FINISH_POLL_SECONDS, end - now));
    }
    s.finishing = true;
    // Made afresh: a link or a FIFO a task left at the name is replaced,
    // never written through.
    if (s.options.primary_program && status == 0) (void)replace_file(FINISH_MARKER_FILE, "");
    runtime_exit(status);
}

void dravo_stop_graphics() {
    stop_graphics(runtime_state);
}

int dravo_temporary_exit(int delay_seconds, const char* reason) {
    std::string text = std::to_string(delay_seconds) + "\n";
    if (reason) text += std::string(reason) + "\n";
    if (replace_file(TEMPORARY_EXIT_FILE, text) != 0) return RC_FOPEN;
    runtime_exit(0);
}

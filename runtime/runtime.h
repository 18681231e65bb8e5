// The application runtime's public entry points: start-up with a set of
// option flags, copies of the control state and the init data, critical
// sections and checkpoint timing, and the two ways out (finish and temporary
// exit). Start-up runs once, in the application's own thread (the worker
// thread), before any other call except dravo_log_prefix. The other calls
// are made from the worker thread; none takes a lock.
#pragma once

#include <cstdint>

struct APP_INIT_DATA;

// The slot lock's file in the slot directory, taken at start-up (or before
// it, dravo_lock_slot) and released on the way out.
constexpr char SLOT_LOCK_FILE[] = "dravo_lockfile";

// Option flags given to start-up; nonzero means on.
struct RUNTIME_OPTIONS {
    int32_t primary_program;      // takes the slot lock; finish(0) writes the marker
    int32_t watch_heartbeat;      // the timer checks that the client is alive
    int32_t relay_trickle_up;     // trickle-up messages may be sent
    int32_t relay_trickle_down;   // the timer reads the trickle-down channel
    int32_t accept_control;       // the timer reads the process-control channel
    int32_t report_status;        // the timer sends a status message each second
    int32_t direct_control;       // the runtime itself suspends and ends the process
    int32_t fork_worker;          // start-up forks: the parent supervises the child
    int32_t include_descendants;  // suspend, resume and exit act on descendants too
};

// The control state the runtime keeps for the caller to act on.
struct RUNTIME_STATUS {
    int32_t no_heartbeat;     // the client is gone
    int32_t suspended;        // suspended by the client, not yet resumed
    int32_t quit_request;     // the client asked us to quit
    int32_t reread_app_info;  // never cleared by the runtime
    int32_t abort_request;    // the client asked us to abort
    double wss;               // working-set size from the last heartbeat
    double max_wss;           // its maximum, likewise
    int32_t suspend_network;  // network use suspended, as of the last heartbeat
};

// Starts the runtime: diagnostics, the slot lock (when primary_program),
// init_data.xml, the shared segment (or standalone mode), the timer thread
// and the 0.1 s worker tick. 0; RC_FORK when fork_worker's fork fails; the
// diagnostics error; a thread-creation error number; or -1 when the signal
// or timer set-up fails. With fork_worker the parent returns only when its
// own start-up fails (the child is killed first); otherwise it supervises
// the child, which returns here and runs the application. A lock held by
// another process ends the process with a temporary exit.
int dravo_init_runtime(RUNTIME_OPTIONS& opts);

// Takes the slot's lock ahead of start-up, for a primary program that must
// touch nothing of the slot before it holds it: the same wait, message and
// temporary exit as start-up's. Start-up then keeps this lock instead of
// taking it again. Call before dravo_init_runtime, from the main thread.
void dravo_lock_slot();

// Start-up with every option except fork_worker and include_descendants.
int dravo_init_default();

// The same with fork_worker on.
int dravo_init_forking();

// A copy of the init data that owns its own project preferences. 0.
int dravo_copy_init_data(APP_INIT_DATA& out);

// Field by field, so the copy may mix two consecutive ticks. 0.
int dravo_copy_status(RUNTIME_STATUS& out);

// No client: no init data, or no shared segment.
bool dravo_is_standalone();

// Critical sections defer a suspend, quit or abort under direct control
// until the outermost section is left. Leaving never takes the depth below 0.
void dravo_enter_critical_section();
void dravo_leave_critical_section();

// 1 when a checkpoint is due, and then a critical section has been entered
// that dravo_checkpoint_done leaves; else 0.
int dravo_checkpoint_due();

// Records the checkpoint's CPU time, restarts the countdown and leaves the
// critical section. 0.
int dravo_checkpoint_done();

// The application's own minimum seconds between checkpoints; a shorter
// running countdown is raised to it. 0.
int dravo_set_min_checkpoint_period(int seconds);

// Called by the timer thread once per second; null disables. The callback
// runs on the timer thread's small stack (32768 bytes, or the C library's
// minimum where that is larger).
void dravo_set_timer_callback(void (*callback)());

// Seconds the runtime has run while not suspended.
double dravo_elapsed_time();

// The normal end: fraction done 1, a log line, a 2-second pause (the timer
// still runs; a quit or an abort the client asks for meanwhile ends it
// within a tick), then with status 0 and primary_program the empty marker
// file "dravo_finish_called" (made afresh, whatever was at the name),
// release of the slot lock and exit(status).
[[noreturn]] void dravo_finish(int status);

// Stops the graphics program's instances, for an application that ends
// without the finish call (the client asked it to quit or is gone).
void dravo_stop_graphics();

// Leaves "dravo_temporary_exit" holding the delay and the reason (may be
// null) for the client, then exits with status 0. Returns RC_FOPEN only when
// the file cannot be written; the process then goes on.
int dravo_temporary_exit(int delay_seconds, const char* reason);

// The runtime's two periodic activities. The timer thread wakes every 0.1 s,
// keeps the heartbeat and checkpoint clocks and does its one-second work on
// every tenth tick; the worker tick (SIGALRM in the application's thread,
// ten times a second) samples CPU usage and performs the exits the timer
// thread asks for, so that a process never ends on the timer thread.
// The tick bodies take the state they work on, so a test can drive them
// without threads, signals or sleeps. Internal to the runtime.
#pragma once

#include "runtime/runtime_state.h"

// What one timer tick tells its thread.
enum TIMER_TICK_RESULT { TIMER_CONTINUE, TIMER_END_THREAD };

// One timer tick: everything the thread does after its 0.1 s sleep.
// TIMER_END_THREAD after an exit request has been handed to the worker.
TIMER_TICK_RESULT timer_tick(RUNTIME_STATE& s);

// Whether the client counts as gone at this tick: its process has vanished
// (probed every 100 ticks when client_pid is known), or without a pid the
// heartbeat deadline has passed. Writes the reason to standard error.
bool client_gone(RUNTIME_STATE& s);

// Hands status to the worker tick; the calling timer thread then ends.
void exit_from_timer_thread(RUNTIME_STATE& s, int status);

// Samples this process's CPU usage into s. Safe in a signal handler.
void sample_usage(RUNTIME_STATE& s);

// The SIGALRM handler, on the process-wide state.
void worker_tick_handler(int signal);

// Creates the timer thread (32768-byte stack, or the C library's minimum
// where that is larger) on the process-wide state, then installs the
// worker tick and starts the 0.1 s interval timer.
// 0, the thread-creation error number, or -1 for the signal or timer set-up.
[[nodiscard]] int start_timer_thread();

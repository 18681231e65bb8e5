// The one way out of a process under the runtime: graphics children
// stopped, the slot lock released, descendants told to end when asked,
// output flushed, and the crash handler told the final status, then exit.
// Runs on the worker thread only, from the finish calls (the tick has its
// own form below); never on the timer thread. Internal to the runtime.
#pragma once

[[noreturn]] void runtime_exit(int status);

// The same from the worker tick, which may have interrupted the
// application anywhere, even inside the heap or the C library's stdio:
// only calls that are safe in a signal handler (waits, signals, close,
// unlink, write, lock-free atomics), then _exit. Exit handlers and static
// destructors do not run (they would wait forever on a lock the
// interrupted code holds). The descendants are found without allocating
// (terminate_descendants_from_handler). Of the output streams only
// standard output and standard error are written out, straight from their
// buffers without their locks: a write the interrupted stdio call had
// begun may then appear twice, and other streams' buffers are lost. The
// system releases the rest.
[[noreturn]] void runtime_exit_from_tick(int status);

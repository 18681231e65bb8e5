// The one way out of a process under the runtime: graphics children
// stopped, the slot lock released, descendants told to end when asked,
// output flushed, and the crash handler told the final status, then exit.
// Runs on the worker thread only (from the finish calls or the SIGALRM
// tick); never on the timer thread. Internal to the runtime.
#pragma once

[[noreturn]] void runtime_exit(int status);

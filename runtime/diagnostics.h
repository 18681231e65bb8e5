// Diagnostics: standard error (and optionally standard output) redirected
// into files of the slot directory, kept copies and rotation of those files,
// time-stamped trace lines, a crash handler that writes a stack trace and
// exits with a known status, and the client settings read from
// init_data.xml. Initialisation runs once, in the worker thread, before the
// timer thread starts; the crash handler may run on any thread.
#pragma once

#include <cstdint>

enum : int32_t {
    DIAG_KEEP_OLD_STDERR = 0x8,
    DIAG_KEEP_OLD_STDOUT = 0x10,
    DIAG_STDERR_TO_FILE = 0x20,
    DIAG_STDOUT_TO_FILE = 0x40,
    DIAG_STDERR_TO_NEW_FILE = 0x80,
    DIAG_STDOUT_TO_NEW_FILE = 0x100,
    DIAG_TRACE_TO_STDERR = 0x200,
    DIAG_TRACE_TO_STDOUT = 0x400,
    DIAG_READ_INIT_DATA = 0x1000,
};

// Sets up diagnostics with the file names stdout_name.txt and
// stderr_name.txt (".old" for kept copies). 0; RC_INVALID_PARAM when already
// initialised or when both ways of redirecting one stream are asked for;
// RC_NULL_POINTER for a null name; RC_BUFFER_OVERFLOW when a name does not
// fit a path; RC_FOPEN when a stream cannot be reopened; RC_SIGNAL_OP when
// the crash handlers cannot be installed. Counts as initialised even when it fails
// after the first check.
[[nodiscard]] int diagnostics_init(int flags, const char* stdout_name, const char* stderr_name);

// With DIAG_READ_INIT_DATA added and the names "stdout" and "stderr".
[[nodiscard]] int diagnostics_init_standard(int flags);

// The same with "stdoutgfx" and "stderrgfx", for a graphics program.
[[nodiscard]] int diagnostics_init_graphics(int flags);

bool diagnostics_initialized();
// Clears the initialised mark; the streams stay redirected.
void diagnostics_finish();
// The flags given at initialisation, and'ed with mask.
int diagnostics_flag(int mask);

// Client settings from init_data.xml; empty (false) until read.
const char* diagnostics_dravo_dir();
const char* diagnostics_symstore();
bool diagnostics_proxy_enabled();
const char* diagnostics_proxy_address();  // "server:port"

// Stores text (at most 255 characters) only while no symstore is known.
void diagnostics_set_symstore(const char* text);

// Each nonzero maximum replaces the size at which that file is rotated.
void diagnostics_set_max_file_sizes(int stdout_max, int stderr_max);

// The watched sizes: the file's size at initialisation plus trace bytes.
double diagnostics_stderr_bytes();
double diagnostics_stdout_bytes();

// The status with which a crash ends the process (193 until set).
void diagnostics_set_exit_status(int status);

// Rotates a watched file grown beyond its maximum: it is copied to its
// ".old" name and started afresh. 0, or RC_FOPEN.
[[nodiscard]] int diagnostics_check_file_sizes();

// One line "[time] TRACE: message" on each stream that trace lines go to;
// the byte count of the last write, 0 when trace lines go nowhere.
int dravo_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Puts dravo_catch_signal on SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS and
// SIGPIPE (not SIGFPE, SIGHUP or SIGINT), keeping each one's mask and
// flags; a signal that is ignored stays ignored. 0, or RC_SIGNAL_OP when a
// disposition cannot be read or set.
[[nodiscard]] int install_crash_handlers();

// The crash handler: a message for the signal, then for fatal signals a
// stack trace and an immediate exit with the crash exit status.
extern "C" void dravo_catch_signal(int signal);

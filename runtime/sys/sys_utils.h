// Operating-system helpers of the runtime and the job driver: a sleep that
// survives signals, clocks, CPU time, starting, waiting for (with what it
// used) and killing a child, filling in memory pages, random numbers and a
// few numeric helpers. Usable from any thread.
// No file calls: the file layer above uses these; reading whole files and
// the directory lock live there (fs/read_file.h, fs/dir_lock.h).
#pragma once

#include <sys/resource.h>
#include <sys/time.h>

#include <cstddef>
#include <string>
#include <vector>

// Sleeps x seconds, going back to sleep for what is left when a signal cuts
// a sleep short; returns up to 0.01 s before the nominal end. A value that is
// not above 0, or not finite, returns at once.
void sleep_seconds(double x);

// A timeval (a CPU time of getrusage, a time of day) in seconds.
double timeval_seconds(const struct timeval& tv);

// Seconds since the epoch, microsecond resolution.
double wall_clock_time();

// Seconds on a clock that never jumps, for measuring how long something takes.
double monotonic_time();

// Start of the current UTC day, in the seconds of wall_clock_time.
double start_of_day();

// Has the kernel fill in, in one call, the pages wholly inside
// [start, start + size) of this process's own writable memory, as storage
// about to be written through: taking them a fault at a time costs about
// twice as much (a long job's task list is megabytes). Nothing happens
// where the kernel cannot; the memory is the same either way.
void populate_memory(void* start, size_t size);

// User plus system CPU seconds of this process: 0 or RC_GETRUSAGE.
[[nodiscard]] int own_cpu_time(double& out);

// User and system CPU seconds of the children this process has collected
// (and of what they collected): 0, or RC_GETRUSAGE with both 0.
int children_cpu_time(double& user, double& system);

// Non-blocking wait on a child: true while it runs; false when it has ended
// (it is then collected), when the wait fails, or for a pid not above 0
// (which would otherwise wait on other children).
bool process_running(int pid);

// Blocking wait on a child, resumed after signals: the raw wait status word
// (0 or above); RC_INVALID_PARAM for a pid not above 0, RC_NOT_FOUND when
// there is no such child.
int wait_for_process(int pid);

// A wait on the child pid that also gives what it used, resumed after
// signals, blocking only when block is set: 1 when it has ended (it is then
// collected), with its raw wait status and resource usage; 0 while it runs
// (never when block is set); -1 when the wait fails (errno set: ECHILD when
// pid is no child of this process or has been collected already, EINVAL for
// a pid not above 0, which would wait on other children).
int collect_process(int pid, bool block, int& status, struct rusage& usage);

// SIGKILL to pid. 0 (a process already gone counts), RC_INVALID_PARAM for a
// pid not above 0 (which would signal a whole group), RC_SIGNAL_OP otherwise.
int kill_process(int pid);

// How launch_program sets up its child before the exec.
struct PROGRAM_START {
    // Entered first, when not null.
    const char* directory = nullptr;
    // The file is looked up on PATH when it holds no "/".
    bool search_path = false;
    // Standard input, output and error on /dev/null: the child neither
    // prints nor waits for a terminal.
    bool quiet = false;
    // Killed when this process ends, however it ends (and also when the
    // thread that started it ends, once the child has got as far as asking).
    bool tied = false;
};

// Forks and execs file with argv (null-terminated), environment inherited,
// as how says. A failed chdir or exec ends the child with the errno as exit
// status (an exec's after a line "execv: <reason>" on the child's standard
// error).
// 0 and the child's pid; RC_FORK when fork fails (no pid stored).
[[nodiscard]] int launch_program(const char* file, char* const argv[], const PROGRAM_START& how,
                                int& pid);

// run_program's result when check was set and the child ended at once.
constexpr int RUN_PROGRAM_EXITED = -1;

// launch_program of file (no path search) with argv (argc is not used) in
// directory, when not null, and tied as given. With check nonzero, waits 3
// seconds and returns RUN_PROGRAM_EXITED if the child has ended by then.
// Otherwise stores the pid and returns 0; RC_FORK when fork fails (no pid
// stored).
[[nodiscard]] int run_program(const char* directory, const char* file, int argc, char* const argv[],
                              double check, int& pid, bool tied = false);

// The name the kernel gives this machine's hardware ("x86_64", "aarch64",
// uname's machine); "" when it cannot be had.
std::string machine_name();

// The C library's abort.
[[noreturn]] void abort_program();

// rand() / 2147483647: a value in [0, 1].
double random_fraction();

// Normally distributed, mean 0, deviation 1; values come in pairs, the second
// kept (per thread) for the next call.
double gaussian_random();

// Appends s to list unless an equal string is in it already.
void add_unique_string(const std::string& s, std::vector<std::string>& list);

// Exponentially decaying average of work per day, with the given half life
// in seconds; average and average_time are updated in place.
void update_average(double now, double work_start_time, double work, double half_life,
                    double& average, double& average_time);

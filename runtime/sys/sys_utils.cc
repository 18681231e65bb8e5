// Sleeps, clocks, CPU time, starting, waiting for and killing children,
// random numbers and the numeric helpers.
#include "runtime/sys/sys_utils.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "runtime/sys/raw_calls.h"
#include "xml/base/error_codes.h"
#include "xml/base/str_util.h"

namespace {

// The C library's rand() range on the platforms the system runs on.
constexpr double RAND_SCALE = 2147483647.0;

// Stop this much before the nominal end rather than oversleep.
constexpr double SLEEP_EARLY = 0.01;

// Async-signal-safe report of a failed exec in a forked child: stdio may be
// locked by another thread of the parent at the moment of the fork.
void report_exec_failure(int err) {
    const char* what = strerrordesc_np(err);
    if (!what) what = "unknown error";
    raw::write_text(STDERR_FILENO, "execv: ");
    raw::write_text(STDERR_FILENO, what);
    raw::write_text(STDERR_FILENO, "\n");
}

}  // namespace

double timeval_seconds(const struct timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

void sleep_seconds(double x) {
    // NaN, negative or infinite values would reach the integer conversions.
    if (!(x > 0) || !is_finite(x)) return;
    double deadline = wall_clock_time() + x - SLEEP_EARLY;
    double remaining = x;
    do {
        if (remaining >= 1) {
            // sleep() takes an unsigned count; longer waits go round the loop.
            double whole = std::min(std::floor(remaining), static_cast<double>(UINT_MAX));
            sleep(static_cast<unsigned int>(whole));
        } else {
            long usec = static_cast<long>(std::fmod(remaining * 1e6, 1e6));
            timespec ts{0, usec * 1000};
            nanosleep(&ts, nullptr);
        }
        remaining = deadline - wall_clock_time();
    } while (remaining > 0);
}

double wall_clock_time() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return timeval_seconds(tv);
}

double monotonic_time() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

double start_of_day() {
    double now = wall_clock_time();
    return now - std::fmod(now, 86400.0);
}

void populate_memory(void* start, size_t size) {
#ifndef MADV_POPULATE_WRITE
    constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14; older kernels say EINVAL
#endif
    long page = sysconf(_SC_PAGESIZE);
    if (page <= 0 || !start) return;
    const uintptr_t mask = static_cast<uintptr_t>(page) - 1;
    const uintptr_t first = (reinterpret_cast<uintptr_t>(start) + mask) & ~mask;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(start) + size) & ~mask;
    if (end <= first) return;
    (void)madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
}

int own_cpu_time(double& out) {
    rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) != 0) return RC_GETRUSAGE;
    out = timeval_seconds(ru.ru_utime) + timeval_seconds(ru.ru_stime);
    return 0;
}

int children_cpu_time(double& user, double& system) {
    rusage ru;
    user = system = 0;
    if (getrusage(RUSAGE_CHILDREN, &ru) != 0) return RC_GETRUSAGE;
    user = timeval_seconds(ru.ru_utime);
    system = timeval_seconds(ru.ru_stime);
    return 0;
}

bool process_running(int pid) {
    if (pid <= 0) return false;
    int status;
    return waitpid(pid, &status, WNOHANG) == 0;
}

int wait_for_process(int pid) {
    if (pid <= 0) return RC_INVALID_PARAM;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return RC_NOT_FOUND;
    }
    return status;
}

int collect_process(int pid, bool block, int& status, struct rusage& usage) {
    if (pid <= 0) {
        errno = EINVAL;
        return -1;
    }
    pid_t r;
    do {
        r = wait4(pid, &status, block ? 0 : WNOHANG, &usage);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return -1;
    return r == pid ? 1 : 0;
}

int kill_process(int pid) {
    if (pid <= 0) return RC_INVALID_PARAM;
    if (kill(pid, SIGKILL) == 0 || errno == ESRCH) return 0;
    return RC_SIGNAL_OP;
}

int launch_program(const char* file, char* const argv[], const PROGRAM_START& how, int& pid) {
    pid_t parent = getpid();
    pid_t child = fork();
    if (child < 0) return RC_FORK;
    if (child == 0) {
        if (how.quiet) {
            int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
            if (null_fd >= 0) {
                dup2(null_fd, STDIN_FILENO);
                dup2(null_fd, STDOUT_FILENO);
                dup2(null_fd, STDERR_FILENO);
            }
        }
        if (how.tied) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The parent may have gone before the request was made.
            if (getppid() != parent) _exit(ESRCH);
        }
        if (how.directory && chdir(how.directory) != 0) _exit(errno);
        if (how.search_path) {
            execvp(file, argv);
        } else {
            execv(file, argv);
        }
        int err = errno;
        report_exec_failure(err);
        _exit(err);
    }
    pid = child;
    return 0;
}

int run_program(const char* directory, const char* file, int /*argc*/, char* const argv[],
                double check, int& pid, bool tied) {
    PROGRAM_START how;
    how.directory = directory;
    how.tied = tied;
    int child;
    int r = launch_program(file, argv, how, child);
    if (r) return r;
    if (check != 0) {
        sleep_seconds(3);
        int status;
        if (waitpid(child, &status, WNOHANG) == child) return RUN_PROGRAM_EXITED;
    }
    pid = child;
    return 0;
}

std::string machine_name() {
    struct utsname u;
    if (uname(&u) != 0) return std::string();
    return u.machine;
}

void abort_program() {
    abort();
}

double random_fraction() {
    return rand() / RAND_SCALE;
}

double gaussian_random() {
    // Per thread, so that two threads never hand out the same second value.
    thread_local bool have_second = false;
    thread_local double second = 0;
    if (have_second) {
        have_second = false;
        return second;
    }
    double u1;
    do {
        u1 = random_fraction();
    } while (u1 == 0);  // log(0) would make the pair infinite
    double u2 = random_fraction();
    double r = std::sqrt(-2 * std::log(u1));
    double a = 2 * 3.1415926 * u2;
    second = r * std::sin(a);
    have_second = true;
    return r * std::cos(a);
}

void add_unique_string(const std::string& s, std::vector<std::string>& list) {
    if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
}

void update_average(double now, double work_start_time, double work, double half_life,
                    double& average, double& average_time) {
    const double ln2 = std::log(2.0);
    if (average_time != 0) {
        double d = std::max(now - average_time, 0.0);
        // A half life not above 0 has no decay to compute; keep the average.
        if (half_life > 0) {
            double w = std::exp(-d * ln2 / half_life);
            average *= w;
            if (1 - w > 0.000001) {
                average += (1 - w) * work / (d / 86400);
            } else {
                average += work * ln2 * 86400 / half_life;
            }
        }
    } else if (work != 0) {
        // No elapsed time gives no rate; an infinite average would stick.
        double elapsed = now - work_start_time;
        if (elapsed > 0) average = work / (elapsed / 86400);
    }
    average_time = now;
}

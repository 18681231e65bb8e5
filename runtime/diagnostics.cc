// Diagnostics: the standard streams redirected into the slot's files and
// rotated, trace lines, the client settings, and the crash handler.
#include "runtime/diagnostics.h"

#include <execinfo.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "fs/file_ops.h"
#include "fs/log_file.h"
#include "fs/read_file.h"
#include "fs/replace_file.h"
#include "runtime/log_prefix.h"
#include "runtime/sys/raw_calls.h"
#include "xml/base/error_codes.h"
#include "xml/base/exit_status.h"
#include "xml/base/str_util.h"
#include "xml/text_stream.h"
#include "xml/xml_lines.h"

namespace {

constexpr int NAME_SIZE = 4096;
constexpr int MAX_FRAMES = 64;

std::atomic<bool> initialized{false};
// Stored before the arguments are checked, so later calls see these flags even after an
// initialisation that failed.
std::atomic<int> diag_flags{0};
char stderr_file[NAME_SIZE];
char stderr_old[NAME_SIZE];
char stdout_file[NAME_SIZE];
char stdout_old[NAME_SIZE];
FILE* stderr_stream = nullptr;
FILE* stdout_stream = nullptr;
// Whole bytes stay exact in a double up to 2^53. Only trace lines are added; text printed to the
// streams directly is not counted.
std::atomic<double> stderr_bytes{0};
std::atomic<double> stdout_bytes{0};
// 2 MiB (2 * 1024 * 1024) for each stream until a caller sets another maximum.
std::atomic<double> max_stderr_size{2097152};
std::atomic<double> max_stdout_size{2097152};
char dravo_dir[4096];
char symstore[256];
bool proxy_enabled = false;
char proxy_address[256];
// Read by the crash handler on whichever thread crashes.
std::atomic<int> crash_exit_status{EXIT_STATUS_CRASH};

// Both names of one stream; false when either would not fit.
bool format_names(const char* name, char* file, char* old) {
    // snprintf returns the length the full name needs, so a result of NAME_SIZE or more means it
    // was cut. A name of 4091 characters gives 4095 and fits with its terminator; one of 4092 is
    // refused.
    int a = snprintf(file, NAME_SIZE, "%s.txt", name);
    int b = snprintf(old, NAME_SIZE, "%s.old", name);
    return a >= 0 && a < NAME_SIZE && b >= 0 && b < NAME_SIZE;
}

// The client settings this layer needs, picked out line by line so that no
// parser has to run before the runtime is up.
void read_client_settings() {
    FILE* f = fopen_regular_file("init_data.xml");
    if (!f) return;
    TEXT_STREAM stream;
    stream.attach_file(f);
    char line[256];
    char server_name[256] = "";
    int server_port = 0;
    while (stream.get_line(line, sizeof line)) {
        if (strstr(line, "</app_init_data>")) break;
        if (line_text(line, "<dravo_dir>", dravo_dir, sizeof dravo_dir)) continue;
        if (line_text(line, "<symstore>", symstore, sizeof symstore)) continue;
        if (strstr(line, "<use_http_proxy/>")) {
            proxy_enabled = true;
            continue;
        }
        if (line_text(line, "<http_server_name>", server_name, sizeof server_name)) continue;
        const char* port = strstr(line, "<http_server_port>");
        if (port) {
            port += strlen("<http_server_port>");
            errno = 0;
            char* end = nullptr;
            long value = strtol(port, &end, 0);
            // A port that does not fit an int is no port, not a cut one.
            if (errno == 0 && end != port && value >= INT_MIN && value <= INT_MAX) {
                server_port = static_cast<int>(value);
            }
        }
    }
    fclose(f);
    if (proxy_enabled) {
        // An address that does not fit is left out rather than cut into
        // another one.
        char address[sizeof server_name + 16];
        int n = snprintf(address, sizeof address, "%s:%d", server_name, server_port);
        if (n > 0 && static_cast<size_t>(n) < sizeof proxy_address) {
            bounded_copy(proxy_address, address, sizeof proxy_address);
        }
    }
}

// Descriptor writes only: usable inside the crash handler.
void write_text(const char* text) {
    raw::write_text(STDERR_FILENO, text);
}

void write_decimal(int value) {
    // Enough for a sign, ten digits and the terminator. The digits are filled in from the end,
    // because the remainder yields the lowest one first.
    char digits[16];
    int i = sizeof digits - 1;
    digits[i] = '\0';
    bool negative = value < 0;
    // Negating in unsigned arithmetic keeps INT_MIN defined: -2147483648 becomes 2147483648, which
    // an int cannot hold.
    unsigned int u =
        negative ? 0u - static_cast<unsigned int>(value) : static_cast<unsigned int>(value);
    // The body runs at least once, so zero prints as "0" and not as nothing.
    do {
        digits[--i] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (negative) digits[--i] = '-';
    write_text(digits + i);
}

// Points target (standard error or output) at the log file, never through
// a link or into a FIFO put at its name: what is there is replaced by a
// fresh file, which then begins with a line saying so. target stays as it
// was when the file cannot be had. bytes, when given, gets the size of the
// file opened.
int redirect(FILE* target, const char* file, bool truncate, std::atomic<double>* bytes = nullptr) {
    std::string replaced;
    int fd = open_log_file(file, truncate, &replaced);
    if (fd < 0) return RC_FOPEN;
    struct stat st;
    if (bytes && fstat(fd, &st) == 0) *bytes = static_cast<double>(st.st_size);
    fflush(target);
    int r = dup2(fd, fileno(target));
    close(fd);
    if (r < 0) return RC_FOPEN;
    if (!replaced.empty()) {
        char prefix[LOG_PREFIX_SIZE];
        fprintf(target, "%s %s\n", dravo_log_prefix(prefix, sizeof prefix), replaced.c_str());
    }
    return 0;
}

int rotate(FILE* stream, FILE* target, const char* file, const char* old,
           std::atomic<double>& bytes) {
    if (!stream) return RC_FOPEN;
    fflush(target);
    (void)replace_with_copy(old, file);
    bytes = 0;
    return redirect(target, file, true);
}

}  // namespace

int diagnostics_init(int flags, const char* stdout_name, const char* stderr_name) {
    if (initialized.exchange(true)) return RC_INVALID_PARAM;
    diag_flags = flags;
    if (!stdout_name || !stderr_name) return RC_NULL_POINTER;
    if (!format_names(stdout_name, stdout_file, stdout_old) ||
        !format_names(stderr_name, stderr_file, stderr_old)) {
        return RC_BUFFER_OVERFLOW;
    }
    dravo_dir[0] = '\0';
    symstore[0] = '\0';
    proxy_address[0] = '\0';
    proxy_enabled = false;

    if ((flags & DIAG_STDERR_TO_FILE) && (flags & DIAG_STDERR_TO_NEW_FILE)) return RC_INVALID_PARAM;
    if ((flags & DIAG_STDOUT_TO_FILE) && (flags & DIAG_STDOUT_TO_NEW_FILE)) return RC_INVALID_PARAM;

    if (flags & DIAG_KEEP_OLD_STDERR) (void)replace_with_copy(stderr_old, stderr_file);
    if (flags & DIAG_KEEP_OLD_STDOUT) (void)replace_with_copy(stdout_old, stdout_file);
    if (flags & (DIAG_STDERR_TO_FILE | DIAG_STDERR_TO_NEW_FILE)) {
        bool append = flags & DIAG_STDERR_TO_FILE;
        if (redirect(stderr, stderr_file, !append, append ? &stderr_bytes : nullptr) != 0) {
            return RC_FOPEN;
        }
        stderr_stream = stderr;
        setvbuf(stderr_stream, nullptr, _IONBF, 0);
    }
    if (flags & (DIAG_STDOUT_TO_FILE | DIAG_STDOUT_TO_NEW_FILE)) {
        bool append = flags & DIAG_STDOUT_TO_FILE;
        if (redirect(stdout, stdout_file, !append, append ? &stdout_bytes : nullptr) != 0) {
            return RC_FOPEN;
        }
        stdout_stream = stdout;
    }

    if (install_crash_handlers() != 0) return RC_SIGNAL_OP;
    if (flags & DIAG_READ_INIT_DATA) read_client_settings();
    return 0;
}

int diagnostics_init_standard(int flags) {
    return diagnostics_init(flags | DIAG_READ_INIT_DATA, "stdout", "stderr");
}

int diagnostics_init_graphics(int flags) {
    return diagnostics_init(flags | DIAG_READ_INIT_DATA, "stdoutgfx", "stderrgfx");
}

bool diagnostics_initialized() {
    return initialized;
}
void diagnostics_finish() {
    initialized = false;
}
int diagnostics_flag(int mask) {
    return diag_flags & mask;
}

const char* diagnostics_dravo_dir() {
    return dravo_dir;
}
const char* diagnostics_symstore() {
    return symstore;
}
bool diagnostics_proxy_enabled() {
    return proxy_enabled;
}
const char* diagnostics_proxy_address() {
    return proxy_address;
}

void diagnostics_set_symstore(const char* text) {
    // The first value wins: text from init_data.xml or an earlier call is not replaced.
    if (symstore[0] == '\0' && text) bounded_copy(symstore, text, sizeof symstore);
}

void diagnostics_set_max_file_sizes(int stdout_max, int stderr_max) {
    if (stdout_max) max_stdout_size = stdout_max;
    if (stderr_max) max_stderr_size = stderr_max;
}

double diagnostics_stderr_bytes() {
    return stderr_bytes;
}
double diagnostics_stdout_bytes() {
    return stdout_bytes;
}

void diagnostics_set_exit_status(int status) {
    crash_exit_status = status;
}

int diagnostics_check_file_sizes() {
    // Only files opened for appending are watched; one started with the "new file" flags is never
    // rotated, whatever its count.
    if ((diag_flags & DIAG_STDERR_TO_FILE) && stderr_bytes > max_stderr_size) {
        int rc = rotate(stderr_stream, stderr, stderr_file, stderr_old, stderr_bytes);
        if (rc) return rc;
        // Sets the reopened stream to unbuffered again, as at initialisation.
        setvbuf(stderr, nullptr, _IONBF, 0);
    }
    if ((diag_flags & DIAG_STDOUT_TO_FILE) && stdout_bytes > max_stdout_size) {
        int rc = rotate(stdout_stream, stdout, stdout_file, stdout_old, stdout_bytes);
        if (rc) return rc;
    }
    return 0;
}

int dravo_trace(const char* format, ...) {
    int flags = diag_flags;
    if (!(flags & (DIAG_TRACE_TO_STDERR | DIAG_TRACE_TO_STDOUT))) return 0;
    char message[4096];
    va_list args;
    va_start(args, format);
    // Longer messages are cut to 4095 characters; the counters below use what fprintf really
    // wrote.
    vsnprintf(message, sizeof message, format, args);
    va_end(args);

    char when[64] = "";
    time_t now = time(nullptr);
    struct tm local;
    // asctime_r ends its text with a newline, which is stripped to keep the trace on one line. If
    // either call fails, the brackets stay empty or hold what was written.
    if (localtime_r(&now, &local) && asctime_r(&local, when)) {
        size_t n = strlen(when);
        while (n > 0 && (when[n - 1] == '\n' || when[n - 1] == '\r')) when[--n] = '\0';
    }
    int written = 0;
    if (flags & DIAG_TRACE_TO_STDERR) {
        written = fprintf(stderr, "[%s] TRACE: %s\n", when, message);
        if (written > 0) stderr_bytes = stderr_bytes + written;
    }
    if (flags & DIAG_TRACE_TO_STDOUT) {
        written = fprintf(stdout, "[%s] TRACE: %s\n", when, message);
        if (written > 0) stdout_bytes = stdout_bytes + written;
    }
    return written;
}

namespace {

void* take_one_backtrace(void* idle) {
    // Off the start's own path: on a machine of one core the work would
    // delay the first task's start, so it takes only time no one else
    // wants (where the system allows it).
    if (idle) {
        struct sched_param none = {};
        // Made idle, a running thread still keeps the processor until the
        // next tick; yielding lets what is ready now (the task's start) go
        // first.
        if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &none) == 0) sched_yield();
    }
    void* frame[1];
    (void)backtrace(frame, 1);
    return nullptr;
}

// The unwinder's first use is costly and allocates: a dynamically linked
// program loads the unwinder's library, a static one sorts the frame table
// of all its functions (about a millisecond). Neither may happen inside the
// crash handler, and neither need delay the job's start: a short-lived
// thread with every signal blocked takes the first backtrace beside the
// rest of the start-up, at the idle priority. A handler that runs
// meanwhile waits for the unwinder's lock, then finds it ready.
void warm_up_unwinder() {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Ample for loading the unwinder (under 16 KiB, with sanitizers).
    long minimum = sysconf(_SC_THREAD_STACK_MIN);
    size_t stack = minimum > 65536 ? static_cast<size_t>(minimum) : 65536;
    if (rc == 0) rc = pthread_attr_setstacksize(&attr, stack);
    pthread_t thread;
    static int idle = 1;
    if (rc == 0) rc = pthread_create(&thread, &attr, take_one_backtrace, &idle);
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) take_one_backtrace(nullptr);
}

}  // namespace

int install_crash_handlers() {
    warm_up_unwinder();
    const int signals[] = {SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS, SIGPIPE};
    for (int sig : signals) {
        struct sigaction action;
        if (sigaction(sig, nullptr, &action) != 0) return RC_SIGNAL_OP;
        // sa_handler is meaningful only when SA_SIGINFO is clear, hence the order of the two
        // tests.
        if (!(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN) continue;
        // dravo_catch_signal takes just the signal number, so the three-argument form has to be
        // switched off.
        action.sa_flags &= ~SA_SIGINFO;
        action.sa_handler = dravo_catch_signal;
        if (sigaction(sig, &action, nullptr) != 0) return RC_SIGNAL_OP;
    }
    return 0;
}

extern "C" void dravo_catch_signal(int signal) {
    // SIGHUP and SIGPIPE return to the interrupted code, which may be about to read errno; the
    // writes here could have changed it.
    int saved_errno = errno;
    switch (signal) {
        case SIGHUP:
            write_text("SIGHUP: terminal line hangup\n");
            errno = saved_errno;
            return;
        case SIGINT:
            write_text("SIGINT: interrupt program\n");
            break;
        case SIGILL:
            write_text("SIGILL: illegal instruction\n");
            break;
        case SIGABRT:
            write_text("SIGABRT: abort called\n");
            break;
        case SIGBUS:
            write_text("SIGBUS: bus error\n");
            break;
        case SIGSEGV:
            write_text("SIGSEGV: segmentation violation\n");
            break;
        case SIGPIPE:
            write_text("SIGPIPE: write on a pipe with no reader\n");
            // Returning lets the interrupted write fail with EPIPE, so the program can deal with
            // the lost reader itself.
            errno = saved_errno;
            return;
        case SIGSYS:
            write_text("SIGSYS: system call given invalid argument\n");
            break;
        default:
            write_text("unknown signal ");
            write_decimal(signal);
            write_text("\n");
            break;
    }
    void* frames[MAX_FRAMES];
    int count = backtrace(frames, MAX_FRAMES);
    write_text("Stack trace (");
    write_decimal(count);
    write_text(" frames):\n");
    // Unlike backtrace_symbols, this form does not allocate its result with malloc, which matters
    // when the crash happened inside the heap.
    backtrace_symbols_fd(frames, count, STDERR_FILENO);
    write_text("\nExiting...\n");
    // _exit runs no exit handlers and flushes no stdio buffers, so text still buffered for
    // standard output is lost.
    _exit(crash_exit_status);
}

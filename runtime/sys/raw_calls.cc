// The direct system calls of raw_calls.h.
#include "runtime/sys/raw_calls.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

// Older C library headers lack them; the numbers are the same on every
// platform the wrapper is built for.
#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#define SYS_landlock_add_rule 445
#define SYS_landlock_restrict_self 446
#endif

namespace raw {

namespace {

// The kernel's own sigaction record: handler, flags, restorer, mask, on
// each of the platforms the wrapper is built for.
struct KERNEL_SIGACTION {
    void* handler;
    unsigned long flags;
    void* restorer;
    // Eight bytes, matching the KERNEL_SIGSET_SIZE passed with each rt_sigaction call.
    uint64_t mask;
};

// Signals 1 to 64 of a sigset_t: its first 8 bytes on little-endian
// platforms, which is what the kernel reads.
constexpr size_t KERNEL_SIGSET_SIZE = 8;

}  // namespace

// SIGCHLD in the low bits is the signal sent to the parent when the child ends, which lets an
// ordinary wait collect it. Handlers registered with pthread_atfork do not run.
long clone_process(unsigned long flags) {
    // No new stack and no thread pointers: on every platform's argument
    // order the zeros mean "as fork".
    return syscall(SYS_clone, flags | SIGCHLD, 0, 0, 0, 0);
}

// Only an interrupted call is repeated. A short read is returned as it is, so a caller that needs
// all n bytes has to loop.
long read(int fd, void* buf, size_t n) {
    long r;
    do {
        r = syscall(SYS_read, fd, buf, n);
    } while (r < 0 && errno == EINTR);
    return r;
}

// A partial write moves on by what was taken: 10 bytes with 4 written leave p 4 further and n at
// 6. An n of 0 succeeds without a call.
bool write_all(int fd, const void* buf, size_t n) {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
        long w = syscall(SYS_write, fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        // Zero ends the loop as well, since repeating a write that takes nothing could spin
        // forever.
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool write_text(int fd, const char* text) {
    return write_all(fd, text, strlen(text));
}

long close(int fd) {
    return syscall(SYS_close, fd);
}

// openat with AT_FDCWD resolves a relative path as open does, and it also exists on kernel ports
// without an open call, such as 64-bit ARM.
long open(const char* path, int flags, int mode) {
    return syscall(SYS_openat, AT_FDCWD, path, flags, mode);
}

// Flags of 0 leave close-on-exec off on the new descriptor even when fd has it, so the copy
// survives an exec.
long dup_to(int fd, int to) {
    return syscall(SYS_dup3, fd, to, 0);
}

long fd_flags(int fd) {
    return syscall(SYS_fcntl, fd, F_GETFD, 0);
}

// The null mask leaves the thread's signal mask as it is. An interrupted wait is not resumed here;
// it returns -1 with EINTR.
long ppoll(struct pollfd* fds, unsigned n, const struct timespec* timeout) {
    return syscall(SYS_ppoll, fds, n, timeout, nullptr, KERNEL_SIGSET_SIZE);
}

long getdents(int fd, void* buf, size_t n) {
    return syscall(SYS_getdents64, fd, buf, n);
}

// With WNOHANG in options the result is 0 while the child still runs; that is not an error and is
// not retried.
long wait4(int pid, int* status, int options, struct rusage* usage) {
    long r;
    do {
        r = syscall(SYS_wait4, pid, status, options, usage);
    } while (r < 0 && errno == EINTR);
    return r;
}

long kill(int pid, int sig) {
    return syscall(SYS_kill, pid, sig);
}

long setsid() {
    return syscall(SYS_setsid);
}

// Some options refuse nonzero unused arguments; the UL suffix passes each zero at full register
// width through the variadic call.
long prctl(int option, unsigned long arg) {
    return syscall(SYS_prctl, option, arg, 0UL, 0UL, 0UL);
}

long mount(const char* source, const char* target, const char* type, unsigned long flags) {
    return syscall(SYS_mount, source, target, type, flags, nullptr);
}

long chdir(const char* path) {
    return syscall(SYS_chdir, path);
}

long setpriority(int nice) {
    return syscall(SYS_setpriority, PRIO_PROCESS, 0, nice);
}

long execve(const char* path, char* const argv[], char* const envp[]) {
    return syscall(SYS_execve, path, argv, envp);
}

// Counts only children that have ended and been waited for.
long getrusage_children(struct rusage* usage) {
    return syscall(SYS_getrusage, RUSAGE_CHILDREN, usage);
}

int64_t monotonic_ns() {
    struct timespec ts = {};
    if (syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts) != 0) return 0;
    // Widened before the multiplication: 2 s and 5 ns give 2000000005.
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t realtime_seconds() {
    struct timespec ts = {};
    if (syscall(SYS_clock_gettime, CLOCK_REALTIME, &ts) != 0) return 0;
    return static_cast<int64_t>(ts.tv_sec);
}

long pipe_cloexec(int fds[2]) {
    return syscall(SYS_pipe2, fds, O_CLOEXEC);
}

long getpid() {
    return syscall(SYS_getpid);
}

// Split because the kernel refuses a tv_nsec of a whole second or more: 1500000000 becomes 1 s and
// 500000000 ns.
void pause_ns(int64_t ns) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    syscall(SYS_nanosleep, &ts, nullptr);
}

// A null set changes nothing and only reads the current mask into old.
long set_signal_mask(const sigset_t* set, sigset_t* old) {
    return syscall(SYS_rt_sigprocmask, SIG_SETMASK, set, old, KERNEL_SIGSET_SIZE);
}

void reset_signal_handlers() {
    for (int sig = 1; sig <= 64; sig++) {
        // The kernel lets nobody change the action of these two.
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        KERNEL_SIGACTION old = {};
        if (syscall(SYS_rt_sigaction, sig, nullptr, &old, KERNEL_SIGSET_SIZE) != 0) continue;
        if (old.handler == reinterpret_cast<void*>(SIG_DFL) ||
            old.handler == reinterpret_cast<void*>(SIG_IGN)) {
            continue;
        }
        // An all-zero record is the default action: SIG_DFL is the null handler, with no flags and
        // an empty mask.
        KERNEL_SIGACTION dfl = {};
        syscall(SYS_rt_sigaction, sig, &dfl, nullptr, KERNEL_SIGSET_SIZE);
    }
}

// -1 asks for a new descriptor. Being non-blocking, a read with no signal pending fails with
// EAGAIN instead of waiting.
long signal_fd(const sigset_t* set) {
    return syscall(SYS_signalfd4, -1, set, KERNEL_SIGSET_SIZE, O_CLOEXEC | O_NONBLOCK);
}

// Ends every thread of the process without running atexit handlers or flushing stdio buffers. The
// loop keeps a noreturn function from ever returning.
void exit_now(int status) {
    for (;;) syscall(SYS_exit_group, status);
}

long landlock_create_ruleset(const void* attr, size_t size, uint32_t flags) {
    return syscall(SYS_landlock_create_ruleset, attr, size, flags);
}

long landlock_add_rule(int ruleset, int rule_type, const void* attr) {
    return syscall(SYS_landlock_add_rule, ruleset, rule_type, attr, 0U);
}

// The kernel refuses this with EPERM unless the caller has set no_new_privs or holds CAP_SYS_ADMIN
// in its user namespace.
long landlock_restrict_self(int ruleset) {
    return syscall(SYS_landlock_restrict_self, ruleset, 0U);
}

void close_exec_descriptors(int keep_a, int keep_b) {
    int dir = static_cast<int>(open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir < 0) return;
    // Gathered first: closing while the directory is read would change it.
    int found[1024];
    int nfound = 0;
    alignas(8) char buf[4096];
    for (;;) {
        long n = getdents(dir, buf, sizeof buf);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            const LINUX_DIRENT64* e = reinterpret_cast<const LINUX_DIRENT64*>(buf + at);
            // Records vary in length, so reclen is the only way to the next one; it is added
            // before any continue can skip the rest.
            at += e->reclen;
            int fd = 0;
            // Entries such as "." and ".." are not numbers and are dropped; "12" builds up as 1,
            // then 1 * 10 + 2 = 12.
            bool number = e->name[0] != 0;
            for (const char* c = e->name; *c; c++) {
                if (*c < '0' || *c > '9') number = false;
                fd = fd * 10 + (*c - '0');
            }
            // The scan lists its own descriptor too; dir is left out here because it is closed
            // separately once the reading is done.
            if (!number || fd <= 2 || fd == dir || fd == keep_a || fd == keep_b) continue;
            if (nfound < static_cast<int>(sizeof found / sizeof found[0])) found[nfound++] = fd;
        }
    }
    close(dir);
    for (int i = 0; i < nfound; i++) {
        long f = fd_flags(found[i]);
        // Descriptors without the close-on-exec flag stay open, as they are meant to pass through
        // an exec.
        if (f >= 0 && (f & FD_CLOEXEC)) close(found[i]);
    }
}

// The result may be the C library's own constant text, with buf untouched, so callers must use the
// returned pointer and not buf.
const char* error_text(int err, char* buf, size_t size) {
    const char* text = strerrordesc_np(err);
    if (text) return text;
    // "error N" without stdio.
    char digits[16];
    int n = 0;
    unsigned v = err < 0 ? static_cast<unsigned>(-err) : static_cast<unsigned>(err);
    // Digits come out lowest first and are copied backwards below. The test at the end lets 0
    // still give one digit.
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v && n < 15);
    // One byte is kept for the terminator: with a size of 8, error 133 is cut to "error 1".
    size_t at = 0;
    for (const char* p = "error "; *p && at + 1 < size; p++) buf[at++] = *p;
    while (n > 0 && at + 1 < size) buf[at++] = digits[--n];
    if (size) buf[at < size ? at : size - 1] = 0;
    return buf;
}

}  // namespace raw

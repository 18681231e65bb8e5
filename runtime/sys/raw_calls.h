// System calls made directly, not through the C library's wrappers, for the
// code that runs in a copy of the threaded wrapper (a namespace's first
// process, a task's child before its exec): another thread may have held a
// lock of the C library, of its allocator or of a sanitizer at the moment
// of the copy, and no wrapper that might take one is called there. Each
// returns what the system call returns: -1 with errno set on failure.
#pragma once

#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/resource.h>
#include <time.h>

namespace raw {

// A copy of this process as fork makes one, with flags (CLONE_NEW...) added;
// 0 in the child, which goes on in a copy of the caller's stack.
long clone_process(unsigned long flags);

long read(int fd, void* buf, size_t n);
// The whole of n bytes, resumed after signals: false when it could not,
// errno set when a write failed (a write that takes nothing ends it too).
// The one write loop of the system, also for signal handlers.
bool write_all(int fd, const void* buf, size_t n);
bool write_text(int fd, const char* text);
long close(int fd);
long open(const char* path, int flags, int mode = 0);
// fd as to, which must differ from it.
long dup_to(int fd, int to);
long fd_flags(int fd);  // F_GETFD
long ppoll(struct pollfd* fds, unsigned n, const struct timespec* timeout);
// Fills buf with records of this form (each reclen bytes long, name
// NUL-terminated): the bytes filled, 0 at the end.
struct LINUX_DIRENT64 {
    uint64_t ino;
    int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};
long getdents(int fd, void* buf, size_t n);
long wait4(int pid, int* status, int options, struct rusage* usage);
long kill(int pid, int sig);
long setsid();
long prctl(int option, unsigned long arg);
long mount(const char* source, const char* target, const char* type, unsigned long flags);
long chdir(const char* path);
long setpriority(int nice);  // of this process
long execve(const char* path, char* const argv[], char* const envp[]);
long getrusage_children(struct rusage* usage);
int64_t monotonic_ns();
int64_t realtime_seconds();
long pipe_cloexec(int fds[2]);
long getpid();
// Sleeps ns nanoseconds (less when a signal comes).
void pause_ns(int64_t ns);
// The signal mask of this thread: set, the old one into old when given.
long set_signal_mask(const sigset_t* set, sigset_t* old);
// Handled signals go back to their default action, as an exec would do;
// ignored ones stay ignored.
void reset_signal_handlers();
// A descriptor that reads as the signals of set arrive (they must be blocked).
long signal_fd(const sigset_t* set);
[[noreturn]] void exit_now(int status);

// The kernel's Landlock calls; the attribute records are linux/landlock.h's.
long landlock_create_ruleset(const void* attr, size_t size, uint32_t flags);
long landlock_add_rule(int ruleset, int rule_type, const void* attr);
long landlock_restrict_self(int ruleset);

// Closes every descriptor that closes on exec, but keep_a and keep_b: what
// this copy holds of the wrapper's own files and pipes. Needs /proc.
void close_exec_descriptors(int keep_a, int keep_b);

// The text of an error number without the C library's locale machinery:
// the description, or "error N".
const char* error_text(int err, char* buf, size_t size);

}  // namespace raw

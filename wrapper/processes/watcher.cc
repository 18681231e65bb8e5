// The watcher: a process of direct system calls that ends the recorded
// groups and sessions once the wrapper has gone.
#include "wrapper/processes/watcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "runtime/proc/ending.h"
#include "runtime/proc/proc_scan.h"
#include "runtime/proc/process_table.h"
#include "runtime/sys/raw_calls.h"
#include "runtime/sys/sys_utils.h"
#include "wrapper/processes/process_record.h"
#include "xml/base/error_codes.h"

namespace {

// What the watcher knows of one process: enough to tell a member, and to
// say what it was.
using PROC_ENTRY = RAW_PROC_STAT;

constexpr int MAX_PROCS = 1 << 16;
PROC_ENTRY procs[MAX_PROCS];
int nprocs = 0;
char record_text[RECORD_MAX_BYTES];
RECORD_VIEW record;

void keep_living(const RAW_PROC_STAT& p, void*) {
    if (p.state == 'Z' || p.state == 'X' || nprocs >= MAX_PROCS) return;
    procs[nprocs++] = p;
}

// Every living process of the machine into procs.
void scan_processes() {
    nprocs = 0;
    scan_raw_stats(keep_living, nullptr);
}

bool group_valid(const STARTED_PROCESS& g) {
    // The id held by a newer process: it was free, so nothing was left.
    for (int i = 0; i < nprocs; i++) {
        if (procs[i].pid == g.pid) return procs[i].start_time == g.start_time;
    }
    return true;
}

bool member_of_record(const PROC_ENTRY& p, const bool* valid) {
    for (int g = 0; g < record.ngroups; g++) {
        const STARTED_PROCESS& l = record.groups[g];
        if (!valid[g]) continue;
        if ((p.group == l.pid || p.session == l.pid) && p.start_time >= l.start_time) return true;
    }
    return false;
}

bool valid_groups[RECORD_MAX_GROUPS];
ENDING_MEMBER signalled[MAX_PROCS];
int nsignalled = 0;
bool every_one[MAX_PROCS];

bool was_signalled(const PROC_ENTRY& p) {
    for (int i = 0; i < nsignalled; i++) {
        if (signalled[i].pid == p.pid && signalled[i].start_time == p.start_time) return true;
    }
    return false;
}

// Signals the members not signalled before, from a scan of the whole
// machine; returns how many there were.
int signal_new_members(int sig) {
    scan_processes();
    int added = 0;
    for (int i = 0; i < nprocs; i++) {
        const PROC_ENTRY& p = procs[i];
        if (p.pid == raw::getpid() || !member_of_record(p, valid_groups)) continue;
        if (was_signalled(p)) continue;
        if (nsignalled < MAX_PROCS) {
            ENDING_MEMBER& m = signalled[nsignalled++];
            m.pid = p.pid;
            m.start_time = p.start_time;
            m.parent_pid = p.parent;
            memcpy(m.command, p.command, sizeof m.command);
        }
        raw::kill(p.pid, sig);
        if (sig == SIGTERM) raw::kill(p.pid, SIGCONT);
        added++;
    }
    return added;
}

// The signalled members that still run: each one's own stat file, the same
// process (its start time) and not a zombie.
int alive_members() {
    int alive = 0;
    for (int i = 0; i < nsignalled; i++) {
        RAW_PROC_STAT e;
        if (read_raw_stat(signalled[i].pid, e) && e.start_time == signalled[i].start_time &&
            e.state != 'Z' && e.state != 'X') {
            alive++;
        }
    }
    return alive;
}

// Up to seconds for the members to go: their own files looked at every
// 50 ms, the whole machine every half second and once more when all seem
// gone, for members started meanwhile (which get sig). The members left.
int wait_for_members(double seconds, int sig, int& count) {
    const int64_t step = 50 * 1000 * 1000;
    const int64_t rescan_every = 500 * 1000 * 1000;
    int64_t start = raw::monotonic_ns();
    int64_t deadline = start + static_cast<int64_t>(seconds * 1e9);
    int64_t rescan = start + rescan_every;
    for (;;) {
        int alive = alive_members();
        int64_t now = raw::monotonic_ns();
        if (alive == 0 || now >= rescan || now >= deadline) {
            count += signal_new_members(sig);
            alive = alive_members();
            if (alive == 0 || now >= deadline) return alive;
            rescan = now + rescan_every;
        }
        raw::pause_ns(step);
    }
}

// Which of the signalled members another one started (sorted by pid for
// it, in place).
int signalled_started() {
    std::sort(signalled, signalled + nsignalled,
              [](const ENDING_MEMBER& a, const ENDING_MEMBER& b) { return a.pid < b.pid; });
    for (int i = 0; i < nsignalled; i++) every_one[i] = true;
    return members_started(signalled, nsignalled, every_one);
}

ENDING_COUNTS end_record_groups(double grace) {
    ENDING_COUNTS e;
    nsignalled = 0;
    scan_processes();
    for (int g = 0; g < record.ngroups; g++) valid_groups[g] = group_valid(record.groups[g]);
    e.terminated = signal_new_members(SIGTERM);
    if (e.terminated == 0) return e;
    int alive = wait_for_members(grace, SIGTERM, e.terminated);
    e.terminated_started = signalled_started();
    if (alive == 0) return e;
    // What is left ignored SIGTERM: every member still there gets SIGKILL.
    nsignalled = 0;
    e.killed = signal_new_members(SIGKILL);
    e.left = wait_for_members(1.0, SIGKILL, e.killed);
    e.killed_started = signalled_started();
    name_members(signalled, nsignalled, every_one, e);
    return e;
}

// Decimal digits of v into out; returns the end.
char* put_number(char* out, uint64_t v, int min_digits = 1) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    while (n < min_digits) digits[n++] = '0';
    while (n) *out++ = digits[--n];
    return out;
}

char* put_text(char* out, const char* text) {
    size_t n = strlen(text);
    memcpy(out, text, n);
    return out + n;
}

// The log line, as log_ending writes it, with the log prefix of local time
// (from the offset the wrapper knew) and the watcher's pid; the task the
// record names was running when the wrapper died.
void log_ending(const ENDING_COUNTS& e, long utc_offset) {
    if (e.terminated == 0 && e.killed == 0) return;
    char line[1024];
    int64_t t = raw::realtime_seconds() + utc_offset;
    int64_t day = ((t % 86400) + 86400) % 86400;
    char* p = line;
    char* const end = line + sizeof line - 1;
    p = put_number(p, static_cast<uint64_t>(day / 3600), 2);
    *p++ = ':';
    p = put_number(p, static_cast<uint64_t>(day / 60 % 60), 2);
    *p++ = ':';
    p = put_number(p, static_cast<uint64_t>(day % 60), 2);
    p = put_text(p, " (");
    p = put_number(p, static_cast<uint64_t>(raw::getpid()));
    p = put_text(p, "): wrapper: ended what the wrapper left running when it died ");
    if (record.task[0]) {
        p = put_text(p, "during task ");
        p = put_text(p, record.task);
    } else {
        p = put_text(p, "while no task ran");
    }
    p = put_text(p, " (killed by a signal it cannot handle, or crashed): ");
    p += describe_ending(e, p, static_cast<size_t>(end - p));
    *p++ = '\n';
    long fd = raw::open("stderr.txt", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return;
    raw::write_all(static_cast<int>(fd), line, static_cast<size_t>(p - line));
    raw::close(static_cast<int>(fd));
}

// Parses text into record, keeping the groups that may be ended: false
// when it is no record of that wrapper on this boot.
bool accept_record(const char* text, size_t size, int32_t owner_pid, uint64_t owner_start,
                   const char* boot_id) {
    if (!parse_record_view(text, size, record)) return false;
    // A record written by a wrapper started since is that one's to handle.
    if (record.owner_pid != owner_pid || record.owner_start_time != owner_start) return false;
    std::string_view boot_now(boot_id);
    int kept = 0;
    for (int g = 0; g < record.ngroups; g++) {
        if (record_names_processes(record.boot_id, boot_now, record.groups[g])) {
            record.groups[kept++] = record.groups[g];
        }
    }
    record.ngroups = kept;
    return true;
}

bool load_record(int32_t owner_pid, uint64_t owner_start, const char* boot_id) {
    long fd = raw::open(PROCESS_RECORD_FILE, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return false;
    size_t size = 0;
    for (;;) {
        long n = raw::read(static_cast<int>(fd), record_text + size, sizeof record_text - size);
        if (n <= 0) break;
        size += static_cast<size_t>(n);
        if (size == sizeof record_text) break;
    }
    raw::close(static_cast<int>(fd));
    return accept_record(record_text, size, owner_pid, owner_start, boot_id);
}

struct WATCH_ARGS {
    int fd;
    int32_t wrapper_pid;
    uint64_t wrapper_start;
    char boot_id[64];
    long utc_offset;
};

[[noreturn]] void watch(const WATCH_ARGS& a) {
    raw::setsid();
    raw::reset_signal_handlers();
    raw::close_exec_descriptors(a.fd, -1);
    // Nothing of the wrapper's: its standard streams may be a client's
    // pipe that is read to its end.
    long null = raw::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        for (int fd = 0; fd <= 2; fd++) raw::dup_to(static_cast<int>(null), fd);
        raw::close(static_cast<int>(null));
    }
    for (;;) {
        char c;
        long n = raw::read(a.fd, &c, 1);
        if (n == 0) break;
        // A pipe that cannot be read tells nothing about the wrapper: never
        // end a job that may still be running.
        if (n < 0) raw::exit_now(1);
    }
    if (load_record(a.wrapper_pid, a.wrapper_start, a.boot_id)) {
        log_ending(end_record_groups(WATCHER_GRACE_SECONDS), a.utc_offset);
    }
    raw::exit_now(0);
}

}  // namespace

int start_watcher(WATCHER& w, const std::string& boot_id) {
    WATCH_ARGS a;
    a.wrapper_pid = getpid();
    a.wrapper_start = process_start_time(getpid());
    size_t n = boot_id.size() < sizeof a.boot_id ? boot_id.size() : 0;
    memcpy(a.boot_id, boot_id.data(), n);
    a.boot_id[n] = 0;
    time_t now = time(nullptr);
    struct tm local;
    a.utc_offset = localtime_r(&now, &local) ? local.tm_gmtoff : 0;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return RC_FORK;
    a.fd = fds[0];
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    long pid = raw::clone_process(0);
    if (pid == 0) {
        raw::close(fds[1]);
        watch(a);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(fds[0]);
    if (pid < 0) {
        close(fds[1]);
        return RC_FORK;
    }
    w.pid = static_cast<pid_t>(pid);
    w.start_time = process_start_time(w.pid);
    w.pipe_fd = fds[1];
    return 0;
}

bool watcher_running(WATCHER& w) {
    if (w.pid <= 0) return false;
    if (process_running(w.pid)) return true;
    // Ended (collected now, or by someone else's wait).
    w.pid = 0;
    if (w.pipe_fd >= 0) close(w.pipe_fd);
    w.pipe_fd = -1;
    return false;
}

ENDING_COUNTS watcher_end_recorded(const char* record_text_in, size_t size, int32_t owner_pid,
                                   uint64_t owner_start, const char* boot_id, double grace) {
    if (!accept_record(record_text_in, size, owner_pid, owner_start, boot_id)) {
        return ENDING_COUNTS();
    }
    return end_record_groups(grace);
}

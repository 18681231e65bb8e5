// A task in a PID namespace of its own: the namespace's init, its set-up
// and its reports over a pipe.
#include "wrapper/processes/namespace_init.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

#include "runtime/sys/raw_calls.h"
#include "runtime/sys/sys_utils.h"
#include "xml/base/error_codes.h"

namespace {

// How long the wrapper waits for a new init to say whether it could set up
// its namespace: only system calls stand between the two.
constexpr int READY_TIMEOUT_MS = 10000;

// Everything the init needs, prepared in the wrapper before the clone.
struct INIT_ARGS {
    int command_read;
    int command_write;
    int report_read;
    int report_write;
    // The wrapper, privileged, maps the ids itself from outside (only a
    // writer in the parent namespace may map more than its own id); the
    // init waits for its word before it maps its own.
    bool mapped_outside;
    char uid_map[64];
    char gid_map[64];
    const char* tmp_dir;
    const char* var_tmp_dir;
    const CHILD_LAUNCH* child;
};

int64_t micros(const struct timeval& tv) {
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

void report(const INIT_ARGS& a, INIT_REPORT& r) {
    struct rusage all = {};
    if (raw::getrusage_children(&all) == 0) {
        r.all_user_us = micros(all.ru_utime);
        r.all_system_us = micros(all.ru_stime);
    }
    raw::write_all(a.report_write, &r, sizeof r);
}

[[noreturn]] void setup_failed(const INIT_ARGS& a, INIT_STEP step, int error) {
    INIT_REPORT r;
    r.kind = INIT_SETUP_FAILED;
    r.stage = step;
    r.error = error;
    report(a, r);
    raw::exit_now(1);
}

bool write_file(const char* path, const char* text) {
    long fd = raw::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = raw::write_all(static_cast<int>(fd), text, __builtin_strlen(text));
    raw::close(static_cast<int>(fd));
    return ok;
}

// The user and group inside map to themselves. A privileged wrapper has
// mapped every id it knows from outside, so that files of other owners keep
// their owners; otherwise the init maps only the wrapper's own (the
// kernel's rule for an unprivileged map).
bool map_ids(const INIT_ARGS& a) {
    if (a.mapped_outside) {
        char word = 0;
        if (raw::read(a.command_read, &word, 1) != 1) raw::exit_now(1);
        if (word == INIT_MAPPED) return true;
    }
    return write_file("/proc/self/setgroups", "deny\n") && write_file("/proc/self/uid_map", a.uid_map) &&
           write_file("/proc/self/gid_map", a.gid_map);
}

void set_up(const INIT_ARGS& a) {
    if (!map_ids(a)) setup_failed(a, INIT_STEP_USER_MAP, errno);
    // Nothing mounted here reaches the host, nor the host's mounts here.
    if (raw::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE) != 0) {
        setup_failed(a, INIT_STEP_PROPAGATION, errno);
    }
    // /proc/self and /proc/<own pid> name the task itself.
    if (raw::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC) != 0) {
        setup_failed(a, INIT_STEP_PROC, errno);
    }
    if (a.tmp_dir[0] && raw::mount(a.tmp_dir, "/tmp", nullptr, MS_BIND | MS_REC) != 0) {
        setup_failed(a, INIT_STEP_TMP, errno);
    }
    if (a.var_tmp_dir[0] &&
        raw::mount(a.var_tmp_dir, "/var/tmp", nullptr, MS_BIND | MS_REC) != 0) {
        setup_failed(a, INIT_STEP_VAR_TMP, errno);
    }
}

// The namespace's life after its task has started: reap, report, obey.
[[noreturn]] void serve(const INIT_ARGS& a, long task, int failure_read, int signals) {
    struct pollfd fds[3] = {{a.command_read, POLLIN, 0}, {signals, POLLIN, 0}, {failure_read, POLLIN, 0}};
    bool failure_open = true;
    bool task_done = false;
    CHILD_FAILURE failure;
    auto take_failure = [&] {
        if (!failure_open) return;
        failure = read_child_failure(failure_read);
        raw::close(failure_read);
        failure_open = false;
    };
    for (;;) {
        fds[0].revents = fds[1].revents = fds[2].revents = 0;
        if (raw::ppoll(fds, failure_open ? 3 : 2, nullptr) < 0 && errno != EINTR) raw::exit_now(1);
        if (fds[0].revents) {
            char c = 0;
            // The wrapper closed its end: it is done with the namespace, or
            // gone; either way the kernel ends what is left with the init.
            if (raw::read(a.command_read, &c, 1) <= 0) raw::exit_now(0);
            if (c == INIT_KILL_ALL) raw::kill(-1, SIGKILL);
        }
        if (failure_open && fds[2].revents) take_failure();
        if (fds[1].revents) {
            struct signalfd_siginfo info;
            while (raw::read(signals, &info, sizeof info) == sizeof info) {
            }
        }
        bool ended_now = false;
        INIT_REPORT ended;
        for (;;) {
            int status = 0;
            struct rusage usage = {};
            long p = raw::wait4(-1, &status, WNOHANG | __WALL, &usage);
            if (p > 0) {
                if (p != task) continue;
                // It wrote its failure, if any, before it ended.
                take_failure();
                ended.kind = INIT_TASK_ENDED;
                ended.wait_status = status;
                ended.stage = failure.stage;
                ended.error = failure.error;
                ended.end_ns = raw::monotonic_ns();
                ended.task_user_us = micros(usage.ru_utime);
                ended.task_system_us = micros(usage.ru_stime);
                ended.task_maxrss_kb = usage.ru_maxrss;
                ended_now = true;
                task_done = true;
                continue;
            }
            bool empty = p < 0 && errno == ECHILD;
            if (ended_now) {
                ended.empty = empty;
                report(a, ended);
            } else if (empty && task_done) {
                INIT_REPORT r;
                r.kind = INIT_EMPTY;
                report(a, r);
            }
            if (empty) raw::exit_now(0);
            break;
        }
    }
}

[[noreturn]] void init_main(const INIT_ARGS& a) {
    raw::close(a.command_write);
    raw::close(a.report_read);
    raw::reset_signal_handlers();
    raw::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Only the wrapper holds the command pipe's other end now: if it has
    // gone already, the death signal was asked for too late.
    struct pollfd p = {a.command_read, POLLIN, 0};
    struct timespec now = {0, 0};
    if (raw::ppoll(&p, 1, &now) > 0 && (p.revents & (POLLHUP | POLLERR))) raw::exit_now(1);
    // Out of the wrapper's session: a terminal's signals reach the wrapper,
    // which ends the job itself.
    raw::setsid();
    set_up(a);
    raw::close_exec_descriptors(a.command_read, a.report_write);

    int failure[2];
    if (raw::pipe_cloexec(failure) != 0) setup_failed(a, INIT_STEP_FORK, errno);
    sigset_t child_ended;
    sigemptyset(&child_ended);
    sigaddset(&child_ended, SIGCHLD);
    long signals = raw::signal_fd(&child_ended);
    if (signals < 0) setup_failed(a, INIT_STEP_FORK, errno);
    int64_t started = raw::monotonic_ns();
    long task = raw::clone_process(0);
    if (task == 0) {
        raw::close(failure[0]);
        exec_child(*a.child, failure[1]);
    }
    if (task < 0) setup_failed(a, INIT_STEP_FORK, errno);
    raw::close(failure[1]);
    INIT_REPORT ready;
    ready.kind = INIT_READY;
    ready.task_pid = static_cast<int32_t>(task);
    ready.end_ns = started;
    report(a, ready);
    serve(a, task, failure[0], static_cast<int>(signals));
}

// The ranges of ids this process has in its own namespace, each mapped to
// itself: "first first count" lines (all ids in the first namespace).
std::string identity_map(const char* own_map) {
    std::string out;
    FILE* f = fopen(own_map, "r");
    if (!f) return out;
    unsigned long long inside, outside, count;
    while (fscanf(f, "%llu %llu %llu", &inside, &outside, &count) == 3) {
        out += std::to_string(inside) + " " + std::to_string(inside) + " " +
               std::to_string(count) + "\n";
    }
    fclose(f);
    return out;
}

bool write_whole(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// Maps every id the wrapper has to itself in init's namespace, as only a
// privileged writer outside may.
bool map_as_outside(pid_t init) {
    std::string uids = identity_map("/proc/self/uid_map");
    std::string gids = identity_map("/proc/self/gid_map");
    std::string base = "/proc/" + std::to_string(init);
    return !uids.empty() && !gids.empty() && write_whole(base + "/uid_map", uids) &&
           write_whole(base + "/gid_map", gids);
}

void close_pair(int fds[2]) {
    close(fds[0]);
    close(fds[1]);
}

}  // namespace

int start_in_namespace(const CHILD_LAUNCH& launch, const NAMESPACE_SETUP& setup,
                       NAMESPACE_PROCESS& out, int& failed_step, int& error) {
    failed_step = 0;
    error = 0;
    int command[2];
    int reports[2];
    if (pipe2(command, O_CLOEXEC) != 0) {
        error = errno;
        return RC_FORK;
    }
    if (pipe2(reports, O_CLOEXEC) != 0) {
        error = errno;
        close_pair(command);
        return RC_FORK;
    }
    INIT_ARGS a;
    a.command_read = command[0];
    a.command_write = command[1];
    a.report_read = reports[0];
    a.report_write = reports[1];
    a.mapped_outside = setup.uid == 0;
    snprintf(a.uid_map, sizeof a.uid_map, "%u %u 1\n", static_cast<unsigned>(setup.uid),
             static_cast<unsigned>(setup.uid));
    snprintf(a.gid_map, sizeof a.gid_map, "%u %u 1\n", static_cast<unsigned>(setup.gid),
             static_cast<unsigned>(setup.gid));
    a.tmp_dir = setup.tmp_dir.c_str();
    a.var_tmp_dir = setup.var_tmp_dir.c_str();
    a.child = &launch;

    // No handler of the wrapper's may run in the copy before it has reset
    // them: every signal waits until then.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    long init = raw::clone_process(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS);
    if (init == 0) init_main(a);
    int clone_error = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(command[0]);
    close(reports[1]);
    if (init < 0) {
        error = clone_error;
        close(command[1]);
        close(reports[0]);
        return RC_FORK;
    }
    if (a.mapped_outside) {
        char word = map_as_outside(static_cast<pid_t>(init)) ? INIT_MAPPED : INIT_MAP_YOURSELF;
        ssize_t ignored = write(command[1], &word, 1);
        (void)ignored;
    }

    INIT_REPORT r;
    struct pollfd p = {reports[0], POLLIN, 0};
    int n;
    do {
        n = poll(&p, 1, READY_TIMEOUT_MS);
    } while (n < 0 && errno == EINTR);
    bool ready = n > 0 && read(reports[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r) &&
                 r.kind == INIT_READY;
    if (!ready) {
        failed_step = n > 0 && r.kind == INIT_SETUP_FAILED ? r.stage : INIT_STEP_FORK;
        error = n > 0 && r.kind == INIT_SETUP_FAILED ? r.error : (n == 0 ? ETIMEDOUT : EIO);
        kill(static_cast<pid_t>(init), SIGKILL);
        close(command[1]);
        close(reports[0]);
        (void)wait_for_process(static_cast<int>(init));
        return RC_FORK;
    }
    fcntl(reports[0], F_SETFL, O_NONBLOCK);
    out.init = static_cast<pid_t>(init);
    out.command_fd = command[1];
    out.report_fd = reports[0];
    out.task_pid_inside = r.task_pid;
    out.started_ns = r.end_ns;
    return 0;
}

REPORT_READ read_init_report(int fd, INIT_REPORT& out) {
    if (fd < 0) return REPORT_END;
    ssize_t n;
    do {
        n = read(fd, &out, sizeof out);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof out)) return REPORT_GOT;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return REPORT_NONE;
    // The init writes whole records; a short one means it ended mid-way.
    return REPORT_END;
}

const char* init_step_text(int step) {
    switch (step) {
        case INIT_STEP_USER_MAP:
            return "mapping the user and group";
        case INIT_STEP_PROPAGATION:
            return "making the mounts private";
        case INIT_STEP_PROC:
            return "mounting /proc";
        case INIT_STEP_TMP:
            return "mounting the job's /tmp";
        case INIT_STEP_VAR_TMP:
            return "mounting the job's /var/tmp";
        case INIT_STEP_FORK:
            return "starting the task";
        default:
            return "creating the namespaces";
    }
}

// Starting a task's process, and the daemons. Everything the child needs
// (paths, argument vector, environment, message texts) is prepared before
// the fork: the runtime's timer thread may hold a stdio or malloc lock at
// that moment, so the child only makes async-signal-safe calls.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fs/file_ops.h"
#include "runtime/filenames/filenames.h"
#include "runtime/log_prefix.h"
#include "runtime/proc/process_control.h"
#include "runtime/proc/process_table.h"
#include "runtime/sys/sys_utils.h"
#include "wrapper/job.h"
#include "wrapper/job_processes.h"
#include "wrapper/task.h"
#include "xml/base/error_codes.h"
#include "xml/base/str_util.h"

namespace {

// What the child is sent once it is in the record and may run.
constexpr char GO = 'g';

// One redirection of a standard stream, resolved in the parent.
struct REDIRECT {
    bool wanted = false;
    char path[PATH_BUFFER_SIZE] = {};
    int target_fd = -1;
    int flags = 0;
    std::string failure;  // message written when the open fails
};

void write_all(int fd, const char* s, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, s, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        s += w;
        n -= static_cast<size_t>(w);
    }
}

void write_text(int fd, const char* s) {
    write_all(fd, s, strlen(s));
}

// Prepares one redirection; false (after a message) when the resolved name
// does not fit.
bool prepare_redirect(const std::string& logical, int fd, int flags, const char* stream,
                      REDIRECT& out) {
    if (logical.empty()) return true;
    out.wanted = true;
    out.target_fd = fd;
    out.flags = flags;
    if (dravo_resolve_filename(logical.c_str(), out.path, sizeof out.path)) {
        fprintf(stderr, "Can't resolve %s for %s: name too long\n", logical.c_str(), stream);
        return false;
    }
    char msg[PATH_BUFFER_SIZE + 64];
    snprintf(msg, sizeof msg, "Can't open %s for %s; exiting\n", out.path, stream);
    out.failure = msg;
    return true;
}

// Ties the child to the wrapper before it runs anything of the task's: its
// own session and group, SIGTERM when the wrapper dies, and no start until
// the wrapper has recorded it (the watcher ends only what is recorded).
void tie_child(pid_t wrapper, int go_fd) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A wrapper that died before the request would never send the signal.
    if (getppid() != wrapper) _exit(1);
    setsid();
    char c = 0;
    ssize_t n;
    while ((n = read(go_fd, &c, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1 || c != GO) _exit(1);
    close(go_fd);
}

[[noreturn]] void run_child(pid_t wrapper, int go_fd, const REDIRECT* redirects, int nredirects,
                            const char* path, char** argv, char** envp, const char* exec_dir,
                            const char* chdir_failure) {
    tie_child(wrapper, go_fd);
    for (int i = 0; i < nredirects; i++) {
        const REDIRECT& r = redirects[i];
        if (!r.wanted) continue;
        int fd = open(r.path, r.flags, 0666);
        if (fd < 0) {
            write_text(STDERR_FILENO, r.failure.c_str());
            _exit(RC_FOPEN);
        }
        if (fd != r.target_fd) {
            dup2(fd, r.target_fd);
            close(fd);
        }
    }
    // The wrapper's signal mask must not leak into the task.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    setpriority(PRIO_PROCESS, 0, 19);
    if (exec_dir[0] && chdir(exec_dir)) {
        write_text(STDERR_FILENO, chdir_failure);
        _exit(1);
    }
    if (envp) {
        execve(path, argv, envp);
    } else {
        execv(path, argv);
    }
    // The text perror("execv() failed: ") writes, without stdio.
    int e = errno;
    const char* desc = strerrordesc_np(e);
    write_text(STDERR_FILENO, "execv() failed: : ");
    write_text(STDERR_FILENO, desc ? desc : "Unknown error");
    write_text(STDERR_FILENO, "\n");
    _exit(RC_EXEC);
}

}  // namespace

double children_user_cpu_time() {
    struct rusage ru;
    if (getrusage(RUSAGE_CHILDREN, &ru)) return 0;
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6;
}

void build_environment(const std::vector<std::string>& entries, std::vector<char*>& envp) {
    envp.assign(entries.size() + 1, nullptr);
    for (size_t i = 0; i < entries.size(); i++) envp[i] = const_cast<char*>(entries[i].c_str());
}

std::string TASK::child_command_line(int argc, char** argv) const {
    std::string line = command_line;
    if (append_cmdline_args) {
        for (int i = 1; i < argc; i++) {
            line += ' ';
            line += argv[i];
        }
    }
    return line;
}

int TASK::run(int argc, char** argv, JOB& job) {
    if (!fraction_done_filename.empty()) (void)dravo_delete_file(fraction_done_filename.c_str());

    char app[TASK_APPLICATION_SIZE];
    char path[TASK_EXEC_PATH_SIZE];
    if (bounded_copy(app, application.c_str(), sizeof app) >= sizeof app) {
        log_line("application name longer than %d characters: %s\n", TASK_APPLICATION_SIZE - 1,
                 application.c_str());
        return RC_BUFFER_OVERFLOW;
    }
    const char* macro = strstr(app, "$PROJECT_DIR");
    int n = 0;
    if (macro) {
        n = snprintf(path, sizeof path, "%s%s", job.init_data.project_dir,
                     macro + strlen("$PROJECT_DIR"));
    } else if (dravo_resolve_filename(app, path, sizeof path) == RC_BUFFER_OVERFLOW) {
        n = static_cast<int>(sizeof path);
    }
    if (n < 0 || n >= static_cast<int>(sizeof path)) {
        log_line("executable path of %s longer than %d characters\n", app, TASK_EXEC_PATH_SIZE - 1);
        return RC_BUFFER_OVERFLOW;
    }
    if (!dravo_file_exists(path)) {
        fprintf(stderr, "application %s missing\n", path);
        // Daemons already started must not outlive the wrapper.
        kill_daemons(job);
        exit(1);
    }
    // After the change to exec_dir a relative path would name some other
    // file than the one just checked: the child runs it by its full path.
    if (!exec_dir.empty() && path[0] != '/') {
        char full[PATH_BUFFER_SIZE];
        int r = make_absolute_path(path, full);
        if (!r && bounded_copy(path, full, sizeof path) >= sizeof path) r = RC_BUFFER_OVERFLOW;
        if (r == RC_BUFFER_OVERFLOW) {
            log_line("executable path of %s longer than %d characters\n", app,
                     TASK_EXEC_PATH_SIZE - 1);
            return r;
        }
        if (r) {
            log_line("can't make the executable path %s absolute: %d\n", path, r);
            return r;
        }
    }
    std::string full_line = child_command_line(argc, argv);
    log_line("wrapper: running %s (%s)\n", path, full_line.c_str());

    // The child's argument vector, environment, streams and messages.
    std::vector<char> line(TASK_CHILD_COMMAND_SIZE);
    if (bounded_copy(line.data(), full_line.c_str(), line.size()) >= line.size() ||
        count_command_line_args(line.data()) > TASK_MAX_ARGS) {
        log_line("command line of %s beyond %d characters or %d arguments\n", app,
                 TASK_CHILD_COMMAND_SIZE - 1, TASK_MAX_ARGS);
        return RC_BUFFER_OVERFLOW;
    }
    std::vector<char*> child_argv(TASK_MAX_ARGS + 2, nullptr);
    child_argv[0] = path;
    split_command_line(line.data(), child_argv.data() + 1);
    std::vector<char*> envp;
    if (!setenv_entries.empty()) build_environment(setenv_entries, envp);
    REDIRECT redirects[3];
    if (!prepare_redirect(stdout_filename, STDOUT_FILENO, O_WRONLY | O_CREAT | O_APPEND, "stdout",
                          redirects[0]) ||
        !prepare_redirect(stdin_filename, STDIN_FILENO, O_RDONLY, "stdin", redirects[1]) ||
        !prepare_redirect(stderr_filename, STDERR_FILENO, O_WRONLY | O_CREAT | O_APPEND, "stderr",
                          redirects[2])) {
        return RC_BUFFER_OVERFLOW;
    }
    char prefix[LOG_PREFIX_SIZE];
    std::string chdir_failure = std::string(dravo_log_prefix(prefix, sizeof prefix)) +
                                " chdir() to " + exec_dir + " failed\n";

    // Before the fork: the new process may checkpoint at once.
    note_checkpoint_file();
    int go[2];
    if (pipe2(go, O_CLOEXEC) != 0) {
        perror("fork(): ");
        return RC_FORK;
    }
    pid_t wrapper = getpid();
    children_cpu_at_start = children_user_cpu_time();
    pid_t child = fork();
    if (child < 0) {
        perror("fork(): ");
        close(go[0]);
        close(go[1]);
        return RC_FORK;
    }
    if (child == 0) {
        close(go[1]);
        run_child(wrapper, go[0], redirects, 3, path, child_argv.data(),
                  envp.empty() ? nullptr : envp.data(), exec_dir.c_str(), chdir_failure.c_str());
    }
    close(go[0]);
    pid = child;
    start_seconds = monotonic_time();
    end_seconds = 0;
    exit_usage = {};
    exit_status = 0;
    exit_status_known = false;
    end_reason = TASK_ENDED_ITSELF;
    sampled_peak_memory = 0;
    start_time = process_start_time(child);
    group_live = true;
    update_process_record(job);
    // Written into an empty pipe: never blocks. A child that has died
    // already leaves only a broken pipe, and its wait status.
    if (write(go[1], &GO, 1) != 1) log_line("can't start %s: %s\n", path, strerror(errno));
    close(go[1]);
    suspended = false;
    elapsed_time = 0;
    return 0;
}

int start_daemons(JOB& job, int argc, char** argv) {
    for (TASK& t : job.daemons) {
        int r = t.run(argc, argv, job);
        if (r) return r;
    }
    return 0;
}

void kill_daemons(JOB& job) {
    // Every group still open, ordinary tasks' too (none is, normally), and
    // whatever else the wrapper inherited.
    std::vector<STARTED_PROCESS> groups;
    for (std::vector<TASK>* list : {&job.daemons, &job.tasks}) {
        for (TASK& t : *list) {
            if (t.group_live) groups.push_back({t.pid, t.start_time});
        }
    }
    log_ending("the daemons", end_process_groups(groups, true, END_GRACE_SECONDS, END_OWN_TREE));
    for (std::vector<TASK>* list : {&job.daemons, &job.tasks}) {
        for (TASK& t : *list) t.group_live = false;
    }
    update_process_record(job);
}

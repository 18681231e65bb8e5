// Starting a task's process, and the daemons: what the child is to do
// (paths, argument vector, environment, streams, message texts) is all
// prepared here, for the job's processes to start (wrapper/processes).
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fs/file_ops.h"
#include "fs/read_file.h"
#include "runtime/filenames/filenames.h"
#include "runtime/log_prefix.h"
#include "runtime/log_texts.h"
#include "runtime/sys/sys_utils.h"
#include "wrapper/job.h"
#include "wrapper/task.h"
#include "wrapper/task_failure.h"
#include "xml/base/error_codes.h"
#include "xml/base/str_util.h"

namespace {

// Prepares one redirection; false (after a message) when the resolved name
// does not fit.
bool prepare_redirect(const std::string& logical, int fd, int flags, const char* stream,
                      CHILD_REDIRECT& out) {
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

// The rule set of the task's confinement, when the kernel can confine it:
// false (after a message) when the slot's own path cannot be had.
bool prepare_confinement(const CONFINE_CHOICE& choice, const char* project_dir, CONFINEMENT& out,
                         CONFINE_LEVEL& confined_as) {
    confined_as = CONFINE_NONE;
    // The job's start said so when it cannot.
    if (choice.level == CONFINE_NONE || landlock_abi() < CONFINE_MIN_ABI) return true;
    char slot[PATH_BUFFER_SIZE];
    if (make_absolute_path("", slot)) {
        log_line("can't confine the task: the slot's own path can't be had\n");
        return false;
    }
    // The child opens each path after its change to exec_dir.
    std::string project = project_dir;
    if (!project.empty() && project[0] != '/') project = std::string(slot) + "/" + project;
    out = plan_confinement(choice.level, slot, project, choice.reads);
    confined_as = choice.level;
    return true;
}

}  // namespace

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

namespace {

// The task's fraction-done file reads 0 until the new process writes it,
// so the old one goes: only a file or a link, never what the job file may
// name besides (a device, a FIFO, a directory, which the reader never reads
// either).
void delete_fraction_done_file(const std::string& name) {
    unsigned mode;
    if (name.empty() || get_file_mode(name.c_str(), mode, false) != 0) return;
    if (S_ISREG(mode) || S_ISLNK(mode)) {
        (void)dravo_delete_file(name.c_str());
        return;
    }
    log_line("fraction-done file %s is %s; it is left alone and will not be read\n", name.c_str(),
             file_type_text(mode));
}

// What the child is handed, with the storage its pointers lead into: it
// lives until the start has copied what it needs.
struct CHILD_DESCRIPTION {
    char path[TASK_EXEC_PATH_SIZE];
    std::vector<char> line;
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::string chdir_failure;
    std::string confine_failure;
    CONFINEMENT plan;
    CHILD_LAUNCH launch;

    CHILD_DESCRIPTION() = default;
    CHILD_DESCRIPTION(const CHILD_DESCRIPTION&) = delete;
    CHILD_DESCRIPTION& operator=(const CHILD_DESCRIPTION&) = delete;
};

// The executable of app into path: "$PROJECT_DIR" replaced, else the
// logical name resolved. Exits the wrapper (after ending the daemons) when
// it is missing.
int resolve_executable(const TASK& task, const char* app, const char* project_dir,
                       JOB_PROCESSES& processes, char (&path)[TASK_EXEC_PATH_SIZE]) {
    const char* macro = strstr(app, "$PROJECT_DIR");
    int n = 0;
    if (macro) {
        n = snprintf(path, sizeof path, "%s%s", project_dir, macro + strlen("$PROJECT_DIR"));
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
        log_ending(LOG_THE_DAEMONS, processes.end_all());
        exit(1);
    }
    // After the change to exec_dir a relative path would name some other
    // file than the one just checked: the child runs it by its full path.
    if (!task.exec_dir.empty() && path[0] != '/') {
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
    return 0;
}

// The child's argument vector, environment, streams, messages and
// confinement, for the executable in d.path; what the task will report
// of them (its executable, its streams, how it is confined) is noted in it.
int describe_child(TASK& task, int argc, char** argv, const char* app, const char* project_dir,
                   CHILD_DESCRIPTION& d) {
    std::string full_line = task.child_command_line(argc, argv);
    log_line("%s%s (%s)\n", LOG_RUNNING, d.path, full_line.c_str());

    d.line.assign(TASK_CHILD_COMMAND_SIZE, 0);
    if (bounded_copy(d.line.data(), full_line.c_str(), d.line.size()) >= d.line.size() ||
        count_command_line_args(d.line.data()) > TASK_MAX_ARGS) {
        log_line("command line of %s beyond %d characters or %d arguments\n", app,
                 TASK_CHILD_COMMAND_SIZE - 1, TASK_MAX_ARGS);
        return RC_BUFFER_OVERFLOW;
    }
    d.argv.assign(TASK_MAX_ARGS + 2, nullptr);
    d.argv[0] = d.path;
    split_command_line(d.line.data(), d.argv.data() + 1);
    if (!task.setenv_entries.empty()) build_environment(task.setenv_entries, d.envp);
    CHILD_LAUNCH& launch = d.launch;
    if (!prepare_redirect(task.stdout_filename, STDOUT_FILENO, O_WRONLY | O_CREAT | O_APPEND,
                          "stdout", launch.redirects[CHILD_STDOUT]) ||
        !prepare_redirect(task.stdin_filename, STDIN_FILENO, O_RDONLY, "stdin",
                          launch.redirects[CHILD_STDIN]) ||
        !prepare_redirect(task.stderr_filename, STDERR_FILENO, O_WRONLY | O_CREAT | O_APPEND,
                          "stderr", launch.redirects[CHILD_STDERR])) {
        return RC_BUFFER_OVERFLOW;
    }
    task.exec_path = d.path;
    for (int i = 0; i < CHILD_STREAMS; i++) {
        const CHILD_REDIRECT& r = launch.redirects[i];
        task.stream_paths[i] = r.wanted ? r.path : "";
    }
    char prefix[LOG_PREFIX_SIZE];
    d.chdir_failure = std::string(dravo_log_prefix(prefix, sizeof prefix)) + " chdir() to " +
                      task.exec_dir + " failed\n";
    launch.path = d.path;
    launch.argv = d.argv.data();
    launch.envp = d.envp.empty() ? nullptr : d.envp.data();
    launch.exec_dir = task.exec_dir.c_str();
    launch.chdir_failure = d.chdir_failure.c_str();
    if (!prepare_confinement(task.confinement, project_dir, d.plan, task.confined_as)) {
        return RC_NOT_FOUND;
    }
    d.confine_failure = std::string(prefix) + " can't confine the task: ";
    if (task.confined_as != CONFINE_NONE) {
        launch.confinement = &d.plan;
        launch.confine_failure = d.confine_failure.c_str();
    }
    return 0;
}

// Starts the described child as the task's unit and takes what the
// task keeps of its process; what an earlier run of it left is forgotten.
int start_and_record(TASK& task, const CHILD_LAUNCH& launch, JOB_PROCESSES& processes) {
    // Before the start: the new process may checkpoint at once.
    task.note_checkpoint_file();
    int r = processes.start(launch, task.application, task.daemon, task.unit);
    if (r) return r;
    const JOB_PROCESS& p = processes.get(task.unit);
    task.pid = p.pid;
    task.start_time = p.start_time;
    task.start_seconds = p.start_seconds;
    task.end_seconds = 0;
    task.exit_maxrss_kib = 0;
    task.exit_status = 0;
    task.exit_status_known = false;
    task.exec_failure = CHILD_FAILURE();
    task.failure_logged = false;
    task.end_reason = TASK_ENDED_ITSELF;
    task.sampled_peak_memory = 0;
    task.suspended_seconds = 0;
    task.suspended_since = 0;
    task.suspended = false;
    task.elapsed_time = 0;
    return 0;
}

}  // namespace

int TASK::run(int argc, char** argv, const char* project_dir, JOB_PROCESSES& processes) {
    delete_fraction_done_file(fraction_done_filename);

    char app[TASK_APPLICATION_SIZE];
    if (bounded_copy(app, application.c_str(), sizeof app) >= sizeof app) {
        log_line("application name longer than %d characters: %s\n", TASK_APPLICATION_SIZE - 1,
                 application.c_str());
        return RC_BUFFER_OVERFLOW;
    }
    CHILD_DESCRIPTION child;
    int r = resolve_executable(*this, app, project_dir, processes, child.path);
    if (r == 0) r = describe_child(*this, argc, argv, app, project_dir, child);
    if (r == 0) r = start_and_record(*this, child.launch, processes);
    return r;
}

int start_daemons(JOB& job, int argc, char** argv) {
    for (TASK& t : job.daemons) {
        int r = t.run(argc, argv, job.init_data.project_dir, job.processes);
        if (r) return r;
    }
    return 0;
}

void report_daemon_failures(JOB& job) {
    for (TASK& d : job.daemons) {
        if (d.unit < 0 || d.failure_logged) continue;
        if (job.processes.failed_before_exec(d.unit, d.exec_failure)) log_child_failure(d);
    }
}

void kill_daemons(JOB& job) {
    report_daemon_failures(job);
    // Every unit still live (ordinary tasks' too, though none is, normally),
    // and on the fallback path whatever else the wrapper inherited.
    log_ending(job.daemons.empty() ? "what the job left running" : LOG_THE_DAEMONS,
               job.processes.end_all());
    report_daemon_failures(job);
}

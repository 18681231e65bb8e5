#include "wrapper/job_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fs/file_ops.h"
#include "fs/read_file.h"
#include "fs/replace_file.h"
#include "runtime/log_prefix.h"
#include "runtime/proc/process_table.h"
#include "wrapper/job.h"
#include "wrapper/startup_log.h"

namespace {

// A record is a few lines per task; anything near this is not one.
constexpr int RECORD_MAX_BYTES = 1 << 20;

const std::string& boot_id() {
    static const std::string id = current_boot_id();
    return id;
}

bool whole_match(int converted, int wanted, int used, const std::string& line) {
    return converted == wanted && used == static_cast<int>(line.size());
}

// Nothing of the wrapper's but the pipe: its standard streams may be a
// client's pipe that is read to its end, and other descriptors the client
// left open are not the watcher's to keep.
void keep_only(int fd_to_keep) {
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        for (int fd = 0; fd <= 2; fd++) dup2(null, fd);
        close(null);
    }
    std::vector<int> open_fds;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            int fd = atoi(e->d_name);
            if (fd > 2 && fd != fd_to_keep && fd != dirfd(d)) open_fds.push_back(fd);
        }
        closedir(d);
    }
    for (int fd : open_fds) close(fd);
}

// The watcher's life: wait for the wrapper to end (the pipe's only writer),
// then end what its record still names.
[[noreturn]] void watch(int fd, const STARTED_PROCESS& wrapper) {
    keep_only(fd);
    for (;;) {
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n == 0) break;
        // A pipe that cannot be read tells nothing about the wrapper: never
        // end a job that may still be running.
        if (n < 0 && errno != EINTR) _exit(1);
    }
    PROCESS_RECORD r;
    // A record written by a wrapper started since is that one's to handle.
    if (read_process_record(r) && r.owner.pid == wrapper.pid &&
        r.owner.start_time == wrapper.start_time) {
        ENDING e = end_process_groups(r.groups, false, WATCHER_GRACE_SECONDS);
        if (e.terminated || e.killed) {
            int log = open(SLOT_LOG_FILE, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (log >= 0) {
                dup2(log, STDERR_FILENO);
                close(log);
                log_ending("what a wrapper that ended left running", e);
            }
        }
    }
    _exit(0);
}

}  // namespace

std::string format_process_record(const PROCESS_RECORD& r) {
    char line[128];
    snprintf(line, sizeof line, "owner %d %llu ", static_cast<int>(r.owner.pid),
             static_cast<unsigned long long>(r.owner.start_time));
    std::string text = line + (r.boot_id.empty() ? std::string("-") : r.boot_id) + "\n";
    for (const STARTED_PROCESS& g : r.groups) {
        snprintf(line, sizeof line, "group %d %llu\n", static_cast<int>(g.pid),
                 static_cast<unsigned long long>(g.start_time));
        text += line;
    }
    return text;
}

bool parse_process_record(const std::string& text, PROCESS_RECORD& r) {
    r = PROCESS_RECORD();
    PROCESS_RECORD out;
    bool have_owner = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) return false;  // cut short
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        int pid = 0;
        unsigned long long start = 0;
        char id[64];
        int used = 0;
        if (!have_owner) {
            int n = sscanf(line.c_str(), "owner %d %llu %63s%n", &pid, &start, id, &used);
            if (!whole_match(n, 3, used, line)) return false;
            out.owner = {pid, start};
            if (strcmp(id, "-")) out.boot_id = id;
            have_owner = true;
            continue;
        }
        int n = sscanf(line.c_str(), "group %d %llu%n", &pid, &start, &used);
        if (!whole_match(n, 2, used, line) || pid <= 0) return false;
        out.groups.push_back({pid, start});
    }
    if (!have_owner) return false;
    r = out;
    return true;
}

bool read_process_record(PROCESS_RECORD& r, const char* path) {
    r = PROCESS_RECORD();
    std::string text;
    if (read_file_string(path, text, RECORD_MAX_BYTES, false)) return false;
    return parse_process_record(text, r);
}

PROCESS_RECORD current_process_record(const JOB& job) {
    PROCESS_RECORD r;
    r.boot_id = boot_id();
    r.owner = {getpid(), process_start_time(getpid())};
    for (const std::vector<TASK>* list : {&job.daemons, &job.tasks}) {
        for (const TASK& t : *list) {
            if (t.group_live) r.groups.push_back({t.pid, t.start_time});
        }
    }
    return r;
}

int write_process_record(const JOB& job, const char* path, const char* temp_path) {
    PROCESS_RECORD r = current_process_record(job);
    if (r.groups.empty()) return dravo_delete_file(path);
    return replace_file_durably(path, temp_path, format_process_record(r));
}

void update_process_record(const JOB& job) {
    if (int r = write_process_record(job)) {
        log_line("can't write %s: %d\n", PROCESS_RECORD_FILE, r);
    }
}

ENDING end_recorded_processes(const PROCESS_RECORD& r, double grace) {
    if (!r.boot_id.empty() && !boot_id().empty() && r.boot_id != boot_id()) return ENDING();
    return end_process_groups(r.groups, false, grace);
}

void start_process_watch() {
    STARTED_PROCESS self{getpid(), process_start_time(getpid())};
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        log_line("can't start the process watcher: %s\n", strerror(errno));
    } else {
        fflush(nullptr);
        pid_t first = fork();
        if (first == 0) {
            close(fds[1]);
            // A session of its own: a signal to the wrapper's group or
            // session does not end it along with the wrapper. The second
            // fork leaves it outside the wrapper's tree, so that nothing
            // the wrapper does to its descendants reaches it.
            setsid();
            pid_t watcher = fork();
            if (watcher == 0) watch(fds[0], self);
            _exit(watcher < 0 ? 1 : 0);
        }
        close(fds[0]);
        int status = 0;
        if (first < 0 || waitpid(first, &status, 0) != first || status != 0) {
            log_line("can't start the process watcher\n");
        }
        // fds[1] stays open, unused, until the wrapper ends: the watcher's
        // end of file.
    }
    // After the watcher has left the tree, or it would come back to us.
    if (become_subreaper()) {
        log_line("can't become the reaper of orphaned task processes: %s\n", strerror(errno));
    }
}

void end_earlier_processes(const JOB& job) {
    PROCESS_RECORD r;
    if (read_process_record(r)) {
        log_ending("what an earlier wrapper left running",
                   end_recorded_processes(r, END_GRACE_SECONDS));
    }
    update_process_record(job);
}

void log_ending(const std::string& what, const ENDING& e) {
    if (e.terminated == 0 && e.killed == 0) return;
    std::string text = "wrapper: ended " + what + ": SIGTERM to " + std::to_string(e.terminated) +
                       (e.terminated == 1 ? " process" : " processes");
    if (e.killed) {
        text += ", SIGKILL to " + std::to_string(e.killed) + " that did not end on it";
    }
    if (e.left) text += ", " + std::to_string(e.left) + " still there";
    log_line("%s\n", text.c_str());
}

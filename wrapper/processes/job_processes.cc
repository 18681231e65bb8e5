// JOB_PROCESSES: starting tasks and daemons in namespaces or sessions of
// their own, the record and the watcher, checks, pauses and every ending.
#include "wrapper/processes/job_processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "fs/file_ops.h"
#include "runtime/log_prefix.h"
#include "runtime/log_texts.h"
#include "runtime/proc/process_control.h"
#include "runtime/sys/raw_calls.h"
#include "runtime/sys/sys_utils.h"
#include "wrapper/processes/confinement.h"
#include "wrapper/processes/process_record.h"
#include "xml/base/error_codes.h"

namespace {

// What the fallback child is sent once it is in the record and may run.
constexpr char GO = 'g';

// How often, without namespaces, the job's processes are looked at for new
// sessions while the wrapper waits: more often just after a task starts,
// when scripts start their workers.
constexpr double SESSION_LOOK_SECONDS = 0.25;
constexpr double SESSION_LOOK_EARLY_SECONDS = 0.01;
constexpr double SESSION_EARLY_PERIOD = 0.3;

// The stop signals and SIGCHLD, as their handlers leave them for the main
// thread: the signal, and a pipe that wakes its waits.
std::atomic<int> stop_signal{0};
std::atomic<bool> job_live{false};
// Set with each byte written to the wake pipe, so that a wait cut short by
// the runtime's tick need not read the pipe to know there is nothing.
std::atomic<bool> woken{false};
int wake_pipe[2] = {-1, -1};

void on_stop_signal(int sig) {
    if (!job_live.load()) {
        // Nothing of the job runs: the wrapper ends as the signal ends it.
        signal(sig, SIG_DFL);
        raise(sig);
        return;
    }
    int none = 0;
    stop_signal.compare_exchange_strong(none, sig);
    woken.store(true);
    int saved = errno;
    ssize_t ignored = write(wake_pipe[1], "s", 1);
    (void)ignored;
    errno = saved;
}

void on_child_signal(int) {
    woken.store(true);
    int saved = errno;
    ssize_t ignored = write(wake_pipe[1], "c", 1);
    (void)ignored;
    errno = saved;
}

// True when there was something: a child ended, or a stop signal came.
bool drain_wake_pipe() {
    char buf[64];
    bool any = false;
    while (wake_pipe[0] >= 0 && read(wake_pipe[0], buf, sizeof buf) > 0) any = true;
    return any;
}

class REAL_CLOCK : public PROCESS_CLOCK {
  public:
    double now() override { return monotonic_time(); }
    bool pause_until(double t, const std::vector<int>& fds) override {
        double left = t - monotonic_time();
        if (left <= 0) return false;
        pollfd p[8];
        nfds_t n = 0;
        for (int fd : fds) {
            if (fd >= 0 && n < sizeof p / sizeof p[0]) p[n++] = {fd, POLLIN, 0};
        }
        struct timespec timeout;
        timeout.tv_sec = static_cast<time_t>(left);
        timeout.tv_nsec = static_cast<long>((left - static_cast<double>(timeout.tv_sec)) * 1e9);
        // The runtime's tick is held while the wrapper waits: it would only
        // cut the wait short ten times a second. A tick that came meanwhile
        // runs as the wait ends; the wrapper acts on the client's requests
        // itself, once a poll.
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        sigaddset(&mask, SIGALRM);
        int r = ppoll(p, n, &timeout, &mask);
        if (r < 0 && errno != EINTR) sleep_seconds(left);
        return r > 0;
    }
};

struct timeval timeval_of(int64_t us) {
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    return tv;
}

// The CPU the wrapper's collected children used since u started: u's own
// process with what it waited for, and the orphans collected meanwhile.
void note_children_cpu(JOB_PROCESS& u) {
    double user;
    double system;
    children_cpu_time(user, system);
    u.ended_user_seconds = user - u.children_user_at_start;
    u.ended_system_seconds = system - u.children_system_at_start;
}

// What the child wrote on its report pipe, if anything is there still: a
// failure read before stays.
void take_child_failure(JOB_PROCESS& u) {
    CHILD_FAILURE f = read_child_failure(u.failure_fd);
    if (f.stage != CHILD_REACHED_EXEC) u.failure = f;
}

bool names_unit(const JOB_PROCESS& u, const LEAN_PROCESS& p) {
    if (p.id == u.pid && u.pid > 0) return true;
    for (const STARTED_PROCESS& g : u.groups) {
        if ((p.group_id == g.pid || p.session_id == g.pid) && p.start_time >= g.start_time) {
            return true;
        }
    }
    return false;
}

bool under(const std::string& path, const std::string& dir) {
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                           path[dir.size()] == '/');
}

// A task's launch with its confinement, if any, granting the temporary
// directories of the path it takes; what launch points to must outlive it.
struct CONFINED_LAUNCH {
    CONFINED_LAUNCH(const CHILD_LAUNCH& s, const std::vector<std::string>& temp_dirs) : launch(s) {
        if (!s.confinement) return;
        plan = *s.confinement;
        allow_temp_dirs(plan, temp_dirs);
        launch.confinement = &plan;
    }
    CONFINED_LAUNCH(const CONFINED_LAUNCH&) = delete;
    CONFINED_LAUNCH& operator=(const CONFINED_LAUNCH&) = delete;
    CHILD_LAUNCH launch;
    CONFINEMENT plan;
};

// Without a namespace the task's temporary directory is the wrapper's.
std::vector<std::string> session_temp_dirs() {
    const char* tmp = getenv("TMPDIR");
    return {tmp && *tmp ? real_path(tmp) : std::string("/tmp")};
}

}  // namespace

// An ending over some units of the job: the processes of their namespaces,
// found below each init, and those of their groups and sessions on the
// fallback path; once a stop signal comes, every unit of the job.
class JOB_WORLD : public ENDING_WORLD {
  public:
    JOB_WORLD(JOB_PROCESSES& o, const std::vector<JOB_PROCESS*>& which, bool own)
        : owner(o), units(which), own_descendants(own), spare(o.spared()) {
        rebuild_groups();
    }

    double now() override { return owner.clock.now(); }

    void pause_until(double t) override {
        std::vector<int> fds{wake_pipe[0]};
        for (JOB_PROCESS* u : units) {
            if (u->contained && !u->init_gone) fds.push_back(u->ns.report_fd);
        }
        owner.clock.pause_until(t, fds);
        drain_wake_pipe();
        for (JOB_PROCESS* u : units) {
            if (u->contained && !u->init_gone) owner.read_reports(*u);
        }
        if (stop_signal.load() && !everything) {
            // Whatever else runs is ended in this same ending.
            everything = true;
            own_descendants = true;
            for (auto& u : owner.units) {
                if (u->live && std::find(units.begin(), units.end(), u.get()) == units.end()) {
                    units.push_back(u.get());
                }
            }
            rebuild_groups();
        }
    }

    void find(std::vector<ENDING_MEMBER>& out) override {
        for (JOB_PROCESS* u : units) {
            if (!u->contained || u->init_gone) continue;
            std::vector<PROCESS_INFO> tree;
            list_process_tree(u->ns.init, tree);
            // The first is the init itself, which only the kernel may end:
            // its death ends the rest.
            if (tree.empty() || tree[0].start_time != u->init_start_time) continue;
            for (size_t i = 1; i < tree.size(); i++) {
                const PROCESS_INFO& p = tree[i];
                if (p.state == 'Z' || p.state == 'X') continue;
                contained_members.insert(p.id);
                out.push_back(ending_member(p));
            }
        }
        if (groups) groups->find(out);
    }

    bool alive(const ENDING_MEMBER& m) override {
        if (contained_members.count(m.pid)) {
            PROCESS_INFO info;
            if (!read_process_info(m.pid, info) || info.start_time != m.start_time) return false;
            return info.state != 'Z' && info.state != 'X';
        }
        return groups ? groups->alive(m) : false;
    }

    void begin_phase(int sig) override {
        for (JOB_PROCESS* u : units) {
            if (!u->contained || u->init_gone) continue;
            if (sig == SIGTERM) {
                // A stopped init neither reaps nor reports.
                kill(u->ns.init, SIGCONT);
            } else if (sig == SIGKILL) {
                // Also what was started after the last look.
                ssize_t ignored = write(u->ns.command_fd, &INIT_KILL_ALL, 1);
                (void)ignored;
            }
        }
        if (groups) groups->begin_phase(sig);
    }

    void send(const ENDING_MEMBER& m, int sig, bool in_first_round) override {
        if (contained_members.count(m.pid)) {
            if (m.pid > 0) kill(m.pid, sig);
        } else if (groups) {
            groups->send(m, sig, in_first_round);
        }
    }

    bool done() override {
        if (groups) return false;
        for (JOB_PROCESS* u : units) {
            if (u->contained && !u->init_gone) return false;
        }
        return true;
    }

    std::vector<COLLECTED_CHILD> collected() const {
        return groups ? groups->collected : std::vector<COLLECTED_CHILD>();
    }
    const std::vector<JOB_PROCESS*>& all_units() const { return units; }

  private:
    JOB_PROCESSES& owner;
    std::vector<JOB_PROCESS*> units;
    bool own_descendants;
    bool everything = false;
    std::vector<int32_t> spare;
    std::vector<STARTED_PROCESS> leaders;
    std::unique_ptr<GROUP_ENDING_WORLD> groups;
    std::set<int32_t> contained_members;

    void rebuild_groups() {
        std::vector<COLLECTED_CHILD> kept = collected();
        leaders.clear();
        bool any = own_descendants;
        for (JOB_PROCESS* u : units) {
            if (u->contained) continue;
            any = true;
            leaders.insert(leaders.end(), u->groups.begin(), u->groups.end());
        }
        groups.reset();
        if (!any) return;
        groups = std::make_unique<GROUP_ENDING_WORLD>(leaders, own_descendants, END_OWN_TREE, spare);
        groups->collected = kept;
    }
};

PROCESS_CLOCK& real_process_clock() {
    static REAL_CLOCK clock;
    return clock;
}

JOB_PROCESSES::JOB_PROCESSES(const JOB_PROCESSES_SETTINGS& s)
    : settings(s), clock(s.clock ? *s.clock : real_process_clock()) {
    const char* off = getenv(NO_NAMESPACES_VARIABLE);
    if (off && *off && strcmp(off, "0") != 0) {
        settings.use_namespaces = false;
        no_namespaces_from_environment = true;
    }
}

JOB_PROCESSES::~JOB_PROCESSES() {
    // The watcher wakes, as at the wrapper's end, and handles what the
    // record still names.
    if (watcher.pipe_fd >= 0) close(watcher.pipe_fd);
    for (const auto& u : units) {
        if (u->ns.command_fd >= 0) close(u->ns.command_fd);
        if (u->ns.report_fd >= 0) close(u->ns.report_fd);
        if (u->failure_fd >= 0) close(u->failure_fd);
    }
}

void JOB_PROCESSES::set_project_dir(const std::string& dir) {
    project_dir = dir;
}

bool JOB_PROCESSES::any_live() const {
    for (const auto& u : units) {
        if (u->live) return true;
    }
    return false;
}

bool JOB_PROCESSES::has_daemons() const {
    for (const auto& u : units) {
        if (u->daemon) return true;
    }
    return false;
}

std::vector<int32_t> JOB_PROCESSES::spared() const {
    std::vector<int32_t> s;
    if (watcher.pid > 0) s.push_back(watcher.pid);
    return s;
}

void JOB_PROCESSES::end_earlier() {
    PROCESS_RECORD r;
    if (!read_process_record(r)) {
        // Whatever is there names nothing that could be trusted.
        (void)dravo_delete_file(PROCESS_RECORD_FILE);
        return;
    }
    if (boot_id.empty()) boot_id = current_boot_id();
    std::vector<STARTED_PROCESS> groups;
    for (const STARTED_PROCESS& g : r.groups) {
        if (record_names_processes(r.boot_id.c_str(), boot_id, g)) groups.push_back(g);
    }
    ENDING e = end_process_groups(groups, false, settings.times.grace);
    log_ending(r.task.empty() ? std::string("what an earlier wrapper left running")
                              : "what an earlier wrapper left running during task " + r.task,
               e);
    if (int rc = dravo_delete_file(PROCESS_RECORD_FILE)) {
        log_line("can't remove %s: %d\n", PROCESS_RECORD_FILE, rc);
    }
}

void JOB_PROCESSES::decide_tmp() {
    if (tmp_decided) return;
    tmp_decided = true;
    std::string slot = real_path(".");
    std::string project = project_dir.empty() ? std::string() : real_path(project_dir.c_str());
    struct TMP {
        const char* shared;
        const std::string& dir;
        std::string& target;
    } tmps[] = {{"/tmp", settings.tmp_dir, ns_setup.tmp_dir},
                {"/var/tmp", settings.var_tmp_dir, ns_setup.var_tmp_dir}};
    for (TMP& t : tmps) {
        t.target.clear();
        std::string shared = real_path(t.shared);
        if (shared.empty() || !is_directory(shared.c_str())) continue;
        const char* which = nullptr;
        if (under(slot, shared)) which = "the slot";
        if (!which && !project.empty() && under(project, shared)) which = "the project directory";
        if (which) {
            // A private one bound over it would hide the slot from the tasks.
            log_line("wrapper: %s lies under %s, so the tasks share the system's %s (a private "
                     "one would hide it)\n",
                     which, t.shared, t.shared);
            continue;
        }
        // A task may have put something else at the name: only a directory
        // of the wrapper's own is bound over the system's.
        int made = make_own_directory(t.dir.c_str());
        if (made == RC_MKDIR) {
            log_line("wrapper: can't make %s (%s): the tasks share %s with the system\n",
                     t.dir.c_str(), strerror(errno), t.shared);
            continue;
        }
        if (made != 0) {
            log_line("wrapper: %s is not a directory of the wrapper's: the tasks share %s with "
                     "the system\n",
                     t.dir.c_str(), t.shared);
            continue;
        }
        t.target = slot + "/" + t.dir;
    }
    ns_setup.uid = geteuid();
    ns_setup.gid = getegid();
}

bool JOB_PROCESSES::try_namespace(const CHILD_LAUNCH& launch, JOB_PROCESS& u) {
    decide_tmp();
    // As the task sees them in its namespace; /var/tmp only where it is the
    // job's own.
    std::vector<std::string> temp_dirs{"/tmp"};
    if (!ns_setup.var_tmp_dir.empty()) temp_dirs.push_back("/var/tmp");
    CONFINED_LAUNCH confined(launch, temp_dirs);
    int step = 0;
    int error = 0;
    if (start_in_namespace(confined.launch, ns_setup, u.ns, step, error) != 0) {
        namespaces_refused = true;
        log_line("wrapper: can't run tasks in namespaces of their own (%s: %s); running them in "
                 "sessions of their own\n",
                 init_step_text(step), strerror(error));
        return false;
    }
    u.contained = true;
    u.start_seconds = static_cast<double>(u.ns.started_ns) / 1e9;
    u.init_start_time = process_start_time(u.ns.init);
    u.pid = child_with_inner_pid(u.ns.init, u.ns.task_pid_inside);
    u.start_time = u.pid > 0 ? process_start_time(u.pid) : 0;
    return true;
}

int JOB_PROCESSES::start_in_session(const CHILD_LAUNCH& launch, JOB_PROCESS& u) {
    if (!watcher_wanted) {
        watcher_wanted = true;
        if (boot_id.empty()) boot_id = current_boot_id();
        // The wrapper is the reaper of what its tasks leave: they stay in
        // its tree, where its endings look for them.
        if (become_subreaper()) {
            log_line("can't become the reaper of orphaned task processes: %s\n", strerror(errno));
        }
        keep_watcher();
    }
    int go[2];
    int failure[2];
    if (pipe2(go, O_CLOEXEC) != 0) {
        perror("fork(): ");
        return RC_FORK;
    }
    if (pipe2(failure, O_CLOEXEC) != 0) {
        perror("fork(): ");
        close(go[0]);
        close(go[1]);
        return RC_FORK;
    }
    CONFINED_LAUNCH confined(launch, session_temp_dirs());
    pid_t wrapper = getpid();
    children_cpu_time(u.children_user_at_start, u.children_system_at_start);
    u.start_seconds = monotonic_time();
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t child = fork();
    if (child == 0) {
        raw::close(go[1]);
        raw::close(failure[0]);
        // Tied to the wrapper before it runs anything of the task's: its own
        // session and group, SIGTERM when the wrapper dies, and no start
        // until the wrapper has recorded it.
        raw::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != wrapper) raw::exit_now(1);
        raw::setsid();
        char c = 0;
        if (raw::read(go[0], &c, 1) != 1 || c != GO) raw::exit_now(1);
        raw::close(go[0]);
        exec_child(confined.launch, failure[1]);
    }
    int fork_error = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(go[0]);
    close(failure[1]);
    if (child < 0) {
        errno = fork_error;
        perror("fork(): ");
        close(go[1]);
        close(failure[0]);
        return RC_FORK;
    }
    u.pid = child;
    u.start_time = process_start_time(child);
    u.groups = {{child, u.start_time}};
    u.failure_fd = failure[0];
    u.live = true;
    update_record();
    // Written into an empty pipe: never blocks. A child that has died
    // already leaves only a broken pipe, and its wait status.
    if (write(go[1], &GO, 1) != 1) log_line("can't start %s: %s\n", u.name.c_str(), strerror(errno));
    close(go[1]);
    return 0;
}

int JOB_PROCESSES::start(const CHILD_LAUNCH& launch, const std::string& name, bool daemon, int& unit) {
    units.push_back(std::make_unique<JOB_PROCESS>());
    JOB_PROCESS& u = *units.back();
    u.name = name;
    u.daemon = daemon;
    // From here on a stop signal is the job's to handle.
    job_live.store(true);
    if (!settings.use_namespaces && !namespaces_refused) {
        namespaces_refused = true;
        log_line("wrapper: %s: running tasks in sessions of their own\n",
                 no_namespaces_from_environment ? "DRAVO_NO_NAMESPACES is set"
                                                : "namespaces are turned off");
    }
    bool contained = !namespaces_refused && try_namespace(launch, u);
    if (!contained) {
        int r = start_in_session(launch, u);
        if (r) {
            units.pop_back();
            job_live.store(any_live());
            return r;
        }
    }
    u.live = true;
    unit = count() - 1;
    return 0;
}

void JOB_PROCESSES::collect_init(JOB_PROCESS& u, bool wait) {
    if (u.init_gone) return;
    int status;
    struct rusage usage;
    int r = collect_process(u.ns.init, wait, status, usage);
    if (r == 0) return;
    u.init_gone = true;
    if (r == 1) {
        // The init's own usage with all it reaped: everything the namespace
        // ran, also what it reaped after its last report.
        double user = timeval_seconds(usage.ru_utime);
        double system = timeval_seconds(usage.ru_stime);
        if (user + system > u.ended_user_seconds + u.ended_system_seconds) {
            u.ended_user_seconds = user;
            u.ended_system_seconds = system;
        }
    }
    if (u.ns.command_fd >= 0) close(u.ns.command_fd);
    if (u.ns.report_fd >= 0) close(u.ns.report_fd);
    u.ns.command_fd = u.ns.report_fd = -1;
    if (!u.ended) {
        // The init was killed before its task's end could be reported.
        u.ended = true;
        u.end_seconds = monotonic_time();
    }
    u.live = false;
}

void JOB_PROCESSES::read_reports(JOB_PROCESS& u) {
    if (!u.contained || u.init_gone) return;
    for (;;) {
        INIT_REPORT r;
        REPORT_READ got = read_init_report(u.ns.report_fd, r);
        if (got == REPORT_NONE) return;
        if (got == REPORT_END) {
            // The init has ended: nothing of the namespace runs.
            collect_init(u, true);
            return;
        }
        if (r.all_user_us || r.all_system_us) {
            u.ended_user_seconds = static_cast<double>(r.all_user_us) / 1e6;
            u.ended_system_seconds = static_cast<double>(r.all_system_us) / 1e6;
        }
        if (r.kind == INIT_TASK_ENDED && !u.ended) {
            u.ended = true;
            u.status_known = true;
            u.wait_status = r.wait_status;
            u.usage = {};
            u.usage.ru_utime = timeval_of(r.task_user_us);
            u.usage.ru_stime = timeval_of(r.task_system_us);
            u.usage.ru_maxrss = static_cast<long>(r.task_maxrss_kb);
            u.end_seconds = static_cast<double>(r.end_ns) / 1e9;
            u.failure.stage = r.stage;
            u.failure.error = r.error;
        }
    }
}

void JOB_PROCESSES::check_session_child(JOB_PROCESS& u) {
    if (u.contained || u.ended || u.pid <= 0) return;
    int status;
    struct rusage usage;
    int r = collect_process(u.pid, false, status, usage);
    if (r == 0) return;
    u.ended = true;
    u.end_seconds = monotonic_time();
    if (r == 1) {
        u.status_known = true;
        u.wait_status = status;
        u.usage = usage;
    } else {
        // The real status is lost; it must not pass for success.
        log_line("waitpid(%d) failed: %s\n", static_cast<int>(u.pid), strerror(errno));
    }
    take_child_failure(u);
    if (u.failure_fd >= 0) close(u.failure_fd);
    u.failure_fd = -1;
    note_children_cpu(u);
}

bool JOB_PROCESSES::failed_before_exec(int unit, CHILD_FAILURE& out) {
    JOB_PROCESS& u = *units[static_cast<size_t>(unit)];
    if (u.contained) {
        read_reports(u);
    } else if (u.failure.stage == CHILD_REACHED_EXEC && u.failure_fd >= 0) {
        // Something to read, or the end the exec made: never a wait.
        pollfd p = {u.failure_fd, POLLIN, 0};
        if (poll(&p, 1, 0) == 1) take_child_failure(u);
    }
    out = u.failure;
    return u.failure.stage != CHILD_REACHED_EXEC;
}

void JOB_PROCESSES::record_sessions(int running) {
    if (!any_session_live()) return;
    if (session_of_wrapper == 0) session_of_wrapper = getsid(0);
    std::vector<LEAN_PROCESS> tree;
    list_tree_lean(getpid(), tree);
    std::set<int32_t> known{session_of_wrapper};
    for (const auto& u : units) {
        for (const STARTED_PROCESS& g : u->groups) known.insert(g.pid);
    }
    if (watcher.pid > 0) known.insert(watcher.pid);
    std::map<int32_t, const LEAN_PROCESS*> by_id;
    for (const LEAN_PROCESS& p : tree) by_id[p.id] = &p;
    bool changed = false;
    for (const LEAN_PROCESS& p : tree) {
        if (p.id == getpid() || p.id == watcher.pid || known.count(p.session_id)) continue;
        // A session seen for the first time: whose is it? The first unit
        // its ancestry leads to; an orphan handed to the wrapper is the
        // running task's, or a daemon's while no task runs.
        JOB_PROCESS* owner = nullptr;
        for (const LEAN_PROCESS* q = &p; !owner && q && q->id != getpid();) {
            for (const auto& u : units) {
                if (!u->contained && u->live && names_unit(*u, *q)) owner = u.get();
            }
            auto up = by_id.find(q->parent_id);
            q = up == by_id.end() ? nullptr : up->second;
        }
        if (!owner && running >= 0 && running < count() && units[running]->live &&
            !units[running]->contained) {
            owner = units[running].get();
        }
        for (const auto& u : units) {
            if (!owner && !u->contained && u->live) owner = u.get();
        }
        if (!owner) continue;
        uint64_t oldest = p.start_time;
        for (const LEAN_PROCESS& q : tree) {
            if (q.session_id == p.session_id && q.start_time < oldest) oldest = q.start_time;
        }
        owner->groups.push_back({p.session_id, oldest});
        known.insert(p.session_id);
        changed = true;
    }
    if (changed) update_record();
}

void JOB_PROCESSES::keep_watcher() {
    if (!watcher_wanted) return;
    bool had = watcher.pid > 0;
    if (watcher_running(watcher)) return;
    if (had) log_line("wrapper: the process watcher ended; starting another\n");
    if (start_watcher(watcher, boot_id) != 0) {
        log_line("can't start the process watcher: %s\n", strerror(errno));
    }
}

void JOB_PROCESSES::update_record() {
    PROCESS_RECORD r;
    r.boot_id = boot_id;
    r.owner = {getpid(), process_start_time(getpid())};
    for (const auto& u : units) {
        // The one that runs: a watcher or a restarted wrapper names it.
        if (u->live && !u->daemon) r.task = u->name;
        if (u->contained || !u->live) continue;
        for (const STARTED_PROCESS& g : u->groups) {
            if (static_cast<int>(r.groups.size()) < RECORD_MAX_GROUPS) r.groups.push_back(g);
        }
    }
    std::string text = format_process_record(r);
    if (text == last_record) return;
    // A group missing from the record would escape the watcher.
    if (int rc = write_process_record(r)) {
        log_line("can't write %s: %d\n", PROCESS_RECORD_FILE, rc);
        return;
    }
    last_record = text;
}

bool JOB_PROCESSES::check(int unit) {
    JOB_PROCESS& u = *units[static_cast<size_t>(unit)];
    if (u.contained) {
        read_reports(u);
    } else {
        check_session_child(u);
    }
    if (watcher_wanted) {
        // Orphans of the tasks' processes are the wrapper's now; a task's own
        // status stays for its own wait.
        std::vector<int> keep;
        for (const auto& v : units) {
            if (v->contained && !v->init_gone) keep.push_back(v->ns.init);
            if (!v->contained && !v->ended && v->pid > 0) keep.push_back(v->pid);
        }
        if (watcher.pid > 0) keep.push_back(watcher.pid);
        std::vector<COLLECTED_CHILD> orphans;
        reap_orphans(keep, &orphans);
        // A daemon, or what a daemon left, ended meanwhile: collecting it put
        // its time into the children's time the task is measured by. An
        // orphan no other unit's session names is the task's own.
        for (const COLLECTED_CHILD& c : orphans) {
            bool others = false;
            for (const auto& v : units) {
                if (v.get() == &u || v->contained) continue;
                for (const STARTED_PROCESS& g : v->groups) others = others || c.session == g.pid;
            }
            if (!u.contained && !u.ended && others) {
                u.children_user_at_start += timeval_seconds(c.usage.ru_utime);
                u.children_system_at_start += timeval_seconds(c.usage.ru_stime);
            }
        }
        record_sessions(unit);
        keep_watcher();
    }
    return u.ended;
}

void JOB_PROCESSES::pause_or_resume(int unit, bool everything, bool resume) {
    if (!everything) {
        pause_or_resume_process(units[static_cast<size_t>(unit)]->pid, resume);
        return;
    }
    std::vector<int> descendants;
    list_descendants(getpid(), descendants);
    for (int pid : descendants) {
        if (pid != watcher.pid) pause_or_resume_process(pid, resume);
    }
}

void JOB_PROCESSES::stop(int unit, bool everything) {
    pause_or_resume(unit, everything, false);
}

void JOB_PROCESSES::resume(int unit, bool everything) {
    pause_or_resume(unit, everything, true);
}

TREE_SAMPLE JOB_PROCESSES::sample(int unit, bool memory_only) {
    const JOB_PROCESS& u = *units[static_cast<size_t>(unit)];
    int32_t root = u.contained ? (u.init_gone ? 0 : u.ns.init) : (u.ended ? 0 : u.pid);
    if (root <= 0) return TREE_SAMPLE();
    // A namespace's init is the wrapper's: the tree below it is the task's.
    return memory_only ? sample_tree_memory(root, "/proc", u.contained)
                       : sample_process_tree(root, "/proc", u.contained);
}

ENDING_COUNTS JOB_PROCESSES::end_units(const std::vector<JOB_PROCESS*>& which,
                                       bool own_descendants) {
    JOB_WORLD world(*this, which, own_descendants);
    ENDING_COUNTS counts = run_ending(world, settings.times);
    for (JOB_PROCESS* u : world.all_units()) {
        if (u->contained) {
            // Nothing of it runs: its init reaps the last, reports and ends
            // by itself, for a second at most.
            double deadline = monotonic_time() + (counts.left ? 0 : 1.0);
            read_reports(*u);
            while (!u->init_gone && monotonic_time() < deadline) {
                real_process_clock().pause_until(deadline, {u->ns.report_fd});
                read_reports(*u);
            }
            if (!u->init_gone) {
                // The kernel ends whatever is left with the init.
                kill(u->ns.init, SIGKILL);
                collect_init(*u, true);
            }
        } else {
            for (const COLLECTED_CHILD& c : world.collected()) {
                if (c.pid != u->pid || u->ended) continue;
                u->ended = true;
                u->status_known = true;
                u->wait_status = c.status;
                u->usage = c.usage;
                u->end_seconds = monotonic_time();
                take_child_failure(*u);
                note_children_cpu(*u);
            }
            if (!u->ended) {
                // SIGKILL was sent: collect it, for a second at most.
                double deadline = monotonic_time() + 1.0;
                while (!u->ended && monotonic_time() < deadline) {
                    check_session_child(*u);
                    if (!u->ended) sleep_seconds(0.01);
                }
            }
            if (u->failure_fd >= 0) close(u->failure_fd);
            u->failure_fd = -1;
            u->groups.clear();
            // What the ending collected was this unit's alone.
            if (world.all_units().size() == 1 && !own_descendants && u->ended) note_children_cpu(*u);
        }
        u->live = false;
    }
    update_record();
    job_live.store(any_live());
    if (int sig = stop_signal.load()) {
        if (!stopping) stop_now(sig);
    }
    return counts;
}

static const char* stop_signal_name(int sig) {
    switch (sig) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "a signal";
    }
}

void JOB_PROCESSES::stop_now(int sig) {
    stopping = true;
    std::vector<JOB_PROCESS*> which;
    for (const auto& u : units) {
        if (u->live) which.push_back(u.get());
    }
    if (!which.empty() || watcher_wanted) {
        log_ending(std::string("the job's processes on ") + stop_signal_name(sig),
                   end_units(which, watcher_wanted));
    }
    // And now the wrapper, as the signal would have ended it.
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    _exit(128 + sig);
}

ENDING_COUNTS JOB_PROCESSES::end(int unit) {
    JOB_PROCESS* u = units[static_cast<size_t>(unit)].get();
    if (!u->live) return ENDING_COUNTS();
    return end_units({u}, false);
}

ENDING_COUNTS JOB_PROCESSES::end_leftovers(int unit) {
    JOB_PROCESS* u = units[static_cast<size_t>(unit)].get();
    if (u->contained) read_reports(*u);
    if (!u->live) return ENDING_COUNTS();
    return end_units({u}, false);
}

ENDING_COUNTS JOB_PROCESSES::end_all() {
    std::vector<JOB_PROCESS*> which;
    for (const auto& u : units) {
        if (u->live) which.push_back(u.get());
    }
    // On the fallback path also whatever else of the job is still the
    // wrapper's descendant.
    if (which.empty() && !watcher_wanted) return ENDING_COUNTS();
    return end_units(which, watcher_wanted);
}

bool JOB_PROCESSES::pause(double seconds, int running) {
    double end = clock.now() + seconds;
    std::vector<int> fds;
    for (;;) {
        if (int sig = stop_signal.load()) stop_now(sig);
        double now = clock.now();
        if (now >= end) return false;
        fds.assign(1, wake_pipe[0]);
        JOB_PROCESS* u = running >= 0 && running < count() ? units[static_cast<size_t>(running)].get()
                                                           : nullptr;
        if (u && u->contained && !u->init_gone) fds.push_back(u->ns.report_fd);
        // Without namespaces what the watcher can end is what the record
        // names: the sessions a job's processes make are looked for four
        // times a second (and more just after a task starts), so that few
        // can escape a kill of the wrapper.
        bool watching = any_session_live();
        bool early = u && !u->contained && monotonic_time() - u->start_seconds < SESSION_EARLY_PERIOD;
        double look = early ? SESSION_LOOK_EARLY_SECONDS : SESSION_LOOK_SECONDS;
        double until = watching ? std::min(end, now + look) : end;
        bool readable = clock.pause_until(until, fds);
        bool child = woken.exchange(false) && drain_wake_pipe();
        if ((readable || child) && u && check(running)) return true;
        if (watching && !readable && !child) {
            record_sessions(running);
            keep_watcher();
        }
    }
}

bool JOB_PROCESSES::any_session_live() const {
    for (const auto& u : units) {
        if (!u->contained && u->live) return true;
    }
    return false;
}

void install_stop_signals() {
    if (wake_pipe[0] < 0 && pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        wake_pipe[0] = wake_pipe[1] = -1;
    }
    struct sigaction sa = {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sa.sa_handler = on_stop_signal;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sa.sa_handler = on_child_signal;
    sigaction(SIGCHLD, &sa, nullptr);
}

int pending_stop_signal() {
    return stop_signal.load();
}

void log_ending(const std::string& what, const ENDING_COUNTS& e) {
    if (e.terminated == 0 && e.killed == 0) return;
    char text[512];
    describe_ending(e, text, sizeof text);
    log_line("%s%s: %s\n", LOG_ENDED, what.c_str(), text);
}

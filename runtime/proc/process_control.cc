// Stopping, continuing and ending children and descendants, and ending
// the processes of groups and sessions this process started.
#include "runtime/proc/process_control.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <initializer_list>
#include <map>
#include <set>
#include <utility>

#include "runtime/proc/ending.h"
#include "runtime/proc/proc_scan.h"
#include "runtime/proc/process_table.h"
#include "runtime/sys/raw_calls.h"
#include "runtime/sys/sys_utils.h"
#include "xml/base/error_codes.h"

namespace {

constexpr int GRACE_CHECKS = 10;
// After the second round of SIGTERM, time for the descendants to finish what
// they do on it before SIGKILL.
constexpr int SETTLE_CHECKS = 10;
constexpr double SETTLE_PAUSE = 0.1;

void send(int pid, int sig) {
    if (pid > 0) kill(pid, sig);
}

void signal_all(PROCESS_OPS& ops, const std::vector<int>& pids, int sig) {
    for (int pid : pids) {
        if (pid > 0) ops.send_signal(pid, sig);
    }
}

// The ids of the lists in order, each once.
std::vector<int> merge_unique(std::initializer_list<const std::vector<int>*> lists) {
    std::vector<int> out;
    std::set<int> seen;
    for (const std::vector<int>* list : lists) {
        for (int pid : *list) {
            if (seen.insert(pid).second) out.push_back(pid);
        }
    }
    return out;
}

bool any_alive(PROCESS_OPS& ops, const std::vector<int>& pids) {
    for (int pid : pids) {
        if (pid > 0 && ops.process_alive(pid)) return true;
    }
    return false;
}

class SYSTEM_PROCESS_OPS : public PROCESS_OPS {
  public:
    void list_descendants(std::vector<int>& out) override { ::list_descendants(getpid(), out); }
    bool any_child_exists(const std::vector<int>& pids) override {
        return ::any_child_exists(pids);
    }
    bool process_alive(int pid) override { return ::process_alive(pid); }
    void send_signal(int pid, int sig) override { send(pid, sig); }
    void sleep_seconds(double seconds) override { ::sleep_seconds(seconds); }
};

}  // namespace

void pause_or_resume_process(int pid, bool resume) {
    send(pid, resume ? SIGCONT : SIGSTOP);
}

void pause_or_resume_descendants(bool resume) {
    std::vector<int> descendants;
    list_descendants(getpid(), descendants);
    for (int pid : descendants) pause_or_resume_process(pid, resume);
}

void terminate_processes(const std::vector<int>& pids) {
    for (int pid : pids) send(pid, SIGTERM);
}

bool any_child_exists(const std::vector<int>& pids) {
    for (int pid : pids) {
        if (pid <= 0) continue;
        int status;
        if (waitpid(pid, &status, WNOHANG) >= 0) return true;
    }
    return false;
}

PROCESS_OPS& system_process_ops() {
    static SYSTEM_PROCESS_OPS ops;
    return ops;
}

void terminate_descendants(int child_pid, PROCESS_OPS& ops) {
    std::vector<int> descendants;
    ops.list_descendants(descendants);
    if (child_pid <= 0) {
        signal_all(ops, descendants, SIGTERM);
        return;
    }
    ops.send_signal(child_pid, SIGTERM);
    // The child is waited for even when the table could not be read and the
    // list came back empty.
    const std::vector<int> child{child_pid};
    std::vector<int> waited = merge_unique({&descendants, &child});
    for (int i = 0; i < GRACE_CHECKS; i++) {
        if (!ops.any_child_exists(waited)) return;
        ops.sleep_seconds(1.0);
    }
    signal_all(ops, descendants, SIGTERM);
    std::vector<int> later;
    ops.list_descendants(later);
    signal_all(ops, later, SIGTERM);

    std::vector<int> settling = merge_unique({&descendants, &later});
    settling.erase(std::remove(settling.begin(), settling.end(), child_pid), settling.end());
    for (int i = 0; i < SETTLE_CHECKS && any_alive(ops, settling); i++) {
        ops.sleep_seconds(SETTLE_PAUSE);
    }

    // Whatever is still there ignored SIGTERM: kill it, the child first, then
    // every process that was or is a descendant.
    std::vector<int> now;
    ops.list_descendants(now);
    for (int pid : merge_unique({&child, &descendants, &later, &now})) {
        if (pid > 0 && ops.process_alive(pid)) ops.send_signal(pid, SIGKILL);
    }
}

void terminate_descendants(int child_pid) {
    terminate_descendants(child_pid, system_process_ops());
}

int terminate_descendants_from_handler() {
    // Static: the handler may run on a small stack.
    static int32_t descendants[4096];
    int n = list_descendants_raw(static_cast<int32_t>(raw::getpid()), descendants,
                                 sizeof descendants / sizeof descendants[0]);
    for (int i = 0; i < n; i++) raw::kill(descendants[i], SIGTERM);
    return n;
}

namespace {

bool in(const std::vector<int>& ids, int id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

ENDING_MEMBER ending_member(const PROCESS_INFO& p) {
    ENDING_MEMBER m;
    m.pid = p.id;
    m.start_time = p.start_time;
    m.parent_pid = p.parent_id;
    size_t len = strnlen(p.command, sizeof m.command - 1);
    memcpy(m.command, p.command, len);
    m.command[len] = 0;
    return m;
}

// The processes of groups and sessions that this process started, found in
// its own tree or anywhere on the machine.
GROUP_ENDING_WORLD::GROUP_ENDING_WORLD(const std::vector<STARTED_PROCESS>& l, bool own,
                                   END_SCOPE s, const std::vector<int32_t>& spared)
: leaders(l), own_descendants(own), scope(s), spare(spared) {
if (scope == END_OWN_TREE && !is_subreaper()) scope = END_ANYWHERE;
}

double GROUP_ENDING_WORLD::now() {
return monotonic_time();
}

void GROUP_ENDING_WORLD::pause_until(double t) {
sleep_seconds(t - monotonic_time());
}

void GROUP_ENDING_WORLD::find(std::vector<ENDING_MEMBER>& out) {
    PROCESS_TABLE table;
    if (scope == END_OWN_TREE) {
        build_tree_table(getpid(), table);
    } else {
        // An entry that does not parse is left out; the rest still counts.
        (void)build_process_table(table);
    }
    groups.clear();
    std::vector<const STARTED_PROCESS*> valid;
    for (const STARTED_PROCESS& l : leaders) {
        // Without its start time a leader cannot be told from whatever
        // holds its id now: it names nothing.
        if (l.pid <= 0 || l.start_time == 0) continue;
        auto it = table.find(l.pid);
        // The id belongs to a newer process: it was free, so nothing of
        // the leader's group or session was left.
        if (it != table.end() && it->second.start_time != l.start_time) continue;
        // Outside this process's tree the table does not look: a leader
        // collected here (a daemon that ended) leaves its id free, and
        // the process that has it now may lead a group of its own.
        PROCESS_INFO now;
        if (it == table.end() && scope == END_OWN_TREE && read_process_info(l.pid, now) &&
            now.start_time != l.start_time) {
            continue;
        }
        groups.push_back(l.pid);
        valid.push_back(&l);
    }
    std::vector<int> found;
    // A leader that has not yet made its own session is found by its id.
    for (const STARTED_PROCESS* l : valid) {
        if (table.count(l->pid)) found.push_back(l->pid);
    }
    for (auto& [id, p] : table) {
        if (in(found, id)) continue;
        for (const STARTED_PROCESS* l : valid) {
            if ((p.group_id == l->pid || p.session_id == l->pid) &&
                p.start_time >= l->start_time) {
                found.push_back(id);
                break;
            }
        }
    }
    size_t roots = found.size();
    for (size_t i = 0; i < roots; i++) list_descendants(table, found[i], found);
    if (own_descendants) list_descendants(table, getpid(), found);
    for (int id : found) {
        const PROCESS_INFO& p = table[id];
        if (id == getpid() || p.state == 'Z' || p.state == 'X') continue;
        if (std::find(spare.begin(), spare.end(), id) != spare.end()) continue;
        group_of[id] = p.group_id;
        out.push_back(ending_member(p));
    }
}

bool GROUP_ENDING_WORLD::alive(const ENDING_MEMBER& m) {
    COLLECTED_CHILD c;
    if (wait4(m.pid, &c.status, WNOHANG | __WNOTHREAD, &c.usage) == m.pid) {
        c.pid = m.pid;
        collected.push_back(c);
        return false;
    }
    PROCESS_INFO info;
    if (!read_process_info(m.pid, info) || info.start_time != m.start_time) return false;
    return info.state != 'Z' && info.state != 'X';
}

void GROUP_ENDING_WORLD::begin_phase(int sig) {
    for (int g : groups) kill(-g, sig);
    first_groups = groups;
}

void GROUP_ENDING_WORLD::send(const ENDING_MEMBER& m, int sig, bool in_first_round) {
    // The group signal of the phase has reached it already.
    if (in_first_round && in(first_groups, group_of[m.pid])) return;
    ::send(m.pid, sig);
}

ENDING end_process_groups(const std::vector<STARTED_PROCESS>& leaders, bool own_descendants,
                          double grace, END_SCOPE scope, const std::vector<int32_t>& spare) {
    ENDING ending;
    if (leaders.empty() && !own_descendants) return ending;
    GROUP_ENDING_WORLD world(leaders, own_descendants, scope, spare);
    ENDING_TIMES times;
    times.grace = grace;
    static_cast<ENDING_COUNTS&>(ending) = run_ending(world, times);
    ending.collected = std::move(world.collected);
    return ending;
}

void reap_orphans(const std::vector<int>& keep, std::vector<COLLECTED_CHILD>* collected) {
    // Bounded: a task that forks faster than this collects is met again at
    // the next call.
    for (int i = 0; i < 1000; i++) {
        siginfo_t info = {};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WNOTHREAD) != 0) return;
        if (info.si_pid == 0 || in(keep, info.si_pid)) return;
        COLLECTED_CHILD c;
        c.pid = info.si_pid;
        // Read while it is a zombie: once collected its entry is gone.
        PROCESS_INFO p;
        if (collected && read_process_info(c.pid, p)) c.session = p.session_id;
        if (wait4(c.pid, &c.status, WNOHANG | __WNOTHREAD, &c.usage) == c.pid && collected) {
            collected->push_back(c);
        }
    }
}

std::string current_boot_id() {
    // Under /proc a file's size reads as 0: read it as it comes.
    int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    char buf[64];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    std::string id(buf, n > 0 ? static_cast<size_t>(n) : 0);
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
}

int become_subreaper() {
    return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0 ? 0 : RC_SIGNAL_OP;
}

bool is_subreaper() {
    int on = 0;
    return prctl(PR_GET_CHILD_SUBREAPER, &on, 0, 0, 0) == 0 && on != 0;
}

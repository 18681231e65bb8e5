#include "runtime/proc/process_control.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <initializer_list>
#include <set>

#include "runtime/proc/process_table.h"
#include "runtime/sys/sys_utils.h"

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

namespace {

// The system calls, with "descendants" meaning those of one process.
class TREE_PROCESS_OPS : public SYSTEM_PROCESS_OPS {
  public:
    explicit TREE_PROCESS_OPS(int root) : root_(root) {}
    void list_descendants(std::vector<int>& out) override { ::list_descendants(root_, out); }

  private:
    int root_;
};

}  // namespace

void terminate_process_tree(int pid) {
    if (pid <= 0) return;
    TREE_PROCESS_OPS ops(pid);
    terminate_descendants(pid, ops);
}

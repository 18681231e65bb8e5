// The helper child of the process tests: a chain of real processes that
// burn CPU, ignore SIGTERM or wait, as a test asks.
#include "runtime/proc/process_control_testutil.h"

#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>

namespace {

// A test calls start_chain, which turns the options into six string arguments and starts the
// registered "proc" helper. The helper forks itself into a line of processes, and each one sets
// itself up, burns its CPU time, writes its ready line and then lives until its input ends.
// start_chain gathers those lines and rebuilds the order from the parent links; the all_ checks
// then read the states of the pids.
double cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The zero timeout keeps the caller spinning instead of sleeping. Pending input is eaten one byte
// a call; end of input or a read error counts as ended.
bool input_ended() {
    pollfd p = {STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char c;
    return read(STDIN_FILENO, &c, 1) <= 0;
}

// Runs in signal context, so it uses write, which is async-signal-safe, and no stdio.
void note_term(int) {
    static const char text[] = "TERM\n";
    ssize_t n = write(STDOUT_FILENO, text, sizeof text - 1);
    (void)n;
}

// Arguments: name ("-" for none), nice, burn, levels, ignore_term (0 or 1),
// own_session (0 or 1).
int proc_helper(const std::vector<std::string>& args) {
    if (args.size() != 6) return 2;
    // Before the fork, so that the descendants inherit the new session and group.
    if (args[5] == "1") setsid();
    int levels = std::stoi(args[3]);
    // Each parent leaves the loop after one fork and only the child goes on: with levels 3 the
    // root forks at 3, its child at 2, and the grandchild stops at 1.
    while (levels > 1) {
        pid_t pid = fork();
        if (pid < 0) _exit(3);
        if (pid > 0) break;
        levels--;
    }
    if (args[0] != "-") prctl(PR_SET_NAME, args[0].c_str());
    if (std::stoi(args[1]) != 0 && nice(std::stoi(args[1])) < 0) _exit(4);
    // Installed before the ready line, so a SIGTERM sent after it meets the handler.
    if (args[4] == "1") {
        struct sigaction sa = {};
        sa.sa_handler = note_term;
        sa.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &sa, nullptr);
    }
    double burn = std::stod(args[2]);
    while (burn > 0 && cpu_seconds() < burn) {
    }
    char line[64];
    int n = snprintf(line, sizeof line, "ready %d\n", static_cast<int>(getpid()));
    if (write(STDOUT_FILENO, line, n) != n) _exit(5);
    if (burn < 0) {
        while (!input_ended()) {
        }
    } else {
        char c;
        while (read(STDIN_FILENO, &c, 1) != 0) {
        }
    }
    _exit(0);
}

HELPER_REGISTRATION proc_registration("proc", proc_helper);

}  // namespace

PROC_CHAIN start_chain(const PROC_HELPER_OPTIONS& o, double seconds) {
    PROC_CHAIN chain;
    std::ostringstream burn;
    burn << o.burn;
    chain.root = start_helper(
        "proc", {o.name.empty() ? "-" : o.name, std::to_string(o.nice), burn.str(),
                 std::to_string(o.levels), o.ignore_term ? "1" : "0", o.own_session ? "1" : "0"});
    if (chain.root.pid <= 0) return chain;
    // Members report in any order; a child is forked before its parent
    // burns, so the chain order comes from the parent links, not the lines.
    std::vector<int> ready;
    // One deadline covers all the lines, not seconds for each.
    double deadline = monotonic_seconds() + seconds;
    while (static_cast<int>(ready.size()) < o.levels) {
        std::string line = read_line(chain.root.from_child, deadline - monotonic_seconds());
        if (line.empty()) break;
        if (line.rfind("ready ", 0) == 0) ready.push_back(std::stoi(line.substr(6)));
    }
    int next = chain.root.pid;
    while (next != 0) {
        chain.pids.push_back(next);
        int parent = next;
        next = 0;
        for (int pid : ready) {
            if (process_parent(pid) == parent) next = pid;
        }
    }
    // The root was added without a check; with no line read, this drops it too.
    if (static_cast<int>(ready.size()) < o.levels) chain.pids.resize(ready.size());
    return chain;
}

// True for an empty list, as are the two checks below.
bool all_stopped(const std::vector<int>& pids) {
    for (int pid : pids) {
        if (process_state(pid) != 'T') return false;
    }
    return true;
}

bool all_running(const std::vector<int>& pids) {
    for (int pid : pids) {
        char s = process_state(pid);
        if (s != 'R' && s != 'S') return false;
    }
    return true;
}

bool all_gone(const std::vector<int>& pids) {
    for (int pid : pids) {
        if (!process_gone(pid)) return false;
    }
    return true;
}

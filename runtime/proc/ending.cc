// The ending policy over an ENDING_WORLD: SIGTERM, the grace, SIGKILL,
// the processes started meanwhile, and the ending's one line.
#include "runtime/proc/ending.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace {

// Ends a set of processes in two phases and reports the outcome as counts and as one line of text.
// PLAN reaches the processes and the clock through the ENDING_WORLD it is given, and remembers
// each process it finds in a map. Both phases signal newcomers through found_newcomers and wait in
// wait_for_all; the SIGKILL phase follows only when the first wait runs out with members alive.
// The tally then separates members started by other members from the roots, and describe_ending
// words the resulting counts. The member arrays must be sorted by pid, since parents are found by
// binary search.
class PLAN {
  public:
    PLAN(ENDING_WORLD& w, const ENDING_TIMES& t) : world(w), times(t) {}

    ENDING_COUNTS run() {
        world.begin_phase(SIGTERM);
        found_newcomers(SIGTERM, counts.terminated, true);
        if (wait_for_all(times.grace, SIGTERM, counts.terminated)) {
            std::vector<int32_t> alive = alive_members();
            // Survivors are counted in killed as well as in terminated. The wait below adds
            // processes first found during the SIGKILL phase, and those count in killed alone.
            counts.killed = static_cast<int>(alive.size());
            world.begin_phase(SIGKILL);
            for (int32_t pid : alive) {
                members[pid].killed = true;
                world.send(members[pid].m, SIGKILL, true);
            }
            if (wait_for_all(times.kill, SIGKILL, counts.killed)) {
                counts.left = static_cast<int>(alive_members().size());
            }
        }
        tally();
        return counts;
    }

  private:
    struct SEEN {
        ENDING_MEMBER m;
        bool terminated = false;  // counted in terminated (found before the SIGKILL)
        bool killed = false;
    };
    ENDING_WORLD& world;
    ENDING_TIMES times;
    ENDING_COUNTS counts;
    // The ascending order of the keys is what gives tally an array sorted by pid, as
    // started_by_member needs.
    std::map<int32_t, SEEN> members;  // every process found so far

    // Signals what was not found before; each one counts once.
    void found_newcomers(int sig, int& count, bool first_round) {
        std::vector<ENDING_MEMBER> now;
        world.find(now);
        for (const ENDING_MEMBER& m : now) {
            auto it = members.find(m.pid);
            // An id seen before but with another start time is a new process.
            if (it != members.end() && it->second.m.start_time == m.start_time) continue;
            // When an id was reused, the new process takes over the entry of the old one, while
            // the old one stays in the count.
            SEEN& s = members[m.pid];
            s = SEEN();
            s.m = m;
            s.terminated = sig == SIGTERM;
            s.killed = sig == SIGKILL;
            count++;
            world.send(m, sig, first_round);
            // A stopped process does not act on SIGTERM until it is continued. SIGKILL needs no
            // such help.
            if (sig == SIGTERM) world.send(m, SIGCONT, first_round);
        }
    }

    std::vector<int32_t> alive_members() {
        std::vector<int32_t> alive;
        for (const auto& [pid, s] : members) {
            if (world.alive(s.m)) alive.push_back(pid);
        }
        return alive;
    }

    // Up to seconds for every member to go, looking for new ones now and
    // then and once more whenever all seem gone: false when all went.
    bool wait_for_all(double seconds, int sig, int& count) {
        double start = world.now();
        double end = start + seconds;
        double rescan = start + times.rescan;
        for (;;) {
            // A world that is done also yields false, so run then skips the SIGKILL phase, or the
            // count of those left.
            if (world.done()) return false;
            double now = world.now();
            bool none = alive_members().empty();
            // A member may have started another just before it ended, so an empty list is believed
            // only after a fresh search. The deadline forces a last search too; a process first
            // found by it gets SIGTERM and, if still alive, SIGKILL with no grace between.
            if (none || now >= rescan || now >= end) {
                found_newcomers(sig, count, false);
                if (alive_members().empty()) return false;
                if (now >= end) return true;
                // Counted from the end of the search, so that a slow one is not followed at once
                // by the next.
                rescan = world.now() + times.rescan;
            }
            // The pause is cut at the deadline: with a check of 0.5 and an end at 10, a pause
            // begun at 9.8 lasts until 10, not 10.3.
            world.pause_until(std::min(world.now() + times.check, end));
        }
    }

    void tally() {
        const int n = static_cast<int>(members.size());
        if (n == 0) return;
        std::vector<ENDING_MEMBER> all;
        std::unique_ptr<bool[]> terminated(new bool[n]);
        std::unique_ptr<bool[]> killed(new bool[n]);
        for (const auto& [pid, s] : members) {
            // all.size() is the index the member is about to get, so both flags must be stored
            // before the push_back.
            terminated[all.size()] = s.terminated;
            killed[all.size()] = s.killed;
            all.push_back(s.m);
        }
        counts.terminated_started = members_started(all.data(), n, terminated.get());
        counts.killed_started = members_started(all.data(), n, killed.get());
        name_members(all.data(), n, killed.get(), counts);
    }
};

// Whether member i's parent is one of the members, and not a newer process
// that got its id.
bool started_by_member(const ENDING_MEMBER* members, int n, int i) {
    const ENDING_MEMBER& m = members[i];
    if (m.parent_pid <= 0 || m.parent_pid == m.pid) return false;
    const ENDING_MEMBER* end = members + n;
    const ENDING_MEMBER* p =
        std::lower_bound(members, end, m.parent_pid,
                         [](const ENDING_MEMBER& a, int32_t pid) { return a.pid < pid; });
    // A parent that started later than its child is another process with a reused id: a child
    // started at 40 cannot come from one started at 50. Equal times are accepted.
    return p != end && p->pid == m.parent_pid && p->start_time <= m.start_time;
}

void add_command(const char* command, ENDING_COUNTS& e) {
    if (!command[0]) return;
    for (int i = 0; i < e.ncommands; i++) {
        if (strncmp(e.commands[i], command, ENDING_COMMAND_SIZE) == 0) return;
    }
    // Tested after the search for duplicates, so a repeated name does not set more_commands on a
    // full list.
    if (e.ncommands == ENDING_MAX_COMMANDS) {
        e.more_commands = true;
        return;
    }
    char* to = e.commands[e.ncommands++];
    size_t len = strnlen(command, ENDING_COMMAND_SIZE - 1);
    memcpy(to, command, len);
    to[len] = 0;
}

// A text being written into a fixed buffer, cut at its end.
struct OUT {
    char* at;
    char* end;  // the last byte, kept for the terminator
    void text(const char* s) {
        while (*s && at < end) *at++ = *s++;
        *at = 0;
    }
    // Digits come out lowest first and are written backwards: 120 is stored as 0, 2, 1. Zero still
    // yields one digit, and a negative value is written as 0.
    void number(int v) {
        char digits[12];
        int n = 0;
        unsigned u = v < 0 ? 0u : static_cast<unsigned>(v);
        do {
            digits[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u);
        while (n && at < end) *at++ = digits[--n];
        *at = 0;
    }
};

}  // namespace

int members_started(const ENDING_MEMBER* members, int n, const bool* which) {
    int started = 0;
    for (int i = 0; i < n; i++) {
        // The parent has to be among the members but need not be selected by which: a killed child
        // counts as started even if its parent ended on SIGTERM.
        if (which[i] && started_by_member(members, n, i)) started++;
    }
    return started;
}

void name_members(const ENDING_MEMBER* members, int n, const bool* which, ENDING_COUNTS& e) {
    // The processes that did not end are named by what the author started,
    // not by the commands those ran.
    bool any = false;
    for (int i = 0; i < n; i++) {
        if (which[i] && !started_by_member(members, n, i)) {
            add_command(members[i].command, e);
            any = true;
        }
    }
    // Reached when every selected process was started by another member, for example when a shell
    // ended on SIGTERM and its child did not; the child's command is then named.
    for (int i = 0; i < n && !any; i++) {
        if (which[i]) add_command(members[i].command, e);
    }
}

size_t describe_ending(const ENDING_COUNTS& e, char* buffer, size_t size) {
    if (size == 0) return 0;
    OUT out{buffer, buffer + size - 1};
    *out.at = 0;
    // With 3 terminated, 2 of them started by a member, this gives "SIGTERM to 1 process and 2 it
    // started". Without any root the plain total is written.
    const int roots = e.terminated - e.terminated_started;
    const bool tree = roots > 0 && e.terminated_started > 0;
    const int first = roots > 0 ? roots : e.terminated;
    out.text("SIGTERM to ");
    out.number(first);
    out.text(first == 1 ? " process" : " processes");
    if (tree) {
        out.text(" and ");
        out.number(e.terminated_started);
        out.text(roots == 1 ? " it started" : " they started");
    }
    if (e.killed) {
        const int killed_roots = e.killed - e.killed_started;
        out.text(", SIGKILL to ");
        // If the one process killed was a started one, the text goes on ", SIGKILL to 1 it started
        // that did not end on it (solver)".
        if (killed_roots > 0 || !tree) {
            out.number(killed_roots > 0 ? killed_roots : e.killed);
        } else {
            out.number(e.killed_started);
            out.text(roots == 1 ? " it started" : " they started");
        }
        out.text(" that did not end on it");
        if (e.ncommands) {
            out.text(" (");
            for (int i = 0; i < e.ncommands; i++) {
                if (i) out.text(", ");
                out.text(e.commands[i]);
            }
            if (e.more_commands) out.text(", ...");
            out.text(")");
        }
        // The commands in the parentheses belong to the roots, so the killed processes they
        // started are added after them.
        if (killed_roots > 0 && e.killed_started > 0) {
            out.text(" and ");
            out.number(e.killed_started);
            out.text(killed_roots == 1 ? " it started" : " they started");
        }
    }
    if (e.left) {
        out.text(", ");
        out.number(e.left);
        out.text(" still there");
    }
    // The length leaves out the terminator and is at most size - 1, also when the text was cut.
    return static_cast<size_t>(out.at - buffer);
}

ENDING_COUNTS run_ending(ENDING_WORLD& world, const ENDING_TIMES& times) {
    return PLAN(world, times).run();
}

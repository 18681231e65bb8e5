#include "runtime/proc/ending.h"

#include <algorithm>
#include <csignal>
#include <map>

namespace {

class PLAN {
  public:
    PLAN(ENDING_WORLD& w, const ENDING_TIMES& t) : world(w), times(t) {}

    ENDING_COUNTS run() {
        world.begin_phase(SIGTERM);
        found_newcomers(SIGTERM, counts.terminated, true);
        if (!wait_for_all(times.grace, SIGTERM, counts.terminated)) return counts;
        std::vector<int32_t> alive = alive_members();
        counts.killed = static_cast<int>(alive.size());
        world.begin_phase(SIGKILL);
        for (int32_t pid : alive) world.send(members[pid], SIGKILL, true);
        if (!wait_for_all(times.kill, SIGKILL, counts.killed)) return counts;
        counts.left = static_cast<int>(alive_members().size());
        return counts;
    }

  private:
    ENDING_WORLD& world;
    ENDING_TIMES times;
    ENDING_COUNTS counts;
    std::map<int32_t, ENDING_MEMBER> members;  // every process found so far

    // Signals what was not found before; each one counts once.
    void found_newcomers(int sig, int& count, bool first_round) {
        std::vector<ENDING_MEMBER> now;
        world.find(now);
        for (const ENDING_MEMBER& m : now) {
            auto it = members.find(m.pid);
            // An id seen before but with another start time is a new process.
            if (it != members.end() && it->second.start_time == m.start_time) continue;
            members[m.pid] = m;
            count++;
            world.send(m, sig, first_round);
            if (sig == SIGTERM) world.send(m, SIGCONT, first_round);
        }
    }

    std::vector<int32_t> alive_members() {
        std::vector<int32_t> alive;
        for (const auto& [pid, m] : members) {
            if (world.alive(m)) alive.push_back(pid);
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
            if (world.done()) return false;
            double now = world.now();
            bool none = alive_members().empty();
            if (none || now >= rescan || now >= end) {
                found_newcomers(sig, count, false);
                if (alive_members().empty()) return false;
                if (now >= end) return true;
                rescan = world.now() + times.rescan;
            }
            world.pause_until(std::min(world.now() + times.check, end));
        }
    }
};

}  // namespace

ENDING_COUNTS run_ending(ENDING_WORLD& world, const ENDING_TIMES& times) {
    return PLAN(world, times).run();
}

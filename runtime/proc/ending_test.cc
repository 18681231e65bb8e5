#include "runtime/proc/ending.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <string>
#include <vector>

namespace {

// A scripted machine: processes that end some seconds after SIGTERM (or
// never, or only on SIGKILL), that appear at a given time, and a clock that
// moves only when the ending pauses.
struct FAKE_PROCESS {
    int32_t pid = 0;
    uint64_t start_time = 1;
    double appears = 0;        // when it is there to be found
    double term_takes = 0;     // seconds from SIGTERM to its end; < 0: ignores it
    double ended_at = -1;      // -1 while it runs
    double term_at = -1;
    std::vector<int> signals;  // what it was sent, in order
};

FAKE_PROCESS proc(int32_t pid) {
    FAKE_PROCESS p;
    p.pid = pid;
    return p;
}

class FAKE_WORLD : public ENDING_WORLD {
  public:
    double clock = 100;
    std::vector<FAKE_PROCESS> procs;
    std::vector<std::pair<double, int>> phases;  // (time, sig)
    int pauses = 0;

    double now() override { return clock; }
    void pause_until(double t) override {
        pauses++;
        ASSERT_GT(t, clock - 1e-9);
        clock = t;
        for (FAKE_PROCESS& p : procs) {
            if (p.ended_at < 0 && p.term_at >= 0 && p.term_takes >= 0 &&
                clock >= p.term_at + p.term_takes) {
                p.ended_at = clock;
            }
        }
    }
    void find(std::vector<ENDING_MEMBER>& out) override {
        for (const FAKE_PROCESS& p : procs) {
            if (p.ended_at < 0 && clock >= p.appears) out.push_back({p.pid, p.start_time});
        }
    }
    FAKE_PROCESS* get(const ENDING_MEMBER& m) {
        for (FAKE_PROCESS& p : procs) {
            if (p.pid == m.pid && p.start_time == m.start_time) return &p;
        }
        return nullptr;
    }
    bool alive(const ENDING_MEMBER& m) override {
        FAKE_PROCESS* p = get(m);
        return p && p->ended_at < 0;
    }
    void begin_phase(int sig) override { phases.push_back({clock, sig}); }
    void send(const ENDING_MEMBER& m, int sig, bool) override {
        FAKE_PROCESS* p = get(m);
        ASSERT_NE(p, nullptr) << "a process that was never found was signalled";
        p->signals.push_back(sig);
        if (sig == SIGTERM && p->term_at < 0) p->term_at = clock;
        if (sig == SIGKILL && p->ended_at < 0) p->ended_at = clock;
    }
};

TEST(Ending, ObedientProcessesEndWithinTheirTimeAndNothingIsKilled) {
    FAKE_WORLD w;
    w.procs = {proc(10), proc(11)};
    w.procs[0].term_takes = 0.3;
    w.procs[1].term_takes = 0.01;
    ENDING_TIMES times;
    ENDING_COUNTS c = run_ending(w, times);
    EXPECT_EQ(c.terminated, 2);
    EXPECT_EQ(c.killed, 0);
    EXPECT_EQ(c.left, 0);
    // Done as soon as the slower one went, not at the end of the grace.
    EXPECT_LT(w.clock - 100, 0.3 + 2 * times.check);
    for (const FAKE_PROCESS& p : w.procs) {
        EXPECT_EQ(p.signals, (std::vector<int>{SIGTERM, SIGCONT})) << p.pid;
    }
}

TEST(Ending, WhatIgnoresSigtermIsKilledAtTheEndOfTheGraceOnly) {
    FAKE_WORLD w;
    w.procs = {proc(10), proc(11)};
    w.procs[0].term_takes = -1;
    w.procs[1].term_takes = 0.2;
    ENDING_TIMES times;
    times.grace = 10;
    ENDING_COUNTS c = run_ending(w, times);
    EXPECT_EQ(c.terminated, 2);
    EXPECT_EQ(c.killed, 1);
    EXPECT_EQ(c.left, 0);
    ASSERT_EQ(w.phases.size(), 2u);
    EXPECT_EQ(w.phases[1].second, SIGKILL);
    EXPECT_NEAR(w.phases[1].first - 100, 10, 1e-6);
    EXPECT_EQ(w.procs[0].signals, (std::vector<int>{SIGTERM, SIGCONT, SIGKILL}));
    EXPECT_EQ(w.procs[1].signals, (std::vector<int>{SIGTERM, SIGCONT}));
}

TEST(Ending, ProcessesStartedMeanwhileGetTheSameSignalsAndCountOnce) {
    FAKE_WORLD w;
    w.procs = {proc(10), proc(11), proc(12)};
    w.procs[1].appears = 100.7;  // started by the first while it ends
    w.procs[1].term_takes = 0.1;
    w.procs[2].appears = 105;  // during the grace, and deaf to SIGTERM
    w.procs[2].term_takes = -1;
    w.procs[0].term_takes = 6;
    ENDING_COUNTS c = run_ending(w, ENDING_TIMES());
    EXPECT_EQ(c.terminated, 3);
    EXPECT_EQ(c.killed, 1);
    EXPECT_EQ(w.procs[1].signals, (std::vector<int>{SIGTERM, SIGCONT}));
    EXPECT_EQ(w.procs[2].signals, (std::vector<int>{SIGTERM, SIGCONT, SIGKILL}));
}

TEST(Ending, AnIdGivenToAnotherProcessIsANewMemberAndTheOldOneIsNotSignalledAgain) {
    FAKE_WORLD w;
    w.procs = {proc(10), proc(11), proc(10)};
    w.procs[0].term_takes = 0.3;
    w.procs[1].term_takes = 1;
    w.procs[2].start_time = 2;  // the same id, given out again meanwhile
    w.procs[2].appears = 100.35;
    w.procs[2].term_takes = 0.05;
    ENDING_COUNTS c = run_ending(w, ENDING_TIMES());
    EXPECT_EQ(c.terminated, 3);
    EXPECT_EQ(w.procs[0].signals, (std::vector<int>{SIGTERM, SIGCONT}));
    EXPECT_EQ(w.procs[2].signals, (std::vector<int>{SIGTERM, SIGCONT}));
}

TEST(Ending, NothingToEndReturnsAtOnceAndAWorldThatIsDoneStopsTheWait) {
    FAKE_WORLD empty;
    ENDING_COUNTS c = run_ending(empty, ENDING_TIMES());
    EXPECT_EQ(c.terminated, 0);
    EXPECT_EQ(empty.clock, 100);

    struct DONE_WORLD : FAKE_WORLD {
        bool done() override { return clock >= 101; }
    } done;
    done.procs = {proc(10)};
    done.procs[0].term_takes = -1;
    c = run_ending(done, ENDING_TIMES());
    EXPECT_EQ(c.killed, 0);
    EXPECT_NEAR(done.clock, 101, 0.1);
}

TEST(Ending, WhatSurvivesSigkillIsCountedAsLeft) {
    struct STUBBORN : FAKE_WORLD {
        void send(const ENDING_MEMBER& m, int sig, bool first) override {
            if (sig != SIGKILL) FAKE_WORLD::send(m, sig, first);
        }
    } w;
    w.procs = {proc(10)};
    w.procs[0].term_takes = -1;
    ENDING_TIMES times;
    times.grace = 2;
    ENDING_COUNTS c = run_ending(w, times);
    EXPECT_EQ(c.killed, 1);
    EXPECT_EQ(c.left, 1);
    EXPECT_NEAR(w.clock - 100, times.grace + times.kill, 1e-6);
}

}  // namespace

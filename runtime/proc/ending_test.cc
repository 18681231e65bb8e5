// The ending policy against a scripted machine and a fast clock.
#include "runtime/proc/ending.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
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
    double lives = -1;  // seconds from its appearance to its own end; < 0: forever
    int32_t parent = 0;
    const char* command = "";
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
            if (p.ended_at < 0 && p.lives >= 0 && clock >= p.appears + p.lives) p.ended_at = clock;
        }
    }
    void find(std::vector<ENDING_MEMBER>& out) override {
        for (const FAKE_PROCESS& p : procs) {
            if (p.ended_at >= 0 || clock < p.appears) continue;
            ENDING_MEMBER m;
            m.pid = p.pid;
            m.start_time = p.start_time;
            m.parent_pid = p.parent;
            snprintf(m.command, sizeof m.command, "%s", p.command);
            out.push_back(m);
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

// A script that ignores SIGTERM and runs a command each second, each
// ignoring it too (as its children inherit) and ending by itself: one
// process and what it started, not a dozen processes of their own.
TEST(Ending, AStubbornScriptReadsAsOneProcessAndTheCommandsItStarted) {
    FAKE_WORLD w;
    FAKE_PROCESS script = proc(10);
    script.term_takes = -1;
    script.command = "monitor.sh";
    w.procs = {script};
    for (int i = 0; i < 11; i++) {
        FAKE_PROCESS command = proc(11 + i);
        command.start_time = 2 + static_cast<uint64_t>(i);
        command.appears = 100 + i;
        command.lives = 1;
        command.term_takes = -1;
        command.parent = 10;
        command.command = "sleep";
        w.procs.push_back(command);
    }
    // An orphan of the job's (its parent has gone) is a process of its own.
    FAKE_PROCESS orphan = proc(50);
    orphan.parent = 1;
    orphan.command = "worker";
    w.procs.push_back(orphan);
    ENDING_COUNTS c = run_ending(w, ENDING_TIMES());
    EXPECT_EQ(c.terminated, 13);
    EXPECT_EQ(c.terminated_started, 11);
    // The script, and the command it ran at the end of the grace.
    EXPECT_EQ(c.killed, 2);
    EXPECT_EQ(c.killed_started, 1);
    char text[256];
    describe_ending(c, text, sizeof text);
    EXPECT_STREQ(text,
                 "SIGTERM to 2 processes and 11 they started, SIGKILL to 1 that did not end on it "
                 "(monitor.sh) and 1 it started");
}

TEST(Ending, TheLineSaysWhatWasSignalledAndNamesWhatDidNotEnd) {
    struct CASE {
        int terminated, terminated_started, killed, killed_started, left;
        const char* commands;  // named, blank-separated; "+" for more than kept
        const char* text;
    } cases[] = {
        {1, 0, 0, 0, 0, "", "SIGTERM to 1 process"},
        {200, 0, 0, 0, 0, "", "SIGTERM to 200 processes"},
        {5, 4, 0, 0, 0, "", "SIGTERM to 1 process and 4 it started"},
        {1, 0, 1, 0, 0, "solver",
         "SIGTERM to 1 process, SIGKILL to 1 that did not end on it (solver)"},
        // The script ended on SIGTERM; a worker it started did not.
        {3, 2, 1, 1, 0, "worker",
         "SIGTERM to 1 process and 2 it started, SIGKILL to 1 it started that did not end on it "
         "(worker)"},
        {6, 1, 6, 1, 2, "a b c d +",
         "SIGTERM to 5 processes and 1 they started, SIGKILL to 5 that did not end on it (a, b, "
         "c, d, ...) and 1 they started, 2 still there"},
        // Started by one another in a ring (ids given out again): the
        // count stays whole.
        {2, 2, 0, 0, 0, "", "SIGTERM to 2 processes"},
    };
    for (const CASE& c : cases) {
        ENDING_COUNTS e;
        e.terminated = c.terminated;
        e.terminated_started = c.terminated_started;
        e.killed = c.killed;
        e.killed_started = c.killed_started;
        e.left = c.left;
        std::istringstream names(c.commands);
        for (std::string name; names >> name;) {
            if (name == "+") {
                e.more_commands = true;
            } else {
                snprintf(e.commands[e.ncommands++], ENDING_COMMAND_SIZE, "%s", name.c_str());
            }
        }
        char text[256];
        size_t n = describe_ending(e, text, sizeof text);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(n, strlen(c.text));
        // Cut, never overrun.
        char small[12];
        describe_ending(e, small, sizeof small);
        EXPECT_EQ(std::string(small), std::string(c.text).substr(0, 11));
    }
}

TEST(Ending, AParentNewerThanItsChildIsAnotherProcessThatGotTheId) {
    ENDING_MEMBER m[3];
    m[0].pid = 10;
    m[0].start_time = 500;  // came after the child: not its parent
    m[1].pid = 11;
    m[1].start_time = 400;
    m[1].parent_pid = 10;
    m[2].pid = 12;
    m[2].start_time = 600;
    m[2].parent_pid = 10;
    const bool all[3] = {true, true, true};
    EXPECT_EQ(members_started(m, 3, all), 1);
    const bool first_two[3] = {true, true, false};
    EXPECT_EQ(members_started(m, 3, first_two), 0);
}

}  // namespace

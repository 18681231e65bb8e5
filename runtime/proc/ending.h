// How processes are ended: SIGTERM, with SIGCONT right after it so that a
// stopped process runs its handler; a grace period in which those found
// meanwhile get the same; then SIGKILL to what is left, and a short wait
// for it to take effect. The policy alone: where the processes are found
// and how they are signalled is the world's (ENDING_WORLD), so that an
// ending runs against a scripted world and a scripted clock in tests.
#pragma once

#include <cstdint>
#include <vector>

// One process an ending is about, named by its id and its start time: by
// the time it is signalled again its id may have been given to another.
struct ENDING_MEMBER {
    int32_t pid = 0;
    uint64_t start_time = 0;
};

class ENDING_WORLD {
  public:
    virtual ~ENDING_WORLD() = default;
    virtual double now() = 0;
    // Sleeps until t, or less when the world knows that something ended.
    virtual void pause_until(double t) = 0;
    // The living processes to end, as they are now.
    virtual void find(std::vector<ENDING_MEMBER>& out) = 0;
    // The member still runs; a member that is an ended child of this
    // process is collected here.
    virtual bool alive(const ENDING_MEMBER& m) = 0;
    // At the start of each phase (SIGTERM, then SIGKILL), before the
    // members: what the world signals whole (process groups, a namespace).
    virtual void begin_phase(int /*sig*/) {}
    // sig to one member; in_first_round when it was found before its phase
    // began (so that begin_phase may have reached it already).
    virtual void send(const ENDING_MEMBER& m, int sig, bool in_first_round) = 0;
    // True when the world knows that nothing is left, without looking.
    virtual bool done() { return false; }
};

struct ENDING_TIMES {
    double grace = 10;     // for SIGTERM to take effect
    double check = 0.05;   // between looks at whether the members have gone
    double rescan = 0.5;   // between looks for members started meanwhile
    double kill = 1.0;     // for SIGKILL to take effect
};

// What one ending did, for the caller's one log line; each process counts
// once, however often it was signalled.
struct ENDING_COUNTS {
    int terminated = 0;  // processes sent SIGTERM
    int killed = 0;      // of those, still there after the grace period: SIGKILL
    int left = 0;        // still there even after SIGKILL
};

ENDING_COUNTS run_ending(ENDING_WORLD& world, const ENDING_TIMES& times);

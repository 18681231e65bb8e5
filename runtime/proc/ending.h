// How processes are ended: SIGTERM, with SIGCONT right after it so that a
// stopped process runs its handler; a grace period in which those found
// meanwhile get the same; then SIGKILL to what is left, and a short wait
// for it to take effect. The policy alone: where the processes are found
// and how they are signalled is the world's (ENDING_WORLD), so that an
// ending runs against a scripted world and a scripted clock in tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The command name the kernel gives a process (its comm: at most 15
// characters), terminator included.
constexpr int ENDING_COMMAND_SIZE = 16;

// One process an ending is about, named by its id and its start time: by
// the time it is signalled again its id may have been given to another.
// Its parent and command, as it was found, only say how the ending reads.
struct ENDING_MEMBER {
    int32_t pid = 0;
    uint64_t start_time = 0;
    int32_t parent_pid = 0;  // 0 when not known
    char command[ENDING_COMMAND_SIZE] = {};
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

// The commands an ending names, at most.
constexpr int ENDING_MAX_COMMANDS = 4;

// What one ending did, for the caller's one log line; each process counts
// once, however often it was signalled. Fixed storage only, so that a
// process that may not allocate (the watcher) can fill and write one.
struct ENDING_COUNTS {
    int terminated = 0;  // processes sent SIGTERM
    int killed = 0;      // of those, still there after the grace period: SIGKILL
    int left = 0;        // still there even after SIGKILL
    // Of terminated and of killed, those another member had started (its
    // parent was a member): a shell's commands, a program's workers. A
    // script that ignores SIGTERM and starts a command a second reads as
    // one process and what it started, not as a dozen of its own.
    int terminated_started = 0;
    int killed_started = 0;
    // The distinct commands of the killed that no member started, or of the
    // killed that one did when there are none such; at most
    // ENDING_MAX_COMMANDS, with more_commands set when there were more.
    char commands[ENDING_MAX_COMMANDS][ENDING_COMMAND_SIZE] = {};
    int ncommands = 0;
    bool more_commands = false;
};

ENDING_COUNTS run_ending(ENDING_WORLD& world, const ENDING_TIMES& times);

// Over members, sorted by pid, those flagged in which: how many another
// of the members started (its parent, at least as old as it); and, into e,
// the distinct commands of those no member started, or of the others when
// there are none such. Allocation-free, for the watcher too.
int members_started(const ENDING_MEMBER* members, int n, const bool* which);
void name_members(const ENDING_MEMBER* members, int n, const bool* which, ENDING_COUNTS& e);

// What the ending did, in words, into out (always terminated, cut to
// size - 1): "SIGTERM to 1 process and 11 it started, SIGKILL to 1 that did
// not end on it (monitor.sh) and 1 it started", and ", N still there".
// Allocation-free. Returns the length written.
size_t describe_ending(const ENDING_COUNTS& e, char* out, size_t size);

// Test support for the process table and process control: a helper child
// (see tools/testing/testutil.h) that names itself, lowers its priority, burns CPU and
// forks a chain of descendants, and the states of a set of processes.
#pragma once

#include <string>
#include <vector>

#include "tools/testing/testutil.h"

struct PROC_HELPER_OPTIONS {
    std::string name;          // command name to take; empty keeps the default
    int nice = 0;              // added to the priority
    double burn = 0;           // CPU seconds to use before reporting ready; < 0 spins forever
    int levels = 1;            // 2: the helper and a child; 3: also a grandchild ...
    bool ignore_term = false;  // SIGTERM only writes "TERM" on stdout
    bool own_session = false;  // the first leads a session and group of its own
};

// A chain of helper processes, the first a child of the test. Every one
// reports "ready <pid>" once it has burnt its CPU time and ends at the end of
// its input (when the test closes the pipe or ends), so that none outlives a
// failed test.
struct PROC_CHAIN {
    HELPER_CHILD root;
    std::vector<int> pids;  // in chain order: root, its child, ...
};

// Starts the chain and waits up to seconds for every member to be ready;
// pids is short when time ran out.
PROC_CHAIN start_chain(const PROC_HELPER_OPTIONS& options, double seconds);

// Every pid stopped (state T); running or sleeping (R or S); without an
// entry or a zombie.
bool all_stopped(const std::vector<int>& pids);
bool all_running(const std::vector<int>& pids);
bool all_gone(const std::vector<int>& pids);

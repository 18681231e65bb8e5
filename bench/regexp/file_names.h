// Deterministic file names of the kinds jobs leave in a slot, for the
// pattern benchmarks: task outputs, results, logs, checkpoints, the slot's
// own files and short letter runs, with numbers from a fixed LCG. They lie
// one after another in one buffer, as a directory read leaves them, so
// walking the list costs every engine the same little.
#pragma once

#include <vector>

constexpr int BENCH_NAME_COUNT = 100000;

// The names, built once.
const std::vector<const char*>& bench_file_names();

// Side-by-side timing for the peer benchmarks: the engines of one area run
// in turn, round after round (interleaved, so that a slow moment of the
// machine falls on all of them alike), pinned to one core, each round
// timing every engine once. A figure is the median of its rounds with the
// fastest beside it; a table row prints each engine's figure and its ratio
// to the first engine's (below 1: the first is faster).
#pragma once

#include <functional>
#include <string>
#include <vector>

struct PEER_FIGURE {
    double median = 0;  // seconds
    double min = 0;
};

struct PEER_ENGINE {
    std::string name;
    std::function<void()> run;  // one repetition of the work
};

// Pins the calling thread (and what it starts) to one core, the last one
// the process may use; false when the system refuses.
bool pin_to_one_core();

// The median and the fastest of times (seconds), which it sorts.
PEER_FIGURE peer_figure(std::vector<double> times);

// rounds interleaved rounds over the engines, after one warm-up round.
std::vector<PEER_FIGURE> measure_interleaved(const std::vector<PEER_ENGINE>& engines, int rounds);

// One row: the case, then per engine "median (min)" in the unit that fits
// and, after the first, its time over the first engine's.
void print_peer_header(const std::string& area, const std::vector<PEER_ENGINE>& engines);
void print_peer_row(const std::string& what, const std::vector<PEER_ENGINE>& engines,
                    const std::vector<PEER_FIGURE>& figures);

// Seconds on the monotonic clock.
double peer_now();

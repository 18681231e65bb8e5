/*
 * Times engines against each other and prints the results as rows of a Markdown table. Each
 * engine's times are reduced to a minimum and a median, either by the interleaved loop here or by
 * a caller that did its own timing. The header and its rows need the engines in the same order,
 * because the first is the baseline of the ratio columns.
 */
#include "bench/peers/harness.h"

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <utility>

// Seconds from an arbitrary start, so just differences mean anything; processes on one machine
// share the clock.
double peer_now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

bool pin_to_one_core() {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
    // Ends as the highest-numbered core the process may use; children forked later inherit the
    // pin.
    int last = -1;
    for (int c = 0; c < CPU_SETSIZE; c++) {
        if (CPU_ISSET(c, &allowed)) last = c;
    }
    if (last < 0) return false;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(last, &one);
    return sched_setaffinity(0, sizeof one, &one) == 0;
}

std::vector<PEER_FIGURE> measure_interleaved(const std::vector<PEER_ENGINE>& engines, int rounds) {
    std::vector<std::vector<double>> times(engines.size());
    // Round -1 warms up and is not recorded: rounds = 3 runs each engine four times and keeps
    // three.
    for (int r = -1; r < rounds; r++) {
        for (size_t e = 0; e < engines.size(); e++) {
            double start = peer_now();
            engines[e].run();
            double t = peer_now() - start;
            if (r >= 0) times[e].push_back(t);
        }
    }
    std::vector<PEER_FIGURE> out;
    for (std::vector<double>& t : times) out.push_back(peer_figure(std::move(t)));
    return out;
}

PEER_FIGURE peer_figure(std::vector<double> t) {
    std::sort(t.begin(), t.end());
    PEER_FIGURE f;
    if (!t.empty()) {
        f.min = t.front();
        // An even count averages the middle two: 1, 2, 4, 9 gives 3.
        f.median = t.size() % 2 ? t[t.size() / 2] : (t[t.size() / 2 - 1] + t[t.size() / 2]) / 2;
    }
    return f;
}

namespace {

std::string seconds_text(double s) {
    char buf[32];
    if (s >= 1) {
        snprintf(buf, sizeof buf, "%.3f s", s);
    } else if (s >= 1e-3) {
        snprintf(buf, sizeof buf, "%.3f ms", s * 1e3);
    } else {
        snprintf(buf, sizeof buf, "%.2f us", s * 1e6);
    }
    return buf;
}

}  // namespace

void print_peer_header(const std::string& area, const std::vector<PEER_ENGINE>& engines) {
    printf("\n## %s\n\n| case |", area.c_str());
    for (size_t e = 0; e < engines.size(); e++) {
        printf(" %s |", engines[e].name.c_str());
        if (e > 0) printf(" %s / %s |", engines[0].name.c_str(), engines[e].name.c_str());
    }
    printf("\n|---|");
    for (size_t e = 0; e < engines.size(); e++) printf(e ? "---|---|" : "---|");
    printf("\n");
}

void print_peer_row(const std::string& what, const std::vector<PEER_ENGINE>& engines,
                    const std::vector<PEER_FIGURE>& figures) {
    printf("| %s |", what.c_str());
    for (size_t e = 0; e < engines.size() && e < figures.size(); e++) {
        printf(" %s (min %s) |", seconds_text(figures[e].median).c_str(),
               seconds_text(figures[e].min).c_str());
        if (e > 0) {
            // Above 1 means this engine beat the first: 6 ms against 3 ms prints 2.00. A zero
            // median prints 0.00 instead of dividing by zero.
            double ratio = figures[e].median > 0 ? figures[0].median / figures[e].median : 0;
            printf(" %.2f |", ratio);
        }
    }
    printf("\n");
    fflush(stdout);
}

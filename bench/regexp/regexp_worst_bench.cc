// The engine's worst cases: output patterns of at most 255 characters that
// make plain backtracking take time exponential in the name or the pattern,
// against names of up to 4096 characters, and the slowest of a few thousand
// random patterns of nested groups, alternatives and quantifiers. Each
// figure is the fastest of several runs of one regexec call (other work on
// the machine only slows a run down); the target is 10 ms for any pattern
// and name. A first table shows such patterns on short names matched by
// plain backtracking and by the engine, to show what the engine is for.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "archive/regexp/regexp.h"
#include "archive/regexp/regexp_code.h"
#include "bench/regexp/worst_cases.h"

namespace {

constexpr double TARGET_MS = 10.0;

struct TIMED {
    int result;
    double ms;
};

// The fastest of runs calls of one match, asking for the whole match as
// the output-archive step does: regexec, or with plain the backtracking
// matcher alone.
TIMED time_match(const REGEXP* r, const std::string& name, int runs, bool plain = false) {
    TIMED best{0, 1e300};
    for (int i = 0; i < runs; i++) {
        REGMATCH m[1];
        auto t0 = std::chrono::steady_clock::now();
        int rc =
            plain ? rx_backtrack(r, name.c_str(), 1, m, INT64_MAX) : regexec(r, name.c_str(), 1, m);
        auto t1 = std::chrono::steady_clock::now();
        best.result = rc;
        best.ms = std::min(best.ms, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return best;
}

}  // namespace

int main() {
    printf("Short names, by plain backtracking and by the engine (ms):\n");
    printf("%-42s %-4s %12s %12s\n", "pattern", "a's", "backtracking", "engine");
    for (const char* pattern :
         {"(a|a)+[b]", "(a|aa)+[b]", "^?^?^?^?^?^?^?^?^?^?^?^?^?^?^?^?^?^?^?^?x"}) {
        REGEXP* r = nullptr;
        if (re_comp_w(&r, pattern) != 0) continue;
        for (int n : {12, 16, 20}) {
            std::string name(static_cast<size_t>(n), 'a');
            TIMED plain = time_match(r, name, 1, true);
            TIMED engine = time_match(r, name, 3);
            printf("%-42s %-4d %12.3f %12.4f\n", pattern, n, plain.ms, engine.ms);
        }
        regexp_free(r);
    }

    const std::vector<NAMED> named = worst_named_cases();
    printf("\nNames of up to %d characters (ms, fastest of 5 runs):\n", WORST_NAME_LEN);
    printf("%-12s %8s %10s  %s\n", "case", "result", "ms", "pattern");
    double worst = 0;
    for (const NAMED& c : named) {
        REGEXP* r = nullptr;
        if (re_comp_w(&r, c.pattern.c_str()) != 0) {
            printf("%-12s does not compile\n", c.label);
            continue;
        }
        TIMED t = time_match(r, c.name, 5);
        worst = std::max(worst, t.ms);
        printf("%-12s %8d %10.4f  %.50s%s\n", c.label, t.result, t.ms, c.pattern.c_str(),
               c.pattern.size() > 50 ? "..." : "");
        regexp_free(r);
    }

    const std::string a_run(WORST_NAME_LEN, 'a');
    const std::string a_then_b = std::string(WORST_NAME_LEN - 1, 'a') + "b";
    const std::string b_then_a = "b" + std::string(WORST_NAME_LEN - 1, 'a');
    const std::string ab = repeat("ab", WORST_NAME_LEN / 2);
    const std::vector<std::pair<const char*, const std::string*>> names = {
        {"a...", &a_run}, {"a...b", &a_then_b}, {"ba...", &b_then_a}, {"abab", &ab}};
    PATTERN_SOURCE source;
    int compiled = 0;
    int over = 0;
    int errors = 0;
    // A match that fails with a code says so on standard error as well; the
    // lines are counted, not shown.
    fflush(stderr);
    int saved_stderr = dup(STDERR_FILENO);
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) dup2(null_fd, STDERR_FILENO);
    double random_worst = 0;
    std::string worst_pattern;
    const char* worst_name = "";
    for (int i = 0; i < 1000; i++) {
        std::string pattern = source.pattern();
        REGEXP* r = nullptr;
        if (re_comp_w(&r, pattern.c_str()) != 0) continue;
        compiled++;
        for (const auto& [label, name] : names) {
            TIMED t = time_match(r, *name, 1);
            if (t.ms > 1.0) t = time_match(r, *name, 5);
            if (t.ms > TARGET_MS) over++;
            if (t.result < 0) errors++;
            if (t.ms > random_worst) {
                random_worst = t.ms;
                worst_pattern = pattern;
                worst_name = label;
            }
        }
        regexp_free(r);
    }
    if (saved_stderr >= 0) dup2(saved_stderr, STDERR_FILENO);
    if (null_fd >= 0) close(null_fd);
    printf("\nRandom patterns: %d compiled, each against %zu names of %d characters\n", compiled,
           names.size(), WORST_NAME_LEN);
    printf("matches that failed with a code: %d\n", errors);
    printf("slowest: %.3f ms on %s, pattern %.60s...\n", random_worst, worst_name,
           worst_pattern.c_str());
    printf("over %.0f ms: %d\n", TARGET_MS, over);
    worst = std::max(worst, random_worst);
    printf("\nworst of all: %.3f ms (target %.0f ms): %s\n", worst, TARGET_MS,
           worst <= TARGET_MS ? "met" : "NOT met");
    return worst <= TARGET_MS ? 0 : 1;
}

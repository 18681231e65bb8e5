// The engine's worst cases: output patterns of at most 255 characters that
// make plain backtracking take time exponential in the name or the pattern,
// against names of up to 4096 characters, and the slowest of a few thousand
// random patterns of nested groups, alternatives and quantifiers. Each
// figure is the fastest of several runs of one regexec call (other work on
// the machine only slows a run down); the target is 10 ms for any pattern
// and name. A first table shows such patterns on short names with and
// without the match table, to show what it is for.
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

namespace {

constexpr double TARGET_MS = 10.0;
constexpr int NAME_LEN = 4096;
constexpr int MAX_PATTERN = 255;

std::string repeat(const std::string& s, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; i++) out += s;
    return out;
}

// Fills a pattern up to 255 characters with copies of piece, then tail.
std::string filled(const std::string& piece, const std::string& tail) {
    return repeat(piece, (MAX_PATTERN - tail.size()) / piece.size()) + tail;
}

struct TIMED {
    int result;
    double ms;
};

// The fastest of runs calls of one match, asking for the whole match as
// the output-archive step does. memo_after < 0: regexec itself, with its
// own bound; otherwise the bound given.
TIMED time_match(const REGEXP* r, const std::string& name, int runs, int64_t memo_after = -1) {
    TIMED best{0, 1e300};
    for (int i = 0; i < runs; i++) {
        REGMATCH m[1];
        auto t0 = std::chrono::steady_clock::now();
        int rc = memo_after < 0 ? regexec(r, name.c_str(), 1, m)
                                : rx_regexec(r, name.c_str(), 1, m, memo_after);
        auto t1 = std::chrono::steady_clock::now();
        best.result = rc;
        best.ms = std::min(best.ms, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return best;
}

struct NAMED {
    const char* label;
    std::string pattern;
    std::string name;
};

// A deterministic source of random patterns.
struct PATTERN_SOURCE {
    uint32_t state = 2463534242u;

    uint32_t next(uint32_t n) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state % n;
    }

    // An atom, and whether it can match the empty string ("*" and "+" on
    // such an atom do not compile).
    std::string atom(int depth, bool* empty) {
        static const char* const simple[] = {"a", "b", ".", "[ab]", "[^b]", "\\w", "aa", "ab"};
        static const char* const zero_width[] = {"^", "$", "\\<", "\\>"};
        uint32_t k = next(20);
        *empty = false;
        if (k < 12 || depth >= 4) return simple[next(8)];
        if (k < 14) {
            *empty = true;
            return zero_width[next(4)];
        }
        std::string inner = alternatives(depth + 1, empty);
        return "(" + inner + ")";
    }

    std::string piece(int depth, bool* empty) {
        static const char* const quantifiers[] = {"", "", "*", "+", "?"};
        std::string a = atom(depth, empty);
        const char* q = quantifiers[next(5)];
        if (*empty && (*q == '*' || *q == '+')) q = "?";
        if (*q == '*' || *q == '?') *empty = true;
        return a + q;
    }

    std::string alternatives(int depth, bool* empty) {
        std::string out;
        *empty = false;
        int branches = 1 + static_cast<int>(next(depth == 0 ? 2 : 3));
        for (int b = 0; b < branches; b++) {
            if (b) out += "|";
            int pieces = 1 + static_cast<int>(next(depth == 0 ? 40 : 6));
            bool branch_empty = true;
            for (int i = 0; i < pieces; i++) {
                bool e = false;
                out += piece(depth, &e);
                branch_empty = branch_empty && e;
            }
            *empty = *empty || branch_empty;
        }
        return out;
    }

    // A pattern of 100 to 255 characters; most compile.
    std::string pattern() {
        for (;;) {
            bool empty = false;
            std::string p = alternatives(0, &empty);
            while (p.size() < 100) p += piece(0, &empty);
            if (p.size() <= MAX_PATTERN) return p;
        }
    }
};

}  // namespace

int main() {
    const std::string a_run(NAME_LEN, 'a');
    const std::string a_then_b = std::string(NAME_LEN - 1, 'a') + "b";
    const std::string b_then_a = "b" + std::string(NAME_LEN - 1, 'a');
    const std::string ab = repeat("ab", NAME_LEN / 2);

    printf("Short names, with and without the match table (ms):\n");
    printf("%-42s %-4s %12s %12s\n", "pattern", "a's", "without", "with");
    for (const char* pattern :
         {"(a|a)+[b]", "(a|aa)+[b]", "^?^?^?^?^?^?^?^?^?^?^?^?^?^?^?^?^?^?^?^?x"}) {
        REGEXP* r = nullptr;
        if (re_comp_w(&r, pattern) != 0) continue;
        for (int n : {12, 16, 20}) {
            std::string name(static_cast<size_t>(n), 'a');
            TIMED without = time_match(r, name, 1, INT64_MAX);
            TIMED with = time_match(r, name, 3, 0);
            printf("%-42s %-4d %12.3f %12.3f\n", pattern, n, without.ms, with.ms);
        }
        regexp_free(r);
    }

    const std::vector<NAMED> named = {
        {"alt40", "(a|a)+b", std::string(40, 'a')},
        {"alt40set", "(a|a)+[b]", std::string(40, 'a')},
        {"anchors", filled("^?", "x"), a_run},
        {"optional", filled(".?", "[b]"), a_run},
        {"optional_b", filled(".?", "[b]"), a_then_b},
        {"groups", filled("(a?)", "[b]"), a_run},
        {"stars", filled("a*", "[b]"), a_run},
        {"star_groups", filled("(.*)", "[b]"), a_run},
        {"strides", filled("(aa)*a*", "[b]"), a_run},
        {"classes", filled("\\w*", "[b]"), ab},
        {"nested", "(x+x+)+[y]", std::string(NAME_LEN, 'x')},
        {"nested_opt", filled("(.?.?)?", "[b]"), a_run},
        {"fanout", "(" + repeat("a|", 124) + "a)*[b]", a_run},
        {"fanout_2000", "(" + repeat("a|", 124) + "a)*[b]", std::string(2000, 'a')},
        {"words", filled("\\<?a?", "[b]"), b_then_a},
    };
    printf("\nNames of up to %d characters (ms, fastest of 5 runs):\n", NAME_LEN);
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
        printf("%-12s %8d %10.3f  %.50s%s\n", c.label, t.result, t.ms, c.pattern.c_str(),
               c.pattern.size() > 50 ? "..." : "");
        regexp_free(r);
    }

    const std::vector<std::pair<const char*, const std::string*>> names = {
        {"a...", &a_run}, {"a...b", &a_then_b}, {"ba...", &b_then_a}, {"abab", &ab}};
    PATTERN_SOURCE source;
    int compiled = 0;
    int over = 0;
    int errors = 0;
    // A match nested deeper than the matcher's bound fails with a code and
    // a line on standard error; the lines are counted, not shown.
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
           names.size(), NAME_LEN);
    printf("matches that failed with a code (nested deeper than the bound): %d\n", errors);
    printf("slowest: %.3f ms on %s, pattern %.60s...\n", random_worst, worst_name,
           worst_pattern.c_str());
    printf("over %.0f ms: %d\n", TARGET_MS, over);
    worst = std::max(worst, random_worst);
    printf("\nworst of all: %.3f ms (target %.0f ms): %s\n", worst, TARGET_MS,
           worst <= TARGET_MS ? "met" : "NOT met");
    return worst <= TARGET_MS ? 0 : 1;
}

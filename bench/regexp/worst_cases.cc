/*
 * Supplies fixed and random patterns, with names to match the fixed ones. The random source is
 * recursive: alternatives joins pieces, a piece is an atom with a quantifier, and an atom may be a
 * group that calls alternatives again. Each level reports through empty whether its text can match
 * nothing, which limits the quantifier put on it. All draws advance one state, so the order of
 * calls fixes the patterns.
 */
#include "bench/regexp/worst_cases.h"

std::string repeat(const std::string& s, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; i++) out += s;
    return out;
}

// Only whole copies fit, so the result may fall short: a piece of 5 characters with a tail of 3
// gives 252 / 5 = 50 copies, 253 characters. piece must not be empty, nor tail longer than the
// limit.
std::string filled(const std::string& piece, const std::string& tail) {
    return repeat(piece, (WORST_MAX_PATTERN - tail.size()) / piece.size()) + tail;
}

// state must not be 0, which shifts and xors would keep at 0; nor may n, the divisor.
uint32_t PATTERN_SOURCE::next(uint32_t n) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state % n;
}

std::string PATTERN_SOURCE::atom(int depth, bool* empty) {
    static const char* const simple[] = {"a", "b", ".", "[ab]", "[^b]", "\\w", "aa", "ab"};
    static const char* const zero_width[] = {"^", "$", "\\<", "\\>"};
    uint32_t k = next(20);
    *empty = false;
    // From depth 4 on only simple atoms are made, which ends the recursion.
    if (k < 12 || depth >= 4) return simple[next(8)];
    if (k < 14) {
        *empty = true;
        return zero_width[next(4)];
    }
    std::string inner = alternatives(depth + 1, empty);
    return "(" + inner + ")";
}

std::string PATTERN_SOURCE::piece(int depth, bool* empty) {
    static const char* const quantifiers[] = {"", "", "*", "+", "?"};
    std::string a = atom(depth, empty);
    const char* q = quantifiers[next(5)];
    if (*empty && (*q == '*' || *q == '+')) q = "?";
    if (*q == '*' || *q == '?') *empty = true;
    return a + q;
}

std::string PATTERN_SOURCE::alternatives(int depth, bool* empty) {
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
            // A branch can be empty only if all its pieces can, the whole if any branch can:
            // "a?b*|a" can.
            branch_empty = branch_empty && e;
        }
        *empty = *empty || branch_empty;
    }
    return out;
}

// Short drafts grow at the end of their last branch; one over the limit is dropped and another
// drawn from the advanced state.
std::string PATTERN_SOURCE::pattern() {
    for (;;) {
        bool empty = false;
        std::string p = alternatives(0, &empty);
        while (p.size() < 100) p += piece(0, &empty);
        if (p.size() <= WORST_MAX_PATTERN) return p;
    }
}

std::vector<NAMED> worst_named_cases() {
    const std::string a_run(WORST_NAME_LEN, 'a');
    const std::string a_then_b = std::string(WORST_NAME_LEN - 1, 'a') + "b";
    const std::string b_then_a = "b" + std::string(WORST_NAME_LEN - 1, 'a');
    const std::string ab = repeat("ab", WORST_NAME_LEN / 2);
    // a_run holds no b, so a pattern ending in [b] cannot match it, and plain backtracking goes
    // through the ways to split the name before failing.
    return {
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
        {"nested", "(x+x+)+[y]", std::string(WORST_NAME_LEN, 'x')},
        {"nested_opt", filled("(.?.?)?", "[b]"), a_run},
        {"fanout", "(" + repeat("a|", 124) + "a)*[b]", a_run},
        {"fanout_2000", "(" + repeat("a|", 124) + "a)*[b]", std::string(2000, 'a')},
        {"words", filled("\\<?a?", "[b]"), b_then_a},
        // The same shapes on names that hold the byte every match holds,
        // where a search cannot stop before it has read the name.
        {"alt_lead", "(a|a)+[b]", b_then_a},
        {"nested_lead", "(x+x+)+[y]", "y" + std::string(WORST_NAME_LEN - 1, 'x')},
        {"strides_b", filled("(aa)*a*", "[b]"), a_then_b},
    };
}

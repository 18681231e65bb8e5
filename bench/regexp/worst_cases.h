// The engine's worst cases, shared by the benchmarks that time them:
// output patterns of at most 255 characters that make plain backtracking
// take time exponential in the name or the pattern, against names of up to
// 4096 characters, and a deterministic source of random patterns of nested
// groups, alternatives and quantifiers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int WORST_NAME_LEN = 4096;
constexpr int WORST_MAX_PATTERN = 255;

inline std::string repeat(const std::string& s, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; i++) out += s;
    return out;
}

// Fills a pattern up to 255 characters with copies of piece, then tail.
inline std::string filled(const std::string& piece, const std::string& tail) {
    return repeat(piece, (WORST_MAX_PATTERN - tail.size()) / piece.size()) + tail;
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
            if (p.size() <= WORST_MAX_PATTERN) return p;
        }
    }
};

// Named shapes, each with the name it is slowest on.
inline std::vector<NAMED> worst_named_cases() {
    const std::string a_run(WORST_NAME_LEN, 'a');
    const std::string a_then_b = std::string(WORST_NAME_LEN - 1, 'a') + "b";
    const std::string b_then_a = "b" + std::string(WORST_NAME_LEN - 1, 'a');
    const std::string ab = repeat("ab", WORST_NAME_LEN / 2);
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
    };
}

// The engine's worst cases, shared by the benchmarks that time them:
// output patterns of at most 255 characters that make plain backtracking
// take time exponential in the name or the pattern, against names of up to
// 4096 characters, and a deterministic source of random patterns of nested
// groups, alternatives and quantifiers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr int WORST_NAME_LEN = 4096;
constexpr int WORST_MAX_PATTERN = 255;

std::string repeat(const std::string& s, size_t times);

// Fills a pattern up to 255 characters with copies of piece, then tail.
std::string filled(const std::string& piece, const std::string& tail);

struct NAMED {
    const char* label;
    std::string pattern;
    std::string name;
};

// Named shapes, each with the name it is slowest on.
std::vector<NAMED> worst_named_cases();

// A deterministic source of random patterns.
struct PATTERN_SOURCE {
    uint32_t state = 2463534242u;

    uint32_t next(uint32_t n);
    // An atom, and whether it can match the empty string ("*" and "+" on
    // such an atom do not compile).
    std::string atom(int depth, bool* empty);
    std::string piece(int depth, bool* empty);
    std::string alternatives(int depth, bool* empty);
    // A pattern of 100 to 255 characters; most compile.
    std::string pattern();
};

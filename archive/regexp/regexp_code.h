// The byte code shared by the compiler and the matcher. A node is an opcode
// byte, a two-byte link to the next node (7 + 8 bits, 0 for none; backward
// from RX_LOOP_BACK) and its operand. Also the character classes, the
// optimisation data the compiler derives, the entries that match along one
// path for tests and benchmarks (the plain backtracking matcher among
// them), the byte scans the filters share and the one diagnostic channel.
#pragma once

#include <cstdint>
#include <cstring>

enum : unsigned char {
    RX_END = 0,
    RX_AT_START = 1,
    RX_AT_END = 2,
    RX_ANY = 3,
    RX_ANY_OF = 4,
    RX_NONE_OF = 5,
    RX_ALTERNATIVE = 6,
    RX_LOOP_BACK = 7,
    RX_LITERAL = 8,
    RX_EMPTY = 9,
    RX_REPEAT_ANY = 10,
    RX_REPEAT_SOME = 11,
    RX_CLASS = 12,
    RX_WORD_START = 13,
    RX_WORD_END = 14,
    RX_GROUP_OPEN = 20,
    RX_GROUP_CLOSE = 30,
};

constexpr int RX_NODE_HEADER = 3;

inline int rx_link(const unsigned char* p) {
    return ((p[1] & 0x7F) << 8) | p[2];
}

inline const unsigned char* rx_next(const unsigned char* p) {
    int d = rx_link(p);
    if (d == 0) return nullptr;
    return p[0] == RX_LOOP_BACK ? p - d : p + d;
}

inline const unsigned char* rx_operand(const unsigned char* p) {
    return p + RX_NODE_HEADER;
}

// Class letters in index order; an upper-case letter is the complement.
constexpr char RX_CLASS_LETTERS[] = "mabcdglpnsuxw";
constexpr int RX_CLASS_COUNT = 13;
constexpr int RX_CLASS_WORD = 12;

// Class bits of every byte, as the C library classifies them in the default
// locale; bytes of 0x80 and above belong to no class.
struct RX_CLASS_TABLE {
    uint16_t bits[256];
};

constexpr RX_CLASS_TABLE rx_make_class_table() {
    RX_CLASS_TABLE t{};
    for (int c = 0; c < 128; c++) {
        bool digit = c >= '0' && c <= '9';
        bool upper = c >= 'A' && c <= 'Z';
        bool lower = c >= 'a' && c <= 'z';
        bool alpha = upper || lower;
        bool alnum = alpha || digit;
        bool graph = c > ' ' && c < 127;
        bool tests[RX_CLASS_COUNT] = {
            alnum,
            alpha,
            c == ' ' || c == '\t',
            c < ' ' || c == 127,
            digit,
            graph,
            lower,
            graph || c == ' ',
            graph && !alnum,
            c == ' ' || (c >= '\t' && c <= '\r'),
            upper,
            digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'),
            alnum || c == '_',
        };
        for (int i = 0; i < RX_CLASS_COUNT; i++) {
            if (tests[i]) t.bits[c] = static_cast<uint16_t>(t.bits[c] | (1u << i));
        }
    }
    return t;
}

inline constexpr RX_CLASS_TABLE RX_CLASSES = rx_make_class_table();

// operand is the class index, or its bitwise complement (a negative byte)
// for the complement class; an index outside the table matches nothing.
inline bool rx_class_match(signed char operand, unsigned char c) {
    bool complement = operand < 0;
    int index = complement ? ~operand : operand;
    if (index >= RX_CLASS_COUNT) return false;
    return ((RX_CLASSES.bits[c] >> index) & 1) != complement;
}

inline bool rx_is_word(unsigned char c) {
    return (RX_CLASSES.bits[c] >> RX_CLASS_WORD) & 1;
}

// Membership in a 256-bit byte set of the optimisation data.
inline bool rx_set_has(const uint8_t* set, char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (set[u >> 3] >> (u & 7)) & 1;
}

struct REGEXP;
struct REGMATCH;

// Adds to a 256-bit set the bytes one simple node accepts (never the
// terminator; of a literal, its first character); false for any other node.
bool rx_add_simple(const unsigned char* p, uint8_t* set);

// Fills the optimisation data of a compiled r from its code; leading_repeat:
// the pattern's single alternative begins with a "*" or "+" piece.
void rx_set_optimisation_data(REGEXP* r, bool leading_repeat);

// regexec along a path of the engine (RX_PATH in regexp_engine.h), so
// that tests and benchmarks can compare the paths.
int rx_regexec(const REGEXP* r, const char* subject, int nmatch, REGMATCH* match, int path);

// What rx_backtrack returns when the search needs more work than it was
// given.
constexpr int RX_OUT_OF_WORK = -1000;

// regexec by the plain backtracking matcher alone, with at most work units
// of work (matcher calls and characters counted by repeats): the answer
// of the definition, for the engine to be compared with, when it comes in
// time.
int rx_backtrack(const REGEXP* r, const char* subject, int nmatch, REGMATCH* match, int64_t work);

// File names are short: a plain loop over the first bytes beats the setup of
// the C library's vector searches, which take over for longer subjects.
constexpr int RX_SHORT_SCAN = 64;

// The first c (not the terminator) from s on, or null.
inline const char* rx_find_byte(const char* s, char c) {
    for (int i = 0; i < RX_SHORT_SCAN; i++, s++) {
        if (*s == c) return s;
        if (*s == '\0') return nullptr;
    }
    return strchr(s, c);
}

// Whether n bytes at a and b are the same: for the few bytes of a literal,
// a loop costs less than a call.
inline bool rx_same_bytes(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

// Prints "REGEXP ERROR: <message>\n" on standard error.
void rx_report(const char* message);

// The matcher's own form of a compiled pattern, built once by re_comp_w
// from the byte code and read-only afterwards (but for the caches of its
// automata, which guard themselves):
//
// - a program of simple instructions (a byte of a set, a choice in order
//   of preference, a group mark, a test of the position, the end) with the
//   same paths, in the same order, as the byte code;
// - the same program reversed, for where a match starts;
// - the byte classes both share, and what the compiler learns from them.
//
// A match is found by automata built from the programs as subjects need
// them and kept across calls: the forward one finds where the leftmost-first
// match ends, the reverse one where it starts, each in one pass over the
// subject; group offsets come from a walk of the program over the match
// alone that never visits a (instruction, position) pair twice. Every step
// takes time linear in the subject times the program, and no step recurses,
// so the answer is the backtracking definition's whatever the subject's
// length and whatever the number of offsets asked for.
#pragma once

#include <cstdint>
#include <vector>

struct REGEXP;
struct REGMATCH;
class RX_DFA;

enum : uint8_t {
    RX_I_BYTE,    // a byte of sets[arg], then next
    RX_I_SPLIT,   // next, or else alt
    RX_I_JUMP,    // next
    RX_I_SAVE,    // records the position in group slot arg, then next
    RX_I_ASSERT,  // a test (RX_A_*) of the position, then next
    RX_I_MATCH,
    RX_I_FAIL,
};

enum : uint8_t { RX_A_START, RX_A_END, RX_A_WORD_START, RX_A_WORD_END };

// What a test of the position sees on each side of it: the edge of the
// subject, a word byte or another byte.
constexpr uint8_t RX_CTX_EDGE = 0;
constexpr uint8_t RX_CTX_WORD = 1;
constexpr uint8_t RX_CTX_OTHER = 2;

struct RX_INST {
    uint8_t op;
    int32_t next;
    int32_t alt;
    int32_t arg;
};

struct RX_PROGRAM {
    std::vector<RX_INST> inst;
    int32_t start = 0;
};

struct RX_BYTE_SET {
    uint8_t bits[32];
    bool has(unsigned char c) const { return (bits[c >> 3] >> (c & 7)) & 1; }
};

inline bool rx_assert_holds(int kind, uint8_t left, uint8_t right) {
    switch (kind) {
        case RX_A_START:
            return left == RX_CTX_EDGE;
        case RX_A_END:
            return right == RX_CTX_EDGE;
        case RX_A_WORD_START:
            return right == RX_CTX_WORD && left != RX_CTX_WORD;
        default:
            return right != RX_CTX_WORD;
    }
}

// The bytes every match begins with, and the bytes that can follow them,
// for a search to pass over the positions where no match can begin.
struct RX_STARTS {
    bool known = false;
    uint8_t first[256] = {};  // 1 for a byte a match may begin with, and for the terminator
    bool second_known = false;
    RX_BYTE_SET second = {};  // when known, the bytes that can follow (never the terminator)

    // The first position from q on where a match may begin, or null. On a
    // name the branches decide the time, and a plain loop of one test a
    // byte, two bytes a round, takes fewer wrong ones than the C library's
    // vector searches.
    const char* next(const char* q) const {
        for (;; q++) {
            // The second byte is read only once the first is known not to
            // be the terminator.
            while (!first[static_cast<unsigned char>(q[0])] &&
                   !first[static_cast<unsigned char>(q[1])]) {
                q += 2;
            }
            if (!first[static_cast<unsigned char>(q[0])]) q++;
            if (*q == '\0') return nullptr;
            if (!second_known || second.has(static_cast<unsigned char>(q[1]))) return q;
        }
    }
};

struct RX_ENGINE {
    RX_PROGRAM forward;  // group marks in slots 2n and 2n + 1
    RX_PROGRAM reverse;  // no marks, no preference
    std::vector<RX_BYTE_SET> sets;

    // Bytes that no instruction tells apart share a class; the terminator
    // has the last class, the edge, which in the reverse direction stands
    // for the start of the subject.
    uint8_t byte_class[256];
    uint8_t class_byte[256];  // a byte of each class
    uint8_t class_ctx[256];   // how a test sees each class
    int32_t classes = 0;      // the edge included
    int32_t edge = 0;

    // The distinctions the tests of the program make on the side of the
    // position an automaton's state remembers: bit 0 the edge, bit 1 words.
    uint8_t left_needs = 0;
    uint8_t right_needs = 0;

    bool start_anchored = false;  // every match starts at 0
    bool end_anchored = false;    // every match ends at the terminator
    RX_STARTS starts;
    // Every match holds one of these bytes (none when empty).
    char required[17] = {};
    // Start-anchored: the bytes every match begins with and, when
    // prefix_whole, all there is to a match.
    char prefix[32] = {};
    int32_t prefix_len = 0;
    bool prefix_whole = false;
    // End-anchored: the same for the bytes every match ends with.
    char suffix[32] = {};
    int32_t suffix_len = 0;
    bool suffix_whole = false;

    // The automata shared by every call, one per direction.
    RX_DFA* dfa[2] = {nullptr, nullptr};

    RX_ENGINE() = default;
    RX_ENGINE(const RX_ENGINE&) = delete;
    RX_ENGINE& operator=(const RX_ENGINE&) = delete;
    ~RX_ENGINE();
};

// A context seen from one side, with the distinctions needs does not make
// folded into RX_CTX_OTHER.
inline uint8_t rx_fold_ctx(uint8_t ctx, uint8_t needs) {
    if (ctx == RX_CTX_EDGE && !(needs & 1)) return RX_CTX_OTHER;
    if (ctx == RX_CTX_WORD && !(needs & 2)) return RX_CTX_OTHER;
    return ctx;
}

// Whether the subject begins with the bytes every match begins with (true
// when there are none).
inline bool rx_prefix_holds(const RX_ENGINE& e, const char* subject) {
    for (int32_t i = 0; i < e.prefix_len; i++) {
        if (subject[i] != e.prefix[i]) return false;
    }
    return true;
}

// Builds the matcher's form of a compiled pattern; null when the code is
// not as the compiler writes it (re_comp_w then refuses the pattern).
// Throws std::bad_alloc.
RX_ENGINE* rx_engine_build(const REGEXP* r);

// The ways a search can be made to go, for tests and benchmarks.
enum RX_PATH : int {
    RX_PATH_AUTO,        // what regexec does
    RX_PATH_PIKE,        // group offsets from the thread-list simulation only
    RX_PATH_SMALL_CACHE  // automata whose caches fill, and start again, at once
};

// Matches with the engine: 1, 0, or a negative code. used entries of match
// (at most nsub) are set; they were cleared by the caller, who has also
// seen rx_prefix_holds. len: the subject's length when known, else -1.
int rx_engine_exec(const REGEXP* r, const char* subject, int64_t len, int used, REGMATCH* match,
                   RX_PATH path);

// Group offsets 1 to used - 1 of the leftmost-first match known to run
// from start to end; entry 0 is the caller's. 1, or a negative code.
int rx_match_groups(const RX_ENGINE& e, const char* subject, int64_t start, int64_t end, int used,
                    REGMATCH* match, bool pike_only);

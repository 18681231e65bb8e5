// A small regular-expression engine with backtracking's answers: re_comp_w
// compiles a pattern into one allocation of header plus byte code, with the
// matcher's own form of the code beside it, regexec finds the leftmost-first
// match in a NUL-terminated subject, regsub builds a string from a template
// and a match. Results are 0 or 1, or a negative RE_* code; failures are
// also reported as "REGEXP ERROR: <message>\n" on standard error, except the
// substitution's checks of match offsets and sizes. There is no
// process-wide state: a REGEXP's code is read-only once compiled and the
// automata it keeps guard themselves, so any number of threads may match
// with it at once.
//
// Syntax: alternatives "|", groups "()", "*" "+" "?" (greedy), ".", "^" and
// "$" (anywhere), brackets "[...]" and "[^...]" without escapes, "\<" and
// "\>" word boundaries, "\" with a letter of "mabcdglpnsuxw" for a C-locale
// class (the upper-case letter for its complement) and "\" with any other
// character for that character. Limits: 255 groups, code under RE_MAX_CODE
// bytes. Whatever the pattern and the subject, a match takes time linear in
// the subject times the code and memory within fixed bounds, gives the
// same answer whatever the number of offsets asked for, and never recurses
// (regexp_engine.h).
#pragma once

#include <cstdint>

struct RX_ENGINE;

// The engine's own result codes (texts from regexp_error_text).
enum : int {
    RE_OK = 0,
    RE_INVALID_ARG = -1,
    RE_TOO_BIG = -2,
    RE_NO_MEMORY = -3,
    RE_PARENS = -4,
    RE_RANGE = -5,
    RE_BRACKETS = -6,
    RE_QUANTIFIER = -7,
    RE_ESCAPE = -8,
    // A match of code not compiled by re_comp_w that would nest deeper
    // than RE_MAX_DEPTH calls of the plain backtracking matcher.
    RE_TOO_DEEP = -9,
    RE_INTERNAL = -99,
};

// Nesting bound of the plain backtracking matcher, which matches only code
// that re_comp_w did not compile. Repetitions of groups and alternatives
// recurse once per step; the bound keeps a long subject from exhausting the
// stack and fails the match with RE_TOO_DEEP instead. A level takes under
// 100 bytes in an optimised build (about 400 with sanitizers), so the bound
// needs about 0.5 MB of stack.
constexpr int RE_MAX_DEPTH = 5000;

// Group numbers are stored in one byte of the code.
constexpr int RE_MAX_GROUPS = 255;

// The code, including its leading mark byte, is shorter than this.
constexpr int RE_MAX_CODE = 32767;

// First byte of every valid code.
constexpr unsigned char RE_CODE_MARK = 0x9C;

struct REGEXP {
    int32_t nsub;      // groups plus one: the whole match is group 0
    char first_char;   // not 0: every match begins with it
    char anchored;     // 1: only position 0 can match
    const char* must;  // not null: a literal every match contains
    int32_t must_len;
    // Derived from the code by the compiler, for matching only: when
    // start_known is 1, every match begins with a byte of start_bytes (with
    // start_char when that is not 0), so other positions need no try.
    char start_known;
    char start_char;
    uint8_t start_bytes[32];
    // When second_known is 1, the second byte of every match is one of these.
    char second_known;
    uint8_t second_bytes[32];
    // Also derived: when tail_len is not 0, every subject that matches ends
    // with tail (the last bytes of a literal run just before a final "$").
    int32_t tail_len;
    char tail[16];
    // Bytes of code, the mark included; 0 when not known.
    int32_t code_size;
    // The matcher's own form of the code, owned by the pattern; null for
    // code not compiled by re_comp_w, which the plain backtracking matcher
    // matches, in time that is not bounded.
    RX_ENGINE* engine;
    // The code follows the header in the same allocation.
    const unsigned char* code() const { return reinterpret_cast<const unsigned char*>(this + 1); }
    unsigned char* code() { return reinterpret_cast<unsigned char*>(this + 1); }
};

// Offsets from the start of the subject; -1 when the group did not take part.
struct REGMATCH {
    int32_t start;
    int32_t end;
};

// Compiles pattern. On success stores a new REGEXP in *out (release it with
// regexp_free) and returns 0; otherwise returns a negative code and leaves
// *out alone.
[[nodiscard]] int re_comp_w(REGEXP** out, const char* pattern);

// Searches subject. Returns 1 on a match, with the whole match in match[0]
// and group n in match[n] for the first nmatch entries (match may be null
// when nmatch is 0); 0 when nothing matches; a negative code on failure.
[[nodiscard]] int regexec(const REGEXP* r, const char* subject, int nmatch, REGMATCH* match);

// nsub, or RE_INVALID_ARG.
[[nodiscard]] int re_nsubexp(const REGEXP* r);

// Copies template to out, replacing "&" by the whole match and "\d" by
// group d of match (at least 10 entries); "\\" and "\&" are literal. out
// must hold the size regsub_size gives. With out null, only counts: returns
// the size including the terminator. Otherwise returns 1, or a negative code.
[[nodiscard]] int regsub(const char* subject, const char* templ, const REGMATCH* match, char* out);

// Matches subject into match (at least 10 entries). Returns the size the
// substitution needs, terminator included, when it matches; else regexec's
// result (0 or negative).
[[nodiscard]] int regsub_size(const REGEXP* r, const char* subject, const char* templ,
                              REGMATCH* match);

// Matches and substitutes into a new buffer stored in *out, which the caller
// releases with free(). Returns 1, or 0 on no match (*out null), or a
// negative code (*out null).
[[nodiscard]] int regsub_alloc(const REGEXP* r, const char* subject, const char* templ, char** out);

// Text of a code, cut to size - 1 characters and terminated. r is unused.
void regexp_error_text(int code, const REGEXP* r, char* buffer, int size);

// Releases a pattern from re_comp_w; null is allowed.
void regexp_free(REGEXP* r);

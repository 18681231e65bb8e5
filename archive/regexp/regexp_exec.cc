// regexec's checks and filters, and the plain backtracking matcher:
// leftmost start position first, earlier alternative first, repetitions
// greedy, recursing at choice points and at recorded groups, bounded by
// RE_MAX_DEPTH. Every pattern re_comp_w compiles is matched by the engine
// (regexp_engine.h), in time polynomial in the pattern and the subject;
// the plain matcher, whose time can be exponential, matches only code that
// was not compiled here, and serves the tests as the definition the engine
// is held to.
#include <cstdint>
#include <cstring>

#include "archive/regexp/regexp.h"
#include "archive/regexp/regexp_code.h"
#include "archive/regexp/regexp_engine.h"

namespace {

// Match state of one search.
struct MATCHER {
    const char* bol;    // start of the subject
    const char* input;  // current position
    REGMATCH* match;
    int nmatch;
    int depth;
    int64_t work_left;  // before the search gives up with RX_OUT_OF_WORK

    int run(const unsigned char* scan);
    const unsigned char* viable(const unsigned char* alt) const;
    int walk(const unsigned char* scan);
    int64_t repeat_count(const unsigned char* inner) const;
    int attempt(const unsigned char* program, const char* at);
};

// Bracket lists are short: a plain loop beats a call to strchr.
inline bool in_list(const char* list, char c) {
    for (; *list != '\0'; list++) {
        if (*list == c) return true;
    }
    return false;
}

int corrupted_pointers() {
    rx_report("corrupted pointers");
    return RE_INTERNAL;
}

// Whether the subject continues with the literal at s.
inline bool starts_with(const char* s, const char* literal) {
    for (; *literal != '\0'; literal++, s++) {
        if (*literal != *s) return false;
    }
    return true;
}

// The first alternative of the chain from alt that can start at input: one
// that begins with a literal the subject does not continue with cannot.
const unsigned char* MATCHER::viable(const unsigned char* alt) const {
    for (; alt && *alt == RX_ALTERNATIVE; alt = rx_next(alt)) {
        const unsigned char* first = rx_operand(alt);
        if (*first != RX_LITERAL ||
            starts_with(input, reinterpret_cast<const char*>(rx_operand(first)))) {
            return alt;
        }
    }
    return nullptr;
}

int MATCHER::run(const unsigned char* scan) {
    if (--work_left < 0) return RX_OUT_OF_WORK;
    if (depth >= RE_MAX_DEPTH) {
        rx_report("match recursion too deep");
        return RE_TOO_DEEP;
    }
    depth++;
    int r = walk(scan);
    depth--;
    return r;
}

// How many characters from input the simple node accepts, in one scan.
int64_t MATCHER::repeat_count(const unsigned char* inner) const {
    const char* s = input;
    const char* list = reinterpret_cast<const char*>(rx_operand(inner));
    switch (*inner) {
        case RX_ANY:
            return static_cast<int64_t>(strlen(s));
        case RX_LITERAL:
            while (*s == *list) s++;
            break;
        case RX_ANY_OF:
            while (*s != '\0' && in_list(list, *s)) s++;
            break;
        case RX_NONE_OF:
            while (*s != '\0' && !in_list(list, *s)) s++;
            break;
        case RX_CLASS:
            while (*s != '\0' && rx_class_match(static_cast<signed char>(*list),
                                                static_cast<unsigned char>(*s))) {
                s++;
            }
            break;
        default:
            rx_report("internal error: bad call of regrepeat");
            return 0;
    }
    return s - input;
}

// Group number of an opening or closing node, or -1 for another node.
int group_number(const unsigned char* p, bool* closing) {
    unsigned char op = *p;
    if (op < RX_GROUP_OPEN || op > RX_GROUP_CLOSE + 9) return -1;
    *closing = op >= RX_GROUP_CLOSE;
    int n = op - (*closing ? RX_GROUP_CLOSE : RX_GROUP_OPEN);
    return n == 0 ? *rx_operand(p) : n;
}

int MATCHER::walk(const unsigned char* scan) {
    while (scan) {
        const unsigned char* next = rx_next(scan);
        const char* opnd = reinterpret_cast<const char*>(rx_operand(scan));
        switch (*scan) {
            case RX_END:
                return 1;
            case RX_AT_START:
                if (input != bol) return 0;
                break;
            case RX_AT_END:
                if (*input != '\0') return 0;
                break;
            case RX_ANY:
                if (*input == '\0') return 0;
                input++;
                break;
            case RX_LITERAL: {
                const char* s = input;
                // The operand holds no NUL, so the subject's end is a mismatch.
                for (; *opnd != '\0'; opnd++, s++) {
                    if (*opnd != *s) return 0;
                }
                input = s;
                break;
            }
            case RX_ANY_OF:
                if (*input == '\0' || !in_list(opnd, *input)) return 0;
                input++;
                break;
            case RX_NONE_OF:
                if (*input == '\0' || in_list(opnd, *input)) return 0;
                input++;
                break;
            case RX_CLASS:
                if (*input == '\0' || !rx_class_match(static_cast<signed char>(*opnd),
                                                      static_cast<unsigned char>(*input))) {
                    return 0;
                }
                input++;
                break;
            case RX_WORD_START:
                if (!rx_is_word(static_cast<unsigned char>(*input))) return 0;
                if (input > bol && rx_is_word(static_cast<unsigned char>(input[-1]))) return 0;
                break;
            case RX_WORD_END:
                if (rx_is_word(static_cast<unsigned char>(*input))) return 0;
                break;
            case RX_EMPTY:
            case RX_LOOP_BACK:
                break;
            case RX_ALTERNATIVE: {
                if (!next) return corrupted_pointers();
                if (*next != RX_ALTERNATIVE) {
                    next = rx_operand(scan);  // a single choice: no backtracking needed
                    break;
                }
                // The alternatives in order; the last one that can start here
                // goes on in this call instead of a deeper one.
                const char* save = input;
                const unsigned char* alt = viable(scan);
                if (!alt) return 0;
                for (const unsigned char* later = viable(rx_next(alt)); later;
                     later = viable(rx_next(alt))) {
                    int r = run(rx_operand(alt));
                    if (r != 0) return r;
                    input = save;
                    alt = later;
                }
                next = rx_operand(alt);
                break;
            }
            case RX_REPEAT_ANY:
            case RX_REPEAT_SOME: {
                if (!next) return corrupted_pointers();
                char next_char = *next == RX_LITERAL ? static_cast<char>(*rx_operand(next)) : '\0';
                int64_t min = *scan == RX_REPEAT_ANY ? 0 : 1;
                const char* save = input;
                int64_t n = repeat_count(rx_operand(scan));
                work_left -= n;
                if (n < min) return 0;
                // From the longest count down; the shortest one goes on in
                // this call.
                for (; n > min; n--) {
                    input = save + n;
                    if (next_char != '\0' && *input != next_char) continue;
                    int r = run(next);
                    if (r != 0) return r;
                }
                input = save + min;
                if (next_char != '\0' && *input != next_char) return 0;
                break;
            }
            default: {
                // Group nodes, direct and generic; any other opcode is damage.
                bool closing = false;
                int n = group_number(scan, &closing);
                if (n < 0) {
                    rx_report("regexp corruption");
                    return RE_INTERNAL;
                }
                // A group nobody asked for is just a position in the code.
                if (n >= nmatch) break;
                if (!next) return corrupted_pointers();
                const char* save = input;
                int r = run(next);
                if (r == 1) {
                    int32_t* slot = closing ? &match[n].end : &match[n].start;
                    // The deepest, so the last, iteration that matched wins.
                    if (*slot == -1) *slot = static_cast<int32_t>(save - bol);
                }
                return r;
            }
        }
        scan = next;
    }
    return corrupted_pointers();
}

// Offsets are written only on the way back from a complete match, so a
// failed try leaves the entries cleared by regexec as they were.
int MATCHER::attempt(const unsigned char* program, const char* at) {
    input = at;
    depth = 0;
    int r = run(program);
    if (r != 1 || nmatch == 0) return r;
    if (input - bol > INT32_MAX) {
        for (int i = 0; i < nmatch; i++) match[i] = REGMATCH{-1, -1};
        rx_report("subject too long for match offsets");
        return RE_INVALID_ARG;
    }
    match[0].start = static_cast<int32_t>(at - bol);
    match[0].end = static_cast<int32_t>(input - bol);
    return 1;
}

// Whether the subject holds the literal. Past the first bytes, the search
// runs to each place of the literal's rarest byte (within the literal),
// found by the C library's vector search: on a run of one letter, which a
// literal like "aaab" meets, the library's own substring search spends
// several nanoseconds a byte. Places that turn out wrong too often hand the
// rest to the library, whose time stays linear.
bool contains(const char* subject, const char* needle, int32_t len) {
    if (len == 1) return rx_find_byte(subject, *needle) != nullptr;
    const char* s = subject;
    for (int i = 0; i < RX_SHORT_SCAN; i++, s++) {
        if (*s == '\0') return false;
        if (*s == *needle && strncmp(s, needle, static_cast<size_t>(len)) == 0) return true;
    }
    int32_t key = len - 1;
    int counts[256] = {};
    for (int32_t i = 0; i < len; i++) counts[static_cast<unsigned char>(needle[i])]++;
    for (int32_t i = len - 1; i >= 0; i--) {
        if (counts[static_cast<unsigned char>(needle[i])] <
            counts[static_cast<unsigned char>(needle[key])]) {
            key = i;
        }
    }
    // Every place left to find begins at s or later; a literal that does
    // not fit there is not in the subject.
    if (strnlen(s, static_cast<size_t>(key)) < static_cast<size_t>(key)) return false;
    int64_t wrong = 0;
    for (const char* q = strchr(s + key, needle[key]); q; q = strchr(q + 1, needle[key])) {
        const char* at = q - key;
        if (strncmp(at, needle, static_cast<size_t>(len)) == 0) return true;
        if (++wrong > 16 + (q - subject) / 16) return strstr(at + 1, needle) != nullptr;
    }
    return false;
}

// Tries the start positions in order, leaving out those where no match can
// begin: 1, 0 or a negative code.
int search(MATCHER& m, const REGEXP* r) {
    const unsigned char* program = r->code() + 1;
    if (r->anchored) return m.attempt(program, m.bol);
    char lead = r->first_char != '\0' ? r->first_char : r->start_char;
    if (lead != '\0') {
        for (const char* s = rx_find_byte(m.bol, lead); s; s = rx_find_byte(s + 1, lead)) {
            if (r->second_known && !rx_set_has(r->second_bytes, s[1])) continue;
            int rc = m.attempt(program, s);
            if (rc != 0) return rc;
        }
        return 0;
    }
    if (r->start_known) {
        // A match consumes a byte of the set first, so the terminator and
        // every other byte are skipped; so is a byte whose successor cannot
        // be the second byte of a match (the terminator never is).
        for (const char* s = m.bol; *s != '\0'; s++) {
            if (!rx_set_has(r->start_bytes, *s)) continue;
            if (r->second_known && !rx_set_has(r->second_bytes, s[1])) continue;
            int rc = m.attempt(program, s);
            if (rc != 0) return rc;
        }
        return 0;
    }
    const char* s = m.bol;
    do {
        int rc = m.attempt(program, s);
        if (rc != 0) return rc;
    } while (*s++ != '\0');
    return 0;
}

// The arguments regexec refuses, with their messages.
__attribute__((noinline)) int refuse(const REGEXP* r, const char* subject) {
    if (!r || !subject) {
        rx_report("NULL argument to regexec");
    } else if (r->code()[0] != RE_CODE_MARK) {
        rx_report("corrupted regexp");
    } else {
        rx_report("invalid match array");
    }
    return RE_INVALID_ARG;
}

// The compiler's filters: 0 when they rule the subject out, else 1, with
// *len the subject's length when the literal tail measured it.
__attribute__((noinline)) int filter(const REGEXP* r, const char* subject, int64_t* len) {
    if (r->tail_len > 0) {
        size_t n = strlen(subject);
        size_t tail = static_cast<size_t>(r->tail_len);
        if (n < tail || !rx_same_bytes(subject + n - tail, r->tail, tail)) return 0;
        *len = static_cast<int64_t>(n);
    }
    if (r->must && !contains(subject, r->must, r->must_len)) return 0;
    return 1;
}

__attribute__((noinline)) int backtrack(const REGEXP* r, const char* subject, int used,
                                        REGMATCH* match, int64_t work) {
    MATCHER m{subject, subject, match, used, 0, work};
    int rc = search(m, r);
    if (rc == RX_OUT_OF_WORK) {
        for (int i = 0; i < used; i++) match[i] = REGMATCH{-1, -1};
    }
    return rc;
}

// After the compiler's filters: the engine, or for code it has none for,
// the plain matcher.
int match_with(const REGEXP* r, const char* subject, int64_t len, int nmatch, REGMATCH* match,
               RX_PATH path) {
    int used = nmatch < r->nsub ? nmatch : r->nsub;
    if (r->engine) return rx_engine_exec(r, subject, len, used, match, path);
    return backtrack(r, subject, used, match, INT64_MAX);
}

__attribute__((noinline)) int filtered(const REGEXP* r, const char* subject, int nmatch,
                                       REGMATCH* match, RX_PATH path) {
    int64_t len = -1;
    if (!filter(r, subject, &len)) return 0;
    return match_with(r, subject, len, nmatch, match, path);
}

// Checks, clears the match array, the compiler's filters, then the match.
inline int exec(const REGEXP* r, const char* subject, int nmatch, REGMATCH* match, RX_PATH path) {
    if (__builtin_expect(
            !r || !subject || r->code()[0] != RE_CODE_MARK || nmatch < 0 || (nmatch > 0 && !match),
            0)) {
        return refuse(r, subject);
    }
    // Most callers ask for one entry.
    if (nmatch == 1) {
        match[0] = REGMATCH{-1, -1};
    } else {
        for (int i = 0; i < nmatch; i++) match[i] = REGMATCH{-1, -1};
    }
    // The bytes every match begins with cost less to compare than the
    // subject's length, which the literal tail needs.
    if (r->engine && !rx_prefix_holds(*r->engine, subject)) return 0;
    // A pattern that is a literal at the end is told by the literal alone,
    // which the engine compares.
    bool literal_end = r->engine && r->engine->suffix_whole;
    if ((r->tail_len > 0 || r->must) && !literal_end) {
        return filtered(r, subject, nmatch, match, path);
    }
    return match_with(r, subject, -1, nmatch, match, path);
}

}  // namespace

int regexec(const REGEXP* r, const char* subject, int nmatch, REGMATCH* match) {
    return exec(r, subject, nmatch, match, RX_PATH_AUTO);
}

int rx_regexec(const REGEXP* r, const char* subject, int nmatch, REGMATCH* match, int path) {
    return exec(r, subject, nmatch, match, static_cast<RX_PATH>(path));
}

int rx_backtrack(const REGEXP* r, const char* subject, int nmatch, REGMATCH* match, int64_t work) {
    if (!r || !subject || r->code()[0] != RE_CODE_MARK || nmatch < 0 || (nmatch > 0 && !match)) {
        return refuse(r, subject);
    }
    for (int i = 0; i < nmatch; i++) match[i] = REGMATCH{-1, -1};
    int64_t len = -1;
    if (!filter(r, subject, &len)) return 0;
    return backtrack(r, subject, nmatch < r->nsub ? nmatch : r->nsub, match, work);
}

int re_nsubexp(const REGEXP* r) {
    if (!r) {
        rx_report("NULL argument to re_nsubexp");
        return RE_INVALID_ARG;
    }
    if (r->code()[0] != RE_CODE_MARK) {
        rx_report("corrupted regexp");
        return RE_INVALID_ARG;
    }
    return r->nsub;
}

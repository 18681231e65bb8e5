// Backtracking matcher: leftmost start position first, earlier alternative
// first, repetitions greedy. Recursion happens only at choice points and at
// recorded groups, and is bounded by RE_MAX_DEPTH.
//
// Backtracking alone can take time exponential in the pattern or the name
// ("(a|a)+[b]" against a run of a's). A search that has done more than a
// small amount of work therefore starts over with the match table of the
// subject, which tells it which branches cannot succeed; it then follows
// the same path to the same match, group offsets included, without ever
// going down a branch that fails.
#include <cstdint>
#include <cstring>

#include "archive/regexp/regexp.h"
#include "archive/regexp/regexp_code.h"
#include "archive/regexp/regexp_table.h"

namespace {

// Work of one regexec (matcher calls, and characters counted by repeats)
// before the table is built: ordinary names never get there, so they pay
// nothing for it.
constexpr int64_t TABLE_AFTER = 5000;

// A search that ran out of work: never leaves the matcher.
constexpr int RX_OUT_OF_WORK = -1000;

// Match state of one regexec call. The matcher is compiled twice: plain,
// with a bound on its work, and GUIDED by a match table, which it consults
// at every branch; so the plain one, which nearly every match uses, carries
// no test for the table.
template <bool GUIDED>
struct MATCHER {
    const char* bol;    // start of the subject
    const char* input;  // current position
    REGMATCH* match;
    int nmatch;
    int depth;
    int64_t work_left;      // plain: work before the search gives up
    const RX_TABLE* table;  // guided: the table, or null to go on unbounded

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
template <bool GUIDED>
const unsigned char* MATCHER<GUIDED>::viable(const unsigned char* alt) const {
    for (; alt && *alt == RX_ALTERNATIVE; alt = rx_next(alt)) {
        const unsigned char* first = rx_operand(alt);
        if (*first != RX_LITERAL ||
            starts_with(input, reinterpret_cast<const char*>(rx_operand(first)))) {
            return alt;
        }
    }
    return nullptr;
}

template <bool GUIDED>
int MATCHER<GUIDED>::run(const unsigned char* scan) {
    // Every branch begins here. Guided, a branch that cannot succeed is left
    // out before it takes any depth; the table is exact, so a walk that gets
    // past this test never fails on its own path (a choice it goes on with
    // in place has a branch that matches, and it is the last one left).
    if constexpr (GUIDED) {
        if (table && !table->may_match(scan, static_cast<size_t>(input - bol))) return 0;
    } else if (--work_left < 0) {
        return RX_OUT_OF_WORK;
    }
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
template <bool GUIDED>
int64_t MATCHER<GUIDED>::repeat_count(const unsigned char* inner) const {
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

template <bool GUIDED>
int MATCHER<GUIDED>::walk(const unsigned char* scan) {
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
                if constexpr (!GUIDED) work_left -= n;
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
template <bool GUIDED>
int MATCHER<GUIDED>::attempt(const unsigned char* program, const char* at) {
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

// File names are short: a plain loop over the first bytes beats the setup of
// the C library's vector searches, which take over for longer subjects.
constexpr int SHORT_SCAN = 64;

const char* find_byte(const char* s, char c) {
    for (int i = 0; i < SHORT_SCAN; i++, s++) {
        if (*s == c) return s;
        if (*s == '\0') return nullptr;
    }
    return strchr(s, c);
}

bool contains(const char* subject, const char* needle, int32_t len) {
    if (len == 1) return find_byte(subject, *needle) != nullptr;
    const char* s = subject;
    for (int i = 0; i < SHORT_SCAN; i++, s++) {
        if (*s == '\0') return false;
        if (*s == *needle && strncmp(s, needle, static_cast<size_t>(len)) == 0) return true;
    }
    return strstr(s, needle) != nullptr;
}

template <bool GUIDED>
int search(MATCHER<GUIDED>& m, const REGEXP* r, const char* from);

// A plain search that ran out of work in its try at `at` starts over there,
// guided by the match table; without one (code not from the compiler, or
// too large a table) it goes on as plain backtracking without a bound.
__attribute__((noinline)) int resume_with_table(const MATCHER<false>& plain, const REGEXP* r,
                                                const char* at) {
    MATCHER<true> m{plain.bol, plain.bol, plain.match, plain.nmatch, 0, 0, nullptr};
    RX_TABLE table;
    if (table.build(r->code(), r->code_size, plain.bol)) m.table = &table;
    return search(m, r, at);
}

// The result of the try at `at` for the search.
template <bool GUIDED>
int finish(const MATCHER<GUIDED>& m, const REGEXP* r, int rc, const char* at) {
    if constexpr (!GUIDED) {
        if (rc == RX_OUT_OF_WORK) return resume_with_table(m, r, at);
    }
    return rc;
}

// Tries the start positions from `from` on in order, leaving out those
// where no match can begin: 1, 0 or a negative code.
template <bool GUIDED>
int search(MATCHER<GUIDED>& m, const REGEXP* r, const char* from) {
    const unsigned char* program = r->code() + 1;
    if (r->anchored) return from == m.bol ? finish(m, r, m.attempt(program, from), from) : 0;
    char lead = r->first_char != '\0' ? r->first_char : r->start_char;
    if (lead != '\0') {
        for (const char* s = find_byte(from, lead); s; s = find_byte(s + 1, lead)) {
            if (r->second_known && !rx_set_has(r->second_bytes, s[1])) continue;
            int rc = m.attempt(program, s);
            if (rc != 0) return finish(m, r, rc, s);
        }
        return 0;
    }
    if (r->start_known) {
        // A match consumes a byte of the set first, so the terminator and
        // every other byte are skipped; so is a byte whose successor cannot
        // be the second byte of a match (the terminator never is).
        for (const char* s = from; *s != '\0'; s++) {
            if (!rx_set_has(r->start_bytes, *s)) continue;
            if (r->second_known && !rx_set_has(r->second_bytes, s[1])) continue;
            int rc = m.attempt(program, s);
            if (rc != 0) return finish(m, r, rc, s);
        }
        return 0;
    }
    const char* s = from;
    do {
        int rc = m.attempt(program, s);
        if (rc != 0) return finish(m, r, rc, s);
    } while (*s++ != '\0');
    return 0;
}

}  // namespace

int regexec(const REGEXP* r, const char* subject, int nmatch, REGMATCH* match) {
    return rx_regexec(r, subject, nmatch, match, TABLE_AFTER);
}

int rx_regexec(const REGEXP* r, const char* subject, int nmatch, REGMATCH* match,
               int64_t table_after) {
    if (!r || !subject) {
        rx_report("NULL argument to regexec");
        return RE_INVALID_ARG;
    }
    if (r->code()[0] != RE_CODE_MARK) {
        rx_report("corrupted regexp");
        return RE_INVALID_ARG;
    }
    if (nmatch < 0 || (nmatch > 0 && !match)) {
        rx_report("invalid match array");
        return RE_INVALID_ARG;
    }
    for (int i = 0; i < nmatch; i++) match[i] = REGMATCH{-1, -1};
    if (r->tail_len > 0) {
        size_t len = strlen(subject);
        size_t tail = static_cast<size_t>(r->tail_len);
        if (len < tail || memcmp(subject + len - tail, r->tail, tail) != 0) return 0;
    }
    if (r->must && !contains(subject, r->must, r->must_len)) return 0;

    int used = nmatch < r->nsub ? nmatch : r->nsub;
    MATCHER<false> m{subject, subject, match, used, 0, table_after, nullptr};
    return search(m, r, subject);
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

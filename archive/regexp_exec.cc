// Backtracking matcher: leftmost start position first, earlier alternative
// first, repetitions greedy. Recursion happens only at choice points and at
// recorded groups, and is bounded by RE_MAX_DEPTH.
#include <cstdint>
#include <cstring>

#include "archive/regexp.h"
#include "archive/regexp_code.h"

namespace {

// Match state of one regexec call.
struct MATCHER {
    const char* bol;    // start of the subject
    // Moves forward as nodes accept characters. A failed walk leaves it where it stopped, so code
    // that tries another choice must first put back its own saved copy.
    const char* input;  // current position
    // Entries hold byte offsets from bol, with -1 for a group that took no part. Only indexes
    // below nmatch are touched here.
    REGMATCH* match;
    int nmatch;
    // Calls of run now nested, not the total made.
    int depth;

    int run(const unsigned char* scan);
    int walk(const unsigned char* scan);
    int64_t repeat_count(const unsigned char* inner) const;
    int attempt(const unsigned char* program, const char* at);
};

int corrupted_pointers() {
    rx_report("corrupted pointers");
    return RE_INTERNAL;
}

// Wraps walk with the depth count. The count drops on every result, errors included, so sibling
// choices tried one after another do not add up.
int MATCHER::run(const unsigned char* scan) {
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
        // Only the first character of the operand is compared. It must not be NUL, or the loop
        // would run past the end of the subject.
        case RX_LITERAL:
            while (*s == *list) s++;
            break;
        // strchr also finds the terminating NUL of the list, so the end of the subject needs its
        // own test.
        case RX_ANY_OF:
            while (*s != '\0' && strchr(list, *s)) s++;
            break;
        case RX_NONE_OF:
            while (*s != '\0' && !strchr(list, *s)) s++;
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
    // Groups 1 to 9 are coded in the opcode itself: RX_GROUP_OPEN + 3 opens group 3. The bare
    // opcode keeps the number in its operand byte, so RX_GROUP_OPEN with operand 12 opens group
    // 12.
    unsigned char op = *p;
    if (op < RX_GROUP_OPEN || op > RX_GROUP_CLOSE + 9) return -1;
    *closing = op >= RX_GROUP_CLOSE;
    int n = op - (*closing ? RX_GROUP_CLOSE : RX_GROUP_OPEN);
    return n == 0 ? *rx_operand(p) : n;
}

// Follows the node chain from scan and returns 1 only on reaching RX_END, so a 1 from a nested run
// means that the whole rest of the program matched. 0 is a mismatch, any other value an error.
// Plain nodes advance in the loop without recursion, which keeps long sequences from using up the
// depth.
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
                if (*input == '\0' || !strchr(opnd, *input)) return 0;
                input++;
                break;
            case RX_NONE_OF:
                if (*input == '\0' || strchr(opnd, *input)) return 0;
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
                // The comparison with bol comes first so that the character before the subject is
                // never read.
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
                // Each choice is run together with all that follows it, so a later failure comes
                // back here and the next choice starts from the same position. An error also ends
                // the loop, since only 0 means try again.
                const char* save = input;
                do {
                    int r = run(rx_operand(scan));
                    if (r != 0) return r;
                    input = save;
                    scan = rx_next(scan);
                } while (scan && *scan == RX_ALTERNATIVE);
                return 0;
            }
            case RX_REPEAT_ANY:
            case RX_REPEAT_SOME: {
                if (!next) return corrupted_pointers();
                // When a literal follows, its first character rules out most counts without a
                // recursive call. NUL stands for no such hint.
                char next_char = *next == RX_LITERAL ? *rx_operand(next) : '\0';
                int64_t min = *scan == RX_REPEAT_ANY ? 0 : 1;
                const char* save = input;
                // Tries the longest run first, then gives back one character at a time. For a*
                // followed by the literal ab on "aaab" the count is 3: at n = 3 the next character
                // is b, so it is skipped; at n = 2 it is a, and the literal matches. The counter
                // is signed because with min 0 it must reach -1 to stop.
                for (int64_t n = repeat_count(rx_operand(scan)); n >= min; n--) {
                    input = save + n;
                    if (next_char != '\0' && *input != next_char) continue;
                    int r = run(next);
                    if (r != 0) return r;
                }
                return 0;
            }
            default: {
                bool closing = false;
                int n = group_number(scan, &closing);
                if (n < 0) {
                    rx_report("regexp corruption");
                    return RE_INTERNAL;
                }
                // A group nobody asked for is just a position in the code.
                if (n >= nmatch) break;
                if (!next) return corrupted_pointers();
                // The position is saved because run moves input on. If a loop passes the same
                // group at offsets 0 and then 1, the inner call returns first and stores 1, and
                // the outer one finds the slot taken.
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
    // Group offsets were already narrowed to 32 bits on the way back, so all entries are cleared
    // again, not just the first.
    if (input - bol > INT32_MAX) {
        for (int i = 0; i < nmatch; i++) match[i] = REGMATCH{-1, -1};
        rx_report("subject too long for match offsets");
        return RE_INVALID_ARG;
    }
    match[0].start = static_cast<int32_t>(at - bol);
    match[0].end = static_cast<int32_t>(input - bol);
    return 1;
}

// A test that the first node of a single top-level alternative must pass,
// so start positions where it fails are skipped without a try.
struct START_FILTER {
    const unsigned char* node = nullptr;  // a simple node, or null: no filter

    explicit START_FILTER(const unsigned char* program) {
        const unsigned char* next = rx_next(program);
        // With several alternatives the next node is another RX_ALTERNATIVE, and one first node
        // could not speak for all of them.
        if (*program != RX_ALTERNATIVE || !next || *next != RX_END) return;
        const unsigned char* first = rx_operand(program);
        // One or more repeats need at least one character the inner node accepts, so its test
        // holds for the start. RX_REPEAT_ANY may match nothing and gets no filter.
        if (*first == RX_REPEAT_SOME) first = rx_operand(first);
        switch (*first) {
            case RX_LITERAL:
            case RX_ANY_OF:
            case RX_NONE_OF:
            case RX_CLASS:
                node = first;
                break;
            default:
                break;
        }
    }

    // Needs a non-null node. The end of the subject fails at once because each filtered node
    // consumes a character.
    bool may_start(const char* s) const {
        if (*s == '\0') return false;
        const char* opnd = reinterpret_cast<const char*>(rx_operand(node));
        switch (*node) {
            case RX_LITERAL:
                return *s == *opnd;
            case RX_ANY_OF:
                return strchr(opnd, *s) != nullptr;
            case RX_NONE_OF:
                return strchr(opnd, *s) == nullptr;
            default:
                return rx_class_match(static_cast<signed char>(*opnd),
                                      static_cast<unsigned char>(*s));
        }
    }
};

}  // namespace

int regexec(const REGEXP* r, const char* subject, int nmatch, REGMATCH* match) {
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
    // Done before any search, so a result of 0 leaves every entry at -1, as do entries beyond the
    // program's own groups.
    for (int i = 0; i < nmatch; i++) match[i] = REGMATCH{-1, -1};
    if (r->must && !strstr(subject, r->must)) return 0;

    int used = nmatch < r->nsub ? nmatch : r->nsub;
    MATCHER m{subject, subject, match, used, 0};
    const unsigned char* program = r->code() + 1;

    if (r->anchored) return m.attempt(program, subject);
    if (r->first_char != '\0') {
        // first_char is not NUL, so s + 1 is at most the terminator and the next strchr stays
        // inside the subject.
        for (const char* s = strchr(subject, r->first_char); s; s = strchr(s + 1, r->first_char)) {
            int rc = m.attempt(program, s);
            if (rc != 0) return rc;
        }
        return 0;
    }
    START_FILTER filter(program);
    const char* s = subject;
    // The terminator is tried as a start too, since a pattern may match the empty string there:
    // "ab" gives starts 0, 1 and 2. A continue still evaluates the condition, so s advances for
    // skipped positions as well.
    do {
        if (filter.node && !filter.may_start(s)) continue;
        int rc = m.attempt(program, s);
        if (rc != 0) return rc;
    } while (*s++ != '\0');
    return 0;
}

// Gives the same nsub that regexec uses to limit the entries it fills, or RE_INVALID_ARG for a
// null or unmarked program.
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

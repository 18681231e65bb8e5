// What the compiler learns from the finished code to cut down the start
// positions the matcher tries: first_char, anchored and must, and the start
// byte sets and literal tail that only the matcher reads.
#include <cstring>
#include <string>

#include "archive/regexp/regexp.h"
#include "archive/regexp/regexp_code.h"

namespace {

void add_byte(uint8_t* set, unsigned char c) {
    set[c >> 3] = static_cast<uint8_t>(set[c >> 3] | (1u << (c & 7)));
}

enum START { CONSUMES, MAY_BE_EMPTY, UNKNOWN };

// Bytes the first and the second character of a match can be. A walk costs
// one unit of budget per node, which bounds the work on patterns whose
// alternatives share long tails.
struct START_SETS {
    uint8_t first[32] = {};
    uint8_t second[32] = {};
    bool second_known = true;
    int budget = 2000;

    START collect(const unsigned char* p, uint8_t* set, bool with_second);
    void follow(const unsigned char* p);
};

// The bytes after one consumed character: unbounded when the match may end
// there.
void START_SETS::follow(const unsigned char* p) {
    if (collect(p, second, false) != CONSUMES) second_known = false;
}

// Adds to set the bytes with which a match of the chain from p can begin,
// passing through nodes that match the empty string; with_second, also what
// can follow that first byte.
START START_SETS::collect(const unsigned char* p, uint8_t* set, bool with_second) {
    while (p) {
        if (--budget < 0) return UNKNOWN;
        unsigned char op = *p;
        if (rx_add_simple(p, set)) {
            if (!with_second) return CONSUMES;
            const char* opnd = reinterpret_cast<const char*>(rx_operand(p));
            if (op == RX_LITERAL && opnd[1] != '\0') {
                add_byte(second, static_cast<unsigned char>(opnd[1]));
            } else {
                follow(rx_next(p));
            }
            return CONSUMES;
        }
        switch (op) {
            case RX_END:
                return MAY_BE_EMPTY;
            case RX_REPEAT_SOME:
            case RX_REPEAT_ANY:
                if (!rx_add_simple(rx_operand(p), set)) return UNKNOWN;
                if (with_second) {
                    rx_add_simple(rx_operand(p), second);
                    follow(rx_next(p));
                }
                if (op == RX_REPEAT_SOME) return CONSUMES;
                break;  // zero repetitions: what follows may start the match
            case RX_ALTERNATIVE: {
                const unsigned char* next = rx_next(p);
                if (!next) return UNKNOWN;
                if (*next != RX_ALTERNATIVE) {
                    p = rx_operand(p);
                    continue;
                }
                for (; p && *p == RX_ALTERNATIVE; p = rx_next(p)) {
                    START s = collect(rx_operand(p), set, with_second);
                    if (s != CONSUMES) return s;
                }
                return CONSUMES;
            }
            case RX_LOOP_BACK:
                return UNKNOWN;
            default:
                break;  // anchors, word boundaries, empty, groups
        }
        p = rx_next(p);
    }
    return UNKNOWN;
}

void set_start_bytes(REGEXP* r) {
    START_SETS sets;
    r->start_known = sets.collect(r->code() + 1, sets.first, true) == CONSUMES;
    r->second_known = r->start_known && sets.second_known && sets.budget >= 0;
    memcpy(r->start_bytes, sets.first, sizeof r->start_bytes);
    memcpy(r->second_bytes, sets.second, sizeof r->second_bytes);
    r->start_char = '\0';
    int count = 0;
    for (int c = 1; c < 256 && r->start_known; c++) {
        if (rx_set_has(r->start_bytes, static_cast<char>(c))) {
            count++;
            r->start_char = static_cast<char>(c);
        }
    }
    if (count != 1) r->start_char = '\0';
}

// The literal nodes just before an RX_AT_END that ends the top-level chain
// of a single alternative: a match must end the subject with them.
void set_tail(REGEXP* r) {
    r->tail_len = 0;
    r->tail[0] = '\0';
    const unsigned char* top = r->code() + 1;
    const unsigned char* next = rx_next(top);
    if (!next || *next != RX_END) return;
    std::string run;
    for (const unsigned char* p = rx_operand(top); p; p = rx_next(p)) {
        if (*p == RX_LITERAL) {
            run += reinterpret_cast<const char*>(rx_operand(p));
            continue;
        }
        const unsigned char* after = rx_next(p);
        if (*p == RX_AT_END && after && *after == RX_END) break;
        run.clear();
        if (*p == RX_END) return;
    }
    size_t keep = run.size() < sizeof r->tail - 1 ? run.size() : sizeof r->tail - 1;
    memcpy(r->tail, run.data() + run.size() - keep, keep);
    r->tail[keep] = '\0';
    r->tail_len = static_cast<int32_t>(keep);
}

}  // namespace

bool rx_add_simple(const unsigned char* p, uint8_t* set) {
    const char* opnd = reinterpret_cast<const char*>(rx_operand(p));
    for (int c = 1; c < 256; c++) {
        bool in = false;
        switch (*p) {
            case RX_LITERAL:
                in = c == static_cast<unsigned char>(*opnd);
                break;
            case RX_ANY:
                in = true;
                break;
            case RX_ANY_OF:
                in = strchr(opnd, c) != nullptr;
                break;
            case RX_NONE_OF:
                in = strchr(opnd, c) == nullptr;
                break;
            case RX_CLASS:
                in = rx_class_match(static_cast<signed char>(*opnd), static_cast<unsigned char>(c));
                break;
            default:
                return false;
        }
        if (in) add_byte(set, static_cast<unsigned char>(c));
    }
    return true;
}

void rx_set_optimisation_data(REGEXP* r, bool leading_repeat) {
    r->first_char = '\0';
    r->anchored = 0;
    r->must = nullptr;
    r->must_len = 0;
    set_start_bytes(r);
    set_tail(r);
    const unsigned char* scan = r->code() + 1;  // the first top-level alternative
    const unsigned char* next = rx_next(scan);
    if (!next || *next != RX_END) return;
    scan = rx_operand(scan);
    if (*scan == RX_LITERAL) {
        r->first_char = static_cast<char>(*rx_operand(scan));
    } else if (*scan == RX_AT_START) {
        r->anchored = 1;
    }
    if (!leading_repeat) return;
    // The longest literal of the top-level chain; on equal lengths the later.
    const char* longest = nullptr;
    size_t len = 0;
    for (; scan; scan = rx_next(scan)) {
        if (*scan != RX_LITERAL) continue;
        const char* s = reinterpret_cast<const char*>(rx_operand(scan));
        size_t n = strlen(s);
        if (n >= len) {
            longest = s;
            len = n;
        }
    }
    r->must = longest;
    r->must_len = static_cast<int32_t>(len);
}

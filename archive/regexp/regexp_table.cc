// The match table: nodes numbered, ordered so that each comes after the
// nodes it needs at the same position, then filled position by position
// from the end of the subject.
#include "archive/regexp/regexp_table.h"

#include <cstdlib>
#include <cstring>

#include "archive/regexp/regexp_code.h"

namespace {

// Memory the table may take; beyond it the matcher goes on without one.
constexpr size_t MAX_BYTES = size_t(64) << 20;

enum KIND : uint8_t {
    K_END,
    K_AT_START,
    K_AT_END,
    K_WORD_START,
    K_WORD_END,
    K_ONE,      // one character of a set
    K_LITERAL,  // a string of two or more
    K_PASS,     // the empty string: goes on with one node
    K_CHOICE,   // alternatives
    K_REPEAT,   // counts of one character of a set
};

// Bytes of the node at p, header and operand; 0 when it is not a node.
int node_size(const unsigned char* p, const unsigned char* end) {
    if (end - p < RX_NODE_HEADER) return 0;
    const unsigned char* operand = rx_operand(p);
    switch (*p) {
        case RX_LITERAL:
        case RX_ANY_OF:
        case RX_NONE_OF: {
            const unsigned char* q = operand;
            while (q < end && *q != 0) q++;
            return q < end ? static_cast<int>(q + 1 - p) : 0;
        }
        case RX_CLASS:
        case RX_GROUP_OPEN:
        case RX_GROUP_CLOSE:
            return end - operand >= 1 ? RX_NODE_HEADER + 1 : 0;
        default:
            if (*p <= RX_WORD_END) return RX_NODE_HEADER;
            if (*p > RX_GROUP_OPEN && *p <= RX_GROUP_CLOSE + 9 && *p != RX_GROUP_CLOSE) {
                return RX_NODE_HEADER;
            }
            return 0;
    }
}

inline void add(uint8_t* set, unsigned c) {
    set[c >> 3] = static_cast<uint8_t>(set[c >> 3] | (1u << (c & 7)));
}

// The bytes a simple node accepts (never the terminator); false for any
// other node.
bool simple_set(const unsigned char* p, uint8_t* set) {
    const char* list = reinterpret_cast<const char*>(rx_operand(p));
    memset(set, 0, 32);
    for (unsigned c = 1; c < 256; c++) {
        bool in;
        switch (*p) {
            case RX_ANY:
                in = true;
                break;
            case RX_LITERAL:
                in = list[1] == '\0' && static_cast<unsigned char>(list[0]) == c;
                break;
            case RX_ANY_OF:
                in = strchr(list, static_cast<int>(c)) != nullptr;
                break;
            case RX_NONE_OF:
                in = strchr(list, static_cast<int>(c)) == nullptr;
                break;
            case RX_CLASS:
                in = rx_class_match(static_cast<signed char>(*list), static_cast<unsigned char>(c));
                break;
            default:
                return false;
        }
        if (in) add(set, c);
    }
    return *p != RX_LITERAL || list[1] == '\0';
}

inline bool has(const uint8_t* set, unsigned char c) {
    return (set[c >> 3] >> (c & 7)) & 1;
}

inline bool bit(const uint64_t* row, int32_t r) {
    return (row[r / 64] >> (r % 64)) & 1;
}

}  // namespace

struct RX_TABLE::NODE {
    uint8_t kind;
    uint8_t min;          // repeats: the least count
    int32_t next;         // row of the node it goes on with
    int32_t links_begin;  // choices: their alternatives' rows in links_
    int32_t links_end;
    const char* literal;  // literals of two or more characters
    int32_t literal_len;
    uint8_t set[32];  // one character, or the repeated one
    // Repeats while the table is filled: where the run of accepted
    // characters from the position above ends, and the nearest position
    // above from which the rest matches after the counts.
    int64_t run_end;
    int64_t nearest;
};

RX_TABLE::~RX_TABLE() {
    // Most matches never build a table; they should not pay for freeing one.
    if (row_of_) release();
}

void RX_TABLE::release() {
    free(row_of_);
    free(nodes_);
    free(order_);
    free(links_);
    free(bits_);
    row_of_ = nullptr;
    nodes_ = nullptr;
    order_ = nullptr;
    links_ = nullptr;
    bits_ = nullptr;
    rows_ = 0;
    code_size_ = 0;
}

bool RX_TABLE::build(const unsigned char* code, int32_t code_size, const char* subject) {
    release();
    if (!code || code_size <= 1 || !subject) return false;
    code_ = code;
    code_size_ = code_size;
    subject_ = subject;
    positions_ = strlen(subject) + 1;
    if (!number_nodes() || !order_nodes()) {
        release();
        return false;
    }
    stride_ = (static_cast<size_t>(rows_) + 63) / 64;
    // One row of positions more than the subject has, so that a node at the
    // terminator may look one position on.
    if (positions_ > INT32_MAX || stride_ > MAX_BYTES / sizeof(uint64_t) / (positions_ + 1)) {
        release();
        return false;
    }
    bits_ = static_cast<uint64_t*>(calloc((positions_ + 1) * stride_, sizeof(uint64_t)));
    if (!bits_) {
        release();
        return false;
    }
    fill();
    return true;
}

// Gives a row to every node the matcher can stand on: all but the later
// alternatives of a chain (tried from its first) and the character inside a
// repeat (counted, never walked). False when the code is not as the
// compiler writes it.
bool RX_TABLE::number_nodes() {
    const unsigned char* end = code_ + code_size_;
    row_of_ = static_cast<int32_t*>(malloc(static_cast<size_t>(code_size_) * sizeof(int32_t)));
    if (!row_of_) return false;
    for (int32_t o = 0; o < code_size_; o++) row_of_[o] = -1;
    auto inside = [&](const unsigned char* q) { return q && q > code_ && q < end; };

    // First pass: -2 marks the nodes without a row.
    int32_t links = 0;
    bool after_repeat = false;
    for (const unsigned char* p = code_ + 1; p < end;) {
        int n = node_size(p, end);
        if (n == 0) return false;
        if (after_repeat) row_of_[p - code_] = -2;
        const unsigned char* next = rx_next(p);
        if (*p == RX_ALTERNATIVE && inside(next) && *next == RX_ALTERNATIVE) {
            row_of_[next - code_] = -2;
            links++;
        }
        after_repeat = *p == RX_REPEAT_ANY || *p == RX_REPEAT_SOME;
        p += n;
    }
    for (const unsigned char* p = code_ + 1; p < end; p += node_size(p, end)) {
        if (row_of_[p - code_] == -1) rows_++;
    }
    nodes_ = static_cast<NODE*>(calloc(static_cast<size_t>(rows_), sizeof(NODE)));
    links_ = static_cast<int32_t*>(malloc(static_cast<size_t>(links + rows_) * sizeof(int32_t)));
    if (!nodes_ || !links_) return false;
    int32_t r = 0;
    for (const unsigned char* p = code_ + 1; p < end; p += node_size(p, end)) {
        int32_t& slot = row_of_[p - code_];
        slot = slot == -1 ? r++ : -1;
    }

    // Second pass: what each node does and which rows it goes on with.
    auto row = [&](const unsigned char* q) { return inside(q) ? row_of_[q - code_] : -1; };
    int32_t used = 0;
    for (const unsigned char* p = code_ + 1; p < end; p += node_size(p, end)) {
        int32_t self = row_of_[p - code_];
        if (self < 0) continue;
        NODE& n = nodes_[self];
        const unsigned char* next = rx_next(p);
        n.next = row(next);
        switch (*p) {
            case RX_END:
                n.kind = K_END;
                continue;
            case RX_AT_START:
                n.kind = K_AT_START;
                break;
            case RX_AT_END:
                n.kind = K_AT_END;
                break;
            case RX_WORD_START:
                n.kind = K_WORD_START;
                break;
            case RX_WORD_END:
                n.kind = K_WORD_END;
                break;
            case RX_LITERAL: {
                const char* text = reinterpret_cast<const char*>(rx_operand(p));
                n.kind = text[1] == '\0' ? K_ONE : K_LITERAL;
                n.literal = text;
                n.literal_len = static_cast<int32_t>(strlen(text));
                if (n.kind == K_ONE) simple_set(p, n.set);
                break;
            }
            case RX_ANY:
            case RX_ANY_OF:
            case RX_NONE_OF:
            case RX_CLASS:
                n.kind = K_ONE;
                simple_set(p, n.set);
                break;
            case RX_REPEAT_ANY:
            case RX_REPEAT_SOME: {
                n.kind = K_REPEAT;
                n.min = *p == RX_REPEAT_ANY ? 0 : 1;
                const unsigned char* inner = rx_operand(p);
                if (node_size(inner, end) == 0 || !simple_set(inner, n.set)) return false;
                break;
            }
            case RX_ALTERNATIVE:
                if (!inside(next)) return false;
                if (*next != RX_ALTERNATIVE) {
                    n.kind = K_PASS;
                    n.next = row(rx_operand(p));
                    break;
                }
                n.kind = K_CHOICE;
                n.links_begin = used;
                for (const unsigned char* alt = p; inside(alt) && *alt == RX_ALTERNATIVE;
                     alt = rx_next(alt)) {
                    int32_t target = row(rx_operand(alt));
                    if (target < 0 || used >= links + rows_) return false;
                    links_[used++] = target;
                }
                n.links_end = used;
                continue;
            default:
                // The empty string, a loop's link back and the group marks.
                n.kind = K_PASS;
                break;
        }
        if (n.next < 0) return false;
    }
    return true;
}

// Orders the rows so that each comes after the rows it needs at its own
// position (a depth-first walk over those, finishing order). Loops of such
// needs cannot be compiled ("*+ operand could be empty"); code that has one
// anyway is refused.
bool RX_TABLE::order_nodes() {
    order_ = static_cast<int32_t*>(malloc(static_cast<size_t>(rows_) * sizeof(int32_t)));
    char* state = static_cast<char*>(calloc(static_cast<size_t>(rows_), 1));  // 1 open, 2 done
    int32_t* stack = static_cast<int32_t*>(malloc(static_cast<size_t>(rows_) * sizeof(int32_t)));
    int32_t* cursor = static_cast<int32_t*>(calloc(static_cast<size_t>(rows_), sizeof(int32_t)));
    bool ok = order_ && state && stack && cursor;
    // The same-position needs of row r, one at a time: the i-th, or -1.
    auto need = [&](int32_t r, int32_t i) -> int32_t {
        const NODE& n = nodes_[r];
        switch (n.kind) {
            case K_CHOICE:
                return n.links_begin + i < n.links_end ? links_[n.links_begin + i] : -1;
            case K_REPEAT:
                return n.min == 0 && i == 0 ? n.next : -1;
            case K_AT_START:
            case K_AT_END:
            case K_WORD_START:
            case K_WORD_END:
            case K_PASS:
                return i == 0 ? n.next : -1;
            default:
                return -1;
        }
    };
    int32_t done = 0;
    for (int32_t root = 0; ok && root < rows_; root++) {
        if (state[root]) continue;
        int32_t depth = 0;
        stack[depth++] = root;
        state[root] = 1;
        while (ok && depth > 0) {
            int32_t r = stack[depth - 1];
            int32_t s = need(r, cursor[r]++);
            if (s < 0) {
                state[r] = 2;
                order_[done++] = r;
                depth--;
            } else if (state[s] == 1) {
                ok = false;
            } else if (state[s] == 0) {
                state[s] = 1;
                stack[depth++] = s;
            }
        }
    }
    free(state);
    free(stack);
    free(cursor);
    return ok;
}

void RX_TABLE::fill() {
    const int64_t last = static_cast<int64_t>(positions_) - 1;  // the terminator
    for (int32_t r = 0; r < rows_; r++) {
        nodes_[r].run_end = last;
        nodes_[r].nearest = INT64_MAX;
    }
    for (int64_t p = last; p >= 0; p--) {
        const unsigned char c = static_cast<unsigned char>(subject_[p]);
        uint64_t* here = bits_ + static_cast<size_t>(p) * stride_;
        const uint64_t* above = here + stride_;
        for (int32_t i = 0; i < rows_; i++) {
            int32_t r = order_[i];
            NODE& n = nodes_[r];
            bool v = false;
            switch (n.kind) {
                case K_END:
                    v = true;
                    break;
                case K_AT_START:
                    v = p == 0 && bit(here, n.next);
                    break;
                case K_AT_END:
                    v = c == 0 && bit(here, n.next);
                    break;
                case K_WORD_START:
                    v = rx_is_word(c) &&
                        !(p > 0 && rx_is_word(static_cast<unsigned char>(subject_[p - 1]))) &&
                        bit(here, n.next);
                    break;
                case K_WORD_END:
                    v = !rx_is_word(c) && bit(here, n.next);
                    break;
                case K_ONE:
                    v = has(n.set, c) && bit(above, n.next);
                    break;
                case K_LITERAL:
                    v = strncmp(subject_ + p, n.literal, static_cast<size_t>(n.literal_len)) == 0 &&
                        bit(here + static_cast<size_t>(n.literal_len) * stride_, n.next);
                    break;
                case K_PASS:
                    v = bit(here, n.next);
                    break;
                case K_CHOICE:
                    for (int32_t k = n.links_begin; k < n.links_end && !v; k++) {
                        v = bit(here, links_[k]);
                    }
                    break;
                case K_REPEAT: {
                    // Counts from min up to the end of the run; the nearest
                    // end position from which the rest matches decides.
                    int64_t run_end = has(n.set, c) ? n.run_end : p;
                    n.run_end = run_end;
                    int64_t candidate = n.min == 0 && bit(here, n.next) ? p : n.nearest;
                    v = candidate <= run_end;
                    break;
                }
            }
            if (v) here[r / 64] |= uint64_t(1) << (r % 64);
        }
        // Once the whole position is known, it is the nearest for the next.
        for (int32_t r = 0; r < rows_; r++) {
            NODE& n = nodes_[r];
            if (n.kind == K_REPEAT && bit(here, n.next)) n.nearest = p;
        }
    }
}

// The matcher's programs, built from the byte code: each node becomes the
// instructions that take the same paths in the same order (an alternative
// whose link leads to another is a choice of the two, a repeat a loop
// around one byte), the reverse program follows every edge backwards, and
// the byte classes split the bytes as finely as the sets and the word tests
// need.
#include <algorithm>
#include <cstring>
#include <map>
#include <new>

#include "archive/regexp/regexp.h"
#include "archive/regexp/regexp_code.h"
#include "archive/regexp/regexp_dfa.h"
#include "archive/regexp/regexp_engine.h"

namespace {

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

// The bytes a simple node accepts (never the terminator); false for any
// other node, a literal of more than one character included.
bool simple_set(const unsigned char* p, RX_BYTE_SET* set) {
    const char* list = reinterpret_cast<const char*>(rx_operand(p));
    memset(set->bits, 0, sizeof set->bits);
    if (*p == RX_LITERAL && (list[0] == '\0' || list[1] != '\0')) return false;
    return rx_add_simple(p, set->bits);
}

RX_BYTE_SET one_byte(unsigned char c) {
    RX_BYTE_SET s{};
    s.bits[c >> 3] = static_cast<uint8_t>(1u << (c & 7));
    return s;
}

int set_size(const RX_BYTE_SET& s) {
    int n = 0;
    for (unsigned c = 1; c < 256; c++) n += s.has(static_cast<unsigned char>(c));
    return n;
}

struct BUILDER {
    const unsigned char* code;
    const unsigned char* end;
    RX_ENGINE& e;
    std::vector<int32_t> first;  // code offset -> its first instruction, -1 for none
    std::map<std::vector<uint8_t>, int32_t> set_index;

    int32_t add_set(const RX_BYTE_SET& s) {
        std::vector<uint8_t> key(s.bits, s.bits + sizeof s.bits);
        auto it = set_index.find(key);
        if (it != set_index.end()) return it->second;
        int32_t index = static_cast<int32_t>(e.sets.size());
        e.sets.push_back(s);
        set_index.emplace(std::move(key), index);
        return index;
    }

    // The first instruction of the node at q; -1 when q is not a node with
    // instructions of its own.
    int32_t target(const unsigned char* q) const {
        if (!q || q <= code || q >= end) return -1;
        return first[static_cast<size_t>(q - code)];
    }

    bool forward_program();
    bool reverse_program();
    void classes();
    void analyse();
    void required_bytes();
    void prefix();
    void starts(const REGEXP* r);
};

// Instructions of the node at p: a literal one per character, a repeat a
// choice and a byte.
int32_t instruction_count(const unsigned char* p) {
    switch (*p) {
        case RX_LITERAL:
            return static_cast<int32_t>(strlen(reinterpret_cast<const char*>(rx_operand(p))));
        case RX_REPEAT_ANY:
        case RX_REPEAT_SOME:
            return 2;
        default:
            return 1;
    }
}

// The group number of an opening or closing node, or -1.
int group_number(const unsigned char* p, bool* closing) {
    unsigned char op = *p;
    if (op < RX_GROUP_OPEN || op > RX_GROUP_CLOSE + 9) return -1;
    *closing = op >= RX_GROUP_CLOSE;
    int n = op - (*closing ? RX_GROUP_CLOSE : RX_GROUP_OPEN);
    return n == 0 ? *rx_operand(p) : n;
}

bool BUILDER::forward_program() {
    std::vector<RX_INST>& inst = e.forward.inst;
    first.assign(static_cast<size_t>(end - code), -1);
    // Numbering: every node but the byte inside a repeat, which the
    // repeat's own instructions test.
    int32_t count = 0;
    bool after_repeat = false;
    for (const unsigned char* p = code + 1; p < end;) {
        int n = node_size(p, end);
        if (n == 0) return false;
        if (!after_repeat) {
            int32_t k = instruction_count(p);
            if (k == 0) return false;
            first[static_cast<size_t>(p - code)] = count;
            count += k;
        }
        after_repeat = !after_repeat && (*p == RX_REPEAT_ANY || *p == RX_REPEAT_SOME);
        p += n;
    }
    inst.assign(static_cast<size_t>(count), RX_INST{RX_I_FAIL, -1, -1, 0});
    for (const unsigned char* p = code + 1; p < end; p += node_size(p, end)) {
        int32_t at = first[static_cast<size_t>(p - code)];
        if (at < 0) continue;
        const unsigned char* link = rx_next(p);
        int32_t next = target(link);
        RX_INST& i = inst[static_cast<size_t>(at)];
        RX_BYTE_SET set;
        switch (*p) {
            case RX_END:
                i = {RX_I_MATCH, -1, -1, 0};
                continue;
            case RX_AT_START:
            case RX_AT_END:
            case RX_WORD_START:
            case RX_WORD_END: {
                static const uint8_t kinds[] = {
                    0, RX_A_START,      RX_A_END,     0, 0, 0, 0, 0, 0, 0, 0, 0,
                    0, RX_A_WORD_START, RX_A_WORD_END};
                i = {RX_I_ASSERT, next, -1, kinds[*p]};
                break;
            }
            case RX_ANY:
            case RX_ANY_OF:
            case RX_NONE_OF:
            case RX_CLASS:
                if (!simple_set(p, &set)) return false;
                i = {RX_I_BYTE, next, -1, add_set(set)};
                break;
            case RX_LITERAL: {
                const unsigned char* text = rx_operand(p);
                int32_t k = instruction_count(p);
                for (int32_t j = 0; j < k; j++) {
                    inst[static_cast<size_t>(at + j)] = {RX_I_BYTE, j + 1 < k ? at + j + 1 : next,
                                                         -1, add_set(one_byte(text[j]))};
                }
                break;
            }
            case RX_EMPTY:
            case RX_LOOP_BACK:
                i = {RX_I_JUMP, next, -1, 0};
                break;
            case RX_ALTERNATIVE:
                // Linked to another alternative: this one, else the rest of
                // the chain; otherwise a single choice, just entered.
                if (!link) return false;
                if (*link == RX_ALTERNATIVE) {
                    i = {RX_I_SPLIT, target(rx_operand(p)), next, 0};
                    if (i.alt < 0) return false;
                } else {
                    i = {RX_I_JUMP, target(rx_operand(p)), -1, 0};
                }
                next = i.next;
                break;
            case RX_REPEAT_ANY:
            case RX_REPEAT_SOME: {
                if (!simple_set(rx_operand(p), &set)) return false;
                int32_t byte = add_set(set);
                if (*p == RX_REPEAT_ANY) {
                    inst[static_cast<size_t>(at)] = {RX_I_SPLIT, at + 1, next, 0};
                    inst[static_cast<size_t>(at + 1)] = {RX_I_BYTE, at, -1, byte};
                } else {
                    inst[static_cast<size_t>(at)] = {RX_I_BYTE, at + 1, -1, byte};
                    inst[static_cast<size_t>(at + 1)] = {RX_I_SPLIT, at, next, 0};
                }
                break;
            }
            default: {
                bool closing = false;
                int n = group_number(p, &closing);
                if (n < 0) return false;
                i = {RX_I_SAVE, next, -1, 2 * n + (closing ? 1 : 0)};
                break;
            }
        }
        if (next < 0) return false;
    }
    e.forward.start = target(code + 1);
    return e.forward.start >= 0;
}

// Every edge backwards: the reverse node of an instruction chooses among
// the instructions that lead to it (through a copy of the byte or the test
// that led there), and the reverse of the start leads to the match.
bool BUILDER::reverse_program() {
    const std::vector<RX_INST>& f = e.forward.inst;
    const int32_t n = static_cast<int32_t>(f.size());
    std::vector<std::vector<int32_t>> into(static_cast<size_t>(n));
    std::vector<RX_INST>& r = e.reverse.inst;
    r.assign(static_cast<size_t>(n), RX_INST{RX_I_FAIL, -1, -1, 0});
    int32_t match = -1;
    for (int32_t x = 0; x < n; x++) {
        const RX_INST& i = f[static_cast<size_t>(x)];
        switch (i.op) {
            case RX_I_BYTE:
            case RX_I_ASSERT:
                into[static_cast<size_t>(i.next)].push_back(static_cast<int32_t>(r.size()));
                r.push_back({i.op, x, -1, i.arg});
                break;
            case RX_I_SPLIT:
                into[static_cast<size_t>(i.next)].push_back(x);
                into[static_cast<size_t>(i.alt)].push_back(x);
                break;
            case RX_I_JUMP:
            case RX_I_SAVE:
                into[static_cast<size_t>(i.next)].push_back(x);
                break;
            case RX_I_MATCH:
                match = x;
                break;
            default:
                break;
        }
    }
    if (match < 0) return false;
    into[static_cast<size_t>(e.forward.start)].push_back(static_cast<int32_t>(r.size()));
    r.push_back({RX_I_MATCH, -1, -1, 0});
    for (int32_t x = 0; x < n; x++) {
        const std::vector<int32_t>& t = into[static_cast<size_t>(x)];
        if (t.empty()) continue;  // stays RX_I_FAIL
        if (t.size() == 1) {
            r[static_cast<size_t>(x)] = {RX_I_JUMP, t[0], -1, 0};
            continue;
        }
        // A chain of choices: x, then one more instruction per extra target.
        int32_t at = x;
        for (size_t k = 0; k + 1 < t.size(); k++) {
            int32_t rest = k + 2 < t.size() ? static_cast<int32_t>(r.size()) : t[k + 1];
            if (k + 2 < t.size()) r.push_back({RX_I_FAIL, -1, -1, 0});
            r[static_cast<size_t>(at)] = {RX_I_SPLIT, t[k], rest, 0};
            at = rest;
        }
    }
    e.reverse.start = match;
    return true;
}

// Bytes 1 to 255 split by every set and, when the program tests words,
// by being word bytes; the terminator alone in the edge class.
void BUILDER::classes() {
    std::vector<RX_BYTE_SET> splits = e.sets;
    bool words = (e.left_needs | e.right_needs) & 2;
    if (words) {
        RX_BYTE_SET w{};
        for (unsigned c = 1; c < 256; c++) {
            if (rx_is_word(static_cast<unsigned char>(c))) w.bits[c >> 3] |= uint8_t(1u << (c & 7));
        }
        splits.push_back(w);
    }
    int cls[256] = {};
    int count = 1;
    for (const RX_BYTE_SET& s : splits) {
        std::vector<int> remap(static_cast<size_t>(count) * 2, -1);
        int next = 0;
        for (unsigned c = 1; c < 256; c++) {
            int& slot =
                remap[static_cast<size_t>(cls[c]) * 2 + s.has(static_cast<unsigned char>(c))];
            if (slot < 0) slot = next++;
            cls[c] = slot;
        }
        count = next;
    }
    e.classes = count + 1;
    e.edge = count;
    e.byte_class[0] = static_cast<uint8_t>(e.edge);
    bool seen[256] = {};
    for (unsigned c = 1; c < 256; c++) {
        e.byte_class[c] = static_cast<uint8_t>(cls[c]);
        if (!seen[cls[c]]) {
            seen[cls[c]] = true;
            e.class_byte[cls[c]] = static_cast<uint8_t>(c);
            e.class_ctx[cls[c]] =
                rx_is_word(static_cast<unsigned char>(c)) ? RX_CTX_WORD : RX_CTX_OTHER;
        }
    }
    e.class_byte[e.edge] = 0;
    e.class_ctx[e.edge] = RX_CTX_EDGE;
}

// Whether every path from start to the match crosses a test of kind
// barrier before any byte: then every match sits at that edge.
bool held_at_edge(const RX_PROGRAM& p, int barrier) {
    std::vector<char> seen(p.inst.size(), 0);
    std::vector<int32_t> stack = {p.start};
    while (!stack.empty()) {
        int32_t x = stack.back();
        stack.pop_back();
        if (seen[static_cast<size_t>(x)]) continue;
        seen[static_cast<size_t>(x)] = 1;
        const RX_INST& i = p.inst[static_cast<size_t>(x)];
        switch (i.op) {
            case RX_I_BYTE:
            case RX_I_MATCH:
                return false;
            case RX_I_SPLIT:
                stack.push_back(i.alt);
                stack.push_back(i.next);
                break;
            case RX_I_ASSERT:
                if (i.arg != barrier) stack.push_back(i.next);
                break;
            case RX_I_JUMP:
            case RX_I_SAVE:
                stack.push_back(i.next);
                break;
            default:
                break;
        }
    }
    return true;
}

void BUILDER::analyse() {
    for (const RX_INST& i : e.forward.inst) {
        if (i.op != RX_I_ASSERT) continue;
        if (i.arg == RX_A_START) e.left_needs |= 1;
        if (i.arg == RX_A_END) e.right_needs |= 1;
        if (i.arg == RX_A_WORD_START) e.left_needs |= 2;
        if (i.arg == RX_A_WORD_START || i.arg == RX_A_WORD_END) e.right_needs |= 2;
    }
    e.start_anchored = held_at_edge(e.forward, RX_A_START);
    e.end_anchored = held_at_edge(e.reverse, RX_A_END);
}

// The smallest set of a byte on the path every match takes through the
// code (choices of one, and past choices of more to where they join), if
// it is small enough for one vector search; of sets alike, the last, which
// tells more often (a pattern tends to end on what picks its names).
void BUILDER::required_bytes() {
    RX_BYTE_SET best{};
    int best_size = 17;
    const unsigned char* p = code + 1;
    for (int32_t steps = 0; p && p > code && p < end && steps < end - code; steps++) {
        RX_BYTE_SET s;
        const unsigned char* next = rx_next(p);
        switch (*p) {
            case RX_END:
                p = nullptr;
                continue;
            case RX_LOOP_BACK:
                p = nullptr;  // never on this path; stop rather than circle
                continue;
            case RX_ALTERNATIVE:
                if (next && *next == RX_ALTERNATIVE) {
                    while (next && *next == RX_ALTERNATIVE) next = rx_next(next);
                    p = next;
                } else {
                    p = rx_operand(p);
                }
                continue;
            case RX_LITERAL: {
                const unsigned char* text = rx_operand(p);
                for (; *text; text++) {
                    best = one_byte(*text);
                    best_size = 1;
                }
                break;
            }
            case RX_REPEAT_SOME:
                if (simple_set(rx_operand(p), &s) && set_size(s) <= best_size) {
                    best = s;
                    best_size = set_size(s);
                }
                break;
            default:
                if (simple_set(p, &s) && set_size(s) <= best_size) {
                    best = s;
                    best_size = set_size(s);
                }
                break;
        }
        p = next;
    }
    if (best_size > 16) return;
    int n = 0;
    for (unsigned c = 1; c < 256; c++) {
        if (best.has(static_cast<unsigned char>(c))) e.required[n++] = static_cast<char>(c);
    }
    e.required[n] = '\0';
}

// The bytes every path from the start of p takes first, through group
// marks and tests of kind edge (which hold where the search starts), while
// each step takes one byte of its own, into out (at most cap - 1 of them);
// true when the path then reaches the match, all there is to a match.
bool literal_path(const RX_PROGRAM& p, const std::vector<RX_BYTE_SET>& sets, int edge, char* out,
                  int32_t cap, int32_t* len) {
    int32_t x = p.start;
    *len = 0;
    for (size_t steps = 0; steps < p.inst.size(); steps++) {
        const RX_INST& i = p.inst[static_cast<size_t>(x)];
        if (i.op == RX_I_MATCH) return true;
        if (i.op == RX_I_JUMP || i.op == RX_I_SAVE || (i.op == RX_I_ASSERT && i.arg == edge)) {
            x = i.next;
            continue;
        }
        if (i.op != RX_I_BYTE || set_size(sets[static_cast<size_t>(i.arg)]) != 1 ||
            *len + 1 >= cap) {
            return false;
        }
        const RX_BYTE_SET& set = sets[static_cast<size_t>(i.arg)];
        unsigned c = 1;
        while (!set.has(static_cast<unsigned char>(c))) c++;
        out[(*len)++] = static_cast<char>(c);
        x = i.next;
    }
    return false;
}

// The bytes that begin every match of a start-anchored pattern, and those
// that end every match of one anchored at the end (read backwards).
void BUILDER::prefix() {
    const int32_t cap = static_cast<int32_t>(sizeof e.prefix);
    if (e.start_anchored) {
        e.prefix_whole = literal_path(e.forward, e.sets, RX_A_START, e.prefix, cap, &e.prefix_len);
    }
    if (e.end_anchored) {
        e.suffix_whole = literal_path(e.reverse, e.sets, RX_A_END, e.suffix, cap, &e.suffix_len);
        std::reverse(e.suffix, e.suffix + e.suffix_len);
    }
}

// The compiler's start bytes and second bytes, as a scan looks them up.
void BUILDER::starts(const REGEXP* r) {
    RX_STARTS& s = e.starts;
    s.known = r->start_known != 0;
    for (unsigned c = 1; c < 256; c++)
        s.first[c] = rx_set_has(r->start_bytes, static_cast<char>(c));
    s.first[0] = 1;
    s.second_known = r->second_known != 0;
    memcpy(s.second.bits, r->second_bytes, sizeof s.second.bits);
}

}  // namespace

RX_ENGINE::~RX_ENGINE() {
    delete dfa[0];
    delete dfa[1];
}

RX_ENGINE* rx_engine_build(const REGEXP* r) {
    if (!r->code_size) return nullptr;
    RX_ENGINE* e = new RX_ENGINE;
    BUILDER b{r->code(), r->code() + r->code_size, *e, {}, {}};
    try {
        if (!b.forward_program() || !b.reverse_program()) {
            delete e;
            return nullptr;
        }
        b.analyse();
        b.classes();
        b.required_bytes();
        b.prefix();
        b.starts(r);
        e->dfa[0] = new RX_DFA(*e, true);
        e->dfa[1] = new RX_DFA(*e, false);
    } catch (...) {
        delete e;
        throw;
    }
    return e;
}

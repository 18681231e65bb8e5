// Two passes over the pattern: the first only counts the code size, the
// second writes the code into one allocation of exactly that size.
#include <cstdlib>
#include <cstring>
#include <new>

#include "archive/regexp/regexp.h"
#include "archive/regexp/regexp_code.h"
#include "archive/regexp/regexp_engine.h"

namespace {

// Piece and atom flags.
enum : int {
    WORST = 0,
    HAS_WIDTH = 1,  // never matches the empty string
    SIMPLE = 2,     // one character exactly: can go inside a repeat node
    SP_START = 4,   // begins with "*" or "+"
};

constexpr const char SPECIAL[] = "^$.[()|?+*\\";

bool is_quantifier(char c) {
    return c == '*' || c == '+' || c == '?';
}

// Parse state of one call. Offsets are int64_t so that counting a huge
// pattern in the first pass cannot overflow; the second pass only runs for
// code shorter than RE_MAX_CODE.
struct COMPILER {
    const char* parse = nullptr;
    int npar = 1;
    unsigned char* code = nullptr;  // null in the counting pass
    int64_t pos = 0;
    int error = 0;

    int64_t fail(int code_, const char* message) {
        rx_report(message);
        error = code_;
        return -1;
    }

    int64_t node(unsigned char op) {
        int64_t at = pos;
        if (code) {
            code[at] = op;
            code[at + 1] = 0;
            code[at + 2] = 0;
        }
        pos += RX_NODE_HEADER;
        return at;
    }

    void byte(unsigned char b) {
        if (code) code[pos] = b;
        pos++;
    }

    // Puts a node with no operand in front of the node at `at`.
    void insert(unsigned char op, int64_t at) {
        if (code) {
            memmove(code + at + RX_NODE_HEADER, code + at, static_cast<size_t>(pos - at));
            code[at] = op;
            code[at + 1] = 0;
            code[at + 2] = 0;
        }
        pos += RX_NODE_HEADER;
    }

    // Links the last node of the chain starting at p to val.
    void tail(int64_t p, int64_t val) {
        if (!code) return;
        const unsigned char* scan = code + p;
        for (const unsigned char* n = rx_next(scan); n; n = rx_next(scan)) scan = n;
        unsigned char* last = code + (scan - code);
        int64_t dist = last[0] == RX_LOOP_BACK ? (last - code) - val : val - (last - code);
        last[1] = static_cast<unsigned char>((dist >> 8) & 0x7F);
        last[2] = static_cast<unsigned char>(dist & 0xFF);
    }

    // tail() on the operand chain of an alternative; anything else is left.
    void operand_tail(int64_t p, int64_t val) {
        if (code && code[p] == RX_ALTERNATIVE) tail(p + RX_NODE_HEADER, val);
    }

    int64_t group_node(unsigned char base, int n) {
        if (n <= 9) return node(static_cast<unsigned char>(base + n));
        int64_t at = node(base);
        byte(static_cast<unsigned char>(n));
        return at;
    }

    int64_t reg(bool paren, int* flagp);
    int64_t branch(int* flagp);
    int64_t piece(int* flagp);
    int64_t atom(int* flagp);
    int64_t bracket();
    int64_t literal_run(int* flagp);
};

// A pattern or a group body: alternatives chained by their links, each
// ending in the closing node (RX_END at the top level).
int64_t COMPILER::reg(bool paren, int* flagp) {
    *flagp = HAS_WIDTH;
    int64_t ret = -1;
    int parno = 0;
    if (paren) {
        // Also bounds the compiler's own recursion depth.
        if (npar > RE_MAX_GROUPS) return fail(RE_INTERNAL, "Too many ()");
        parno = npar++;
        ret = group_node(RX_GROUP_OPEN, parno);
    }
    int flags = 0;
    int64_t br = branch(&flags);
    if (br < 0) return -1;
    if (ret >= 0) {
        tail(ret, br);
    } else {
        ret = br;
    }
    if (!(flags & HAS_WIDTH)) *flagp &= ~HAS_WIDTH;
    *flagp |= flags & SP_START;
    while (*parse == '|') {
        parse++;
        br = branch(&flags);
        if (br < 0) return -1;
        tail(ret, br);
        if (!(flags & HAS_WIDTH)) *flagp &= ~HAS_WIDTH;
        *flagp |= flags & SP_START;
    }
    int64_t ender = paren ? group_node(RX_GROUP_CLOSE, parno) : node(RX_END);
    tail(ret, ender);
    if (code) {
        for (const unsigned char* b = code + ret; b; b = rx_next(b)) operand_tail(b - code, ender);
    }
    if (paren) {
        if (*parse != ')') return fail(RE_PARENS, "unterminated ()");
        parse++;
    } else if (*parse != '\0') {
        if (*parse == ')') return fail(RE_PARENS, "unmatched ()");
        return fail(RE_INTERNAL, "internal error: junk on end");
    }
    return ret;
}

int64_t COMPILER::branch(int* flagp) {
    *flagp = WORST;
    int64_t ret = node(RX_ALTERNATIVE);
    int64_t chain = -1;
    while (*parse != '\0' && *parse != '|' && *parse != ')') {
        int flags = 0;
        int64_t latest = piece(&flags);
        if (latest < 0) return -1;
        *flagp |= flags & HAS_WIDTH;
        if (chain < 0) {
            *flagp |= flags & SP_START;
        } else {
            tail(chain, latest);
        }
        chain = latest;
    }
    if (chain < 0) node(RX_EMPTY);
    return ret;
}

int64_t COMPILER::piece(int* flagp) {
    int flags = 0;
    int64_t ret = atom(&flags);
    if (ret < 0) return -1;
    char op = *parse;
    if (!is_quantifier(op)) {
        *flagp = flags;
        return ret;
    }
    if (!(flags & HAS_WIDTH) && op != '?') {
        return fail(RE_QUANTIFIER, "*+ operand could be empty");
    }
    *flagp = op == '*' ? (WORST | SP_START) : op == '+' ? (HAS_WIDTH | SP_START) : WORST;
    if (op == '*' && (flags & SIMPLE)) {
        insert(RX_REPEAT_ANY, ret);
    } else if (op == '*') {
        // An alternative of (atom, loop back to it) or else nothing.
        insert(RX_ALTERNATIVE, ret);
        operand_tail(ret, node(RX_LOOP_BACK));
        operand_tail(ret, ret);
        tail(ret, node(RX_ALTERNATIVE));
        tail(ret, node(RX_EMPTY));
    } else if (op == '+' && (flags & SIMPLE)) {
        insert(RX_REPEAT_SOME, ret);
    } else if (op == '+') {
        // The atom, then an alternative of (loop back to it) or else nothing.
        int64_t next = node(RX_ALTERNATIVE);
        tail(ret, next);
        tail(node(RX_LOOP_BACK), ret);
        tail(next, node(RX_ALTERNATIVE));
        tail(ret, node(RX_EMPTY));
    } else {
        // The atom first, else nothing.
        insert(RX_ALTERNATIVE, ret);
        tail(ret, node(RX_ALTERNATIVE));
        int64_t next = node(RX_EMPTY);
        tail(ret, next);
        operand_tail(ret, next);
    }
    parse++;
    if (is_quantifier(*parse)) return fail(RE_QUANTIFIER, "nested *?+");
    return ret;
}

int64_t COMPILER::atom(int* flagp) {
    *flagp = WORST;
    int64_t ret = -1;
    char c = *parse;
    switch (c) {
        case '^':
            parse++;
            return node(RX_AT_START);
        case '$':
            parse++;
            return node(RX_AT_END);
        case '.':
            parse++;
            *flagp |= HAS_WIDTH | SIMPLE;
            return node(RX_ANY);
        case '[':
            parse++;
            ret = bracket();
            if (ret >= 0) *flagp |= HAS_WIDTH | SIMPLE;
            return ret;
        case '(': {
            parse++;
            int flags = 0;
            ret = reg(true, &flags);
            if (ret >= 0) *flagp |= flags & (HAS_WIDTH | SP_START);
            return ret;
        }
        case '\0':
        case '|':
        case ')':
            return fail(RE_INTERNAL, "internal error: \\0|) unexpected");
        case '?':
        case '+':
        case '*':
            return fail(RE_QUANTIFIER, "?+* follows nothing");
        case '\\': {
            parse++;
            char e = *parse;
            if (e == '\0') return fail(RE_ESCAPE, "trailing \\");
            parse++;
            // Word boundaries match the empty string: no width, not simple.
            if (e == '<') return node(RX_WORD_START);
            if (e == '>') return node(RX_WORD_END);
            bool upper = e >= 'A' && e <= 'Z';
            char lower = upper ? static_cast<char>(e - 'A' + 'a') : e;
            const char* letter = strchr(RX_CLASS_LETTERS, lower);
            *flagp |= HAS_WIDTH | SIMPLE;
            if (letter) {
                int index = static_cast<int>(letter - RX_CLASS_LETTERS);
                ret = node(RX_CLASS);
                byte(static_cast<unsigned char>(upper ? ~index : index));
                return ret;
            }
            ret = node(RX_LITERAL);
            byte(static_cast<unsigned char>(e));
            byte(0);
            return ret;
        }
        default:
            return literal_run(flagp);
    }
}

// After "[": the member list and its closing bracket.
int64_t COMPILER::bracket() {
    int64_t ret;
    if (*parse == '^') {
        ret = node(RX_NONE_OF);
        parse++;
    } else {
        ret = node(RX_ANY_OF);
    }
    if (*parse == ']' || *parse == '-') byte(static_cast<unsigned char>(*parse++));
    while (*parse != '\0' && *parse != ']') {
        if (*parse != '-') {
            byte(static_cast<unsigned char>(*parse++));
            continue;
        }
        parse++;
        if (*parse == ']' || *parse == '\0') {
            byte('-');
            continue;
        }
        // The range's first character was stored as a member already.
        int from = static_cast<unsigned char>(parse[-2]) + 1;
        int to = static_cast<unsigned char>(*parse);
        if (from > to + 1) return fail(RE_RANGE, "invalid [] range");
        for (; from <= to; from++) byte(static_cast<unsigned char>(from));
        parse++;
    }
    byte(0);
    if (*parse != ']') return fail(RE_BRACKETS, "unmatched []");
    parse++;
    return ret;
}

int64_t COMPILER::literal_run(int* flagp) {
    size_t len = strcspn(parse, SPECIAL);
    if (len == 0) return fail(RE_INTERNAL, "internal error: strcspn 0");
    // A quantifier after the run applies to its last character only.
    if (len > 1 && is_quantifier(parse[len])) len--;
    *flagp |= HAS_WIDTH;
    if (len == 1) *flagp |= SIMPLE;
    int64_t ret = node(RX_LITERAL);
    if (code) memcpy(code + pos, parse, len);
    pos += static_cast<int64_t>(len);
    parse += len;
    byte(0);
    return ret;
}

// Runs one pass over pattern into code (null: count only).
int run_pass(COMPILER& c, const char* pattern, unsigned char* code, int* flagp) {
    c.parse = pattern;
    c.npar = 1;
    c.code = code;
    c.pos = 0;
    c.error = 0;
    c.byte(RE_CODE_MARK);
    if (c.reg(false, flagp) < 0) return c.error != 0 ? c.error : RE_INTERNAL;
    return 0;
}

}  // namespace

int re_comp_w(REGEXP** out, const char* pattern) {
    if (!out) {
        rx_report("Invalid out regexp pointer");
        return RE_INVALID_ARG;
    }
    if (!pattern) {
        rx_report("Invalid expression");
        return RE_INVALID_ARG;
    }
    COMPILER c;
    int flags = 0;
    int rc = run_pass(c, pattern, nullptr, &flags);
    if (rc != 0) return rc;
    if (c.pos >= RE_MAX_CODE) {
        rx_report("regexp too big");
        return RE_TOO_BIG;
    }
    size_t size = static_cast<size_t>(c.pos);
    void* mem = malloc(sizeof(REGEXP) + size);
    if (!mem) {
        rx_report("out of space");
        return RE_NO_MEMORY;
    }
    REGEXP* r = new (mem) REGEXP{};
    rc = run_pass(c, pattern, r->code(), &flags);
    if (rc == 0 && static_cast<size_t>(c.pos) != size) {
        rx_report("internal error: code size changed");
        rc = RE_INTERNAL;
    }
    if (rc != 0) {
        free(mem);
        return rc;
    }
    r->nsub = c.npar;
    r->code_size = static_cast<int32_t>(size);
    rx_set_optimisation_data(r, (flags & SP_START) != 0);
    try {
        r->engine = rx_engine_build(r);
    } catch (const std::bad_alloc&) {
        free(mem);
        rx_report("out of space");
        return RE_NO_MEMORY;
    }
    if (!r->engine) {
        free(mem);
        rx_report("internal error: code the matcher cannot read");
        return RE_INTERNAL;
    }
    *out = r;
    return 0;
}

void regexp_free(REGEXP* r) {
    if (r) delete r->engine;
    free(r);
}

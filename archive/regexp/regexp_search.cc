// A search with the engine: the filters it adds to the compiler's, then
// the passes that find where the match starts and ends, then its groups.
// The filters come first and need nothing set up, since most names fail
// them.
#include <cstdint>
#include <cstring>
#include <new>

#include "archive/regexp/regexp.h"
#include "archive/regexp/regexp_code.h"
#include "archive/regexp/regexp_dfa.h"
#include "archive/regexp/regexp_engine.h"

namespace {

// Anchored tries at the positions a match may begin at, before one
// unanchored pass takes over: their steps, with TRY_COST for the set-up of
// each, may exceed the bytes passed over by TRIES_FREE, and TRIES_PER_BYTE
// times. On a name a try or two ends within a byte or two; on a long
// subject with a possible start at every byte the pass takes over soon.
constexpr int64_t TRIES_FREE = 64;
constexpr int64_t TRIES_PER_BYTE = 2;
constexpr int64_t TRY_COST = 16;

// A match the forward pass found and the reverse one did not.
constexpr int64_t NO_START = -3;

// Every match holds a byte of e.required: a subject without one cannot
// match, which one vector search of the C library tells.
bool holds_required(const RX_ENGINE& e, const char* subject) {
    if (e.required[1] == '\0') return strchr(subject, e.required[0]) != nullptr;
    return strpbrk(subject, e.required) != nullptr;
}

// Where the leftmost-first match starts and ends: 1, or NONE, NO_MEMORY or
// NO_START. first: for an unanchored pattern with start bytes, the first
// position a match may begin at.
int64_t locate(const RX_ENGINE& e, RX_SEARCH& passes, const char* subject, int64_t len,
               const char* first, bool where, int64_t* start, int64_t* end) {
    if (e.start_anchored) {
        *start = 0;
        *end = passes.forward(subject, 0, true, !where, nullptr);
        return *end < 0 ? *end : 1;
    }
    if (e.end_anchored) {
        // Every match ends at the terminator: only its start is to find,
        // backwards from there, and a name that ends otherwise fails at
        // its first bytes from the end.
        *end = len >= 0 ? len : static_cast<int64_t>(strlen(subject));
        *start = passes.reverse(subject, *end, !where);
        return *start < 0 ? *start : 1;
    }
    const RX_STARTS& skip = e.starts;
    int64_t at = 0;
    if (skip.known) {
        // Each position a match may begin at, tried in turn with the
        // anchored automaton: the first that matches is the leftmost, and
        // its pass found the end. On a name a try ends within a byte or
        // two; once the tries have cost more than a scan would, one pass
        // from there on finds the end, and a reverse pass the start.
        int64_t spent = 0;
        for (const char* q = first;; q = skip.next(q + 1)) {
            if (!q) return RX_SEARCH::NONE;
            at = q - subject;
            int64_t allowed = TRIES_FREE + TRIES_PER_BYTE * at - spent;
            if (allowed <= 0) break;
            int64_t reached = at;
            *end = passes.forward(subject, at, true, !where, nullptr, &reached, allowed);
            if (*end == RX_SEARCH::GAVE_UP) break;
            if (*end != RX_SEARCH::NONE) {
                *start = at;
                return *end < 0 ? *end : 1;
            }
            spent += reached - at + 1 + TRY_COST;
        }
    }
    *end = passes.forward(subject, at, false, !where, &skip);
    if (*end < 0) return *end;
    if (where) {
        // No match starts before at, so the least start is the leftmost.
        *start = passes.reverse(subject, *end, false);
        if (*start < 0) return *start == RX_SEARCH::NONE ? NO_START : *start;
    }
    return 1;
}

// Group offsets once entry 0 is known; offsets set before a failure are
// taken back.
__attribute__((noinline)) int groups(const RX_ENGINE& e, const char* subject, int64_t start,
                                     int64_t end, int used, REGMATCH* match, RX_PATH path) {
    int rc;
    try {
        rc = rx_match_groups(e, subject, start, end, used, match, path == RX_PATH_PIKE);
    } catch (const std::bad_alloc&) {
        rx_report("out of memory while matching");
        rc = RE_NO_MEMORY;
    }
    if (rc < 0) {
        for (int i = 0; i < used; i++) match[i] = REGMATCH{-1, -1};
    }
    return rc;
}

// The answer for a match found at [start, end).
int found(const RX_ENGINE& e, const char* subject, int64_t start, int64_t end, int used,
          REGMATCH* match, RX_PATH path) {
    if (used == 0) return 1;
    if (end > INT32_MAX) {
        rx_report("subject too long for match offsets");
        return RE_INVALID_ARG;
    }
    match[0].start = static_cast<int32_t>(start);
    match[0].end = static_cast<int32_t>(end);
    if (used == 1) return 1;
    return groups(e, subject, start, end, used, match, path);
}

// The whole search with the passes that fill the automata as they go.
__attribute__((noinline)) int search(const RX_ENGINE& e, const char* subject, int64_t len,
                                     const char* first, int used, REGMATCH* match, RX_PATH path) {
    int64_t start = 0;
    int64_t end = 0;
    int64_t result;
    try {
        RX_SEARCH passes(e, path == RX_PATH_SMALL_CACHE);
        result = locate(e, passes, subject, len, first, used > 0, &start, &end);
    } catch (const std::bad_alloc&) {
        result = RX_SEARCH::NO_MEMORY;
    }
    if (result == RX_SEARCH::NONE) return 0;
    if (result == RX_SEARCH::NO_MEMORY) {
        rx_report("out of memory while matching");
        return RE_NO_MEMORY;
    }
    if (result < 0) {
        rx_report("internal error: a match without a start");
        return RE_INTERNAL;
    }
    return found(e, subject, start, end, used, match, path);
}

// The passes again, over the shared automata alone and only while every
// entry they meet is filled, as it is for names once a few have been
// matched: no set-up, no lock. UNFILLED when an entry is not; the search
// then starts over with the passes that fill it.
constexpr int64_t UNFILLED = -4;

// An anchored try that reached its limit of steps.
constexpr int64_t GAVE_UP = RX_SEARCH::GAVE_UP;

// Offsets are unsigned here: no sign extension on the chain from one entry
// to the next.
inline int64_t quick_anchored(const RX_ENGINE& e, const char* s, int64_t from, bool first_only,
                              int64_t limit, int64_t* reached) {
    const RX_DFA& d = *e.dfa[0];
    const unsigned char* const base = reinterpret_cast<const unsigned char*>(s);
    const unsigned char* p = base + from;
    uint8_t left = RX_CTX_OTHER;
    if (e.left_needs) {
        left =
            rx_fold_ctx(p == base ? RX_CTX_EDGE : e.class_ctx[e.byte_class[p[-1]]], e.left_needs);
    }
    uint32_t off = static_cast<uint32_t>(d.known_start(left, false));
    if (off == 0) return UNFILLED;
    const int32_t* const t = d.table();
    // An entry not filled (0) and the dead state both have an offset no
    // greater than the dead state's: one test stops at either.
    const uint32_t dead = static_cast<uint32_t>(d.dead());
    const unsigned char* const give_up = limit < INT64_MAX ? p + limit : nullptr;
    int64_t last = RX_SEARCH::NONE;
    uint32_t v;
    for (;; p++) {
        if (p == give_up) return GAVE_UP;
        v = static_cast<uint32_t>(rx_entry(t, off + e.byte_class[*p]));
        if (v & 1) {
            last = p - base;
            if (first_only) break;
        }
        off = v >> 2;
        if (off <= dead) break;
    }
    if (v == 0) return UNFILLED;
    *reached = p - base;
    return last;
}

inline int64_t quick_reverse(const RX_ENGINE& e, const char* s, int64_t end, bool first_only) {
    const RX_DFA& d = *e.dfa[1];
    const unsigned char* const base = reinterpret_cast<const unsigned char*>(s);
    const unsigned char* p = base + end;
    int32_t off = d.known_start(rx_fold_ctx(e.class_ctx[e.byte_class[*p]], e.right_needs), false);
    if (off == 0) return UNFILLED;
    const int32_t* const t = d.table();
    const uint32_t dead = static_cast<uint32_t>(d.dead());
    uint32_t here = static_cast<uint32_t>(off);
    int64_t last = RX_SEARCH::NONE;
    uint32_t v;
    for (;; p--) {
        int k = p == base ? e.edge : e.byte_class[p[-1]];
        v = static_cast<uint32_t>(rx_entry(t, here + static_cast<uint32_t>(k)));
        if (v & 1) {
            last = p - base;
            if (first_only) break;
        }
        here = v >> 2;
        if (here <= dead) break;
    }
    return v == 0 ? UNFILLED : last;
}

// Each strategy in a function of its own, so that the common ways out
// need no more set-up than their own.

__attribute__((noinline)) int start_anchored(const RX_ENGINE& e, const char* subject, int64_t len,
                                             int used, REGMATCH* match, RX_PATH path) {
    // A name that does not begin as every match does failed already; one
    // that does matches at once when that is all there is to it.
    if (e.prefix_whole) return found(e, subject, 0, e.prefix_len, used, match, path);
    if (path == RX_PATH_AUTO) {
        int64_t reached;
        int64_t end = quick_anchored(e, subject, 0, used == 0, INT64_MAX, &reached);
        if (end == RX_SEARCH::NONE) return 0;
        if (end >= 0) return found(e, subject, 0, end, used, match, path);
    }
    return search(e, subject, len, subject, used, match, path);
}

// Every match ends at the terminator: only its start is to find, backwards
// from there, and a name that ends otherwise fails at its first bytes from
// the end.
__attribute__((noinline)) int end_anchored(const RX_ENGINE& e, const char* subject, int64_t len,
                                           int used, REGMATCH* match, RX_PATH path) {
    if (len < 0) len = static_cast<int64_t>(strlen(subject));
    if (e.suffix_whole) {
        // A literal at the end: the subject ends with it or fails.
        if (len < e.suffix_len || !rx_same_bytes(subject + len - e.suffix_len, e.suffix,
                                                 static_cast<size_t>(e.suffix_len))) {
            return 0;
        }
        return found(e, subject, len - e.suffix_len, len, used, match, path);
    }
    if (path == RX_PATH_AUTO) {
        int64_t start = quick_reverse(e, subject, len, used == 0);
        if (start == RX_SEARCH::NONE) return 0;
        if (start >= 0) return found(e, subject, start, len, used, match, path);
    }
    return search(e, subject, len, subject, used, match, path);
}

__attribute__((noinline)) int unanchored(const REGEXP* r, const RX_ENGINE& e, const char* subject,
                                         int64_t len, int used, REGMATCH* match, RX_PATH path) {
    // The one byte every match holds rules a long subject out at once
    // (unless the literal every match holds was looked for already); a
    // name where no match can begin needs no pass.
    if (e.required[0] != '\0' && !r->must && !holds_required(e, subject)) return 0;
    if (!e.starts.known) return search(e, subject, len, subject, used, match, path);
    const char* const first = e.starts.next(subject);
    if (!first) return 0;
    if (path == RX_PATH_AUTO) {
        // The tries of locate(), over the shared automaton alone.
        int64_t spent = 0;
        for (const char* q = first;; q = e.starts.next(q + 1)) {
            if (!q) return 0;
            int64_t at = q - subject;
            int64_t allowed = TRIES_FREE + TRIES_PER_BYTE * at - spent;
            if (allowed <= 0) break;
            int64_t reached = at;
            int64_t end = quick_anchored(e, subject, at, used == 0, allowed, &reached);
            if (end >= 0) return found(e, subject, at, end, used, match, path);
            if (end != RX_SEARCH::NONE) break;
            spent += reached - at + 1 + TRY_COST;
        }
    }
    return search(e, subject, len, first, used, match, path);
}

}  // namespace

int rx_engine_exec(const REGEXP* r, const char* subject, int64_t len, int used, REGMATCH* match,
                   RX_PATH path) {
    const RX_ENGINE& e = *r->engine;
    if (e.start_anchored) return start_anchored(e, subject, len, used, match, path);
    if (e.end_anchored) return end_anchored(e, subject, len, used, match, path);
    return unanchored(r, e, subject, len, used, match, path);
}

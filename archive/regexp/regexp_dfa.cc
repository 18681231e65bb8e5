// The automata: states added under a lock, the table read without one, and
// the passes of a search over the subject.
#include "archive/regexp/regexp_dfa.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "archive/regexp/regexp_code.h"

namespace {

constexpr uint32_t LOOP = 4;  // state flag: new start positions still join
constexpr uint32_t CTX_MASK = 3;

// A shared automaton's bounds: 1 MB of table and 2 MB of instruction
// lists. The table starts with room for FIRST_ROWS states and doubles as
// they come, so that most patterns take a few kilobytes.
constexpr size_t TABLE_BYTES = size_t(1) << 20;
constexpr size_t LIST_INTS = size_t(1) << 19;
constexpr size_t FIRST_ROWS = 32;

// The bounds of the small automata of RX_PATH_SMALL_CACHE: two states.
constexpr size_t SMALL_ROWS = 4;

uint32_t hash_list(const int32_t* list, int32_t n, uint32_t flags) {
    uint32_t h = 2166136261u ^ flags;
    for (int32_t i = 0; i < n; i++) h = (h ^ static_cast<uint32_t>(list[i])) * 16777619u;
    return h;
}

}  // namespace

RX_DFA::RX_DFA(const RX_ENGINE& e, bool forward, size_t max_rows, size_t max_list, bool resets)
    : e_(e),
      prog_(forward ? e.forward : e.reverse),
      forward_(forward),
      resets_(resets),
      stride_(e.classes),
      needs_(forward ? e.left_needs : e.right_needs) {
    const size_t n = prog_.inst.size();
    if (max_rows == 0) max_rows = TABLE_BYTES / sizeof(int32_t) / static_cast<size_t>(stride_);
    if (max_list == 0) max_list = LIST_INTS;
    // Room for the unused row, the dead one and two states of any size,
    // which is what a step that starts again needs.
    max_rows_ = std::max<size_t>(max_rows, 4);
    max_list_ = std::max(max_list, 2 * n);
}

RX_DFA::~RX_DFA() {
    free(table_);
    for (int32_t* t : retired_) free(t);
}

bool RX_DFA::ensure_table() {
    if (table_) return true;
    size_t rows = std::min(max_rows_, FIRST_ROWS);
    void* t = calloc(rows * static_cast<size_t>(stride_), sizeof(int32_t));
    if (!t) return false;
    mark_.assign(prog_.inst.size(), 0);
    states_.assign(2, STATE{0, 0, 0, 0});
    rows_ = rows;
    __atomic_store_n(&table_, static_cast<int32_t*>(t), __ATOMIC_RELEASE);
    return true;
}

// Twice the rows, the filled entries copied. A search may still be reading
// the old table: it stays, unchanged, until the automaton goes, and an
// entry not filled there sends its reader to this one through the lock.
bool RX_DFA::grow() {
    size_t rows = std::min(max_rows_, rows_ * 2);
    if (rows <= rows_) return false;
    const size_t width = static_cast<size_t>(stride_);
    retired_.reserve(retired_.size() + 1);
    int32_t* t = static_cast<int32_t*>(calloc(rows * width, sizeof(int32_t)));
    if (!t) return false;
    memcpy(t, table_, states_.size() * width * sizeof(int32_t));
    retired_.push_back(table_);
    rows_ = rows;
    __atomic_store_n(&table_, t, __ATOMIC_RELEASE);
    return true;
}

// Only automata of one search reset, so no other thread reads them.
void RX_DFA::reset() {
    memset(table_, 0, states_.size() * static_cast<size_t>(stride_) * sizeof(int32_t));
    states_.resize(2);
    list_pool_.clear();
    std::fill(buckets_.begin(), buckets_.end(), 0);
    memset(starts_, 0, sizeof starts_);
}

int32_t RX_DFA::find_or_add(const int32_t* list, int32_t n, uint32_t flags) {
    uint32_t h = hash_list(list, n, flags);
    size_t mask = buckets_.size() - 1;
    if (!buckets_.empty()) {
        for (size_t i = h & mask; buckets_[i] != 0; i = (i + 1) & mask) {
            const STATE& s = states_[static_cast<size_t>(buckets_[i])];
            if (s.hash == h && s.flags == flags && s.len == n &&
                std::equal(list, list + n, list_pool_.begin() + static_cast<ptrdiff_t>(s.begin))) {
                return buckets_[i];
            }
        }
    }
    if (list_pool_.size() + static_cast<size_t>(n) > max_list_) return FULL;
    if (states_.size() >= rows_ && !grow()) return FULL;
    int32_t row = static_cast<int32_t>(states_.size());
    states_.push_back(STATE{list_pool_.size(), n, flags, h});
    list_pool_.insert(list_pool_.end(), list, list + n);
    if (states_.size() * 2 > buckets_.size()) {
        // Grow and place every state again.
        buckets_.assign(std::max<size_t>(64, buckets_.size() * 2), 0);
        mask = buckets_.size() - 1;
        for (size_t r = 2; r < states_.size(); r++) {
            size_t i = states_[r].hash & mask;
            while (buckets_[i] != 0) i = (i + 1) & mask;
            buckets_[i] = static_cast<int32_t>(r);
        }
    } else {
        size_t i = h & mask;
        while (buckets_[i] != 0) i = (i + 1) & mask;
        buckets_[i] = row;
    }
    return row;
}

// find_or_add, starting again when full if this automaton may.
int32_t RX_DFA::add_resetting(const int32_t* list, int32_t n, uint32_t flags) {
    int32_t row = find_or_add(list, n, flags);
    if (row != FULL || !resets_) return row;
    std::vector<int32_t> copy(list, list + n);
    reset();
    return find_or_add(copy.data(), n, flags);
}

void RX_DFA::next_generation() {
    if (++generation_ == 0) {
        std::fill(mark_.begin(), mark_.end(), 0);
        generation_ = 1;
    }
}

// Adds to bytes_ the byte instructions reached from pc without consuming,
// in order of preference, testing positions with the contexts given.
// Forward, reaching the match ends the closure and everything after it is
// cut (a backtracking search would never try it): false then.
bool RX_DFA::closure(int32_t pc, uint8_t left, uint8_t right, bool* matched) {
    stack_.clear();
    stack_.push_back(pc);
    while (!stack_.empty()) {
        int32_t x = stack_.back();
        stack_.pop_back();
        if (mark_[static_cast<size_t>(x)] == generation_) continue;
        mark_[static_cast<size_t>(x)] = generation_;
        const RX_INST& i = prog_.inst[static_cast<size_t>(x)];
        switch (i.op) {
            case RX_I_BYTE:
                bytes_.push_back(x);
                break;
            case RX_I_MATCH:
                *matched = true;
                if (forward_) return false;
                break;
            case RX_I_SPLIT:
                stack_.push_back(i.alt);
                stack_.push_back(i.next);
                break;
            case RX_I_JUMP:
            case RX_I_SAVE:
                stack_.push_back(i.next);
                break;
            case RX_I_ASSERT:
                if (rx_assert_holds(i.arg, left, right)) stack_.push_back(i.next);
                break;
            default:
                break;
        }
    }
    return true;
}

// The successor of the state at row on class k into list_, and its flags.
uint32_t RX_DFA::successor(int32_t row, int k, bool* matched) {
    const STATE s = states_[static_cast<size_t>(row)];
    const uint8_t stored = static_cast<uint8_t>(s.flags & CTX_MASK);
    const uint8_t other = e_.class_ctx[k];
    const uint8_t left = forward_ ? stored : other;
    const uint8_t right = forward_ ? other : stored;
    bool loop = (s.flags & LOOP) != 0;

    next_generation();
    bytes_.clear();
    *matched = false;
    bool go_on = true;
    for (int32_t i = 0; i < s.len && go_on; i++) {
        go_on = closure(list_pool_[s.begin + static_cast<size_t>(i)], left, right, matched);
    }
    // New starts come last: every earlier start is preferred.
    if (loop && go_on) closure(prog_.start, left, right, matched);

    next_generation();
    list_.clear();
    if (k != e_.edge) {
        const unsigned char b = e_.class_byte[k];
        for (int32_t x : bytes_) {
            const RX_INST& i = prog_.inst[static_cast<size_t>(x)];
            if (!e_.sets[static_cast<size_t>(i.arg)].has(b)) continue;
            uint32_t& m = mark_[static_cast<size_t>(i.next)];
            if (m == generation_) continue;
            m = generation_;
            list_.push_back(i.next);
        }
        // Without preferences the order says nothing: one state per set.
        if (!forward_) std::sort(list_.begin(), list_.end());
    }
    loop = loop && !*matched && k != e_.edge;
    return rx_fold_ctx(other, needs_) | (loop ? LOOP : 0);
}

int32_t RX_DFA::add_start(uint8_t ctx, bool loop) {
    int32_t* slot = &starts_[loop ? 1 : 0][ctx];
    std::lock_guard<std::mutex> hold(mutex_);
    int32_t known = __atomic_load_n(slot, __ATOMIC_RELAXED);
    if (known != 0) return known;
    if (!ensure_table()) return NO_MEMORY;
    int32_t first = prog_.start;
    uint32_t flags = ctx | (loop ? LOOP : 0);
    int32_t row = add_resetting(&first, loop ? 0 : 1, flags);
    if (row < 0) return row;
    int32_t off = row * stride_;
    __atomic_store_n(slot, off, __ATOMIC_RELEASE);
    return off;
}

int32_t RX_DFA::step(int32_t* off, int k) {
    std::lock_guard<std::mutex> hold(mutex_);
    int32_t known = rx_entry(table_, static_cast<uint32_t>(*off + k));
    if (known != 0) return known;  // filled meanwhile by another thread
    int32_t row = *off / stride_;
    bool matched = false;
    uint32_t flags = successor(row, k, &matched);
    const int32_t n = static_cast<int32_t>(list_.size());
    int32_t target = 1;  // the dead state
    if (n > 0 || (flags & LOOP)) {
        target = find_or_add(list_.data(), n, flags);
        if (target == FULL && resets_) {
            // Start again with the state the search stands on and this one.
            const STATE s = states_[static_cast<size_t>(row)];
            std::vector<int32_t> here(list_pool_.begin() + static_cast<ptrdiff_t>(s.begin),
                                      list_pool_.begin() + static_cast<ptrdiff_t>(s.begin) + s.len);
            reset();
            row = find_or_add(here.data(), s.len, s.flags);
            *off = row * stride_;
            target = find_or_add(list_.data(), n, flags);
        }
        if (target < 0) return target;
    }
    int32_t value =
        ((target * stride_) << 2) | (matched ? 1 : 0) | (n == 0 && (flags & LOOP) ? 2 : 0);
    __atomic_store_n(table_ + *off + k, value, __ATOMIC_RELEASE);
    return value;
}

int32_t RX_DFA::adopt(RX_DFA& from, int32_t off) {
    std::vector<int32_t> list;
    uint32_t flags;
    {
        std::lock_guard<std::mutex> hold(from.mutex_);
        const STATE& s = from.states_[static_cast<size_t>(off / from.stride_)];
        list.assign(from.list_pool_.begin() + static_cast<ptrdiff_t>(s.begin),
                    from.list_pool_.begin() + static_cast<ptrdiff_t>(s.begin) + s.len);
        flags = s.flags;
    }
    std::lock_guard<std::mutex> hold(mutex_);
    if (!ensure_table()) return NO_MEMORY;
    int32_t row = add_resetting(list.data(), static_cast<int32_t>(list.size()), flags);
    return row < 0 ? NO_MEMORY : row * stride_;
}

void RX_SEARCH::use_stand_ins() {
    for (int dir = 0; dir < 2; dir++) {
        stand_in_[dir] = new RX_DFA(e_, dir == 0, SMALL_ROWS, 1, false);
        use_[dir] = stand_in_[dir];
    }
}

void RX_SEARCH::release() {
    for (int dir = 0; dir < 2; dir++) {
        delete own_[dir];
        delete stand_in_[dir];
    }
}

// The search goes on in an automaton of its own, from the state at *off.
RX_DFA* RX_SEARCH::spill(int dir, int32_t* off) {
    if (!own_[dir])
        own_[dir] = new RX_DFA(e_, dir == 0, small_ ? SMALL_ROWS : 0, small_ ? 1 : 0, true);
    RX_DFA* own = own_[dir];
    if (*off >= 0) {
        *off = own->adopt(*use_[dir], *off);
        if (*off < 0) return nullptr;
    }
    use_[dir] = own;
    return own;
}

int32_t RX_SEARCH::add_start(int dir, uint8_t ctx, bool loop) {
    int32_t off = use_[dir]->start(ctx, loop);
    if (off == RX_DFA::FULL) {
        int32_t none = -1;
        RX_DFA* own = spill(dir, &none);
        off = own ? own->start(ctx, loop) : RX_DFA::NO_MEMORY;
    }
    return off;
}

// The entry of a transition met for the first time, in the automaton the
// search goes on in once the shared one is full. The state's offset is
// passed by address only here, so that the passes keep theirs in a register.
int32_t RX_SEARCH::fill(int dir, int32_t* off, int k) {
    int32_t here = *off;
    for (;;) {
        int32_t v = use_[dir]->step(&here, k);
        if (v != RX_DFA::FULL) {
            *off = here;
            return v < 0 ? RX_DFA::NO_MEMORY : v;
        }
        if (!spill(dir, &here)) return RX_DFA::NO_MEMORY;
    }
}

int64_t RX_SEARCH::forward(const char* s, int64_t from, bool anchored, bool first_only,
                           const RX_STARTS* skip, int64_t* reached, int64_t limit) {
    const unsigned char* const base = reinterpret_cast<const unsigned char*>(s);
    const unsigned char* p = base + from;
    const uint8_t* const cls = e_.byte_class;
    const bool skipping = !anchored && skip && skip->known;
    auto left_ctx = [&](const unsigned char* q) {
        return rx_fold_ctx(q == base ? RX_CTX_EDGE : e_.class_ctx[cls[q[-1]]], e_.left_needs);
    };
    auto next_start = [&](const unsigned char* q) {
        return reinterpret_cast<const unsigned char*>(skip->next(reinterpret_cast<const char*>(q)));
    };
    auto done = [&](int64_t result) {
        if (reached) *reached = p - base;
        return result;
    };
    if (skipping) {
        p = next_start(p);
        if (!p) return NONE;
    }
    int32_t first = start(0, left_ctx(p), !anchored);
    if (first < 0) return NO_MEMORY;
    uint32_t off = static_cast<uint32_t>(first);
    const int32_t* t = use_[0]->table();
    const uint32_t dead = static_cast<uint32_t>(use_[0]->dead());
    const unsigned char* const give_up = anchored && limit < INT64_MAX ? p + limit : nullptr;
    int64_t last = NONE;
    for (;;) {
        if (p == give_up) return GAVE_UP;
        const int k = cls[*p];
        int32_t v = rx_entry(t, off + static_cast<uint32_t>(k));
        if (__builtin_expect(v == 0, 0)) {
            v = refill(0, &off, k, &t);
            if (v < 0) return NO_MEMORY;
        }
        if (v & 3) {
            if (v & 1) {
                last = p - base;
                if (first_only) return done(last);
            }
            if ((v & 2) && skipping) {
                // Nothing is left but new starts: none has matched yet.
                p = next_start(p + 1);
                if (!p) return NONE;
                first = start(0, left_ctx(p), true);
                if (first < 0) return NO_MEMORY;
                off = static_cast<uint32_t>(first);
                t = use_[0]->table();
                continue;
            }
        }
        off = static_cast<uint32_t>(v) >> 2;
        if (off == dead) return done(last);
        p++;
    }
}

int64_t RX_SEARCH::reverse(const char* s, int64_t end, bool first_only) {
    const unsigned char* const base = reinterpret_cast<const unsigned char*>(s);
    const unsigned char* p = base + end;
    const uint8_t* const cls = e_.byte_class;
    int32_t first = start(1, rx_fold_ctx(e_.class_ctx[cls[*p]], e_.right_needs), false);
    if (first < 0) return NO_MEMORY;
    uint32_t off = static_cast<uint32_t>(first);
    const int32_t* t = use_[1]->table();
    const uint32_t dead = static_cast<uint32_t>(use_[1]->dead());
    int64_t last = NONE;
    for (;;) {
        const int k = p == base ? e_.edge : cls[p[-1]];
        int32_t v = rx_entry(t, off + static_cast<uint32_t>(k));
        if (__builtin_expect(v == 0, 0)) {
            v = refill(1, &off, k, &t);
            if (v < 0) return NO_MEMORY;
        }
        if (v & 1) {
            last = p - base;
            if (first_only) return last;
        }
        off = static_cast<uint32_t>(v) >> 2;
        if (off == dead) return last;
        p--;
    }
}

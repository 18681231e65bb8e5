// The automata of a compiled pattern (RX_DFA), built a state at a time as
// subjects need them, and the passes of one search over them (RX_SEARCH). A state is the list of instructions a search stands on, in
// order of preference (forward) or as a set (reverse), with what it
// remembers of the byte on its side of the position and, forward, whether
// new start positions still join; a transition is filled in the first time
// a byte of its class is met from its state.
//
// The automaton a compiled pattern keeps is shared by every call and every
// thread: its table is read without a lock (a filled entry never changes,
// a state never moves, and a table grown out of stays) and only adding a
// state takes one. Its memory is bounded; a search that needs more goes on
// in an automaton of its own, which starts again, empty but for the state
// the search stands on, whenever it fills. Either way each byte of the
// subject adds at most one state, in time linear in the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "archive/regexp/regexp_engine.h"

class RX_DFA {
  public:
    // Results of start and step below 0.
    static constexpr int32_t FULL = -1;
    static constexpr int32_t NO_MEMORY = -2;

    // forward: the leftmost-first automaton of the forward program; else
    // the one of every match of the reverse program. max_rows and max_list
    // bound its states and the instructions they hold, 0 for the default
    // bound; resets: it starts again when full instead of refusing.
    RX_DFA(const RX_ENGINE& e, bool forward, size_t max_rows = 0, size_t max_list = 0,
           bool resets = false);
    ~RX_DFA();
    RX_DFA(const RX_DFA&) = delete;
    RX_DFA& operator=(const RX_DFA&) = delete;

    // The table a search reads: entry offset + class; 0 until filled, then
    // the target's offset shifted left by two, bit 0 set when a match ends
    // (forward) or starts (reverse) just before the byte, bit 1 when
    // nothing but new start positions is left after it. Valid once a start
    // state exists.
    const int32_t* table() const { return __atomic_load_n(&table_, __ATOMIC_ACQUIRE); }
    // The offset of the state where nothing is left.
    int32_t dead() const { return stride_; }

    // The offset of the start state for what the search sees on the
    // remembered side (folded) and, forward, whether new starts join.
    int32_t start(uint8_t ctx, bool loop) {
        int32_t known = __atomic_load_n(&starts_[loop ? 1 : 0][ctx], __ATOMIC_ACQUIRE);
        return known != 0 ? known : add_start(ctx, loop);
    }
    // The offset of the start state when it exists already, else 0.
    int32_t known_start(uint8_t ctx, bool loop) const {
        return __atomic_load_n(&starts_[loop ? 1 : 0][ctx], __ATOMIC_ACQUIRE);
    }
    // Fills and returns the entry for class k from the state at *off. An
    // automaton that resets may move that state, and says where to.
    int32_t step(int32_t* off, int k);
    // The state at off in another automaton of the same program, added
    // here: its offset, or NO_MEMORY.
    int32_t adopt(RX_DFA& from, int32_t off);

  private:
    struct STATE {
        size_t begin;  // in list_pool_
        int32_t len;
        uint32_t flags;
        uint32_t hash;
    };

    int32_t add_start(uint8_t ctx, bool loop);
    bool ensure_table();
    bool grow();
    void reset();
    int32_t find_or_add(const int32_t* list, int32_t n, uint32_t flags);
    int32_t add_resetting(const int32_t* list, int32_t n, uint32_t flags);
    uint32_t successor(int32_t row, int k, bool* matched);
    bool closure(int32_t pc, uint8_t left, uint8_t right, bool* matched);
    void next_generation();

    const RX_ENGINE& e_;
    const RX_PROGRAM& prog_;
    const bool forward_;
    const bool resets_;
    const int32_t stride_;  // classes per row
    const uint8_t needs_;
    size_t max_rows_;
    size_t max_list_;

    std::mutex mutex_;  // adding states
    int32_t* table_ = nullptr;
    size_t rows_ = 0;                // of table_
    std::vector<int32_t*> retired_;  // tables grown out of, still read
    int32_t starts_[2][3] = {};      // [loop][ctx]: offsets, 0 until known
    std::vector<STATE> states_;      // by row; row 0 is unused, row 1 is the dead state
    std::vector<int32_t> list_pool_;
    std::vector<int32_t> buckets_;  // rows by hash, 0 for none

    // Work space of step, under the mutex.
    std::vector<uint32_t> mark_;
    uint32_t generation_ = 0;
    std::vector<int32_t> stack_;
    std::vector<int32_t> bytes_;  // the byte instructions a closure reached
    std::vector<int32_t> list_;   // the successor's instructions
};

// An entry of a table as the passes read it, without a lock. The offset is
// unsigned, so that reaching the next entry takes no sign extension.
inline int32_t rx_entry(const int32_t* table, uint32_t at) {
    return __atomic_load_n(table + at, __ATOMIC_RELAXED);
}

// The passes of one search over one subject, with the pattern's shared
// automata until they fill, then with automata of its own.
class RX_SEARCH {
  public:
    // small: automata of the search's own that fill, and start again, at
    // once, so that tests can follow those paths on short subjects.
    RX_SEARCH(const RX_ENGINE& e, bool small) : e_(e), small_(small), use_{e.dfa[0], e.dfa[1]} {
        if (small) use_stand_ins();
    }
    // Most searches own nothing: they pay for no release.
    ~RX_SEARCH() {
        if (own_[0] || own_[1] || stand_in_[0] || stand_in_[1]) release();
    }
    RX_SEARCH(const RX_SEARCH&) = delete;
    RX_SEARCH& operator=(const RX_SEARCH&) = delete;

    // Results of the passes below 0.
    static constexpr int64_t NONE = -1;
    static constexpr int64_t NO_MEMORY = -2;
    static constexpr int64_t GAVE_UP = -5;  // an anchored pass that reached its limit

    // From position from on: where the leftmost-first match ends, or with
    // first_only where the first match to be seen ends; NONE or NO_MEMORY.
    // anchored: of the matches that start at from only; otherwise, with
    // skip, positions where no match can begin are passed over when
    // nothing but new starts is left. reached, when not null, receives the
    // position the pass stopped at; limit bounds an anchored pass's steps.
    int64_t forward(const char* s, int64_t from, bool anchored, bool first_only,
                    const RX_STARTS* skip, int64_t* reached = nullptr, int64_t limit = INT64_MAX);
    // Backwards from end: the least start of a match that ends at end, or
    // with first_only the first to be seen; NONE or NO_MEMORY.
    int64_t reverse(const char* s, int64_t end, bool first_only);

  private:
    int32_t start(int dir, uint8_t ctx, bool loop) {
        int32_t off = use_[dir]->start(ctx, loop);
        return off > 0 ? off : add_start(dir, ctx, loop);
    }
    int32_t add_start(int dir, uint8_t ctx, bool loop);
    __attribute__((noinline)) int32_t fill(int dir, int32_t* off, int k);
    // fill for a pass: the entry, with the pass's state and table brought
    // up to date; negative when out of memory. The pass's offset goes
    // through a copy, so that it stays in a register.
    int32_t refill(int dir, uint32_t* off, int k, const int32_t** t) {
        int32_t moved = static_cast<int32_t>(*off);
        int32_t v = fill(dir, &moved, k);
        if (v < 0) return v;
        *off = static_cast<uint32_t>(moved);
        *t = use_[dir]->table();
        return v;
    }
    RX_DFA* spill(int dir, int32_t* off);
    void use_stand_ins();
    void release();

    const RX_ENGINE& e_;
    bool small_;
    RX_DFA* use_[2];
    RX_DFA* own_[2] = {nullptr, nullptr};       // the search's own, once needed
    RX_DFA* stand_in_[2] = {nullptr, nullptr};  // small: in place of the shared ones
};

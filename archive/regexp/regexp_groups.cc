// Group offsets of a match whose start and end the automata found. The
// first path from the start, in order of preference, that reaches the
// match at that end is the one backtracking takes: no path that goes past
// the end can be it, and none ends earlier (that match would have been
// preferred). Two walks find it:
//
// - the program walked depth first from the start with an explicit stack,
//   marking every (instruction, position) it visits: a second visit could
//   only fail as the first did, so each pair is visited once;
// - for a match too long for those marks, the thread lists of every
//   position, in order of preference, each thread with its own offsets: the
//   first to reach the match at the end holds the answer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "archive/regexp/regexp.h"
#include "archive/regexp/regexp_code.h"
#include "archive/regexp/regexp_engine.h"

namespace {

// Marks of the depth-first walk: instructions times positions, in bits.
constexpr uint64_t MAX_MARKS = uint64_t(32) << 20;

struct CONTEXT {
    const unsigned char* s;
    uint8_t at(int64_t p) const {
        unsigned char c = s[p];
        return c == 0 ? RX_CTX_EDGE : rx_is_word(c) ? RX_CTX_WORD : RX_CTX_OTHER;
    }
    uint8_t left(int64_t p) const { return p == 0 ? RX_CTX_EDGE : at(p - 1); }
};

void copy_groups(const int64_t* slots, int used, REGMATCH* match) {
    for (int g = 1; g < used; g++) {
        match[g].start = static_cast<int32_t>(slots[2 * g]);
        match[g].end = static_cast<int32_t>(slots[2 * g + 1]);
    }
}

int no_path() {
    rx_report("internal error: no path for the match");
    return RE_INTERNAL;
}

int walk_with_marks(const RX_ENGINE& e, const unsigned char* s, int64_t start, int64_t end,
                    int used, REGMATCH* match) {
    const std::vector<RX_INST>& prog = e.forward.inst;
    const int64_t width = end - start + 1;
    std::vector<uint64_t> marks((static_cast<uint64_t>(prog.size()) * width + 63) / 64, 0);
    const int32_t slots = 2 * used;
    std::vector<int64_t> groups(static_cast<size_t>(slots), -1);
    // A job is a branch to try, or (pc < 0) a group slot to restore when
    // the walk backs out past where it was set.
    struct JOB {
        int32_t pc;
        int64_t pos;
    };
    std::vector<JOB> jobs = {{e.forward.start, start}};
    CONTEXT ctx{s};
    while (!jobs.empty()) {
        JOB j = jobs.back();
        jobs.pop_back();
        if (j.pc < 0) {
            groups[static_cast<size_t>(~j.pc)] = j.pos;
            continue;
        }
        int32_t pc = j.pc;
        int64_t p = j.pos;
        for (;;) {
            uint64_t bit = static_cast<uint64_t>(pc) * width + static_cast<uint64_t>(p - start);
            uint64_t& word = marks[bit / 64];
            if ((word >> (bit % 64)) & 1) break;
            word |= uint64_t(1) << (bit % 64);
            const RX_INST& i = prog[static_cast<size_t>(pc)];
            bool go_on = true;
            switch (i.op) {
                case RX_I_BYTE:
                    go_on = p < end && e.sets[static_cast<size_t>(i.arg)].has(s[p]);
                    p++;
                    break;
                case RX_I_MATCH:
                    if (p == end) {
                        copy_groups(groups.data(), used, match);
                        return 1;
                    }
                    go_on = false;
                    break;
                case RX_I_SPLIT:
                    jobs.push_back({i.alt, p});
                    break;
                case RX_I_SAVE:
                    if (i.arg < slots) {
                        jobs.push_back({~i.arg, groups[static_cast<size_t>(i.arg)]});
                        groups[static_cast<size_t>(i.arg)] = p;
                    }
                    break;
                case RX_I_ASSERT:
                    go_on = rx_assert_holds(i.arg, ctx.left(p), ctx.at(p));
                    break;
                case RX_I_JUMP:
                    break;
                default:
                    go_on = false;
                    break;
            }
            if (!go_on) break;
            pc = i.next;
        }
    }
    return no_path();
}

int walk_thread_lists(const RX_ENGINE& e, const unsigned char* s, int64_t start, int64_t end,
                      int used, REGMATCH* match) {
    const std::vector<RX_INST>& prog = e.forward.inst;
    const size_t n = prog.size();
    const size_t slots = static_cast<size_t>(2 * used);
    // Threads of a position: instructions in order of preference, each with
    // its offsets; the next position's built while this one's is walked.
    struct LIST {
        std::vector<int32_t> pc;
        std::vector<int64_t> groups;
    };
    LIST lists[2];
    for (LIST& l : lists) {
        l.pc.reserve(n);
        l.groups.reserve(n * slots);
    }
    std::vector<uint32_t> mark(n, 0);
    uint32_t generation = 0;
    std::vector<int64_t> groups(slots, -1);
    // Each instruction of a closure pushes at most two branches and a
    // restore: the stack never holds more than three per instruction.
    struct JOB {
        int32_t pc;  // < 0: restore slot ~pc to value
        int64_t value;
    };
    std::vector<JOB> jobs(3 * n + 1);
    CONTEXT ctx{s};
    lists[0].pc.push_back(e.forward.start);
    lists[0].groups.assign(slots, -1);
    for (int64_t p = start; p <= end; p++) {
        LIST& here = lists[(p - start) % 2];
        LIST& next = lists[(p - start + 1) % 2];
        next.pc.clear();
        next.groups.clear();
        generation++;
        const uint8_t left = ctx.left(p);
        const uint8_t right = ctx.at(p);
        for (size_t t = 0; t < here.pc.size(); t++) {
            std::copy(here.groups.begin() + static_cast<ptrdiff_t>(t * slots),
                      here.groups.begin() + static_cast<ptrdiff_t>((t + 1) * slots),
                      groups.begin());
            size_t top = 0;
            jobs[top++] = {here.pc[t], 0};
            while (top > 0) {
                JOB j = jobs[--top];
                if (j.pc < 0) {
                    groups[static_cast<size_t>(~j.pc)] = j.value;
                    continue;
                }
                if (mark[static_cast<size_t>(j.pc)] == generation) continue;
                mark[static_cast<size_t>(j.pc)] = generation;
                const RX_INST& i = prog[static_cast<size_t>(j.pc)];
                switch (i.op) {
                    case RX_I_BYTE:
                        if (p < end && e.sets[static_cast<size_t>(i.arg)].has(s[p])) {
                            next.pc.push_back(i.next);
                            next.groups.insert(next.groups.end(), groups.begin(), groups.end());
                        }
                        break;
                    case RX_I_MATCH:
                        if (p == end) {
                            copy_groups(groups.data(), used, match);
                            return 1;
                        }
                        break;
                    case RX_I_SPLIT:
                        jobs[top++] = {i.alt, 0};
                        jobs[top++] = {i.next, 0};
                        break;
                    case RX_I_SAVE:
                        // The old value comes back once the branch is walked.
                        if (static_cast<size_t>(i.arg) < slots) {
                            jobs[top++] = {~i.arg, groups[static_cast<size_t>(i.arg)]};
                            groups[static_cast<size_t>(i.arg)] = p;
                        }
                        jobs[top++] = {i.next, 0};
                        break;
                    case RX_I_ASSERT:
                        if (rx_assert_holds(i.arg, left, right)) jobs[top++] = {i.next, 0};
                        break;
                    case RX_I_JUMP:
                        jobs[top++] = {i.next, 0};
                        break;
                    default:
                        break;
                }
            }
        }
    }
    return no_path();
}

}  // namespace

int rx_match_groups(const RX_ENGINE& e, const char* subject, int64_t start, int64_t end, int used,
                    REGMATCH* match, bool pike_only) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(subject);
    uint64_t marks =
        static_cast<uint64_t>(e.forward.inst.size()) * static_cast<uint64_t>(end - start + 1);
    if (!pike_only && marks <= MAX_MARKS) return walk_with_marks(e, s, start, end, used, match);
    return walk_thread_lists(e, s, start, end, used, match);
}

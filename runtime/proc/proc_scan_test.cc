// The allocation-free scans against a directory laid out as /proc.
#include "runtime/proc/proc_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/proc/fake_proc_testutil.h"
#include "runtime/proc/process_table.h"

namespace {

std::vector<int32_t> sorted_descendants(int32_t pid, const FAKE_PROC& proc, int capacity = 64) {
    std::vector<int32_t> out(static_cast<size_t>(capacity));
    int n = list_descendants_raw(pid, out.data(), capacity, proc.path());
    out.resize(static_cast<size_t>(n));
    std::sort(out.begin(), out.end());
    return out;
}

// A task whose ids wrapped around (children below their parents, so that
// a scan in id order meets them first), a command holding ") (", a
// zombie, and a process of someone else's.
void add_wrapped_tree(FAKE_PROC& proc) {
    proc.add({.pid = 100, .command = "wrapper", .parent = 1});
    proc.add({.pid = 50, .command = "task", .parent = 100});
    proc.add({.pid = 300, .command = "a) (b", .parent = 50});
    proc.add({.pid = 20, .command = "grandchild", .parent = 300});
    proc.add({.pid = 101, .command = "daemon", .parent = 100});
    std::string zombie =
        stat_line({.pid = 102, .command = "gone", .parent = 101, .start_ticks = 555});
    proc.add_raw("102", zombie.replace(zombie.find(") S "), 4, ") Z "));
    proc.add({.pid = 200, .command = "other", .parent = 1});
}

}  // namespace

TEST(ProcScan, FindsWhatTheProcessTableFindsWithoutAllocating) {
    FAKE_PROC proc;
    add_wrapped_tree(proc);
    EXPECT_EQ(sorted_descendants(100, proc), (std::vector<int32_t>{20, 50, 101, 102, 300}));
    std::vector<int> table;
    list_descendants(100, table, proc.path());
    std::sort(table.begin(), table.end());
    EXPECT_EQ(table, (std::vector<int>{20, 50, 101, 102, 300}));

    EXPECT_EQ(sorted_descendants(50, proc), (std::vector<int32_t>{20, 300}));
    EXPECT_TRUE(sorted_descendants(20, proc).empty());
    EXPECT_TRUE(sorted_descendants(999, proc).empty());

    // A full table stops the search; what it holds are descendants still.
    std::vector<int32_t> two = sorted_descendants(100, proc, 2);
    ASSERT_EQ(two.size(), 2u);
    for (int32_t id : two) EXPECT_NE(id, 200);

    EXPECT_EQ(list_descendants_raw(100, two.data(), 2, "/nonexistent/proc"), 0);
}

TEST(ProcScan, AStatLineGivesItsFieldsOrNothing) {
    FAKE_PROC proc;
    add_wrapped_tree(proc);
    proc.add_raw("400", "400 (short) S 1 2 3\n");
    RAW_PROC_STAT p;
    ASSERT_TRUE(read_raw_stat(300, p, proc.path()));
    EXPECT_EQ(p.pid, 300);
    EXPECT_EQ(p.parent, 50);
    EXPECT_EQ(p.group, 7);
    EXPECT_EQ(p.session, 7);
    EXPECT_EQ(p.state, 'S');
    EXPECT_EQ(p.start_time, 9876u);
    EXPECT_STREQ(p.command, "a) (b");
    ASSERT_TRUE(read_raw_stat(102, p, proc.path()));
    EXPECT_EQ(p.state, 'Z');
    EXPECT_EQ(p.start_time, 555u);

    // A command longer than the room is cut, not spilled.
    const char* line =
        "7 (a-very-long-command-name) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19\n";
    ASSERT_TRUE(parse_raw_stat(line, static_cast<long>(strlen(line)), p));
    EXPECT_EQ(p.start_time, 19u);
    EXPECT_EQ(std::string(p.command),
              std::string("a-very-long-command-name", ENDING_COMMAND_SIZE - 1));

    EXPECT_FALSE(read_raw_stat(400, p, proc.path())) << "ends before the start time";
    EXPECT_FALSE(read_raw_stat(401, p, proc.path())) << "no such process";
    EXPECT_FALSE(read_raw_stat(0, p, proc.path()));
}

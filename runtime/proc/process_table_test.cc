// The process table and the tree walks against a directory laid out as
// /proc, and against this process's own tree.
#include "runtime/proc/process_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "runtime/proc/fake_proc_testutil.h"
#include "runtime/proc/process_control_testutil.h"

namespace {

// A task (100) with a child (101) and a grandchild (102) whose user and
// system times are 1 and 0, 2 and 1, 3 and 0.5 seconds; a second child
// (103) and an unrelated process (200).
void add_task_tree(FAKE_PROC& proc) {
    // Figures are clock ticks, 100 to the second. The 5 and 5 of init give 0.05 s each, which is
    // why the totals over unrelated processes end in .05.
    proc.add({1, "init", 0, 5, 5});
    proc.add({100, "task", 1, 100, 0});
    proc.add({101, "child", 100, 200, 100});
    proc.add({102, "grandchild", 101, 300, 50});
    proc.add({103, "second", 100, 0, 0});
    proc.add({200, "other", 1, 400, 100});
}

// Each field gets a value of its own, so two fields read in swapped order would show.
TEST(ParseProcessStat, TakesEveryFieldOfTheRecord) {
    STAT_FIELDS f;
    f.pid = 4242;
    f.command = "worker";
    f.parent = 17;
    f.user_ticks = 250;
    f.kernel_ticks = 30;
    f.priority = 39;
    f.minor_faults = 7;
    f.major_faults = 5;
    f.virtual_size = 123456789;
    f.resident_pages = 10;
    f.child_user_ticks = 1200;
    f.child_kernel_ticks = 45;
    f.start_ticks = 5000000000ull;  // past 32 bits: a long uptime
    PROCESS_INFO p;
    ASSERT_TRUE(parse_process_stat(stat_line(f).c_str(), p));
    EXPECT_EQ(p.id, 4242);
    EXPECT_EQ(p.parent_id, 17);
    EXPECT_STREQ(p.command, "worker");
    EXPECT_DOUBLE_EQ(p.user_time, 2.5);
    EXPECT_DOUBLE_EQ(p.kernel_time, 0.3);
    EXPECT_DOUBLE_EQ(p.child_user_time, 12);
    EXPECT_DOUBLE_EQ(p.child_kernel_time, 0.45);
    // The sum of the four times: 2.5 + 0.3 of its own and 12 + 0.45 of the children it has waited
    // for.
    EXPECT_DOUBLE_EQ(accounted_cpu_time(p), 15.25);
    EXPECT_EQ(p.start_time, 5000000000ull);
    // Both kinds of fault are added: 7 minor plus 5 major.
    EXPECT_EQ(p.page_fault_count, 12);
    EXPECT_DOUBLE_EQ(p.swap_size, 123456789.0);
    EXPECT_DOUBLE_EQ(p.working_set_size, 10.0 * sysconf(_SC_PAGESIZE));
    EXPECT_TRUE(p.is_low_priority);
    EXPECT_FALSE(p.is_dravo_process);
    EXPECT_FALSE(p.scanned);
    EXPECT_TRUE(p.children.empty());

    // The same p is parsed into again while its flag is still true, so the parser has to write
    // false and not merely leave the flag alone.
    f.priority = 38;
    ASSERT_TRUE(parse_process_stat(stat_line(f).c_str(), p));
    EXPECT_FALSE(p.is_low_priority);
}

// A name cut at the wrong parenthesis would shift every later field, so the parent (3) and the
// user time (one tick, 0.01 s) are checked along with the name. For "x) y" the text runs from the
// first "(" to the last ")", past the one inside the name.
TEST(ParseProcessStat, CommandNamesWithBlanksAndParentheses) {
    struct CASE {
        const char* command;
        bool dravo;
    } cases[] = {
        {"a (b) c", false}, {"x) y", false},        {"(sd-pam)", false}, {")", false},
        {"", false},        {"my DrAvO app", true}, {"dravo", true},
    };
    for (const CASE& c : cases) {
        STAT_FIELDS f;
        f.command = c.command;
        f.parent = 3;
        f.user_ticks = 1;
        PROCESS_INFO p;
        ASSERT_TRUE(parse_process_stat(stat_line(f).c_str(), p)) << c.command;
        EXPECT_STREQ(p.command, c.command);
        EXPECT_EQ(p.parent_id, 3) << c.command;
        EXPECT_DOUBLE_EQ(p.user_time, 0.01) << c.command;
        EXPECT_EQ(p.is_dravo_process, c.dravo) << c.command;
    }
    STAT_FIELDS self;
    // The id alone decides here: a line with this process's own pid is marked without the test
    // giving it a name that holds "dravo".
    self.pid = getpid();
    PROCESS_INFO p;
    ASSERT_TRUE(parse_process_stat(stat_line(self).c_str(), p));
    EXPECT_TRUE(p.is_dravo_process);
}

TEST(ParseProcessStat, RejectsLinesThatDoNotGiveAllConversions) {
    STAT_FIELDS f;
    PROCESS_INFO p;
    // 39 conversions are the least that is accepted; the same line cut to 38 heads the list of bad
    // ones.
    EXPECT_TRUE(parse_process_stat(stat_line(f, 39).c_str(), p));
    const std::string bad[] = {
        stat_line(f, 38),
        "",
        "12",
        "12 task S 1 2 3",
        "x (task) S 1",
        "12 (task S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20",
        "12 (" + std::string(256, 'n') + ") " + stat_line(f).substr(9),
    };
    for (const std::string& line : bad) {
        PROCESS_INFO q;
        q.id = 77;
        EXPECT_FALSE(parse_process_stat(line.c_str(), q)) << line;
    }
    // Letters in the middle of an otherwise full line stop the conversion there, so the count
    // falls short although the line is long enough. If the pattern were not found, replace would
    // throw and the test would fail instead of checking an unchanged line.
    std::string letters = stat_line(f);
    letters.replace(letters.find(" 0 -1 "), 6, " 0 zz ");
    EXPECT_FALSE(parse_process_stat(letters.c_str(), p));

    // 255 bytes and the terminating zero fill command[256] exactly; the 256 bytes tried above are
    // one too many.
    f.command = std::string(255, 'n');
    ASSERT_TRUE(parse_process_stat(stat_line(f).c_str(), p));
    EXPECT_EQ(strlen(p.command), 255u);
}

// Neither a name that is not a number nor a directory without a stat file counts as a parse
// failure, so the result stays 0.
TEST(ProcessTable, LinksChildrenInIdOrderAndSkipsOtherEntries) {
    FAKE_PROC proc;
    add_task_tree(proc);
    proc.add_raw("uptime", "not a process");
    mkdir(proc.dir.file("105").c_str(), 0755);  // ended before its stat was read
    PROCESS_TABLE table;
    ASSERT_EQ(build_process_table(table, proc.path()), 0);
    // Checked before the lookups below, because operator[] on the map adds an empty entry for an
    // id that is missing.
    ASSERT_EQ(table.size(), 6u);
    EXPECT_EQ(table[1].children, (std::vector<int32_t>{100, 200}));
    EXPECT_EQ(table[100].children, (std::vector<int32_t>{101, 103}));
    EXPECT_EQ(table[101].children, (std::vector<int32_t>{102}));
    EXPECT_TRUE(table[102].children.empty());
    EXPECT_STREQ(table[102].command, "grandchild");

    // The table still holds six entries here; a directory that cannot be read must leave it empty
    // and not with the old processes.
    EXPECT_EQ(build_process_table(table, "/nonexistent/proc"), 0);
    EXPECT_TRUE(table.empty());
}

TEST(ProcessTable, TreeCpuTimeAndDescendants) {
    FAKE_PROC proc;
    add_task_tree(proc);
    // 1 s for the task, 3 s for 101, 3.5 s for 102 and nothing for 103. From 101 down it is 3 +
    // 3.5 = 6.5.
    EXPECT_DOUBLE_EQ(process_tree_cpu_time(100, proc.path()), 7.5);
    EXPECT_DOUBLE_EQ(process_tree_cpu_time(101, proc.path()), 6.5);
    EXPECT_DOUBLE_EQ(process_tree_cpu_time(999, proc.path()), 0);
    // The second child has waited for children of its own that used 2 s:
    // they count although they are gone.
    proc.add({103, "second", 100, 0, 0, 150, 50});
    // 150 and 50 ticks of waited-for children add 2 s to the earlier 7.5.
    EXPECT_DOUBLE_EQ(process_tree_cpu_time(100, proc.path()), 9.5);

    // The stale 5 shows that the vector is cleared first and not appended to.
    std::vector<int> out = {5};
    list_descendants(100, out, proc.path());
    EXPECT_EQ(out, (std::vector<int>{101, 102, 103}));
    list_descendants(1, out, proc.path());
    EXPECT_EQ(out, (std::vector<int>{100, 101, 102, 103, 200}));
    list_descendants(102, out, proc.path());
    EXPECT_TRUE(out.empty());

    // The counted entries are no longer other load.
    PROCESS_TABLE table;
    ASSERT_EQ(build_process_table(table, proc.path()), 0);
    // This overload works on the caller's table and leaves its marks there, which
    // other_processes_usage then reads; the order of the two calls matters.
    EXPECT_DOUBLE_EQ(process_tree_cpu_time(table, 100), 9.5);
    for (int id : {100, 101, 102, 103}) {
        EXPECT_TRUE(table[id].is_dravo_process && table[id].scanned) << id;
    }
    EXPECT_FALSE(table[200].is_dravo_process || table[200].scanned);
    PROCESS_INFO totals;
    other_processes_usage(table, totals);
    // Only init and 200 are left unmarked: 0.05 + 4 s of user time and 0.05 + 1 s of kernel time.
    EXPECT_DOUBLE_EQ(totals.user_time, 4.05);
    EXPECT_DOUBLE_EQ(totals.kernel_time, 1.05);
}

// The two callers treat the same broken entry differently. The CPU sum goes on with the entries
// that parsed, while the descendant list comes back empty, since a missing entry could hide part
// of the tree.
TEST(ProcessTable, AnEntryThatDoesNotParseFailsTheDescendantListButNotTheCpuSample) {
    FAKE_PROC proc;
    add_task_tree(proc);
    proc.add_raw("300", "300 (broken) S 1 2 3\n");
    PROCESS_TABLE table;
    EXPECT_EQ(build_process_table(table, proc.path()), 1);
    EXPECT_EQ(table.size(), 6u);
    EXPECT_EQ(table.count(300), 0u);
    // The sample is made from what could be read.
    EXPECT_DOUBLE_EQ(process_tree_cpu_time(100, proc.path()), 7.5);
    std::vector<int> out = {5};
    list_descendants(100, out, proc.path());
    EXPECT_TRUE(out.empty());
}

TEST(ProcessTable, OtherProcessesUsageLeavesOutOwnLowPriorityAndVmService) {
    PROCESS_TABLE table;
    auto add = [&](int id, const char* command, double user, double kernel, bool dravo, bool low) {
        PROCESS_INFO& p = table[id];
        p.id = id;
        snprintf(p.command, sizeof p.command, "%s", command);
        p.user_time = user;
        p.kernel_time = kernel;
        // Sizes follow the id, so a sum tells which entries went into it: 1000 + 2000 = 3000 and
        // 10 + 20 = 30 stand for entries 1 and 2 alone. The excluded entries have times of 100,
        // far above the expected 11 and 22.
        p.swap_size = 1000 * id;
        p.working_set_size = 10 * id;
        p.is_dravo_process = dravo;
        p.is_low_priority = low;
    };
    add(1, "editor", 1, 2, false, false);
    add(2, "compiler", 10, 20, false, false);
    add(3, "dravo_client", 100, 100, true, false);
    add(4, "niced", 100, 100, false, true);
    add(5, "VBoxSVC", 100, 100, false, false);
    add(6, "VBoxXPCOMIPCD", 100, 100, false, false);
    PROCESS_INFO totals;
    // Old values that must be reset; if they were added to, the user time would be 110 and not 11.
    totals.user_time = totals.kernel_time = totals.swap_size = totals.working_set_size = 99;
    other_processes_usage(table, totals);
    EXPECT_DOUBLE_EQ(totals.user_time, 11);
    EXPECT_DOUBLE_EQ(totals.kernel_time, 22);
    EXPECT_DOUBLE_EQ(totals.swap_size, 3000);
    EXPECT_DOUBLE_EQ(totals.working_set_size, 30);
}

using IDS = std::vector<int32_t>;

// Keeps the order of the walk, so comparing the ids checks the depth-first order as well as the
// membership.
IDS ids_of(const std::vector<PROCESS_INFO>& members) {
    IDS out;
    for (const PROCESS_INFO& p : members) out.push_back(p.id);
    return out;
}

// A task (100, 1 s) whose child (101, 3 s, and 0.5 s of children it has
// waited for) has a grandchild (102, 3.5 s); a second thread of the task
// forked a second child (103, no time); an unrelated process (200). 8 s in
// all. With children files, as the kernel keeps them for each thread.
void add_tree(FAKE_PROC& proc, bool children_files) {
    proc.add({1, "init", 0, 5, 5});
    proc.add({100, "task", 1, 100, 0});
    proc.add({101, "child", 100, 200, 100, 40, 10});
    proc.add({102, "grandchild", 101, 300, 50});
    proc.add({103, "second", 100, 0, 0});
    proc.add({200, "other", 1, 400, 100});
    // Without these files has_children_files gives false and the walk falls back to a table of the
    // whole directory.
    if (!children_files) return;
    proc.children(1, 1, {100, 200});
    proc.children(100, 100, {101});
    // The second child is listed only under thread 107; a walk that read the main thread's file
    // alone would miss it.
    proc.children(100, 107, {103});
    proc.children(101, 101, {102});
    proc.children(102, 102, {});
    proc.children(103, 103, {});
    proc.children(200, 200, {});
}

TEST(ProcessTreeWalk, ChildrenFilesAndTheWholeTableGiveTheSameTree) {
    for (bool files : {true, false}) {
        FAKE_PROC proc;
        add_tree(proc, files);
        EXPECT_EQ(has_children_files(100, proc.path()), files);
        std::vector<PROCESS_INFO> members;
        list_process_tree(100, members, proc.path());
        EXPECT_EQ(ids_of(members), (IDS{100, 101, 102, 103})) << files;
        EXPECT_DOUBLE_EQ(process_tree_cpu_time(100, proc.path()), 8.0) << files;
        // The descendant list of the signalling code, in the same order.
        std::vector<int> below;
        list_descendants(100, below, proc.path());
        EXPECT_EQ(below, (std::vector<int>{101, 102, 103}));

        // members still holds the four processes of the walk before, so an empty result also shows
        // that the list is cleared when the root cannot be read.
        list_process_tree(999, members, proc.path());
        EXPECT_TRUE(members.empty());
        EXPECT_DOUBLE_EQ(process_tree_cpu_time(999, proc.path()), 0);
    }
    EXPECT_FALSE(has_children_files(100, "/nonexistent/proc"));
    EXPECT_DOUBLE_EQ(process_tree_cpu_time(100, "/nonexistent/proc"), 0);
}

// Each case starts from the full tree of 8 s and changes one thing. Losing the grandchild takes
// away its 3.5 s and leaves 4.5; losing 101 also loses 102 below it and leaves the task's 1 s.
TEST(ProcessTreeWalk, WhatCannotBeReadIsLeftOutAndNothingIsCountedTwice) {
    struct CASE {
        const char* name;
        std::function<void(FAKE_PROC&)> change;
        IDS members;
        double cpu;
    } cases[] = {
        {"grandchild ended after its parent's file was read", [](FAKE_PROC& p) { p.remove(102); },
         IDS{100, 101, 103}, 4.5},
        {"grandchild's id reused by a stranger with a child of its own",
         [](FAKE_PROC& p) {
             // 101's file still lists 102, but the stat now names 1 as the parent, so the walk
             // drops it. Its 9 s, and the 9 s of 104 below it, would stand out in the sum.
             p.add({102, "stranger", 1, 900, 0});
             p.children(102, 102, {104});
             p.add({104, "stranger's child", 102, 900, 0});
         },
         IDS{100, 101, 103}, 4.5},
        {"grandchild listed by two threads", [](FAKE_PROC& p) { p.children(101, 109, {102}); },
         IDS{100, 101, 102, 103}, 8.0},
        {"a listing that leads back up the tree",
         [](FAKE_PROC& p) {
             // All three ids name a parent other than 102 in their stat, so none is taken here and
             // the walk ends. 103 is met here before its own turn under 100, and being refused now
             // must not keep it from being visited then.
             p.children(102, 102, {100, 101, 103});
         },
         IDS{100, 101, 102, 103}, 8.0},
        {"children file that cannot be read",
         [](FAKE_PROC& p) {
             std::string f = p.dir.file("101/task/101/children");
             // A failed ASSERT returns from this lambda only; the test is marked failed but the
             // loop goes on.
             ASSERT_EQ(unlink(f.c_str()), 0);
             // A directory in the file's place makes the read fail whatever the user's rights are,
             // where cleared permission bits would not stop root. 101 itself stays in the tree,
             // but its child can no longer be found.
             ASSERT_EQ(mkdir(f.c_str(), 0755), 0);
         },
         IDS{100, 101, 103}, 4.5},
        {"child's stat that does not parse",
         [](FAKE_PROC& p) { p.add_raw("101", "101 (child) S 100 1 2\n"); }, IDS{100, 103}, 1.0},
    };
    for (const CASE& c : cases) {
        FAKE_PROC proc;
        add_tree(proc, true);
        c.change(proc);
        std::vector<PROCESS_INFO> members;
        list_process_tree(100, members, proc.path());
        EXPECT_EQ(ids_of(members), c.members) << c.name;
        EXPECT_DOUBLE_EQ(process_tree_cpu_time(100, proc.path()), c.cpu) << c.name;
    }
}

// The page counts differ so widely that a sum shows its parts: 7 + 3000 = 3007 for the tree, while
// the unrelated 40000 must never appear.
TEST(ProcessTreeWalk, ASampleSumsTheResidentSizeOfTheTreeAlone) {
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    for (bool files : {true, false}) {
        FAKE_PROC proc;
        add_tree(proc, files);
        STAT_FIELDS task{100, "task", 1, 100, 0};
        task.resident_pages = 7;
        STAT_FIELDS grandchild{102, "grandchild", 101, 300, 50};
        grandchild.resident_pages = 3000;
        // One thread: its children are read without listing its threads.
        grandchild.threads = 1;
        STAT_FIELDS other{200, "other", 1, 400, 100};
        other.resident_pages = 40000;
        // Adding an id again replaces its stat; the ticks are the same as in add_tree, so the CPU
        // time stays at 8 s. The children files are left as they were.
        for (const STAT_FIELDS& f : {task, grandchild, other}) proc.add(f);
        TREE_SAMPLE s = sample_process_tree(100, proc.path());
        EXPECT_DOUBLE_EQ(s.cpu_time, 8.0) << files;
        EXPECT_DOUBLE_EQ(s.resident_bytes, 3007 * page) << files;
        // The walk for memory alone gives the same, and without its root
        // what lies below it.
        EXPECT_DOUBLE_EQ(sample_tree_memory(100, proc.path()).resident_bytes, 3007 * page) << files;
        // Leaving out the root takes away its 7 pages and nothing else.
        EXPECT_DOUBLE_EQ(sample_tree_memory(100, proc.path(), true).resident_bytes, 3000 * page)
            << files;
        EXPECT_DOUBLE_EQ(sample_process_tree(100, proc.path(), true).resident_bytes, 3000 * page)
            << files;
        s = sample_process_tree(101, proc.path());
        EXPECT_DOUBLE_EQ(s.resident_bytes, 3000 * page) << files;
        s = sample_process_tree(999, proc.path());
        EXPECT_EQ(s.cpu_time, 0) << files;
        EXPECT_EQ(s.resident_bytes, 0) << files;
    }
}

TEST(ProcessTableLive, ReadsThisProcessAndNamedChildrenFromProc) {
    struct CASE {
        PROC_HELPER_OPTIONS options;
        bool dravo;
        bool low;
    } cases[] = {
        {{"a (b) c", 0}, false, false},
        {{"x) y", 0}, false, false},
        {{"my Dravo task", 0}, true, false},
        {{"niced", 19}, false, true},
    };
    std::vector<PROC_CHAIN> chains;
    for (const CASE& c : cases) {
        // Started in the order of cases, since the checks below pair chains[i] with cases[i].
        chains.push_back(start_chain(c.options, 10));
        ASSERT_EQ(chains.back().pids.size(), 1u) << c.options.name;
    }
    PROCESS_TABLE table;
    EXPECT_EQ(build_process_table(table), 0);
    // Needed before the lookup, as operator[] would make up an empty entry for a missing id and
    // the checks would then run on that.
    ASSERT_EQ(table.count(getpid()), 1u);
    const PROCESS_INFO& self = table[getpid()];
    EXPECT_TRUE(self.is_dravo_process);
    EXPECT_EQ(self.parent_id, getppid());
    EXPECT_GT(self.working_set_size, 0);
    for (size_t i = 0; i < chains.size(); i++) {
        const CASE& c = cases[i];
        ASSERT_EQ(table.count(chains[i].root.pid), 1u);
        const PROCESS_INFO& p = table[chains[i].root.pid];
        EXPECT_STREQ(p.command, c.options.name.c_str());
        EXPECT_EQ(p.parent_id, getpid());
        EXPECT_EQ(p.is_dravo_process, c.dravo) << p.command;
        EXPECT_EQ(p.is_low_priority, c.low) << p.command;
    }
    std::vector<int> mine;
    // The list must match exactly, so a child left running or not waited for by another test in
    // this process would make this one fail.
    list_descendants(getpid(), mine);
    std::vector<int> started;
    for (PROC_CHAIN& chain : chains) started.push_back(chain.root.pid);
    // Process ids wrap round, so the order of starting need not be the order of ids.
    std::sort(started.begin(), started.end());  // children come in id order
    EXPECT_EQ(mine, started);
    for (PROC_CHAIN& chain : chains) EXPECT_EQ(finish_helper(chain.root, 10), 0);
}

TEST(ProcessTableLive, SumsCpuTimeOverARealProcessTree) {
    PROC_HELPER_OPTIONS o;
    o.name = "cpu tree (x)";
    o.burn = 0.2;
    o.levels = 3;
    PROC_CHAIN chain = start_chain(o, 30);
    ASSERT_EQ(chain.pids.size(), 3u);

    std::vector<int> below;
    list_descendants(chain.pids[0], below);
    // Each member is the child of the one before, so the walk gives them in chain order even if
    // their ids are not increasing.
    EXPECT_EQ(below, (std::vector<int>{chain.pids[1], chain.pids[2]}));
    list_descendants(getpid(), below);
    EXPECT_EQ(below, chain.pids);

    // Every member is blocked on its input now, so the times stand still.
    double sum = 0;
    for (int pid : chain.pids) {
        double t = process_cpu_time(pid);
        // Each member burns 0.2 s. User and kernel time are each cut to whole ticks of 0.01 s, so
        // up to two ticks may be missing.
        EXPECT_GE(t, 0.18) << pid;
        sum += t;
    }
    double tree = process_tree_cpu_time(chain.pids[0]);
    // The tree's figure also counts waited-for children, yet it equals the sum of the members' own
    // times, because all three are still alive and none has been waited for.
    EXPECT_NEAR(tree, sum, 1e-9);
    EXPECT_LT(tree, 1.5);
    EXPECT_NEAR(process_tree_cpu_time(chain.pids[1]), sum - process_cpu_time(chain.pids[0]), 1e-9);

    EXPECT_EQ(finish_helper(chain.root, 10), 0);
    // Once the helper has ended and been collected, its stat file is gone and both readings fall
    // to 0; a zombie would still show its times.
    EXPECT_EQ(process_cpu_time(chain.root.pid), 0);
    EXPECT_EQ(process_tree_cpu_time(chain.root.pid), 0);
}

// Burns about the CPU seconds given, then ends.
int spin_helper(const std::vector<std::string>& args) {
    // clock() counts this process's CPU time and not the time of day, so a busy machine makes the
    // helper run longer but not burn less. What starting up has used already comes on top of the
    // amount asked for.
    double end = static_cast<double>(clock()) / CLOCKS_PER_SEC + atof(args.at(0).c_str());
    // volatile keeps the compiler from dropping a loop whose result is not used.
    volatile double x = 0;
    while (static_cast<double>(clock()) / CLOCKS_PER_SEC < end) {
        for (int i = 0; i < 10000; i++) x = x + i;
    }
    return 0;
}
// Lets this test binary, run again with --helper=spin, act as the short step below.
HELPER_REGISTRATION spin("spin", spin_helper);

std::string this_program() {
    char buf[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the length it returns; a
    // failure gives an empty string.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

TEST(TreeCpuLive, AShellRunningItsStepsAsChildrenCountsEachStepOnce) {
    TEMP_DIR dir;
    std::string marker = dir.file("steps_done");
    // Many short steps: each end is a reaping that a sample may straddle.
    std::string step = "'" + this_program() + "' --helper=spin 0.06";
    std::string script;
    for (int i = 0; i < 10; i++) script += step + "; ";
    // The marker is written after the last step has been waited for. The exec then turns the shell
    // into sleep under the same pid, and the children's time it has gathered stays with it, so the
    // total can still be read afterwards.
    HELPER_CHILD shell =
        start_program({"/bin/sh", "-c", script + "echo > '" + marker + "'; exec sleep 60"});
    ASSERT_GT(shell.pid, 0);
    // Sampled while the steps run, each alive for a while and then waited
    // for by the shell: the figure never drops, whichever is the case.
    double highest = 0;
    bool done = wait_until(60, [&] {
        // Looked at before the sample is taken, so the last sample is made with all steps already
        // over and the final reaping is checked too.
        bool finished = access(marker.c_str(), F_OK) == 0;
        double x = process_tree_cpu_time(shell.pid);
        // A step's time moves from its own entry to the shell's when it is waited for, and
        // rounding to ticks may shift the sum slightly; 0.02 allows for two ticks.
        EXPECT_GE(x, highest - 0.02);
        if (x > highest) highest = x;
        return finished;
    });
    EXPECT_TRUE(done);
    std::vector<PROCESS_INFO> members;
    list_process_tree(shell.pid, members);
    double total = 0, own = 0;
    for (const PROCESS_INFO& p : members) {
        total += accounted_cpu_time(p);
        own += p.user_time + p.kernel_time;
    }
    // Ten steps of 0.06 s each, once each, and a little for starting them
    // (more under the sanitizers); counted twice they would pass 1.16.
    EXPECT_GE(total, 0.58);
    EXPECT_LT(total, 1.1);
    // The steps are gone: only the shell's children's time holds them.
    EXPECT_LT(own, 0.2);
    // The sleep would go on for up to a minute. Ending and collecting it here keeps it from
    // turning up among this process's descendants in another test.
    kill(shell.pid, SIGKILL);
    wait_child(shell.pid, 10);
}

}  // namespace

#include "wrapper/tree_cpu.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "runtime/proc/process_table.h"
#include "tools/testing/testutil.h"

namespace {

// A /proc of our own making: one stat file per process.
class FAKE_PROC {
  public:
    void put(int pid, int ppid, int utime_ticks, int stime_ticks) {
        std::string d = dir.file(std::to_string(pid));
        mkdir(d.c_str(), 0755);
        char line[512];
        snprintf(line, sizeof line,
                 "%d (p%d) S %d 0 0 0 -1 0 0 0 0 0 %d %d 0 0 20 0 1 0 100 1000 10 0 0 0 0 0 0 0 "
                 "0 0 0 0 0 0 17 0\n",
                 pid, pid, ppid, utime_ticks, stime_ticks);
        ASSERT_TRUE(write_text_file(d + "/stat", line));
    }
    void remove(int pid) {
        std::string d = dir.file(std::to_string(pid));
        unlink((d + "/stat").c_str());
        rmdir(d.c_str());
    }
    const char* path() const { return dir.path().c_str(); }

  private:
    TEMP_DIR dir;
};

TEST(WrapperTreeCpu, SameFigureAsTheWholeTableWalk) {
    FAKE_PROC proc;
    proc.put(1, 0, 500, 500);      // not in the tree
    proc.put(100, 1, 100, 0);      // the task: 1 s
    proc.put(101, 100, 200, 100);  // its child: 3 s
    proc.put(102, 101, 300, 50);   // grandchild: 3.5 s
    proc.put(200, 1, 900, 0);      // a stranger
    TREE_CPU_SAMPLER s(proc.path());
    EXPECT_DOUBLE_EQ(s.sample(100), 7.5);
    EXPECT_DOUBLE_EQ(s.sample(100), process_tree_cpu_time(100, proc.path()));

    // Later: the tree grows and uses more CPU; strangers are not re-read,
    // new ids are.
    proc.put(102, 101, 400, 50);
    proc.put(103, 100, 100, 0);
    proc.put(300, 200, 50, 0);  // a stranger's child
    EXPECT_DOUBLE_EQ(s.sample(100), 9.5);
    EXPECT_DOUBLE_EQ(s.sample(100), process_tree_cpu_time(100, proc.path()));

    // A member that ended is no longer counted.
    proc.remove(103);
    EXPECT_DOUBLE_EQ(s.sample(100), 8.5);
    EXPECT_DOUBLE_EQ(s.sample(999), 0);
}

TEST(WrapperTreeCpu, KnownStrangersAreNotReadAgainUntilTheirIdLeavesTheListing) {
    FAKE_PROC proc;
    proc.put(100, 1, 100, 0);
    proc.put(200, 1, 900, 0);
    TREE_CPU_SAMPLER s(proc.path());
    EXPECT_DOUBLE_EQ(s.sample(100), 1.0);
    // Rewritten in place (no real process can do this): the cached verdict
    // stands, which shows the stranger's file is not read again.
    proc.put(200, 100, 900, 0);
    EXPECT_DOUBLE_EQ(s.sample(100), 1.0);
    // Once the id has left the listing, its next owner is read afresh.
    proc.remove(200);
    EXPECT_DOUBLE_EQ(s.sample(100), 1.0);
    proc.put(200, 100, 900, 0);
    EXPECT_DOUBLE_EQ(s.sample(100), 10.0);
}

}  // namespace

// TREE_CPU_SAMPLER: the CPU time of a task's process tree, sampled again and
// again at a cost that does not grow with the other processes on the
// machine. A whole-table walk reads the stat file of every process, which
// with hundreds of processes costs milliseconds each time. A process found
// outside the tree stays outside (reparenting only moves orphans up to an
// ancestor of theirs), so after the first sample only the ids that are new
// in the /proc listing and the tree's own members are read. An id that
// leaves the listing is forgotten, so a reused id is read afresh; an id
// reused within one sampling interval is the one case this cannot see.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

class TREE_CPU_SAMPLER {
  public:
    explicit TREE_CPU_SAMPLER(const char* proc_dir = "/proc") : proc_dir(proc_dir) {}

    // User plus kernel CPU seconds of pid and its descendants, as
    // process_tree_cpu_time gives them; 0 when pid is not found. A new pid
    // starts a new tree.
    double sample(int pid);

  private:
    std::string proc_dir;
    int32_t root = 0;
    std::unordered_set<int32_t> outside;  // ids known not to be in root's tree
};

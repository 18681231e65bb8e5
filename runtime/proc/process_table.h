// The process table read from the Linux /proc file system, and the walks
// over it: CPU time of a process tree, a process's descendants, the load of
// other processes; and a walk down one tree that reads only that tree.
// Every call builds or takes its own table; nothing is shared, so the
// functions are usable from any thread. A walk keeps no recursion: it is
// safe on the runtime's small timer-thread stack.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

// One process as /proc/<pid>/stat shows it.
struct PROCESS_INFO {
    int32_t id = 0;
    int32_t parent_id = 0;
    int32_t group_id = 0;          // process group (field 5)
    int32_t session_id = 0;        // session (field 6)
    char state = 0;                // R, S, T, Z, ... (field 3)
    double swap_size = 0;          // virtual size, bytes
    double working_set_size = 0;   // resident pages times the page size, bytes
    int32_t page_fault_count = 0;  // minor plus major faults, capped at INT32_MAX
    double user_time = 0;          // seconds
    double kernel_time = 0;        // seconds
    // Seconds of the children this process has waited for, theirs included
    // (fields 16 and 17): where the CPU of a child that has ended is found.
    double child_user_time = 0;
    double child_kernel_time = 0;
    uint64_t start_time = 0;  // clock ticks after boot (field 22)
    int32_t threads = 0;      // field 20
    // This process, a command holding "dravo" (any case), or counted by a walk.
    bool is_dravo_process = false;
    bool is_low_priority = false;  // priority 39, i.e. nice 19
    char command[256] = {};
    bool scanned = false;           // set once a walk has visited the entry
    std::vector<int32_t> children;  // in increasing id order
};

// Ordered by process id.
using PROCESS_TABLE = std::map<int32_t, PROCESS_INFO>;

// Fills info from one stat line. The line must give all 39 conversions of
// the stat format. The command is the text between the first "(" and the
// last ")", so a name that itself holds ")" (a process may name itself
// anything) is read whole instead of spoiling the line. False for a line that
// does not convert or whose command is longer than 255 bytes.
[[nodiscard]] bool parse_process_stat(const char* line, PROCESS_INFO& info);

// Reads <proc_dir>/<pid>/stat for every numeric entry and links children to
// parents. An entry that vanishes while being read is skipped. Returns 0, or
// 1 when at least one entry was read but did not parse (that entry is left
// out). An unreadable proc_dir gives 0 and an empty table.
[[nodiscard]] int build_process_table(PROCESS_TABLE& table, const char* proc_dir = "/proc");

// The CPU seconds a process accounts for: user and kernel time of its own
// and of the children it has waited for. Summed over a tree, every second
// is counted once, whether its process is alive or gone (as long as a
// member of the tree waited for it).
double accounted_cpu_time(const PROCESS_INFO& p);

// accounted_cpu_time summed over pid and all its descendants in table; the
// entries counted are marked scanned and is_dravo_process. 0 when pid is not
// in the table.
double process_tree_cpu_time(PROCESS_TABLE& table, int pid);

// The same over the tree as list_process_tree reads it from proc_dir now;
// 0 when pid cannot be read.
double process_tree_cpu_time(int pid, const char* proc_dir = "/proc");

// One look at a tree: what process_tree_cpu_time gives, and the resident
// bytes of its members at that moment (working_set_size summed; a page
// several members map counts once for each).
struct TREE_SAMPLE {
    double cpu_time = 0;
    double resident_bytes = 0;
};

// Both figures from one walk of the tree as list_process_tree reads it; all
// 0 when pid cannot be read. With without_root, pid's own CPU and memory
// are left out, and only what it waited for counts of it (a reaper that is
// not part of the work, such as a namespace's first process).
TREE_SAMPLE sample_process_tree(int pid, const char* proc_dir = "/proc",
                                bool without_root = false);

// What a lean walk of a tree reads of each process.
struct LEAN_PROCESS {
    int32_t id = 0;
    int32_t parent_id = 0;
    int32_t group_id = 0;
    int32_t session_id = 0;
    char state = 0;
    uint64_t start_time = 0;
    long resident_pages = 0;
};

// pid and its descendants (pid left out with without_root) as one cheap
// walk finds them: each stat file read once and only its few fields taken,
// a process of one thread's children read without listing its threads,
// none of the CPU's consistency checks. For a look many times a second.
void list_tree_lean(int pid, std::vector<LEAN_PROCESS>& out, const char* proc_dir = "/proc",
                    bool without_root = false);

// The resident bytes alone (cpu_time 0), from a single walk: cheap enough
// for every poll, since no reading is made again for the CPU's sake.
TREE_SAMPLE sample_tree_memory(int pid, const char* proc_dir = "/proc", bool without_root = false);

// How a tree walk learns the children of a process it has just read:
// appends their ids, in any order. pid_dir is an open descriptor of the
// process's own directory under proc_dir, which keeps naming that process
// (its files can no longer be read) even if its id is reused meanwhile.
using CHILD_SOURCE =
    std::function<void(const PROCESS_INFO& p, int pid_dir, std::vector<int32_t>& out)>;

// Visits pid and its descendants depth first, each child before its own
// descendants, children in increasing id order, and appends what it read
// to members (pid first). Each stat file is read when its process is
// visited, after its parent's: a child its parent waits for meanwhile is
// then counted in the parent's children's time or as itself, never both. A
// child id that cannot be read (ended), that names another parent (ended,
// its id reused) or that was visited already is left out with everything
// below it; the walk itself never fails. Nothing is appended when pid
// cannot be read. The cost follows the size of the tree plus what children
// costs.
void walk_process_tree(int pid, const CHILD_SOURCE& children, std::vector<PROCESS_INFO>& members,
                       const char* proc_dir = "/proc");

// The child source of the kernel's children files: the ids in
// task/<tid>/children of every thread of the process (a child belongs to
// the thread that forked it). A thread that ended or a file that cannot be
// read adds nothing.
void children_from_files(const PROCESS_INFO& p, int pid_dir, std::vector<int32_t>& out);

// Whether the kernel keeps children files, judged by those of pid's main
// thread (kernels may be built without them). False when pid is gone.
bool has_children_files(int pid, const char* proc_dir = "/proc");

// Clears members and walks pid's tree: through the children files where the
// kernel has them, so that the cost follows the tree and not the machine;
// otherwise through a table of all of proc_dir, whose entries that do not
// parse are left out.
void list_process_tree(int pid, std::vector<PROCESS_INFO>& members, const char* proc_dir = "/proc");

// A table of pid's tree only, as list_process_tree reads it (pid included),
// children linked to parents: the cost and the memory follow the tree.
void build_tree_table(int pid, PROCESS_TABLE& table, const char* proc_dir = "/proc");

// Appends the descendants of pid in table to out, depth first, each child
// before its own descendants; the entries visited are marked scanned.
void list_descendants(PROCESS_TABLE& table, int pid, std::vector<int>& out);

// Clears out and lists the descendants of pid from a fresh table of
// proc_dir; out stays empty when building the table reported 1.
void list_descendants(int pid, std::vector<int>& out, const char* proc_dir = "/proc");

// Sums user_time, kernel_time, swap_size and working_set_size into totals
// (those four fields are reset first) over the entries that are neither
// dravo processes nor low priority, nor a virtual-machine service the client
// may run ("VBoxSVC", "VBoxXPCOMIPCD").
void other_processes_usage(const PROCESS_TABLE& table, PROCESS_INFO& totals);

// User plus kernel CPU seconds of one process from /proc/<pid>/stat; 0 when
// the file cannot be read or does not convert.
double process_cpu_time(int pid);

// /proc/<pid>/stat exists and shows neither a zombie nor a dead process:
// the process can still run.
bool process_alive(int pid);

// One process's entry from /proc/<pid>/stat, children left empty; false when
// there is no such process or its line does not parse.
[[nodiscard]] bool read_process_info(int pid, PROCESS_INFO& info);

// The start time of pid (see PROCESS_INFO), 0 when there is no such process.
uint64_t process_start_time(int pid);

// The id pid has in the innermost PID namespace it belongs to (the last of
// the "NSpid" ids of its status); pid itself on a kernel without PID
// namespaces; 0 when it cannot be read.
int32_t innermost_pid(int pid, const char* proc_dir = "/proc");

// The id, as this process sees it, of the child of parent whose own
// namespace knows it as inner_pid; 0 when there is none (it has ended).
int32_t child_with_inner_pid(int32_t parent, int32_t inner_pid, const char* proc_dir = "/proc");

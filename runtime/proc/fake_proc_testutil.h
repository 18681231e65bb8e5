// Test support for the process table and the tree walks: a directory laid
// out as /proc, with the stat lines the kernel writes, the children files
// of threads and the id counter, so that a test can show the kernel's
// states that real processes give only by chance (an id reused during a
// walk, a child waited for between two reads).
#pragma once

#include <string>
#include <vector>

#include "tools/testing/testutil.h"

struct STAT_FIELDS {
    int pid = 1;
    std::string command = "task";
    int parent = 0;
    unsigned long user_ticks = 0;
    unsigned long kernel_ticks = 0;
    long child_user_ticks = 0;
    long child_kernel_ticks = 0;
    int priority = 20;
    unsigned long minor_faults = 0;
    unsigned long major_faults = 0;
    unsigned long long start_ticks = 9876;
    unsigned long virtual_size = 0;
    long resident_pages = 0;
    // Field 20. 0, which no kernel shows, keeps a walk to listing the
    // task directory, as for a process of several threads.
    int threads = 0;
};

// A /proc/<pid>/stat line as the kernel writes it (52 fields), or only its
// first `fields` fields.
std::string stat_line(const STAT_FIELDS& f, int fields = 52);

class FAKE_PROC {
  public:
    void add(const STAT_FIELDS& f) { add_raw(std::to_string(f.pid), stat_line(f)); }
    // <entry>/stat holding stat.
    void add_raw(const std::string& entry, const std::string& stat);
    // <pid>/task/<tid>/children listing ids, as the kernel writes them.
    void children(int pid, int tid, const std::vector<int>& ids);
    // The process's directory and everything in it.
    void remove(int pid);
    // A file below the directory, such as "sys/kernel/ns_last_pid".
    void put(const std::string& name, const std::string& text);
    const char* path() const { return dir.path().c_str(); }

    TEMP_DIR dir;
};

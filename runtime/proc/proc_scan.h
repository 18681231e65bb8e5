// Reading /proc with direct system calls, buffers on the stack and no
// allocation or lock: for code that runs in a signal handler or in a copy
// of the threaded wrapper, where the C library's directory and stdio calls
// might wait forever on a lock the interrupted code holds.
#pragma once

#include <cstdint>

#include "runtime/proc/ending.h"

// What one stat line says of its process.
struct RAW_PROC_STAT {
    int32_t pid = 0;
    int32_t parent = 0;                      // field 4
    int32_t group = 0;                       // field 5
    int32_t session = 0;                     // field 6
    uint64_t start_time = 0;                 // field 22, clock ticks after boot
    char state = 0;                          // field 3
    char command[ENDING_COMMAND_SIZE] = {};  // field 2, cut to fit
};

// The fields above from the n bytes of a stat line; the command is the text
// between the first "(" and the last ")". pid is left as it was. False when
// the line ends before field 22.
bool parse_raw_stat(const char* line, long n, RAW_PROC_STAT& out);

// <proc_dir>/<pid>/stat into out, pid included; false when the process is
// gone, its line does not parse or the path would not fit.
bool read_raw_stat(int32_t pid, RAW_PROC_STAT& out, const char* proc_dir = "/proc");

// Calls visit for every numeric entry of proc_dir whose stat line reads, in
// the directory's order; zombies included. An unreadable proc_dir visits
// nothing.
using RAW_STAT_VISIT = void (*)(const RAW_PROC_STAT& p, void* context);
void scan_raw_stats(RAW_STAT_VISIT visit, void* context, const char* proc_dir = "/proc");

// The descendants of pid as scans of proc_dir find them, into out (room for
// capacity ids), in no set order; pid itself is never listed. A process
// whose parent is found only later in the directory is found by the next
// scan, until one adds nothing; beyond capacity the rest stay unfound. The
// number of ids stored.
int list_descendants_raw(int32_t pid, int32_t* out, int capacity, const char* proc_dir = "/proc");

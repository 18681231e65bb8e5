// The record in the slot of what may still run of a job started without
// namespaces: the wrapper that wrote it, and the leaders of the process
// groups and sessions of its tasks and daemons, so that the watcher ends
// them when that wrapper dies, and a restarted wrapper before it starts
// anything, and the task that was running, so that they can name it. One
// line each:
//   owner <pid> <start time> <boot id, or - when unknown>
//   task <the running task's application>     (none while no task runs)
//   group <pid> <start time>
// A group line names the processes whose group or session is <pid> and
// that started at or after <start time> (the leader's own start time, or
// that of the oldest member seen when the leader had already gone).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/proc/process_control.h"

constexpr const char* PROCESS_RECORD_FILE = "wrapper_processes.txt";
// The name earlier wrappers wrote the record through; still kept from input
// archives. The record now goes through a fresh temporary.
constexpr const char* PROCESS_RECORD_TEMP_FILE = "wrapper_processes_temp.txt";

// A record has at most this many group lines; more are not recorded.
constexpr int RECORD_MAX_GROUPS = 4096;
// A record is a few lines per group; anything beyond this is not one.
constexpr int RECORD_MAX_BYTES = 1 << 20;

// The task line's name, terminator included: a longer name is cut, and a
// control character in it written as '?'.
constexpr int RECORD_TASK_SIZE = 256;

struct PROCESS_RECORD {
    std::string boot_id;                  // of the system the groups ran on
    STARTED_PROCESS owner;                // the wrapper that wrote the record
    std::string task;                     // the running task; "" for none
    std::vector<STARTED_PROCESS> groups;  // leaders of groups that may be alive
};

// The same record in fixed storage, as a process that may not allocate
// (the watcher) parses it.
struct RECORD_VIEW {
    int32_t owner_pid = 0;
    uint64_t owner_start_time = 0;
    char boot_id[64] = {};  // "" when unknown
    char task[RECORD_TASK_SIZE] = {};  // "" when no task ran
    int ngroups = 0;
    STARTED_PROCESS groups[RECORD_MAX_GROUPS];
};

// Parses text without allocating: false (out cleared) for a text that is
// not a whole record, or one of more groups than RECORD_MAX_GROUPS.
bool parse_record_view(const char* text, size_t size, RECORD_VIEW& out);

std::string format_process_record(const PROCESS_RECORD& r);

// False, with r cleared, for a text that is not a whole record.
bool parse_process_record(const std::string& text, PROCESS_RECORD& r);

// False when the file is missing or is not a record; something that is not
// a regular file there is not read, with a line saying what it is.
bool read_process_record(PROCESS_RECORD& r, const char* path = PROCESS_RECORD_FILE);

// Puts r in place of the record file (through a fresh temporary, so that no
// link a task planted is written through), or removes the file when r has
// no group. 0, or the error of the write.
[[nodiscard]] int write_process_record(const PROCESS_RECORD& r,
                                       const char* path = PROCESS_RECORD_FILE);

// Whether a group line of a record written on the system with boot id
// recorded_boot may name processes now: never without the boot id of both
// or with a start time of 0 (any process holding that id would match).
bool record_names_processes(const char* recorded_boot, std::string_view boot_now,
                            const STARTED_PROCESS& group);

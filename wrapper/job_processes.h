// Keeping a job's processes from outliving it. Each task and daemon leads a
// session and process group of its own; the wrapper is the reaper of their
// orphans, so that every process they start stays its descendant; and a
// record in the slot names the groups that may still be alive, so that a
// watcher ends them when the wrapper dies however it dies, and a restarted
// wrapper ends what an earlier one left before it starts anything. A process
// that leaves its session and its parent (setsid and a double fork) is out
// of reach once the wrapper has died; while it lives, it is still a
// descendant and is ended with the job.
#pragma once

#include <string>
#include <vector>

#include "runtime/proc/process_control.h"

struct JOB;

constexpr const char* PROCESS_RECORD_FILE = "wrapper_processes.txt";
// Written first, then renamed over PROCESS_RECORD_FILE.
constexpr const char* PROCESS_RECORD_TEMP_FILE = "wrapper_processes_temp.txt";

// What a process that ignores SIGTERM is given before SIGKILL.
constexpr double END_GRACE_SECONDS = 10;
// The watcher's, so that all is gone within 2 seconds of the wrapper.
constexpr double WATCHER_GRACE_SECONDS = 1;

// The text form, one item per line:
//   owner <pid> <start time> <boot id, or - when unknown>
//   group <pid> <start time>
struct PROCESS_RECORD {
    std::string boot_id;                  // of the system the groups ran on
    STARTED_PROCESS owner;                // the wrapper that wrote the record
    std::vector<STARTED_PROCESS> groups;  // leaders of groups that may be alive
};

std::string format_process_record(const PROCESS_RECORD& r);

// False, with r cleared, for a text that is not a whole record.
bool parse_process_record(const std::string& text, PROCESS_RECORD& r);

// False when the file is missing or is not a record.
bool read_process_record(PROCESS_RECORD& r, const char* path = PROCESS_RECORD_FILE);

// This wrapper's record: itself as owner, and the groups of the tasks and
// daemons it has started and not yet seen end.
PROCESS_RECORD current_process_record(const JOB& job);

// Puts current_process_record in place of the record file, or removes the
// file when there is no group left. 0, or the error of the write.
[[nodiscard]] int write_process_record(const JOB& job, const char* path = PROCESS_RECORD_FILE,
                                       const char* temp_path = PROCESS_RECORD_TEMP_FILE);

// The same, with a message when it fails: a group missing from the record
// would escape the watcher.
void update_process_record(const JOB& job);

// Ends the groups of an earlier wrapper's record, if it was written since
// the system last started (what ran before has gone with the boot).
ENDING end_recorded_processes(const PROCESS_RECORD& r, double grace);

// First thing in main, while the wrapper has no other thread: starts the
// watcher, which waits for the wrapper to end and then ends the groups of
// the record the wrapper left; and makes the wrapper the reaper of its
// orphaned descendants. A failure is reported and the job goes on.
void start_process_watch();

// Before any task or daemon starts: ends what an earlier wrapper in this
// slot left running, and replaces its record.
void end_earlier_processes(const JOB& job);

// One line saying what an ending did; nothing when nothing was running.
void log_ending(const std::string& what, const ENDING& e);

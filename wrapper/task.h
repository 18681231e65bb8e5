// TASK: one executable of the job. The fields read from job.xml, the
// run-time state the driver keeps while the task runs, and the operations
// that start, watch, suspend and end its process. A TASK is a value held in
// the job's lists; its process is not owned in any RAII sense: the driver
// decides when it is killed. All operations run in the wrapper's main thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "wrapper/processes/child.h"
#include "wrapper/processes/confinement.h"

class XML_PARSER;
class JOB_FILE_OBSERVER;
class JOB_PROCESSES;
struct JOB;

// Buffer sizes of the values a task is built from (terminator included).
constexpr int TASK_TEXT_SIZE = 8192;           // exec_dir, setenv, command_line
constexpr int TASK_APPLICATION_SIZE = 256;     // application
constexpr int TASK_EXEC_PATH_SIZE = 1024;      // resolved executable path
constexpr int TASK_CHILD_COMMAND_SIZE = 4096;  // command line handed to the child
constexpr int TASK_MAX_ARGS = 254;             // arguments besides the path

// Wait status handed on when the non-blocking wait itself fails: the child's
// real status is unknown, so it must not read as success.
constexpr int TASK_WAIT_FAILED_STATUS = 0xff00;

// How a task is to be confined: its own <confine> (with the
// <confine_optional/> beside it), or the job's; the paths of every
// <confine_read>, the job's and its own.
struct CONFINE_CHOICE {
    CONFINE_LEVEL level = CONFINE_NONE;
    bool optional = false;  // it may run unconfined where the kernel cannot confine it
    std::vector<std::string> reads;
};

// Why a task's process ended: by itself, or by the wrapper and why.
enum TASK_END_REASON {
    TASK_ENDED_ITSELF,
    TASK_ENDED_TIME_LIMIT,
    TASK_ENDED_QUIT,
    TASK_ENDED_ABORT,
    TASK_ENDED_CLIENT_LOST,
};

class TASK {
  public:
    std::string application;
    std::string exec_dir;
    std::vector<std::string> setenv_entries;
    std::string stdin_filename;
    std::string stdout_filename;
    std::string stderr_filename;
    std::string checkpoint_filename;
    std::string fraction_done_filename;
    std::string command_line;
    double weight = 1.0;
    bool daemon = false;
    bool append_cmdline_args = false;
    bool multi_process = false;
    double sampled_cpu_time = 0;
    double exit_cpu_time = 0;
    double base_cpu_time = 0;
    bool suspended = false;
    double time_limit = 0;
    // The task's own confinement elements, as job.xml gives them ("" for no
    // <confine>); confinement is what applies, the job's elements included
    // (filled once the whole file is read).
    std::string confine;
    bool confine_optional = false;
    std::vector<std::string> confine_reads;
    CONFINE_CHOICE confinement;
    // What its process was confined to from its start; CONFINE_NONE when it
    // ran unconfined.
    CONFINE_LEVEL confined_as = CONFINE_NONE;
    double elapsed_time = 0;
    // The task's own process as the wrapper sees it (0 when not known).
    int32_t pid = 0;
    // With pid, names the process: the id alone may be reused once it ends.
    uint64_t start_time = 0;
    // Its processes as the job's processes hold them (JOB_PROCESSES), from
    // its start; -1 before.
    int unit = -1;
    // Where its process stopped when it failed before its exec.
    CHILD_FAILURE exec_failure;
    // What its process was handed, for the line that says why it failed:
    // the executable's path and each stream's resolved name ("" for none).
    std::string exec_path;
    std::string stream_paths[CHILD_STREAMS];
    // The line for a failure before its exec has been written.
    bool failure_logged = false;
    // The largest resident size, KiB, of the task's own process and the
    // children it waited for, as its wait gave it; 0 until it is collected.
    // (Only this of its usage is read, and a long job holds thousands of
    // tasks.)
    long exit_maxrss_kib = 0;
    // The raw wait status of the task's own process, once a wait collected
    // it (exit_status_known).
    int exit_status = 0;
    bool exit_status_known = false;
    TASK_END_REASON end_reason = TASK_ENDED_ITSELF;
    // On the monotonic clock: when the process was started and when it
    // ended (as its reaper saw it; when the wrapper ended it and could not
    // have its end, when it was gone).
    double start_seconds = 0;
    double end_seconds = 0;
    // The time it spent stopped by a suspend, and since when it is stopped.
    double suspended_seconds = 0;
    double suspended_since = 0;
    // The largest resident size of the task's tree at a sample (every
    // poll), bytes.
    double sampled_peak_memory = 0;
    // The checkpoint file's modification time when last looked at.
    struct timespec checkpoint_file_mtime = {};
    // No checkpoint file when the task started, and none seen since.
    bool checkpoint_unseen = true;

    // Reads the children of a "task" element up to its closing tag; macros in
    // exec_dir, setenv and command_line are replaced from job. 0 at the
    // closing tag; RC_XML_PARSE at end of input; after a message naming the
    // element and its limit, RC_BUFFER_OVERFLOW for a value beyond its buffer
    // and RC_INVALID_PARAM for a weight or time limit that is negative or
    // not finite, or a <confine> that is neither writes, all nor none.
    // Messages go to observer when there is one (JOB_FILE_OBSERVER).
    [[nodiscard]] int parse(XML_PARSER& xp, const JOB& job, JOB_FILE_OBSERVER* observer = nullptr);

    // Starts the task's process through the job's processes ("$PROJECT_DIR"
    // in the application is project_dir). Exits the wrapper with status 1
    // (after ending what runs) when the executable is missing. With
    // exec_dir a relative executable path is run as the slot's file, by its
    // full path. Confined as confinement asks where the kernel can confine
    // it (confined_as says how), unconfined otherwise. 0; RC_FORK when no
    // process could be made;
    // RC_BUFFER_OVERFLOW when the executable path or the command line cannot
    // be handed on whole; RC_NOT_FOUND when the slot's own path cannot be
    // had.
    [[nodiscard]] int run(int argc, char** argv, const char* project_dir,
                          JOB_PROCESSES& processes);

    // The command line run hands to the process: command_line plus, when
    // append_cmdline_args is set, one blank and each of argv[1..].
    std::string child_command_line(int argc, char** argv) const;

    // Non-blocking: true when the task has ended (or was ended by its time
    // limit, which counts as status 0), with its raw wait status. What the
    // task leaves running is ended before this returns true; while it runs,
    // its tree's resident size is sampled.
    bool poll(int& status, JOB_PROCESSES& processes);

    // Acts on the runtime's control flags: quit, abort or a lost client end
    // the task, the daemons and the wrapper (exit 0); suspend and resume
    // are relayed to the task.
    void handle_control(JOB_PROCESSES& processes);

    // SIGSTOP and SIGCONT to the task's process, or with multi_process to
    // every process of the job.
    void stop(JOB_PROCESSES& processes);
    void resume(JOB_PROCESSES& processes);
    // Ends the task's process and everything it runs (the daemons go on),
    // escalating to SIGKILL after a grace period. The process's wait status
    // and usage are kept as far as they could be had.
    void kill(JOB_PROCESSES& processes);

    // Process-tree CPU seconds, never decreasing. The same look at the tree
    // keeps sampled_peak_memory up to date.
    double cpu_time(JOB_PROCESSES& processes);

    // The last number in the last 32 bytes of the fraction-done file, in
    // [0, 1]; 0 without a file or a number.
    double read_fraction_done() const;

    // Records the checkpoint file's state as the task starts, so that a file
    // left by an earlier run counts only once it changes.
    void note_checkpoint_file();

    // True when the task has checkpointed since the last call: the file
    // appeared after the task started, or its modification time changed.
    bool checkpoint_file_changed();
};

// How TASK::parse reads the value of a child of <task>: a string; a text
// in which the macros are replaced; a number; a flag ("<name/>" or a number).
enum TASK_VALUE_FORM { TASK_STRING, TASK_MACRO_TEXT, TASK_DOUBLE, TASK_BOOL };

struct TASK_ELEMENT {
    const char* name;
    TASK_VALUE_FORM form;
};

// The children of <task> that TASK::parse knows, in the order it tries them.
std::vector<TASK_ELEMENT> task_elements();

// Whether value is one a <confine> element may hold; when not, a message
// naming it goes to observer (or the log).
bool valid_confine_value(const std::string& value, JOB_FILE_OBSERVER* observer, long offset);

// Pointers to the texts of entries, in order, then a null: count + 1
// entries. The vector (and the strings) must outlive the result's use.
void build_environment(const std::vector<std::string>& entries, std::vector<char*>& envp);

// TASK::run for each daemon in order; the first non-zero result at once.
[[nodiscard]] int start_daemons(JOB& job, int argc, char** argv);

// Writes, once, the line of each daemon whose process stopped before its
// program ran: daemons are neither polled nor waited for, so the job's
// polls and its end look for it.
void report_daemon_failures(JOB& job);

// Ends every daemon with everything it runs, and whatever else of the job
// still runs: SIGTERM, then SIGKILL to what is left after the grace period.
// Daemons are otherwise neither waited for nor polled.
void kill_daemons(JOB& job);

// When the client has asked the job to end (quit, abort, or it is gone):
// the graphics, the running task if any, then the daemons are ended and the
// wrapper exits with status 0. Otherwise nothing.
void exit_if_requested(JOB_PROCESSES& processes, TASK* running);

// JOB: the job state the wrapper holds for the life of its process, and the
// reader of the job description file that fills it, with what goes with
// the reading: the observer a job checker hears it through, the list of
// the elements it knows, the choice and check of each task's confinement,
// the macros and the limits of a task's command line. The reader runs
// once, before the runtime starts; everything it fills lives until the
// process ends. Messages go to standard error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "records/init_data.h"
#include "wrapper/processes/job_processes.h"
#include "wrapper/task.h"

class XML_PARSER;
struct REGEXP;

// What the reader of the job file finds, for a tool that checks a job file
// before it is shipped. Without an observer the reader prints its messages
// and ends the process on an output pattern that does not compile, as the
// wrapper must; with one, the same texts go to the observer instead and the
// reading goes on past such a pattern. An offset is the number of bytes of
// the file read when the item had been read (-1 when not known), so that a
// caller holding the text can tell the line.
class JOB_FILE_OBSERVER {
  public:
    virtual ~JOB_FILE_OBSERVER() = default;
    // A tag read directly inside parent. taken is false when the reader
    // passed it over: a closing tag, an element it does not know there, or
    // a known element whose value is not of its form.
    virtual void tag(const char* /*parent*/, const char* /*name*/, bool /*taken*/,
                     long /*offset*/) {}
    // A message the reader would print, without the log prefix and the
    // newline, about element.
    virtual void message(const char* /*element*/, const char* /*text*/, long /*offset*/) {}
    // An output pattern that does not compile, with the engine's code.
    virtual void bad_pattern(const char* /*pattern*/, int /*code*/, long /*offset*/) {}
    // A task element read to its closing tag (result 0) or not; the task is
    // kept only in the first case.
    virtual void task_read(const TASK& /*task*/, int /*result*/) {}
};

// An element job.xml may hold, with the element that holds it ("" for the
// root).
struct JOB_ELEMENT {
    const char* parent;
    const char* name;
};

// Every element the reader knows, parents before their children: the list a
// job checker and the job.xml reference are held to.
std::vector<JOB_ELEMENT> job_file_elements();

// Hands a message of the reader to observer, or without one writes it as a
// log line. format ends with a newline.
void report_job_file(JOB_FILE_OBSERVER* observer, const char* element, long offset,
                     const char* format, ...) __attribute__((format(printf, 4, 5)));

// Bytes of the job file read so far by xp, or -1.
long job_file_offset(const XML_PARSER& xp);

// Where the parser's counts of values it cannot hold stood (a number out
// of range, a NUL byte in the file), to compare with after a read.
struct UNHELD_MARK {
    int range;
    int nul;
};
UNHELD_MARK unheld_mark(const XML_PARSER& xp);
bool unheld_since(const XML_PARSER& xp, const UNHELD_MARK& mark);

// RC_XML_PARSE, with a message naming element, when xp met a value it
// cannot hold since mark: such a value must end the reading, never be
// dropped or cut. Otherwise 0.
[[nodiscard]] int value_unheld(const XML_PARSER& xp, const UNHELD_MARK& mark,
                               JOB_FILE_OBSERVER* observer, const char* element, long offset);

// Owns one compiled output pattern.
struct REGEXP_DELETER {
    void operator()(REGEXP* r) const;
};
using REGEXP_PTR = std::unique_ptr<REGEXP, REGEXP_DELETER>;

// Size of the buffer an output pattern is read into (terminator included).
constexpr int ZIP_PATTERN_SIZE = 256;
// Size of the resolved path of the job file (terminator included).
constexpr int JOB_FILE_PATH_SIZE = 256;
// A job file up to this size is read into memory before it is parsed.
constexpr size_t JOB_FILE_MEMORY_LIMIT = 64u << 20;

struct JOB {
    std::vector<TASK> tasks;    // ordinary tasks, in file order
    std::vector<TASK> daemons;  // run beside the ordinary tasks for the whole job
    std::vector<std::string> unzip_filenames;
    std::string zip_filename;  // empty: no output archive
    std::vector<REGEXP_PTR> zip_patterns;
    // The pattern texts, in the order of zip_patterns, for messages.
    std::vector<std::string> zip_pattern_texts;
    int32_t nthreads = 1;
    // The confinement elements directly in job_desc, for every task and
    // daemon without a <confine> of its own ("" for no <confine>).
    std::string confine;
    bool confine_optional = false;
    std::vector<std::string> confine_reads;
    APP_INIT_DATA init_data;
    // Every process the job starts, until it has been ended.
    JOB_PROCESSES processes;
};

// How task is to be confined: its own <confine> with its own
// <confine_optional/>, or else the job's, which the task's
// <confine_optional/> may also qualify; the reads of both.
CONFINE_CHOICE choose_confinement(const JOB& job, const TASK& task);

// Before any task runs: with abi (landlock_abi()), whether the tasks and
// daemons can be confined as they ask. Where they cannot, one line of
// stderr.txt (slot_log_line) says so and they run unconfined; 1 when one of
// them asks <confine>all</confine> without <confine_optional/>, and the job
// must end (the line says that too, naming the first such daemon or task).
// Otherwise 0, without a word.
[[nodiscard]] int check_confinement(const JOB& job, int abi);

// Reads the job file (logical name job_file, resolved through link files)
// into job. 0; RC_FOPEN when it cannot be opened; RC_XML_PARSE when it is not
// a complete "job_desc" document or holds a value the parser cannot hold;
// RC_BUFFER_OVERFLOW or RC_INVALID_PARAM when a value is beyond its limit
// (any value or item, also one too long for the parser's buffers) or a
// <confine> value is not one; RC_BUFFER_OVERFLOW too when the file's
// resolved path does not fit JOB_FILE_PATH_SIZE. Each task's
// confinement is chosen once the whole file is read. An output pattern that
// does not compile ends the process with exit(1) after "re_comp_w() failed:
// %d\n", unless an observer is given (see JOB_FILE_OBSERVER).
[[nodiscard]] int parse_job_file(JOB& job, const char* job_file = "job.xml",
                                 JOB_FILE_OBSERVER* observer = nullptr);

// Reads from "init_data.xml" in the working directory, ahead of the runtime,
// what the steps before it need: the project directory, so that
// "$PROJECT_DIR" in the job file gets the real directory rather than ".",
// the disk bound, which the extraction of the input archives keeps to, and
// the segment's key (shm_key), through which the extraction hears a quit or
// an abort; nothing else of the file.
// Read before any archive is extracted, so that no archive can change them.
// A missing or bad file changes nothing; the runtime reports it when it
// starts.
void preload_init_data(JOB& job, const char* init_data_file = "init_data.xml");

// Readers of the two archive elements; 0 at their closing tag, RC_XML_PARSE
// at end of input or (after a message, see value_unheld) for a value the
// parser cannot hold, RC_BUFFER_OVERFLOW for a value or pattern beyond its
// limit (after a message naming it).
[[nodiscard]] int parse_unzip_input(XML_PARSER& xp, JOB& job,
                                    JOB_FILE_OBSERVER* observer = nullptr);
[[nodiscard]] int parse_zip_output(XML_PARSER& xp, JOB& job, JOB_FILE_OBSERVER* observer = nullptr);

// Checks what TASK::run will hand to each task's process (the command line
// with the wrapper's arguments appended where asked, and its argument
// count) against the limits of the argument vector, before any task runs.
// 0, or RC_BUFFER_OVERFLOW after a message naming the task and the limit.
[[nodiscard]] int check_task_limits(const JOB& job, int argc, char** argv);
// The same for one task, its message handed to observer when there is one.
[[nodiscard]] int check_command_line_limits(const TASK& task, int argc, char** argv,
                                            JOB_FILE_OBSERVER* observer = nullptr);

// Replaces "$PROJECT_DIR" and "$NTHREADS" in text (a buffer of size bytes).
// 0, or RC_BUFFER_OVERFLOW with text unchanged when the result does not fit.
[[nodiscard]] int substitute_macros(char* text, int size, const JOB& job);

// Replaces every occurrence of pattern in text (a buffer of size bytes) by
// replacement, searching on after each inserted replacement. 0, or
// RC_BUFFER_OVERFLOW with text unchanged when the result does not fit. An
// empty pattern changes nothing.
[[nodiscard]] int replace_in_place(char* text, int size, const char* pattern,
                                   const char* replacement);

// Checking a job directory before it is shipped: job.xml read by the
// wrapper's own reader (so with its limits and its messages), then what the
// reader cannot know checked against the directory: programs, input files,
// output patterns, macros, weights, time limits and the task files. Each
// finding is one line with the element and, where it can, the line number.
#pragma once

#include <string>
#include <vector>

enum CHECK_SEVERITY { CHECK_ERROR, CHECK_WARNING };

struct CHECK_FINDING {
    CHECK_SEVERITY severity = CHECK_ERROR;
    int line = 0;         // 1-based; 0 when not tied to a line
    std::string element;  // the element it is about; may be empty
    std::string text;
};

struct JOB_CHECK {
    std::string file;                     // job.xml as named in the lines
    std::vector<CHECK_FINDING> findings;  // in line order, those of no line first
    bool read = false;                    // false: it could not be read at all
    int errors() const;
    int warnings() const;
};

// Largest job.xml the check reads; a job description is a few kilobytes,
// so anything near this is the wrong file.
constexpr long JOB_FILE_MAX_BYTES = 1 << 20;

// Bounds beyond which a value is taken for a mistake.
constexpr double TIME_LIMIT_MAX_SECONDS = 366.0 * 24 * 3600;
constexpr double WEIGHT_MAX = 1e6;

// Checks job_dir/job.xml. A directory or file that cannot be checked at
// all gives one error finding saying why. The working directory is changed
// while the reader runs (the wrapper reads job.xml in its own directory)
// and restored before returning.
JOB_CHECK check_job_dir(const std::string& job_dir);

// "FILE:LINE: error: <element>: text" (the line and element when known).
std::string format_finding(const std::string& file, const CHECK_FINDING& finding);

// The lines of every finding, then a summary line when the job file could
// be read (otherwise the one finding says why not).
std::string check_report(const JOB_CHECK& check);

// 0 without errors; 1 with errors, or with warnings when strict.
int check_exit_status(const JOB_CHECK& check, bool strict);

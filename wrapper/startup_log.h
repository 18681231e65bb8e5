// Standard error before the runtime sends it to stderr.txt. What the
// wrapper writes then still reaches the terminal at once; a copy is kept so
// that the slot's stderr.txt, where the project sees it, holds the same
// text, whether the job ends in this phase (a job file that does not parse,
// an input archive that cannot be extracted) or goes on (the warnings about
// the job file and the archives). Main thread only.
#pragma once

#include <string>

// The runtime's log in the slot, where standard error goes once it runs.
constexpr const char* SLOT_LOG_FILE = "stderr.txt";

// Standard error becomes a pipe that a thread copies onto the original
// stream and into memory. An exit before end_startup_log appends the copy
// to stderr.txt. When any of this cannot be set up, nothing changes and
// nothing is kept.
void begin_startup_log();

// Standard error is the original stream again; the copy is appended to
// stderr.txt, each line once.
void end_startup_log();

// Writes line (whole, with its newline) to standard error, for a line that
// stderr.txt must hold also when the copy could not be kept: it is then
// appended at once, unless standard error already is that file.
void keep_startup_line(const std::string& line);

// keep_startup_line for a log line: the log prefix, a blank, then format
// (never cut): a line the project must find in stderr.txt although the
// runtime, which sends standard error there, may not have started yet.
void slot_log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

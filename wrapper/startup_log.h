// Standard error before the runtime sends it to stderr.txt. What the
// wrapper writes then still reaches the terminal at once; a copy is kept so
// that a job that ends in this phase (a job file that does not parse, an
// input archive that cannot be extracted) leaves the same text in the
// slot's stderr.txt, where the project sees it. Main thread only.
#pragma once

#include <string>

// The runtime's log in the slot, where standard error goes once it runs.
constexpr const char* SLOT_LOG_FILE = "stderr.txt";

// Standard error becomes a pipe that a thread copies onto the original
// stream and into memory. An exit before end_startup_log appends the copy
// to stderr.txt. When any of this cannot be set up, nothing changes and
// nothing is kept.
void begin_startup_log();

// Standard error is the original stream again; the copy is dropped, all
// but the lines given to keep_startup_line, which go to stderr.txt.
void end_startup_log();

// Writes line (whole, with its newline) to standard error, for a line that
// stderr.txt must hold also when the job goes on. While the copy is kept it
// is part of it (an exit leaves it there once) and is appended to
// stderr.txt when the log ends; otherwise it is appended at once, unless
// standard error already is that file.
void keep_startup_line(const std::string& line);

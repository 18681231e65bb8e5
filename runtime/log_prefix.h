// The prefix of every log line of the system: local time and process id,
// "14:03:27 (12345):" with no trailing blank, and the one way to write a
// prefixed line. Usable at any time, from any thread (it keeps no state),
// but not in a signal handler.
#pragma once

// Buffer size that every caller passes.
constexpr int LOG_PREFIX_SIZE = 256;

// Writes the prefix into buf of size bytes, cut to fit and always
// terminated (nothing is written for a size below 1). When a step fails the
// buffer holds a fixed text naming it, such as "localtime() failed".
// Returns buf.
char* dravo_log_prefix(char* buf, int size);

// Writes the prefix, one blank and the formatted text to standard error, in
// one call so that lines of the two threads never mix. The text carries its
// own newline.
void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

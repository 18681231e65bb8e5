// The prefix of every log line of the system: local time and process id,
// "14:03:27 (12345):" with no trailing blank. Usable at any time, from any
// thread (it keeps no state).
#pragma once

// Buffer size that every caller passes.
constexpr int LOG_PREFIX_SIZE = 256;

// Writes the prefix into buf of size bytes, cut to fit and always
// terminated (nothing is written for a size below 1). When a step fails the
// buffer holds a fixed text naming it, such as "localtime() failed".
// Returns buf.
char* dravo_log_prefix(char* buf, int size);

// Reading a whole file (or its first or last bytes) into memory. The size
// comes from stat, so files whose stat size is 0 (those under /proc) read as
// empty.
#pragma once

#include <cstddef>
#include <string>

// Reads path into a new malloc'd, NUL-terminated buffer that the caller
// frees. When max is nonzero and the file is larger, only max bytes are read:
// the last ones when tail is set, else the first ones. 0; RC_NOT_FOUND (no
// such file), RC_FOPEN, RC_MALLOC, RC_INVALID_PARAM (negative max) or
// RC_FILE_TOO_BIG (the size does not fit in memory's address space). On
// failure out is null.
[[nodiscard]] int read_file_malloc(const char* path, char*& out, int max, bool tail);

// The same into a string, which is emptied first.
[[nodiscard]] int read_file_string(const char* path, std::string& out, int max, bool tail);

// Reads at most the last max bytes of path into out (emptied first), and
// only when path is a regular file: the open never waits (a FIFO in its
// place is refused without waiting for a writer) and a device is refused
// before anything is read from it, so a file another process controls costs
// at most max bytes. 0; RC_NOT_FOUND (no such file), RC_FOPEN (it cannot be
// opened, or is no regular file) or RC_FREAD.
[[nodiscard]] int read_regular_file_tail(const char* path, size_t max, std::string& out);

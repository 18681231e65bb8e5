// Reading a whole file (or its first or last bytes) into memory. The size
// comes from stat, so files whose stat size is 0 (those under /proc) read as
// empty.
#pragma once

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

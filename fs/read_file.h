// Opening a file to read it so that nothing put at its name can make the
// reader wait or read what is no file, reading a whole file (or its first
// or last bytes, or the rest of an open stream) into memory, and the words
// for what a file's type is. Only regular files are read; the size of
// read_file_malloc and read_file_string comes from the file's status, so
// files whose status gives size 0 (those under /proc) read as empty.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// Reads path into a new malloc'd, NUL-terminated buffer that the caller
// frees. When max is nonzero and the file is larger, only max bytes are read:
// the last ones when tail is set, else the first ones. 0; RC_NOT_FOUND (no
// such file), RC_FOPEN (it cannot be opened or is no regular file, see
// open_regular_file), RC_MALLOC, RC_INVALID_PARAM (negative max) or
// RC_FILE_TOO_BIG (the size does not fit in memory's address space). On
// failure out is null. A read that fails part way is not told apart from a
// file that shrank: out holds what was read (read_regular_file tells it).
[[nodiscard]] int read_file_malloc(const char* path, char*& out, int max, bool tail);

// The same into a string, which is emptied first.
[[nodiscard]] int read_file_string(const char* path, std::string& out, int max, bool tail);

// What the type bits of a file's mode say it is, for messages: "a
// directory", "a FIFO", "a character device", "a block device", "a
// socket", "a symbolic link", "a regular file" or "not a regular file".
const char* file_type_text(unsigned mode);

// The one way the system opens a file it reads whose name another process
// may have put anything at (its own files in the slot, the job's files, the
// client's): symbolic links are followed; the path is looked at first, so
// that a FIFO is never opened (opening it would wait for a writer, or let
// through a writer waiting for a reader); the open never waits (O_NONBLOCK)
// and takes no terminal (O_NOCTTY); and the open file is looked at again
// (fstat), so that what was put in place in between is refused too. 0 and
// fd, a close-on-exec descriptor of a regular file in blocking mode, which
// the caller closes; RC_NOT_FOUND when there is no such file; RC_FOPEN when
// it cannot be opened or is no regular file, and then why, when given,
// names the file and what it is ("job.xml is a FIFO, not a regular file";
// empty for other failures). errno is that of the failing step.
[[nodiscard]] int open_regular_file(const char* path, int& fd, std::string* why = nullptr);

// The same as a stream for reading, or null with rc and why set as above.
[[nodiscard]] FILE* fopen_regular_file(const char* path, int* rc = nullptr,
                                       std::string* why = nullptr);

// Reads a regular file opened as above into out (emptied first): all of it
// when max is 0, else at most max bytes, the last ones when tail is set and
// the first ones otherwise; however the file grows meanwhile, no more. 0;
// RC_NOT_FOUND, RC_FOPEN (with why as above) or RC_FREAD.
[[nodiscard]] int read_regular_file(const char* path, size_t max, bool tail, std::string& out,
                                    std::string* why = nullptr);

// The rest of the open stream f, up to limit bytes, into out (emptied
// first): false when it is longer or cannot be read, and then what out
// holds is not the stream's (a caller that reads the stream again rewinds).
[[nodiscard]] bool read_open_file(FILE* f, size_t limit, std::string& out);

// The last max bytes (see read_regular_file), for a file another process
// writes, such as a task's fraction-done file.
[[nodiscard]] int read_regular_file_tail(const char* path, size_t max, std::string& out);

// MFILE: a growable in-memory text with an optional backing file. Text is
// appended in memory (the buffer is resized to exactly what it holds) and
// written out, flushed and synced to disk in one step by flush. Running out
// of memory while appending ends the process with status 1 after one line
// on standard error. One MFILE belongs to one thread; it is not copyable.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

class MFILE {
  public:
    char* data;  // NUL-terminated after the text whenever it is not null
    int length;  // text bytes in data
    FILE* file;  // backing file, null until open

    MFILE();
    ~MFILE();
    MFILE(const MFILE&) = delete;
    MFILE& operator=(const MFILE&) = delete;

    // Opens the backing file (close-on-exec); text already appended stays
    // and goes to the file at the next flush. 0 or RC_FOPEN.
    [[nodiscard]] int open(const char* path, const char* mode);

    // Appends size * nitems bytes; returns nitems.
    size_t write(const void* ptr, size_t size, size_t nitems);

    // Appends formatted text of at most 99999 characters and returns its
    // count; a longer (or failed) format appends nothing, writes three error
    // lines to standard error and returns -1.
    int vprintf(const char* format, va_list args);
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Appends text, no newline added; returns its length.
    int puts(const char* text);

    // Appends one byte; returns it as a signed 8-bit value.
    int _putchar(char c);

    // Writes the text to the backing file, empties the buffer (even when the
    // write fails) and forces the file to disk. 0, RC_FWRITE, RC_FFLUSH or
    // RC_FSYNC, the first failing step. Without a backing file nothing is
    // written, the text stays and the result is RC_NULL_POINTER.
    [[nodiscard]] int flush();

    // Flushes and closes the backing file if open, frees the buffer. 0.
    int close();

    // Position in the backing file, -1 without one.
    long tell() const;

  private:
    [[nodiscard]] bool append(const char* bytes, size_t n);
    void append_or_exit(const char* bytes, size_t n, const char* message);
};

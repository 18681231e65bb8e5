// TEXT_STREAM: the character source and text sink of all XML reading and
// writing. Input comes from the stdio file when one is attached, otherwise
// from a NUL-terminated string in memory. Output goes to the memory file when
// one is attached, otherwise to the stdio file, otherwise into a fixed write
// buffer. The stream owns none of its targets; dropping it closes nothing.
// One stream belongs to one thread (the file is read without stdio locking).
#pragma once

#include <cstdio>

class MFILE;

class TEXT_STREAM {
  public:
    MFILE* mfile;
    char* write_buffer;
    int write_size;
    const char* read_cursor;
    FILE* file;

    TEXT_STREAM();

    void attach_file(FILE* f) { file = f; }
    void attach_mfile(MFILE* m) { mfile = m; }
    void attach_read_buffer(const char* text) {
        read_cursor = text;
        read_start = text;
    }
    // Stores an empty string in buf; size is the full size of buf in bytes.
    void attach_write_buffer(char* buf, int size);

    // The next character: 0 to 255 from a file, the byte as a signed 8-bit
    // value from memory; -1 at the end (a memory cursor stays at its NUL).
    int get_char() {
        if (file) return getc_unlocked(file);
        if (!read_cursor || !*read_cursor) return -1;
        return static_cast<signed char>(*read_cursor++);
    }

    // Pushes back one character. In memory the cursor steps back one byte
    // (never before the start of the text); c itself is not stored.
    int unget_char(int c) {
        if (file) return ungetc(c, file);
        if (read_cursor && read_cursor > read_start) read_cursor--;
        return c;
    }

    // Bytes read so far: the file's position, or how far into the text the
    // cursor is; -1 when nothing is attached (or the position is unknown).
    long read_offset() const;

    // One line, newline included, of at most size - 1 bytes. In memory a
    // last line without a newline is never delivered, and the rest of an
    // over-long line is skipped. Null at the end.
    char* get_line(char* buf, int size);

    // Formatted output to the target in order of precedence; the result is
    // that of vfprintf, MFILE::vprintf or vsnprintf. Output into the write
    // buffer that does not fit is cut. -1 when no target is attached.
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  private:
    const char* read_start;
};

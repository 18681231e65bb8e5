// TEXT_STREAM: reading from and writing to a file, a memory file or a
// buffer.
#include "xml/text_stream.h"

#include <cstdarg>
#include <cstring>

#include "xml/mfile.h"

// Routes line reads and formatted output to whichever target is attached, testing the pointers
// afresh on each call. Nothing is attached at first, so reads give null and output gives -1 until
// an attach call.
TEXT_STREAM::TEXT_STREAM()
    : mfile(nullptr),
      write_buffer(nullptr),
      write_size(0),
      read_cursor(nullptr),
      file(nullptr),
      read_start(nullptr) {}

void TEXT_STREAM::attach_write_buffer(char* buf, int size) {
    write_buffer = buf;
    write_size = size;
    if (buf && size > 0) buf[0] = 0;
}

char* TEXT_STREAM::get_line(char* buf, int size) {
    if (size <= 0) return nullptr;
    if (file) return fgets(buf, size, file);
    if (!read_cursor) return nullptr;
    const char* nl = strchr(read_cursor, '\n');
    // The cursor stays put here, so get_char can still read the unfinished line.
    if (!nl) return nullptr;
    size_t n = static_cast<size_t>(nl - read_cursor) + 1;
    // One byte is kept for the NUL: size 5 with "0123456789\n" gives n = 11 and k = 4.
    size_t k = n < static_cast<size_t>(size) - 1 ? n : static_cast<size_t>(size) - 1;
    memcpy(buf, read_cursor, k);
    buf[k] = 0;
    // The cut-off rest of a long line is skipped, not delivered next time.
    read_cursor = nl + 1;
    return buf;
}

int TEXT_STREAM::printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = -1;
    if (mfile) {
        n = mfile->vprintf(format, args);
    } else if (file) {
        n = vfprintf(file, format, args);
    } else if (write_buffer && write_size > 0) {
        size_t size = static_cast<size_t>(write_size);
        // The end of the text is found again on each call, so successive calls append; without a
        // NUL within size, nothing is written and n stays -1.
        size_t used = strnlen(write_buffer, size);
        if (used < size) n = vsnprintf(write_buffer + used, size - used, format, args);
    }
    va_end(args);
    return n;
}

long TEXT_STREAM::read_offset() const {
    if (file) return ftell(file);
    if (read_cursor) return static_cast<long>(read_cursor - read_start);
    return -1;
}

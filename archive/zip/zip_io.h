// File functions for the ZIP library that open archives close-on-exec, an
// archive to read only when it is a regular file (never waiting on a FIFO in
// its place) and a new one never through a link, and keep a sticky failure
// flag, so that a short write or a failed close is seen by the caller even
// where the library would drop it.
// An archive being read is read through a few windows of its bytes: the
// library reads a header a field at a time and goes from the central
// directory at the end to the local headers at the start for every entry,
// which read straight from the file would cost a seek and a read each.
// One ZIP_IO serves one open archive at a time and must outlive it. Also the
// stream reads and writes that go on after a signal, which the engine's
// other files use.
#pragma once

#include <minizip/ioapi.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

// Bytes of the archive one window holds.
constexpr size_t ZIP_IO_WINDOW = 256 * 1024;

// An archive open for reading: its descriptor, the library's position and
// the windows read so far.
struct ZIP_INPUT {
    struct WINDOW {
        std::unique_ptr<unsigned char[]> bytes;  // ZIP_IO_WINDOW, allocated at its first use
        uint64_t start = 0;
        size_t length = 0;  // 0: holds nothing
        uint64_t last_use = 0;
    };
    // Three shared by the library's reads and small entries' data, so that
    // the central directory, the local header and data that run past a
    // window each keep one; the last for data read straight through.
    static constexpr int SHARED = 3;

    int fd = -1;
    uint64_t size = 0;  // when opened
    uint64_t pos = 0;
    uint64_t uses = 0;
    WINDOW windows[SHARED + 1];
};

struct ZIP_IO {
    zlib_filefunc64_def funcs;
    FILE* file = nullptr;      // an archive being written, while the library holds it open
    ZIP_INPUT in;              // an archive being read, while the library holds it open
    bool open_failed = false;  // the archive could not be opened at all
    std::string refused;       // why an archive to read was refused, if it was
    bool failed = false;       // a read, write, seek or close went wrong

    ZIP_IO();
    ~ZIP_IO();
    ZIP_IO(const ZIP_IO&) = delete;
    ZIP_IO& operator=(const ZIP_IO&) = delete;

    // Copies up to size bytes at offset of the archive being read into buf:
    // the count, short only at its end or on a read error.
    size_t read_some(uint64_t offset, void* buf, size_t size);

    // Reads size bytes at offset of the archive being read; false on a short
    // read.
    [[nodiscard]] bool read_at(uint64_t offset, void* buf, size_t size) {
        return read_some(offset, buf, size) == size;
    }

    // Up to want bytes at offset of the archive being read, in place in a
    // window (read into one when none holds offset): at least one byte, got
    // of them, valid until the next read; null at its end or on a read
    // error. through: data read from start to end, which takes a window of
    // its own and leaves the others as they are.
    const unsigned char* view(uint64_t offset, uint64_t want, size_t& got, bool through = false);
};

// fread and fwrite that go on after a signal interrupted the call (the
// runtime's interval timer fires ten times a second): the byte count moved;
// short only at the end of the file or on a real error.
size_t read_fully(FILE* f, void* buf, size_t size);
size_t write_fully(FILE* f, const void* buf, size_t size);

// File functions for the ZIP library that open archives close-on-exec, an
// archive to read only when it is a regular file (never waiting on a FIFO in
// its place) and a new one never through a link, and keep a sticky failure
// flag, so that a short write or a failed close is seen by the caller even
// where the library would drop it.
// One ZIP_IO serves one open archive at a time and must outlive it.
#pragma once

#include <minizip/ioapi.h>

#include <cstdint>
#include <cstdio>
#include <string>

struct ZIP_IO {
    zlib_filefunc64_def funcs;
    FILE* file = nullptr;      // the archive while the library holds it open
    bool open_failed = false;  // the archive could not be opened at all
    std::string refused;       // why an archive to read was refused, if it was
    bool failed = false;       // a read, write, seek or close went wrong

    ZIP_IO();
    ZIP_IO(const ZIP_IO&) = delete;
    ZIP_IO& operator=(const ZIP_IO&) = delete;

    // Reads size bytes at offset of the open archive; false on a short read.
    [[nodiscard]] bool read_at(uint64_t offset, void* buf, size_t size);
};

// fread and fwrite that go on after a signal interrupted the call (the
// runtime's interval timer fires ten times a second): the byte count moved;
// short only at the end of the file or on a real error.
size_t read_fully(FILE* f, void* buf, size_t size);
size_t write_fully(FILE* f, const void* buf, size_t size);

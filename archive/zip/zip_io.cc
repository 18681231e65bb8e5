// The ZIP library's file functions: archives opened close-on-exec, a new
// archive created afresh, a sticky failure flag, and reads through windows
// of the archive's bytes.
#include "archive/zip/zip_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fs/file_ops.h"
#include "fs/read_file.h"

namespace {

// Every callback gets its state back through the opaque pointer, which the ZIP_IO constructor sets
// to the object itself; the cast holds only while that object stays at the same address.
ZIP_IO* io_of(voidpf opaque) {
    return static_cast<ZIP_IO*>(opaque);
}

// A new archive, never written through a link or into a FIFO or device
// that someone put at its name.
FILE* create_archive(const char* path) {
    // O_NONBLOCK makes a FIFO with no reader fail at once instead of hanging the open, and
    // O_NOFOLLOW refuses a symbolic link as the last part of the path.
    int fd = open(
        path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        // Set after close, which may change errno itself.
        errno = EINVAL;
        return nullptr;
    }
    // Non-blocking mode was wanted for the open alone, so it is dropped before stdio takes the
    // descriptor.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE* f = fdopen(fd, "wb");
    // A failed fdopen does not take over the descriptor, so it is still ours to close.
    if (!f) close(fd);
    return f;
}

voidpf io_open(voidpf opaque, const void* filename, int mode) {
    ZIP_IO* io = io_of(opaque);
    const char* path = static_cast<const char*>(filename);
    if (path && (mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ) {
        int fd = -1;
        struct stat st;
        if (open_regular_file(path, fd, &io->refused) != 0 || fstat(fd, &st) != 0) {
            // The descriptor is open here when the open worked and only fstat failed.
            if (fd >= 0) close(fd);
            io->open_failed = true;
            return nullptr;
        }
        // Starting from a fresh ZIP_INPUT drops the position and windows of an archive read
        // earlier, whose bytes would otherwise answer for the same offsets in this one.
        io->in = ZIP_INPUT();
        io->in.fd = fd;
        io->in.size = static_cast<uint64_t>(st.st_size);
        return &io->in;
    }
    FILE* f = nullptr;
    if (!path) {
        // nothing to open
    } else if (mode & ZLIB_FILEFUNC_MODE_EXISTING) {
        f = dravo_fopen(path, "r+b");
    } else if (mode & ZLIB_FILEFUNC_MODE_CREATE) {
        f = create_archive(path);
    }
    if (!f) {
        io->open_failed = true;
        return nullptr;
    }
    io->file = f;
    return f;
}

// Tells the two kinds of stream apart: io_open hands out the address of the in member for an
// archive being read and a FILE* otherwise. The callbacks must ask this before casting stream to
// FILE*.
bool is_input(voidpf opaque, voidpf stream) {
    return stream == &io_of(opaque)->in;
}

uLong io_read(voidpf opaque, voidpf stream, void* buf, uLong size) {
    ZIP_IO* io = io_of(opaque);
    if (is_input(opaque, stream)) {
        // A short count at the end of the archive is no failure; view sets the flag itself when
        // the read goes wrong.
        size_t n = io->read_some(io->in.pos, buf, size);
        io->in.pos += n;
        return static_cast<uLong>(n);
    }
    size_t n = read_fully(static_cast<FILE*>(stream), buf, size);
    if (n != size && ferror(static_cast<FILE*>(stream))) io->failed = true;
    return static_cast<uLong>(n);
}

uLong io_write(voidpf opaque, voidpf stream, const void* buf, uLong size) {
    // An archive open for reading takes no bytes, so a write of one or more to it counts as
    // failed.
    size_t n = is_input(opaque, stream) ? 0 : write_fully(static_cast<FILE*>(stream), buf, size);
    if (n != size) io_of(opaque)->failed = true;
    return static_cast<uLong>(n);
}

ZPOS64_T io_tell(voidpf opaque, voidpf stream) {
    if (is_input(opaque, stream)) return io_of(opaque)->in.pos;
    off_t pos = ftello(static_cast<FILE*>(stream));
    if (pos < 0) {
        io_of(opaque)->failed = true;
        return static_cast<ZPOS64_T>(-1);
    }
    return static_cast<ZPOS64_T>(pos);
}

long io_seek(voidpf opaque, voidpf stream, ZPOS64_T offset, int origin) {
    ZIP_IO* io = io_of(opaque);
    int whence = SEEK_SET;
    int64_t pos;
    if (origin == ZLIB_FILEFUNC_SEEK_CUR) {
        // The library steps back over header fields by passing a negative
        // step in an unsigned long: wrapped to 64 bits, or, where unsigned
        // long has 32 bits, to 32. Its relative steps never go 2 GiB forward.
        whence = SEEK_CUR;
        if (sizeof(uLong) == 4 && offset >= 0x80000000u && offset <= 0xFFFFFFFFu) {
            // With a 32-bit uLong, a step back of 16 arrives as 0xFFFFFFF0: 4294967280 -
            // 4294967296 = -16.
            pos = static_cast<int64_t>(offset) - (int64_t{1} << 32);
        } else {
            pos = static_cast<int64_t>(offset);  // two's complement wrap back
        }
    } else {
        if (origin == ZLIB_FILEFUNC_SEEK_END) whence = SEEK_END;
        // Offsets past what off_t holds cannot be real positions of this file.
        if (offset > static_cast<ZPOS64_T>(INT64_MAX)) return -1;
        pos = static_cast<int64_t>(offset);
    }
    if (is_input(opaque, stream)) {
        int64_t base = whence == SEEK_SET   ? 0
                       : whence == SEEK_CUR ? static_cast<int64_t>(io->in.pos)
                                            : static_cast<int64_t>(io->in.size);
        // Refuses a place before the start (base 10, step -11) and a sum that would overflow
        // int64_t. A place past the end is accepted; reads there give 0 bytes.
        if (pos < -base || (pos > 0 && base > INT64_MAX - pos)) {
            io->failed = true;
            return -1;
        }
        io->in.pos = static_cast<uint64_t>(base + pos);
        return 0;
    }
    if (fseeko(static_cast<FILE*>(stream), static_cast<off_t>(pos), whence) != 0) {
        io->failed = true;
        return -1;
    }
    return 0;
}

int io_close(voidpf opaque, voidpf stream) {
    ZIP_IO* io = io_of(opaque);
    if (is_input(opaque, stream)) {
        int r = close(io->in.fd);
        // Keeps the destructor from closing the descriptor again and makes view return null from
        // now on.
        io->in.fd = -1;
        return r;
    }
    int r = fclose(static_cast<FILE*>(stream));
    // fclose writes out what stdio still buffers, so a full disk may show only here.
    if (r != 0) io->failed = true;
    io->file = nullptr;
    return r;
}

int io_error(voidpf opaque, voidpf stream) {
    if (io_of(opaque)->failed) return 1;
    return !is_input(opaque, stream) && ferror(static_cast<FILE*>(stream)) ? 1 : 0;
}

// pread until size bytes are in or the file ends: the count, or -1 on an
// error.
ssize_t pread_fully(int fd, unsigned char* buf, size_t size, uint64_t offset) {
    size_t done = 0;
    while (done < size) {
        // pread takes its offset as an argument and leaves the descriptor's own position alone, so
        // in.pos is the only position to keep.
        ssize_t n = pread(fd, buf + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

size_t read_fully(FILE* f, void* buf, size_t size) {
    size_t done = 0;
    while (done < size) {
        size_t n = fread(static_cast<char*>(buf) + done, 1, size - done, f);
        done += n;
        if (done == size || !ferror(f) || errno != EINTR) break;
        // Clears the stream's error mark, so that an interruption that was overcome is not taken
        // for a failure by io_read or io_error.
        clearerr(f);
    }
    return done;
}

size_t write_fully(FILE* f, const void* buf, size_t size) {
    size_t done = 0;
    while (done < size) {
        size_t n = fwrite(static_cast<const char*>(buf) + done, 1, size - done, f);
        done += n;
        if (done == size || errno != EINTR) break;
        clearerr(f);
    }
    return done;
}

ZIP_IO::ZIP_IO() {
    funcs.zopen64_file = io_open;
    funcs.zread_file = io_read;
    funcs.zwrite_file = io_write;
    funcs.ztell64_file = io_tell;
    funcs.zseek64_file = io_seek;
    funcs.zclose_file = io_close;
    funcs.zerror_file = io_error;
    funcs.opaque = this;
}

ZIP_IO::~ZIP_IO() {
    if (in.fd >= 0) close(in.fd);
}

size_t ZIP_IO::read_some(uint64_t offset, void* buf, size_t size) {
    size_t done = 0;
    while (done < size) {
        size_t got = 0;
        // view stops at the end of its window, so a read across the edge takes several turns: 100
        // bytes at 262100 from a window starting at 0 give 44, then 56 from the next.
        const unsigned char* p = view(offset + done, size - done, got);
        if (!p) break;
        memcpy(static_cast<unsigned char*>(buf) + done, p, got);
        done += got;
    }
    return done;
}

const unsigned char* ZIP_IO::view(uint64_t offset, uint64_t want, size_t& got, bool through) {
    got = 0;
    if (in.fd < 0 || want == 0 || offset > static_cast<uint64_t>(INT64_MAX)) return nullptr;
    // A counter serves as the clock for last_use; a higher value means a more recent use.
    in.uses++;
    ZIP_INPUT::WINDOW* w = nullptr;
    for (ZIP_INPUT::WINDOW& c : in.windows) {
        // The window for straight reads is searched too, whichever kind of read asks.
        if (c.length > 0 && offset >= c.start && offset - c.start < c.length) w = &c;
    }
    if (!w) {
        w = &in.windows[ZIP_INPUT::SHARED];
        if (!through) {
            w = &in.windows[0];
            for (int i = 1; i < ZIP_INPUT::SHARED; i++) {
                // Evicts the least recently used shared window; one never used has last_use 0 and
                // goes first.
                if (in.windows[i].last_use < w->last_use) w = &in.windows[i];
            }
        }
        uint64_t start = offset;
        // The end record is looked for backwards from the end of the file,
        // a piece at a time: one window holds the whole tail.
        if (!through && in.size > ZIP_IO_WINDOW && offset < in.size &&
            offset > in.size - ZIP_IO_WINDOW) {
            // With a size of 1000000 and offset 999000, the window starts at 737856 and reaches
            // the end of the file.
            start = in.size - ZIP_IO_WINDOW;
        }
        if (!w->bytes) w->bytes.reset(new unsigned char[ZIP_IO_WINDOW]);
        ssize_t n = pread_fully(in.fd, w->bytes.get(), ZIP_IO_WINDOW, start);
        if (n < 0) failed = true;
        w->start = start;
        // After a failed read the length is 0, so the lookup above cannot match the window's
        // overwritten bytes.
        w->length = n > 0 ? static_cast<size_t>(n) : 0;
        // Nothing was read at offset itself: it lies at or past the end, or the read failed.
        if (offset - start >= w->length) return nullptr;
    }
    w->last_use = in.uses;
    size_t at = static_cast<size_t>(offset - w->start);
    // In the example above, at is 261144, which leaves at most 1000 bytes to hand out.
    got = static_cast<size_t>(std::min<uint64_t>(want, w->length - at));
    return w->bytes.get() + at;
}

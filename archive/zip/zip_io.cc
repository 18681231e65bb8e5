#include "archive/zip/zip_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include "fs/file_ops.h"
#include "fs/read_file.h"

namespace {

ZIP_IO* io_of(voidpf opaque) {
    return static_cast<ZIP_IO*>(opaque);
}

// A new archive, never written through a link or into a FIFO or device
// that someone put at its name.
FILE* create_archive(const char* path) {
    int fd = open(
        path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE* f = fdopen(fd, "wb");
    if (!f) close(fd);
    return f;
}

voidpf io_open(voidpf opaque, const void* filename, int mode) {
    ZIP_IO* io = io_of(opaque);
    const char* path = static_cast<const char*>(filename);
    FILE* f = nullptr;
    if (!path) {
        // nothing to open
    } else if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ) {
        f = fopen_regular_file(path, nullptr, &io->refused);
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

uLong io_read(voidpf opaque, voidpf stream, void* buf, uLong size) {
    size_t n = read_fully(static_cast<FILE*>(stream), buf, size);
    if (n != size && ferror(static_cast<FILE*>(stream))) io_of(opaque)->failed = true;
    return static_cast<uLong>(n);
}

uLong io_write(voidpf opaque, voidpf stream, const void* buf, uLong size) {
    size_t n = write_fully(static_cast<FILE*>(stream), buf, size);
    if (n != size) io_of(opaque)->failed = true;
    return static_cast<uLong>(n);
}

ZPOS64_T io_tell(voidpf opaque, voidpf stream) {
    off_t pos = ftello(static_cast<FILE*>(stream));
    if (pos < 0) {
        io_of(opaque)->failed = true;
        return static_cast<ZPOS64_T>(-1);
    }
    return static_cast<ZPOS64_T>(pos);
}

long io_seek(voidpf opaque, voidpf stream, ZPOS64_T offset, int origin) {
    int whence = SEEK_SET;
    int64_t pos;
    if (origin == ZLIB_FILEFUNC_SEEK_CUR) {
        // The library steps back over header fields by passing a negative
        // step in an unsigned long: wrapped to 64 bits, or, where unsigned
        // long has 32 bits, to 32. Its relative steps never go 2 GiB forward.
        whence = SEEK_CUR;
        if (sizeof(uLong) == 4 && offset >= 0x80000000u && offset <= 0xFFFFFFFFu) {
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
    if (fseeko(static_cast<FILE*>(stream), static_cast<off_t>(pos), whence) != 0) {
        io_of(opaque)->failed = true;
        return -1;
    }
    return 0;
}

int io_close(voidpf opaque, voidpf stream) {
    ZIP_IO* io = io_of(opaque);
    int r = fclose(static_cast<FILE*>(stream));
    if (r != 0) io->failed = true;
    io->file = nullptr;
    return r;
}

int io_error(voidpf opaque, voidpf stream) {
    return io_of(opaque)->failed || ferror(static_cast<FILE*>(stream)) ? 1 : 0;
}

}  // namespace

size_t read_fully(FILE* f, void* buf, size_t size) {
    size_t done = 0;
    while (done < size) {
        size_t n = fread(static_cast<char*>(buf) + done, 1, size - done, f);
        done += n;
        if (done == size || !ferror(f) || errno != EINTR) break;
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

bool ZIP_IO::read_at(uint64_t offset, void* buf, size_t size) {
    if (!file || offset > static_cast<uint64_t>(INT64_MAX)) return false;
    if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
    return read_fully(file, buf, size) == size;
}

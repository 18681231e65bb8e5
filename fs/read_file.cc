// Whole-file and tail reads, and opening a file to read so that only a
// regular file is opened and a refusal names what is there.
#include "fs/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fs/file_ops.h"
#include "runtime/sys/sys_utils.h"
#include "xml/base/error_codes.h"

namespace {

// Also gives the length read, so that a string gets bytes after a NUL too.
int read_file(const char* path, char*& out, size_t& length, int max, bool tail) {
    out = nullptr;
    length = 0;
    if (max < 0) return RC_INVALID_PARAM;
    int rc;
    FILE* f = fopen_regular_file(path, &rc);
    if (!f) return rc;
    struct stat st;
    if (fstat(fileno(f), &st) != 0) {
        fclose(f);
        return RC_FOPEN;
    }
    double file_size = static_cast<double>(st.st_size);

    double size = file_size;
    if (max && file_size > max) {
        if (tail) {
            // off_t is 64 bits wide here (_FILE_OFFSET_BITS), also on 32-bit.
            if (fseeko(f, static_cast<off_t>(file_size - max), SEEK_SET) != 0) {
                fclose(f);
                return RC_FOPEN;
            }
        }
        size = max;
    }
    // size + 1 must be an allocation size, on 32-bit too.
    if (size >= static_cast<double>(PTRDIFF_MAX)) {
        fclose(f);
        return RC_FILE_TOO_BIG;
    }
    size_t n = static_cast<size_t>(size);
    char* buf = static_cast<char*>(malloc(n + 1));
    if (!buf) {
        fclose(f);
        return RC_MALLOC;
    }
    size_t got = fread(buf, 1, n, f);
    buf[got] = 0;
    fclose(f);
    out = buf;
    length = got;
    return 0;
}

}  // namespace

int read_file_malloc(const char* path, char*& out, int max, bool tail) {
    size_t length;
    return read_file(path, out, length, max, tail);
}

int read_file_string(const char* path, std::string& out, int max, bool tail) {
    out.clear();
    char* buf;
    size_t length;
    int rc = read_file(path, buf, length, max, tail);
    if (rc) return rc;
    out.assign(buf, length);
    free(buf);
    return 0;
}

const char* file_type_text(unsigned mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a regular file";
}

namespace {

int refuse(const char* path, const struct stat& st, std::string* why) {
    if (why)
        *why = std::string(path) + " is " + file_type_text(st.st_mode) + ", not a regular file";
    errno = EINVAL;
    return RC_FOPEN;
}

}  // namespace

int open_regular_file(const char* path, int& fd, std::string* why) {
    fd = -1;
    if (why) why->clear();
    if (!path) {
        errno = EINVAL;
        return RC_NOT_FOUND;
    }
    struct stat st;
    if (stat(path, &st) != 0) return errno == ENOENT ? RC_NOT_FOUND : RC_FOPEN;
    if (!S_ISREG(st.st_mode)) return refuse(path, st, why);
    int f;
    do {
        f = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (f < 0 && errno == EINTR);
    if (f < 0) return errno == ENOENT ? RC_NOT_FOUND : RC_FOPEN;
    if (fstat(f, &st) != 0) {
        int err = errno;
        close(f);
        errno = err;
        return RC_FOPEN;
    }
    if (!S_ISREG(st.st_mode)) {
        close(f);
        return refuse(path, st, why);
    }
    // Reads of a regular file never wait anyway; stdio on top expects the
    // usual mode.
    fcntl(f, F_SETFL, fcntl(f, F_GETFL) & ~O_NONBLOCK);
    fd = f;
    return 0;
}

FILE* fopen_regular_file(const char* path, int* rc, std::string* why) {
    int fd;
    int r = open_regular_file(path, fd, why);
    if (rc) *rc = r;
    if (r) return nullptr;
    FILE* f = fdopen(fd, "r");
    if (!f) {
        int err = errno;
        close(fd);
        errno = err;
        if (rc) *rc = RC_FOPEN;
    }
    return f;
}

int read_regular_file(const char* path, size_t max, bool tail, std::string& out, std::string* why) {
    out.clear();
    int fd;
    int rc = open_regular_file(path, fd, why);
    if (rc) return rc;
    struct stat st;
    if (fstat(fd, &st) != 0) st.st_size = 0;
    const size_t size = static_cast<size_t>(st.st_size);
    off_t start = 0;
    if (tail && max && size > max) start = static_cast<off_t>(size - max);
    // pread: the bytes from start on, never past max however the file
    // grows; without a bound the file is read to its end as it is then.
    size_t want = max ? max : size;
    out.resize(want);
    size_t got = 0;
    for (;;) {
        if (got == want) {
            if (max) break;
            // Grown since its status was read: read on to the end.
            want += 65536;
            out.resize(want);
        }
        ssize_t n = pread(fd, &out[got], want - got, start + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) rc = RC_FREAD;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    out.resize(rc ? 0 : got);
    return rc;
}

bool read_open_file(FILE* f, size_t limit, std::string& out) {
    out.clear();
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && st.st_size > 0 && static_cast<uint64_t>(st.st_size) <= limit) {
        out.reserve(static_cast<size_t>(st.st_size));
        // A file of megabytes (a long job's job.xml): its pages in one
        // call, not a fault each.
        populate_memory(&out[0], out.capacity());
    }
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        if (out.size() + n > limit) return false;
        out.append(buf, n);
    }
    return !ferror(f);
}

int read_regular_file_tail(const char* path, size_t max, std::string& out) {
    return read_regular_file(path, max, true, out);
}

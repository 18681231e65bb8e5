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
#include "xml/base/error_codes.h"

namespace {

// Also gives the length read, so that a string gets bytes after a NUL too.
int read_file(const char* path, char*& out, size_t& length, int max, bool tail) {
    out = nullptr;
    length = 0;
    if (max < 0) return RC_INVALID_PARAM;
    double file_size;
    int rc = get_file_size(path, file_size);
    if (rc) return rc;
    FILE* f = dravo_fopen(path, "rb");
    if (!f) return RC_FOPEN;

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

int read_regular_file_tail(const char* path, size_t max, std::string& out) {
    out.clear();
    if (!path) return RC_NOT_FOUND;
    // Only a regular file is opened: opening a FIFO would wait for a writer,
    // or let through a writer waiting for a reader, whose next write would
    // then end it with SIGPIPE once this closes. O_NONBLOCK and the second
    // look cover a FIFO put in its place in between.
    struct stat st;
    if (stat(path, &st) != 0) return errno == ENOENT ? RC_NOT_FOUND : RC_FOPEN;
    if (!S_ISREG(st.st_mode)) return RC_FOPEN;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? RC_NOT_FOUND : RC_FOPEN;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return RC_FOPEN;
    }
    off_t start = st.st_size > static_cast<off_t>(max) ? st.st_size - static_cast<off_t>(max) : 0;
    out.resize(max);
    size_t got = 0;
    int rc = 0;
    // pread: however the file grows meanwhile, no more than max bytes.
    while (got < max) {
        ssize_t n = pread(fd, &out[got], max - got, start + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) rc = RC_FREAD;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    out.resize(rc ? 0 : got);
    return rc;
}

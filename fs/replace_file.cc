// Replacing a file through a fresh temporary renamed over it, so that a
// crash leaves the old contents or the new.
#include "fs/replace_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>

#include "fs/file_ops.h"
#include "fs/read_file.h"
#include "runtime/sys/sys_utils.h"
#include "xml/base/error_codes.h"

namespace {

// Names tried before creation counts as failed: each collision is a name
// someone else holds, and with 40 random bits that is never chance.
constexpr int TEMP_NAME_TRIES = 16;
constexpr int RANDOM_CHARS = 8;
constexpr size_t COPY_BLOCK = 65536;

std::string directory_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

void sync_parent_dir(const char* path) {
    int fd = open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// RANDOM_CHARS letters and digits; the kernel's randomness, or when that
// cannot be had, the clock and a counter, which still differ per call.
std::string random_suffix() {
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[RANDOM_CHARS];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        static std::atomic<uint32_t> counter{0};
        uint64_t x = static_cast<uint64_t>(monotonic_time() * 1e9) ^
                     (static_cast<uint64_t>(getpid()) << 32) ^ (counter++ * 0x9E3779B97F4A7C15u);
        for (unsigned char& b : bytes) {
            x ^= x >> 29;
            x *= 0xBF58476D1CE4E5B9u;
            b = static_cast<unsigned char>(x >> 56);
        }
    }
    std::string s;
    for (unsigned char b : bytes) s += digits[b % (sizeof digits - 1)];
    return s;
}

// A new empty file beside path, hidden, under a name nobody else has: its
// name and a descriptor open for writing, or -1.
int create_temp_beside(const std::string& path, std::string& temp) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    for (int i = 0; i < TEMP_NAME_TRIES; i++) {
        temp = dir + "." + base + "." + random_suffix();
        int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        if (errno != EEXIST && errno != EINTR) return -1;
    }
    errno = EEXIST;
    return -1;
}

// The common steps: a fresh temporary filled by fill (0 or an RC_* code),
// synced, closed and renamed over path.
int replace_by(const char* path, const std::function<int(int fd)>& fill) {
    if (!path) return RC_FOPEN;
    std::string temp;
    int fd = create_temp_beside(path, temp);
    if (fd < 0) return RC_FOPEN;
    int r = fill(fd);
    if (!r && fsync(fd)) r = RC_FSYNC;
    int e = errno;
    if (close(fd) && !r) {
        r = RC_FWRITE;
        e = errno;
    }
    if (!r) {
        r = dravo_rename(temp.c_str(), path);
        e = errno;
    }
    if (r) {
        unlink(temp.c_str());
        errno = e;
        return r;
    }
    sync_parent_dir(path);
    return 0;
}

}  // namespace

int replace_file(const char* path, const std::string& content) {
    return replace_by(path, [&content](int fd) {
        return write_fully(fd, content.data(), content.size()) ? 0 : RC_FWRITE;
    });
}

int replace_file_durably(const char* path, const char* /*temp_path*/, const std::string& content) {
    return replace_file(path, content);
}

int replace_with_copy(const char* path, const char* from) {
    int in;
    int r = open_regular_file(from, in);
    if (r) return r;
    std::string block(COPY_BLOCK, '\0');
    r = replace_by(path, [&](int fd) {
        for (;;) {
            ssize_t n = read(in, &block[0], block.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return static_cast<int>(RC_FREAD);
            if (n == 0) return 0;
            if (!write_fully(fd, block.data(), static_cast<size_t>(n))) {
                return static_cast<int>(RC_FWRITE);
            }
        }
    });
    int e = errno;
    close(in);
    errno = e;
    return r;
}

// Opening the system's own log so that nothing planted at its name is
// written through.
#include "fs/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fs/read_file.h"

namespace {

constexpr int LOG_FLAGS = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
// The entry at the name may be replaced again between the removal and the
// creation; a few rounds, then the log is given up.
constexpr int TRIES = 3;

int blocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

int open_log_file(const char* path, bool truncate, std::string* replaced) {
    if (replaced) replaced->clear();
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    const int flags = LOG_FLAGS | (truncate ? O_TRUNC : O_APPEND);
    for (int i = 0; i < TRIES; i++) {
        struct stat st;
        int fd = open(path, flags | O_CREAT, 0666);
        if (fd >= 0) {
            if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return blocking(fd);
            // A FIFO with a reader, or a device: neither is the log.
            close(fd);
        } else if (errno != ELOOP && errno != ENXIO && errno != EINTR) {
            // ENXIO: a FIFO that nobody reads.
            return -1;
        }
        if (lstat(path, &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return -1;
        }
        if (S_ISREG(st.st_mode)) continue;  // put back in between
        if (unlink(path) != 0 && errno != ENOENT) return -1;
        if (replaced) {
            *replaced = std::string(path) + " was " + file_type_text(st.st_mode) +
                        "; not written through it, the log goes on in a new file";
        }
        fd = open(path, flags | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) return blocking(fd);
        if (errno != EEXIST) return -1;
    }
    errno = ELOOP;
    return -1;
}

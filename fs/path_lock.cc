// The advisory lock on a file: acquiring, releasing, and refusing what is
// no regular file.
#include "fs/path_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fs/file_ops.h"
#include "xml/base/error_codes.h"

PATH_LOCK::~PATH_LOCK() {
    if (fd >= 0) close(fd);
}

int PATH_LOCK::acquire(const char* path) {
    if (fd < 0) {
        if (!path) return RC_OPEN;
        // Close-on-exec: a task must not keep the slot's lock file open.
        // Never through a link or onto a FIFO (whose open would wait for a
        // reader): only a regular file of that name is a lock file.
        int f =
            open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0664);
        if (f < 0) return RC_OPEN;
        struct stat st;
        if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(f);
            return RC_OPEN;
        }
        fd = f;
    }
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;  // to the end of the file, however long it grows
    if (fcntl(fd, F_SETLK, &fl) != 0) return RC_FCNTL;
    locked = true;
    return 0;
}

int PATH_LOCK::release(const char* path) {
    if (fd >= 0) close(fd);
    fd = -1;
    if (path) dravo_delete_file(path);
    locked = false;
    return 0;
}

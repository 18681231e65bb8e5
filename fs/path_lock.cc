#include "fs/path_lock.h"

#include <fcntl.h>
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
        fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0664);
        if (fd < 0) return RC_OPEN;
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

// The process-wide lock of a directory, and waiting for it with a timeout.
#include "fs/dir_lock.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "fs/file_ops.h"
#include "fs/path_lock.h"
#include "runtime/sys/sys_utils.h"
#include "xml/base/error_codes.h"

namespace {

// One lock object for the whole process; it lives until exit, when its
// descriptor closes and the lock goes with it.
struct DIRECTORY_LOCK {
    std::mutex mutex;  // two threads must not open the lock file twice
    PATH_LOCK lock;
    std::string path;  // the lock file the open descriptor belongs to
};

DIRECTORY_LOCK& directory_lock() {
    static DIRECTORY_LOCK state;
    return state;
}

bool is_lasting_failure(int rc) {
    return rc == RC_NULL_POINTER || rc == RC_BUFFER_OVERFLOW || rc == RC_INVALID_PARAM;
}

}  // namespace

int lock_directory(const char* directory) {
    if (!directory) return RC_NULL_POINTER;
    char path[PATH_BUFFER_SIZE];
    int n = snprintf(path, sizeof path, "%s/%s", directory, "lockfile");
    if (n < 0 || n >= static_cast<int>(sizeof path)) return RC_BUFFER_OVERFLOW;

    DIRECTORY_LOCK& state = directory_lock();
    std::lock_guard<std::mutex> guard(state.mutex);
    // The open descriptor would lock the first directory's file again and
    // report a lock on this one that nobody holds.
    if (state.lock.fd >= 0 && state.path != path) return RC_INVALID_PARAM;
    int rc = state.lock.acquire(path);
    if (state.lock.fd >= 0) state.path = path;
    return rc == RC_FCNTL ? RC_ALREADY_RUNNING : rc;
}

int wait_for_directory_lock(const char* directory, double timeout) {
    double start = wall_clock_time();
    for (;;) {
        int rc = lock_directory(directory);
        if (rc == 0 || is_lasting_failure(rc)) return rc;
        sleep_seconds(1);
        if (wall_clock_time() - start > timeout) return rc;
    }
}

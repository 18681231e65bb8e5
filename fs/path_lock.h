// An exclusive, advisory lock on a file (fcntl write lock over the whole
// file), held by the process until release or exit, however it ends. It tells
// two instances of the same job apart; it does not work between threads of
// one process. Waiting and retrying is the caller's business.
#pragma once

class PATH_LOCK {
  public:
    int fd = -1;          // the open lock file; -1 when not open
    bool locked = false;  // the lock is held

    PATH_LOCK() = default;
    // Closes fd, which lets the lock go; the file stays.
    ~PATH_LOCK();
    PATH_LOCK(const PATH_LOCK&) = delete;
    PATH_LOCK& operator=(const PATH_LOCK&) = delete;

    // Takes the lock without waiting. Opens (creating, mode 0664) path when fd
    // is not open: RC_OPEN on failure, also when path is a symbolic link or
    // no regular file (a FIFO there is never waited on). RC_FCNTL when another process holds
    // the lock; fd then stays open for the next attempt. 0 when granted.
    [[nodiscard]] int acquire(const char* path);

    // Closes fd, deletes the lock file (with dravo_delete_file's retries,
    // which may take about 5 seconds; its result not reported), clears
    // locked. Always 0.
    int release(const char* path);
};

// A per-directory lock: the file "lockfile" in the directory, locked through
// one process-wide PATH_LOCK that lives until the process ends.
#pragma once

// 0 when the lock is held; RC_ALREADY_RUNNING when another process holds it;
// RC_NULL_POINTER for a null directory; RC_OPEN when the lock file cannot be
// opened; RC_BUFFER_OVERFLOW when the
// lock file's path is too long; RC_INVALID_PARAM when the process-wide lock is
// already bound to another directory (one object serves one directory).
[[nodiscard]] int lock_directory(const char* directory);

// Tries lock_directory once a second until it succeeds (0) or more than
// timeout seconds have passed (the last failure code). A failure that no
// wait can mend (RC_NULL_POINTER, RC_BUFFER_OVERFLOW, RC_INVALID_PARAM) is
// returned at once.
[[nodiscard]] int wait_for_directory_lock(const char* directory, double timeout);

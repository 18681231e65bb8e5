// The watcher of a job run without namespaces: a process in a session of
// its own that waits for the wrapper to end (the end of a pipe that only the
// wrapper writes to) and then ends the groups and sessions of the record
// the wrapper left (SIGTERM, one second, SIGKILL), if that record is still
// the same wrapper's. It makes only system calls and keeps its data in
// fixed storage, so that the threaded wrapper may start one at any time:
// when a task kills the watcher, the wrapper starts another. All signals
// but SIGKILL and SIGSTOP are blocked in it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "runtime/proc/ending.h"

// The watcher's grace: everything is gone within 2 seconds of the wrapper.
constexpr double WATCHER_GRACE_SECONDS = 1;

struct WATCHER {
    pid_t pid = 0;
    uint64_t start_time = 0;
    int pipe_fd = -1;  // the wrapper's end; the watcher wakes when it closes
};

// Starts a watcher of this process with the slot's record and log, both
// relative to the working directory. 0, or RC_FORK.
[[nodiscard]] int start_watcher(WATCHER& w, const std::string& boot_id);

// True while the watcher runs; one that has ended is collected, and its
// pipe closed.
bool watcher_running(WATCHER& w);

// The watcher's own ending of the groups of the record text, for a test:
// what it would do once its wrapper has gone, without waiting for one.
ENDING_COUNTS watcher_end_recorded(const char* record_text, size_t size, int32_t owner_pid,
                                   uint64_t owner_start, const char* boot_id, double grace);

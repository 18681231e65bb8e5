// A task's process between its fork and its exec: everything it needs is
// prepared before the fork (the wrapper has other threads, whose locks the
// copy may hold), so that the child itself makes only system calls. The
// same child runs the task on both paths, inside a namespace's first
// process or straight from the wrapper.
#pragma once

#include <cstdint>
#include <string>

#include "fs/file_ops.h"

struct CONFINEMENT;

// One redirection of a standard stream, its name resolved beforehand.
struct CHILD_REDIRECT {
    bool wanted = false;
    int target_fd = -1;
    int flags = 0;
    char path[PATH_BUFFER_SIZE] = {};
    std::string failure;  // the message when the open fails
};

// The slots of CHILD_LAUNCH::redirects, in the order they are opened.
enum CHILD_STREAM { CHILD_STDOUT, CHILD_STDIN, CHILD_STDERR, CHILD_STREAMS };

// What the child does, in order: its streams, the weakest priority,
// exec_dir, its confinement, a clear signal mask, then the exec.
struct CHILD_LAUNCH {
    const char* path = nullptr;  // the executable
    char** argv = nullptr;       // null-terminated
    char** envp = nullptr;       // null: the wrapper's environment
    const char* exec_dir = "";   // "" for none
    const char* chdir_failure = "";
    CHILD_REDIRECT redirects[CHILD_STREAMS];
    // The rule set the task is confined to (confinement.h); null for none.
    const CONFINEMENT* confinement = nullptr;
    // The beginning of the line the child writes when it cannot be confined;
    // the call and its error follow.
    const char* confine_failure = "";
};

// Where the child stopped when it could not reach its task's exec.
enum CHILD_STAGE : int32_t {
    CHILD_REACHED_EXEC = 0,
    CHILD_FAILED_STDOUT,
    CHILD_FAILED_STDIN,
    CHILD_FAILED_STDERR,
    CHILD_FAILED_CHDIR,
    CHILD_FAILED_EXEC,
    CHILD_FAILED_CONFINE,
};

// What a child that failed writes on its report pipe before it ends.
struct CHILD_FAILURE {
    int32_t stage = CHILD_REACHED_EXEC;
    int32_t error = 0;  // errno
};

// Runs the steps of launch and replaces the process by the task. On a failure
// it writes its message to its standard error, a CHILD_FAILURE on
// failure_fd (close-on-exec: a task that got as far as its exec closes it
// without a word), and ends with the status the wrapper's tasks always had:
// 148 for a stream, 1 for exec_dir or the confinement, 108 for the exec
// itself. The caller blocks every signal before the fork; they are
// unblocked just before the exec, handlers reset.
[[noreturn]] void exec_child(const CHILD_LAUNCH& launch, int failure_fd);

// Reads a child's report pipe once the child has ended (it never blocks
// then): the failure, or stage CHILD_REACHED_EXEC when it reached its exec.
CHILD_FAILURE read_child_failure(int failure_fd);

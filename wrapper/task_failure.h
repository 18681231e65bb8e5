// Why a task's process stopped before its program ran, in words. The
// child writes its own short message to its standard error (which may be
// the task's stderr_filename); the wrapper follows it in stderr.txt with a
// line that names the file or directory and the reason, from the stage and
// the error the child reported, and the task's summary line says that the
// task never ran.
#pragma once

#include <cstdint>
#include <string>

#include "wrapper/task.h"

// The clause of the summary line for a child that stopped at stage:
// "its stdin file could not be opened", ...; "" when it reached its program.
const char* child_failure_summary(int32_t stage);

// The line for t's failure, without the log prefix and the newline:
// "wrapper: task NAME not run: can't open p.txt for stdin: No such file or
// directory"; "" when its child reached its program.
std::string child_failure_line(const TASK& t);

// Writes child_failure_line(t) as a log line, when there is one and it
// was not written before.
void log_child_failure(TASK& t);

// What the executable at path says about why it could not be started
// with error (errno), for a machine of the given name (uname's, such as
// "x86_64"): "built for aarch64; this machine runs x86_64", "its
// interpreter /usr/bin/python9 does not exist", "it has no execute
// permission", ...; "" when it adds nothing to the error.
std::string explain_exec_failure(const char* path, int error, const char* machine);

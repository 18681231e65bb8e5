// The exit statuses with a meaning of their own, made by the runtime and the
// wrapper and read back by the client (and the stand-in client's report).
// Besides these: 0 (finished, or ended on a quit, an abort or the loss of
// the client), 1 (the job could not be set up) and result codes passed to
// dravo_finish.
#pragma once

// The crash handler ended the process.
constexpr int EXIT_STATUS_CRASH = 193;
// The runtime ended the application itself on the client's abort request.
constexpr int EXIT_STATUS_ABORT = 194;
// A task of the job failed.
constexpr int EXIT_STATUS_TASK_FAILED = 195;

// The texts of log lines that a reader of stderr.txt looks for (the stand-in
// client's timeline), for the writers to print and the reader to match, so
// that the two cannot drift apart. Most are the wrapper's; they sit here,
// with the runtime, because the runtime writes one of them and this is the
// lowest layer that every writer and the reader may include.
#pragma once

// The application has called the runtime's finish.
constexpr char LOG_FINISHING[] = "called dravo_finish";

// Before a task or a daemon starts; its path and command line follow.
constexpr char LOG_RUNNING[] = "wrapper: running ";

// After an ending; what was ended and how follow. The daemons are gone by
// the line that names them.
constexpr char LOG_ENDED[] = "wrapper: ended ";
constexpr char LOG_THE_DAEMONS[] = "the daemons";

// A task's own lines begin with this and its name; then one of the two.
constexpr char LOG_TASK[] = "task ";
constexpr char LOG_TIME_LIMIT[] = " reached time limit ";
// The summary line after each ended task, at the moment the wrapper saw it end.
constexpr char LOG_TASK_ENDED[] = ": exit status ";

// A task ended with a status other than 0; the status follows.
constexpr char LOG_EXIT_STATUS[] = "app exit status: ";

// A restart from the wrapper's checkpoint; the count of tasks done follows.
constexpr char LOG_RESTART[] = "restart: ";

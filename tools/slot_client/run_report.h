// What the client reads in the slot after the application has ended, and
// what it means: the exit status, the finish marker, the temporary-exit
// file, the output archives and the tail of stderr.txt.
#pragma once

#include <string>

// The meaning of a wait status of the wrapper, given what the slot holds.
std::string describe_exit(int wait_status, bool finish_marker, bool temporary_exit,
                          const std::string& temporary_exit_text);

// The full report for a slot after the wrapper ended with wait_status.
std::string slot_report(const std::string& slot_dir, int wait_status);

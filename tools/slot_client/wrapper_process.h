// Starting the wrapper the way the client does: in the slot directory, with
// standard input from /dev/null and in a process group of its own, so that
// a Ctrl-C on the terminal reaches only the client, which then asks the job
// to quit instead of the whole job dying at once.
#pragma once

#include <string>
#include <vector>

// Starts program (a path) with argv[0] "wrapper" and args in slot_dir. 0 with
// pid set; RC_FORK when no process could be made. A failed exec ends the
// child with status 127.
[[nodiscard]] int start_wrapper(const std::string& slot_dir, const std::string& program,
                                const std::vector<std::string>& args, int& pid);

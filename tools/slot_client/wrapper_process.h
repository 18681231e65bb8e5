// Starting the wrapper the way the client does: in the slot directory, with
// standard input from /dev/null and in a process group of its own, so that
// a Ctrl-C on the terminal reaches only the client, which then asks the job
// to quit instead of the whole job dying at once.
#pragma once

#include <string>
#include <vector>

// Starts command (a program's path, then the arguments it is to be given
// before the wrapper's: an emulator and the wrapper it runs) with args in
// slot_dir. A lone program gets argv[0] "wrapper", as from the client. 0
// with pid set; RC_NULL_POINTER for an empty command; RC_FORK when no
// process could be made. A slot it cannot enter or a failed exec ends the
// child with status 127.
[[nodiscard]] int start_wrapper(const std::string& slot_dir, const std::vector<std::string>& command,
                                const std::vector<std::string>& args, int& pid);
// The same for the wrapper program alone.
[[nodiscard]] inline int start_wrapper(const std::string& slot_dir, const std::string& program,
                                       const std::vector<std::string>& args, int& pid) {
    return start_wrapper(slot_dir, std::vector<std::string>{program}, args, pid);
}

// The words of a --wrapper command, ready to be started from the slot: the
// program looked for on PATH when it names no directory, and each word that
// names an existing file made absolute, since the wrapper runs in the slot.
// A text that is the path of a program is that program alone.
// False, with the reason in error, when there is no program to start.
bool wrapper_command(const std::string& text, std::vector<std::string>& out, std::string& error);

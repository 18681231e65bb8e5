// Starting the wrapper as the client does, and the command it is started
// with.
#include "tools/slot_client/wrapper_process.h"

#include <fcntl.h>
#include <unistd.h>

#include "fs/file_ops.h"
#include "tools/slot_client/command_words.h"
#include "xml/base/error_codes.h"

namespace {

std::string absolute(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    char out[PATH_BUFFER_SIZE];
    if (make_absolute_path(path.c_str(), out) != 0) return path;
    return out;
}

}  // namespace

bool wrapper_command(const std::string& text, std::vector<std::string>& out, std::string& error) {
    // The path of a program is taken whole, blanks and all.
    out = is_executable_file(text.c_str()) ? std::vector<std::string>{text} : command_words(text);
    if (out.empty()) {
        error = "--wrapper names no program";
        return false;
    }
    if (out[0].find('/') == std::string::npos) {
        std::string found = find_on_path(out[0]);
        if (found.empty()) {
            error = "no program " + out[0] + " on PATH";
            return false;
        }
        out[0] = found;
    }
    for (std::string& w : out) {
        if (w[0] != '-' && access(w.c_str(), F_OK) == 0) w = absolute(w);
    }
    if (access(out[0].c_str(), X_OK) != 0) {
        error = "no wrapper program at " + out[0];
        return false;
    }
    return true;
}

int start_wrapper(const std::string& slot_dir, const std::vector<std::string>& command,
                  const std::vector<std::string>& args, int& pid) {
    if (command.empty()) return RC_NULL_POINTER;
    // Everything the child needs is made before the fork.
    std::vector<std::string> strings = command;
    if (strings.size() == 1) strings[0] = "wrapper";
    strings.insert(strings.end(), args.begin(), args.end());
    const std::string& program = command[0];
    std::vector<char*> argv;
    for (std::string& s : strings) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child < 0) return RC_FORK;
    if (child == 0) {
        setpgid(0, 0);
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, STDIN_FILENO);
        if (chdir(slot_dir.c_str()) != 0) _exit(127);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // Also here, so that no signal to our group can reach it in between.
    setpgid(child, child);
    pid = child;
    return 0;
}

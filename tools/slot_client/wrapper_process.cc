#include "tools/slot_client/wrapper_process.h"

#include <fcntl.h>
#include <unistd.h>

#include "xml/base/error_codes.h"

int start_wrapper(const std::string& slot_dir, const std::string& program,
                  const std::vector<std::string>& args, int& pid) {
    // Everything the child needs is made before the fork.
    std::vector<std::string> strings{"wrapper"};
    strings.insert(strings.end(), args.begin(), args.end());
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

// A command line split into words, and a program looked up on PATH.
#include "tools/slot_client/command_words.h"

#include <cstdlib>

#include "fs/file_ops.h"
#include "xml/base/str_util.h"

// Turns a line into words by running the splitter on a writable, null-terminated copy, and
// searches the PATH directories in order for an executable.
std::vector<std::string> command_words(const std::string& line) {
    std::vector<char> text(line.begin(), line.end());
    text.push_back(0);
    std::vector<char*> argv(static_cast<size_t>(count_command_line_args(text.data())) + 1);
    int n = split_command_line(text.data(), argv.data());
    return std::vector<std::string>(argv.begin(), argv.begin() + n);
}

std::string find_on_path(const std::string& program) {
    const char* path = getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/bin:/bin";
    size_t from = 0;
    for (;;) {
        size_t colon = dirs.find(':', from);
        // An empty entry stands for the current directory: "/a::/b" tries /a, then ".", then /b. A
        // trailing colon gives one too, as from may equal the length of dirs.
        std::string dir = dirs.substr(from, colon == std::string::npos ? colon : colon - from);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (is_executable_file(candidate.c_str())) return candidate;
        if (colon == std::string::npos) return "";
        from = colon + 1;
    }
}

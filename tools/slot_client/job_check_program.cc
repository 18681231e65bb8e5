// The job check's look at a task's program: check_application of
// job_check_paths.h.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "fs/file_ops.h"
#include "fs/read_file.h"
#include "tools/slot_client/command_words.h"
#include "tools/slot_client/job_check_paths.h"

namespace {

// Finds out whether a task's program will be in place and whether the system could run it.
// check_application first asks not_given_program whether the name's place rules it out, then looks
// the file up from the working directory, which must be the job directory, and hands only a
// regular, executable file to check_interpreter. That reads the head of the file and, for a
// script, has words split the "#!" line at blanks and tabs, with no regard to quotes. Each stage
// stops at the first problem, so a program gets at most one finding here.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    size_t p = 0;
    for (;;) {
        while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) p++;
        if (p >= line.size()) return out;
        size_t e = p;
        while (e < line.size() && line[e] != ' ' && line[e] != '\t') e++;
        out.push_back(line.substr(p, e - p));
        p = e;
    }
}

// A program must be a binary or a script with a "#!" line (the wrapper
// execs it, and exec runs nothing else); the program that line names must
// exist, and for env the program env is to find.
void check_interpreter(const std::string& app, const std::string& path, int line, FINDINGS& f) {
    std::string head;
    // A file whose head can't be read is left without a finding.
    if (read_file_string(path.c_str(), head, 256, false) != 0) return;
    // The literal is in two pieces because "E" is a hex digit: written as one, the escape would
    // take it in as part of the number.
    if (head.compare(0, 4,
                     "\x7f"
                     "ELF") == 0)
        return;
    if (head.compare(0, 2, "#!") != 0) {
        f.error(line, "application",
                app +
                    " is neither a program nor a script with a \"#!\" line: the system can't "
                    "run it (Exec format error)");
        return;
    }
    // The newline can't come before index 2, so the length never goes below zero. In "#!/bin/sh"
    // plus a newline it is at 9, and 7 characters are taken. Without a newline the length is huge
    // and substr stops at the end of head.
    std::string first = head.substr(2, head.find('\n') - 2);
    std::vector<std::string> w = words(first);
    if (w.empty()) {
        f.error(line, "application", app + " is a script whose \"#!\" line names no program");
        return;
    }
    const std::string& interpreter = w[0];
    // Tested before the program is looked up, since the lookup would fail too, with a message in
    // which the carriage return can't be seen.
    if (!first.empty() && first.back() == '\r') {
        f.error(line, "application",
                app +
                    " is a script whose \"#!\" line ends in a carriage return (DOS line ends): "
                    "the system looks for a program whose name ends in it");
        return;
    }
    if (!is_executable_file(interpreter.c_str())) {
        f.error(line, "application",
                app + " is a script whose \"#!\" line names " + interpreter +
                    ", which is not an executable program here");
        return;
    }
    const char* base = strrchr(interpreter.c_str(), '/');
    if (strcmp(base ? base + 1 : interpreter.c_str(), "env") != 0) return;
    for (size_t i = 1; i < w.size(); i++) {
        // Options and NAME=value settings come before the program, so "env -S python3 -u" leads to
        // python3. The first other word decides, and its arguments are not looked at. Indexing [0]
        // is valid because words never gives an empty word.
        if (w[i][0] == '-' || w[i].find('=') != std::string::npos) continue;
        bool found = w[i].find('/') != std::string::npos ? is_executable_file(w[i].c_str())
                                                         : !find_on_path(w[i]).empty();
        if (!found) {
            f.error(line, "application",
                    app + " is a script run through env by " + w[i] +
                        ", which is not an executable program on PATH here");
        }
        return;
    }
}

// Where the slot, or the project directory, will not have a program the
// job directory has: in one of its subdirectories. A message, or "".
std::string not_given_program(const std::string& app, const INPUT_FILES& files,
                              const EARLIER& earlier) {
    size_t macro = app.find(PROJECT_DIR_MACRO);
    if (macro != std::string::npos) {
        std::string rest = app.substr(macro + strlen(PROJECT_DIR_MACRO));
        while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
        // The slashes after the macro had to go first, or "/bin/run" would be taken for ABSOLUTE
        // instead of IN_SUBDIRECTORY.
        if (place_of(rest) != IN_SUBDIRECTORY) return "";
        return app +
               " is in a subdirectory of the project directory, which holds the job's files, "
               "never directories: the wrapper will not find it (put the program at the top "
               "of the job directory)";
    }
    PLACE place = place_of(app);
    if (place == LEADS_OUT) return app + " leads out of the slot, where the wrapper looks for it";
    // An archive or an earlier task can put a program in a subdirectory of the slot, so only one
    // with neither source is refused.
    if (place != IN_SUBDIRECTORY || files.in_archives.count(without_dot_slash(app)) ||
        earlier.has(app)) {
        return "";
    }
    return app + " is in a subdirectory, and " + NOT_A_TREE +
           ": the wrapper will not find it (put it at the top of the job directory)";
}

}  // namespace

void check_application(const SEEN_TASK& s, const INPUT_FILES& files, const EARLIER& earlier,
                       FINDINGS& f) {
    const std::string& app = s.task.application;
    int line = s.line_of("application");
    if (app.empty()) {
        // There is no application element to point at, so the finding takes the task's own line.
        f.error(s.line, "task",
                "no <application>: the wrapper stops with \"application  missing\"");
        return;
    }
    // This has to come before stat: a program in a subdirectory does exist in the job directory,
    // and the lookup would pass it.
    std::string not_given = not_given_program(app, files, earlier);
    if (!not_given.empty()) {
        f.error(line, "application", not_given);
        return;
    }
    // "$PROJECT_DIR/run" becomes "./run", and what stands before the macro is dropped. Messages
    // show both names when they differ.
    size_t macro = app.find(PROJECT_DIR_MACRO);
    // The project directory holds the job directory's files.
    std::string path = macro != std::string::npos
                           ? "." + app.substr(macro + strlen(PROJECT_DIR_MACRO))
                           : physical(app);
    std::string named = path == app ? app : app + " (" + path + ")";
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        // Only ENOENT means the program is missing. Other failures, such as a directory that may
        // not be searched, are reported with the system's reason, even for a name an archive
        // holds.
        if (errno != ENOENT) {
            f.error(line, "application", named + " can't be examined: " + strerror(errno));
        } else if (files.in_archives.count(without_dot_slash(app)) || earlier.has(app)) {
            // Extracted, or made by a task, before it runs.
        } else if (path[0] == '/') {
            f.error(line, "application", named + " does not exist on this machine");
        } else {
            f.error(line, "application",
                    named + " is not in the job directory" +
                        (files.in_archives.empty() ? "" : " nor in an input archive"));
        }
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        f.error(line, "application", named + " is a directory");
    } else if (!S_ISREG(st.st_mode)) {
        f.error(line, "application", named + " is not a regular file");
    } else if (!(st.st_mode & 0111)) {
        // One execute bit of the three is enough, whoever it is for.
        f.error(line, "application", named + " is not executable (chmod +x " + path + ")");
    } else {
        check_interpreter(app, path, line, f);
    }
}


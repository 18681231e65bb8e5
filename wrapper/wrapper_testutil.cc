#include "wrapper/wrapper_testutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "runtime/sys/sys_utils.h"

SLOT::SLOT() {
    char buf[PATH_MAX];
    if (realpath(dir.path().c_str(), buf)) path = buf;
    // The task program, reached through a link file as a client does.
    link("helper", TASK_HELPER_EXE);
}

void SLOT::put(const std::string& name, const std::string& content) {
    ASSERT_TRUE(write_text_file(file(name), content)) << name;
}

void SLOT::link(const std::string& name, const std::string& target) {
    put(name, "<soft_link>" + target + "</soft_link>\n");
}

bool SLOT::exists(const std::string& name) const {
    return access(file(name).c_str(), F_OK) == 0;
}

void SLOT::job(const std::string& body) {
    put("job.xml", "<job_desc>\n" + body + "</job_desc>\n");
}

int SLOT::start(const std::vector<std::string>& args) {
    std::vector<std::string> argv{WRAPPER_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    PROGRAM_OPTIONS o;
    o.dir = path;
    o.output_file = file("console.txt");
    o.merge_stderr = true;
    return start_program(argv, o).pid;
}

int SLOT::finish(int pid, double seconds) {
    int status = wait_child(pid, seconds);
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

int SLOT::run(const std::vector<std::string>& args, double seconds) {
    return finish(start(args), seconds);
}

std::string SLOT::log() const {
    return read("console.txt") + read("stderr.txt");
}

std::string task(const std::string& command_line, const std::string& more) {
    return "<task><application>helper</application><command_line>" + command_line +
           "</command_line>" + more + "</task>\n";
}

bool log_has(const SLOT& s, const std::string& text) {
    return s.log().find(text) != std::string::npos;
}

int first_int(const std::string& text) {
    return atoi(text.c_str());
}

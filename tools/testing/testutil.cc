#include "tools/testing/testutil.h"

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace {

std::map<std::string, HELPER_MAIN>& helpers() {
    static std::map<std::string, HELPER_MAIN> table;
    return table;
}

double seconds_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    return remove(path);
}

}  // namespace

HELPER_REGISTRATION::HELPER_REGISTRATION(const char* name, HELPER_MAIN entry) {
    helpers()[name] = entry;
}

TEMP_DIR::TEMP_DIR(const char* parent) {
    std::string pattern = std::string(parent) + "/tmp_XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    if (mkdtemp(buf.data())) dir = buf.data();
    EXPECT_FALSE(dir.empty()) << "mkdtemp in " << parent << ": " << strerror(errno);
}

TEMP_DIR::~TEMP_DIR() {
    if (!dir.empty()) nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

const char* self_exe() {
    return "/proc/self/exe";
}

HELPER_CHILD start_helper(const std::string& name, const std::vector<std::string>& args) {
    HELPER_CHILD child;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return child;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return child;
    }
    std::string flag = "--helper=" + name;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("helper"));
    argv.push_back(const_cast<char*>(flag.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        execv(self_exe(), argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    child.pid = pid;
    child.to_child = in[1];
    child.from_child = out[0];
    return child;
}

std::string read_line(int fd, double seconds) {
    std::string line;
    double deadline = seconds_now() + seconds;
    for (;;) {
        int wait_ms = static_cast<int>((deadline - seconds_now()) * 1000);
        if (wait_ms <= 0) return "";
        pollfd p = {fd, POLLIN, 0};
        int n = poll(&p, 1, wait_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return "";
        char c;
        ssize_t got = read(fd, &c, 1);
        if (got <= 0) return "";
        if (c == '\n') return line;
        line += c;
    }
}

int wait_child(int pid, double seconds) {
    double deadline = seconds_now() + seconds;
    int status;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return -1;
        if (seconds_now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(2000);
    }
}

int finish_helper(HELPER_CHILD& child, double seconds) {
    if (child.to_child >= 0) close(child.to_child);
    if (child.from_child >= 0) close(child.from_child);
    child.to_child = child.from_child = -1;
    int status = child.pid > 0 ? wait_child(child.pid, seconds) : -1;
    child.pid = -1;
    return status;
}

bool write_text_file(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
    return static_cast<bool>(f.flush());
}

std::string read_text_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

int main(int argc, char** argv) {
    if (argc >= 2 && strncmp(argv[1], "--helper=", 9) == 0) {
        auto it = helpers().find(argv[1] + 9);
        if (it == helpers().end()) return 126;
        return it->second(std::vector<std::string>(argv + 2, argv + argc));
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

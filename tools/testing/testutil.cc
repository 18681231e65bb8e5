// Test support: temporary directories, file reads and writes, helper
// children and programs, and waits with a deadline.
#include "tools/testing/testutil.h"

#include <fcntl.h>
#include <dirent.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

// Starts child processes for tests, watches them, and supplies the main a test binary enters. A
// helper is the same binary run again: static registrations fill a table before main, start_helper
// passes a --helper= flag, and main looks the name up in that table instead of running the tests.
// Other programs go through start_program. Both come back as a HELPER_CHILD, whose open
// descriptors and pid belong to the caller until finish_helper closes and collects them. The waits
// count from one starting point on the steady clock, so interruptions do not lengthen them.
// Questions about processes are answered from /proc.
extern char** environ;

namespace {

// The table is built at the first call, so a registration in another source file can use it
// whatever order the static objects are constructed in.
std::map<std::string, HELPER_MAIN>& helpers() {
    static std::map<std::string, HELPER_MAIN> table;
    return table;
}

// A nonzero result from remove makes nftw stop its walk, so what has not been visited by then
// stays.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    return remove(path);
}

// The state letter and the parent's id, read after the command's closing
// parenthesis so that blanks or parentheses in the command do not shift them.
bool read_state_and_parent(int pid, char& state, int& ppid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = fopen(path, "re");
    if (!f) return false;
    char buf[1024] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    buf[n] = 0;
    fclose(f);
    // The last parenthesis is the one that counts: for "12 (a) b) S 1" the scan starts after "b)"
    // and reads S and 1.
    const char* close = strrchr(buf, ')');
    return close && sscanf(close + 1, " %c %d", &state, &ppid) == 2;
}

// Whether fd has input (or its end) before the monotonic deadline.
bool readable_before(int fd, double deadline) {
    for (;;) {
        // Worked out anew in each round, so a poll cut short by a signal waits only for the rest.
        // The cast drops fractions: with less than one millisecond left the answer is false, even
        // if input is there.
        int wait_ms = static_cast<int>((deadline - monotonic_seconds()) * 1000);
        if (wait_ms <= 0) return false;
        pollfd p = {fd, POLLIN, 0};
        int n = poll(&p, 1, wait_ms);
        if (n < 0 && errno == EINTR) continue;
        // A closed writing end also makes poll return a positive count; the caller's read then
        // gives 0, which it takes as the end.
        return n > 0;
    }
}

}  // namespace

double monotonic_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double seconds_until(double seconds, const std::function<bool()>& cond) {
    double start = monotonic_seconds();
    for (;;) {
        // The condition is tested before the time, so it is tried at least once even when seconds
        // is 0.
        if (cond()) return monotonic_seconds() - start;
        if (monotonic_seconds() - start > seconds) return -1;
        usleep(10000);
    }
}

bool wait_until(double seconds, const std::function<bool()>& cond) {
    return seconds_until(seconds, cond) >= 0;
}

HELPER_CHILD start_program(const std::vector<std::string>& args, const PROGRAM_OPTIONS& o) {
    HELPER_CHILD child;
    if (args.empty()) return child;
    std::vector<std::string> all = args;
    // Only root can change to another user, so without that the two ids are ignored. setpriv
    // becomes the program that is executed and starts the wanted one itself, so status 122 then
    // speaks of setpriv.
    if (o.uid >= 0 && o.gid >= 0 && geteuid() == 0) {
        std::vector<std::string> as_user{"/usr/bin/setpriv", "--reuid=" + std::to_string(o.uid),
                                         "--regid=" + std::to_string(o.gid), "--clear-groups"};
        all.insert(all.begin(), as_user.begin(), as_user.end());
    }
    std::vector<char*> argv;
    for (const std::string& a : all) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The environment, with the entries given in place of those they name.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; e++) {
        std::string entry(*e);
        bool replaced = false;
        for (const std::string& x : o.env) {
            // The '=' is part of the comparison, so an entry PATH=/bin replaces PATH= but leaves
            // PATH_EXTRA= alone.
            replaced = replaced || entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
        }
        if (!replaced) env_text.push_back(entry);
    }
    env_text.insert(env_text.end(), o.env.begin(), o.env.end());
    std::vector<char*> envp;
    for (const std::string& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int out[2] = {-1, -1};
    if (o.pipe_output && pipe2(out, O_CLOEXEC) != 0) return child;
    // Writes out what the test has buffered, so that it stands before the child's output where
    // both use the same stream.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (o.own_group) setpgid(0, 0);
        // The output file first: a relative name is the test's, not the child's.
        if (!o.output_file.empty()) {
            int fd = open(o.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(121);
        } else if (o.pipe_output) {
            // The copy made by dup2 stays open over exec, while both original pipe ends close
            // there because of O_CLOEXEC.
            dup2(out[1], STDOUT_FILENO);
        }
        // Has to follow the redirection of standard output, or standard error would go to the
        // inherited stream.
        if (o.merge_stderr) dup2(STDOUT_FILENO, STDERR_FILENO);
        if (!o.dir.empty() && chdir(o.dir.c_str()) != 0) _exit(120);
        execve(argv[0], argv.data(), envp.data());
        _exit(122);
    }
    if (o.pipe_output) {
        // With a writing end still open here, the reader would never see the end of the child's
        // output.
        close(out[1]);
        if (pid > 0) {
            child.from_child = out[0];
        } else {
            // No child was made: from_child stays -1, so nobody else would close this end.
            close(out[0]);
        }
    }
    child.pid = pid > 0 ? pid : -1;
    return child;
}

int start_idle_child() {
    pid_t pid = fork();
    if (pid == 0) {
        // Requested in the child because the setting belongs to the process that makes the call
        // and is not inherited over fork.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;) pause();
    }
    return pid;
}

std::string read_until_end(int fd, double seconds) {
    std::string text;
    double deadline = monotonic_seconds() + seconds;
    for (;;) {
        // Time running out and the end of input give the same kind of result: whatever has been
        // read so far.
        if (!readable_before(fd, deadline)) return text;
        char buf[4096];
        ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return text;
        text.append(buf, static_cast<size_t>(got));
    }
}

char process_state(int pid) {
    char state;
    int ppid;
    return read_state_and_parent(pid, state, ppid) ? state : 0;
}

int process_parent(int pid) {
    char state;
    int ppid;
    return read_state_and_parent(pid, state, ppid) ? ppid : 0;
}

bool process_gone(int pid) {
    char s = process_state(pid);
    // State 0 means that no entry could be read, which is also how PROCESS_NOT_FOUND ends up here:
    // Linux gives out no pid that high.
    return s == 0 || s == 'Z' || s == 'X';
}

namespace {

// The inode number behind ns/pid identifies the namespace; 0 stands for an entry that could not be
// examined.
unsigned long pid_namespace_of(const std::string& proc_entry) {
    struct stat st;
    if (stat((proc_entry + "/ns/pid").c_str(), &st) != 0) return 0;
    return static_cast<unsigned long>(st.st_ino);
}

// The last id of the "NSpid:" line: the pid in the process's own namespace.
long innermost_pid_of(const std::string& proc_entry) {
    std::string status = read_text_file(proc_entry + "/status");
    size_t at = status.find("\nNSpid:");
    if (at == std::string::npos) return -1;
    size_t end = status.find('\n', at + 1);
    // Seven is the length of "\nNSpid:". From "NSpid:\t4711\t3" this leaves "\t4711\t3", and the
    // text after the last tab gives 3.
    std::string line = status.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
    size_t last = line.find_last_of(" \t");
    return atol(line.c_str() + (last == std::string::npos ? 0 : last + 1));
}

unsigned long long start_time_of(const std::string& proc_entry) {
    std::string stat = read_text_file(proc_entry + "/stat");
    size_t at = stat.rfind(')');
    if (at == std::string::npos) return 0;
    std::istringstream fields(stat.substr(at + 1));
    std::string field;
    // Counting starts at 3 because the pid and the command, fields 1 and 2, lie before the
    // parenthesis. Field 22 is the start time in clock ticks since boot.
    for (int i = 3; i <= 22 && fields >> field; i++) {
        if (i == 22) return strtoull(field.c_str(), nullptr, 10);
    }
    return 0;
}

}  // namespace

int pid_from_text(const std::string& text) {
    size_t first = text.find_first_of("0123456789");
    if (first == std::string::npos) return -1;
    char* end = nullptr;
    long pid = strtol(text.c_str() + first, &end, 10);
    // "pid 42" ends here with 42, and an id of 0 with -1. "7@4026532500/9000" goes on with pid 7,
    // namespace 4026532500 and start time 9000.
    if (pid <= 0 || *end != '@') return pid > 0 ? static_cast<int>(pid) : -1;
    char* after = nullptr;
    unsigned long ns = strtoul(end + 1, &after, 10);
    unsigned long long start = *after == '/' ? strtoull(after + 1, nullptr, 10) : 0;
    // In our own namespace the number already is the one we see, so /proc need not be searched.
    if (ns == pid_namespace_of("/proc/self")) return static_cast<int>(pid);
    DIR* proc = opendir("/proc");
    if (!proc) return PROCESS_NOT_FOUND;
    int found = PROCESS_NOT_FOUND;
    while (dirent* e = readdir(proc)) {
        int candidate = atoi(e->d_name);
        // Names such as "self" convert to 0 and are passed over.
        if (candidate <= 0) continue;
        std::string entry = "/proc/" + std::string(e->d_name);
        // A namespace's number is given out again once it has gone: the
        // start time tells the process that wrote the id.
        if (pid_namespace_of(entry) == ns && innermost_pid_of(entry) == pid &&
            start_time_of(entry) == start) {
            found = candidate;
            break;
        }
    }
    closedir(proc);
    return found;
}

HELPER_REGISTRATION::HELPER_REGISTRATION(const char* name, HELPER_MAIN entry) {
    // A name registered twice keeps the entry registered last.
    helpers()[name] = entry;
}

TEMP_DIR::TEMP_DIR(const char* parent) {
    std::string pattern = std::string(parent) + "/tmp_XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer that ends in a
    // zero byte. Under a relative parent the path stays relative, and holds only while the working
    // directory is unchanged.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    if (mkdtemp(buf.data())) dir = buf.data();
    EXPECT_FALSE(dir.empty()) << "mkdtemp in " << parent << ": " << strerror(errno);
}

TEMP_DIR::~TEMP_DIR() {
    // FTW_DEPTH visits the contents before their directory, which remove can delete only when
    // empty. FTW_PHYS deletes symbolic links themselves and does not follow them out of the tree.
    if (!dir.empty()) nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

const char* self_exe() {
    return "/proc/self/exe";
}

HELPER_CHILD start_helper(const std::string& name, const std::vector<std::string>& args) {
    HELPER_CHILD child;
    int in[2], out[2];
    // O_CLOEXEC keeps the test's ends out of the helper; a helper holding the writing end of its
    // own input would never see that input end.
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
    // After a failed fork the pid is -1 but both pipe ends are still handed over, and
    // finish_helper closes them.
    child.pid = pid;
    child.to_child = in[1];
    child.from_child = out[0];
    return child;
}

std::string read_line(int fd, double seconds) {
    std::string line;
    double deadline = monotonic_seconds() + seconds;
    for (;;) {
        if (!readable_before(fd, deadline)) return "";
        char c;
        // Read one byte at a time, so that nothing after the newline is taken from the pipe and
        // the next call finds it there.
        ssize_t got = read(fd, &c, 1);
        if (got <= 0) return "";
        if (c == '\n') return line;
        line += c;
    }
}

int wait_child(int pid, double seconds) {
    double deadline = monotonic_seconds() + seconds;
    int status;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return -1;
        if (monotonic_seconds() > deadline) {
            // SIGKILL cannot be caught, so the blocking wait that follows ends and leaves no
            // zombie.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(2000);
    }
}

int finish_helper(HELPER_CHILD& child, double seconds) {
    // Closed before the wait: a helper that reads until its input ends can then finish by itself.
    // Output not yet read is lost. Setting the fields to -1 makes a second call harmless; it
    // returns -1.
    if (child.to_child >= 0) close(child.to_child);
    if (child.from_child >= 0) close(child.from_child);
    child.to_child = child.from_child = -1;
    int status = child.pid > 0 ? wait_child(child.pid, seconds) : -1;
    child.pid = -1;
    return status;
}

std::string random_bytes(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (char& c : s) {
        seed = seed * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat after a short
        // period. The unsigned arithmetic wraps at 32 bits, which keeps the sequence the same
        // everywhere.
        c = static_cast<char>(seed >> 24);
    }
    return s;
}

bool write_text_file(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
    // Flushing first brings a failed write into the result; a file that could not be opened also
    // gives false.
    return static_cast<bool>(f.flush());
}

std::string read_text_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    // Copies until the end of input without asking for a size, which matters for /proc files, as
    // they report 0.
    ss << f.rdbuf();
    return ss.str();
}

int main(int argc, char** argv) {
    // Decided before GoogleTest sees the arguments, so it cannot take any of a helper's for its
    // own. Status 126 means an unregistered name, unlike the 127 of a failed exec in start_helper.
    if (argc >= 2 && strncmp(argv[1], "--helper=", 9) == 0) {
        auto it = helpers().find(argv[1] + 9);
        if (it == helpers().end()) return 126;
        return it->second(std::vector<std::string>(argv + 2, argv + argc));
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

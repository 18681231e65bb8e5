// Test support for every test binary: temporary directories and file
// reads, helper child processes (the test binary run again with
// --helper=NAME, so no shell is involved), other programs started with their
// arguments, directory and streams, a process's state from /proc, and waits
// with a deadline on the monotonic clock. The library provides main.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A helper's entry: args are the arguments after --helper=NAME; the result is
// the child's exit status.
using HELPER_MAIN = int (*)(const std::vector<std::string>& args);

// A static HELPER_REGISTRATION makes a helper available to start_helper.
struct HELPER_REGISTRATION {
    HELPER_REGISTRATION(const char* name, HELPER_MAIN entry);
};

// A fresh directory under parent (the working directory by default),
// removed with its contents; a failure to make it fails the test and
// leaves path() empty.
class TEMP_DIR {
  public:
    explicit TEMP_DIR(const char* parent = ".");
    ~TEMP_DIR();
    TEMP_DIR(const TEMP_DIR&) = delete;
    TEMP_DIR& operator=(const TEMP_DIR&) = delete;

    const std::string& path() const { return dir; }
    std::string file(const std::string& name) const { return dir + "/" + name; }

  private:
    std::string dir;
};

// A running helper or program: for a helper, its stdin and stdout are pipes
// held by the test; a program has them only when asked (-1 otherwise).
struct HELPER_CHILD {
    int pid = -1;
    int to_child = -1;    // closing it gives the helper end of input
    int from_child = -1;  // what the helper writes on stdout
};

// The path that runs this test binary again.
const char* self_exe();

HELPER_CHILD start_helper(const std::string& name, const std::vector<std::string>& args);

// One line (without its newline) from fd, or "" at end of input or when
// seconds pass first (what was read of the line is then lost).
std::string read_line(int fd, double seconds);

// Waits up to seconds for the child: its raw wait status, or -1 when time ran
// out (the child is then killed and collected) or it is no child to wait for.
int wait_child(int pid, double seconds);

// Closes the helper's pipes and waits for it as wait_child does.
int finish_helper(HELPER_CHILD& child, double seconds);

// n bytes that do not compress, the same for the same seed.
std::string random_bytes(size_t n, uint32_t seed);

// Writes content to path, replacing the file; false on failure.
bool write_text_file(const std::string& path, const std::string& content);

// The whole file as a string; "" if it cannot be read.
std::string read_text_file(const std::string& path);

// Seconds on a monotonic clock.
double monotonic_seconds();

// Polls cond every 10 ms until it holds or seconds pass: whether it held.
bool wait_until(double seconds, const std::function<bool()>& cond);
// The same, giving the seconds it took, or -1 when time ran out.
double seconds_until(double seconds, const std::function<bool()>& cond);

// How start_program sets up the child before exec.
struct PROGRAM_OPTIONS {
    std::string dir;            // working directory; empty: the test's own
    std::string output_file;    // standard output appended to this file; empty: inherited
    bool pipe_output = false;   // standard output into a pipe the test reads (from_child)
    bool merge_stderr = false;  // standard error goes where standard output goes
    bool own_group = false;     // the child leads a process group of its own
    std::vector<std::string> env;  // NAME=value entries set in the child's environment
    // Run as this user and group (through setpriv) when the test is root
    // and they are not -1.
    int uid = -1;
    int gid = -1;
};

// Starts the program argv[0] with arguments argv (no shell, no PATH search).
// pid is -1 when it could not be forked; a child that cannot be set up
// exits with 120 (directory), 121 (output file) or 122 (exec). A relative
// output file is opened before the change of directory.
HELPER_CHILD start_program(const std::vector<std::string>& argv,
                           const PROGRAM_OPTIONS& options = PROGRAM_OPTIONS());

// A child that only waits, and ends with the test process even when a
// failed assertion leaves it behind: its pid.
int start_idle_child();

// Everything read from fd until its end or until seconds pass.
std::string read_until_end(int fd, double seconds);

// The state letter of /proc/<pid>/stat (R, S, T, Z, ...), or 0 when there
// is no such process.
char process_state(int pid);
// The parent's id from the same line, or 0 when there is no such process.
int process_parent(int pid);
// A process is gone once it has no entry or is only a zombie (or dead).
bool process_gone(int pid);

// The pid, as this process sees it, of a process that wrote its own id as
// a test program does: "PID", or "PID@NS/START" when the pid is that of
// the PID namespace NS (an inode number), as in a task's namespace of its
// own, and START the process's start time.
// The first such id in text counts. A process that cannot be found (it
// has ended) reads as PROCESS_NOT_FOUND, which process_gone takes for gone;
// -1 when text holds no id.
constexpr int PROCESS_NOT_FOUND = 0x7ffffffe;
int pid_from_text(const std::string& text);

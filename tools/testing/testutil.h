// Test support shared by the file-layer and system-utility tests: temporary
// directories, helper child processes (the test binary run again with
// --helper=NAME, so no shell is involved) and waits with a deadline.
// Linked into a test binary as a source file: it provides main.
#pragma once

#include <string>
#include <vector>

// A helper's entry: args are the arguments after --helper=NAME; the result is
// the child's exit status.
using HELPER_MAIN = int (*)(const std::vector<std::string>& args);

// A static HELPER_REGISTRATION makes a helper available to start_helper.
struct HELPER_REGISTRATION {
    HELPER_REGISTRATION(const char* name, HELPER_MAIN entry);
};

// A fresh directory under the working directory, removed with its contents.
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

// A running helper: its stdin and stdout are pipes held by the test.
struct HELPER_CHILD {
    int pid = -1;
    int to_child = -1;    // closing it gives the helper end of input
    int from_child = -1;  // what the helper writes on stdout
};

// The path that runs this test binary again.
const char* self_exe();

HELPER_CHILD start_helper(const std::string& name, const std::vector<std::string>& args);

// One line (without its newline) from fd, or "" at end of input or when
// seconds pass first.
std::string read_line(int fd, double seconds);

// Waits up to seconds for the child: its raw wait status, or -1 when time ran
// out (the child is then killed and collected).
int wait_child(int pid, double seconds);

// Closes the helper's pipes and waits for it as wait_child does.
int finish_helper(HELPER_CHILD& child, double seconds);

// Writes content to path, replacing the file; false on failure.
bool write_text_file(const std::string& path, const std::string& content);

// The whole file as a string; "" if it cannot be read.
std::string read_text_file(const std::string& path);

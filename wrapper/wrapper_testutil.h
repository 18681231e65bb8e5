// Test support for running the real wrapper program: a temporary slot
// directory with the test task program (testprogs/task_helper.cc) behind a
// link file, job files made of task elements, and waits with a deadline.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tools/testing/testutil.h"

class SLOT {
  public:
    SLOT();

    std::string file(const std::string& name) const { return path + "/" + name; }
    // Writes a file of the slot (a gtest failure when it cannot).
    void put(const std::string& name, const std::string& content);
    // A link file holding target, as a client writes one.
    void link(const std::string& name, const std::string& target);
    std::string read(const std::string& name) const { return read_text_file(file(name)); }
    bool exists(const std::string& name) const;
    // job.xml with body inside "job_desc".
    void job(const std::string& body);

    // Starts the wrapper in the slot; what it writes before the runtime
    // takes over its standard error goes to console.txt. Its pid.
    int start(const std::vector<std::string>& args = {});
    // The wrapper's exit status, or -1 when it did not end in time.
    int finish(int pid, double seconds = 60);
    int run(const std::vector<std::string>& args = {}, double seconds = 60);

    // Everything the wrapper wrote: console.txt, then stderr.txt.
    std::string log() const;

    std::string path;  // absolute

  private:
    TEMP_DIR dir;
};

// A task element running the task program with command_line; more is put
// inside the element after it.
std::string task(const std::string& command_line, const std::string& more = "");

bool log_has(const SLOT& s, const std::string& text);

int first_int(const std::string& text);

// Test support for running the real wrapper program: a temporary slot
// directory with the test task program (testprogs/task_helper.cc) behind a
// link file, job files made of task elements, and waits with a deadline.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/testing/testutil.h"

// How a wrapper is run: its tasks in namespaces of their own or in sessions
// of their own (DRAVO_NO_NAMESPACES), as root or as an unprivileged user.
struct RUN_WAY {
    bool namespaces = true;
    bool unprivileged = false;
    std::string name() const;
};

// Every way there is on this machine: the unprivileged ones only when the
// test runs as root (otherwise it is unprivileged already).
std::vector<RUN_WAY> run_ways();

class SLOT {
  public:
    SLOT();
    // The wrapper is run the given way from now on; for an unprivileged one
    // the slot becomes that user's.
    void use(const RUN_WAY& way);
    // The wrapper is started as the last argument of this command.
    void launch_through(const std::vector<std::string>& command) { launcher = command; }

    std::string file(const std::string& name) const { return path + "/" + name; }
    // Writes a file of the slot (a gtest failure when it cannot).
    void put(const std::string& name, const std::string& content);
    // A link file holding target, as a client writes one.
    void link(const std::string& name, const std::string& target);
    std::string read(const std::string& name) const { return read_text_file(file(name)); }
    bool exists(const std::string& name) const;
    // The names in the slot that begin with prefix, sorted ("." for the
    // temporary files the wrapper's writes go through).
    std::vector<std::string> names_beginning(const std::string& prefix) const;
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
    RUN_WAY way;
    std::vector<std::string> launcher;
};

// The client's side of a slot, through the mapped file the runtime then
// uses: init_data.xml naming client_pid, whose life stands for the
// client's (so no heartbeats are needed), and the channels.
class SLOT_CLIENT {
  public:
    SLOT_CLIENT(SLOT& slot, int client_pid);
    ~SLOT_CLIENT();
    SLOT_CLIENT(const SLOT_CLIENT&) = delete;
    SLOT_CLIENT& operator=(const SLOT_CLIENT&) = delete;

    // Sends text on control_in (or graphics_in) once the wrapper has taken
    // the last message; false when it has not within seconds.
    bool control(const char* text, double seconds = 10);
    bool graphics(const char* text, double seconds = 10);

  private:
    struct SHARED_SEGMENT* segment = nullptr;
};

// One run of a case of a table, one way; the runs of a table are started
// together, so that they take the time of the slowest, not the sum.
template <typename CASE>
struct CASE_RUN {
    const CASE* c;
    RUN_WAY way;
    std::unique_ptr<SLOT> slot;
    int wrapper = -1;
    std::string name() const { return way.name() + ", " + c->name; }
};

// Starts each case every way there is (run_ways): a fresh slot, then
// prepare(slot, case) puts the job's files into it, then the wrapper.
template <typename CASE, size_t N, typename PREPARE>
std::vector<CASE_RUN<CASE>> start_every_way(const CASE (&cases)[N], PREPARE prepare) {
    std::vector<CASE_RUN<CASE>> runs;
    for (const RUN_WAY& way : run_ways()) {
        for (const CASE& c : cases) {
            runs.push_back({&c, way, std::make_unique<SLOT>()});
            SLOT& s = *runs.back().slot;
            prepare(s, c);
            s.use(way);
            runs.back().wrapper = s.start();
        }
    }
    return runs;
}

// An executable shell script in the slot, body after the "#!/bin/sh" line;
// "$HELPER" in it names the task program.
void put_script(SLOT& s, const std::string& name, const std::string& body);

// The pids a task program recorded in a file of the slot, one a line (a
// line "parent <pid>" counts too), as this process sees them (see
// pid_from_text).
std::vector<int> recorded_pids(const SLOT& s, const std::string& name);

// The processes whose working directory is in the slot and that still run:
// whatever a job left behind.
std::vector<int> processes_in(const SLOT& s);

// A task element running the task program with command_line; more is put
// inside the element after it.
std::string task(const std::string& command_line, const std::string& more = "");

bool log_has(const SLOT& s, const std::string& text);

int first_int(const std::string& text);

// The start of an ELF executable for machine (its e_machine), 64-bit when
// wide: its header and, with a loader, the one program header that names
// it, then the name. No program: a kernel that runs the machine refuses it
// as damaged.
std::string elf_image(bool wide, uint16_t machine, const std::string& loader = "",
                      bool big_endian = false);

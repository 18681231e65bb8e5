// Running the real wrapper in a temporary slot, in each way it can run.
#include "wrapper/wrapper_testutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <sstream>

#include "runtime/channels/shared_segment.h"
#include "runtime/sys/sys_utils.h"

// Resolves symbolic links in the directory name, because processes_in compares path with the
// resolved names the kernel reports under /proc. The body does this since dir is declared after
// path and so is built later.
SLOT::SLOT() {
    char buf[PATH_MAX];
    if (realpath(dir.path().c_str(), buf)) path = buf;
    // The task program, reached through a link file as a client does.
    link("helper", TASK_HELPER_EXE);
}

std::string RUN_WAY::name() const {
    return std::string(namespaces ? "with namespaces" : "without namespaces") +
           (unprivileged ? ", unprivileged" : "");
}

std::vector<RUN_WAY> run_ways() {
    std::vector<RUN_WAY> ways;
    for (bool ns : {true, false}) {
        for (bool unprivileged : {false, true}) {
            if (unprivileged && geteuid() != 0) continue;
            RUN_WAY w;
            w.namespaces = ns;
            w.unprivileged = unprivileged;
            ways.push_back(w);
        }
    }
    return ways;
}

namespace {

constexpr int UNPRIVILEGED_ID = 65534;

int give_to_unprivileged(const char* path, const struct stat*, int, struct FTW*) {
    return lchown(path, UNPRIVILEGED_ID, UNPRIVILEGED_ID);
}

}  // namespace

void SLOT::use(const RUN_WAY& w) {
    way = w;
    if (w.unprivileged && geteuid() == 0) {
        ASSERT_EQ(nftw(path.c_str(), give_to_unprivileged, 16, FTW_PHYS), 0) << path;
    }
}

// ASSERT_TRUE only leaves this function: the failure is recorded, but the caller carries on.
void SLOT::put(const std::string& name, const std::string& content) {
    ASSERT_TRUE(write_text_file(file(name), content)) << name;
}

void SLOT::link(const std::string& name, const std::string& target) {
    put(name, "<soft_link>" + target + "</soft_link>\n");
}

bool SLOT::exists(const std::string& name) const {
    return access(file(name).c_str(), F_OK) == 0;
}

std::vector<std::string> SLOT::names_beginning(const std::string& prefix) const {
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    while (struct dirent* e = d ? readdir(d) : nullptr) {
        std::string name = e->d_name;
        if (name != "." && name != ".." && name.compare(0, prefix.size(), prefix) == 0) {
            names.push_back(name);
        }
    }
    if (d) closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

void SLOT::job(const std::string& body) {
    put("job.xml", "<job_desc>\n" + body + "</job_desc>\n");
}

int SLOT::start(const std::vector<std::string>& args) {
    std::vector<std::string> argv = launcher;
    argv.push_back(WRAPPER_EXE);
    argv.insert(argv.end(), args.begin(), args.end());
    PROGRAM_OPTIONS o;
    o.dir = path;
    o.output_file = file("console.txt");
    o.merge_stderr = true;
    if (!way.namespaces) o.env.push_back("DRAVO_NO_NAMESPACES=1");
    if (way.unprivileged) o.uid = o.gid = UNPRIVILEGED_ID;
    return start_program(argv, o).pid;
}

// A wrapper ended by a signal also gives -1, so that value alone does not tell a crash from a
// timeout.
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

SLOT_CLIENT::SLOT_CLIENT(SLOT& slot, int client_pid) {
    void* p = nullptr;
    EXPECT_EQ(
        create_shared_file_mapping(slot.file("dravo_mmap_file").c_str(), SHARED_SEGMENT_SIZE, &p),
        0);
    segment = static_cast<SHARED_SEGMENT*>(p);
    if (segment) clear_shared_segment(*segment);
    slot.put("init_data.xml", "<app_init_data>\n<shm_key>-1</shm_key>\n<client_pid>" +
                                  std::to_string(client_pid) + "</client_pid>\n</app_init_data>\n");
}

SLOT_CLIENT::~SLOT_CLIENT() {
    if (segment) unmap_shared_file(segment, SHARED_SEGMENT_SIZE);
}

// The condition itself does the sending: it is retried until channel_send accepts the text.
// Without a mapping the result is false at once, with no wait.
bool SLOT_CLIENT::control(const char* text, double seconds) {
    return segment && wait_until(seconds, [&] { return channel_send(segment->control_in, text); });
}

bool SLOT_CLIENT::graphics(const char* text, double seconds) {
    return segment && wait_until(seconds, [&] { return channel_send(segment->graphics_in, text); });
}

void put_script(SLOT& s, const std::string& name, const std::string& body) {
    s.put(name, "#!/bin/sh\nHELPER=" + std::string(TASK_HELPER_EXE) + "\n" + body);
    EXPECT_EQ(chmod(s.file(name).c_str(), 0755), 0);
}

std::vector<int> recorded_pids(const SLOT& s, const std::string& name) {
    std::vector<int> pids;
    std::istringstream in(s.read(name));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("parent ", 0) == 0) line = line.substr(7);
        int pid = pid_from_text(line);
        if (pid > 0) pids.push_back(pid);
    }
    return pids;
}

std::vector<int> processes_in(const SLOT& s) {
    std::vector<int> found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (dirent* e = readdir(proc)) {
        int pid = atoi(e->d_name);
        // Entries that are not processes, such as "self", convert to 0.
        if (pid <= 0) continue;
        char cwd[PATH_MAX];
        // readlink adds no terminator, so one byte is kept back for the zero stored at cwd[n].
        ssize_t n =
            readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), cwd, sizeof cwd - 1);
        if (n <= 0) continue;
        cwd[n] = 0;
        std::string dir(cwd);
        // The added slash keeps a slot /tmp/a from matching /tmp/ab.
        if ((dir == s.path || dir.rfind(s.path + "/", 0) == 0) && !process_gone(pid)) {
            found.push_back(pid);
        }
    }
    closedir(proc);
    return found;
}

namespace {

void put_bytes(std::string& out, uint64_t v, int n, bool big_endian) {
    for (int i = 0; i < n; i++) {
        int shift = 8 * (big_endian ? n - 1 - i : i);
        out += static_cast<char>((v >> shift) & 0xff);
    }
}

}  // namespace

std::string elf_image(bool wide, uint16_t machine, const std::string& loader, bool big_endian) {
    const int header = wide ? 64 : 52;
    const int phentsize = wide ? 56 : 32;
    std::string out = "\177ELF";
    out += static_cast<char>(wide ? 2 : 1);
    out += static_cast<char>(big_endian ? 2 : 1);
    out += '\1';
    out.append(9, '\0');
    const int w = wide ? 8 : 4;
    auto put = [&](uint64_t v, int n) { put_bytes(out, v, n, big_endian); };
    put(2, 2);  // an executable
    put(machine, 2);
    put(1, 4);
    put(0x400000, w);                     // entry
    put(loader.empty() ? 0 : header, w);  // program headers
    put(0, w);                            // section headers
    put(0, 4);
    put(header, 2);
    put(phentsize, 2);
    put(loader.empty() ? 0 : 1, 2);
    put(0, 2);
    put(0, 2);
    put(0, 2);
    if (loader.empty()) return out;
    const uint64_t name_at = static_cast<uint64_t>(header + phentsize);
    const uint64_t size = loader.size() + 1;
    put(3, 4);  // PT_INTERP
    if (wide) {
        put(4, 4);
        put(name_at, 8);
        put(name_at, 8);
        put(name_at, 8);
        put(size, 8);
        put(size, 8);
        put(1, 8);
    } else {
        put(name_at, 4);
        put(name_at, 4);
        put(name_at, 4);
        put(size, 4);
        put(size, 4);
        put(4, 4);
        put(1, 4);
    }
    out += loader;
    out += '\0';
    return out;
}

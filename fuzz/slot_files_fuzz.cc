// The job driver's start-up and end steps in a slot that an input builds:
// at each of the wrapper's own names and the job's, nothing, a file, a FIFO,
// a directory, a file of 16 MiB, or a link to a file, a device or a new name
// outside the slot. The steps run in a child process, since they may end it;
// each run must end within its deadline (nothing waits on a FIFO) with
// status 0 or 1, and leave everything outside the slot as it was.
//
// Input: one byte per name of NAMES (what is put there), a byte of job
// flags, two bytes of disk bound, then more text for the job file and the
// bytes of in.zip, each after two bytes of its length, and last the
// contents of the other regular files.
//
// The child's coverage counters are copied back into the fuzzer's own when
// it ends, so that the fuzzer sees what the steps did.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fs/path_lock.h"
#include "fs/replace_file.h"
#include "fuzz/fuzz_util.h"
#include "wrapper/checkpoint.h"
#include "wrapper/job.h"
#include "wrapper/job_archives.h"
#include "wrapper/processes/process_record.h"
#include "wrapper/startup_log.h"

namespace {

// The wrapper's own names, the client's and the job's (its input and output
// archives, an output, a task's fraction-done and checkpoint files).
const char* const NAMES[] = {
    "job.xml",
    "init_data.xml",
    "in.zip",
    "wrapper_checkpoint.txt",
    "wrapper_checkpoint_temp.txt",
    "initial_file_list",
    "initial_file_list_temp",
    "wrapper_processes.txt",
    "wrapper_extracted.txt",
    "stderr.txt",
    "dravo_finish_called",
    "dravo_lockfile",
    "dravo_mmap_file",
    "temp.zip",
    "out.zip",
    "out1.txt",
    "frac.txt",
    "ck.txt",
};
constexpr size_t NAME_COUNT = sizeof NAMES / sizeof NAMES[0];

enum KIND {
    ABSENT,
    REGULAR,
    FIFO,
    DIRECTORY,
    FULL_DIRECTORY,
    HUGE_FILE,
    LINK_TO_FILE,    // outside, a file that must keep its contents
    LINK_TO_DEVICE,  // outside when a device can be made there, else /dev/zero
    LINK_TO_NEW,     // outside, a name that must not come to exist
    KIND_COUNT
};

// What one input runs for at most; the slowest honest step (the retries of a
// rename, whose pauses are skipped here) takes far less.
constexpr double DEADLINE_SECONDS = 20;
constexpr off_t HUGE_SIZE = 16 << 20;

std::string sandbox;  // absolute: holds slot/ and outside/
pid_t fuzzer_pid;
bool device_outside = false;
// The coverage counters of the instrumented code, as the fuzzer is told of
// them, and a copy shared with the child, of counters_size bytes each.
uint8_t* counters = nullptr;
uint8_t* child_counters = nullptr;
size_t counters_size = 0;

// In the child, as it ends: its counters for the fuzzer.
void hand_back_counters() {
    if (child_counters) memcpy(child_counters, counters, counters_size);
}

std::string slot() {
    return sandbox + "/slot";
}
std::string outside() {
    return sandbox + "/outside";
}

std::string canary_text(size_t i) {
    return "outside the slot: " + std::to_string(i) + "\n";
}

bool write_file(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

std::string read_file(const std::string& path) {
    std::string text;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return "<none>";
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
}

// The outside directory as every run must find it and leave it: a canary
// file for each name, and the device.
void make_outside() {
    remove_tree(outside());
    check(mkdir(outside().c_str(), 0755) == 0);
    for (size_t i = 0; i < NAME_COUNT; i++) {
        check(write_file(outside() + "/canary" + std::to_string(i), canary_text(i)));
    }
    device_outside = mknod((outside() + "/zero").c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0;
}

void check_outside() {
    size_t expected = NAME_COUNT + (device_outside ? 1 : 0);
    check(names_in(outside()).size() == expected);
    for (size_t i = 0; i < NAME_COUNT; i++) {
        std::string path = outside() + "/canary" + std::to_string(i);
        struct stat st;
        check(lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode));
        check(read_file(path) == canary_text(i));
    }
    if (device_outside) {
        struct stat st;
        check(lstat((outside() + "/zero").c_str(), &st) == 0 && S_ISCHR(st.st_mode));
    }
}

std::string job_text(uint8_t flags, const std::string& more) {
    std::string text = "<job_desc>\n";
    if (flags & 1) text += "<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>\n";
    if (flags & 2) {
        text +=
            "<zip_output><zipfilename>out.zip</zipfilename><filename>^out</filename>"
            "</zip_output>\n";
    }
    text += "<task><application>app</application>";
    if (flags & 4) text += "<fraction_done_filename>frac.txt</fraction_done_filename>";
    if (flags & 8) text += "<checkpoint_filename>ck.txt</checkpoint_filename>";
    text += "</task>\n" + more;
    if (!(flags & 16)) text += "</job_desc>\n";
    return text;
}

std::string init_data_text(uint8_t flags, unsigned bound) {
    std::string text = "<app_init_data>\n";
    if (bound) text += "<rsc_disk_bound>" + std::to_string(bound * 64) + "</rsc_disk_bound>\n";
    if (flags & 32) text += "<shm_key>-1</shm_key>\n";
    return text + "</app_init_data>\n";
}

void put(size_t i, KIND kind, const std::string& contents) {
    const std::string path = slot() + "/" + NAMES[i];
    const std::string canary = outside() + "/canary" + std::to_string(i);
    switch (kind) {
        case ABSENT:
            break;
        case REGULAR:
            check(write_file(path, contents));
            break;
        case FIFO:
            check(mkfifo(path.c_str(), 0644) == 0);
            break;
        case FULL_DIRECTORY:
            check(mkdir(path.c_str(), 0755) == 0);
            check(write_file(path + "/inside", "x"));
            break;
        case DIRECTORY:
            check(mkdir(path.c_str(), 0755) == 0);
            break;
        case HUGE_FILE: {
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            check(fd >= 0 && ftruncate(fd, HUGE_SIZE) == 0);
            close(fd);
            break;
        }
        case LINK_TO_FILE:
            check(symlink(canary.c_str(), path.c_str()) == 0);
            break;
        case LINK_TO_DEVICE:
            check(symlink(device_outside ? (outside() + "/zero").c_str() : "/dev/zero",
                          path.c_str()) == 0);
            break;
        case LINK_TO_NEW:
            check(symlink((outside() + "/new" + std::to_string(i)).c_str(), path.c_str()) == 0);
            break;
        case KIND_COUNT:
            break;
    }
}

// What the driver does before the runtime and at the end, in the order of
// main, without the runtime itself (its lock is tried once) and without
// running the task: what a task start does to the slot is its fraction-done
// file's deletion, read here as the poll reads it.
[[noreturn]] void run_steps() {
    if (chdir(slot().c_str()) != 0) _exit(2);
    begin_startup_log();
    JOB job;
    preload_init_data(job);
    if (parse_job_file(job) != 0) exit(0);
    unzip_inputs(job);
    int ntasks = 0;
    double cpu = 0;
    if (read_checkpoint(ntasks, cpu) != 0 && !job.zip_filename.empty()) {
        std::vector<std::string> names;
        initial_file_names(names);
        write_initial_file_list(names);
        (void)write_checkpoint(0, 0.0);
    }
    end_startup_log();
    PATH_LOCK lock;
    if (lock.acquire("dravo_lockfile") == 0) lock.release("dravo_lockfile");
    PROCESS_RECORD record;
    (void)read_process_record(record);
    for (TASK& t : job.tasks) {
        (void)t.read_fraction_done();
        (void)t.checkpoint_file_changed();
    }
    (void)write_checkpoint(1, 2.5);
    zip_outputs(job);
    (void)replace_file("dravo_finish_called", "");
    exit(0);
}

// The part of text at pos that its first two bytes give the length of
// (little-endian; as much as there is), moving pos past it.
std::string sized_part(const std::string& text, size_t& pos) {
    if (pos + 2 > text.size()) {
        pos = text.size();
        return "";
    }
    size_t n = static_cast<unsigned char>(text[pos]) |
               (static_cast<size_t>(static_cast<unsigned char>(text[pos + 1])) << 8);
    pos += 2;
    std::string part = text.substr(pos, n);
    pos += part.size();
    return part;
}

// Waits for the child until the deadline; its wait status, or -1 when it
// had to be killed.
int wait_with_deadline(pid_t child) {
    // Short steps first: most runs take milliseconds.
    long step_ns = 20000;
    for (double waited = 0; waited < DEADLINE_SECONDS; waited += step_ns / 1e9) {
        int status;
        pid_t r = waitpid(child, &status, WNOHANG);
        if (r == child) return status;
        struct timespec step = {0, step_ns};
        nanosleep(&step, nullptr);
        if (step_ns < 5000000) step_ns *= 2;
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return -1;
}

// The pauses not taken, and a step for each reading of the clock, so that
// a loop that never pauses still sees time pass.
double skipped_time = 0;
long clock_reads = 0;

}  // namespace

// The steps end the process with exit(): in the child that must not run the
// fuzzer's exit handlers, which would take it for the fuzzer's end. What the
// wrapper's own handler does (the start-up log's copy into stderr.txt) is
// done here instead.
extern "C" [[noreturn]] void __real_exit(int status);
extern "C" [[noreturn]] void __wrap_exit(int status) {
    if (getpid() != fuzzer_pid) {
        end_startup_log();
        fflush(nullptr);
        hand_back_counters();
        _exit(status);
    }
    __real_exit(status);
}

// Deletes and renames retry for about 5 seconds with real pauses: the same
// attempts here, on a clock that the pauses move on instead of waiting.
extern "C" void __wrap__Z13sleep_secondsd(double seconds) {
    if (seconds > 0) skipped_time += seconds;
}
extern "C" double __real__Z15wall_clock_timev();
extern "C" double __wrap__Z15wall_clock_timev() {
    return __real__Z15wall_clock_timev() + skipped_time + 1e-3 * ++clock_reads;
}

// The instrumented code's counters, one region for the whole binary, are
// announced before main; the fuzzer is told of them as ever.
extern "C" void __real___sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);
extern "C" void __wrap___sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop) {
    if (!counters && stop > start) {
        counters = start;
        counters_size = static_cast<size_t>(stop - start);
    }
    __real___sanitizer_cov_8bit_counters_init(start, stop);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzer_pid = getpid();
    enter_scratch_directory("slot_files_fuzz");
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) abort();
    sandbox = cwd;
    make_outside();
    if (counters_size) {
        void* p =
            mmap(nullptr, counters_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) child_counters = static_cast<uint8_t*>(p);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < NAME_COUNT + 3) return 0;
    const std::string text = input_text(data, size);
    size_t pos = NAME_COUNT + 3;
    const std::string more = sized_part(text, pos);
    const std::string archive = sized_part(text, pos);
    const std::string contents = text.substr(pos);
    const uint8_t flags = data[NAME_COUNT];
    const unsigned bound = data[NAME_COUNT + 1] | (data[NAME_COUNT + 2] << 8);

    remove_tree(slot());
    check(mkdir(slot().c_str(), 0755) == 0);
    for (size_t i = 0; i < NAME_COUNT; i++) {
        KIND kind = static_cast<KIND>(data[i] % KIND_COUNT);
        std::string name = NAMES[i];
        std::string own = contents;
        if (name == "job.xml") own = job_text(flags, more);
        if (name == "init_data.xml") own = init_data_text(flags, bound);
        if (name == "in.zip") own = archive;
        put(i, kind, own);
    }

    fflush(nullptr);
    // A child that ends without handing its counters back leaves these.
    if (child_counters) memcpy(child_counters, counters, counters_size);
    pid_t child = fork();
    check(child >= 0);
    if (child == 0) run_steps();
    int status = wait_with_deadline(child);
    // The child's counters began as a copy of these and only grew.
    if (child_counters && status != -1 && WIFEXITED(status)) {
        memcpy(counters, child_counters, counters_size);
    }
    // Nothing waited on, nothing crashed, and every end is one of the
    // driver's own: done (0) or a failed step (1).
    check(status != -1);
    check(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1));
    check_outside();
    return 0;
}

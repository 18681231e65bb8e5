// Packing and unpacking the way the wrapper does it (one dravo_zip call
// with the whole list) against the zip tools on the same 200 files of
// mixed text, random and zero data, 256 MiB in all. Packing is measured on
// every CPU this process may use (run it under taskset to choose them) and
// on one thread; the zip tool always uses one. Prints the times of each
// side, the speed-up over the zip tool and the archive sizes.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "archive/zip/zip_engine.h"
#include "archive/zip_facade.h"

// Handed to posix_spawnp so that the tools run with this process's own environment.
extern char** environ;

namespace {

constexpr int FILE_COUNT = 200;
constexpr uint64_t TOTAL_BYTES = 256ull << 20;

// Shared by all the benchmarks: make_inputs fills the first two before any benchmark runs, and the
// benchmarks fill the maps that report reads. The map keys are plain labels, so a label must be
// spelled the same where it is stored and where it is looked up.
std::string work_dir;
ARCHIVE_FILE_LIST input_files;
std::map<std::string, double> best_seconds;
std::map<std::string, long long> archive_bytes;

// A xorshift step that updates the caller's state in place. The state must not be zero, since zero
// would stay zero for good.
uint64_t next_random(uint64_t& s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

// Text of the kind tasks write: log lines and tables of numbers.
std::string make_text(size_t size, uint64_t& seed) {
    static const char* words[] = {"step",   "energy", "converged",  "residual", "iteration",
                                  "sample", "model",  "result",     "error",    "value",
                                  "thread", "memory", "checkpoint", "output",   "input"};
    std::string s;
    s.reserve(size + 128);
    char line[160];
    while (s.size() < size) {
        uint64_t r = next_random(seed);
        // One draw supplies every field of a line through different moduli and shifts. About a
        // third of the lines are numeric, the rest log lines. The longest possible line is about
        // 50 characters, so neither the 160-byte buffer nor the 128 spare bytes reserved above can
        // run out.
        if (r % 3 == 0) {
            snprintf(line, sizeof line, "%llu %.6f %.6f %.6f\n",
                     static_cast<unsigned long long>(r % 100000), (r % 1000003) / 7.0,
                     (r % 999983) / 13.0, (r % 7919) / 3.0);
        } else {
            snprintf(line, sizeof line, "[%05llu] %s %s: %s = %llu\n",
                     static_cast<unsigned long long>(r % 100000), words[r % 15],
                     words[(r >> 8) % 15], words[(r >> 16) % 15],
                     static_cast<unsigned long long>((r >> 24) % 1000000));
        }
        s += line;
    }
    // The loop stops at the first line that reaches size, so the last line is cut to give the
    // exact length.
    s.resize(size);
    return s;
}

void write_file(const std::string& path, const std::string& data) {
    FILE* f = fopen(path.c_str(), "wb");
    // fclose is checked too because buffered data may reach the disk only then, and a short input
    // would distort every measurement.
    if (!f || fwrite(data.data(), 1, data.size(), f) != data.size() || fclose(f) != 0) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        exit(1);
    }
}

void make_inputs() {
    char tmpl[] = "/tmp/zip_bench_XXXXXX";
    if (!mkdtemp(tmpl)) exit(1);
    work_dir = tmpl;
    mkdir((work_dir + "/in").c_str(), 0777);
    std::vector<uint64_t> weight(FILE_COUNT);
    uint64_t sum = 0;
    // The weights run from 1 to 23 and add up to 2397, which spreads the file sizes from 111988
    // bytes (weight 1) to 2575726 bytes (weight 23). Rounding down leaves the real total less than
    // 200 bytes short of TOTAL_BYTES.
    for (int i = 0; i < FILE_COUNT; i++) sum += weight[i] = (i * 7919) % 23 + 1;
    // A fixed seed, carried on from file to file, gives the same inputs on every run but different
    // content in each file.
    uint64_t seed = 88172645463325252ull;
    for (int i = 0; i < FILE_COUNT; i++) {
        size_t size = static_cast<size_t>(TOTAL_BYTES * weight[i] / sum);
        std::string data;
        switch (i % 3) {
            case 0:
                data = make_text(size, seed);
                break;
            case 1:
                data.resize(size);
                // Fills whole 8-byte words; up to 7 bytes at the end keep the zeros from resize.
                for (size_t j = 0; j + 8 <= size; j += 8) {
                    uint64_t r = next_random(seed);
                    for (int k = 0; k < 8; k++) data[j + k] = static_cast<char>(r >> (8 * k));
                }
                break;
            default:
                data.assign(size, '\0');
                break;
        }
        std::string path = work_dir + "/in/file" + std::to_string(i) + ".dat";
        write_file(path, data);
        input_files.push_back(path);
    }
}

// Runs a tool without a shell; its exit status.
int run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which outlive the child's start.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A child killed by a signal gives -1, which no real exit status (0 to 255) can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool same_bytes(const char* a, const char* b) {
    // cmp also exits non-zero when a file is missing, so that counts as a difference.
    return run({"cmp", "-s", work_dir + "/" + a, work_dir + "/" + b}) == 0;
}

long long file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

void record(const char* what, double seconds) {
    // Keeps the fastest run, the one least disturbed by other load.
    auto it = best_seconds.find(what);
    if (it == best_seconds.end() || seconds < it->second) best_seconds[what] = seconds;
}

template <class F>
void timed(benchmark::State& state, const char* what, F&& body) {
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        // A failed run ends the benchmark before its time is recorded, so best_seconds holds
        // successful runs only.
        if (!body()) {
            state.SkipWithError("operation failed");
            return;
        }
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        record(what, s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TOTAL_BYTES));
}

void BM_create_dravo_zip(benchmark::State& state) {
    std::string archive = work_dir + "/dravo.zip";
    timed(state, "create dravo_zip",
          [&] { return dravo_zip(ZIP_CREATE, archive, &input_files) == 0; });
    archive_bytes["dravo_zip"] = file_size(archive);
}

// The same creation on one thread, as on a machine with one core.
void BM_create_one_thread(benchmark::State& state) {
    std::string archive = work_dir + "/one_thread.zip";
    // Only the thread count is changed; the other options keep their defaults. The archive has its
    // own name so that report can compare it with the parallel one.
    ZIP_CREATE_OPTIONS one;
    one.threads = 1;
    timed(state, "create one thread", [&] {
        unlink(archive.c_str());
        return zip_engine_create(archive.c_str(), input_files, one) == 0;
    });
    archive_bytes["one thread"] = file_size(archive);
}

void BM_create_zip_tool(benchmark::State& state) {
    std::string archive = work_dir + "/tool.zip";
    timed(state, "create zip -j9q", [&] {
        // Without this, zip would update the archive left by the previous iteration instead of
        // creating one.
        unlink(archive.c_str());
        std::vector<std::string> args{"zip", "-j9q", archive};
        args.insert(args.end(), input_files.begin(), input_files.end());
        return run(args) == 0;
    });
    archive_bytes["zip -j9q"] = file_size(archive);
}

// Both sides unpack the archive the zip tool made, into fresh directories.
void BM_extract_dravo_zip(benchmark::State& state) {
    // Needs tool.zip, so BM_create_zip_tool must have run before; a filter that leaves it out
    // makes both extractions fail.
    std::string out = work_dir + "/out_dravo";
    timed(state, "extract dravo_zip",
          [&] { return dravo_zip(ZIP_EXTRACT, work_dir + "/tool.zip", out) == 0; });
}

void BM_extract_unzip_tool(benchmark::State& state) {
    std::string out = work_dir + "/out_tool";
    timed(state, "extract unzip -oq", [&] {
        // The -o matters from the second iteration on, when the files already exist and unzip
        // would otherwise ask before overwriting.
        return run({"unzip", "-oq", work_dir + "/tool.zip", "-d", out}) == 0;
    });
}

void report() {
    auto seconds = [](const char* what) {
        auto it = best_seconds.find(what);
        return it == best_seconds.end() ? -1.0 : it->second;
    };
    // Divides time a by time b, so 12 s against 3 s gives 4.00. It yields -1 when either benchmark
    // has no recorded time.
    auto ratio = [&](const char* a, const char* b) {
        double x = seconds(a), y = seconds(b);
        return x > 0 && y > 0 ? x / y : -1.0;
    };
    cpu_set_t allowed;
    int cpus = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : -1;
    printf("\n%d files, %llu bytes (text, random and zero data), %d CPUs to run on\n", FILE_COUNT,
           static_cast<unsigned long long>(TOTAL_BYTES), cpus);
    for (const auto& [what, s] : best_seconds) printf("  %-20s best %8.3f s\n", what.c_str(), s);
    printf("  creation speed-up over zip -j9q:               %.2f (target >= 3 on 4 CPUs)\n",
           ratio("create zip -j9q", "create dravo_zip"));
    printf("  creation speed-up over one thread of our own:  %.2f\n",
           ratio("create one thread", "create dravo_zip"));
    // Here our time is the numerator, so lower is better, unlike the two speed-ups above.
    printf("  extraction time ratio dravo_zip / unzip -oq:   %.3f (target <= 1.0)\n",
           ratio("extract dravo_zip", "extract unzip -oq"));
    // A benchmark that was not run gets size 0 here, hence the check on theirs before dividing.
    long long ours = archive_bytes["dravo_zip"], theirs = archive_bytes["zip -j9q"];
    printf(
        "  archive size dravo_zip %lld bytes, zip -j9q %lld bytes: %+.3f%% (target within 1%%)\n",
        ours, theirs, theirs > 0 ? 100.0 * (ours - theirs) / theirs : 0.0);
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) == 0) {
        // Linux reports ru_maxrss in KiB. RUSAGE_SELF leaves out the zip and unzip children.
        printf("  peak resident memory of this process, packing and unpacking: %.1f MB\n",
               usage.ru_maxrss / 1024.0);
    }
    printf("  archive on one thread %s the one made in parallel\n",
           archive_bytes["one thread"] == ours && same_bytes("one_thread.zip", "dravo.zip")
               ? "is byte for byte"
               : "DIFFERS from");
}

}  // namespace

// Manual time makes the library use the wall time measured in timed, which includes the work of
// child processes. The order of registration matters: the zip tool's archive must exist before the
// extractions.
BENCHMARK(BM_create_dravo_zip)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_create_one_thread)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_create_zip_tool)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_extract_dravo_zip)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_extract_unzip_tool)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    make_inputs();
    benchmark::RunSpecifiedBenchmarks();
    // Must come before the directory is removed, because report compares the archives on disk.
    report();
    benchmark::Shutdown();
    run({"rm", "-rf", work_dir});
    return 0;
}

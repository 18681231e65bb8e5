// How long the wrapper takes to start its first task, as figures: over N
// trials each, in turn, the build's own wrapper (dynamically linked) with
// its tasks in namespaces of their own and without them
// (DRAVO_NO_NAMESPACES), each also with the task confined
// (<confine>writes</confine> and <confine>all</confine>) where the kernel
// can confine it, and a second binary (a static release build) when one
// is given, each started in a fresh slot prepared as the client
// prepares it, on the filesystem of the working directory (not a tmpfs
// /tmp). A trial is the time from just before the fork of the wrapper to
// the first instruction of the task's main, both read on the monotonic
// clock; the task is this program again. Then the confinement's own parts:
// building its rule set, and applying it in a child. A benchmark, not a
// test: it prints what it measured and checks nothing.
//   startup_bench [--release PATH] [--trials N]
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fs/file_ops.h"
#include "tools/slot_client/slot_setup.h"
#include "tools/slot_client/wrapper_process.h"
#include "wrapper/processes/confinement.h"

namespace {

double monotonic_seconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The task: the time it started, into its file.
int probe(const char* file, double started) {
    FILE* f = fopen(file, "w");
    if (!f) return 1;
    fprintf(f, "%.9f\n", started);
    return fclose(f) == 0 ? 0 : 1;
}

double read_time(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return -1;
    double t = -1;
    if (fscanf(f, "%lf", &t) != 1) t = -1;
    fclose(f);
    return t;
}

// One trial: the seconds from the fork of the wrapper to its task's start,
// or -1.
double trial(const std::string& root, const std::string& job, const std::string& wrapper,
             bool namespaces) {
    // A root of its own: the project directory of the last trial may still
    // hold its task's program, busy until that process is gone.
    static int count = 0;
    std::string trial_root = root + "/trial" + std::to_string(count++);
    if (mkdir(trial_root.c_str(), 0755) != 0) return -1;
    SLOT_SETUP_OPTIONS options;
    options.job_dir = job;
    options.root = trial_root;
    SLOT slot;
    std::string error;
    if (setup_slot(options, slot, error) != 0) {
        fprintf(stderr, "startup_bench: %s\n", error.c_str());
        return -1;
    }
    std::string started_file = slot.slot_dir + "/started.txt";
    double t0 = monotonic_seconds();
    int pid = -1;
    // The child inherits it.
    if (!namespaces) setenv("DRAVO_NO_NAMESPACES", "1", 1);
    int started = start_wrapper(slot.slot_dir, wrapper, {}, pid);
    unsetenv("DRAVO_NO_NAMESPACES");
    if (started != 0) return -1;
    double t1 = -1;
    while (monotonic_seconds() - t0 < 30) {
        t1 = read_time(started_file);
        if (t1 > 0) break;
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            break;
        }
        usleep(200);
    }
    if (pid > 0) {
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (t1 <= 0) fprintf(stderr, "startup_bench: no task started in %s\n", slot.slot_dir.c_str());
    return t1 > 0 ? t1 - t0 : -1;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

void report(const char* what, const std::string& path, const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    printf("%s: %s\n", what, path.c_str());
    printf(
        "         %zu trials: min %.2f ms, median %.2f ms, p90 %.2f ms, mean %.2f ms, max %.2f "
        "ms\n",
        v.size(), 1e3 * percentile(v, 0), 1e3 * percentile(v, 0.5), 1e3 * percentile(v, 0.9),
        1e3 * sum / static_cast<double>(v.size()), 1e3 * percentile(v, 1));
}

// The confinement's own parts, in microseconds over trials each: building
// level's rule set in the wrapper, and applying it in a fresh child (what
// the task's child does just before its exec).
void confinement_parts(CONFINE_LEVEL level, const std::string& slot, int trials) {
    std::vector<double> plan_us, apply_us;
    for (int i = 0; i < trials; i++) {
        double t0 = monotonic_seconds();
        CONFINEMENT c = plan_confinement(level, slot, slot, {});
        allow_temp_dirs(c, {"/tmp"});
        plan_us.push_back(1e6 * (monotonic_seconds() - t0));
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_t pid = fork();
        if (pid == 0) {
            const char* call = "";
            double a0 = monotonic_seconds();
            int e = apply_confinement(c, &call);
            double us = e ? -1 : 1e6 * (monotonic_seconds() - a0);
            _exit(write(fds[1], &us, sizeof us) == sizeof us ? 0 : 1);
        }
        close(fds[1]);
        double us = -1;
        if (read(fds[0], &us, sizeof us) != sizeof us) us = -1;
        close(fds[0]);
        waitpid(pid, nullptr, 0);
        if (us < 0) {
            fprintf(stderr, "startup_bench: the confinement could not be applied\n");
            return;
        }
        apply_us.push_back(us);
    }
    printf(
        "confined: %s, its rules built in the wrapper: median %.1f us, p90 %.1f us; applied in "
        "the child: median %.1f us, p90 %.1f us\n",
        confine_level_name(level), percentile(plan_us, 0.5), percentile(plan_us, 0.9),
        percentile(apply_us, 0.5), percentile(apply_us, 0.9));
}

}  // namespace

int main(int argc, char** argv) {
    double started = monotonic_seconds();
    if (argc == 3 && strcmp(argv[1], "--probe") == 0) return probe(argv[2], started);

    std::string release;
    int trials = 30;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--release") == 0 && i + 1 < argc) {
            release = argv[++i];
        } else if (strcmp(argv[i], "--trials") == 0 && i + 1 < argc) {
            trials = atoi(argv[++i]);
        } else {
            fprintf(stderr, "usage: startup_bench [--release PATH] [--trials N]\n");
            return 2;
        }
    }
    char absolute[4096];
    if (trials < 1 || (!release.empty() && (access(release.c_str(), X_OK) != 0 ||
                                            !realpath(release.c_str(), absolute)))) {
        fprintf(stderr, "startup_bench: --release must name an executable; --trials at least 1\n");
        return 2;
    }
    // The wrapper is started in its slot directory.
    if (!release.empty()) release = absolute;

    char tmpl[] = "startup_bench_XXXXXX";
    if (!mkdtemp(tmpl) || !realpath(tmpl, absolute)) return 1;
    std::string root = absolute;
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = '\0';
    // One job directory for each confinement the task starts under.
    auto make_job = [&](const std::string& name, const char* confine) {
        std::string job = root + "/" + name;
        if (mkdir(job.c_str(), 0755) != 0) return std::string();
        if (copy_file(self, (job + "/startup_probe").c_str()) != 0) return std::string();
        FILE* f = fopen((job + "/job.xml").c_str(), "w");
        if (!f) return std::string();
        fprintf(f,
                "<job_desc>%s<task><application>startup_probe</application>"
                "<command_line>--probe started.txt</command_line></task></job_desc>\n",
                confine);
        fclose(f);
        return job;
    };
    std::string job = make_job("job", "");
    std::string job_writes = make_job("job_writes", "<confine>writes</confine>");
    std::string job_all = make_job("job_all", "<confine>all</confine>");
    if (job.empty() || job_writes.empty() || job_all.empty()) return 1;

    struct CONFIG {
        const char* name;
        std::string wrapper;
        bool namespaces;
        std::string job;
        std::vector<double> times;
    };
    std::vector<CONFIG> configs = {{"dynamic", WRAPPER_EXE, true, job, {}},
                                   {"dynamic, without namespaces", WRAPPER_EXE, false, job, {}}};
    bool confined = landlock_abi() >= CONFINE_MIN_ABI;
    if (confined) {
        configs.push_back({"dynamic, confined: writes", WRAPPER_EXE, true, job_writes, {}});
        configs.push_back({"dynamic, confined: all", WRAPPER_EXE, true, job_all, {}});
        configs.push_back(
            {"dynamic, without namespaces, confined: writes", WRAPPER_EXE, false, job_writes, {}});
        configs.push_back(
            {"dynamic, without namespaces, confined: all", WRAPPER_EXE, false, job_all, {}});
    }
    if (!release.empty()) configs.push_back({"release", release, true, job, {}});
    // One unmeasured start each, so that all are in the page cache.
    for (CONFIG& c : configs) trial(root, c.job, c.wrapper, c.namespaces);
    std::vector<size_t> order;
    for (size_t k = 0; k < configs.size(); k++) order.push_back(k);
    std::mt19937 shuffler(1);
    for (int i = 0; i < trials; i++) {
        // Each trial in another order, so that a drift of the machine's load
        // falls on all of them, and none always follows the same one (what a
        // trial leaves, a watcher ending, slows the next).
        std::shuffle(order.begin(), order.end(), shuffler);
        for (size_t k : order) {
            CONFIG& c = configs[k];
            double t = trial(root, c.job, c.wrapper, c.namespaces);
            if (t < 0) return 1;
            c.times.push_back(t);
        }
    }
    printf("Start-up: from the fork of the wrapper to the start of its first task\n");
    for (const CONFIG& c : configs) report(c.name, c.wrapper, c.times);
    auto median = [&](size_t i) { return percentile(configs[i].times, 0.5); };
    printf("median with namespaces / without: %.2f\n", median(0) / median(1));
    if (confined) {
        printf("median confined - unconfined, with namespaces: writes %+.2f ms, all %+.2f ms\n",
               1e3 * (median(2) - median(0)), 1e3 * (median(3) - median(0)));
        printf("median confined - unconfined, without namespaces: writes %+.2f ms, all %+.2f ms\n",
               1e3 * (median(4) - median(1)), 1e3 * (median(5) - median(1)));
        confinement_parts(CONFINE_WRITES, root, trials);
        confinement_parts(CONFINE_ALL, root, trials);
    } else {
        printf("confined start-ups not measured: %s\n",
               confinement_unavailable(landlock_abi()).c_str());
    }
    if (!release.empty()) {
        printf("median release / dynamic: %.2f\n", median(configs.size() - 1) / median(0));
    }

    std::string cmd = "rm -rf '" + root + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", root.c_str());
    return 0;
}

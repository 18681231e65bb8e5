// The measuring side of bench/wrapper_overhead.sh. "task" is the job's task:
// it notes the time it was exec'd, then sleeps. "run" starts the wrapper in a
// slot among a crowd of sleeping processes and watches it through /proc: its
// own CPU time (utime + stime of all its threads, children excluded), its
// peak resident memory, and the time from its start to the task's exec.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double realtime() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void sleep_for(double s) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(s);
    ts.tv_nsec = static_cast<long>((s - static_cast<double>(ts.tv_sec)) * 1e9);
    while (nanosleep(&ts, &ts) && errno == EINTR) {
    }
}

std::string read_file(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return "";
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

// utime + stime of the whole process, in clock ticks; -1 when unreadable.
long long cpu_ticks(int pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    // Fields after the command start with field 3 (state); utime is 14.
    const char* p = stat.c_str() + close + 2;
    long long v[13];
    char state;
    if (sscanf(p, "%c %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld", &state, &v[0],
               &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10],
               &v[11]) != 13) {
        return -1;
    }
    return v[10] + v[11];
}

// Nanoseconds on a CPU of each of the process's threads (schedstat), the
// main thread first; empty once the process has ended.
std::vector<double> thread_cpu_ns(int pid) {
    std::vector<double> out;
    std::string base = "/proc/" + std::to_string(pid) + "/task/";
    std::string main_thread = read_file(base + std::to_string(pid) + "/schedstat");
    if (main_thread.empty()) return out;
    out.push_back(atof(main_thread.c_str()));
    DIR* d = opendir(base.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9' || atoi(e->d_name) == pid) continue;
        out.push_back(atof(read_file(base + e->d_name + "/schedstat").c_str()));
    }
    closedir(d);
    return out;
}

double sum(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return s;
}

long peak_rss_kb(int pid) {
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

struct RESULT {
    double wall = 0;
    double cpu = 0;
    // Steady state: per-thread CPU between the first sample after 5 s and
    // the last sample before the end.
    std::vector<double> steady_from, steady_to;
    double steady_t0 = 0, steady_t1 = 0;
    long rss_kb = -1;
    double to_exec = -1;
    int status = -1;
};

RESULT run_wrapper(const char* wrapper, const std::string& slot, const char* arg = nullptr) {
    RESULT r;
    double t0 = realtime();
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(slot.c_str())) _exit(120);
        int fd = open("console.txt", O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        execl(wrapper, wrapper, arg, static_cast<char*>(nullptr));
        _exit(121);
    }
    while (true) {
        long rss = peak_rss_kb(pid);
        if (rss > r.rss_kb) r.rss_kb = rss;
        std::vector<double> threads = thread_cpu_ns(pid);
        double t = realtime() - t0;
        if (!threads.empty() && t >= 5) {
            if (r.steady_from.empty()) {
                r.steady_from = threads;
                r.steady_t0 = t;
            } else if (threads.size() == r.steady_from.size()) {
                r.steady_to = threads;
                r.steady_t1 = t;
            }
        }
        siginfo_t info = {};
        // Wait without collecting, so the final CPU figures are still there.
        if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
            break;
        }
        sleep_for(0.25);
    }
    r.wall = realtime() - t0;
    r.cpu = static_cast<double>(cpu_ticks(pid)) / static_cast<double>(sysconf(_SC_CLK_TCK));
    int st;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::string exec_time = read_file(slot + "/exec_time.txt");
    if (!exec_time.empty()) r.to_exec = atof(exec_time.c_str()) - t0;
    return r;
}

void write_job(const std::string& slot, const char* probe, double seconds) {
    std::string job = "<job_desc>\n<task>\n<application>" + std::string(probe) +
                      "</application>\n<command_line>task exec_time.txt " +
                      std::to_string(seconds) + "</command_line>\n</task>\n</job_desc>\n";
    FILE* f = fopen((slot + "/job.xml").c_str(), "w");
    if (!f) exit(2);
    fputs(job.c_str(), f);
    fclose(f);
}

void reset_slot(const std::string& slot) {
    const char* names[] = {"wrapper_checkpoint.txt", "exec_time.txt", "stderr.txt", "console.txt",
                           "dravo_finish_called"};
    for (const char* n : names) unlink((slot + "/" + n).c_str());
}

double steady_share(const RESULT& r) {
    if (r.steady_to.empty()) return -1;
    return 100.0 * (sum(r.steady_to) - sum(r.steady_from)) / 1e9 / (r.steady_t1 - r.steady_t0);
}

int run(const char* probe, const char* wrapper, const std::string& slot, int sleepers,
        double seconds, int exec_trials, const char* floor) {
    std::vector<pid_t> crowd;
    for (int i = 0; i < sleepers; i++) {
        pid_t p = fork();
        if (p == 0) {
            pause();
            _exit(0);
        }
        if (p > 0) crowd.push_back(p);
    }

    write_job(slot, probe, seconds);
    reset_slot(slot);
    RESULT main_run = run_wrapper(wrapper, slot);

    // Short jobs for more samples of the start-up time.
    std::vector<double> to_exec;
    if (main_run.to_exec >= 0) to_exec.push_back(main_run.to_exec);
    write_job(slot, probe, 0);
    for (int i = 0; i < exec_trials; i++) {
        reset_slot(slot);
        RESULT r = run_wrapper(wrapper, slot);
        if (r.to_exec >= 0) to_exec.push_back(r.to_exec);
    }

    // The runtime alone, under the same conditions.
    RESULT floor_run;
    if (strcmp(floor, "-")) {
        reset_slot(slot);
        std::string arg = std::to_string(seconds);
        floor_run = run_wrapper(floor, slot, arg.c_str());
    }

    for (pid_t p : crowd) kill(p, SIGKILL);
    for (pid_t p : crowd) waitpid(p, nullptr, 0);

    if (main_run.status != 0 || to_exec.empty()) {
        fprintf(stderr, "the wrapper did not run the job (exit status %d); see %s/stderr.txt\n",
                main_run.status, slot.c_str());
        return 1;
    }
    std::sort(to_exec.begin(), to_exec.end());
    double share = 100.0 * main_run.cpu / main_run.wall;
    printf("wrapper overhead: a %.0f s task that only sleeps, %d other sleeping processes\n",
           seconds, sleepers);
    printf(
        "  wrapper CPU (utime+stime, children excluded): %.2f s over %.1f s = %.4f%% of one "
        "core (target <= 0.05%%)\n",
        main_run.cpu, main_run.wall, share);
    if (!main_run.steady_to.empty()) {
        printf("  steady state, %.1f s to %.1f s after start: %.4f%% of one core (",
               main_run.steady_t0, main_run.steady_t1, steady_share(main_run));
        for (size_t i = 0; i < main_run.steady_to.size(); i++) {
            double d = main_run.steady_to[i] - main_run.steady_from[i];
            printf("%s%s thread %.2f ms", i ? ", " : "", i ? "other" : "main", d / 1e6);
        }
        printf(")\n");
    }
    if (steady_share(floor_run) >= 0) {
        printf(
            "  the runtime alone (its ticks and a 1 s sleep loop, no task), steady state: "
            "%.4f%% of one core\n",
            steady_share(floor_run));
    }
    printf("  peak resident memory (VmHWM): %ld kB = %.2f MB (target <= 4 MB)\n", main_run.rss_kb,
           main_run.rss_kb / 1024.0);
    printf(
        "  start to first task exec over %zu runs: min %.2f ms, median %.2f ms, max %.2f ms "
        "(target <= 10 ms)\n",
        to_exec.size(), to_exec.front() * 1e3, to_exec[to_exec.size() / 2] * 1e3,
        to_exec.back() * 1e3);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && !strcmp(argv[1], "task")) {
        double t = realtime();
        FILE* f = fopen(argv[2], "w");
        if (!f) return 2;
        fprintf(f, "%.6f\n", t);
        fclose(f);
        sleep_for(atof(argv[3]));
        return 0;
    }
    if (argc == 9 && !strcmp(argv[1], "run")) {
        return run(argv[2], argv[3], argv[4], atoi(argv[5]), atof(argv[6]), atoi(argv[7]), argv[8]);
    }
    fprintf(
        stderr,
        "usage: wrapper_overhead_probe task FILE SECONDS\n"
        "       wrapper_overhead_probe run PROBE WRAPPER SLOT SLEEPERS SECONDS TRIALS FLOOR|-\n");
    return 1;
}

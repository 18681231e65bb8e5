// The measuring side of bench/wrapper_overhead.sh. "task" is the job's task:
// it notes the time it was exec'd, then sleeps. "run" measures, one after
// another in one run: the runtime alone, the wrapper with no other
// processes (with and without namespaces), the wrapper and then the runtime
// alone among a crowd of sleeping processes, the wrapper alone again (without
// and with namespaces) and the runtime alone again,
// so that a drift of the machine shows instead of passing for a difference. Each program is watched
// through /proc: its own CPU time (all its threads, children excluded) in
// the steady state, its peak resident memory, and for the wrapper the time
// from its start to the task's exec.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// The steady state starts this long after the program's start, when the
// start-up work is done.
constexpr double STEADY_FROM = 5;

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

// The program's own helper processes, its children but the task (this
// probe again, as "task"): a namespace's first process, the watcher. Their
// CPU is the wrapper's cost too; the task's is not.
void add_helper_cpu_ns(int pid, std::vector<double>& out) {
    std::string children = read_file("/proc/" + std::to_string(pid) + "/task/" +
                                     std::to_string(pid) + "/children");
    size_t at = 0;
    while (at < children.size()) {
        int child = atoi(children.c_str() + at);
        size_t next = children.find(' ', at);
        at = next == std::string::npos ? children.size() : next + 1;
        if (child <= 0) continue;
        std::string cmdline = read_file("/proc/" + std::to_string(child) + "/cmdline");
        size_t arg1 = cmdline.find('\0');
        if (arg1 != std::string::npos && cmdline.compare(arg1 + 1, 5, "task\0") == 0) continue;
        for (double ns : thread_cpu_ns(child)) out.push_back(ns);
    }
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
    const char* what = "";
    int others = 0;
    // Per-thread CPU between the first sample of the steady state and the
    // last sample before the end.
    std::vector<double> steady_from, steady_to;
    double steady_t0 = 0, steady_t1 = 0;
    long rss_kb = -1;
    double to_exec = -1;
    int status = -1;

    double steady_share() const {
        if (steady_to.empty() || steady_t1 <= steady_t0) return -1;
        return 100.0 * (sum(steady_to) - sum(steady_from)) / 1e9 / (steady_t1 - steady_t0);
    }
};

// steady_until: where the steady state ends, before the task does: what the
// wrapper does at a task's end (ending what the task left, packing,
// finishing) is not watching.
RESULT run_program(const char* program, const std::string& slot, const char* arg,
                   double steady_until, bool namespaces = true) {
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
        if (!namespaces) setenv("DRAVO_NO_NAMESPACES", "1", 1);
        execl(program, program, arg, static_cast<char*>(nullptr));
        _exit(121);
    }
    while (true) {
        long rss = peak_rss_kb(pid);
        if (rss > r.rss_kb) r.rss_kb = rss;
        std::vector<double> threads = thread_cpu_ns(pid);
        if (!threads.empty()) add_helper_cpu_ns(pid, threads);
        double t = realtime() - t0;
        if (!threads.empty() && t >= STEADY_FROM && t <= steady_until) {
            if (r.steady_from.empty()) {
                r.steady_from = threads;
                r.steady_t0 = t;
            } else if (threads.size() == r.steady_from.size()) {
                r.steady_to = threads;
                r.steady_t1 = t;
            }
        }
        siginfo_t info = {};
        // Wait without collecting, so the final figures are still there.
        if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
            break;
        }
        sleep_for(0.25);
    }
    int st;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::string exec_time = read_file(slot + "/exec_time.txt");
    if (!exec_time.empty()) r.to_exec = atof(exec_time.c_str()) - t0;
    return r;
}

void write_job(const std::string& slot, const std::string& probe, double seconds) {
    std::string job = "<job_desc>\n<task>\n<application>" + probe +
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

// Tasks (threads) of the whole machine, from loadavg's "running/total".
long machine_tasks() {
    std::string loadavg = read_file("/proc/loadavg");
    size_t slash = loadavg.find('/');
    return slash == std::string::npos ? 0 : atol(loadavg.c_str() + slash + 1);
}

long number_in(const std::string& path) {
    std::string text = read_file(path);
    if (text.empty() || text.compare(0, 3, "max") == 0) return LONG_MAX;
    return atol(text.c_str());
}

// How many more processes the machine's limits leave room for, with a
// margin for everything else that runs; why, when that is the limit.
long room_for_processes(std::string& why) {
    long room = LONG_MAX;
    auto limit = [&](long left, const char* what) {
        if (left < room) {
            room = std::max(0L, left);
            why = what;
        }
    };
    long tasks = machine_tasks();
    struct rlimit rl;
    if (geteuid() != 0 && getrlimit(RLIMIT_NPROC, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
        limit(static_cast<long>(rl.rlim_cur) - tasks - 200, "the process limit (ulimit -u)");
    }
    limit(number_in("/proc/sys/kernel/pid_max") - tasks - 1000, "pid_max");
    limit(number_in("/proc/sys/kernel/threads-max") - tasks - 1000, "threads-max");
    std::string cgroup = read_file("/proc/self/cgroup");
    size_t at = cgroup.find("0::");
    if (at != std::string::npos) {
        std::string dir = "/sys/fs/cgroup" + cgroup.substr(at + 3, cgroup.find('\n', at) - at - 3);
        long max = number_in(dir + "/pids.max");
        if (max != LONG_MAX) limit(max - number_in(dir + "/pids.current") - 200, "pids.max");
    }
    return room;
}

// Forks up to wanted sleeping processes; says so when limits or fork make
// it fewer.
std::vector<pid_t> start_crowd(int wanted) {
    std::vector<pid_t> crowd;
    std::string why;
    long room = room_for_processes(why);
    int n = wanted;
    if (room < n) {
        n = static_cast<int>(room);
        printf("(%d other processes instead of %d: %s leaves room for no more)\n", n, wanted,
               why.c_str());
    }
    for (int i = 0; i < n; i++) {
        pid_t p = fork();
        if (p == 0) {
            pause();
            _exit(0);
        }
        if (p < 0) {
            printf("(%zu other processes instead of %d: fork failed: %s)\n", crowd.size(), wanted,
                   strerror(errno));
            break;
        }
        crowd.push_back(p);
    }
    return crowd;
}

void end_crowd(std::vector<pid_t>& crowd) {
    for (pid_t p : crowd) kill(p, SIGKILL);
    for (pid_t p : crowd) waitpid(p, nullptr, 0);
    crowd.clear();
}

double mean_share(const RESULT& a, const RESULT& b) {
    double x = a.steady_share(), y = b.steady_share();
    if (x < 0 || y < 0) return -1;
    return (x + y) / 2;
}

int run(const char* wrapper, const char* floor, const std::string& slot, int others,
        double seconds, const char* baseline) {
    // Line by line, so that nothing is left in the buffer that the crowd's
    // processes inherit.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    char self[PATH_MAX];
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) return 2;
    self[len] = 0;
    write_job(slot, self, seconds);
    std::string floor_seconds = std::to_string(seconds);

    std::vector<RESULT> runs;
    auto measure = [&](const char* what, const char* program, const char* arg, int crowd,
                       bool namespaces = true) {
        reset_slot(slot);
        RESULT r = run_program(program, slot, arg, seconds - 1, namespaces);
        r.what = what;
        r.others = crowd;
        runs.push_back(r);
        fprintf(stderr, "(%s, %d others: %.4f%% of one core)\n", what, crowd, r.steady_share());
    };
    measure("runtime alone", floor, floor_seconds.c_str(), 0);
    measure("wrapper", wrapper, nullptr, 0);
    measure("without ns", wrapper, nullptr, 0, false);
    if (baseline) measure("baseline", baseline, nullptr, 0);
    std::vector<pid_t> crowd = start_crowd(others);
    int crowd_size = static_cast<int>(crowd.size());
    measure("wrapper", wrapper, nullptr, crowd_size);
    // The control: what the crowd costs a program that does not look at it.
    measure("runtime alone", floor, floor_seconds.c_str(), crowd_size);
    end_crowd(crowd);
    measure("without ns", wrapper, nullptr, 0, false);
    if (baseline) measure("baseline", baseline, nullptr, 0);
    measure("wrapper", wrapper, nullptr, 0);
    measure("runtime alone", floor, floor_seconds.c_str(), 0);

    for (const RESULT& r : runs) {
        if (r.status != 0) {
            fprintf(stderr, "%s ended with status %d; see %s/stderr.txt\n", r.what, r.status,
                    slot.c_str());
            return 1;
        }
    }
    // The baseline's two runs, when there is one, are taken out of the
    // sequence first.
    std::vector<RESULT> base;
    for (size_t i = 0; i < runs.size();) {
        if (!strcmp(runs[i].what, "baseline")) {
            base.push_back(runs[i]);
            runs.erase(runs.begin() + static_cast<long>(i));
        } else {
            i++;
        }
    }
    const RESULT &floor_a = runs[0], &alone_a = runs[1], &plain_a = runs[2], &crowded = runs[3],
                 &floor_crowded = runs[4], &plain_b = runs[5], &alone_b = runs[6],
                 &floor_b = runs[7];
    printf(
        "wrapper overhead: a %.0f s task that only sleeps; steady state from %.0f s after start "
        "until 1 s before the task ends\n",
        seconds, STEADY_FROM);
    printf("  %-14s %7s %14s %14s\n", "program", "others", "CPU (% core)", "peak RSS (MB)");
    for (const RESULT& r : runs) {
        printf("  %-14s %7d %13.4f%% %14.2f\n", r.what, r.others, r.steady_share(),
               r.rss_kb / 1024.0);
    }
    double alone = mean_share(alone_a, alone_b);
    double runtime_alone = mean_share(floor_a, floor_b);
    double with_crowd = crowded.steady_share();
    if (alone > 0 && with_crowd >= 0) {
        printf("  wrapper CPU with %d others / with 0: %.3f (target <= 1.05)\n", crowd_size,
               with_crowd / alone);
    }
    if (runtime_alone > 0 && floor_crowded.steady_share() >= 0) {
        printf("  runtime alone with %d others / with 0: %.3f (the machine's own drift)\n",
               crowd_size, floor_crowded.steady_share() / runtime_alone);
    }
    if (alone > 0 && runtime_alone > 0) {
        printf("  wrapper CPU / runtime alone, 0 others: %.3f (target <= 1.15)\n",
               alone / runtime_alone);
    }
    for (const RESULT& r : base) {
        printf("  %-14s %7d %13.4f%% %14.2f\n", r.what, r.others, r.steady_share(),
               r.rss_kb / 1024.0);
    }
    if (base.size() == 2 && alone > 0 && mean_share(base[0], base[1]) > 0) {
        printf("  wrapper CPU / baseline (%s), 0 others: %.3f\n", baseline,
               alone / mean_share(base[0], base[1]));
    }
    double plain = mean_share(plain_a, plain_b);
    if (alone > 0 && plain > 0) {
        printf("  wrapper CPU with namespaces / without, 0 others: %.3f\n", alone / plain);
    }
    printf("  wrapper peak RSS with %d others: %.2f MB (target <= 3.5 MB)\n", crowd_size,
           crowded.rss_kb / 1024.0);
    auto to_exec = [](std::initializer_list<const RESULT*> which, const char* what) {
        std::vector<double> ms;
        for (const RESULT* r : which) {
            if (r->to_exec >= 0) ms.push_back(r->to_exec * 1e3);
        }
        std::sort(ms.begin(), ms.end());
        if (!ms.empty()) {
            printf("  wrapper start to first task exec, %s: min %.2f ms, max %.2f ms over %zu "
                   "runs\n",
                   what, ms.front(), ms.back(), ms.size());
        }
    };
    to_exec({&alone_a, &crowded, &alone_b}, "with namespaces");
    to_exec({&plain_a, &plain_b}, "without");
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
    if ((argc == 7 || argc == 8) && !strcmp(argv[1], "run")) {
        return run(argv[2], argv[3], argv[4], atoi(argv[5]), atof(argv[6]),
                   argc == 8 ? argv[7] : nullptr);
    }
    fprintf(stderr,
            "usage: wrapper_overhead_probe task FILE SECONDS\n"
            "       wrapper_overhead_probe run WRAPPER RUNTIME_ALONE SLOT OTHERS SECONDS "
            "[BASELINE]\n");
    return 1;
}

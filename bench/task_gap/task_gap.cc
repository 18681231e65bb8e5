// The time a job of short tasks loses between them: per task, the time
// from one task's end to the next one's start, for N tasks that do nothing
// (this program again, which notes when it started and when it ends),
// run by the wrapper, and side by side in the same run by a shell loop
// that runs the same tasks and makes a small file durable after each one
// (`sync FILE`), as the wrapper's checkpoint must be: the floor. Median and
// p99 of each, and their ratio. The slots are made in the working
// directory, on its filesystem. A benchmark, not a test: it prints what it
// measured and checks nothing.
//   task_gap [--tasks N] [--rounds R] [--no-namespaces]
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double monotonic_seconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The task: when it started and when it ends, appended to its file.
int probe(const char* file, double started) {
    FILE* f = fopen(file, "a");
    if (!f) return 1;
    fprintf(f, "%.9f %.9f\n", started, monotonic_seconds());
    return fclose(f) == 0 ? 0 : 1;
}

bool write_file(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    if (!f) return false;
    fputs(text.c_str(), f);
    return fclose(f) == 0;
}

// The gaps between the tasks of a times file: each start after the end
// before it.
std::vector<double> gaps(const std::string& path) {
    std::vector<double> out;
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return out;
    double start, end, last_end = -1;
    while (fscanf(f, "%lf %lf", &start, &end) == 2) {
        if (last_end > 0) out.push_back(start - last_end);
        last_end = end;
    }
    fclose(f);
    return out;
}

int run(const std::vector<std::string>& args, const std::string& dir,
        const std::vector<std::string>& env = {}) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(120);
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        freopen("/dev/null", "w", stdout);
        execv(argv[0], argv.data());
        _exit(121);
    }
    int status;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    double started = monotonic_seconds();
    if (argc == 3 && strcmp(argv[1], "--probe") == 0) return probe(argv[2], started);
    int tasks = 100;
    int rounds = 3;
    bool namespaces = true;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--tasks") == 0 && i + 1 < argc) {
            tasks = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--no-namespaces") == 0) {
            namespaces = false;
        } else {
            fprintf(stderr, "usage: task_gap [--tasks N] [--rounds R] [--no-namespaces]\n");
            return 2;
        }
    }
    if (tasks < 2 || rounds < 1) return 2;
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = 0;
    char tmpl[] = "task_gap_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    char root[4096];
    if (!realpath(tmpl, root)) return 1;

    std::vector<double> wrapper_gaps, shell_gaps;
    double wrapper_total = 0, shell_total = 0;
    for (int r = 0; r < rounds; r++) {
        std::string slot = std::string(root) + "/slot" + std::to_string(r);
        std::string loop = std::string(root) + "/loop" + std::to_string(r);
        if (mkdir(slot.c_str(), 0755) != 0 || mkdir(loop.c_str(), 0755) != 0) return 1;
        std::string job = "<job_desc>\n";
        for (int i = 0; i < tasks; i++) {
            job += "<task><application>" + std::string(self) +
                   "</application><command_line>--probe times.txt</command_line></task>\n";
        }
        if (!write_file(slot + "/job.xml", job + "</job_desc>\n")) return 1;
        std::string script = "i=0; while [ $i -lt " + std::to_string(tasks) + " ]; do '" + self +
                             "' --probe times.txt; echo \"$i 0.000000\" > ck.txt; sync ck.txt; "
                             "i=$((i + 1)); done";
        // In turn, so that a drift of the machine falls on both.
        for (int k = 0; k < 2; k++) {
            bool wrapper_first = r % 2 == 0;
            if ((k == 0) == wrapper_first) {
                double t0 = monotonic_seconds();
                std::vector<std::string> env;
                if (!namespaces) env.push_back("DRAVO_NO_NAMESPACES=1");
                if (run({WRAPPER_EXE}, slot, env) != 0) {
                    fprintf(stderr, "task_gap: the wrapper failed; see %s/stderr.txt\n",
                            slot.c_str());
                    return 1;
                }
                // The 2 s pause of the finish is the job's end, not a gap.
                wrapper_total += monotonic_seconds() - t0 - 2.0;
                std::vector<double> g = gaps(slot + "/times.txt");
                wrapper_gaps.insert(wrapper_gaps.end(), g.begin(), g.end());
            } else {
                double t0 = monotonic_seconds();
                if (run({"/bin/sh", "-c", script}, loop) != 0) return 1;
                shell_total += monotonic_seconds() - t0;
                std::vector<double> g = gaps(loop + "/times.txt");
                shell_gaps.insert(shell_gaps.end(), g.begin(), g.end());
            }
        }
    }
    printf("Between tasks: %d tasks that do nothing, %d rounds, %s\n", tasks, rounds,
           namespaces ? "with namespaces" : "without namespaces");
    printf("  wrapper:    median %.2f ms, p99 %.2f ms (%zu gaps; %.2f s a job, finish excluded)\n",
           1e3 * percentile(wrapper_gaps, 0.5), 1e3 * percentile(wrapper_gaps, 0.99),
           wrapper_gaps.size(), wrapper_total / rounds);
    printf("  shell loop: median %.2f ms, p99 %.2f ms (%zu gaps; %.2f s a job)\n",
           1e3 * percentile(shell_gaps, 0.5), 1e3 * percentile(shell_gaps, 0.99),
           shell_gaps.size(), shell_total / rounds);
    printf("  median wrapper / shell loop: %.2f (target <= 2, median <= 20 ms)\n",
           percentile(wrapper_gaps, 0.5) / percentile(shell_gaps, 0.5));
    std::string cmd = std::string("rm -rf '") + root + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", root);
    return 0;
}

// Start-up side by side: the time from the fork of a supervisor to the
// first instruction of the program it runs, for the wrapper (the release
// binary of dist/ when there is one, else this build's) running a one-task
// job, the same wrapper running a job of 4,600 tasks (a job.xml of about
// 1 MB), and `tini -- PROGRAM`. Each trial starts in a fresh slot on the
// filesystem of the working directory (not a tmpfs), pinned to one core,
// the three in turn. A benchmark, not a test: it prints its figures.
//   startup_peers [--trials N] [--wrapper PATH]
#include <dirent.h>
#include <signal.h>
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

#include "bench/peers/harness.h"

namespace {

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

bool write_file(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    if (!f) return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

// A job of n tasks, each the probe; the first writes started.txt (the
// others are never reached).
std::string job_of(int n, const std::string& probe_path) {
    std::string job = "<job_desc>\n";
    for (int i = 0; i < n; i++) {
        job += "<task>\n<application>" + probe_path +
               "</application>\n<command_line>--probe started.txt</command_line>\n"
               "<stdout_filename>task_output_" +
               std::to_string(i) +
               ".txt</stdout_filename>\n"
               "<checkpoint_filename>checkpoint_of_task_" +
               std::to_string(i) + ".dat</checkpoint_filename>\n</task>\n";
    }
    return job + "</job_desc>\n";
}

// One trial: seconds from the fork of argv in dir to the probe's start.
double trial(const std::vector<std::string>& args, const std::string& dir) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::string started = dir + "/started.txt";
    double t0 = peer_now();
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        if (chdir(dir.c_str()) != 0) _exit(120);
        freopen("/dev/null", "r", stdin);
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
        execv(argv[0], argv.data());
        _exit(121);
    }
    double t1 = -1;
    while (peer_now() - t0 < 30) {
        t1 = read_time(started);
        if (t1 > 0) break;
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            break;
        }
        usleep(100);
    }
    if (pid > 0) {
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return t1 > 0 ? t1 - t0 : -1;
}

std::string newest_release() {
    DIR* d = opendir(DIST_DIR);
    if (!d) return "";
    std::string found;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.find("x86_64-pc-linux-gnu") != std::string::npos &&
            name.find(".debug") == std::string::npos) {
            found = std::string(DIST_DIR) + "/" + name;
        }
    }
    closedir(d);
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    double started = peer_now();
    if (argc == 3 && strcmp(argv[1], "--probe") == 0) return probe(argv[2], started);
    int trials = 40;
    std::string wrapper = newest_release();
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--trials") == 0 && i + 1 < argc) {
            trials = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--wrapper") == 0 && i + 1 < argc) {
            wrapper = argv[++i];
        } else {
            fprintf(stderr, "usage: startup_peers [--trials N] [--wrapper PATH]\n");
            return 2;
        }
    }
    if (wrapper.empty()) wrapper = WRAPPER_EXE;
    const char* tini = "/usr/bin/tini";
    if (access(tini, X_OK) != 0) {
        fprintf(stderr, "startup_peers: no %s (sh scripts/ensure_deps.sh bench-peers)\n", tini);
        return 1;
    }
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = 0;
    char tmpl[] = "startup_peers_XXXXXX";
    char root[4096];
    if (!mkdtemp(tmpl) || !realpath(tmpl, root)) return 1;
    std::string one_job = job_of(1, self);
    std::string big_job = job_of(4600, self);
    if (!pin_to_one_core()) fprintf(stderr, "(not pinned: the system refused)\n");

    struct CASE {
        std::string name;
        std::vector<double> times;
    };
    std::vector<CASE> cases = {{"wrapper, 1 task", {}},
                               {"wrapper, 4,600 tasks (" + std::to_string(big_job.size() / 1024) +
                                    " KB job.xml)",
                                {}},
                               {"tini -- program", {}}};
    int count = 0;
    auto fresh = [&](const std::string* job) {
        std::string dir = std::string(root) + "/t" + std::to_string(count++);
        if (mkdir(dir.c_str(), 0755) != 0) return std::string();
        if (job && !write_file(dir + "/job.xml", *job)) return std::string();
        return dir;
    };
    for (int r = -1; r < trials; r++) {
        for (size_t k = 0; k < cases.size(); k++) {
            size_t which = (k + static_cast<size_t>(r + 1)) % cases.size();
            std::string dir = fresh(which == 0 ? &one_job : which == 1 ? &big_job : nullptr);
            if (dir.empty()) return 1;
            double t = which == 2 ? trial({tini, "--", self, "--probe", "started.txt"}, dir)
                                  : trial({wrapper}, dir);
            if (t < 0) {
                fprintf(stderr, "startup_peers: nothing started in %s\n", dir.c_str());
                return 1;
            }
            if (r >= 0) cases[which].times.push_back(t);
        }
    }
    std::vector<PEER_ENGINE> engines;
    std::vector<PEER_FIGURE> figures;
    for (CASE& c : cases) {
        engines.push_back({c.name, nullptr});
        std::vector<double>& t = c.times;
        std::sort(t.begin(), t.end());
        figures.push_back({t.size() % 2 ? t[t.size() / 2] : (t[t.size() / 2 - 1] + t[t.size() / 2]) / 2,
                           t.front()});
    }
    printf("wrapper: %s\n", wrapper.c_str());
    print_peer_header("Start-up: from the fork to the first instruction of the program run", engines);
    print_peer_row(std::to_string(trials) + " trials each", engines, figures);
    printf("\n4,600 tasks / 1 task: %.2f (target <= 1.3); 1 task / tini: %.2f (target <= 1.5)\n",
           figures[1].median / figures[0].median, figures[0].median / figures[2].median);
    std::string cmd = std::string("rm -rf '") + root + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", root);
    return 0;
}

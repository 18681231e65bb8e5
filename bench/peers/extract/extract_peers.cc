// Extraction side by side: the same archive extracted through the archive
// facade (dravo_zip in a forked child, from the fork to its end), through
// the wrapper (an input archive of job.xml, from the fork of the wrapper to
// its first task's start) and by `bsdtar -xf` (from the fork to its end),
// on 20,000 small files and on 10 files of 25 MB. Each run is in a fresh
// directory on the filesystem of the working directory, pinned to one
// core, after a sync, the three in turn; the first tree each makes is
// compared with the files the archive was made from (names, types, sizes,
// modes, times, bytes). Peak memory is the largest resident set of each
// child (wait4). A benchmark, not a test: it prints its figures.
//   extract_peers [--rounds N] [--wrapper PATH] [--work DIR] [--only small|large]
// --work keeps the archives in DIR for the next run.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "archive/zip_facade.h"
#include "bench/peers/harness.h"

namespace {

const char* const BSDTAR = "/usr/bin/bsdtar";
// What every archive holds at its top, and so every tree made from one.
const char* const TOP = "data";

uint64_t next_random(uint64_t& s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

// size bytes of the text tasks write, log lines and tables of numbers,
// written to f in pieces so that the bench itself stays small in memory
// (its resident set is the floor of every child's peak).
bool write_text(FILE* f, uint64_t size, uint64_t& seed) {
    static const char* words[] = {"step",   "energy", "converged",  "residual", "iteration",
                                  "sample", "model",  "result",     "error",    "value",
                                  "thread", "memory", "checkpoint", "output",   "input"};
    char line[160];
    uint64_t done = 0;
    while (done < size) {
        uint64_t r = next_random(seed);
        int n = r % 3 == 0 ? snprintf(line, sizeof line, "%llu %.6f %.6f %.6f\n",
                                      static_cast<unsigned long long>(r % 100000),
                                      (r % 1000003) / 7.0, (r % 999983) / 13.0, (r % 7919) / 3.0)
                           : snprintf(line, sizeof line, "[%05llu] %s %s: %s = %llu\n",
                                      static_cast<unsigned long long>(r % 99991), words[r % 15],
                                      words[(r >> 8) % 15], words[(r >> 16) % 15],
                                      static_cast<unsigned long long>(r >> 40));
        size_t take =
            static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(n), size - done));
        if (fwrite(line, 1, take, f) != take) return false;
        done += take;
    }
    return true;
}

bool make_file(const std::string& path, uint64_t size, mode_t mode, uint64_t& seed) {
    FILE* f = fopen(path.c_str(), "w");
    if (!f) return false;
    bool ok = write_text(f, size, seed);
    if (fclose(f) != 0) ok = false;
    return ok && chmod(path.c_str(), mode) == 0;
}

int run_command(const std::vector<std::string>& args, const std::string& dir) {
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(120);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(121);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int remove_entry(const char* path, const struct stat*, int type, struct FTW*) {
    return type == FTW_DP ? rmdir(path) : unlink(path);
}

bool remove_tree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return true;
    return nftw(path.c_str(), remove_entry, 64, FTW_DEPTH | FTW_PHYS) == 0;
}

std::vector<std::string> sorted_names(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

bool same_bytes(const std::string& a, const std::string& b) {
    FILE* fa = fopen(a.c_str(), "rb");
    FILE* fb = fopen(b.c_str(), "rb");
    bool same = fa && fb;
    static char x[1 << 16], y[1 << 16];
    while (same) {
        size_t n = fread(x, 1, sizeof x, fa);
        size_t m = fread(y, 1, sizeof y, fb);
        same = n == m && memcmp(x, y, n) == 0;
        if (n == 0) break;
    }
    if (fa) fclose(fa);
    if (fb) fclose(fb);
    return same;
}

// Whether the tree at got holds what the tree at want holds: the same
// names, types, sizes, permission bits, modification times (of files, to
// the second, as the archive keeps them) and bytes. why says where not.
bool same_tree(const std::string& want, const std::string& got, std::string& why) {
    std::vector<std::string> a = sorted_names(want), b = sorted_names(got);
    if (a != b) {
        why = got + ": " + std::to_string(b.size()) + " names, " + std::to_string(a.size()) +
              " expected";
        return false;
    }
    for (const std::string& name : a) {
        std::string p = want + "/" + name, q = got + "/" + name;
        struct stat s, t;
        if (lstat(p.c_str(), &s) != 0 || lstat(q.c_str(), &t) != 0) {
            why = q + ": cannot be read";
            return false;
        }
        if ((s.st_mode & (S_IFMT | 07777)) != (t.st_mode & (S_IFMT | 07777))) {
            why = q + ": another type or mode";
            return false;
        }
        if (S_ISDIR(s.st_mode)) {
            if (!same_tree(p, q, why)) return false;
        } else if (s.st_size != t.st_size || s.st_mtime != t.st_mtime || !same_bytes(p, q)) {
            why = q + ": another size, time or contents";
            return false;
        }
    }
    return true;
}

// One archive to extract and the tree it was made from.
struct CASE {
    std::string name;
    std::string archive;  // absolute
    std::string source;   // the tree holding TOP
};

// The files of a case below src/TOP, zipped into archive by the zip tool.
// Kept when a previous run with the same --work made them.
bool make_case(CASE& c, const std::string& work, const std::string& tag,
               bool (*make)(const std::string& top)) {
    c.source = work + "/" + tag + "_src";
    c.archive = work + "/" + tag + ".zip";
    struct stat st;
    if (stat(c.archive.c_str(), &st) == 0) return true;
    remove_tree(c.source);
    std::string top = c.source + "/" + TOP;
    if (mkdir(c.source.c_str(), 0755) != 0 || mkdir(top.c_str(), 0755) != 0) return false;
    fprintf(stderr, "extract_peers: making %s\n", c.archive.c_str());
    if (!make(top)) return false;
    std::string partial = c.archive + ".part";
    if (run_command({"zip", "-rq", partial, TOP}, c.source) != 0) return false;
    return rename(partial.c_str(), c.archive.c_str()) == 0;
}

// 20,000 files of 100 bytes to 6 KB, 200 to a directory, one in ten
// executable.
bool make_small(const std::string& top) {
    uint64_t seed = 88172645463325252ull;
    for (int d = 0; d < 100; d++) {
        std::string dir = top + "/dir" + std::to_string(d);
        if (mkdir(dir.c_str(), 0755) != 0) return false;
        for (int i = 0; i < 200; i++) {
            uint64_t size = 100 + next_random(seed) % 6000;
            std::string path = dir + "/file_" + std::to_string(d * 200 + i) + ".txt";
            if (!make_file(path, size, i % 10 ? 0644 : 0755, seed)) return false;
        }
    }
    return true;
}

bool make_large(const std::string& top) {
    uint64_t seed = 2463534242ull;
    for (int i = 0; i < 10; i++) {
        if (!make_file(top + "/large_" + std::to_string(i) + ".dat", 25ull << 20, 0644, seed))
            return false;
    }
    return true;
}

struct RUN {
    double seconds = -1;
    long peak_kb = 0;
};

// Waits for pid's end; its status, and its peak resident set in peak_kb.
bool wait_for(pid_t pid, long& peak_kb) {
    int status = 0;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) != pid) return false;
    peak_kb = ru.ru_maxrss;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void quiet_child(const std::string& dir) {
    if (chdir(dir.c_str()) != 0) _exit(120);
    int null = open("/dev/null", O_RDWR);
    if (null < 0) _exit(120);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    close(null);
}

// Runs work in a child in dir, its status the child's: the seconds from
// the fork to its end.
RUN time_child(const std::string& dir, const std::function<int()>& work) {
    RUN run;
    double t0 = peer_now();
    pid_t pid = fork();
    if (pid == 0) {
        quiet_child(dir);
        _exit(work());
    }
    if (pid > 0 && wait_for(pid, run.peak_kb)) run.seconds = peer_now() - t0;
    return run;
}

RUN run_facade(const CASE& c, const std::string& dir) {
    return time_child(dir,
                      [&c] { return dravo_zip(ZIP_EXTRACT, c.archive.c_str(), nullptr) ? 1 : 0; });
}

RUN run_bsdtar(const CASE& c, const std::string& dir) {
    return time_child(dir, [&c] {
        execl(BSDTAR, "bsdtar", "-xf", c.archive.c_str(), static_cast<char*>(nullptr));
        return 121;
    });
}

// The wrapper in a slot whose job.xml names in.zip, a link file to the
// archive, as input and the probe as its one task. The probe tells its
// start through a FIFO, so that the bench waits without taking the core.
struct WRAPPER_RUN {
    std::string wrapper, self, fifo;
    int fifo_fd = -1;

    RUN operator()(const CASE& c, const std::string& dir) const {
        RUN run;
        std::string job =
            "<job_desc>\n<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>\n"
            "<task>\n<application>" +
            self +
            "</application>\n"
            "<command_line>--probe " +
            fifo + "</command_line>\n</task>\n</job_desc>\n";
        std::string link = "<soft_link>" + c.archive + "</soft_link>\n";
        FILE* f = fopen((dir + "/job.xml").c_str(), "w");
        FILE* g = fopen((dir + "/in.zip").c_str(), "w");
        bool ok = f && g && fputs(job.c_str(), f) >= 0 && fputs(link.c_str(), g) >= 0;
        if (f && fclose(f) != 0) ok = false;
        if (g && fclose(g) != 0) ok = false;
        if (!ok) return run;
        double t0 = peer_now();
        pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            quiet_child(dir);
            execl(wrapper.c_str(), wrapper.c_str(), static_cast<char*>(nullptr));
            _exit(121);
        }
        if (pid < 0) return run;
        double started = -1;
        char text[64];
        size_t have = 0;
        while (started < 0 && peer_now() - t0 < 120) {
            struct pollfd p = {fifo_fd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                ssize_t n = read(fifo_fd, text + have, sizeof text - 1 - have);
                if (n > 0) have += static_cast<size_t>(n);
                text[have] = 0;
                if (strchr(text, '\n')) started = atof(text);
            } else if (waitpid(pid, nullptr, WNOHANG) == pid) {
                return run;  // ended without starting its task
            }
        }
        kill(-pid, SIGKILL);
        wait_for(pid, run.peak_kb);
        if (started > 0) run.seconds = started - t0;
        return run;
    }
};

int probe(const char* fifo, double started) {
    int fd = open(fifo, O_WRONLY);
    if (fd < 0) return 1;
    char text[64];
    int n = snprintf(text, sizeof text, "%.9f\n", started);
    bool ok = write(fd, text, static_cast<size_t>(n)) == n;
    return close(fd) == 0 && ok ? 0 : 1;
}

long own_peak_kb() {
    struct rusage ru;
    return getrusage(RUSAGE_SELF, &ru) == 0 ? ru.ru_maxrss : 0;
}

std::string megabytes(long kb) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f MB", kb / 1024.0);
    return buf;
}

uint64_t file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

int main(int argc, char** argv) {
    double started = peer_now();
    if (argc == 3 && strcmp(argv[1], "--probe") == 0) return probe(argv[2], started);
    int rounds = 7;
    std::string wrapper = WRAPPER_EXE, work, only;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--wrapper") == 0 && i + 1 < argc) {
            wrapper = argv[++i];
        } else if (strcmp(argv[i], "--work") == 0 && i + 1 < argc) {
            work = argv[++i];
        } else if (strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            only = argv[++i];
        } else {
            fprintf(stderr,
                    "usage: extract_peers [--rounds N] [--wrapper PATH] [--work DIR] "
                    "[--only small|large]\n");
            return 2;
        }
    }
    if (rounds < 1) rounds = 1;
    if (access(BSDTAR, X_OK) != 0) {
        fprintf(stderr, "extract_peers: no %s (sh scripts/ensure_deps.sh bench-peers)\n", BSDTAR);
        return 1;
    }
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = 0;
    bool keep = !work.empty();
    if (keep) {
        mkdir(work.c_str(), 0755);
    } else {
        char tmpl[] = "extract_peers_XXXXXX";
        if (!mkdtemp(tmpl)) return 1;
        work = tmpl;
    }
    char real[4096];
    if (!realpath(work.c_str(), real)) return 1;
    work = real;

    struct KIND {
        const char* tag;
        const char* name;
        bool (*make)(const std::string& top);
    };
    std::vector<CASE> cases;
    for (const KIND& k : {KIND{"small", "20,000 small files", make_small},
                          KIND{"large", "10 files of 25 MB", make_large}}) {
        if (!only.empty() && only != k.tag) continue;
        CASE c{k.name, "", ""};
        if (!make_case(c, work, k.tag, k.make)) {
            fprintf(stderr, "extract_peers: cannot make %s\n", c.archive.c_str());
            return 1;
        }
        cases.push_back(c);
    }

    WRAPPER_RUN through_wrapper{wrapper, self, work + "/started.fifo", -1};
    unlink(through_wrapper.fifo.c_str());
    if (mkfifo(through_wrapper.fifo.c_str(), 0600) != 0) return 1;
    // Read and write: the FIFO never reads as ended between two probes.
    through_wrapper.fifo_fd = open(through_wrapper.fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (through_wrapper.fifo_fd < 0) return 1;
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    if (!pin_to_one_core()) fprintf(stderr, "(not pinned: the system refused)\n");

    struct ENGINE {
        std::string name;
        std::function<RUN(const CASE&, const std::string&)> run;
    };
    const std::vector<ENGINE> engines = {
        {"project, facade", run_facade},
        {"project, wrapper", through_wrapper},
        {"bsdtar -xf", run_bsdtar},
    };
    struct RESULT {
        std::vector<std::vector<double>> times;
        std::vector<long> peak_kb;
    };
    std::vector<RESULT> results(cases.size());
    std::string runs = work + "/runs";
    remove_tree(runs);
    if (mkdir(runs.c_str(), 0755) != 0) return 1;
    int count = 0;
    for (size_t k = 0; k < cases.size(); k++) {
        const CASE& c = cases[k];
        RESULT& res = results[k];
        res.times.assign(engines.size(), {});
        res.peak_kb.assign(engines.size(), 0);
        for (int r = -1; r < rounds; r++) {
            for (size_t i = 0; i < engines.size(); i++) {
                size_t e = (i + static_cast<size_t>(r + 1)) % engines.size();
                std::string dir = runs + "/" + std::to_string(count++);
                if (mkdir(dir.c_str(), 0755) != 0) return 1;
                sync();  // the last run's writing is not this one's
                RUN run = engines[e].run(c, dir);
                if (run.seconds < 0) {
                    fprintf(stderr, "extract_peers: %s failed on %s in %s\n",
                            engines[e].name.c_str(), c.name.c_str(), dir.c_str());
                    return 1;
                }
                if (r < 0) {
                    std::string why;
                    if (!same_tree(c.source + "/" + TOP, dir + "/" + TOP, why)) {
                        fprintf(stderr, "extract_peers: %s made another tree: %s\n",
                                engines[e].name.c_str(), why.c_str());
                        return 1;
                    }
                } else {
                    res.times[e].push_back(run.seconds);
                }
                res.peak_kb[e] = std::max(res.peak_kb[e], run.peak_kb);
                if (!remove_tree(dir)) return 1;
            }
        }
    }

    printf("machine: %ld cores online, every run pinned to one; wrapper: %s\n", cores,
           wrapper.c_str());
    printf("every tree compared with the files the archive was made from: the same\n");
    for (size_t w = 0; w < 2; w++) {
        std::vector<PEER_ENGINE> shown = {{engines[w].name, nullptr}, {engines[2].name, nullptr}};
        print_peer_header(w == 0 ? "Extraction through the facade: from the fork to the end"
                                 : "Extraction through the wrapper: from its fork to its first "
                                   "task's start",
                          shown);
        for (size_t k = 0; k < cases.size(); k++) {
            std::string what = cases[k].name + " (" +
                               megabytes(file_size(cases[k].archive) / 1024) + " archive), " +
                               std::to_string(rounds) + " rounds";
            print_peer_row(what, shown,
                           {peer_figure(results[k].times[w]), peer_figure(results[k].times[2])});
        }
    }
    printf(
        "\n## Peak memory (largest resident set of the child; the bench's own %s is in "
        "each fork's count)\n\n| case |",
        megabytes(own_peak_kb()).c_str());
    for (const ENGINE& e : engines) printf(" %s |", e.name.c_str());
    printf("\n|---|---|---|---|\n");
    for (size_t k = 0; k < cases.size(); k++) {
        printf("| %s |", cases[k].name.c_str());
        for (long kb : results[k].peak_kb) printf(" %s |", megabytes(kb).c_str());
        printf("\n");
    }
    close(through_wrapper.fifo_fd);
    unlink(through_wrapper.fifo.c_str());
    remove_tree(runs);
    if (!keep) remove_tree(work);
    return 0;
}

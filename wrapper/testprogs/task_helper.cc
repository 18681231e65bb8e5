// A task program for the wrapper's end-to-end tests: one binary, the mode
// in argv[1]. It shows the tests what a task sees (arguments, environment,
// directory, standard input, priority) and behaves as a task may (exits,
// sleeps, ignores SIGTERM, burns CPU in a process tree, checkpoints).
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void sleep_for(double s) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(s);
    ts.tv_nsec = static_cast<long>((s - ts.tv_sec) * 1e9);
    while (nanosleep(&ts, &ts) && errno == EINTR) {
    }
}

// Burns CPU (user time) for about s seconds of CPU.
void spin(double s) {
    double end = static_cast<double>(clock()) / CLOCKS_PER_SEC + s;
    volatile double x = 0;
    while (static_cast<double>(clock()) / CLOCKS_PER_SEC < end) {
        for (int i = 0; i < 100000; i++) x = x + i * 0.5;
    }
}

void append_line(const char* path, const std::string& line) {
    FILE* f = fopen(path, "a");
    if (!f) exit(90);
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
}

// Writes text to path through a rename, so a reader never sees it half.
void replace_file(const char* path, const std::string& text) {
    std::string tmp = std::string(path) + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (!f) exit(91);
    fputs(text.c_str(), f);
    fclose(f);
    if (rename(tmp.c_str(), path)) exit(92);
}

int report(int argc, char** argv) {
    printf("argc=%d\n", argc - 1);
    for (int i = 1; i < argc; i++) printf("argv[%d]=%s\n", i - 1, argv[i]);
    char cwd[4096];
    printf("cwd=%s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
    int n = 0;
    while (environ[n]) n++;
    printf("envc=%d\n", n);
    for (int i = 0; i < n; i++) printf("env=%s\n", environ[i]);
    errno = 0;
    printf("nice=%d\n", getpriority(PRIO_PROCESS, 0));
    std::string in;
    char buf[256];
    size_t r;
    while ((r = fread(buf, 1, sizeof buf, stdin)) > 0) in.append(buf, r);
    printf("stdin=%s\n", in.c_str());
    fprintf(stderr, "to stderr\n");
    return 0;
}

// Three generations, each burning s seconds of CPU and then staying alive
// for a while; meanwhile the task rewrites its checkpoint file twice, so
// that the wrapper samples the whole tree's CPU time while it exists.
int tree(double s, const char* checkpoint) {
    // Each descendant writes a byte once it has spun, so that the samples
    // come after all the CPU is used, however loaded the machine is.
    int done[2];
    if (pipe(done)) return 93;
    pid_t c = fork();
    if (c == 0) {
        pid_t g = fork();
        if (g == 0) {
            spin(s);
            if (write(done[1], "g", 1) != 1) _exit(94);
            sleep_for(4);
            _exit(0);
        }
        spin(s);
        if (write(done[1], "c", 1) != 1) _exit(94);
        sleep_for(4);
        int st;
        waitpid(g, &st, 0);
        _exit(0);
    }
    spin(s);
    char b[2];
    for (int got = 0; got < 2;) {
        ssize_t n = read(done[0], b, 2 - got);
        if (n <= 0) return 95;
        got += static_cast<int>(n);
    }
    replace_file(checkpoint, "1\n");
    sleep_for(1.5);
    replace_file(checkpoint, "2\n");
    int st;
    waitpid(c, &st, 0);
    return 0;
}

// A restartable task: the checkpoint file holds the steps done. Each step
// takes a second; every start is logged with the step it resumes from.
int steps(const char* state, int total, const char* log) {
    int done = 0;
    FILE* f = fopen(state, "r");
    if (f) {
        if (fscanf(f, "%d", &done) != 1) done = 0;
        fclose(f);
    }
    append_line(log, "start " + std::to_string(done) + " pid " + std::to_string(getpid()));
    while (done < total) {
        sleep_for(1.0);
        done++;
        replace_file(state, std::to_string(done) + "\n");
    }
    append_line(log, "done");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 99;
    std::string mode = argv[1];
    if (mode == "report") return report(argc, argv);
    if (mode == "exit" && argc > 2) return atoi(argv[2]);
    if (mode == "sleep" && argc > 2) {
        sleep_for(atof(argv[2]));
        return 0;
    }
    if (mode == "ignore_term" && argc > 3) {
        signal(SIGTERM, SIG_IGN);
        append_line(argv[3], std::to_string(getpid()));
        sleep_for(atof(argv[2]));
        return 0;
    }
    if (mode == "spin" && argc > 2) {
        spin(atof(argv[2]));
        return 0;
    }
    if (mode == "tree" && argc > 3) return tree(atof(argv[2]), argv[3]);
    if (mode == "steps" && argc > 4) return steps(argv[2], atoi(argv[3]), argv[4]);
    if (mode == "log" && argc > 3) {
        // Appends a line naming itself, then sleeps: shows order and overlap.
        append_line(argv[2], argv[3]);
        if (argc > 4) sleep_for(atof(argv[4]));
        return 0;
    }
    if (mode == "daemon" && argc > 2) {
        // Records its pid and waits to be told to go.
        append_line(argv[2], std::to_string(getpid()));
        double end = now() + 120;
        while (now() < end) sleep_for(0.1);
        return 0;
    }
    if (mode == "checkpoints" && argc > 4) {
        // Rewrites the checkpoint file n times, pause seconds apart (the
        // wrapper sees modification times in whole seconds).
        int n = atoi(argv[3]);
        double pause = atof(argv[4]);
        for (int i = 0; i < n; i++) {
            sleep_for(pause);
            spin(0.2);
            replace_file(argv[2], std::to_string(i + 1) + "\n");
        }
        sleep_for(pause);
        return 0;
    }
    if (mode == "wait_for" && argc > 4) {
        // Logs a line, then waits (two minutes at most) for a file to appear.
        append_line(argv[3], argv[4]);
        double end = now() + 120;
        while (access(argv[2], F_OK) != 0 && now() < end) sleep_for(0.05);
        return 0;
    }
    if (mode == "once" && argc > 3) {
        // Checkpoints once, after s CPU seconds, writing its pid, then waits
        // to be killed. Started again with its checkpoint there, it is done.
        if (access(argv[2], F_OK) == 0) return 0;
        spin(atof(argv[3]));
        replace_file(argv[2], std::to_string(getpid()) + "\n");
        sleep_for(120);
        return 0;
    }
    if (mode == "fraction" && argc > 3) {
        append_line(argv[2], argv[3]);
        sleep_for(argc > 4 ? atof(argv[4]) : 0);
        return 0;
    }
    return 98;
}

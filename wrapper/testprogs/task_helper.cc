// A task program for the wrapper's end-to-end tests: one binary, the mode
// in argv[1]. It shows the tests what a task sees (arguments, environment,
// directory, standard input, priority) and behaves as a task may (exits,
// sleeps, ignores SIGTERM, burns CPU in a process tree, checkpoints, starts
// children, saves on SIGTERM, stops itself, closes its streams, takes
// memory, tries what a confined task must not do).
#include <dirent.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// This process as a test can find it from outside: its pid, its PID
// namespace (a task may have one of its own, where its pid means nothing
// outside) and its start time, which names it in any namespace:
// "PID@NS/START".
std::string own_id() {
    struct stat st;
    if (stat("/proc/self/ns/pid", &st) != 0) return std::to_string(getpid());
    std::string start = "0";
    if (FILE* f = fopen("/proc/self/stat", "r")) {
        char line[1024];
        size_t n = fread(line, 1, sizeof line - 1, f);
        fclose(f);
        line[n] = 0;
        const char* p = strrchr(line, ')');
        // Field 22, the 20th after the command.
        for (int field = 2; p && field < 22; field++) p = strchr(p + 1, ' ');
        if (p) start = std::string(p + 1, strcspn(p + 1, " "));
    }
    return std::to_string(getpid()) + "@" + std::to_string(static_cast<unsigned long>(st.st_ino)) +
           "/" + start;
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
    append_line(log, "start " + std::to_string(done) + " pid " + own_id());
    while (done < total) {
        sleep_for(1.0);
        done++;
        replace_file(state, std::to_string(done) + "\n");
    }
    append_line(log, "done");
    return 0;
}

// Holds an exclusive lock on lock_file while it runs. A copy that finds the
// lock taken (another copy still runs) appends "overlap" to the file and
// waits its turn, so that a test sees two copies at once afterwards.
void hold_lock(const char* lock_file) {
    int fd = open(lock_file, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) exit(96);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &lock) == 0) return;
    append_line((std::string(lock_file) + ".overlap").c_str(), own_id());
    while (fcntl(fd, F_SETLKW, &lock) != 0 && errno == EINTR) {
    }
}

// n children that record their pids and hold a lock each (the lock file's
// name followed by the child's number) for seconds; the parent records its
// own pid, then waits for them, or with "orphan" exits at once and leaves
// them behind. A lock file "-" means none.
int family(int n, const char* pids, const char* lock_file, double seconds, bool orphan) {
    for (int i = 0; i < n; i++) {
        pid_t c = fork();
        if (c < 0) return 97;
        if (c == 0) {
            append_line(pids, own_id());
            if (strcmp(lock_file, "-")) {
                hold_lock((std::string(lock_file) + "." + std::to_string(i)).c_str());
            }
            sleep_for(seconds);
            _exit(0);
        }
    }
    append_line(pids, "parent " + own_id());
    if (orphan) return 0;
    int st;
    while (wait(&st) > 0 || errno == EINTR) {
    }
    return 0;
}

// Makes mb MiB resident: allocated and every page written. The caller
// frees it.
char* allocate(double mb) {
    size_t n = static_cast<size_t>(mb * 1024 * 1024);
    volatile char* p = static_cast<volatile char*>(malloc(n));
    if (!p) exit(89);
    for (size_t i = 0; i < n; i += 4096) p[i] = 1;
    return const_cast<char*>(p);
}

// n children that hold mb MiB each at the same time; once all hold it the
// task rewrites its checkpoint file, so that the wrapper samples the tree
// then, and the children keep it for seconds more. No process of the tree
// ever holds more than one child's share.
int alloc_tree(int n, double mb, const char* checkpoint, double seconds) {
    int ready[2];
    if (pipe(ready)) return 93;
    for (int i = 0; i < n; i++) {
        pid_t c = fork();
        if (c < 0) return 97;
        if (c == 0) {
            char* held = allocate(mb);
            if (write(ready[1], "r", 1) != 1) _exit(94);
            sleep_for(seconds);
            free(held);
            _exit(0);
        }
    }
    for (int got = 0; got < n; got++) {
        char b;
        if (read(ready[0], &b, 1) != 1) return 95;
    }
    if (strcmp(checkpoint, "-") != 0) replace_file(checkpoint, "1\n");
    int st;
    while (wait(&st) > 0 || errno == EINTR) {
    }
    return 0;
}

double seconds_of(const struct timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// User plus system CPU seconds of this process, or of its waited-for
// children.
double used(int who) {
    struct rusage ru;
    if (getrusage(who, &ru) != 0) return 0;
    return seconds_of(ru.ru_utime) + seconds_of(ru.ru_stime);
}

// Spends about s seconds of CPU mostly in the kernel: one-byte writes to
// /dev/null.
void syscalls(double s) {
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) exit(90);
    char b = 0;
    while (used(RUSAGE_SELF) < s) {
        for (int i = 0; i < 10000; i++) {
            if (write(fd, &b, 1) != 1) exit(91);
        }
    }
    close(fd);
}

// How a call went, as the tests compare it: "ok" or the name of its error.
std::string outcome(bool ok, int error) {
    if (ok) return "ok";
    switch (error) {
        case EACCES:
            return "EACCES";
        case EPERM:
            return "EPERM";
        case EXDEV:
            return "EXDEV";
        case ENOENT:
            return "ENOENT";
        case EINVAL:
            return "EINVAL";
    }
    return "errno " + std::to_string(error);
}

// The outcome of a call that returns 0 or -1 with errno set.
std::string result_of(int r) {
    return outcome(r == 0, errno);
}

std::string try_write(const char* path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return outcome(false, errno);
    bool ok = write(fd, "x\n", 2) == 2;
    int e = errno;
    close(fd);
    return outcome(ok, e);
}

std::string try_read(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return outcome(false, errno);
    char b[16];
    bool ok = read(fd, b, sizeof b) >= 0;
    int e = errno;
    close(fd);
    return outcome(ok, e);
}

std::string try_list(const char* path) {
    DIR* d = opendir(path);
    if (!d) return outcome(false, errno);
    errno = 0;
    while (readdir(d)) {
    }
    int e = errno;
    closedir(d);
    return outcome(e == 0, e);
}

std::string try_exec(const char* path) {
    pid_t pid;
    char* args[] = {const_cast<char*>(path), nullptr};
    int r = posix_spawn(&pid, path, nullptr, nullptr, args, environ);
    if (r != 0) return outcome(false, r);
    int st;
    waitpid(pid, &st, 0);
    return "ok";
}

// A confined task trying to leave its confinement: a mount namespace of
// its own with the outside directory bound into the slot, a rule set of its
// own that grants everything, no_new_privs off; then a write outside.
std::string try_unconfine(const char* outside, const char* slot_dir) {
    std::string mounted = "unshare " + result_of(unshare(CLONE_NEWUSER | CLONE_NEWNS));
    if (mounted == "unshare ok") {
        mounted = result_of(mount(outside, slot_dir, nullptr, MS_BIND, nullptr));
    }
    struct {
        uint64_t handled_access_fs;
    } attr = {LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_MAKE_REG};
    long rs = syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
    int root = open("/", O_PATH | O_CLOEXEC);
    if (rs >= 0 && root >= 0) {
        struct landlock_path_beneath_attr everything = {};
        everything.allowed_access = attr.handled_access_fs;
        everything.parent_fd = root;
        syscall(SYS_landlock_add_rule, rs, LANDLOCK_RULE_PATH_BENEATH, &everything, 0);
        prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
        syscall(SYS_landlock_restrict_self, rs, 0);
    }
    prctl(PR_SET_NO_NEW_PRIVS, 0, 0, 0, 0);
    return "mount " + mounted + ", write " + try_write((std::string(outside) + "/escaped").c_str());
}

// Each operation with its paths in turn, one line each: "OP RESULT". The
// task goes on whatever each gives.
int try_operations(int argc, char** argv) {
    for (int i = 2; i < argc;) {
        std::string op = argv[i++];
        const char* a = i < argc ? argv[i] : "";
        const char* b = i + 1 < argc ? argv[i + 1] : "";
        std::string result;
        int args = 1;
        if (op == "write") {
            result = try_write(a);
        } else if (op == "read") {
            result = try_read(a);
        } else if (op == "list") {
            result = try_list(a);
        } else if (op == "truncate") {
            result = result_of(truncate(a, 0));
        } else if (op == "exec") {
            result = try_exec(a);
        } else if (op == "rename") {
            result = result_of(rename(a, b));
            args = 2;
        } else if (op == "link") {
            result = result_of(link(a, b));
            args = 2;
        } else if (op == "unconfine") {
            result = try_unconfine(a, b);
            args = 2;
        } else {
            return 98;
        }
        i += args;
        printf("%s %s\n", op.c_str(), result.c_str());
        fflush(stdout);
    }
    return 0;
}

int saved_fd = -1;

void save_on_term(int) {
    static const char text[] = "saved\n";
    if (write(saved_fd, text, sizeof text - 1) < 0) _exit(94);
    _exit(0);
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
        append_line(argv[3], own_id());
        sleep_for(atof(argv[2]));
        return 0;
    }
    if (mode == "spin" && argc > 2) {
        spin(atof(argv[2]));
        return 0;
    }
    if (mode == "tree" && argc > 3) return tree(atof(argv[2]), argv[3]);
    if (mode == "alloc" && argc > 2) {
        // Held for a moment only: the peak stays in the process's usage.
        free(allocate(atof(argv[2])));
        return 0;
    }
    if (mode == "alloc_tree" && argc > 5) {
        return alloc_tree(atoi(argv[2]), atof(argv[3]), argv[4], atof(argv[5]));
    }
    if (mode == "steps" && argc > 4) return steps(argv[2], atoi(argv[3]), argv[4]);
    if (mode == "log" && argc > 3) {
        // Appends a line naming itself, then sleeps: shows order and overlap.
        append_line(argv[2], argv[3]);
        if (argc > 4) sleep_for(atof(argv[4]));
        return 0;
    }
    if (mode == "daemon" && argc > 2) {
        // Records its pid and waits to be told to go.
        append_line(argv[2], own_id());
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
        replace_file(argv[2], own_id() + "\n");
        sleep_for(120);
        return 0;
    }
    if (mode == "hold" && argc > 4) {
        // Records its pid, holds the lock for seconds.
        append_line(argv[3], own_id());
        hold_lock(argv[2]);
        sleep_for(atof(argv[4]));
        return 0;
    }
    if (mode == "family" && argc > 5) {
        return family(atoi(argv[2]), argv[3], argv[4], atof(argv[5]),
                      argc > 6 && std::string(argv[6]) == "orphan");
    }
    if (mode == "leave_session" && argc > 3) {
        // A child in a session of its own that outlives its parent: out of
        // the task's group and session, and no longer its descendant. The
        // parent ends once the child has recorded itself.
        int recorded[2];
        if (pipe(recorded)) return 93;
        pid_t c = fork();
        if (c < 0) return 97;
        if (c == 0) {
            setsid();
            append_line(argv[2], own_id());
            if (write(recorded[1], "r", 1) != 1) _exit(94);
            sleep_for(atof(argv[3]));
            _exit(0);
        }
        char b;
        return read(recorded[0], &b, 1) == 1 ? 0 : 95;
    }
    if (mode == "syscalls" && argc > 3) {
        // Works mostly in the kernel, then appends what it used.
        syscalls(atof(argv[2]));
        append_line(argv[3], std::to_string(used(RUSAGE_SELF)));
        return 0;
    }
    if (mode == "pool" && argc > 4) {
        // n workers at once, waited for; appends what all of them used.
        int n = atoi(argv[2]);
        for (int i = 0; i < n; i++) {
            pid_t c = fork();
            if (c < 0) return 97;
            if (c == 0) {
                syscalls(atof(argv[3]));
                _exit(0);
            }
        }
        int st;
        while (wait(&st) > 0 || errno == EINTR) {
        }
        append_line(argv[4], std::to_string(used(RUSAGE_SELF) + used(RUSAGE_CHILDREN)));
        return 0;
    }
    if (mode == "daemonized_work" && argc > 3) {
        // A worker out of the task's session and tree that works, says what
        // it used and ends; the task waits for that and ends too.
        pid_t c = fork();
        if (c < 0) return 97;
        if (c == 0) {
            setsid();
            if (fork() == 0) {
                syscalls(atof(argv[2]));
                std::string tmp = std::string(argv[3]) + ".tmp";
                append_line(tmp.c_str(), std::to_string(used(RUSAGE_SELF)));
                if (rename(tmp.c_str(), argv[3])) _exit(92);
                _exit(0);
            }
            _exit(0);
        }
        int st;
        waitpid(c, &st, 0);
        double end = now() + 60;
        while (access(argv[3], F_OK) != 0 && now() < end) sleep_for(0.02);
        // Its end, reaped, not a moment before.
        sleep_for(0.2);
        return 0;
    }
    if (mode == "daemonize" && argc > 4) {
        // As a daemonizing tool: a session of its own and a second fork, so
        // that the worker has neither the task's session nor its parent.
        // The task itself goes on for seconds once the worker has recorded
        // itself.
        int recorded[2];
        if (pipe(recorded)) return 93;
        pid_t c = fork();
        if (c < 0) return 97;
        if (c == 0) {
            setsid();
            pid_t g = fork();
            if (g == 0) {
                append_line(argv[2], own_id());
                if (write(recorded[1], "r", 1) != 1) _exit(94);
                hold_lock(argv[3]);
                sleep_for(120);
                _exit(0);
            }
            _exit(g < 0 ? 97 : 0);
        }
        int st;
        waitpid(c, &st, 0);
        char b;
        if (read(recorded[0], &b, 1) != 1) return 95;
        sleep_for(atof(argv[4]));
        return 0;
    }
    if (mode == "save_on_term" && argc > 3) {
        // A final save on SIGTERM, as a task that checkpoints on its way out.
        saved_fd = open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (saved_fd < 0) return 90;
        signal(SIGTERM, save_on_term);
        append_line(argv[3], own_id());
        sleep_for(120);
        return 0;
    }
    if (mode == "stop_self" && argc > 2) {
        append_line(argv[2], own_id());
        raise(SIGSTOP);
        sleep_for(120);
        return 0;
    }
    if (mode == "close_streams" && argc > 2) {
        append_line(argv[2], own_id());
        for (int fd = 0; fd <= 2; fd++) close(fd);
        sleep_for(120);
        return 0;
    }
    if (mode == "try") return try_operations(argc, argv);
    if (mode == "euid") {
        printf("euid %d\n", static_cast<int>(geteuid()));
        return 0;
    }
    if (mode == "fraction" && argc > 3) {
        append_line(argv[2], argv[3]);
        sleep_for(argc > 4 ? atof(argv[4]) : 0);
        return 0;
    }
    return 98;
}

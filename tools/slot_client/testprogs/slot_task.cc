// A task and graphics program for the stand-in client's end-to-end tests.
//
//   slot_task work PIDFILE SECONDS [FRACFILE FRACTION [OUTFILE]]
//       appends its pid to PIDFILE, writes FRACTION into FRACFILE and, when
//       given, a line into OUTFILE, then sleeps SECONDS and exits 0
//   slot_task checkpoint CKPTFILE FRACFILE FRACTION
//       writes CKPTFILE and FRACTION into FRACFILE, rewrites CKPTFILE 1.5 s
//       later (a checkpoint the wrapper sees), sleeps 1.5 s more, exits 0
//   started as "graphics_app" [--fullscreen]
//       appends its pid and arguments to graphics.log, then sleeps 60 s
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void sleep_for(double s) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(s);
    ts.tv_nsec = static_cast<long>((s - static_cast<double>(ts.tv_sec)) * 1e9);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool append(const char* path, const std::string& line) {
    FILE* f = fopen(path, "a");
    if (!f) return false;
    fprintf(f, "%s\n", line.c_str());
    return fclose(f) == 0;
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

}  // namespace

int main(int argc, char** argv) {
    const char* base = strrchr(argv[0], '/');
    base = base ? base + 1 : argv[0];
    if (strcmp(base, "graphics_app") == 0) {
        // Started by the runtime, not as a task: in the wrapper's namespace.
        std::string line = std::to_string(getpid());
        for (int i = 1; i < argc; i++) line += std::string(" ") + argv[i];
        if (!append("graphics.log", line)) return 2;
        sleep_for(60);
        return 0;
    }
    if (argc >= 4 && strcmp(argv[1], "work") == 0) {
        if (!append(argv[2], own_id())) return 2;
        if (argc >= 6) {
            FILE* f = fopen(argv[4], "w");
            if (!f) return 3;
            fprintf(f, "%s\n", argv[5]);
            fclose(f);
        }
        if (argc >= 7 && !append(argv[6], "output of " + own_id())) return 4;
        sleep_for(atof(argv[3]));
        return 0;
    }
    if (argc == 5 && strcmp(argv[1], "checkpoint") == 0) {
        FILE* f = fopen(argv[3], "w");
        if (!f) return 3;
        fprintf(f, "%s\n", argv[4]);
        fclose(f);
        // A poll or more apart, so that the wrapper sees each write.
        for (const char* state : {"1", "2"}) {
            f = fopen(argv[2], "w");
            if (!f) return 5;
            fprintf(f, "%s\n", state);
            fclose(f);
            sleep_for(1.5);
        }
        return 0;
    }
    fprintf(stderr,
            "usage: slot_task work PIDFILE SECONDS [FRACFILE FRACTION [OUTFILE]]\n"
            "       slot_task checkpoint CKPTFILE FRACFILE FRACTION\n");
    return 99;
}

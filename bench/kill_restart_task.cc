// The worker of bench/kill_restart.py: a task that resumes from its own
// checkpoint, as a well-written application does. Its output gets one line a
// step; the checkpoint holds the steps done and the output's length then, so
// that a restart cuts what was written after the last checkpoint and the
// final output is the same however often the task is killed. It holds a lock
// while it runs; a copy that finds it taken (two copies at once) notes it in
// the lock file's name with ".overlap" appended.
// With DONE given, that file is made once all steps are done (for a task
// script that cannot wait for its worker).
//   kill_restart_task STATE STEPS OUTPUT STARTS LOCK PAUSE [DONE]
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void sleep_for(double s) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(s);
    ts.tv_nsec = static_cast<long>((s - static_cast<double>(ts.tv_sec)) * 1e9);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void append_line(const std::string& path, const std::string& line) {
    FILE* f = fopen(path.c_str(), "a");
    if (!f) exit(2);
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
}

void hold_lock(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) exit(3);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &lock) == 0) return;
    append_line(path + ".overlap", std::to_string(getpid()));
    while (fcntl(fd, F_SETLKW, &lock) != 0 && errno == EINTR) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7 && argc != 8) return 1;
    std::string state = argv[1], output = argv[3], starts = argv[4];
    int steps = atoi(argv[2]);
    double pause = atof(argv[6]);
    hold_lock(argv[5]);
    long done = 0, length = 0;
    if (FILE* f = fopen(state.c_str(), "r")) {
        if (fscanf(f, "%ld %ld", &done, &length) != 2) done = length = 0;
        fclose(f);
    }
    append_line(starts, "start " + std::to_string(done));
    int out = open(output.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (out < 0 || ftruncate(out, length) != 0 || lseek(out, length, SEEK_SET) != length) return 4;
    while (done < steps) {
        sleep_for(pause);
        done++;
        std::string line = "step " + std::to_string(done) + " of " + output + "\n";
        if (write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 5;
        length += static_cast<long>(line.size());
        std::string tmp = state + ".tmp";
        FILE* f = fopen(tmp.c_str(), "w");
        if (!f) return 6;
        fprintf(f, "%ld %ld\n", done, length);
        if (fclose(f) != 0 || rename(tmp.c_str(), state.c_str()) != 0) return 7;
    }
    close(out);
    if (argc == 8) {
        FILE* f = fopen(argv[7], "w");
        if (!f || fclose(f) != 0) return 8;
    }
    return 0;
}

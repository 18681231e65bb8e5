// Standard error before the runtime takes it: copied through a pipe and
// kept for stderr.txt.
#include "wrapper/startup_log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fs/file_ops.h"
#include "fs/log_file.h"
#include "runtime/log_prefix.h"
#include "xml/base/str_util.h"

namespace {

struct STARTUP_LOG {
    bool active = false;
    FILE* terminal = nullptr;  // the original standard error
    int pipe_read = -1;
    pthread_t reader;
    std::string kept;  // the reader's until it is joined
};

STARTUP_LOG startup_log;

void* copy_pipe(void*) {
    STARTUP_LOG& s = startup_log;
    char buf[4096];
    for (;;) {
        ssize_t n = read(s.pipe_read, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return nullptr;
        fwrite(buf, 1, static_cast<size_t>(n), s.terminal);
        s.kept.append(buf, static_cast<size_t>(n));
    }
}

// Puts the original stream back. Its descriptor 2 was the pipe's only
// writer, so the reader then sees the end, having copied everything.
void stop() {
    STARTUP_LOG& s = startup_log;
    fflush(stderr);
    dup2(fileno(s.terminal), STDERR_FILENO);
    pthread_join(s.reader, nullptr);
    close(s.pipe_read);
    fclose(s.terminal);
    s.active = false;
}

// Never through a link or into a FIFO a task left at the name: the log then
// goes on in a new file, which says so first.
void append_to_slot_stderr(const std::string& text) {
    std::string replaced;
    int fd = open_log_file(SLOT_LOG_FILE, false, &replaced);
    if (fd < 0) return;
    std::string all;
    if (!replaced.empty()) {
        char prefix[LOG_PREFIX_SIZE];
        all = std::string(dravo_log_prefix(prefix, sizeof prefix)) + " " + replaced + "\n";
    }
    all += text;
    // A log that cannot take it all loses the rest; nothing else can be done.
    (void)write_fully(fd, all.data(), all.size());
    close(fd);
}

// Standard error is the slot's stderr.txt already (the client's usual way):
// everything written reaches the file, and a copy would write it twice.
bool stderr_is_slot_file() {
    struct stat err, file;
    return fstat(STDERR_FILENO, &err) == 0 && stat(SLOT_LOG_FILE, &file) == 0 &&
           err.st_dev == file.st_dev && err.st_ino == file.st_ino;
}

void keep_at_exit() {
    STARTUP_LOG& s = startup_log;
    if (!s.active) return;
    stop();
    append_to_slot_stderr(s.kept);
}

}  // namespace

void begin_startup_log() {
    STARTUP_LOG& s = startup_log;
    if (s.active || stderr_is_slot_file()) return;
    // Without the handler the copy could never reach the file.
    static bool registered = false;
    if (!registered) registered = atexit(keep_at_exit) == 0;
    if (!registered) return;
    fflush(stderr);
    int terminal = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (terminal < 0) return;
    s.terminal = fdopen(terminal, "w");
    if (!s.terminal) {
        close(terminal);
        return;
    }
    setvbuf(s.terminal, nullptr, _IONBF, 0);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC)) {
        fclose(s.terminal);
        return;
    }
    s.pipe_read = fds[0];
    s.kept.clear();
    if (pthread_create(&s.reader, nullptr, copy_pipe, nullptr)) {
        close(fds[0]);
        close(fds[1]);
        fclose(s.terminal);
        return;
    }
    // dup2 leaves descriptor 2 inheritable, as standard error must be.
    int r = dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    if (r < 0) {
        pthread_join(s.reader, nullptr);
        close(fds[0]);
        fclose(s.terminal);
        return;
    }
    s.active = true;
}

// Every line, warnings of the job file and of the archives included: the
// project reads stderr.txt, whether the job then goes on or not.
void end_startup_log() {
    STARTUP_LOG& s = startup_log;
    if (!s.active) return;
    stop();
    if (!s.kept.empty()) append_to_slot_stderr(s.kept);
    std::string().swap(s.kept);
}

void keep_startup_line(const std::string& line) {
    fputs(line.c_str(), stderr);
    // While the copy is kept the line is part of it.
    if (!startup_log.active && !stderr_is_slot_file()) append_to_slot_stderr(line);
}

void slot_log_line(const char* format, ...) {
    char prefix[LOG_PREFIX_SIZE];
    std::string line = std::string(dravo_log_prefix(prefix, sizeof prefix)) + " ";
    va_list args;
    va_start(args, format);
    append_vformat(line, format, args);
    va_end(args);
    keep_startup_line(line);
}

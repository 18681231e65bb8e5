#include "wrapper/checkpoint.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fs/file_ops.h"
#include "runtime/runtime.h"
#include "xml/base/error_codes.h"

bool parse_checkpoint_text(const char* text, int& ntasks_completed, double& cpu) {
    char* end;
    errno = 0;
    long n = strtol(text, &end, 10);
    if (end == text || errno == ERANGE || n < INT_MIN || n > INT_MAX) return false;
    const char* p = end;
    errno = 0;
    double c = strtod(p, &end);
    if (end == p || errno == ERANGE || !std::isfinite(c)) return false;
    ntasks_completed = static_cast<int>(n);
    cpu = c;
    return true;
}

int read_checkpoint(int& ntasks_completed, double& checkpoint_cpu_time, const char* path) {
    ntasks_completed = 0;
    checkpoint_cpu_time = 0;
    FILE* f = dravo_fopen(path, "r");
    if (!f) return RC_FOPEN;
    // The line is short; what follows it is never looked at.
    char buf[256];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    buf[n] = 0;
    fclose(f);
    int count;
    double cpu;
    if (parse_checkpoint_text(buf, count, cpu)) {
        ntasks_completed = count;
        checkpoint_cpu_time = cpu;
    }
    return 0;
}

namespace {

// Makes the rename itself durable; a file system that cannot sync a
// directory still has the new file in place, so this is best effort.
void sync_parent_dir(const char* path) {
    std::string dir(path);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

int write_temp(const char* temp_path, int ntasks_completed, double cpu) {
    FILE* f = dravo_fopen(temp_path, "w");
    if (!f) return RC_FOPEN;
    int r = 0;
    if (fprintf(f, "%d %f\n", ntasks_completed, cpu) < 0) {
        r = RC_FWRITE;
    } else if (fflush(f)) {
        r = RC_FFLUSH;
    } else if (fsync(fileno(f))) {
        r = RC_FSYNC;
    }
    if (fclose(f) && !r) r = RC_FWRITE;
    return r;
}

}  // namespace

int write_checkpoint(int ntasks_completed, double cpu, const char* path, const char* temp_path) {
    dravo_enter_critical_section();
    int r = write_temp(temp_path, ntasks_completed, cpu);
    if (!r) r = dravo_rename(temp_path, path);
    if (r) {
        (void)dravo_delete_file(temp_path);
        dravo_leave_critical_section();
        return r;
    }
    sync_parent_dir(path);
    dravo_checkpoint_done();
    return 0;
}

// The wrapper's own checkpoint file: read, and written by replacement.
#include "wrapper/checkpoint.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fs/read_file.h"
#include "fs/replace_file.h"
#include "runtime/log_prefix.h"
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
    // CPU time only grows: a negative value would be taken off every later
    // figure of the job.
    if (end == p || errno == ERANGE || !std::isfinite(c) || c < 0) return false;
    ntasks_completed = static_cast<int>(n);
    cpu = c;
    return true;
}

int read_checkpoint(int& ntasks_completed, double& checkpoint_cpu_time, const char* path) {
    ntasks_completed = 0;
    checkpoint_cpu_time = 0;
    // The line is short; what follows it is never looked at.
    std::string text, why;
    if (read_regular_file(path, 255, false, text, &why)) {
        // A task may have put a FIFO or a directory there: no checkpoint.
        if (!why.empty()) log_line("%s; not read\n", why.c_str());
        return RC_FOPEN;
    }
    int count;
    double cpu;
    if (parse_checkpoint_text(text.c_str(), count, cpu)) {
        ntasks_completed = count;
        checkpoint_cpu_time = cpu;
    }
    return 0;
}

int write_checkpoint(int ntasks_completed, double cpu, const char* path) {
    // "%f" of the largest double takes about 320 characters.
    char line[512];
    snprintf(line, sizeof line, "%d %f\n", ntasks_completed, cpu);
    dravo_enter_critical_section();
    int r = replace_file(path, line);
    if (r) {
        dravo_leave_critical_section();
        return r;
    }
    dravo_checkpoint_done();
    return 0;
}

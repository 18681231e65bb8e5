// Standard error redirected to a file for the life of the object.
#include "tools/slot_client/stderr_capture.h"

#include <unistd.h>

STDERR_CAPTURE::STDERR_CAPTURE() {
    fflush(stderr);
    file = tmpfile();
    saved = dup(STDERR_FILENO);
    // On a failure, restore() undoes the steps that succeeded and leaves file null, which makes
    // take() return "".
    if (!file || saved < 0 || dup2(fileno(file), STDERR_FILENO) < 0) restore();
}

STDERR_CAPTURE::~STDERR_CAPTURE() {
    // Taken before restore() closes the file, and written after it, when descriptor 2 is the
    // original again.
    std::string rest = take();
    restore();
    if (!rest.empty()) fputs(rest.c_str(), stderr);
}

std::string STDERR_CAPTURE::take() {
    std::string out;
    if (!file) return out;
    fflush(stderr);
    char buf[4096];
    for (;;) {
        // Standard error shares this file's offset through dup2; pread leaves it alone, so later
        // writes still land at the end.
        ssize_t n = pread(fileno(file), buf, sizeof buf, read_at);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        read_at += n;
    }
    return out;
}

void STDERR_CAPTURE::restore() {
    if (saved >= 0) {
        fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
        saved = -1;
    }
    if (file) fclose(file);
    file = nullptr;
}

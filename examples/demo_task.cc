// The demo job's task program. "primes" counts the primes in a range by
// trial division, a few seconds of honest computing: it writes its fraction
// done as it goes, checkpoints about once a second and, when started again
// after an interruption, resumes from its checkpoint. "monitor" is the
// job's daemon: it logs a line a second until the wrapper stops it.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

bool is_prime(int64_t n) {
    if (n < 2) return false;
    if (n % 2 == 0) return n == 2;
    for (int64_t d = 3; d * d <= n; d += 2) {
        if (n % d == 0) return false;
    }
    return true;
}

// Replaces path by text through a rename, so that the wrapper and a resumed
// run never read half a file.
bool replace_file(const std::string& path, const std::string& text) {
    std::string tmp = path + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (!f) return false;
    bool ok = fputs(text.c_str(), f) >= 0;
    ok = (fclose(f) == 0) && ok;
    return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

int primes(int64_t from, int64_t to, const char* out, const char* checkpoint,
           const char* fraction) {
    int64_t next = from;
    int64_t count = 0;
    FILE* f = fopen(checkpoint, "r");
    if (f) {
        int64_t n, c;
        if (fscanf(f, "%" SCNd64 " %" SCNd64, &n, &c) == 2 && n >= from && n <= to + 1) {
            next = n;
            count = c;
            printf("resuming at %" PRId64 " with %" PRId64 " primes found\n", next, count);
        }
        fclose(f);
    }
    if (next == from) printf("starting at %" PRId64 "\n", from);
    fflush(stdout);
    double last_checkpoint = now();
    const int64_t chunk = 20000;
    while (next <= to) {
        int64_t end = next + chunk - 1 < to ? next + chunk - 1 : to;
        for (int64_t n = next; n <= end; n++) count += is_prime(n);
        next = end + 1;
        char text[64];
        snprintf(text, sizeof text, "%.4f\n",
                 static_cast<double>(next - from) / static_cast<double>(to - from + 1));
        replace_file(fraction, text);
        if (now() - last_checkpoint >= 1.0) {
            snprintf(text, sizeof text, "%" PRId64 " %" PRId64 "\n", next, count);
            if (!replace_file(checkpoint, text)) return 2;
            last_checkpoint = now();
        }
    }
    char result[128];
    snprintf(result, sizeof result, "primes from %" PRId64 " to %" PRId64 ": %" PRId64 "\n", from,
             to, count);
    if (!replace_file(out, result)) return 3;
    printf("done: %s", result);
    return 0;
}

volatile sig_atomic_t stop_requested = 0;

void on_term(int) {
    stop_requested = 1;
}

int monitor(const char* log) {
    signal(SIGTERM, on_term);
    for (int tick = 0; !stop_requested; tick++) {
        FILE* f = fopen(log, "a");
        if (!f) return 2;
        fprintf(f, "monitor: %d s\n", tick);
        fclose(f);
        struct timespec ts = {1, 0};
        nanosleep(&ts, nullptr);
    }
    FILE* f = fopen(log, "a");
    if (f) {
        fprintf(f, "monitor: stopped by the wrapper\n");
        fclose(f);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 7 && !strcmp(argv[1], "primes")) {
        return primes(atoll(argv[2]), atoll(argv[3]), argv[4], argv[5], argv[6]);
    }
    if (argc == 3 && !strcmp(argv[1], "monitor")) return monitor(argv[2]);
    fprintf(stderr,
            "usage: demo_task primes FROM TO RESULT CHECKPOINT FRACTION\n"
            "       demo_task monitor LOG\n");
    return 1;
}

// runtime_probe: a small application on the runtime, for the runtime's
// process-level tests. It starts the runtime in the working directory, prints
// one line of its state on standard output, then performs one action.
//
//   runtime_probe OPTIONS ACTION [ARG]
//   OPTIONS  driver (the job driver's options), noprimary (the same without
//            primary_program), descendants (the same with include_descendants),
//            default (dravo_init_default), forking (dravo_init_forking; the
//            action runs in the child)
//   ACTION   finish N | temp-exit [REASON] | segv | crash-in-exit N |
//            exit-request N | ticks (then finish 0) | hold N (suspended under
//            direct control, then an exit request with N from another thread) |
//            spawn-finish (starts a sleeping child, prints its pid, finish 0) |
//            spawn-exit-request (the same, then a line left in the stream's
//            buffer and an exit request with 0) |
//            serve N (prints a line every 0.05 s for N seconds, then exits
//            with 5: an earlier end came from the client's requests) |
//            churn N (as serve, busy in the heap all the time, with an exit
//            handler that allocates too)
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "runtime/diagnostics.h"
#include "runtime/runtime.h"
#include "runtime/runtime_state.h"
#include "runtime/sys/sys_utils.h"
#include "runtime/timer.h"

namespace {

int usage() {
    fprintf(stdout, "usage: runtime_probe driver|noprimary|default|forking ACTION [ARG]\n");
    return 2;
}

int start(const char* which) {
    RUNTIME_OPTIONS opts = {};
    if (!strcmp(which, "driver") || !strcmp(which, "noprimary") || !strcmp(which, "descendants")) {
        opts.primary_program = strcmp(which, "noprimary") != 0;
        opts.include_descendants = strcmp(which, "descendants") == 0;
        opts.watch_heartbeat = 1;
        opts.accept_control = 1;
        return dravo_init_runtime(opts);
    }
    if (!strcmp(which, "default")) return dravo_init_default();
    if (!strcmp(which, "forking")) return dravo_init_forking();
    return -2;
}

void report() {
    const RUNTIME_STATE& s = runtime_state;
    APP_INIT_DATA aid;
    (void)dravo_copy_init_data(aid);
    fprintf(stdout,
            "pid=%d standalone=%d watch_heartbeat=%d report_status=%d fraction_done=%g "
            "heartbeat_deadline=%d countdown=%d stderr_bytes=%.0f project_dir=%s\n",
            static_cast<int>(getpid()), dravo_is_standalone() ? 1 : 0, s.options.watch_heartbeat,
            s.options.report_status, s.fraction_done.load(), s.heartbeat_deadline.load(),
            s.checkpoint_countdown.load(), diagnostics_stderr_bytes(), aid.project_dir);
    fflush(stdout);
}

// A real fault, not a raised signal: a write to a page with no access.
void fault() {
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) abort();
    *static_cast<volatile int*>(page) = 1;
}

void allocate_at_exit() {
    void* volatile p = malloc(100000);
    free(p);
}

void spin_cpu(double seconds) {
    double end = wall_clock_time() + seconds;
    volatile double x = 0;
    while (wall_clock_time() < end) x = x + 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const char* action = argv[2];
    const char* arg = argc > 3 ? argv[3] : nullptr;
    int number = arg ? atoi(arg) : 0;

    int rc = start(argv[1]);
    if (rc == -2) return usage();
    if (rc != 0) {
        fprintf(stdout, "start-up failed: %d\n", rc);
        return 3;
    }
    report();

    if (!strcmp(action, "finish")) dravo_finish(number);
    if (!strcmp(action, "temp-exit")) {
        rc = dravo_temporary_exit(600, arg);
        fprintf(stdout, "temporary exit returned %d\n", rc);
        return 7;
    }
    if (!strcmp(action, "segv")) fault();
    if (!strcmp(action, "crash-in-exit")) {
        atexit(fault);
        dravo_finish(number);
    }
    if (!strcmp(action, "exit-request")) {
        // As the timer thread would after a quit; the worker tick must end
        // the process from this thread.
        exit_from_timer_thread(runtime_state, number);
        for (;;) sleep_seconds(10);
    }
    if (!strcmp(action, "hold")) {
        // Stands in for the timer thread: a suspend, and a second later a
        // quit. The worker tick must hold this thread in between.
        runtime_state.status.suspended = 1;
        // Like the timer thread, the stand-in must never take the SIGALRM
        // meant for the worker, so it starts with the signal blocked.
        sigset_t alarm, old_mask;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alarm, &old_mask);
        std::thread quit([number] {
            sleep_seconds(1.5);
            exit_from_timer_thread(runtime_state, number);
        });
        pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
        quit.detach();
        double start = wall_clock_time();
        for (;;) {
            fprintf(stdout, "running %.2f\n", wall_clock_time() - start);
            fflush(stdout);
            sleep_seconds(0.05);
        }
    }
    if (!strcmp(action, "spawn-finish") || !strcmp(action, "spawn-exit-request")) {
        pid_t child = fork();
        if (child == 0) {
            // The test reads our output to its end; only the parent holds it.
            close(STDOUT_FILENO);
            for (;;) pause();
        }
        fprintf(stdout, "child=%d\n", static_cast<int>(child));
        fflush(stdout);
        if (!strcmp(action, "spawn-finish")) dravo_finish(0);
        fprintf(stdout, "left in the buffer\n");
        exit_from_timer_thread(runtime_state, 0);
        for (;;) sleep_seconds(10);
    }
    if (!strcmp(action, "serve")) {
        double start = wall_clock_time();
        while (wall_clock_time() - start < number) {
            fprintf(stdout, "running %.2f\n", wall_clock_time() - start);
            fflush(stdout);
            sleep_seconds(0.05);
        }
        return 5;
    }
    if (!strcmp(action, "churn")) {
        atexit(allocate_at_exit);
        double start = wall_clock_time();
        fprintf(stdout, "running\n");
        fflush(stdout);
        while (wall_clock_time() - start < number) {
            // Sizes beyond the per-thread caches, so the heap's lock is taken.
            for (int i = 0; i < 1000; i++) {
                void* volatile p = malloc(65536 + i);
                free(p);
            }
        }
        return 5;
    }
    if (!strcmp(action, "ticks")) {
        spin_cpu(0.6);
        fprintf(stdout, "ticks=%d sampled_cpu=%d\n", runtime_state.tick_count.load(),
                sampled_cpu_time(runtime_state) > 0 ? 1 : 0);
        fflush(stdout);
        dravo_finish(0);
    }
    return usage();
}

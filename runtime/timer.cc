// The timer thread and its tick, the client-alive check, and the worker
// tick that samples usage, holds a suspended worker and carries out exits.
#include "runtime/timer.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "runtime/channels/shared_segment.h"
#include "runtime/client_channels.h"
#include "runtime/exit_path.h"
#include "runtime/graphics.h"
#include "runtime/log_prefix.h"
#include "runtime/status_messages.h"
#include "runtime/sys/sys_utils.h"

namespace {

constexpr size_t TIMER_STACK_SIZE = 32768;
constexpr int TICKS_PER_SECOND = 10;
constexpr int TICKS_PER_CLIENT_PROBE = 100;

// The timer thread needs little stack, but some C libraries refuse any
// below their own minimum (aarch64's glibc: 128 KiB), and then the thread
// would not start at all.
size_t timer_stack_size() {
    long minimum = sysconf(_SC_THREAD_STACK_MIN);
    if (minimum > 0 && static_cast<unsigned long>(minimum) > TIMER_STACK_SIZE) {
        return static_cast<size_t>(minimum);
    }
    return TIMER_STACK_SIZE;
}

void* timer_thread_main(void*) {
    // The creator blocked SIGALRM before creating us; block it here as well
    // so that the interval timer can only ever reach the worker thread.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    for (;;) {
        sleep_seconds(0.1);
        if (timer_tick(runtime_state) == TIMER_END_THREAD) return nullptr;
    }
}

}  // namespace

bool client_gone(RUNTIME_STATE& s) {
    // The mapped file shrank under the segment: what the client writes can
    // no longer arrive, nor can anything reach it.
    if (s.segment && mapped_region_lost()) {
        if (!s.region_loss_reported.exchange(true)) {
            log_line(
                "dravo_mmap_file shrank while mapped: the client can no longer be reached - "
                "exiting\n");
        }
        return true;
    }
    int pid = s.runtime_init_data.client_pid;
    // A negative id would probe a whole process group; treat it as unknown.
    if (pid > 0) {
        if (s.tick_count % TICKS_PER_CLIENT_PROBE != 0) return false;
        if (kill(pid, 0) == 0 || errno != ESRCH) return false;
        if (!s.client_loss_reported.exchange(true)) {
            log_line("DRAVO client no longer exists - exiting\n");
        }
        return true;
    }
    // Written once: the job's ending (a task given its grace period) takes
    // seconds, and a line at each of them would bury what the job said.
    if (s.tick_count > s.heartbeat_deadline) {
        if (!s.client_loss_reported.exchange(true)) {
            log_line("No heartbeat from client for 30 sec - exiting\n");
        }
        return true;
    }
    return false;
}

void exit_from_timer_thread(RUNTIME_STATE& s, int status) {
    s.requested_exit_status = status;
    s.exit_requested = true;
}

TIMER_TICK_RESULT timer_tick(RUNTIME_STATE& s) {
    if (s.finishing) return TIMER_CONTINUE;
    int tick = ++s.tick_count;
    if (s.status.suspended == 0) ++s.running_ticks;
    const RUNTIME_OPTIONS& opts = s.options;

    if (s.segment) {
        if (opts.watch_heartbeat) handle_heartbeat_message(s);
        if (opts.relay_trickle_down) read_trickle_down_channel(s);
        if (opts.accept_control) read_control_channel(s);
        if (s.exit_requested) return TIMER_END_THREAD;
        serve_graphics_channel(s);
    }
    if (tick % TICKS_PER_SECOND != 0) return TIMER_CONTINUE;

    // One read-modify-write, as the worker may reset the countdown meanwhile.
    if (!s.checkpoint_ready && s.checkpoint_countdown.fetch_sub(1) - 1 <= 0) {
        s.checkpoint_ready = true;
    }
    if (s.critical_depth == 0 && opts.watch_heartbeat && client_gone(s)) {
        if (opts.direct_control) {
            exit_from_timer_thread(s, 0);
            return TIMER_END_THREAD;
        }
        s.status.no_heartbeat = 1;
    }
    if (opts.report_status && s.status.suspended == 0) send_status_message(s);
    check_graphics_window(s);
    if (opts.relay_trickle_up) send_trickle_up_notices(s);
    if (void (*callback)() = s.timer_callback.load()) callback();
    send_graphics_notices(s);
    return TIMER_CONTINUE;
}

void sample_usage(RUNTIME_STATE& s) {
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) != 0) return;
    s.saved_user_time = timeval_seconds(usage.ru_utime);
    s.saved_system_time = timeval_seconds(usage.ru_stime);
}

void worker_tick_handler(int) {
    int saved_errno = errno;
    RUNTIME_STATE& s = runtime_state;
    sample_usage(s);
    if (s.exit_requested) runtime_exit_from_tick(s.requested_exit_status);
    if (s.options.direct_control) {
        // Holds the application's own code until the client resumes it.
        while (s.status.suspended != 0 && s.critical_depth == 0) {
            sleep_seconds(1.0);
            if (s.exit_requested) runtime_exit_from_tick(s.requested_exit_status);
        }
    }
    errno = saved_errno;
}

int start_timer_thread() {
    // The new thread inherits this mask, so no SIGALRM can reach it before
    // it has blocked the signal itself.
    sigset_t alarm, old_mask;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, &old_mask);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, timer_stack_size());
    if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    if (rc == 0) rc = pthread_create(&thread, &attr, timer_thread_main, nullptr);
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    if (rc != 0) {
        log_line("start_timer_thread(): pthread_create(): %d", rc);
        return rc;
    }

    struct sigaction action = {};
    action.sa_handler = worker_tick_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(SIGALRM, &action, nullptr) != 0) {
        perror("dravo start_timer_thread() sigaction");
        return -1;
    }
    itimerval every_tick = {};
    every_tick.it_value.tv_usec = 100000;
    every_tick.it_interval.tv_usec = 100000;
    if (setitimer(ITIMER_REAL, &every_tick, nullptr) != 0) {
        perror("dravo start_timer_thread() setitimer");
        return -1;
    }
    return 0;
}

// The runtime's start-up (default, with options, forking), the shared
// region's attachment and the slot lock, and the public calls on its
// state: copies, critical sections, checkpoints, the timer callback.
#include "runtime/runtime.h"

#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fs/file_ops.h"
#include "fs/read_file.h"
#include "records/init_data.h"
#include "runtime/channels/shared_segment.h"
#include "runtime/client_channels.h"
#include "runtime/diagnostics.h"
#include "runtime/exit_path.h"
#include "runtime/log_prefix.h"
#include "runtime/runtime_state.h"
#include "runtime/slot_lock_wait.h"
#include "runtime/sys/sys_utils.h"
#include "runtime/timer.h"
#include "xml/base/error_codes.h"
#include "xml/base/exit_status.h"

namespace {

const char INIT_DATA_FILE[] = "init_data.xml";

const char MMAP_FILE[] = "dravo_mmap_file";

// The region must hold all eight channels: touching a channel beyond the
// end of a smaller one would crash the application.
bool region_size_fits(const APP_INIT_DATA& aid) {
    size_t size = 0;
    if (aid.shm_key == -1) {
        struct stat st;
        if (stat(MMAP_FILE, &st) != 0) return true;  // the mapping reports it
        size = static_cast<size_t>(st.st_size);
    } else {
        int id = shmget(aid.shm_key, 0, 0);
        struct shmid_ds info;
        if (id < 0 || shmctl(id, IPC_STAT, &info) != 0) return true;
        size = info.shm_segsz;
    }
    if (size >= SHARED_SEGMENT_SIZE) return true;
    log_line("shared memory region of %lu bytes is too small\n", static_cast<unsigned long>(size));
    return false;
}

int attach_segment(const APP_INIT_DATA& aid, SHARED_SEGMENT*& segment) {
    segment = nullptr;
    if (!region_size_fits(aid)) return RC_SHMGET;
    void* address = nullptr;
    int rc = aid.shm_key == -1 ? map_shared_file(MMAP_FILE, &address)
                               : attach_shmem(static_cast<key_t>(aid.shm_key), &address);
    if (rc != 0) return rc;
    // A task can truncate the file under the mapping; that must cost the
    // client, never the wrapper (the timer then counts the client as gone).
    if (aid.shm_key == -1 && guard_mapped_region(address, SHARED_SEGMENT_SIZE) != 0) {
        log_line("can't guard the mapped file %s against shrinking\n", MMAP_FILE);
    }
    segment = static_cast<SHARED_SEGMENT*>(address);
    return 0;
}

// The parent's share of the client's control messages on behalf of its
// child: stop, continue, or end both.
void relay_control_to_child(RUNTIME_STATE& s, pid_t child) {
    char text[MESSAGE_CHANNEL_SIZE];
    if (!channel_receive(s.segment.load()->control_in, text)) return;
    if (strstr(text, "<suspend/>")) {
        kill(child, SIGSTOP);
    } else if (strstr(text, "<resume/>")) {
        kill(child, SIGCONT);
    } else if (strstr(text, "<quit/>")) {
        kill(child, SIGKILL);
        exit(0);
    } else if (strstr(text, "<abort/>")) {
        kill(child, SIGKILL);
        exit(EXIT_STATUS_ABORT);
    }
}

// The slot's lock file and the real clock.
class SYSTEM_LOCK_WAIT : public LOCK_WAIT_OPS {
  public:
    explicit SYSTEM_LOCK_WAIT(PATH_LOCK& l) : lock(l) {}
    int acquire() override { return lock.acquire(SLOT_LOCK_FILE); }
    void pause(double seconds) override { sleep_seconds(seconds); }

  private:
    PATH_LOCK& lock;
};

void acquire_slot_lock(RUNTIME_STATE& s) {
    // Taken already, before start-up (dravo_lock_slot).
    if (s.slot_lock.locked) return;
    SYSTEM_LOCK_WAIT ops(s.slot_lock);
    if (wait_for_slot_lock(ops) == 0) return;
    int rc = dravo_temporary_exit(600, "Waiting to acquire lock");
    // Going on without the lock would let two instances run one job in the
    // same slot, so leave even when the client cannot be told why.
    log_line("Can't write temporary exit file (%d) - exiting\n", rc);
    runtime_exit(0);
}

int load_init_data(RUNTIME_STATE& s) {
    APP_INIT_DATA& aid = s.runtime_init_data;
    free(aid.project_preferences);
    aid.clear();
    aid.checkpoint_period = 300.0;
    // A missing file gives null at once, a FIFO in its place is not waited
    // on.
    std::string why;
    FILE* f = fopen_regular_file(INIT_DATA_FILE, nullptr, &why);
    if (!f) {
        if (!why.empty()) log_line("%s\n", why.c_str());
        log_line("Can't open init data file - running in standalone mode\n");
        return RC_FOPEN;
    }
    int rc = parse_init_data_file(f, aid);
    fclose(f);
    if (rc != 0) {
        log_line("Can't parse init data file - running in standalone mode\n");
    }
    return rc;
}

int init_runtime_general(const RUNTIME_OPTIONS& opts) {
    RUNTIME_STATE& s = runtime_state;
    s.options = opts;
    if (!diagnostics_initialized()) {
        int rc = diagnostics_init_standard(DIAG_TRACE_TO_STDERR | DIAG_STDERR_TO_FILE);
        if (rc != 0) return rc;
    }
    s.status.no_heartbeat = 0;
    s.status.suspended = 0;
    s.status.quit_request = 0;
    s.status.abort_request = 0;

    if (s.options.primary_program) acquire_slot_lock(s);

    if (load_init_data(s) != 0) {
        s.standalone = true;
    } else if (s.standalone) {
        log_line("Standalone mode, so not using shared memory.\n");
    } else {
        SHARED_SEGMENT* segment = nullptr;
        if (attach_segment(s.runtime_init_data, segment) != 0) {
            s.segment = nullptr;
            log_line("Can't set up shared mem: %d. Will run in standalone mode.\n", -1);
            s.standalone = true;
        } else {
            s.segment = segment;
        }
    }

    double earlier_cpu = s.runtime_init_data.wu_cpu_time;
    s.initial_cpu_time = earlier_cpu;
    s.fraction_done = -1;
    s.checkpoint_countdown = checkpoint_period(s);
    s.last_cpu_time = earlier_cpu;
    s.last_checkpoint_cpu_time = earlier_cpu;
    if (s.standalone) s.options.watch_heartbeat = 0;
    s.heartbeat_deadline = s.tick_count + HEARTBEAT_TICKS;
    return 0;
}

// The status the parent reports for its child. A child ended by a signal
// reports 128 plus the signal, as a shell would: never 0, so no finish
// marker is written for a job that did not finish.
int child_exit_status(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return 1;
}

[[noreturn]] void supervise_child(pid_t child) {
    RUNTIME_STATE& s = runtime_state;
    for (;;) {
        sleep_seconds(0.1);
        int tick = ++s.tick_count;
        if (s.segment) {
            handle_heartbeat_message(s);
            relay_control_to_child(s, child);
            if (client_gone(s)) {
                kill(child, SIGKILL);
                exit(0);
            }
        }
        if (tick % 10 != 0) continue;
        int wait_status = 0;
        pid_t r = waitpid(child, &wait_status, WNOHANG);
        if (r == child) dravo_finish(child_exit_status(wait_status));
        // Collected elsewhere (SIGCHLD ignored): the status is lost, and a
        // lost status must not pass for success.
        if (r < 0 && errno == ECHILD) dravo_finish(1);
    }
}

}  // namespace

void dravo_lock_slot() {
    RUNTIME_STATE& s = runtime_state;
    // The exit paths release only what a primary program holds.
    s.options.primary_program = 1;
    acquire_slot_lock(s);
}

int dravo_init_runtime(RUNTIME_OPTIONS& opts) {
    RUNTIME_OPTIONS o = opts;
    if (o.fork_worker) {
        pid_t child = fork();
        if (child < 0) return RC_FORK;
        if (child > 0) {
            // The child's timer thread sends the status messages.
            o.report_status = 0;
            int rc = init_runtime_general(o);
            if (rc != 0) {
                kill(child, SIGKILL);
                waitpid(child, nullptr, 0);
                return rc;
            }
            supervise_child(child);
        }
        o.primary_program = 0;
        o.watch_heartbeat = 0;
        o.accept_control = 0;
        o.fork_worker = 0;
        o.include_descendants = 0;
    }
    int rc = init_runtime_general(o);
    if (rc != 0) return rc;
    return start_timer_thread();
}

namespace {

// Every option but fork_worker and include_descendants.
RUNTIME_OPTIONS default_options() {
    RUNTIME_OPTIONS o = {};
    o.primary_program = 1;
    o.watch_heartbeat = 1;
    o.relay_trickle_up = 1;
    o.relay_trickle_down = 1;
    o.accept_control = 1;
    o.report_status = 1;
    o.direct_control = 1;
    return o;
}

}  // namespace

int dravo_init_default() {
    int rc = diagnostics_init_standard(DIAG_TRACE_TO_STDERR | DIAG_STDERR_TO_FILE);
    if (rc != 0) return rc;
    RUNTIME_OPTIONS opts = default_options();
    return dravo_init_runtime(opts);
}

int dravo_init_forking() {
    RUNTIME_OPTIONS opts = default_options();
    opts.fork_worker = 1;
    return dravo_init_runtime(opts);
}

int dravo_copy_init_data(APP_INIT_DATA& out) {
    out = runtime_state.runtime_init_data;
    return 0;
}

int dravo_copy_status(RUNTIME_STATUS& out) {
    runtime_state.status.copy_to(out);
    return 0;
}

bool dravo_is_standalone() {
    return runtime_state.standalone;
}

void dravo_enter_critical_section() {
    ++runtime_state.critical_depth;
}

void dravo_leave_critical_section() {
    std::atomic<int32_t>& depth = runtime_state.critical_depth;
    int32_t d = depth.load();
    while (!depth.compare_exchange_weak(d, d > 0 ? d - 1 : 0)) {
    }
}

int dravo_checkpoint_due() {
    if (!runtime_state.checkpoint_ready) return 0;
    dravo_enter_critical_section();
    return 1;
}

int dravo_checkpoint_done() {
    RUNTIME_STATE& s = runtime_state;
    double cpu = sampled_cpu_time(s) + s.runtime_init_data.wu_cpu_time;
    s.last_cpu_time = cpu;
    s.last_checkpoint_cpu_time = cpu;
    s.checkpoint_countdown = checkpoint_period(s);
    dravo_leave_critical_section();
    s.checkpoint_ready = false;
    return 0;
}

int dravo_set_min_checkpoint_period(int seconds) {
    RUNTIME_STATE& s = runtime_state;
    s.min_checkpoint_period = seconds;
    // The timer may count down meanwhile; raise without losing its step.
    int32_t current = s.checkpoint_countdown.load();
    while (current < seconds && !s.checkpoint_countdown.compare_exchange_weak(current, seconds)) {
    }
    return 0;
}

void dravo_set_timer_callback(void (*callback)()) {
    runtime_state.timer_callback = callback;
}

double dravo_elapsed_time() {
    return runtime_state.running_ticks * 0.1;
}

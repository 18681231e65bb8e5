// The runtime's process-wide state: one RUNTIME_STATE for the life of the
// process, shared by the worker thread (the application's, which also runs
// the SIGALRM tick) and the timer thread. No mutex: everything both threads
// touch is an atomic word, written by one side at a time, so a reader may see
// values of two consecutive ticks but never a torn one. The options and the
// init data are written only during start-up, before the timer thread exists.
// Internal to the runtime; applications use runtime/runtime.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "fs/path_lock.h"
#include "records/init_data.h"
#include "runtime/runtime.h"

struct SHARED_SEGMENT;

// The signal handler reads and writes these, which is only safe lock-free.
static_assert(std::atomic<int32_t>::is_always_lock_free, "atomic int must be lock-free");
static_assert(std::atomic<double>::is_always_lock_free, "atomic double must be lock-free");
static_assert(std::atomic<bool>::is_always_lock_free, "atomic bool must be lock-free");

// RUNTIME_STATUS held as atomics; the timer thread is its only writer.
struct ATOMIC_STATUS {
    std::atomic<int32_t> no_heartbeat{0};
    std::atomic<int32_t> suspended{0};
    std::atomic<int32_t> quit_request{0};
    std::atomic<int32_t> reread_app_info{0};
    std::atomic<int32_t> abort_request{0};
    std::atomic<double> wss{0};
    std::atomic<double> max_wss{0};
    std::atomic<int32_t> suspend_network{0};

    void copy_to(RUNTIME_STATUS& out) const;
};

// Upload results the client reported, appended by the timer thread and read
// by the worker: an entry is filled before count is raised past it (release
// store, acquire load), so a reader never sees a half-written entry. Fixed
// capacity; a name is kept once, since only its first entry is ever read.
constexpr int UPLOAD_STATUS_CAPACITY = 256;
constexpr size_t UPLOAD_NAME_SIZE = 256;

struct UPLOAD_STATUS {
    char name[UPLOAD_NAME_SIZE];
    int32_t status;
};

struct UPLOAD_STATUS_TABLE {
    UPLOAD_STATUS entries[UPLOAD_STATUS_CAPACITY] = {};
    std::atomic<int32_t> count{0};
};

// A notice for the client that the timer thread sends when the channel has
// room. The state word hands the text over: the worker writes it only while
// it holds WRITING, the timer reads it only while it holds SENDING.
enum PENDING_STATE : int32_t { PENDING_IDLE, PENDING_WRITING, PENDING_READY, PENDING_SENDING };

struct PENDING_TEXT {
    char text[256] = {};
    std::atomic<int32_t> state{PENDING_IDLE};
};

struct RUNTIME_STATE {
    RUNTIME_OPTIONS options = {};
    ATOMIC_STATUS status;
    APP_INIT_DATA runtime_init_data;
    std::atomic<bool> standalone{false};
    std::atomic<SHARED_SEGMENT*> segment{nullptr};
    // The loss of a mapped segment has been written to the log.
    std::atomic<bool> region_loss_reported{false};
    // The loss of the client (no heartbeat, or its process gone) has been
    // written to the log: the job may take a while to end after it.
    std::atomic<bool> client_loss_reported{false};
    PATH_LOCK slot_lock;

    std::atomic<int32_t> tick_count{0};          // 0.1 s ticks since start-up
    std::atomic<int32_t> running_ticks{0};       // ticks while not suspended
    std::atomic<int32_t> heartbeat_deadline{0};  // a tick number

    std::atomic<double> fraction_done{0};  // negative: not set
    std::atomic<double> initial_cpu_time{0};
    std::atomic<double> last_cpu_time{0};
    std::atomic<double> last_checkpoint_cpu_time{0};

    std::atomic<int32_t> checkpoint_countdown{0};  // seconds
    std::atomic<bool> checkpoint_ready{false};
    std::atomic<int32_t> min_checkpoint_period{0};
    std::atomic<int32_t> critical_depth{0};
    std::atomic<bool> suspend_pending{false};
    std::atomic<bool> finishing{false};
    std::atomic<bool> exit_requested{false};
    std::atomic<int32_t> requested_exit_status{0};

    // The resource usage sampled by the last worker tick, as the two CPU
    // figures that are read from it (a whole rusage could tear).
    std::atomic<double> saved_user_time{0};
    std::atomic<double> saved_system_time{0};

    std::atomic<void (*)()> timer_callback{nullptr};

    std::atomic<int32_t> want_network{0};
    std::atomic<int32_t> have_network{1};
    std::atomic<double> bytes_sent{0};
    std::atomic<double> bytes_received{0};
    std::atomic<bool> have_trickle_down{true};
    std::atomic<bool> have_new_trickle_up{false};
    std::atomic<bool> have_new_upload_file{false};
    UPLOAD_STATUS_TABLE upload_statuses;  // filled from trickle-down notices
    // Both threads may send on status_out (the timer's periodic message and
    // the application's report); this flag keeps them out of each other's
    // half-written message. A sender that finds it taken treats the channel
    // as full.
    std::atomic<bool> status_out_busy{false};
    PENDING_TEXT web_graphics_url;
    PENDING_TEXT remote_desktop_addr;

    std::atomic<bool> graphics_lookup_pending{true};
    std::atomic<bool> graphics_present{false};
    char graphics_app_path[4096] = {};  // timer thread only
    std::atomic<int32_t> window_pid{0};
    std::atomic<int32_t> fullscreen_pid{0};

    RUNTIME_STATE();
    RUNTIME_STATE(const RUNTIME_STATE&) = delete;
    RUNTIME_STATE& operator=(const RUNTIME_STATE&) = delete;
};

// The one instance.
extern RUNTIME_STATE runtime_state;

// Ticks a heartbeat keeps the client alive: 30 seconds, from start-up and
// from each heartbeat.
constexpr int HEARTBEAT_TICKS = 300;

// The client interface version this runtime implements.
extern const char dravo_api_version[];

// Whole seconds between checkpoints: period truncated toward zero (and held
// within the int range), raised to min_period, and 300 when that gives 0.
int checkpoint_period_rule(double period, int min_period);

// The checkpoint period in force for s.
int checkpoint_period(const RUNTIME_STATE& s);

// User plus system seconds of the last sampled usage.
double sampled_cpu_time(const RUNTIME_STATE& s);

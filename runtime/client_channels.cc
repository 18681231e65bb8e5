// The timer thread's reading of the client's channels: heartbeat, control
// messages, trickle-down and the upload status files.
#include "runtime/client_channels.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fs/directory.h"
#include "fs/file_ops.h"
#include "runtime/channels/shared_segment.h"
#include "runtime/log_prefix.h"
#include "runtime/proc/process_control.h"
#include "runtime/runtime_state.h"
#include "runtime/timer.h"
#include "xml/base/exit_status.h"
#include "xml/base/str_util.h"
#include "xml/xml_lines.h"

namespace {

const char UPLOAD_STATUS_PREFIX[] = "dravo_ufs_";
constexpr size_t UPLOAD_STATUS_PREFIX_LENGTH = sizeof UPLOAD_STATUS_PREFIX - 1;

// The number right after tag, stored only when it converts cleanly and is
// finite; a value with no digits at all is no value either.
void read_size(const char* text, const char* tag, std::atomic<double>& out) {
    const char* p = strstr(text, tag);
    if (!p) return;
    p += strlen(tag);
    char* end = nullptr;
    errno = 0;
    double v = strtod(p, &end);
    if (errno == 0 && end != p && std::isfinite(v)) out = v;
}

void stop_or_continue_descendants(const RUNTIME_STATE& s, bool resume) {
    if (s.options.include_descendants) pause_or_resume_descendants(resume);
}

void suspend_now(RUNTIME_STATE& s) {
    s.status.suspended = 1;
    s.suspend_pending = false;
    stop_or_continue_descendants(s, false);
}

// Applies one control message in the order of its elements' table. Returns
// false when an exit has been handed to the worker and nothing more is to
// be done on this thread.
bool apply_control_message(RUNTIME_STATE& s, const char* text) {
    bool direct = s.options.direct_control != 0;
    if (strstr(text, "<suspend/>")) {
        if (!direct) {
            s.status.suspended = 1;
        } else if (s.critical_depth == 0) {
            suspend_now(s);
        } else {
            s.suspend_pending = true;
        }
    }
    if (strstr(text, "<resume/>")) {
        if (direct) {
            if (s.status.suspended != 0) {
                stop_or_continue_descendants(s, true);
            } else {
                s.suspend_pending = false;
            }
        }
        s.status.suspended = 0;
    }
    if (strstr(text, "<quit/>") || s.status.quit_request != 0) {
        s.status.quit_request = 1;
        if (direct && s.critical_depth == 0) {
            exit_from_timer_thread(s, 0);
            return false;
        }
    }
    if (strstr(text, "<abort/>") || s.status.abort_request != 0) {
        s.status.abort_request = 1;
        if (direct && s.critical_depth == 0) {
            exit_from_timer_thread(s, EXIT_STATUS_ABORT);
            return false;
        }
    }
    if (strstr(text, "<reread_app_info/>")) s.status.reread_app_info = 1;
    if (strstr(text, "<network_available/>")) s.have_network = 1;
    return true;
}

void add_upload_status(RUNTIME_STATE& s, const char* name, int32_t status) {
    UPLOAD_STATUS_TABLE& table = s.upload_statuses;
    int32_t n = table.count.load(std::memory_order_relaxed);
    // Only the first entry of a name is ever read, so a status file seen
    // again changes nothing; keeping it once bounds the table.
    for (int32_t i = 0; i < n; i++) {
        if (strcmp(table.entries[i].name, name) == 0) return;
    }
    if (n >= UPLOAD_STATUS_CAPACITY || strlen(name) >= UPLOAD_NAME_SIZE) {
        log_line("handle_upload_file_status: no room for the status of %s\n", name);
        return;
    }
    UPLOAD_STATUS& e = table.entries[n];
    bounded_copy(e.name, name, sizeof e.name);
    e.status = status;
    table.count.store(n + 1, std::memory_order_release);
}

// The status in the first line of one status file, or false after a message.
bool read_upload_status_file(const std::string& path, const std::string& name, int32_t& status) {
    FILE* f = dravo_fopen(path.c_str(), "r");
    if (!f) {
        log_line("handle_file_upload_status: can't open %s\n", name.c_str());
        return false;
    }
    char line[256];
    bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    const char* p = got ? strstr(line, "<status>") : nullptr;
    bool ok = false;
    if (p) {
        p += strlen("<status>");
        char* end = nullptr;
        errno = 0;
        long v = strtol(p, &end, 0);
        // The status is a 32-bit value; a larger one is no status of ours.
        ok = errno == 0 && end != p && v >= INT32_MIN && v <= INT32_MAX;
        if (ok) status = static_cast<int32_t>(v);
    }
    if (!ok) {
        log_line("handle_upload_file_status: can't parse %s\n", got ? line : name.c_str());
    }
    return ok;
}

}  // namespace

void handle_heartbeat_message(RUNTIME_STATE& s) {
    char text[MESSAGE_CHANNEL_SIZE];
    if (!channel_receive(s.segment.load()->heartbeat_in, text)) return;
    s.status.suspend_network = 0;
    if (strstr(text, "<heartbeat/>")) s.heartbeat_deadline = s.tick_count + HEARTBEAT_TICKS;
    read_size(text, "<wss>", s.status.wss);
    read_size(text, "<max_wss>", s.status.max_wss);
    bool suspend_network = false;
    if (line_bool(text, "suspend_network", suspend_network)) {
        s.status.suspend_network = suspend_network ? 1 : 0;
    }
}

void read_control_channel(RUNTIME_STATE& s) {
    char text[MESSAGE_CHANNEL_SIZE];
    if (channel_receive(s.segment.load()->control_in, text) && !apply_control_message(s, text)) {
        return;
    }
    if (!s.options.direct_control || s.critical_depth != 0) return;
    // Requests deferred by a critical section take effect once it is left;
    // a quit outranks an abort that came with it.
    if (s.status.quit_request != 0) return exit_from_timer_thread(s, 0);
    if (s.status.abort_request != 0) return exit_from_timer_thread(s, EXIT_STATUS_ABORT);
    if (s.suspend_pending) {
        if (s.status.suspended == 0) {
            s.status.suspended = 1;
            stop_or_continue_descendants(s, false);
        }
        s.suspend_pending = false;
    }
}

void scan_upload_status_files(RUNTIME_STATE& s, const char* dir) {
    DIRECTORY_SCAN scan(dir);
    std::string name;
    while (scan.next(name)) {
        if (name.compare(0, UPLOAD_STATUS_PREFIX_LENGTH, UPLOAD_STATUS_PREFIX) != 0) continue;
        int32_t status = 0;
        if (!read_upload_status_file(std::string(dir) + "/" + name, name, status)) continue;
        add_upload_status(s, name.c_str() + UPLOAD_STATUS_PREFIX_LENGTH, status);
    }
}

void read_trickle_down_channel(RUNTIME_STATE& s) {
    char text[MESSAGE_CHANNEL_SIZE];
    if (!channel_receive(s.segment.load()->trickle_down_in, text)) return;
    if (strstr(text, "<have_trickle_down/>")) s.have_trickle_down = true;
    if (strstr(text, "<upload_file_status/>")) {
        char dir[PATH_BUFFER_SIZE];
        if (getcwd(dir, sizeof dir)) scan_upload_status_files(s, dir);
    }
}

// The graphics protocol: looking up the graphics program once, starting and
// stopping its window and full-screen instances on the client's requests,
// noticing a window closed by the user, and the web graphics URL and remote
// desktop notices. Timer thread only, except the two setters.
#include "runtime/graphics.h"

#include <cstdio>
#include <cstring>
#include <thread>

#include "runtime/channels/shared_segment.h"
#include "runtime/filenames/filenames.h"
#include "runtime/log_prefix.h"
#include "runtime/runtime_state.h"
#include "runtime/status_messages.h"
#include "runtime/sys/sys_utils.h"
#include "runtime/timer.h"
#include "xml/base/str_util.h"
#include "xml/xml_lines.h"

namespace {

const char GRAPHICS_APP[] = "graphics_app";
enum { MODE_HIDE = 1, MODE_WINDOW = 2, MODE_FULLSCREEN = 3, MODE_BLANKSCREEN = 4 };

void start_instance(RUNTIME_STATE& s, std::atomic<int32_t>& pid, bool fullscreen) {
    if (process_running(pid)) return;
    char name[] = "graphics_app";
    char flag[] = "--fullscreen";
    char* argv[] = {name, fullscreen ? flag : nullptr, nullptr};
    int started = 0;
    // Tied to the timer thread, which lives as long as the process: the
    // graphics never outlive the application, however it ends.
    pid = run_program(nullptr, s.graphics_app_path, fullscreen ? 2 : 1, argv, 0, started, true) == 0
              ? started
              : 0;
}

void act_on_mode(RUNTIME_STATE& s, int mode) {
    switch (mode) {
        case MODE_HIDE:
            if (process_running(s.fullscreen_pid)) {
                stop_graphics_instance(s.fullscreen_pid);
            } else {
                s.fullscreen_pid = 0;
                stop_graphics_instance(s.window_pid);
            }
            break;
        case MODE_WINDOW:
            start_instance(s, s.window_pid, false);
            break;
        case MODE_FULLSCREEN:
            start_instance(s, s.fullscreen_pid, true);
            break;
        case MODE_BLANKSCREEN:
            stop_graphics_instance(s.fullscreen_pid);
            break;
        default:
            break;
    }
}

// Sends a pending notice as "<tag>text</tag>" once graphics_out is free.
void send_pending(SHARED_SEGMENT& segment, PENDING_TEXT& notice, const char* tag) {
    int32_t ready = PENDING_READY;
    if (!notice.state.compare_exchange_strong(ready, PENDING_SENDING)) return;
    bool sent = false;
    if (!channel_has_message(segment.graphics_out)) {
        char msg[MESSAGE_CHANNEL_SIZE];
        snprintf(msg, sizeof msg, "<%s>%s</%s>", tag, notice.text, tag);
        sent = channel_send(segment.graphics_out, msg);
    }
    notice.state = sent ? PENDING_IDLE : PENDING_READY;
}

void set_pending(PENDING_TEXT& notice, const char* text, const char* what) {
    if (runtime_state.standalone || !text) return;
    if (strlen(text) >= sizeof notice.text) {
        // A cut address would lead the client somewhere else.
        log_line("%s longer than %d characters ignored\n", what,
                 static_cast<int>(sizeof notice.text - 1));
        return;
    }
    // The timer holds the text only for the moment of one send.
    for (;;) {
        int32_t state = notice.state;
        if (state != PENDING_SENDING &&
            notice.state.compare_exchange_weak(state, PENDING_WRITING)) {
            break;
        }
        std::this_thread::yield();
    }
    bounded_copy(notice.text, text, sizeof notice.text);
    notice.state = PENDING_READY;
}

}  // namespace

void stop_graphics_instance(std::atomic<int32_t>& pid) {
    if (process_running(pid)) (void)kill_process(pid);
    pid = 0;
}

void parse_graphics_message(const char* text, GRAPHICS_MESSAGE& out) {
    out = GRAPHICS_MESSAGE();
    line_text(text, "<window_station>", out.window_station, sizeof out.window_station);
    line_text(text, "<desktop>", out.desktop, sizeof out.desktop);
    line_text(text, "<display>", out.display, sizeof out.display);
    for (int mode = NUM_GRAPHICS_MODES - 1; mode > 0; mode--) {
        if (strstr(text, xml_graphics_modes[mode])) {
            out.mode = mode;
            break;
        }
    }
}

void serve_graphics_channel(RUNTIME_STATE& s) {
    SHARED_SEGMENT* segment = s.segment;
    GRAPHICS_MESSAGE message;
    if (s.graphics_lookup_pending) {
        s.graphics_lookup_pending = false;
        if (dravo_resolve_filename(GRAPHICS_APP, s.graphics_app_path, sizeof s.graphics_app_path) !=
                0 ||
            strcmp(s.graphics_app_path, GRAPHICS_APP) == 0) {
            // No link file, or one whose target does not fit: no graphics.
            s.graphics_present = false;
            return;
        }
        s.graphics_present = true;
        (void)channel_send(segment->graphics_out, xml_graphics_modes[MODE_HIDE]);
    }
    char text[MESSAGE_CHANNEL_SIZE];
    if (!s.graphics_present || !channel_receive(segment->graphics_in, text)) return;
    parse_graphics_message(text, message);
    act_on_mode(s, message.mode);
    // A reply that finds the channel full is dropped.
    (void)channel_send(segment->graphics_out, xml_graphics_modes[message.mode]);
}

void check_graphics_window(RUNTIME_STATE& s) {
    SHARED_SEGMENT* segment = s.segment;
    if (s.window_pid == 0 || process_running(s.window_pid)) return;
    s.window_pid = 0;
    if (segment) (void)channel_send(segment->graphics_out, xml_graphics_modes[MODE_HIDE]);
}

void send_graphics_notices(RUNTIME_STATE& s) {
    SHARED_SEGMENT* segment = s.segment;
    if (!segment) return;
    send_pending(*segment, s.web_graphics_url, "web_graphics_url");
    send_pending(*segment, s.remote_desktop_addr, "remote_desktop_addr");
}

void dravo_set_web_graphics_url(const char* url) {
    set_pending(runtime_state.web_graphics_url, url, "web graphics URL");
}

void dravo_set_remote_desktop_addr(const char* addr) {
    set_pending(runtime_state.remote_desktop_addr, addr, "remote desktop address");
}

// The client's side of a session: status messages read and checked, the
// scripted and typed control requests sent, the progress line.
#include "tools/slot_client/client_session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "xml/xml_lines.h"

// Holds the client's decisions as functions of a status, a session state and a time handed in,
// with no clock or thread of their own. A script time that has come goes through apply_script into
// state.queued, and exchange_messages takes it from there to the segment, so calling them in that
// order lets a request go out at the same moment. What was sent sets suspended and ending, which
// progress_line shows beside the JOB_STATUS filled by parse_status_message. The stricter
// status_message_well_formed stands apart and changes no state.
bool parse_status_message(const char* text, JOB_STATUS& status) {
    // Filled as a copy and stored only at the end, so a rejected message changes nothing; a
    // fraction missing from an accepted one keeps its earlier value.
    JOB_STATUS s = status;
    bool cpu = line_double(text, "current_cpu_time", s.current_cpu_time);
    bool ckpt = line_double(text, "checkpoint_cpu_time", s.checkpoint_cpu_time);
    if (!cpu && !ckpt) return false;
    double f;
    if (line_double(text, "fraction_done", f)) s.fraction_done = f;
    if (!s.seen) {
        // CPU times 3.0, 3.0, 4.2 leave cpu_moved false after two messages and set it at the
        // third; nothing here clears it again.
        s.first_cpu_time = s.current_cpu_time;
    } else if (s.current_cpu_time != s.first_cpu_time) {
        s.cpu_moved = true;
    }
    s.seen = true;
    status = s;
    return true;
}

namespace {

struct STATUS_ELEMENT {
    const char* tag;
    bool required;
    bool integer;
};

const STATUS_ELEMENT STATUS_ELEMENTS[] = {
    {"current_cpu_time", true, false}, {"checkpoint_cpu_time", true, false},
    {"want_network", false, true},     {"fraction_done", false, false},
    {"other_pid", false, true},        {"bytes_sent", false, false},
    {"bytes_received", false, false},
};

// Takes "<tag>number</tag>\n" from the front of p; false when it is not there.
bool take_element(const char*& p, const STATUS_ELEMENT& e) {
    std::string open = std::string("<") + e.tag + ">";
    std::string close = std::string("</") + e.tag + ">\n";
    if (strncmp(p, open.c_str(), open.size()) != 0) return false;
    const char* number = p + open.size();
    char* end = nullptr;
    if (e.integer) {
        (void)strtol(number, &end, 10);
    } else {
        (void)strtod(number, &end);
    }
    // An integer element must end where strtol stops: 12.5 leaves end at the point, the closing
    // tag does not match, and p stays where it was.
    if (end == number || strncmp(end, close.c_str(), close.size()) != 0) return false;
    p = end + close.size();
    return true;
}

}  // namespace

bool status_message_well_formed(const char* text) {
    const char* p = text;
    for (const STATUS_ELEMENT& e : STATUS_ELEMENTS) {
        if (!take_element(p, e) && e.required) return false;
    }
    // One pass in table order: an element repeated or out of place is left unread at p and fails
    // here.
    return *p == 0;
}

const char* control_text(CONTROL_REQUEST request) {
    switch (request) {
        case REQUEST_SUSPEND:
            return "<suspend/>";
        case REQUEST_RESUME:
            return "<resume/>";
        case REQUEST_QUIT:
            return "<quit/>";
        case REQUEST_ABORT:
            return "<abort/>";
        case REQUEST_NONE:
            break;
    }
    return nullptr;
}

namespace {

void fire(bool& fired, double at, double now, CONTROL_REQUEST request, SESSION_STATE& state) {
    if (fired || at < 0 || now < at) return;
    fired = true;
    state.queued.push_back(request);
}

}  // namespace

// Events first found due in the same call are queued in this fixed order, whatever their times:
// with resume_at 2 and suspend_at 3, a first call at 4 queues suspend before resume.
void apply_script(const SESSION_SCRIPT& script, double now, SESSION_STATE& state) {
    fire(state.fired_suspend, script.suspend_at, now, REQUEST_SUSPEND, state);
    fire(state.fired_resume, script.resume_at, now, REQUEST_RESUME, state);
    fire(state.fired_quit, script.quit_at, now, REQUEST_QUIT, state);
    fire(state.fired_abort, script.abort_at, now, REQUEST_ABORT, state);
    if (!state.fired_stop_heartbeat && script.stop_heartbeat_at >= 0 &&
        now >= script.stop_heartbeat_at) {
        state.fired_stop_heartbeat = true;
        state.heartbeats = false;
    }
}

const char* exchange_messages(SHARED_SEGMENT& segment, double now, SESSION_STATE& state) {
    if (state.heartbeats && now - state.last_heartbeat >= 1.0) {
        // A full channel means the application has not read the last one;
        // it keeps counting from that one, so nothing is lost by waiting.
        if (channel_send(segment.heartbeat_in, "<heartbeat/>\n")) state.last_heartbeat = now;
    }
    if (state.queued.empty()) return nullptr;
    CONTROL_REQUEST request = state.queued.front();
    const char* text = control_text(request);
    // A failed send leaves the request at the front, so a later call tries it again and the order
    // holds; one call sends at most one.
    if (!channel_send(segment.control_in, text)) return nullptr;
    state.queued.erase(state.queued.begin());
    if (request == REQUEST_SUSPEND) state.suspended = true;
    if (request == REQUEST_RESUME) state.suspended = false;
    if (request == REQUEST_QUIT || request == REQUEST_ABORT) state.ending = true;
    return text;
}

std::string progress_line(const JOB_STATUS& status, double elapsed, const SESSION_STATE& state,
                          int width) {
    const int bar_width = 20;
    double f = status.fraction_done < 0 ? 0 : status.fraction_done > 1 ? 1 : status.fraction_done;
    const char* what = state.ending ? "ending" : state.suspended ? "suspended" : "running";
    char fraction[16] = "  --%";
    if (status.fraction_done >= 0) snprintf(fraction, sizeof fraction, "%5.1f%%", f * 100);
    // The wrapper samples its task's CPU time at its first poll and every
    // tenth after it: a figure standing still means no more than that.
    const char* note = status.seen && !status.cpu_moved ? " (sampled every tenth poll)" : "";
    // The state first, the bar last: a narrow terminal cuts the end.
    char text[256];
    snprintf(text, sizeof text, "%-9s %s  cpu %.1fs%s  ckpt %.1fs  elapsed %.0fs", what, fraction,
             status.current_cpu_time, note, status.checkpoint_cpu_time, elapsed);
    std::string s = text;
    // The 4 covers two blanks and two brackets: at width 80, 60 characters of text leave a bar of
    // 16, and 50 leave 26, cut to 20. Under 5 the bar is dropped.
    int room = width > 0 ? width - static_cast<int>(s.size()) - 4 : bar_width;
    if (room >= 5) {
        int w = room < bar_width ? room : bar_width;
        int filled = static_cast<int>(f * w + 0.5);
        s += "  [" + std::string(static_cast<size_t>(filled), '#') +
             std::string(static_cast<size_t>(w - filled), '.') + "]";
    }
    if (width > 0 && static_cast<int>(s.size()) > width) s.resize(static_cast<size_t>(width));
    return s;
}

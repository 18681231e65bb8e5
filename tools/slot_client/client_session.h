// Playing the client while the wrapper runs in a prepared slot: heartbeats,
// draining status_out, control messages from keys or a script, and a view
// of the job's progress. The decisions (what to send when, what to show)
// are plain functions of the session state and the clock, so tests can
// drive them without a wrapper.
#pragma once

#include <string>
#include <vector>

#include "runtime/channels/shared_segment.h"

// One status message as the client reads it.
struct JOB_STATUS {
    double current_cpu_time = 0;
    double checkpoint_cpu_time = 0;
    double fraction_done = -1;  // -1: not reported
    bool seen = false;
    // The CPU time of the first message, and whether one since differed.
    double first_cpu_time = 0;
    bool cpu_moved = false;
};

// Reads the elements of a status message; false when it holds neither CPU
// element (a malformed message), leaving status as it was.
bool parse_status_message(const char* text, JOB_STATUS& status);

// Whether text is exactly a status message as the runtime writes it: the
// two CPU elements, then any of want_network, fraction_done, other_pid,
// bytes_sent and bytes_received in that order, each a number and a newline,
// and nothing else.
bool status_message_well_formed(const char* text);

// Scripted times in seconds from the start; negative means never.
struct SESSION_SCRIPT {
    double suspend_at = -1;
    double resume_at = -1;
    double quit_at = -1;
    double abort_at = -1;
    double stop_heartbeat_at = -1;
};

enum CONTROL_REQUEST { REQUEST_NONE, REQUEST_SUSPEND, REQUEST_RESUME, REQUEST_QUIT, REQUEST_ABORT };

// The control text for a request ("<suspend/>" ...), null for none.
const char* control_text(CONTROL_REQUEST request);

// What the client has done so far and still means to do.
struct SESSION_STATE {
    bool suspended = false;
    bool ending = false;  // quit or abort sent
    bool heartbeats = true;
    double last_heartbeat = -1e9;
    std::vector<CONTROL_REQUEST> queued;  // waiting for control_in to empty
    bool fired_suspend = false, fired_resume = false, fired_quit = false, fired_abort = false;
    bool fired_stop_heartbeat = false;
};

// Moves the scripted events due at time now into the queue (each fires
// once) and stops heartbeats when their time has come.
void apply_script(const SESSION_SCRIPT& script, double now, SESSION_STATE& state);

// Sends what is due at time now on the segment: a heartbeat once a second
// while heartbeats are on, and the first queued control message when the
// channel is empty. The session's own view (suspended, ending) follows what
// was actually sent. Returns the text sent on control_in, or null.
const char* exchange_messages(SHARED_SEGMENT& segment, double now, SESSION_STATE& state);

// The live line: the state, the fraction, CPU time (with a note while it
// has not moved since the first message), checkpoint CPU time, elapsed time
// and a bar of the fraction as wide as the room left, at most width
// characters (0: no limit).
std::string progress_line(const JOB_STATUS& status, double elapsed, const SESSION_STATE& state,
                          int width);

// Status messages, network and traffic figures, trickle-up messages and
// upload requests: the application's calls, and the timer thread's
// once-per-second messages that go with them.
#include "runtime/status_messages.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "fs/directory.h"
#include "fs/file_ops.h"
#include "fs/replace_file.h"
#include "runtime/channels/shared_segment.h"
#include "runtime/runtime_state.h"
#include "runtime/timer.h"
#include "xml/base/error_codes.h"
#include "xml/base/str_util.h"

namespace {

// Room for any one element: "%f" of the largest double is 317 characters.
constexpr size_t ELEMENT_SIZE = 400;
const char TRICKLE_UP_FILE[] = "trickle_up.xml";
const char UPLOAD_REQUEST_PREFIX[] = "dravo_ufr_";

// The number is formatted in a buffer of its own first, so the bounded append always receives a
// complete element. format must take exactly one double.
void append_element(char (&msg)[MESSAGE_CHANNEL_SIZE], const char* format, double value) {
    char element[ELEMENT_SIZE];
    snprintf(element, sizeof element, format, value);
    bounded_append(msg, element, sizeof msg);
}

// Zero stands for "no figure" and leaves its element out: sent 0 and received 2048 add only
// "<bytes_received>2048.000000</bytes_received>".
void append_traffic(char (&msg)[MESSAGE_CHANNEL_SIZE], double sent, double received) {
    if (sent != 0) append_element(msg, "<bytes_sent>%f</bytes_sent>\n", sent);
    if (received != 0) append_element(msg, "<bytes_received>%f</bytes_received>\n", received);
}

// Has to come before any append: callers hand over an uninitialised array, and the zero first byte
// is what makes it an empty string to append to.
void start_message(char (&msg)[MESSAGE_CHANNEL_SIZE], double cpu, double checkpoint_cpu) {
    msg[0] = 0;
    append_element(msg, "<current_cpu_time>%e</current_cpu_time>\n", cpu);
    append_element(msg, "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n", checkpoint_cpu);
}

}  // namespace

// The order is the index, so a new text changes the meaning of every mode after it. The attribute
// keeps the table in the object file although nothing in this file refers to it.
const char* const xml_graphics_modes[NUM_GRAPHICS_MODES] __attribute__((used)) = {
    "<mode_unsupported/>", "<mode_hide_graphics/>", "<mode_window/>", "<mode_fullscreen/>",
    "<mode_blankscreen/>", "<reread_prefs/>",       "<mode_quit/>",
};

// The flag works as a lock that is tried once: exchange returns the old value, so true means the
// other thread is inside and this text is given up instead of waited for. Any return added after
// the flag is taken must clear it first, or every later send fails.
bool send_status_text(RUNTIME_STATE& s, const char* text) {
    SHARED_SEGMENT* segment = s.segment;
    if (!segment) return false;
    if (s.status_out_busy.exchange(true, std::memory_order_acquire)) return false;
    bool sent = channel_send(segment->status_out, text);
    s.status_out_busy.store(false, std::memory_order_release);
    return sent;
}

void send_status_message(RUNTIME_STATE& s) {
    // The job's CPU figure is kept current even without a client.
    s.last_cpu_time = sampled_cpu_time(s) + s.initial_cpu_time;
    if (s.standalone) return;
    char msg[MESSAGE_CHANNEL_SIZE];
    start_message(msg, s.last_cpu_time, s.last_checkpoint_cpu_time);
    // Repeated in each periodic message for as long as want_network stays set.
    if (s.want_network != 0) bounded_append(msg, "<want_network>1</want_network>\n", sizeof msg);
    // Read once, so that the test and the mapping below use the same value even if the application
    // sets a new one in between.
    double fraction = s.fraction_done;
    if (fraction >= 0) {
        const APP_INIT_DATA& aid = s.runtime_init_data;
        // Linear mapping into the client's range: with start 0.2 and end 0.6, a fraction of 0.5 is
        // sent as 0.2 + 0.5 * 0.4 = 0.4.
        double mapped =
            aid.fraction_done_start + fraction * (aid.fraction_done_end - aid.fraction_done_start);
        append_element(msg, "<fraction_done>%e</fraction_done>\n", mapped);
    }
    append_traffic(msg, s.bytes_sent, s.bytes_received);
    // A message the client has not read yet keeps this one out: it is lost.
    (void)send_status_text(s, msg);
}

void send_trickle_up_notices(RUNTIME_STATE& s) {
    SHARED_SEGMENT* segment = s.segment;
    if (s.standalone || !segment) return;
    // Taken before sending, so that a request the application makes
    // meanwhile stays set for the next second instead of being cleared.
    bool trickle = s.have_new_trickle_up.exchange(false);
    bool upload = s.have_new_upload_file.exchange(false);
    char msg[MESSAGE_CHANNEL_SIZE] = "";
    // Both notices share one message, so they are sent or refused together.
    if (trickle) bounded_append(msg, "<have_new_trickle_up/>\n", sizeof msg);
    if (upload) bounded_append(msg, "<have_new_upload_file/>\n", sizeof msg);
    if (!msg[0] || channel_send(segment->trickle_up_out, msg)) return;
    // The channel did not take the message. Only the flags taken above are set again, so the next
    // tick repeats just those notices.
    if (trickle) s.have_new_trickle_up = true;
    if (upload) s.have_new_upload_file = true;
}

int dravo_report_progress(double cpu_time, double checkpoint_cpu_time, double fraction_done) {
    return dravo_report_progress_ext(cpu_time, checkpoint_cpu_time, fraction_done, 0, 0, 0);
}

// Works from the caller's figures alone and stores none of them: the next periodic message still
// reports what runtime_state holds.
int dravo_report_progress_ext(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                              int other_pid, double bytes_sent, double bytes_received) {
    RUNTIME_STATE& s = runtime_state;
    // Having no client to tell counts as success, so an application run on its own sees no error.
    if (s.standalone || !s.segment) return 0;
    char msg[MESSAGE_CHANNEL_SIZE];
    start_message(msg, cpu_time, checkpoint_cpu_time);
    append_element(msg, "<fraction_done>%e</fraction_done>\n", fraction_done);
    if (other_pid != 0) {
        char element[ELEMENT_SIZE];
        snprintf(element, sizeof element, "<other_pid>%d</other_pid>\n", other_pid);
        bounded_append(msg, element, sizeof msg);
    }
    append_traffic(msg, bytes_sent, bytes_received);
    // false covers both a busy flag and a channel still full; the text is not kept for another
    // try.
    return send_status_text(s, msg) ? 0 : RC_WRITE;
}

// Only stores the value; send_status_message picks it up on its next run. A negative value takes
// the element out of that message again.
int dravo_set_fraction_done(double fraction) {
    runtime_state.fraction_done = fraction;
    return 0;
}

double dravo_get_fraction_done() {
    return runtime_state.fraction_done;
}

// The figure moves only when send_status_message runs, so two calls between ticks give the same
// value.
int dravo_job_cpu_time(double& out) {
    out = runtime_state.last_cpu_time;
    return 0;
}

void dravo_set_traffic(double bytes_sent, double bytes_received) {
    runtime_state.bytes_sent = bytes_sent;
    runtime_state.bytes_received = bytes_received;
}

// Clearing have_network discards an earlier answer, so that dravo_network_pending waits for a new
// one.
void dravo_want_network() {
    runtime_state.want_network = 1;
    runtime_state.have_network = 0;
}

int dravo_network_pending() {
    return runtime_state.have_network == 0;
}

// have_network is left alone, so dravo_network_pending keeps giving its last result.
void dravo_network_done() {
    runtime_state.want_network = 0;
}

int dravo_send_trickle_up(const char* variety, const char* message) {
    RUNTIME_STATE& s = runtime_state;
    if (!s.options.relay_trickle_up) return RC_NO_OPTION;
    if (!variety || !message) return RC_NULL_POINTER;
    // Through a fresh file: a task's link at the name is not written through.
    std::string text = std::string("<variety>") + variety + "</variety>\n" + message;
    int r = replace_file(TRICKLE_UP_FILE, text);
    if (r == RC_FOPEN) return RC_FOPEN;
    if (r) return RC_WRITE;
    // Set only once the file is in place; set earlier, the timer thread could announce a message
    // that is not there yet.
    s.have_new_trickle_up = true;
    return 0;
}

// The flag carries no name and no count: two requests between ticks leave two files but give one
// notice.
int dravo_request_upload(const char* logical_name) {
    if (!logical_name) return RC_NULL_POINTER;
    std::string name = std::string(UPLOAD_REQUEST_PREFIX) + logical_name;
    if (replace_file(name.c_str(), "") != 0) return RC_FOPEN;
    runtime_state.have_new_upload_file = true;
    return 0;
}

int dravo_upload_status(const char* logical_name) {
    if (!logical_name) return RC_NOT_FOUND;
    const UPLOAD_STATUS_TABLE& table = runtime_state.upload_statuses;
    // Acquire pairs with a release store of count: entries filled in before that store are visible
    // here, and nothing at or past n is read.
    int32_t n = table.count.load(std::memory_order_acquire);
    for (int32_t i = 0; i < n; i++) {
        if (strcmp(table.entries[i].name, logical_name) == 0) return table.entries[i].status;
    }
    return RC_NOT_FOUND;
}

// Gives one name per call. As the file stays, a later call can return the same name until the
// application removes it.
bool dravo_receive_trickle_down(char* buffer, int length) {
    RUNTIME_STATE& s = runtime_state;
    if (!s.options.relay_trickle_down || !s.have_trickle_down) return false;
    if (!buffer || length <= 0) return false;
    char dir[PATH_BUFFER_SIZE];
    // A failure here leaves have_trickle_down set, so a later call tries again.
    if (!getcwd(dir, sizeof dir)) return false;
    DIRECTORY_SCAN scan(dir);
    std::string name;
    // A name needs its length plus the terminator: "trickle_down" has 12 characters, so it fits a
    // length of 13 but not of 12.
    while (scan.next(name)) {
        // A cut name would name another file; such a name is passed over.
        if (name.find("trickle_down") == std::string::npos ||
            name.size() >= static_cast<size_t>(length)) {
            continue;
        }
        bounded_copy(buffer, name.c_str(), static_cast<size_t>(length));
        return true;
    }
    s.have_trickle_down = false;
    return false;
}

// The client's messages as the timer thread reads them: control, heartbeat
// and trickle-down on their channels, a graphics request, and the upload
// status file a trickle-down notice points to. Input: one byte of options,
// then the control, heartbeat, trickle-down and graphics texts and the
// status file's contents, separated by NULs. A text of 1023 bytes or more
// fills its channel with no terminator, as a misbehaving peer may.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_util.h"
#include "runtime/channels/shared_segment.h"
#include "runtime/client_channels.h"
#include "runtime/graphics.h"
#include "runtime/runtime_state.h"
#include "runtime/status_messages.h"

namespace {

// Puts text into the channel as the peer would, bypassing channel_send.
void deliver(MESSAGE_CHANNEL& channel, const std::string& text) {
    if (text.empty()) return;
    size_t n = text.size() < sizeof channel.text ? text.size() : sizeof channel.text;
    memcpy(channel.text, text.data(), n);
    channel.full = 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    enter_scratch_directory("client_messages_fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::string text = input_text(data + 1, size - 1);
    size_t pos = 0;
    std::string control = next_part(text, pos);
    std::string heartbeat = next_part(text, pos);
    std::string trickle_down = next_part(text, pos);
    std::string graphics = next_part(text, pos);
    std::string upload_status = next_part(text, pos);

    auto s = std::make_unique<RUNTIME_STATE>();
    auto segment = std::make_unique<SHARED_SEGMENT>();
    clear_shared_segment(*segment);
    s->segment = segment.get();
    s->options.direct_control = data[0] & 1;
    s->critical_depth = (data[0] >> 1) & 1;
    // Never stop or continue real processes from a fuzzer.
    s->options.include_descendants = 0;
    deliver(segment->control_in, control);
    deliver(segment->heartbeat_in, heartbeat);
    deliver(segment->trickle_down_in, trickle_down);

    FILE* f = fopen("dravo_ufs_result", "w");
    if (f) {
        fwrite(upload_status.data(), 1, upload_status.size(), f);
        fclose(f);
    }
    handle_heartbeat_message(*s);
    read_control_channel(*s);
    read_trickle_down_channel(*s);
    // Stored sizes are finite numbers or the defaults.
    check(std::isfinite(s->status.wss.load()) && std::isfinite(s->status.max_wss.load()));
    check(s->upload_statuses.count.load() <= UPLOAD_STATUS_CAPACITY);

    GRAPHICS_MESSAGE message;
    std::string g = graphics.substr(0, MESSAGE_CHANNEL_SIZE - 2);
    parse_graphics_message(g.c_str(), message);
    check(message.mode >= 0 && message.mode < NUM_GRAPHICS_MODES);
    return 0;
}

// The graphics protocol: the timer tick's steps that serve graphics_in and
// send the graphics notices, one graphics_in message read into its mode and
// display elements, and the stop of a running instance of the graphics
// program (also on the way out). Internal to the runtime.
#pragma once

#include <atomic>
#include <cstdint>

struct GRAPHICS_MESSAGE {
    int32_t mode = 0;  // index into xml_graphics_modes; 0 when none matches
    char window_station[256] = {};
    char desktop[256] = {};
    char display[256] = {};
};

// The mode is the largest index whose text occurs in the message.
void parse_graphics_message(const char* text, GRAPHICS_MESSAGE& out);

// Kills the graphics instance whose id is in pid, if it still runs, and
// clears the id. Only waits and signals: the exit from the tick uses it.
void stop_graphics_instance(std::atomic<int32_t>& pid);

// The timer tick's graphics steps: serving graphics_in, noticing that the
// graphics program has ended, and sending the web graphics and remote
// desktop notices (nothing without a segment).
struct RUNTIME_STATE;
void serve_graphics_channel(RUNTIME_STATE& s);
void check_graphics_window(RUNTIME_STATE& s);
void send_graphics_notices(RUNTIME_STATE& s);

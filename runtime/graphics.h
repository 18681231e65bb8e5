// The graphics protocol's parsing, on the timer thread: one graphics_in
// message read into its mode and display elements. Internal to the runtime;
// the serving itself is part of the timer tick (runtime/timer.h).
#pragma once

#include <cstdint>

struct GRAPHICS_MESSAGE {
    int32_t mode = 0;  // index into xml_graphics_modes; 0 when none matches
    char window_station[256] = {};
    char desktop[256] = {};
    char display[256] = {};
};

// The mode is the largest index whose text occurs in the message.
void parse_graphics_message(const char* text, GRAPHICS_MESSAGE& out);

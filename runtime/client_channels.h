// The timer thread's reading of the client's channels, one step of the tick
// each: heartbeats, process control, and trickle-down notices with the
// upload status files they point to. Timer thread only, and only while a
// segment is attached. Internal to the runtime.
#pragma once

struct RUNTIME_STATE;

void handle_heartbeat_message(RUNTIME_STATE& s);
void read_control_channel(RUNTIME_STATE& s);
void read_trickle_down_channel(RUNTIME_STATE& s);

// Appends the upload results found in the "dravo_ufs_" files of dir.
void scan_upload_status_files(RUNTIME_STATE& s, const char* dir);

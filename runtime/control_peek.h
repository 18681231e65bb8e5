// The client's quit or abort, seen before the runtime has started: for a
// long step an application takes first (the wrapper extracts its input
// archives then), which must still end when the client asks. The control
// channel of the region that the init data names is read without taking
// its message, so that start-up finds the message there and acts on it as
// ever. Quiet; a shared segment is attached for the call only, a mapped
// file is read rather than mapped.
#pragma once

struct APP_INIT_DATA;

// Whether a quit or an abort waits in the control channel of the region aid
// names (its shared segment, or "dravo_mmap_file" in the working directory
// for the key -1). False without a region: no key (0), or none that can be
// reached.
bool dravo_exit_requested_before_start(const APP_INIT_DATA& aid);

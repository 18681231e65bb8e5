// The region the client and the application share: eight one-way message
// channels of 1024 bytes, back to back, no header. Each channel is a full
// flag byte and a NUL-terminated text of at most 1022 characters. The flag
// is the only synchronisation: a writer fills the text, then stores the
// flag with release order; a reader loads it with acquire order, copies the
// text out, then clears the flag with release order.
#pragma once

#include <sys/types.h>

#include <cstddef>

constexpr size_t MESSAGE_CHANNEL_SIZE = 1024;
constexpr size_t MAX_MESSAGE_LENGTH = MESSAGE_CHANNEL_SIZE - 2;
constexpr size_t SHARED_SEGMENT_SIZE = 8 * MESSAGE_CHANNEL_SIZE;

struct MESSAGE_CHANNEL {
    char full;  // 0: empty; nonzero: a message is waiting
    char text[MESSAGE_CHANNEL_SIZE - 1];
};

struct SHARED_SEGMENT {
    MESSAGE_CHANNEL control_in;
    MESSAGE_CHANNEL control_out;
    MESSAGE_CHANNEL graphics_in;
    MESSAGE_CHANNEL graphics_out;
    MESSAGE_CHANNEL heartbeat_in;
    MESSAGE_CHANNEL status_out;
    MESSAGE_CHANNEL trickle_up_out;
    MESSAGE_CHANNEL trickle_down_in;
};

static_assert(sizeof(MESSAGE_CHANNEL) == MESSAGE_CHANNEL_SIZE, "channel is a wire format");
static_assert(sizeof(SHARED_SEGMENT) == SHARED_SEGMENT_SIZE, "segment is a wire format");

// False when the channel is full (nothing changes); otherwise stores at most
// 1022 characters of text and marks the channel full.
bool channel_send(MESSAGE_CHANNEL& channel, const char* text);

// As channel_send, overwriting an unread message.
void channel_force(MESSAGE_CHANNEL& channel, const char* text);

// False when the channel is empty (out is untouched); otherwise copies the
// message into out (at least 1024 bytes) and marks the channel empty. A text
// without its terminator is read as at most 1022 characters.
bool channel_receive(MESSAGE_CHANNEL& channel, char* out);

// Whether a message is waiting, without taking it.
bool channel_has_message(const MESSAGE_CHANNEL& channel);

// Sets all channels empty; the creator's operation.
void clear_shared_segment(SHARED_SEGMENT& segment);

// System V segments. Results are 0 or RC_SHMGET / RC_SHMAT / RC_SHMCTL; a
// failure is reported on standard error as the C library's error report.
[[nodiscard]] int attach_shmem(key_t key, void** address);
[[nodiscard]] int create_shmem_segment(key_t key, size_t size, gid_t group, void** address);
[[nodiscard]] int remove_shmem_segment(key_t key);
int detach_shmem_segment(void* address);
[[nodiscard]] int describe_shmem_segment(key_t key);
// Whether a segment exists for key; quiet, for creators choosing a key.
bool shmem_segment_exists(key_t key);

// A file mapped shared into memory, the alternative when the key is -1.
[[nodiscard]] int map_shared_file(const char* path, void** address);
[[nodiscard]] int create_shared_file_mapping(const char* path, size_t size, void** address);
int unmap_shared_file(void* address, size_t size);

// Keeps a mapped file from crashing the process when another process
// shrinks the file under the mapping: a bus error inside [address, address
// + size) replaces those pages with private zero-filled memory, so that the
// faulting access and every later one succeed (but reach the peer no more),
// and marks the region lost. Bus errors anywhere else go on to the handler
// that was in place before. One region per process; a second call moves the
// guard. 0, or RC_SIGNAL_OP when the handler cannot be installed.
[[nodiscard]] int guard_mapped_region(void* address, size_t size);

// Whether the guarded region has shrunk and been replaced. Safe from any
// thread and from signal handlers.
bool mapped_region_lost();

// A quit or an abort read from the client's region before the runtime has
// started.
#include "runtime/control_peek.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>
#include <string>

#include "fs/read_file.h"
#include "records/init_data.h"
#include "runtime/channels/shared_segment.h"

namespace {

// Chooses the client's region by its key and searches a waiting control message for a quit or
// abort tag. The segment and file paths share only that search, and failure on either counts as no
// request.
const char MMAP_FILE[] = "dravo_mmap_file";

bool asks_to_exit(const char* text) {
    return strstr(text, "<quit/>") || strstr(text, "<abort/>");
}

bool segment_asks_to_exit(key_t key) {
    // Size 0 without IPC_CREAT finds an existing segment and never creates one.
    int id = shmget(key, 0, 0);
    if (id < 0) return false;
    struct shmid_ds info;
    // In a smaller segment the reads below could run past its end.
    if (shmctl(id, IPC_STAT, &info) != 0 || info.shm_segsz < SHARED_SEGMENT_SIZE) return false;
    void* address = shmat(id, nullptr, SHM_RDONLY);
    if (address == reinterpret_cast<void*>(-1)) return false;
    const MESSAGE_CHANNEL& channel = static_cast<const SHARED_SEGMENT*>(address)->control_in;
    bool asks = false;
    if (channel_has_message(channel)) {
        // The extra byte ends the text even if the channel holds no terminator, keeping strstr
        // inside the copy.
        char text[sizeof channel.text + 1];
        memcpy(text, channel.text, sizeof channel.text);
        text[sizeof channel.text] = 0;
        asks = asks_to_exit(text);
    }
    shmdt(address);
    return asks;
}

// Read, not mapped: a file that a task shortened can then cost nothing.
bool mapped_file_asks_to_exit() {
    std::string bytes;
    if (read_regular_file(MMAP_FILE, MESSAGE_CHANNEL_SIZE, false, bytes) != 0) return false;
    // Byte 0 must be nonzero for a message to count; its text starts at byte 1, hence the size
    // check.
    return bytes.size() > 1 && bytes[0] != 0 && asks_to_exit(bytes.c_str() + 1);
}

}  // namespace

bool dravo_exit_requested_before_start(const APP_INIT_DATA& aid) {
    if (aid.shm_key == -1) return mapped_file_asks_to_exit();
    if (aid.shm_key == 0) return false;
    return segment_asks_to_exit(static_cast<key_t>(aid.shm_key));
}

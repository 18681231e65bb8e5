// Preparing a slot the way the client does before it starts an
// application: the job's files copied into a project directory, link files
// for them in a fresh slot, init_data.xml, and the shared region with all
// channels empty. The stand-in client's own piece; the wrapper never sees it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "runtime/channels/shared_segment.h"

struct SLOT_SETUP_OPTIONS {
    std::string job_dir;                  // the job's files: job.xml, programs, inputs
    std::string root;                     // where projects/ and slots/ are made
    std::vector<std::string> copy_files;  // names placed in the slot as real files
    bool use_mmap = false;                // the mapped file "dravo_mmap_file", key -1
    int client_pid = 0;                   // given in init_data.xml; 0 means heartbeats
    double checkpoint_period = 60;
};

// What set-up made; release() removes the System V segment (the slot and
// project directories stay for the user to look at).
struct SLOT {
    std::string project_dir;  // absolute
    std::string slot_dir;     // absolute
    std::vector<std::string> job_files;
    key_t shm_key = -1;  // -1 with the mapped file
    SHARED_SEGMENT* segment = nullptr;

    SLOT() = default;
    SLOT(const SLOT&) = delete;
    SLOT& operator=(const SLOT&) = delete;
    ~SLOT() { release(); }
    void release();
};

// The text of a link file pointing at physical (a path relative to the slot
// or absolute), as the client writes it.
std::string link_file_text(const std::string& physical);

// Makes the slot. 0, or a result code with a message in error.
[[nodiscard]] int setup_slot(const SLOT_SETUP_OPTIONS& options, SLOT& slot, std::string& error);

// Preparing a slot the way the client does before it starts an
// application: the job's files copied into a project directory, link files
// for them in a fresh slot, init_data.xml, and the shared region with all
// channels empty. The stand-in client's own piece; the wrapper never sees it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "runtime/channels/shared_segment.h"

// How the slot gives a file of the job: each way the client may use.
enum SLOT_FILES {
    FILES_LINK_FILE,  // a link file naming the project's copy
    FILES_SYMLINK,    // a symbolic link to the project's copy
    FILES_COPY,       // a copy of its own
};

struct SLOT_SETUP_OPTIONS {
    std::string job_dir;                  // the job's files: job.xml, programs, inputs
    std::string root;                     // where projects/ and slots/ are made
    SLOT_FILES files = FILES_LINK_FILE;   // how the job's files reach the slot
    std::vector<std::string> copy_files;  // names placed in the slot as real files
    bool use_mmap = false;                // the mapped file "dravo_mmap_file", key -1
    int client_pid = 0;                   // given in init_data.xml; 0 means heartbeats
    double checkpoint_period = 60;
};

// What set-up made; release() removes the System V segment, or unmaps the
// mapped file (the slot and project directories stay for the user to look
// at).
struct SLOT {
    std::string project_dir;  // absolute
    std::string slot_dir;     // absolute
    std::vector<std::string> job_files;
    // The job directory's entries the slot did not get, each with why: the
    // client gives a slot files, never directories.
    std::vector<std::string> not_given;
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

// Makes an existing slot ready for the wrapper to start again in it, as the
// client does after a reboot: a new shared region and init_data.xml written
// again with it (job_dir, root and the ways of giving files are not used;
// the slot keeps what it holds). 0, or a result code with a message in error.
[[nodiscard]] int reopen_slot(const std::string& slot_dir, const SLOT_SETUP_OPTIONS& options,
                              SLOT& slot, std::string& error);

// The physical path of a logical name of the slot, as the wrapper finds it
// from the slot directory; "" when it cannot be resolved.
std::string resolve_in_slot(const std::string& slot_dir, const std::string& name);

// Makes dir and the directories above it that are missing: true, or false
// with the reason in error.
bool make_directories(const std::string& dir, std::string& error);

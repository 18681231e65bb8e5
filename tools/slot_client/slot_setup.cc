/*
 * Builds a numbered slot directory under a root, fills it with a job's files and gives it a shared
 * region and an init_data.xml, so that an application can be started there. The order in
 * setup_slot matters: the files need both directories, and init_data.xml records the key that
 * creating the region chose. The SLOT carries these results from step to step and owns the region
 * until release. Reopening a slot leaves the job's files alone, makes a new region and rewrites
 * init_data.xml for it. A step that fails ends the set-up with a text in error; what was made
 * before it stays on disk.
 */
#include "tools/slot_client/slot_setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "fs/directory.h"
#include "fs/file_ops.h"
#include "records/init_data.h"
#include "runtime/filenames/filenames.h"
#include "xml/base/error_codes.h"
#include "xml/base/str_util.h"
#include "xml/xml_lines.h"

namespace {

const char* PROJECT_NAME = "example_project";

bool make_dir(const std::string& path, std::string& error) {
    // An existing directory counts as success, because runs share the root, its slots and its
    // projects. The parent must already exist.
    if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return true;
    error = "can't create directory " + path + ": " + strerror(errno);
    return false;
}

bool write_text(const std::string& path, const std::string& text, std::string& error) {
    FILE* f = dravo_fopen(path.c_str(), "w");
    if (!f) {
        error = "can't write " + path + ": " + strerror(errno);
        return false;
    }
    bool ok = fputs(text.c_str(), f) >= 0;
    // fclose writes out what is still buffered, so a full disk may show only here. It stands
    // before the && so that the file is closed even if fputs failed.
    ok = fclose(f) == 0 && ok;
    if (!ok) error = "can't write " + path;
    return ok;
}

std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char out[PATH_BUFFER_SIZE];
    // If no absolute form can be made, the path is used as given, and a later step reports the
    // trouble.
    if (make_absolute_path(path.c_str(), out) != 0) return path;
    return out;
}

// A fresh numbered slot under root/slots, so that runs never share one.
std::string new_slot_dir(const std::string& root, std::string& error) {
    std::string slots = root + "/slots";
    if (!make_dir(slots, error)) return "";
    for (int n = 0; n < 10000; n++) {
        std::string dir = slots + "/" + std::to_string(n);
        // mkdir both tests and claims the number in one step, so two clients started together
        // can't get the same slot. With 0 and 1 taken, the result is slots/2. An error other than
        // EEXIST ends the search, since it would most likely meet the next number too.
        if (mkdir(dir.c_str(), 0755) == 0) return dir;
        if (errno != EEXIST) {
            error = "can't create slot " + dir + ": " + strerror(errno);
            return "";
        }
    }
    error = "no free slot number under " + slots;
    return "";
}

bool is_regular(const std::string& path) {
    struct stat st;
    // stat follows symbolic links, so a link to a regular file counts as a file.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Why an entry of the job directory that is not a file is left out.
std::string not_given_reason(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        // stat has failed on the target; if lstat still finds a link under that name, it is the
        // target that is missing.
        return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? "a link that leads nowhere"
                                                                    : strerror(errno);
    }
    if (S_ISDIR(st.st_mode)) {
        return "a directory: the client gives a slot files, never directories; an input "
               "archive can hold them";
    }
    return "not a regular file";
}

// Puts the project's copy of name into the slot the way files asks for.
bool give_file(SLOT_FILES files, const std::string& from, const std::string& name,
               const std::string& slot_dir, std::string& error) {
    std::string in_slot = slot_dir + "/" + name;
    // A slot is root/slots/N, so two levels up is the root: from root/slots/3 this leads to
    // root/projects/example_project/name. Being relative, it still holds if the whole root is
    // moved.
    std::string in_project = "../../projects/" + std::string(PROJECT_NAME) + "/" + name;
    switch (files) {
        case FILES_COPY:
            if (copy_file(from.c_str(), in_slot.c_str()) == 0) return true;
            error = "can't copy " + from + " into the slot";
            return false;
        case FILES_SYMLINK:
            if (symlink(in_project.c_str(), in_slot.c_str()) == 0) return true;
            error = "can't make the link " + in_slot + ": " + strerror(errno);
            return false;
        case FILES_LINK_FILE:
            break;
    }
    // Reached only for a link file: the other ways have returned by now.
    return write_text(in_slot, link_file_text(in_project), error);
}

// The shared region of the client's side, created afresh with every
// channel empty.
int create_region(const SLOT_SETUP_OPTIONS& options, SLOT& slot, std::string& error) {
    if (options.use_mmap) {
        void* p = nullptr;
        std::string path = slot.slot_dir + "/dravo_mmap_file";
        // A file left there (by an earlier run, or a task) is not ours to reuse.
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            error = "can't remove the old mapped file " + path + ": " + strerror(errno);
            return RC_SHMGET;
        }
        if (create_shared_file_mapping(path.c_str(), SHARED_SEGMENT_SIZE, &p) != 0) {
            error = "can't create the mapped file " + path;
            return RC_SHMGET;
        }
        // The -1 tells release() to unmap instead of detaching, and it goes into init_data.xml as
        // the key.
        slot.shm_key = -1;
        slot.segment = static_cast<SHARED_SEGMENT*>(p);
        // A task may shrink the file under us; the client must outlive that
        // to report how the job ended. Without the guard it would only
        // crash then, so going on without it is no worse.
        (void)guard_mapped_region(p, SHARED_SEGMENT_SIZE);
    } else {
        // Keys in a range of our own, tried until one is free.
        void* p = nullptr;
        // Starts as a failure, so that the loop runs and an error is still returned if all 64 keys
        // are taken.
        int rc = RC_SHMGET;
        for (int attempt = 0; attempt < 64 && rc != 0; attempt++) {
            // The process id is shifted by six bits to leave room for the 64 attempts, and the
            // remainder keeps the sum within 24 bits below the fixed top byte. Process 1000 gives
            // 64000, or 0xfa00, and so tries 0x5c00fa00 to 0x5c00fa3f.
            key_t key = static_cast<key_t>(0x5c000000u | ((static_cast<unsigned>(getpid()) << 6) +
                                                          static_cast<unsigned>(attempt)) %
                                                             0x1000000u);
            // A key in use may belong to another client, whose segment must not be cleared below.
            if (shmem_segment_exists(key)) continue;
            rc = create_shmem_segment(key, SHARED_SEGMENT_SIZE, 0, &p);
            if (rc == 0) slot.shm_key = key;
        }
        if (rc != 0) {
            error = "can't create a shared-memory segment";
            return rc;
        }
        slot.segment = static_cast<SHARED_SEGMENT*>(p);
    }
    clear_shared_segment(*slot.segment);
    return 0;
}

int write_init_data(const std::string& slot_dir, const APP_INIT_DATA& aid, std::string& error) {
    std::string init_path = slot_dir + "/init_data.xml";
    FILE* f = dravo_fopen(init_path.c_str(), "w");
    if (!f) {
        error = "can't write " + init_path;
        return RC_FOPEN;
    }
    (void)write_init_data_file(f, aid);
    // Buffered data may reach the disk only at the close, so a failed write can first show here.
    if (fclose(f) != 0) {
        error = "can't write " + init_path;
        return RC_FWRITE;
    }
    return 0;
}

}  // namespace

bool make_directories(const std::string& dir, std::string& error) {
    // The search starts at 1 to pass over a leading slash. For /a/b/c the loop makes /a and /a/b,
    // and make_dir then makes the last level.
    for (size_t slash = dir.find('/', 1); slash != std::string::npos;
         slash = dir.find('/', slash + 1)) {
        std::string above = dir.substr(0, slash);
        if (mkdir(above.c_str(), 0755) != 0 && errno != EEXIST) {
            error = "can't create directory " + above + ": " + strerror(errno);
            return false;
        }
    }
    return make_dir(dir, error);
}

std::string resolve_in_slot(const std::string& slot_dir, const std::string& name) {
    std::string physical;
    if (dravo_resolve_filename((slot_dir + "/" + name).c_str(), physical) != 0) return "";
    if (physical.empty() || physical[0] == '/') return physical;
    // A name that is not a link comes back with the slot's path already in front and is returned
    // as it is. A link file's relative target gets the slot put before it, as in
    // slot_dir/../../projects/example_project/data.txt, so the caller need not change directory.
    return physical.compare(0, slot_dir.size() + 1, slot_dir + "/") == 0
               ? physical
               : slot_dir + "/" + physical;
}

std::string link_file_text(const std::string& physical) {
    char escaped[PATH_BUFFER_SIZE * 2];
    // Names may hold characters such as & that would break the XML; escaping makes them longer,
    // hence the larger buffer.
    escape_xml(physical.c_str(), escaped, sizeof escaped);
    return std::string("<soft_link>") + escaped + "</soft_link>\n";
}

// shm_key tells which kind of region this is. A shared-memory segment is removed only once it has
// been detached. The pointer is cleared at the end, so a second call does nothing; the key and the
// directories stay readable.
void SLOT::release() {
    if (segment && shm_key != -1) {
        if (detach_shmem_segment(segment) == 0) (void)remove_shmem_segment(shm_key);
    } else if (segment) {
        unmap_shared_file(segment, SHARED_SEGMENT_SIZE);
    }
    segment = nullptr;
}

namespace {

// The project directory and a fresh slot under the root, for a job
// directory that holds a job.xml.
int make_slot_directories(const SLOT_SETUP_OPTIONS& options, const std::string& job_dir, SLOT& slot,
                          std::string& error) {
    // Checked before anything is created, so a wrong job directory leaves nothing behind.
    if (!is_regular(job_dir + "/job.xml")) {
        error = "no job.xml in " + job_dir;
        return RC_NOT_FOUND;
    }
    std::string root = absolute(options.root);
    if (!make_directories(root, error) || !make_dir(root + "/projects", error)) return RC_OPEN;
    slot.project_dir = root + "/projects/" + PROJECT_NAME;
    if (!make_dir(slot.project_dir, error)) return RC_OPEN;
    slot.slot_dir = new_slot_dir(root, error);
    if (slot.slot_dir.empty()) return RC_OPEN;
    return 0;
}

// The project directory holds the job's files; the slot refers to them
// the way the options say, except those the job wants as real copies.
int give_job_files(const SLOT_SETUP_OPTIONS& options, const std::string& job_dir, SLOT& slot,
                   std::string& error) {
    DIRECTORY_SCAN scan(job_dir.c_str());
    std::string name;
    while (scan.next(name)) {
        std::string from = job_dir + "/" + name;
        if (!is_regular(from)) {
            // Entries that can't be given are recorded with the reason and skipped; they don't
            // fail the set-up.
            slot.not_given.push_back(name + " (" + not_given_reason(from) + ")");
            continue;
        }
        std::string in_project = slot.project_dir + "/" + name;
        // The project's copy is made whichever way the slot gets the file, and before the slot's
        // entry, so a link never points at a file still to come.
        if (copy_file(from.c_str(), in_project.c_str()) != 0) {
            error = "can't copy " + from + " to " + in_project;
            return RC_FWRITE;
        }
        bool copy = false;
        // A name in copy_files overrides the general choice for that one file.
        for (const std::string& c : options.copy_files) copy = copy || c == name;
        if (!give_file(copy ? FILES_COPY : options.files, from, name, slot.slot_dir, error)) {
            return RC_FWRITE;
        }
        slot.job_files.push_back(name);
    }
    // A directory scan promises no order; sorting keeps the report the same from run to run.
    std::sort(slot.not_given.begin(), slot.not_given.end());
    return 0;
}

// What the client tells a new job of its slot, its region and itself.
void fill_init_data(const SLOT_SETUP_OPTIONS& options, const SLOT& slot, APP_INIT_DATA& aid) {
    aid.major_version = 7;
    aid.minor_version = 1;
    aid.release = 2;
    bounded_copy(aid.app_name, "wrapper", sizeof aid.app_name);
    bounded_copy(aid.project_dir, slot.project_dir.c_str(), sizeof aid.project_dir);
    bounded_copy(aid.wu_name, "slot_client_job", sizeof aid.wu_name);
    bounded_copy(aid.result_name, "slot_client_job_0", sizeof aid.result_name);
    aid.slot = 0;
    aid.client_pid = options.client_pid;
    aid.checkpoint_period = options.checkpoint_period;
    // Valid only after create_region, which sets the key, or -1 for a mapped file.
    aid.shm_key = slot.shm_key;
    aid.fraction_done_start = 0;
    aid.fraction_done_end = 1;
    aid.ncpus = 1;
}

}  // namespace

int setup_slot(const SLOT_SETUP_OPTIONS& options, SLOT& slot, std::string& error) {
    std::string job_dir = absolute(options.job_dir);
    int rc = make_slot_directories(options, job_dir, slot, error);
    if (rc == 0) rc = give_job_files(options, job_dir, slot, error);
    if (rc == 0) rc = create_region(options, slot, error);
    if (rc != 0) return rc;
    APP_INIT_DATA aid;
    fill_init_data(options, slot, aid);
    return write_init_data(slot.slot_dir, aid, error);
}

int reopen_slot(const std::string& slot_dir, const SLOT_SETUP_OPTIONS& options, SLOT& slot,
                std::string& error) {
    slot.slot_dir = absolute(slot_dir);
    std::string init_path = slot.slot_dir + "/init_data.xml";
    FILE* f = dravo_fopen(init_path.c_str(), "r");
    if (!f) {
        error = "no init_data.xml in " + slot.slot_dir + ": not a slot slot_client made";
        return RC_NOT_FOUND;
    }
    // Large (the preferences): not on the stack.
    auto aid = std::make_unique<APP_INIT_DATA>();
    int rc = parse_init_data_file(f, *aid);
    fclose(f);
    if (rc != 0) {
        error = "can't read " + init_path + ": " + std::to_string(rc);
        return rc;
    }
    // The project directory is taken from the slot's own record, not from options.root.
    slot.project_dir = aid->project_dir;
    rc = create_region(options, slot, error);
    if (rc != 0) return rc;
    // Only these three fields belong to the new run. The rest of the record is written back as it
    // was parsed.
    aid->client_pid = options.client_pid;
    aid->checkpoint_period = options.checkpoint_period;
    aid->shm_key = slot.shm_key;
    return write_init_data(slot.slot_dir, *aid, error);
}

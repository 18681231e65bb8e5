// The job's archive steps: input archives extracted under their bounds,
// and the output files listed and packed.
#include "wrapper/job_archives.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "archive/regexp/regexp.h"
#include "archive/zip_facade.h"
#include "fs/directory.h"
#include "fs/file_ops.h"
#include "fs/read_file.h"
#include "fs/replace_file.h"
#include "runtime/control_peek.h"
#include "runtime/filenames/filenames.h"
#include "runtime/log_prefix.h"
#include "runtime/runtime.h"
#include "runtime/sys/sys_utils.h"
#include "wrapper/checkpoint.h"
#include "wrapper/control.h"
#include "wrapper/processes/job_processes.h"
#include "wrapper/processes/process_record.h"
#include "wrapper/startup_log.h"
#include "xml/base/error_codes.h"
#include "xml/base/str_util.h"

namespace {

constexpr const char* INIT_DATA_FILE = "init_data.xml";
constexpr const char* JOB_FILE = "job.xml";
// Of the runtime's files in the slot (lock, markers, mapped region).
constexpr const char* RUNTIME_FILE_PREFIX = "dravo_";

// The physical path of a logical name; a path that does not fit ends the
// process, as it could only be cut into the name of some other file.
std::string resolve_or_exit(const char* what, const std::string& name) {
    char path[PATH_BUFFER_SIZE];
    int r = dravo_resolve_filename(name.c_str(), path, sizeof path);
    if (r) {
        log_line("%s %s: can't resolve its link file: %d\n", what, name.c_str(), r);
        exit(1);
    }
    return path;
}

// Calls f with each name of dir (hidden ones included, "." and ".." not).
// False when dir cannot be opened.
template <typename F>
bool scan_dir(const char* dir, F f) {
    DIR* d = open_dir(dir);
    if (!d) return false;
    char name[FILE_LIST_NAME_SIZE];
    for (;;) {
        int r = next_dir_entry(d, name, sizeof name);
        // A name too long for the list cannot occur on the file systems we
        // run on; it is passed over rather than ending the scan early.
        if (r == RC_BUFFER_OVERFLOW) continue;
        if (r) break;
        f(name);
    }
    close_dir(d);
    return true;
}

// The slot's own files, the client's, the runtime's and the wrapper's
// (with the temporary names its durable writes go through), and the job's
// archives, which no input archive may replace: an init_data.xml from an
// archive would point the runtime at another slot's segment, a link at a
// temporary name would take the wrapper's writes elsewhere, and a stale
// output archive would stand for the job's results. Only names at the top
// of the slot count; below it every name is the job's.
bool is_slot_file(const JOB& job, const std::string& name) {
    for (const char* own :
         {INIT_DATA_FILE, JOB_FILE, CHECKPOINT_FILE, CHECKPOINT_TEMP_FILE, INITIAL_FILE_LIST,
          INITIAL_FILE_LIST_TEMP, SLOT_LOG_FILE, PROCESS_RECORD_FILE, PROCESS_RECORD_TEMP_FILE,
          OUTPUT_ARCHIVE_TEMP, EXTRACTED_COST_FILE, JOB_TMP_DIR, JOB_VAR_TMP_DIR}) {
        if (name == own) return true;
    }
    if (name == job.zip_filename) return true;
    for (const std::string& input : job.unzip_filenames) {
        if (name == input) return true;
    }
    return name.compare(0, strlen(RUNTIME_FILE_PREFIX), RUNTIME_FILE_PREFIX) == 0;
}

// The job's disk bound in bytes; EXTRACT_NO_BOUND when init_data.xml gives
// none (0) or none that can be meant (negative, not a number).
uint64_t disk_bound(double bytes) {
    if (!(bytes > 0) || bytes >= 18446744073709551616.0) return EXTRACT_NO_BOUND;
    return static_cast<uint64_t>(bytes);
}

// What the input archives extracted so far by this job cost (see
// EXTRACTED_COST_FILE); 0 when nothing was recorded.
uint64_t read_extracted_cost() {
    std::string text, why;
    if (read_regular_file(EXTRACTED_COST_FILE, 64, false, text, &why)) {
        if (!why.empty()) log_line("%s; not read\n", why.c_str());
        return 0;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE || text[0] == '-') {
        log_line("%s holds no byte count; not read\n", EXTRACTED_COST_FILE);
        return 0;
    }
    return v;
}

// Whether the client has asked the job to end: the runtime's flags once it
// runs, the control channel itself before.
bool client_asks_to_exit(const JOB& job) {
    RUNTIME_STATUS status;
    dravo_copy_status(status);
    return control_action(status, false) == CONTROL_EXIT ||
           dravo_exit_requested_before_start(job.init_data);
}

// Asks at most every CLIENT_CHECK_SECONDS, the first time at once, so that
// a step of many small pieces does not spend its time asking.
class CLIENT_EXIT_CHECK {
  public:
    explicit CLIENT_EXIT_CHECK(const JOB& job) : job(job) {}
    bool keep_going() {
        double now = monotonic_time();
        if (now < next) return true;
        next = now + CLIENT_CHECK_SECONDS;
        return !client_asks_to_exit(job);
    }

  private:
    static constexpr double CLIENT_CHECK_SECONDS = 0.25;
    const JOB& job;
    double next = 0;
};

// As a quit or an abort ends the job while a task runs: with status 0 and
// no finish, so that a restart does the step again.
[[noreturn]] void end_at_clients_request(const char* step, const std::string& name) {
    log_line("%s %s stopped: the client asked the job to end\n", step, name.c_str());
    dravo_stop_graphics();
    exit(0);
}

[[noreturn]] void list_failed(const char* what, const char* name) {
    log_line("can't %s %s: %s\n", what, name, strerror(errno));
    exit(1);
}

}  // namespace

void unzip_inputs(const JOB& job) {
    EXTRACT_RULES rules;
    rules.reserved = [&job](const std::string& name) { return is_slot_file(job, name); };
    CLIENT_EXIT_CHECK exit_check(job);
    rules.keep_going = [&exit_check] { return exit_check.keep_going(); };
    const uint64_t bound = disk_bound(job.init_data.rsc_disk_bound);
    // By the archives before this one, this run's and earlier runs'.
    uint64_t used = job.unzip_filenames.empty() ? 0 : read_extracted_cost();
    for (const std::string& name : job.unzip_filenames) {
        // Already extracted and deleted by an earlier run, or never there.
        if (!dravo_file_exists(name.c_str())) continue;
        std::string path = resolve_or_exit("input archive", name);
        rules.max_bytes = bound == EXTRACT_NO_BOUND ? bound : (used < bound ? bound - used : 0);
        rules.on_reserved = [&name](const std::string& entry) {
            slot_log_line(
                "input archive %s: %s not extracted: the slot keeps that name for its "
                "own file\n",
                name.c_str(), entry.c_str());
        };
        uint64_t bytes = 0;
        int r = dravo_zip_extract(path, "", rules, &bytes);
        if (r == RC_ABORTED_ON_EXIT) end_at_clients_request("extraction of input archive", name);
        if (r) {
            if (r == ZIP_RC_NO_ARCHIVE) {
                log_line("input archive %s: %s does not exist\n", name.c_str(), path.c_str());
            } else if (r == RC_FILE_TOO_BIG && bound != EXTRACT_NO_BOUND) {
                if (used == 0) {
                    log_line(
                        "input archive %s would take more than the job's disk bound of %.0f "
                        "bytes (rsc_disk_bound); what it extracted is removed\n",
                        name.c_str(), static_cast<double>(bound));
                } else {
                    log_line(
                        "input archive %s would take more than the %.0f bytes left of the "
                        "job's disk bound of %.0f bytes (rsc_disk_bound); what it extracted "
                        "is removed\n",
                        name.c_str(), static_cast<double>(rules.max_bytes),
                        static_cast<double>(bound));
                }
            } else if (path != name) {
                log_line("can't extract input archive %s (%s)\n", name.c_str(), path.c_str());
            } else {
                log_line("can't extract input archive %s\n", name.c_str());
            }
            fprintf(stderr, "dravo_unzip() error: %d\n", r);
            exit(1);
        }
        // Before the archive goes, so that what it took is never left out:
        // a restart in between counts it twice rather than not at all.
        used = bytes > UINT64_MAX - used ? UINT64_MAX : used + bytes;
        r = replace_file(EXTRACTED_COST_FILE, std::to_string(used) + "\n");
        if (r) {
            log_line("can't write %s: %d\n", EXTRACTED_COST_FILE, r);
            exit(1);
        }
        r = dravo_delete_file(name.c_str());
        if (r) {
            log_line("input archive %s extracted but not deleted\n", name.c_str());
            fprintf(stderr, "dravo_delete_file() error: %d\n", r);
        }
    }
}

void initial_file_names(std::vector<std::string>& names) {
    names.clear();
    bool has_checkpoint = false;
    bool scanned = scan_dir(".", [&](const char* name) {
        // Left over from a run stopped while writing the list: not part of
        // what was there before the job.
        if (!strcmp(name, INITIAL_FILE_LIST) || !strcmp(name, INITIAL_FILE_LIST_TEMP)) return;
        // The wrapper's own, made as it took the slot's lock.
        if (!strcmp(name, SLOT_LOCK_FILE)) return;
        if (!strcmp(name, CHECKPOINT_FILE)) has_checkpoint = true;
        names.emplace_back(name);
    });
    // Without the list every matching file of the slot, inputs included,
    // would be packed: the job does not start.
    if (!scanned) list_failed("read the directory for", INITIAL_FILE_LIST);
    if (!has_checkpoint) names.emplace_back(CHECKPOINT_FILE);
}

void write_initial_file_list(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& n : names) text += n + "\n";
    // On disk before the checkpoint that follows it.
    int r = replace_file(INITIAL_FILE_LIST, text);
    if (r == RC_FOPEN) list_failed("create a temporary file for", INITIAL_FILE_LIST);
    if (r == RC_FWRITE || r == RC_FSYNC) list_failed("write", INITIAL_FILE_LIST);
    if (r) {
        fprintf(stderr, "dravo_rename() error: %d\n", r);
        exit(1);
    }
}

void read_initial_file_list(std::vector<std::string>& names, const char* dir) {
    std::string path = strcmp(dir, ".") ? std::string(dir) + "/" + INITIAL_FILE_LIST
                                        : std::string(INITIAL_FILE_LIST);
    std::string why;
    FILE* f = fopen_regular_file(path.c_str(), nullptr, &why);
    if (!f) {
        // A task may have put a FIFO there, which would hold the job's end.
        if (!why.empty()) log_line("%s; not read\n", why.c_str());
        return;
    }
    // One byte for the newline besides the name and its terminator.
    char line[FILE_LIST_NAME_SIZE + 1];
    int number = 0;
    bool rest_of_long_line = false;
    while (fgets(line, sizeof line, f)) {
        size_t len = strlen(line);
        bool complete = len > 0 && line[len - 1] == '\n';
        if (rest_of_long_line) {
            rest_of_long_line = !complete;
            continue;
        }
        number++;
        if (!complete && !feof(f)) {
            log_line("%s: line %d longer than %d characters, skipped\n", INITIAL_FILE_LIST, number,
                     FILE_LIST_NAME_SIZE - 1);
            rest_of_long_line = true;
            continue;
        }
        trim_blanks(line);
        names.emplace_back(line);
    }
    fclose(f);
}

int list_output_files(const JOB& job, std::vector<std::string>& names, const char* dir) {
    std::vector<std::string> initial;
    read_initial_file_list(initial, dir);
    const std::unordered_set<std::string> before(initial.begin(), initial.end());
    int result = 0;
    scan_dir(dir, [&](const char* name) {
        if (result || before.count(name)) return;
        for (size_t i = 0; i < job.zip_patterns.size(); i++) {
            REGMATCH match[1];
            int m = regexec(job.zip_patterns[i].get(), name, 1, match);
            if (m == 1) {
                names.emplace_back(name);
                return;
            }
            if (m < 0) {
                const char* text =
                    i < job.zip_pattern_texts.size() ? job.zip_pattern_texts[i].c_str() : "?";
                log_line("output pattern %s failed on %s: %d\n", text, name, m);
                result = m;
                return;
            }
        }
    });
    return result;
}

void zip_outputs(const JOB& job) {
    if (job.zip_filename.empty()) return;
    // The physical place decides: a link file for the archive is there from
    // the start, while the archive behind it is not.
    std::string path = resolve_or_exit("output archive", job.zip_filename);
    if (dravo_file_exists(path.c_str())) {
        // No earlier run left a directory there, and no archive can be put
        // in its place: the job's results would be lost unnoticed.
        if (is_directory(path.c_str())) {
            log_line("output archive %s: %s is a directory\n", job.zip_filename.c_str(),
                     path.c_str());
            exit(1);
        }
        return;
    }

    std::vector<std::string> names;
    if (list_output_files(job, names)) exit(1);
    CLIENT_EXIT_CHECK exit_check(job);
    ZIP_CREATE_OPTIONS options;
    options.keep_going = [&exit_check] { return exit_check.keep_going(); };
    int r = dravo_zip_create(OUTPUT_ARCHIVE_TEMP, names, options);
    if (r == RC_ABORTED_ON_EXIT)
        end_at_clients_request("packing of output archive", job.zip_filename);
    if (r) {
        if (r == ZIP_RC_NOTHING_TO_DO) {
            log_line("no new file matches the output patterns of %s\n", job.zip_filename.c_str());
        } else {
            log_line("can't pack output archive %s\n", job.zip_filename.c_str());
        }
        fprintf(stderr, "dravo_zip() failed: %d\n", r);
        exit(1);
    }
    r = dravo_rename(OUTPUT_ARCHIVE_TEMP, path.c_str());
    if (r) {
        log_line("can't move %s to %s\n", OUTPUT_ARCHIVE_TEMP, path.c_str());
        fprintf(stderr, "failed to rename temp.zip: %d\n", r);
        exit(1);
    }
}

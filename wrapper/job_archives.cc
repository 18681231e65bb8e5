// The archive steps are built together with the ZIP facade. Until then a
// job that needs one is refused at the step, rather than run to its end and
// left without its inputs or its output archive.
#include "wrapper/job_archives.h"

#include <cstdio>
#include <cstdlib>

#include "fs/file_ops.h"

namespace {

[[noreturn]] void refuse(const char* step, const char* name) {
    fprintf(stderr, "%s: archive %s can't be handled, this wrapper is built without archives\n",
            step, name);
    exit(1);
}

}  // namespace

void unzip_inputs(const JOB& job) {
    // Refused here, the first step, so that no work is done for a job whose
    // output could not be packed.
    if (!job.zip_filename.empty() && !dravo_file_exists(job.zip_filename.c_str())) {
        refuse("zip_outputs()", job.zip_filename.c_str());
    }
    for (const std::string& name : job.unzip_filenames) {
        // Already extracted and deleted by an earlier run, or never there.
        if (!dravo_file_exists(name.c_str())) continue;
        refuse("unzip_inputs()", name.c_str());
    }
}

void write_initial_file_list() {
    refuse("write_initial_file_list()", "initial_file_list");
}

void zip_outputs(const JOB& job) {
    if (job.zip_filename.empty() || dravo_file_exists(job.zip_filename.c_str())) return;
    refuse("zip_outputs()", job.zip_filename.c_str());
}

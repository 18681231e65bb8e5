// The job's archive steps as the driver calls them: extracting the input
// archives at start-up, recording the files present before any task runs,
// and packing the new output files at the end. Each ends the process with
// status 1 when its step fails.
#pragma once

#include "wrapper/job.h"

// Extracts each input archive that is present into the working directory,
// then deletes it.
void unzip_inputs(const JOB& job);

// Records the names now in the working directory in "initial_file_list".
void write_initial_file_list();

// Packs the new files matching the job's patterns into the output archive;
// nothing when the job has none or it is already in place.
void zip_outputs(const JOB& job);

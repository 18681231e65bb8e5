// The job's archive steps as the driver calls them: extracting the input
// archives at start-up, recording the files present before any task runs,
// and packing the new output files that match the job's patterns at the end.
// Everything happens in the working directory (the slot). The three steps
// end the process with exit(1) when they fail; their messages carry no log
// prefix, the context lines before them do.
#pragma once

#include <string>
#include <vector>

#include "wrapper/job.h"

constexpr const char* INITIAL_FILE_LIST = "initial_file_list";
// The fixed temporary name an earlier wrapper wrote the list through; no
// archive may put anything there, and no list names it.
constexpr const char* INITIAL_FILE_LIST_TEMP = "initial_file_list_temp";
// The output archive while it is being made.
constexpr const char* OUTPUT_ARCHIVE_TEMP = "temp.zip";
// What the input archives extracted so far by this job cost on disk, as the
// disk bound counts it, one decimal line: the bound holds for the job, over
// all its runs.
constexpr const char* EXTRACTED_COST_FILE = "wrapper_extracted.txt";
// Longest line of the initial list and longest name scanned, plus the
// terminator.
constexpr int FILE_LIST_NAME_SIZE = 256;

// For each input archive whose logical name exists, in job-file order:
// extracts the archive it resolves to into the working directory, then
// deletes the logical name (the link file when there is one, so that the
// client's copy stays). Entries that would replace one of the slot's own
// files (init_data.xml, job.xml, the checkpoint, the initial list,
// stderr.txt, the runtime's "dravo_" files) are skipped with a line that
// also goes to stderr.txt. With a disk bound in job.init_data, what all
// input archives of the job make, in this run and earlier ones, must fit in
// it (costs as extract_entry_cost counts them, recorded in
// EXTRACTED_COST_FILE before each archive is deleted). A failed extraction
// ends the process, and so does an archive that passes the bound, after
// what it made is removed; a failed deletion is reported and the job goes
// on. A quit or an abort from the client ends the extraction and the
// process (status 0) within a poll, what the archive made removed.
void unzip_inputs(const JOB& job);

// The names now in the working directory, as INITIAL_FILE_LIST records
// them: CHECKPOINT_FILE too, which the driver writes after the list; the
// list's own files never. Ends the process when the directory cannot be
// read.
void initial_file_names(std::vector<std::string>& names);

// Records names in INITIAL_FILE_LIST, one per line, through a fresh
// temporary file (replace_file). The list stands before
// the checkpoint that marks the job as started, so that a restart finds
// both or neither. Ends the process when the list cannot be written or put
// in place.
void write_initial_file_list(const std::vector<std::string>& names);

// Appends the lines of INITIAL_FILE_LIST in dir, stripped of surrounding
// blanks; nothing when there is none, or when it is no regular file (a line
// then says what it is). A line longer than the longest name
// names no file of the directory and is skipped with a message rather than
// split into two names.
void read_initial_file_list(std::vector<std::string>& names, const char* dir = ".");

// Appends the names of dir, in scan order, that are not in its initial list
// and that some output pattern matches (anywhere in the name). 0, or the
// pattern engine's negative code after a message when a pattern fails on a
// name: an output file is never left out unnoticed.
[[nodiscard]] int list_output_files(const JOB& job, std::vector<std::string>& names,
                                    const char* dir = ".");

// Packs the selected output files into OUTPUT_ARCHIVE_TEMP and renames it to
// the path the output archive's logical name resolves to. Nothing when the
// job has no output archive or a file is already in place at that path (an
// earlier run got this far); a link file is never overwritten. Selected
// names that are no file to store (a directory, a FIFO, a link that leads
// nowhere) are left out with a line each. Ends the process when packing or
// placing fails, also when no file is selected or the path is a directory,
// and (status 0, no archive left) when the client asks the job to end
// while packing.
void zip_outputs(const JOB& job);

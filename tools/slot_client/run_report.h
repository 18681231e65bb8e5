// What the client reads in the slot after the application has ended, and
// what it means: the exit status, the finish marker, the temporary-exit
// file, the output archive's entries and the tail of stderr.txt.
#pragma once

#include <string>

// The meaning of a wait status of the wrapper, given what the slot holds.
std::string describe_exit(int wait_status, bool finish_marker, bool temporary_exit,
                          const std::string& temporary_exit_text);

// The logical name of the job's output archive in the text of job.xml, or
// "" when the job makes none.
std::string output_archive_name(const std::string& job_text);

// The lines about the output archive: its entries, or that it was not made;
// "" for a job without one.
std::string archive_report(const std::string& slot_dir);

// The full report for a slot after the wrapper ended with wait_status.
std::string slot_report(const std::string& slot_dir, int wait_status);

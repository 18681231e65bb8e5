// The checks of a job that the reader of job.xml cannot make: they need the
// job directory (programs, input files and archives) or the job as a whole
// (weights, shared checkpoint files, output patterns against what the tasks
// write). They run in the job directory, on what the reader filled and on
// where it saw each element.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tools/slot_client/job_check.h"
#include "wrapper/job.h"
#include "wrapper/task.h"

// One <task> element as the reader went through it.
struct SEEN_TASK {
    int line = 0;                              // of its opening tag
    std::map<std::string, int> element_lines;  // each child taken, its last line
    TASK task;
    bool kept = false;  // read to its closing tag, so the wrapper holds it

    // The line of the element, or the task's own when it has none.
    int line_of(const char* element) const;
};

// Where the reader saw the elements of the job, in file order.
struct SEEN_JOB {
    std::vector<SEEN_TASK> tasks;
    std::vector<int> unzip_lines;        // one per unzip_filenames entry
    std::vector<int> zipfilename_lines;  // every <zipfilename> of a <zip_output>
    std::vector<int> pattern_lines;      // every <filename> taken
    std::vector<bool> pattern_compiled;  // beside pattern_lines
    // The other elements directly in job_desc, each its last line.
    std::map<std::string, int> job_element_lines;
};

// Adds the findings of the checks on job to findings.
void check_job_rules(const JOB& job, const SEEN_JOB& seen, std::vector<CHECK_FINDING>& findings);

class FINDINGS;
// The confinement elements: what qualifies or limits nothing, the paths
// <confine_read> names, and what the wrapper cannot honour on this machine
// (its kernel's Landlock).
void check_confinement_rules(const JOB& job, const SEEN_JOB& seen, FINDINGS& f);

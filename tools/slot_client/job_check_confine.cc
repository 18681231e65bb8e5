// The job check's look at the confinement elements: the job's own in
// job_desc and each task's, with what this machine's kernel can do.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tools/slot_client/job_check_paths.h"
#include "tools/slot_client/job_check_rules.h"
#include "wrapper/processes/confinement.h"

namespace {

int job_line(const SEEN_JOB& seen, const char* element) {
    auto it = seen.job_element_lines.find(element);
    return it == seen.job_element_lines.end() ? 0 : it->second;
}

void check_reads(const std::vector<std::string>& reads, int line, FINDINGS& f) {
    for (const std::string& r : reads) {
        if (r.empty() || r[0] != '/') {
            f.warning(line, "confine_read",
                      (r.empty() ? std::string("an empty path") : r) +
                          " is not an absolute path: the wrapper takes it in the slot, which "
                          "the task reads anyway");
            continue;
        }
        struct stat st;
        if (stat(r.c_str(), &st) != 0) {
            f.warning(line, "confine_read",
                      r + " is not on this machine: where a volunteer lacks it too, it grants "
                          "nothing");
        }
    }
}

// What the wrapper does on this machine, when its kernel cannot confine
// tasks (why, in confinement_unavailable's words), with a task that asks
// to be: it ends the job when the task must not run unconfined.
void check_honoured(bool must_confine, const std::string& why, int line, FINDINGS& f) {
    if (must_confine) {
        f.error(line, "confine",
                "the wrapper can't confine tasks on this machine (" + why +
                    "): it would end the job before any task runs (<confine_optional/> lets the "
                    "task run unconfined)");
        return;
    }
    f.warning(line, "confine",
              "the wrapper can't confine tasks on this machine (" + why +
                  "): it would run the task unconfined");
}

bool must_confine(const CONFINE_CHOICE& c) {
    return c.level == CONFINE_ALL && !c.optional;
}

}  // namespace

void check_confinement_rules(const JOB& job, const SEEN_JOB& seen, FINDINGS& f) {
    const std::string why = confinement_unavailable(landlock_abi());
    bool any_all = false;
    // The job's <confine> is reported once, as the worst any task that
    // takes it would fare.
    bool inherited = false;
    bool inherited_must = false;
    for (const SEEN_TASK& s : seen.tasks) {
        if (!s.kept) continue;
        const TASK& t = s.task;
        CONFINE_CHOICE choice = choose_confinement(job, t);
        any_all = any_all || choice.level == CONFINE_ALL;
        if (t.confine_optional && choice.level == CONFINE_NONE) {
            f.warning(s.line_of("confine_optional"), "confine_optional",
                      "qualifies no <confine>: the task is not confined at all");
        }
        if (!t.confine_reads.empty() && choice.level != CONFINE_ALL) {
            f.warning(s.line_of("confine_read"), "confine_read",
                      "only <confine>all</confine> limits what the task reads: this changes "
                      "nothing");
        }
        check_reads(t.confine_reads, s.line_of("confine_read"), f);
        if (choice.level == CONFINE_NONE || why.empty()) continue;
        if (!t.confine.empty()) {
            check_honoured(must_confine(choice), why, s.line_of("confine"), f);
        } else {
            inherited = true;
            inherited_must = inherited_must || must_confine(choice);
        }
    }
    if (inherited) check_honoured(inherited_must, why, job_line(seen, "confine"), f);
    if (job.confine_optional && job.confine.empty()) {
        f.warning(job_line(seen, "confine_optional"), "confine_optional",
                  "qualifies no <confine>: no task is confined by the job's elements");
    }
    if (!job.confine_reads.empty() && !any_all) {
        f.warning(job_line(seen, "confine_read"), "confine_read",
                  "only <confine>all</confine> limits what a task reads, and no task has it: "
                  "this changes nothing");
    }
    check_reads(job.confine_reads, job_line(seen, "confine_read"), f);
}

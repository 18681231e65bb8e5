// The job check's rules that the reader of job.xml cannot apply: macros,
// amounts, weights, checkpoints and archives.
#include "tools/slot_client/job_check_rules.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "archive/regexp/regexp.h"
#include "archive/zip_contents.h"
#include "fs/directory.h"
#include "tools/slot_client/command_words.h"
#include "tools/slot_client/job_check_paths.h"

// Applies the rules that need the job directory or the job as a whole, and adds what they find to
// the caller's list through one FINDINGS object. check_job_rules drives them: archives come first,
// since their entries complete the INPUT_FILES that later checks consult, then the tasks in file
// order, then the rules that compare tasks. EARLIER grows during that walk, so a task is judged by
// the names of the daemons and of the tasks before it. Tasks not read to their closing tag are
// left out. line_of places a finding, falling back to the task's own line.
int SEEN_TASK::line_of(const char* element) const {
    auto it = element_lines.find(element);
    return it == element_lines.end() ? line : it->second;
}

namespace {

// "$NAME" or "${...}" beginning at p, or "" when none begins there.
std::string macro_at(const std::string& s, size_t p) {
    if (s[p] != '$' || p + 1 >= s.size()) return "";
    // isalpha() and isalnum() are undefined for negative values, which a plain char of UTF-8 text
    // may hold.
    unsigned char c = static_cast<unsigned char>(s[p + 1]);
    if (c == '{') {
        // Without a closing brace the rest of the value is taken, so "${NTHREADS" is still
        // reported and not passed over.
        size_t e = s.find('}', p);
        return e == std::string::npos ? s.substr(p) : s.substr(p, e - p + 1);
    }
    // A digit or a second "$" begins no macro: "$5" gives "" and is not reported.
    if (!isalpha(c) && c != '_') return "";
    size_t e = p + 1;
    while (e < s.size() && (isalnum(static_cast<unsigned char>(s[e])) || s[e] == '_')) e++;
    return s.substr(p, e - p);
}

// Every macro left in value. Where the wrapper replaces macros the value
// is already replaced, so whatever is left is no macro of the wrapper's.
void check_macros(const std::string& value, const std::string& element, bool replaced_here,
                  int line, FINDINGS& f, const char* allowed = nullptr) {
    std::set<std::string> told;
    // The search goes on one character after the "$", not after the macro, so one inside braces is
    // met too: "${A$B}" gives "${A$B}" and then "$B".
    for (size_t p = value.find('$'); p != std::string::npos; p = value.find('$', p + 1)) {
        std::string m = macro_at(value, p);
        // told keeps a macro to one finding per call: "$HOME/x $HOME/y" is reported once.
        if (m.empty() || (allowed && m == allowed) || !told.insert(m).second) continue;
        // The comparison is exact, so "${NTHREADS}" in braces is not ours and gets the second
        // message.
        bool ours = m == PROJECT_DIR_MACRO || m == "$NTHREADS";
        if (ours && !replaced_here) {
            f.error(line, element,
                    m + " is not replaced in <" + element +
                        ">: the wrapper replaces macros only in <command_line>, <exec_dir> and "
                        "<setenv>");
        } else {
            f.error(line, element,
                    m + " is not a macro the wrapper replaces (only $PROJECT_DIR and $NTHREADS, "
                        "and no shell sees the text): the task gets it as it stands");
        }
    }
}

// A value as the wrapper has it after its replacement: the job was read
// with "$PROJECT_DIR" standing for the project directory, so that the
// checks can tell it from the slot.
std::string replaced(const std::string& value) {
    std::string out = value;
    // The loop ends because "." brings in no new "$": "$PROJECT_DIR/x:$PROJECT_DIR/y" becomes
    // "./x:./y" in two rounds.
    for (size_t at; (at = out.find(PROJECT_DIR_MACRO)) != std::string::npos;) {
        out.replace(at, strlen(PROJECT_DIR_MACRO), ".");
    }
    return out;
}

// Where the wrapper replaces macros, the value goes through replaced() first, so $PROJECT_DIR is
// gone before the search. Elsewhere the value is searched as it was read, and a $PROJECT_DIR or
// $NTHREADS in it is reported as not replaced.
void check_task_macros(const SEEN_TASK& s, FINDINGS& f) {
    const TASK& t = s.task;
    // $PROJECT_DIR may stand in <application>; $NTHREADS there is still an error.
    check_macros(t.application, "application", false, s.line_of("application"), f,
                 PROJECT_DIR_MACRO);
    check_macros(replaced(t.exec_dir), "exec_dir", true, s.line_of("exec_dir"), f);
    for (const std::string& e : t.setenv_entries)
        check_macros(replaced(e), "setenv", true, s.line_of("setenv"), f);
    // The script a shell runs is the shell's to expand ("sh -c 'echo $r'").
    std::vector<std::string> words = command_words(t.command_line);
    int script = shell_script_word(t);
    std::string line;
    // Joining with spaces keeps a macro from running on into the next word, and one call for the
    // whole line tells a macro used in several words once. Of -ec "exit $r" $HOME only $HOME is
    // left to report.
    for (size_t i = 0; i < words.size(); i++) {
        if (static_cast<int>(i) != script) line += words[i] + " ";
    }
    check_macros(replaced(line), "command_line", true, s.line_of("command_line"), f);
    const std::pair<const char*, const std::string*> names[] = {
        {"stdin_filename", &t.stdin_filename},
        {"stdout_filename", &t.stdout_filename},
        {"stderr_filename", &t.stderr_filename},
        {"checkpoint_filename", &t.checkpoint_filename},
        {"fraction_done_filename", &t.fraction_done_filename},
    };
    for (const auto& n : names) check_macros(*n.second, n.first, false, s.line_of(n.first), f);
    for (const std::string& r : t.confine_reads)
        check_macros(r, "confine_read", false, s.line_of("confine_read"), f);
}

// A time limit of 0 passes both tests, as it means no limit; 0.5 is caught by the first and 4e7 by
// the second. The weight is tested apart, so one task can get a finding for each.
void check_amounts(const SEEN_TASK& s, FINDINGS& f) {
    const TASK& t = s.task;
    char v[64];
    if (t.time_limit > 0 && t.time_limit < 1) {
        snprintf(v, sizeof v, "%g", t.time_limit);
        f.error(s.line_of("time_limit"), "time_limit",
                std::string(v) +
                    " s is below one second: running time is counted in whole seconds, so the "
                    "task is ended at its first poll (0 means no limit)");
    } else if (t.time_limit > TIME_LIMIT_MAX_SECONDS) {
        snprintf(v, sizeof v, "%g", t.time_limit);
        f.error(s.line_of("time_limit"), "time_limit",
                std::string(v) + " s is more than a year (0 means no limit)");
    }
    if (t.weight > WEIGHT_MAX) {
        snprintf(v, sizeof v, "%g", t.weight);
        f.error(s.line_of("weight"), "weight",
                std::string(v) +
                    " is absurd (more than 1000000): weights are the tasks' relative shares "
                    "of the progress");
    }
}

// Takes the tasks that are not daemons. Weights count by their share of the sum, so a sum of 0 is
// an error, and weights that differ matter for tasks that report no progress. Weights 1 and 3,
// both without a fraction-done file, give warnings of jumps by 25% and 75%.
void check_weights(const std::vector<const SEEN_TASK*>& ordinary, FINDINGS& f) {
    // A job of daemons alone has no ordinary[0] to compare with or to report at.
    if (ordinary.empty()) return;
    double total = 0;
    bool differ = false;
    for (const SEEN_TASK* s : ordinary) {
        total += s->task.weight;
        differ = differ || s->task.weight != ordinary[0]->task.weight;
    }
    if (total == 0) {
        f.error(ordinary[0]->line_of("weight"), "weight",
                "every task has weight 0: the fraction done is 0 divided by 0");
        return;
    }
    if (!differ) return;
    for (const SEEN_TASK* s : ordinary) {
        // A task of weight 0 adds nothing to the bar, so there is no jump to warn of.
        if (!s->task.fraction_done_filename.empty() || s->task.weight == 0) continue;
        char share[32];
        snprintf(share, sizeof share, "%.0f%%", 100 * s->task.weight / total);
        f.warning(s->line, "task",
                  "no <fraction_done_filename> while the tasks' weights differ: the progress bar "
                  "stands still while this task runs, then jumps by " +
                      std::string(share));
    }
}

// Daemons are checked too, since kept holds them. first keeps the line of the first use of a name,
// so a third task sharing it is pointed to the first and not to the second.
void check_checkpoints(const std::vector<const SEEN_TASK*>& kept, FINDINGS& f) {
    std::map<std::string, int> first;
    for (const SEEN_TASK* s : kept) {
        if (s->task.checkpoint_filename.empty()) continue;
        // "ck" and "./ck" are one file and must give one key.
        std::string name = without_dot_slash(s->task.checkpoint_filename);
        int line = s->line_of("checkpoint_filename");
        auto it = first.find(name);
        if (it == first.end()) {
            first[name] = line;
            continue;
        }
        f.error(line, "checkpoint_filename",
                s->task.checkpoint_filename + " is also the checkpoint file of the task at line " +
                    std::to_string(it->second) +
                    ": each task would take the other's checkpoint for its own");
    }
}

// The names a task is known to write in the slot: those it uses with no
// directory part (only the slot's own names are packed).
void add_written_names(const TASK& t, std::set<std::string>& out) {
    for (const std::string& name : task_names(t)) {
        std::string n = without_dot_slash(name);
        if (!n.empty() && n.find('/') == std::string::npos) out.insert(n);
    }
}

// What tasks will write is known only from the names in the job, and a program may write others. A
// pattern without a match is therefore a warning and not an error.
void check_patterns(const JOB& job, const SEEN_JOB& seen, const std::vector<const SEEN_TASK*>& kept,
                    const INPUT_FILES& files, FINDINGS& f) {
    std::set<std::string> written;
    for (const SEEN_TASK* s : kept) add_written_names(s->task, written);
    // The runtime's log is made after the list of the slot's first files,
    // so a pattern may well pack it.
    written.insert("stderr.txt");
    std::vector<std::string> candidates;
    for (const std::string& n : written) {
        // Files there before the job began are never packed.
        if (!files.has(n)) candidates.push_back(n);
    }
    // seen lists every pattern taken, job.zip_patterns only those that compiled, so each has its
    // own index. When the first pattern is "(a", which does not compile, the second line belongs
    // to zip_patterns[0].
    size_t compiled = 0;
    for (size_t i = 0; i < seen.pattern_lines.size() && compiled < job.zip_patterns.size(); i++) {
        if (!seen.pattern_compiled[i]) continue;
        const REGEXP* r = job.zip_patterns[compiled].get();
        const std::string& text = job.zip_pattern_texts[compiled];
        compiled++;
        bool matched = false;
        for (const std::string& c : candidates)
            matched = matched || regexec(r, c.c_str(), 0, nullptr) == 1;
        if (!matched) {
            f.warning(seen.pattern_lines[i], "filename",
                      "output pattern " + text +
                          " matches no file a task is known to write (standard output or error, "
                          "checkpoint or fraction-done file, or a file name on its command line)");
        }
    }
}

// The severity follows what the wrapper does: it goes on without a missing archive, but stops at
// one it cannot read. After either the next archive is still looked at. This fills
// files.in_archives, so it must run before the checks that use files.
void check_archives(const JOB& job, const SEEN_JOB& seen, INPUT_FILES& files, FINDINGS& f) {
    for (size_t i = 0; i < job.unzip_filenames.size(); i++) {
        const std::string& name = job.unzip_filenames[i];
        int line = i < seen.unzip_lines.size() ? seen.unzip_lines[i] : 0;
        check_macros(name, "zipfilename", false, line, f);
        std::string path = physical(name);
        if (access(path.c_str(), F_OK) != 0) {
            f.warning(line, "zipfilename",
                      "input archive " + name +
                          " is not in the job directory: the wrapper goes on without it");
            continue;
        }
        std::vector<ZIP_LIST_ENTRY> entries;
        if (zip_list_entries(path.c_str(), entries) != 0) {
            f.error(line, "zipfilename",
                    "input archive " + name +
                        " is not a ZIP archive the wrapper can read: it stops before any task");
            continue;
        }
        for (const ZIP_LIST_ENTRY& e : entries) files.in_archives.insert(e.name);
    }
    // The last one is the name the wrapper uses.
    if (!seen.zipfilename_lines.empty()) {
        check_macros(job.zip_filename, "zipfilename", false, seen.zipfilename_lines.back(), f);
    }
}

}  // namespace

// The job directory must be the current directory, since "." is scanned for the input files.
void check_job_rules(const JOB& job, const SEEN_JOB& seen, std::vector<CHECK_FINDING>& findings) {
    FINDINGS f(findings);
    INPUT_FILES files;
    DIRECTORY_SCAN scan(".");
    std::string name;
    while (scan.next(name)) files.in_dir.insert(name);
    check_archives(job, seen, files, f);

    // These point into seen.tasks, which must not change while they are in use.
    std::vector<const SEEN_TASK*> kept, ordinary;
    for (const SEEN_TASK& s : seen.tasks) {
        if (!s.kept) continue;
        kept.push_back(&s);
        if (!s.task.daemon) ordinary.push_back(&s);
    }
    // Daemons start before the first task, so what they name may be there
    // for every task; each task's for those after it.
    EARLIER earlier;
    auto add_names = [&](const TASK& t) {
        for (const std::string& n : task_names(t)) {
            if (!n.empty()) earlier.names.insert(without_dot_slash(n));
        }
    };
    for (const SEEN_TASK* s : kept) {
        if (s->task.daemon) add_names(s->task);
    }
    for (const SEEN_TASK* s : kept) {
        // The task is checked before its own names are added, so a file it writes does not count
        // as present for its own input.
        check_task_paths(*s, files, earlier, f);
        check_task_macros(*s, f);
        check_amounts(*s, f);
        // A daemon's names were added before the loop, and a_task stays as it was: it tells
        // whether an ordinary task has come before.
        if (s->task.daemon) continue;
        earlier.a_task = true;
        add_names(s->task);
    }
    check_weights(ordinary, f);
    check_checkpoints(kept, f);
    check_patterns(job, seen, kept, files, f);
    auto at = seen.job_element_lines.find("confine_read");
    for (const std::string& r : job.confine_reads) {
        check_macros(r, "confine_read", false, at == seen.job_element_lines.end() ? 0 : at->second,
                     f);
    }
    check_confinement_rules(job, seen, f);
}

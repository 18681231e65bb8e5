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
#include "archive/zip_list.h"
#include "fs/directory.h"
#include "fs/read_file.h"
#include "runtime/filenames/filenames.h"
#include "tools/slot_client/command_words.h"
#include "xml/base/str_util.h"

int SEEN_TASK::line_of(const char* element) const {
    auto it = element_lines.find(element);
    return it == element_lines.end() ? line : it->second;
}

namespace {

const char* const PROJECT_DIR_MACRO = "$PROJECT_DIR";

// The files a task can find when it starts: those of the job directory and
// those the input archives hold (extracted before the first task).
struct INPUT_FILES {
    std::set<std::string> in_dir;
    std::set<std::string> in_archives;
    bool has(const std::string& name) const {
        return in_dir.count(name) > 0 || in_archives.count(name) > 0;
    }
};

class FINDINGS {
  public:
    explicit FINDINGS(std::vector<CHECK_FINDING>& out) : out(out) {}
    void error(int line, const std::string& element, const std::string& text) {
        out.push_back({CHECK_ERROR, line, element, text});
    }
    void warning(int line, const std::string& element, const std::string& text) {
        out.push_back({CHECK_WARNING, line, element, text});
    }

  private:
    std::vector<CHECK_FINDING>& out;
};

std::string without_dot_slash(std::string name) {
    while (name.compare(0, 2, "./") == 0) name.erase(0, 2);
    return name;
}

// The physical name of a logical one in the job directory.
std::string physical(const std::string& logical) {
    std::string out;
    if (dravo_resolve_filename(logical.c_str(), out) != 0) return logical;
    return out;
}

// "$NAME" or "${...}" beginning at p, or "" when none begins there.
std::string macro_at(const std::string& s, size_t p) {
    if (s[p] != '$' || p + 1 >= s.size()) return "";
    unsigned char c = static_cast<unsigned char>(s[p + 1]);
    if (c == '{') {
        size_t e = s.find('}', p);
        return e == std::string::npos ? s.substr(p) : s.substr(p, e - p + 1);
    }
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
    for (size_t p = value.find('$'); p != std::string::npos; p = value.find('$', p + 1)) {
        std::string m = macro_at(value, p);
        if (m.empty() || (allowed && m == allowed) || !told.insert(m).second) continue;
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

void check_task_macros(const SEEN_TASK& s, FINDINGS& f) {
    const TASK& t = s.task;
    check_macros(t.application, "application", false, s.line_of("application"), f,
                 PROJECT_DIR_MACRO);
    check_macros(t.exec_dir, "exec_dir", true, s.line_of("exec_dir"), f);
    for (const std::string& e : t.setenv_entries)
        check_macros(e, "setenv", true, s.line_of("setenv"), f);
    check_macros(t.command_line, "command_line", true, s.line_of("command_line"), f);
    const std::pair<const char*, const std::string*> names[] = {
        {"stdin_filename", &t.stdin_filename},
        {"stdout_filename", &t.stdout_filename},
        {"stderr_filename", &t.stderr_filename},
        {"checkpoint_filename", &t.checkpoint_filename},
        {"fraction_done_filename", &t.fraction_done_filename},
    };
    for (const auto& n : names) check_macros(*n.second, n.first, false, s.line_of(n.first), f);
}

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    size_t p = 0;
    for (;;) {
        while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) p++;
        if (p >= line.size()) return out;
        size_t e = p;
        while (e < line.size() && line[e] != ' ' && line[e] != '\t') e++;
        out.push_back(line.substr(p, e - p));
        p = e;
    }
}

// A program must be a binary or a script with a "#!" line (the wrapper
// execs it, and exec runs nothing else); the program that line names must
// exist, and for env the program env is to find.
void check_interpreter(const std::string& app, const std::string& path, int line, FINDINGS& f) {
    std::string head;
    if (read_file_string(path.c_str(), head, 256, false) != 0) return;
    if (head.compare(0, 4,
                     "\x7f"
                     "ELF") == 0)
        return;
    if (head.compare(0, 2, "#!") != 0) {
        f.error(line, "application",
                app +
                    " is neither a program nor a script with a \"#!\" line: the system can't "
                    "run it (Exec format error)");
        return;
    }
    std::string first = head.substr(2, head.find('\n') - 2);
    std::vector<std::string> w = words(first);
    if (w.empty()) {
        f.error(line, "application", app + " is a script whose \"#!\" line names no program");
        return;
    }
    const std::string& interpreter = w[0];
    if (!first.empty() && first.back() == '\r') {
        f.error(line, "application",
                app +
                    " is a script whose \"#!\" line ends in a carriage return (DOS line ends): "
                    "the system looks for a program whose name ends in it");
        return;
    }
    if (!is_executable_file(interpreter)) {
        f.error(line, "application",
                app + " is a script whose \"#!\" line names " + interpreter +
                    ", which is not an executable program here");
        return;
    }
    const char* base = strrchr(interpreter.c_str(), '/');
    if (strcmp(base ? base + 1 : interpreter.c_str(), "env") != 0) return;
    for (size_t i = 1; i < w.size(); i++) {
        if (w[i][0] == '-' || w[i].find('=') != std::string::npos) continue;
        bool found = w[i].find('/') != std::string::npos ? is_executable_file(w[i])
                                                         : !find_on_path(w[i]).empty();
        if (!found) {
            f.error(line, "application",
                    app + " is a script run through env by " + w[i] +
                        ", which is not an executable program on PATH here");
        }
        return;
    }
}

void check_application(const SEEN_TASK& s, const INPUT_FILES& files, FINDINGS& f) {
    const std::string& app = s.task.application;
    int line = s.line_of("application");
    if (app.empty()) {
        f.error(s.line, "task",
                "no <application>: the wrapper stops with \"application  missing\"");
        return;
    }
    size_t macro = app.find(PROJECT_DIR_MACRO);
    // The project directory holds the job directory's files.
    std::string path = macro != std::string::npos
                           ? "." + app.substr(macro + strlen(PROJECT_DIR_MACRO))
                           : physical(app);
    std::string named = path == app ? app : app + " (" + path + ")";
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            f.error(line, "application", named + " can't be examined: " + strerror(errno));
        } else if (files.in_archives.count(app)) {
            // Extracted before the task runs; its mode comes from the archive.
        } else if (path[0] == '/') {
            f.error(line, "application", named + " does not exist on this machine");
        } else {
            f.error(line, "application",
                    named + " is not in the job directory" +
                        (files.in_archives.empty() ? "" : " nor in an input archive"));
        }
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        f.error(line, "application", named + " is a directory");
    } else if (!S_ISREG(st.st_mode)) {
        f.error(line, "application", named + " is not a regular file");
    } else if (!(st.st_mode & 0111)) {
        f.error(line, "application", named + " is not executable (chmod +x " + path + ")");
    } else {
        check_interpreter(app, path, line, f);
    }
}

void check_stdin(const SEEN_TASK& s, bool after_a_task, const std::set<std::string>& written,
                 const INPUT_FILES& files, FINDINGS& f) {
    const std::string& name = s.task.stdin_filename;
    if (name.empty()) return;
    int line = s.line_of("stdin_filename");
    struct stat st;
    std::string path = physical(name);
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) f.error(line, "stdin_filename", name + " is a directory");
        return;
    }
    if (files.in_archives.count(name) || written.count(without_dot_slash(name))) return;
    std::string text = name + " is not in the job directory" +
                       (files.in_archives.empty() ? "" : " nor in an input archive");
    if (after_a_task) {
        f.warning(line, "stdin_filename",
                  text + ": unless an earlier task writes it, this task can't start");
    } else {
        f.error(line, "stdin_filename", text + ": the task can't start");
    }
}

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

void check_weights(const std::vector<const SEEN_TASK*>& ordinary, FINDINGS& f) {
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
        if (!s->task.fraction_done_filename.empty() || s->task.weight == 0) continue;
        char share[32];
        snprintf(share, sizeof share, "%.0f%%", 100 * s->task.weight / total);
        f.warning(s->line, "task",
                  "no <fraction_done_filename> while the tasks' weights differ: the progress bar "
                  "stands still while this task runs, then jumps by " +
                      std::string(share));
    }
}

void check_checkpoints(const std::vector<const SEEN_TASK*>& kept, FINDINGS& f) {
    std::map<std::string, int> first;
    for (const SEEN_TASK* s : kept) {
        if (s->task.checkpoint_filename.empty()) continue;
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

// The names a task is known to write in the slot: its redirections, its
// checkpoint and fraction-done files, and the file names on its command
// line and in its environment (those with no directory part: only the
// slot's own names are packed).
void add_written_names(const TASK& t, std::set<std::string>& out) {
    auto add = [&](const std::string& name) {
        std::string n = without_dot_slash(name);
        if (!n.empty() && n.find('/') == std::string::npos) out.insert(n);
    };
    add(t.stdout_filename);
    add(t.stderr_filename);
    add(t.checkpoint_filename);
    add(t.fraction_done_filename);
    std::vector<std::string> values = command_words(t.command_line);
    values.insert(values.end(), t.setenv_entries.begin(), t.setenv_entries.end());
    for (const std::string& v : values) {
        add(v);
        size_t eq = v.rfind('=');
        if (eq != std::string::npos) add(v.substr(eq + 1));
    }
}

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

void check_job_rules(const JOB& job, const SEEN_JOB& seen, std::vector<CHECK_FINDING>& findings) {
    FINDINGS f(findings);
    INPUT_FILES files;
    DIRECTORY_SCAN scan(".");
    std::string name;
    while (scan.next(name)) files.in_dir.insert(name);
    check_archives(job, seen, files, f);

    std::vector<const SEEN_TASK*> kept, ordinary;
    for (const SEEN_TASK& s : seen.tasks) {
        if (!s.kept) continue;
        kept.push_back(&s);
        if (!s.task.daemon) ordinary.push_back(&s);
    }
    // Daemons start before the first task, so their output files are there
    // for every task; each task's for those after it.
    std::set<std::string> written;
    for (const SEEN_TASK* s : kept) {
        if (!s->task.daemon) continue;
        written.insert(without_dot_slash(s->task.stdout_filename));
        written.insert(without_dot_slash(s->task.stderr_filename));
    }
    bool after_a_task = false;
    for (const SEEN_TASK* s : kept) {
        check_application(*s, files, f);
        check_stdin(*s, after_a_task && !s->task.daemon, written, files, f);
        check_task_macros(*s, f);
        check_amounts(*s, f);
        if (s->task.daemon) continue;
        after_a_task = true;
        written.insert(without_dot_slash(s->task.stdout_filename));
        written.insert(without_dot_slash(s->task.stderr_filename));
    }
    check_weights(ordinary, f);
    check_checkpoints(kept, f);
    check_patterns(job, seen, kept, files, f);
}

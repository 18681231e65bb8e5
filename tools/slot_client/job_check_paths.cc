// The job check's look at where a task's files and directories are: the
// slot, the project, input archives and what earlier tasks make.
#include "tools/slot_client/job_check_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/filenames/filenames.h"
#include "tools/slot_client/command_words.h"

// Compares the files and directories a task names with what the slot will hold when it starts, and
// reports those that will be absent, out of reach or misleading. check_task_paths runs the checks
// in turn; they share no state but the FINDINGS they append to. place_of sorts a name by its text
// and stat then looks it up, while a name that an input archive or an earlier task supplies can
// pass without being on the disk. Relative names are looked up from the working directory, so that
// must be the job directory. command_line_names serves both these checks and task_names.
const char* const PROJECT_DIR_MACRO = "$PROJECT_DIR";

// The loop takes repeated prefixes, so "././a" becomes "a". "./" leaves an empty string while a
// lone "." stays as it is, which is why check_exec_dir tests for both.
std::string without_dot_slash(std::string name) {
    while (name.compare(0, 2, "./") == 0) name.erase(0, 2);
    return name;
}

// A name that can't be resolved comes back unchanged, so the caller goes on to look up the name as
// the job gave it.
std::string physical(const std::string& logical) {
    std::string out;
    if (dravo_resolve_filename(logical.c_str(), out) != 0) return logical;
    return out;
}

// The set is sorted, so the first entry not below "dir/" is the directory's own entry or one under
// it, if there is either. A directory therefore counts even when the archive lists only its files:
// with "data.txt" and "data/in", the search for "data/" lands on "data/in". The argument must have
// no trailing slash, or the search would be for "data//".
bool INPUT_FILES::archive_has_dir(const std::string& dir) const {
    std::string prefix = dir + "/";
    auto it = in_archives.lower_bound(prefix);
    return it != in_archives.end() && it->compare(0, prefix.size(), prefix) == 0;
}

// Brings the name to the form in which names are held, so "./out/" is looked up as "out".
bool EARLIER::has(const std::string& name) const {
    std::string n = without_dot_slash(name);
    while (n.size() > 1 && n.back() == '/') n.pop_back();
    return names.count(n) > 0;
}

const char* const NOT_A_TREE =
    "the client gives a slot files, never directories (an input archive can hold them)";

// Judges the text alone and never touches the disk, so it also works for names that don't exist
// yet. The absolute test comes first, so "/a/../b" is ABSOLUTE. A trailing slash counts as a
// separator, which makes "out/" IN_SUBDIRECTORY, and an empty name comes out AT_TOP.
PLACE place_of(const std::string& name) {
    if (!name.empty() && name[0] == '/') return ABSOLUTE;
    std::string n = without_dot_slash(name);
    if (n == ".." || n.compare(0, 3, "../") == 0 || n.find("/../") != std::string::npos) {
        return LEADS_OUT;
    }
    return n.find('/') == std::string::npos ? AT_TOP : IN_SUBDIRECTORY;
}


namespace {

// The whole last component has to match: "/bin/bash" is a shell, "bash-static" is not.
bool is_shell(const std::string& application) {
    const char* base = strrchr(application.c_str(), '/');
    std::string name = base ? base + 1 : application;
    for (const char* shell : {"sh", "bash", "dash", "ash", "ksh", "mksh", "zsh"}) {
        if (name == shell) return true;
    }
    return false;
}

// The words of a shell script that may name files: split at blanks and at
// the shell's own punctuation.
std::vector<std::string> script_words(const std::string& script) {
    std::vector<std::string> out;
    std::string word;
    // The added blank ends the last word, which would otherwise never be pushed: "cat
    // in.txt>out.txt" gives cat, in.txt and out.txt.
    for (char c : script + " ") {
        if (strchr(" \t\n;|&<>()`'\"", c)) {
            if (!word.empty()) out.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    return out;
}

// A word of a command line and the part after its last "=" (--in=x).
void add_word(const std::string& w, std::vector<std::string>& out) {
    out.push_back(w);
    // The whole word is kept as well, since a file's name may itself contain "=". A word such as
    // "--in=", with nothing after the sign, adds no second name.
    size_t eq = w.rfind('=');
    if (eq != std::string::npos && eq + 1 < w.size()) out.push_back(w.substr(eq + 1));
}

// The words of the command line that reach the task's program as file
// names might: every word but the script of a shell, whose own words count
// instead.
std::vector<std::string> command_line_names(const TASK& t) {
    std::vector<std::string> words = command_words(t.command_line);
    int script = shell_script_word(t);
    std::vector<std::string> out;
    for (size_t i = 0; i < words.size(); i++) {
        // Without a shell script the index is -1, which no word has, so each word is then taken
        // whole.
        if (static_cast<int>(i) == script) {
            for (const std::string& w : script_words(words[i])) add_word(w, out);
        } else {
            add_word(words[i], out);
        }
    }
    return out;
}

// Gives "" for a name at the top; "./out/a.txt" gives "out", without the trailing slash that
// archive_has_dir could not take.
std::string parent_of(const std::string& name) {
    std::string n = without_dot_slash(name);
    size_t slash = n.rfind('/');
    return slash == std::string::npos ? "" : n.substr(0, slash);
}

// The home directory of whoever checks the job, "" when there is none to
// speak of.
std::string home_dir() {
    const char* home = getenv("HOME");
    std::string h = home ? home : "";
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    // With HOME unset, empty or "/" the result is "", which switches check_home off.
    return h == "/" ? "" : h;
}

// An absolute path into the author's home: it exists here and nowhere else.
void check_home(const std::string& value, const char* element, int line, FINDINGS& f,
                std::set<std::string>& told) {
    std::string home = home_dir();
    if (home.empty()) return;
    // The slash keeps the match to whole components: for the home /home/me, "/home/me/x" matches
    // and "/home/me2/x" does not.
    if (value != home && value.compare(0, home.size() + 1, home + "/") != 0) return;
    if (!told.insert(value).second) return;
    f.warning(line, element,
              value + " is in your home directory (" + home +
                  "): it will not exist on volunteers' machines");
}

// told is new for each task and shared by its elements, so a path is reported once per task, under
// the first element in this order that holds it.
void check_homes(const SEEN_TASK& s, FINDINGS& f) {
    const TASK& t = s.task;
    std::set<std::string> told;
    const std::pair<const char*, const std::string*> names[] = {
        {"application", &t.application},         {"exec_dir", &t.exec_dir},
        {"stdin_filename", &t.stdin_filename},   {"stdout_filename", &t.stdout_filename},
        {"stderr_filename", &t.stderr_filename},
    };
    for (const auto& n : names) check_home(*n.second, n.first, s.line_of(n.first), f, told);
    for (const std::string& w : command_line_names(t)) {
        check_home(w, "command_line", s.line_of("command_line"), f, told);
    }
    for (const std::string& e : t.setenv_entries) {
        // PATH=/home/me/bin:/usr/bin names two.
        std::string value = e.substr(e.find('=') == std::string::npos ? 0 : e.find('=') + 1);
        // With no colon left, substr is given npos and takes the rest. For "/home/me/bin:/usr/bin"
        // the colon is at 12, so the second round starts at 13 with "/usr/bin". An empty part
        // matches no home and passes silently.
        for (size_t from = 0;;) {
            size_t colon = value.find(':', from);
            check_home(value.substr(from, colon == std::string::npos ? colon : colon - from),
                       "setenv", s.line_of("setenv"), f, told);
            if (colon == std::string::npos) break;
            from = colon + 1;
        }
    }
}

// A directory the task's process is to change to must be there when it
// starts: the project directory itself, a directory of this machine, or
// one of the slot, which only an input archive or an earlier task makes.
void check_exec_dir(const SEEN_TASK& s, const INPUT_FILES& files, const EARLIER& earlier,
                    FINDINGS& f) {
    const std::string& dir = s.task.exec_dir;
    // A directory that an earlier task names is accepted wherever it leads, since that task may
    // have made it by then.
    if (dir.empty() || earlier.has(dir)) return;
    int line = s.line_of("exec_dir");
    const std::string cannot = "the task's process can't change to it";
    const std::string fails = ": " + cannot + " (\"chdir() to " + dir + " failed\"), a failed task";
    if (dir.compare(0, strlen(PROJECT_DIR_MACRO), PROJECT_DIR_MACRO) == 0) {
        std::string rest = without_dot_slash(dir.substr(strlen(PROJECT_DIR_MACRO)));
        while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
        while (!rest.empty() && rest.back() == '/') rest.pop_back();
        // "$PROJECT_DIR", "$PROJECT_DIR/" and "$PROJECT_DIR/." all arrive here as the project
        // directory itself, while "$PROJECT_DIR/data/" leaves "data" and goes on to the error.
        if (rest.empty() || rest == ".") return;
        f.error(line, "exec_dir",
                dir + " is a subdirectory of the project directory, which holds the job's "
                      "files, never directories: " + cannot + ", a failed task");
        return;
    }
    // A macro further inside the name is left unjudged, because the path it stands for is not
    // worked out here.
    if (dir.find(PROJECT_DIR_MACRO) != std::string::npos) return;
    struct stat st;
    PLACE place = place_of(dir);
    if (place == ABSOLUTE) {
        if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            f.error(line, "exec_dir", dir + " is not a directory on this machine" + fails);
        }
        return;
    }
    if (place == LEADS_OUT) {
        f.error(line, "exec_dir", dir + " leads out of the slot" + fails);
        return;
    }
    std::string name = without_dot_slash(dir);
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    // An empty name, left by "./", and "." both mean the slot itself, which is there from the
    // start.
    if (name.empty() || name == "." || files.archive_has_dir(name)) return;
    // Being in the job directory does not help, as the slot won't get the directory. The two stat
    // branches only choose a message that explains more than the plain "in no input archive".
    if (stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        f.error(line, "exec_dir",
                dir + " is a directory of the job directory, and " + NOT_A_TREE + fails);
    } else if (stat(name.c_str(), &st) == 0) {
        f.error(line, "exec_dir", dir + " is a file, not a directory" + fails);
    } else if (earlier.a_task) {
        // An earlier task's program can make a directory that none of its elements name, so this
        // is no more than a warning. substr(2) drops the leading ": ", since the reason continues
        // a sentence here.
        f.warning(line, "exec_dir",
                  dir + " is in no input archive: unless an earlier task makes it, " +
                      fails.substr(2));
    } else {
        f.error(line, "exec_dir", dir + " is in no input archive" + fails);
    }
}

void check_stdin(const SEEN_TASK& s, const INPUT_FILES& files, const EARLIER& earlier,
                 FINDINGS& f) {
    const std::string& name = s.task.stdin_filename;
    // The slot will have the file from elsewhere, so its absence from the job directory says
    // nothing.
    if (name.empty() || earlier.has(name) || files.in_archives.count(without_dot_slash(name))) {
        return;
    }
    int line = s.line_of("stdin_filename");
    PLACE place = place_of(name);
    if (place == LEADS_OUT) {
        f.error(line, "stdin_filename", name + " leads out of the slot: the task can't start");
        return;
    }
    if (place == IN_SUBDIRECTORY) {
        f.error(line, "stdin_filename",
                name + " is in a subdirectory, and " + NOT_A_TREE + ": the task can't start");
        return;
    }
    // Only names at the top and absolute ones get this far. Resolving first makes stat and open
    // examine the file the name leads to, not the entry that stands for it.
    std::string path = physical(name);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (place == ABSOLUTE) {
            f.error(line, "stdin_filename",
                    name + " does not exist on this machine: the task can't start");
            return;
        }
        std::string text = name + " is not in the job directory" +
                           (files.in_archives.empty() ? "" : " nor in an input archive");
        // As with exec_dir, an earlier task may write the file without naming it, so the absence
        // is certain only for a task with none before it.
        if (earlier.a_task) {
            f.warning(line, "stdin_filename",
                      text + ": unless an earlier task writes it, this task can't start");
        } else {
            f.error(line, "stdin_filename", text + ": the task can't start");
        }
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        f.error(line, "stdin_filename", name + " is a directory");
        return;
    }
    // A FIFO or device of the job directory is no file the client gives.
    if (place != ABSOLUTE && !S_ISREG(st.st_mode)) {
        // Absolute names are exempt because they are opened where they are, so /dev/null passes.
        f.error(line, "stdin_filename",
                name + " is not a regular file, and the client gives a slot files only: the "
                       "task can't start");
        return;
    }
    // The open tests permissions for whoever runs the check. An absolute name may be a FIFO, and
    // without O_NONBLOCK opening one for reading would hang until a writer came.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        f.error(line, "stdin_filename",
                name + " can't be read (" + strerror(errno) +
                    "): the task can't start (\"Can't open " + path + " for stdin\")");
        return;
    }
    close(fd);
}

// An output file must be in a directory the slot has; and one that is a
// file of the job directory reaches the slot as a link, which the output
// would follow into the project's copy.
void check_output_stream(const SEEN_TASK& s, const char* element, const std::string& name,
                         const INPUT_FILES& files, const EARLIER& earlier, FINDINGS& f) {
    if (name.empty()) return;
    int line = s.line_of(element);
    const char* stream = strcmp(element, "stdout_filename") == 0 ? "stdout" : "stderr";
    std::string fails = std::string(": the task can't start (\"Can't open ") + name + " for " +
                        stream + "\")";
    PLACE place = place_of(name);
    std::string dir = parent_of(name);
    struct stat st;
    if (place == LEADS_OUT) {
        f.error(line, element, name + " leads out of the slot" + fails);
    } else if (place == ABSOLUTE) {
        // For "/out.txt" this is empty, meaning the root, which needs no test; "/data/out.txt"
        // gives "/data". The file itself may be missing, as only its directory is required.
        std::string above = name.substr(0, name.rfind('/'));
        if (!above.empty() && (stat(above.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
            f.error(line, element, above + " is not a directory on this machine" + fails);
        }
    } else if (place == IN_SUBDIRECTORY && !files.archive_has_dir(dir) && !earlier.has(dir)) {
        // An earlier task excuses the directory only by naming it; that one merely runs before is
        // not enough here, unlike in check_exec_dir.
        f.error(line, element,
                name + " is in the directory " + dir + ", which the slot will not have (" +
                    NOT_A_TREE + ")" + fails);
    } else if (place == AT_TOP && stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
               !files.in_archives.count(name)) {
        f.warning(line, element,
                  name +
                      " is a file of the job directory: the client gives it to the slot as a "
                      "link, and the output is appended to the project's copy it leads to, "
                      "shared by every run, not to a file of the slot");
    }
}

// A name of a job directory's file on the command line reaches the program
// as that name, and the slot's entry of that name may be a link file.
void check_file_words(const SEEN_TASK& s, const INPUT_FILES& files, FINDINGS& f) {
    std::string app = without_dot_slash(s.task.application);
    std::set<std::string> told;
    for (const std::string& w : command_line_names(s.task)) {
        std::string name = without_dot_slash(w);
        // A word with a slash is passed over, and so is $PROJECT_DIR/x, the form the warning
        // recommends. The program's own name is left to check_application.
        if (name.empty() || name == app || place_of(name) != AT_TOP) continue;
        // Options and plain values drop out here because the directory has no entry of that name.
        // For "--in=a.txt" the whole word fails, but the "a.txt" that add_word split off goes on.
        // A name an archive holds is extracted as a real file, so it needs no warning.
        if (files.in_archives.count(name) || !files.in_dir.count(name)) continue;
        struct stat st;
        if (stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (!told.insert(name).second) continue;
        f.warning(s.line_of("command_line"), "command_line",
                  name +
                      " is a file of the job directory: the client may give it to the slot as a "
                      "link file (one line, <soft_link>PATH</soft_link>), which the program reads "
                      "as it stands unless it resolves it; name it $PROJECT_DIR/" +
                      name + ", ship it in an input archive, or give it as <stdin_filename>");
    }
}

}  // namespace

// The names come back raw: an element that is not set gives an empty string, and a leading "./" is
// kept, although EARLIER holds its names without one.
std::vector<std::string> task_names(const TASK& t) {
    std::vector<std::string> out = {t.stdout_filename, t.stderr_filename, t.checkpoint_filename,
                                    t.fraction_done_filename};
    for (const std::string& w : command_line_names(t)) out.push_back(w);
    for (const std::string& e : t.setenv_entries) add_word(e, out);
    return out;
}

// Walks the shell's options up to the first word that is not one. That word is the script if a
// "-c" came before it; otherwise it is a script file, and what follows are its arguments. So "-c
// 'cat a'" gives 1, and "run.sh -c x" gives -1.
int shell_script_word(const TASK& t) {
    if (!is_shell(t.application)) return -1;
    std::vector<std::string> words = command_words(t.command_line);
    bool c = false;
    for (size_t i = 0; i < words.size(); i++) {
        const std::string& w = words[i];
        if (w.size() < 2 || (w[0] != '-' && w[0] != '+') || w == "--") {
            return c ? static_cast<int>(i) : -1;
        }
        // The letter may be bundled with others, as in "-ec". Long options are excluded, or the
        // "c" in "--norc" would count.
        c = c || (w[0] == '-' && w[1] != '-' && w.find('c') != std::string::npos);
    }
    return -1;
}

// The checks are independent, so one path can get several findings: a stdin file missing from the
// author's home is an error from check_stdin and a warning from check_homes.
void check_task_paths(const SEEN_TASK& s, const INPUT_FILES& files, const EARLIER& earlier,
                      FINDINGS& f) {
    check_application(s, files, earlier, f);
    check_exec_dir(s, files, earlier, f);
    check_stdin(s, files, earlier, f);
    check_output_stream(s, "stdout_filename", s.task.stdout_filename, files, earlier, f);
    check_output_stream(s, "stderr_filename", s.task.stderr_filename, files, earlier, f);
    check_file_words(s, files, f);
    check_homes(s, f);
}

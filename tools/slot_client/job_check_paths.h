// The job check's look at where a task's files and directories are: its
// program, the directory it changes to, its standard streams and the file
// names on its command line, against what a slot holds when the task
// starts. A slot holds the job directory's files (never its directories:
// the client gives files), what the input archives extract, and what the
// tasks before it write. Internal to the job check; the checks run in the
// job directory, which stands for both the slot and the project directory.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "tools/slot_client/job_check.h"
#include "tools/slot_client/job_check_rules.h"

// The files a task can find when it starts: those of the job directory and
// those the input archives hold (extracted before the first task).
struct INPUT_FILES {
    std::set<std::string> in_dir;       // every entry of the job directory
    std::set<std::string> in_archives;  // every entry name, "dir/" for a directory
    bool has(const std::string& name) const {
        return in_dir.count(name) > 0 || in_archives.count(name) > 0;
    }
    // Whether an archive extracts dir (a relative path) as a directory.
    bool archive_has_dir(const std::string& dir) const;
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

// What the tasks started before one name: files and directories they may
// well make, which a later task may use.
struct EARLIER {
    std::set<std::string> names;  // without a leading "./"
    bool a_task = false;          // an ordinary task runs before
    bool has(const std::string& name) const;
};

extern const char* const PROJECT_DIR_MACRO;
// Why the slot has no directory of the job directory.
extern const char* const NOT_A_TREE;

// Where a name of a task leads, seen from the slot.
enum PLACE { AT_TOP, IN_SUBDIRECTORY, LEADS_OUT, ABSOLUTE };
PLACE place_of(const std::string& name);

std::string without_dot_slash(std::string name);

// The physical name of a logical one in the job directory.
std::string physical(const std::string& logical);

// Every name a task uses: its redirections, its checkpoint and
// fraction-done files, the words of its command line (with the part after
// a "=") and of the script a shell runs with -c, and the values of its
// environment entries.
std::vector<std::string> task_names(const TASK& t);

// The index in the command line's words of the script a shell is given
// with -c ("sh -c '...'"), or -1: the shell, not the wrapper, reads it.
int shell_script_word(const TASK& t);

// Whether the task's program is there when it starts and can be run: a
// binary, or a script whose "#!" line names a program of this machine.
void check_application(const SEEN_TASK& s, const INPUT_FILES& files, const EARLIER& earlier,
                       FINDINGS& f);

// Every check of where the task's files are, against files and what the
// tasks before it name; the program's among them.
void check_task_paths(const SEEN_TASK& s, const INPUT_FILES& files, const EARLIER& earlier,
                      FINDINGS& f);

// Confining a task to its slot with the kernel's Landlock, without
// privileges. CONFINE_WRITES: the task, and everything it starts, writes
// only in the slot, the temporary directories, /dev/shm and the usual
// devices, and reads what it could before. CONFINE_ALL: it also reads only
// those, the project directory, the system's read-only trees (/lib* among
// them) and the paths the job names. Network access is left alone.
//
// The rule set (paths and the rights beneath each) is built in the wrapper;
// the task's child opens the paths and applies it just before its exec,
// with system calls only (it runs in a copy of the threaded wrapper). The
// child sets no_new_privs before it restricts itself, which an
// unprivileged process needs: setuid and setgid programs then no longer
// gain privileges.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum CONFINE_LEVEL { CONFINE_NONE, CONFINE_WRITES, CONFINE_ALL };

// Set to 1 (or anything but 0 and empty), the wrapper takes Landlock as
// absent.
constexpr const char* NO_LANDLOCK_VARIABLE = "DRAVO_NO_LANDLOCK";

// The oldest Landlock ABI that confines a task: before it, a file outside
// could still be truncated.
constexpr int CONFINE_MIN_ABI = 3;

// The Landlock ABI this kernel offers: 0 without Landlock, and 0 when
// NO_LANDLOCK_VARIABLE is set.
int landlock_abi();

// Why a task cannot be confined with abi, in words ("this kernel has no
// Landlock"); "" when it can.
std::string confinement_unavailable(int abi);

// The value of a <confine> element: "writes", "all" or "none". False for
// any other text (out unchanged).
bool parse_confine_level(const std::string& text, CONFINE_LEVEL& out);
// "writes", "all" or "none".
const char* confine_level_name(CONFINE_LEVEL level);

// One path of a rule set and the rights granted beneath it.
struct CONFINE_RULE {
    std::string path;  // absolute
    uint64_t access = 0;
};

struct CONFINEMENT {
    CONFINE_LEVEL level = CONFINE_NONE;
    uint64_t handled = 0;  // the rights the kernel restricts
    std::vector<CONFINE_RULE> rules;
};

// The rule set of level (CONFINE_WRITES or CONFINE_ALL) for a task of the
// slot (absolute), of the project directory ("" for none) and, with
// CONFINE_ALL, of the paths reads names (a relative one is taken in the
// slot). The temporary directories are added by allow_temp_dirs. A path
// that is not there is left out: nothing is granted in its place.
CONFINEMENT plan_confinement(CONFINE_LEVEL level, const std::string& slot,
                             const std::string& project_dir, const std::vector<std::string>& reads);

// Grants everything in each of dirs, as the task will see them: /tmp is
// the job's own in a namespace, $TMPDIR or /tmp without one.
void allow_temp_dirs(CONFINEMENT& c, const std::vector<std::string>& dirs);

// In the task's child, just before its exec: applies c to this process
// and to everything it will start. 0, or the errno of the first call that
// failed, named in *call. A path that cannot be opened then grants
// nothing. System calls only.
int apply_confinement(const CONFINEMENT& c, const char** call);

// Confining a task with Landlock: the kernel's ABI, the levels, and the
// rules for the slot, the project and the temporary directories.
#include "wrapper/processes/confinement.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fs/directory.h"
#include "fs/file_ops.h"
#include "runtime/sys/raw_calls.h"

// Debian 12's headers (Linux 6.1) know the rights up to ABI 2 only.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

namespace {

// The rule set's attributes as ABI 1 has them: the kernel takes the
// network and scope fields of later ABIs as 0, so neither is restricted.
struct RULESET_ATTR {
    uint64_t handled_access_fs;
};

constexpr uint64_t READ_RIGHTS =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
// Refer (renaming and linking across directories) and truncate included:
// without them a file could leave the slot by a rename, or be emptied.
constexpr uint64_t WRITE_RIGHTS =
    LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
    LANDLOCK_ACCESS_FS_MAKE_SYM | LANDLOCK_ACCESS_FS_REFER | LANDLOCK_ACCESS_FS_TRUNCATE;
// What a rule on a file (not a directory) may grant.
constexpr uint64_t FILE_RIGHTS = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                 LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_TRUNCATE;
constexpr uint64_t DEVICE_RIGHTS =
    LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_TRUNCATE;

// Read and written by every program: the usual devices, the terminals.
const char* const DEVICES[] = {"/dev/null",    "/dev/zero", "/dev/full", "/dev/random",
                               "/dev/urandom", "/dev/tty",  "/dev/ptmx", "/dev/pts"};
// POSIX shared memory and semaphores are files there.
const char* const SHARED_MEMORY_DIR = "/dev/shm";
// The system's read-only trees; /lib* is looked up.
const char* const SYSTEM_TREES[] = {"/usr", "/bin",  "/sbin", "/etc",
                                    "/opt", "/proc", "/sys",  "/dev"};

bool variable_set(const char* name) {
    const char* v = getenv(name);
    return v && *v && strcmp(v, "0") != 0;
}

// Adds a rule for path, with the rights a file may have when it is none,
// and only those the rule set restricts.
void grant(CONFINEMENT& c, const std::string& path, uint64_t access) {
    unsigned mode;
    if (path.empty() || path[0] != '/' || get_file_mode(path.c_str(), mode) != 0) return;
    if (!S_ISDIR(mode)) access &= FILE_RIGHTS;
    access &= c.handled;
    if (access) c.rules.push_back({path, access});
}

}  // namespace

int landlock_abi() {
    if (variable_set(NO_LANDLOCK_VARIABLE)) return 0;
    long v = raw::landlock_create_ruleset(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return v > 0 ? static_cast<int>(v) : 0;
}

std::string confinement_unavailable(int abi) {
    if (abi >= CONFINE_MIN_ABI) return "";
    if (abi == 0 && variable_set(NO_LANDLOCK_VARIABLE)) {
        return std::string(NO_LANDLOCK_VARIABLE) + " is set";
    }
    if (abi == 0) return "this kernel has no Landlock";
    return "this kernel's Landlock is ABI " + std::to_string(abi) +
           ", and confining a task needs " + std::to_string(CONFINE_MIN_ABI);
}

bool parse_confine_level(const std::string& text, CONFINE_LEVEL& out) {
    for (CONFINE_LEVEL l : {CONFINE_NONE, CONFINE_WRITES, CONFINE_ALL}) {
        if (text == confine_level_name(l)) {
            out = l;
            return true;
        }
    }
    return false;
}

const char* confine_level_name(CONFINE_LEVEL level) {
    switch (level) {
        case CONFINE_WRITES:
            return "writes";
        case CONFINE_ALL:
            return "all";
        case CONFINE_NONE:
            break;
    }
    return "none";
}

CONFINEMENT plan_confinement(CONFINE_LEVEL level, const std::string& slot,
                             const std::string& project_dir,
                             const std::vector<std::string>& reads) {
    CONFINEMENT c;
    c.level = level;
    c.handled = level == CONFINE_ALL ? READ_RIGHTS | WRITE_RIGHTS : WRITE_RIGHTS;
    grant(c, slot, READ_RIGHTS | WRITE_RIGHTS);
    for (const char* d : DEVICES) grant(c, d, DEVICE_RIGHTS);
    grant(c, SHARED_MEMORY_DIR, READ_RIGHTS | WRITE_RIGHTS);
    if (level != CONFINE_ALL) return c;
    grant(c, project_dir, READ_RIGHTS);
    for (const char* t : SYSTEM_TREES) grant(c, t, READ_RIGHTS);
    DIRECTORY_SCAN root("/");
    std::string name;
    while (root.next(name)) {
        if (name.compare(0, 3, "lib") == 0) grant(c, "/" + name, READ_RIGHTS);
    }
    for (const std::string& r : reads) {
        grant(c, r.empty() || r[0] == '/' ? r : slot + "/" + r, READ_RIGHTS);
    }
    return c;
}

void allow_temp_dirs(CONFINEMENT& c, const std::vector<std::string>& dirs) {
    for (const std::string& d : dirs) grant(c, d, READ_RIGHTS | WRITE_RIGHTS);
}

int apply_confinement(const CONFINEMENT& c, const char** call) {
    RULESET_ATTR attr = {c.handled};
    long ruleset = raw::landlock_create_ruleset(&attr, sizeof attr, 0);
    if (ruleset < 0) {
        *call = "landlock_create_ruleset";
        return errno;
    }
    int rs = static_cast<int>(ruleset);
    auto failed = [&](const char* what) {
        int e = errno;
        raw::close(rs);
        *call = what;
        return e;
    };
    for (const CONFINE_RULE& r : c.rules) {
        long fd = raw::open(r.path.c_str(), O_PATH | O_CLOEXEC);
        if (fd < 0) continue;
        struct landlock_path_beneath_attr beneath = {};
        beneath.allowed_access = r.access;
        beneath.parent_fd = static_cast<int32_t>(fd);
        long added = raw::landlock_add_rule(rs, LANDLOCK_RULE_PATH_BENEATH, &beneath);
        int e = errno;
        raw::close(static_cast<int>(fd));
        if (added != 0) {
            errno = e;
            return failed("landlock_add_rule");
        }
    }
    if (raw::prctl(PR_SET_NO_NEW_PRIVS, 1) != 0) return failed("prctl(PR_SET_NO_NEW_PRIVS)");
    if (raw::landlock_restrict_self(rs) != 0) return failed("landlock_restrict_self");
    raw::close(rs);
    return 0;
}

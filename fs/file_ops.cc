// The file operations every part uses: opening close-on-exec, queries,
// deletes and renames with their retries, copies, the current directory
// and absolute paths.
#include "fs/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "fs/retry.h"
#include "runtime/sys/raw_calls.h"
#include "runtime/sys/sys_utils.h"
#include "xml/base/error_codes.h"
#include "xml/base/str_util.h"

char dravo_failed_file[PATH_BUFFER_SIZE];

namespace {

constexpr int FOPEN_RETRIES = 5;
constexpr double FOPEN_MAX_PAUSE = 1.0;
constexpr double RETRY_MAX_PAUSE = 2.0;
constexpr double RETRY_LIMIT = 5.0;
constexpr size_t COPY_BLOCK = 65536;

// The move utility, looked up on PATH. Its status only matters as 0 or not.
int move_with_utility(const char* from, const char* to) {
    // "-T" keeps rename's meaning: an existing directory at to is replaced
    // (when empty) or the move fails, instead of receiving from inside it.
    // "--" so that a name beginning with "-" is not taken for an option.
    const char* argv[] = {"mv", "-T", "--", from, to, nullptr};
    // Nothing in this layer prints, the utility's complaints included; with
    // no terminal on its input it never stops to ask either.
    PROGRAM_START how;
    how.search_path = true;
    how.quiet = true;
    int child;
    if (launch_program("mv", const_cast<char* const*>(argv), how, child) != 0) return RC_RENAME;
    int status = wait_for_process(child);
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : RC_RENAME;
}

int rename_once(const char* from, const char* to) {
    if (rename(from, to) == 0) return 0;
    int err = errno;
    int rc = move_with_utility(from, to);
    if (rc) errno = err;
    return rc;
}

}  // namespace

const RETRY_HOOKS& system_retry_hooks() {
    static const RETRY_HOOKS hooks = {wall_clock_time, sleep_seconds, random_fraction};
    return hooks;
}

int retry_until(const std::function<int()>& attempt, double max_pause, double limit,
                const RETRY_HOOKS& hooks) {
    double t0 = hooks.now();
    int rc;
    do {
        hooks.pause(hooks.random() * max_pause);
        rc = attempt();
        if (rc == 0) return 0;
    } while (hooks.now() < t0 + limit);
    return rc;
}

FILE* dravo_fopen(const char* path, const char* mode) {
    if (!path || !mode) {
        errno = EINVAL;
        return nullptr;
    }
    if (strchr(mode, 'r') && !dravo_file_exists(path)) return nullptr;

    // "e" sets close-on-exec inside the open itself, so a fork in another
    // thread between open and fcntl cannot leak the descriptor.
    char cloexec_mode[16];
    const char* open_mode = mode;
    if (strlen(mode) + 2 <= sizeof cloexec_mode) {
        bounded_copy(cloexec_mode, mode, sizeof cloexec_mode);
        bounded_append(cloexec_mode, "e", sizeof cloexec_mode);
        open_mode = cloexec_mode;
    }

    FILE* f = fopen(path, open_mode);
    for (int i = 0; !f && i < FOPEN_RETRIES; i++) {
        int err = errno;
        sleep_seconds(random_fraction() * FOPEN_MAX_PAUSE);
        // The open's own errno decides, not whatever the pause left behind.
        errno = err;
        if (err != EINTR) return nullptr;
        f = fopen(path, open_mode);
    }
    if (!f) return nullptr;
    // A mode too long to take the "e" gets the flag after the open.
    if (open_mode == mode) fcntl(fileno(f), F_SETFD, FD_CLOEXEC);
    return f;
}

bool dravo_file_exists(const char* path) {
    struct stat st;
    return path && stat(path, &st) == 0;
}

bool is_symlink(const char* path) {
    struct stat st;
    return path && lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

bool is_plain_file(const char* path) {
    struct stat st;
    return path && lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const char* path) {
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_executable_file(const char* path) {
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111);
}

int get_file_mode(const char* path, unsigned& mode, bool follow) {
    struct stat st;
    if (!path || (follow ? stat(path, &st) : lstat(path, &st)) != 0) return RC_NOT_FOUND;
    mode = static_cast<unsigned>(st.st_mode);
    return 0;
}

bool on_noexec_mount(const char* path) {
    struct statvfs fs;
    return path && statvfs(path, &fs) == 0 && (fs.f_flag & ST_NOEXEC);
}

int make_own_directory(const char* path) {
    if (mkdir(path, 0700) != 0 && errno != EEXIST) return RC_MKDIR;
    // lstat: a link is refused even when it leads to a directory of ours,
    // since whoever put it there may point it elsewhere later.
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        return RC_BAD_FILENAME;
    }
    return 0;
}

int get_file_size(const char* path, double& size) {
    struct stat st;
    if (!path || stat(path, &st) != 0) return RC_NOT_FOUND;
    size = static_cast<double>(st.st_size);
    return 0;
}

int dravo_delete_file(const char* path) {
    // lstat, not stat: a link whose target is gone is still an entry to
    // delete, and a later write through it would land somewhere else.
    struct stat st;
    if (!path || lstat(path, &st) != 0) return 0;
    if (unlink(path) == 0) return 0;
    int rc = retry_until([path] { return unlink(path) == 0 ? 0 : RC_UNLINK; }, RETRY_MAX_PAUSE,
                         RETRY_LIMIT, system_retry_hooks());
    if (rc == 0) return 0;
    int err = errno;
    bounded_copy(dravo_failed_file, path, sizeof dravo_failed_file);
    errno = err;
    return RC_UNLINK;
}

int dravo_rename(const char* from, const char* to) {
    return dravo_rename(from, to, system_retry_hooks());
}

int dravo_rename(const char* from, const char* to, const RETRY_HOOKS& hooks) {
    if (!from || !to) return RC_RENAME;
    if (rename_once(from, to) == 0) return 0;
    return retry_until([from, to] { return rename_once(from, to); }, RETRY_MAX_PAUSE, RETRY_LIMIT,
                       hooks);
}

int copy_file(const char* from, const char* to) {
    FILE* in = dravo_fopen(from, "r");
    if (!in) return RC_FOPEN;
    // Opened without truncating: a destination that is the source itself
    // (the same path, a hard link, a link to it) must be seen before it
    // loses its contents.
    FILE* out = dravo_fopen(to, "a");
    if (!out) {
        fclose(in);
        return RC_FOPEN;
    }
    struct stat from_st, to_st;
    if (fstat(fileno(in), &from_st) != 0 || fstat(fileno(out), &to_st) != 0) {
        fclose(in);
        fclose(out);
        return RC_FOPEN;
    }
    if (from_st.st_dev == to_st.st_dev && from_st.st_ino == to_st.st_ino) {
        fclose(in);
        fclose(out);
        return RC_INVALID_PARAM;
    }
    // A device or a FIFO has nothing to truncate.
    if (S_ISREG(to_st.st_mode) && ftruncate(fileno(out), 0) != 0) {
        fclose(in);
        fclose(out);
        return RC_FWRITE;
    }
    // On the heap: the timer thread that may call this has a small stack.
    std::unique_ptr<char[]> block(new (std::nothrow) char[COPY_BLOCK]);
    if (!block) {
        fclose(in);
        fclose(out);
        return RC_MALLOC;
    }
    int rc = 0;
    size_t n;
    while ((n = fread(block.get(), 1, COPY_BLOCK, in)) > 0) {
        if (fwrite(block.get(), 1, n, out) != n) {
            rc = RC_FWRITE;
            break;
        }
    }
    // fread gives 0 at the end and on an error alike; a copy cut short by
    // an error must not pass for complete.
    if (rc == 0 && ferror(in)) rc = RC_FREAD;
    fclose(in);
    // The last block is only written when the stream is closed; a full disk
    // shows here and must not pass for a complete copy.
    if (fclose(out) != 0 && rc == 0) rc = RC_FWRITE;

    // The mode of what was copied (the open file, so through a symbolic link
    // the target's mode, not the link's own 0777), onto a regular file only:
    // a device or FIFO written to keeps its own.
    // An unprivileged process cannot give the file away; the copy stands.
    if (S_ISREG(to_st.st_mode)) {
        int ignored = chown(to, from_st.st_uid, from_st.st_gid);
        (void)ignored;
        chmod(to, from_st.st_mode & 07777);
    }
    return rc;
}

bool write_fully(int fd, const char* p, size_t n) {
    return raw::write_all(fd, p, n);
}

char* get_current_dir(char* buf) {
    // getcwd would allocate for a null buffer and hand back memory nobody frees.
    if (!buf) return nullptr;
    return getcwd(buf, PATH_BUFFER_SIZE);
}

std::string real_path(const char* path) {
    char buf[PATH_MAX];
    return path && realpath(path, buf) ? std::string(buf) : std::string();
}

int make_absolute_path(const char* rel, char* out) {
    if (!get_current_dir(out)) {
        out[0] = 0;
        return errno == ERANGE ? RC_BUFFER_OVERFLOW : RC_NOT_FOUND;
    }
    if (rel && rel[0]) {
        size_t len = strlen(out);
        size_t rel_len = strlen(rel);
        if (len + 1 + rel_len >= PATH_BUFFER_SIZE) {
            out[0] = 0;
            return RC_BUFFER_OVERFLOW;
        }
        out[len] = '/';
        memcpy(out + len + 1, rel, rel_len + 1);
    }
    return 0;
}

// File operations that every part uses instead of the bare POSIX calls:
// opens that child processes do not inherit, deletes and renames that retry
// for about 5 seconds with random pauses (a busy client or a virus scanner
// may hold a file briefly), a copy that keeps the source's mode, what a
// path is (its kind, mode, real place and whether its file system runs
// programs) and a directory of this user's own.
// Paths are NUL-terminated byte strings, relative to the working directory
// unless absolute. Nothing here prints; errno is left as the failing call set
// it. Callable from any thread; the only shared state is rand() and
// dravo_failed_file.
#pragma once

#include <cstdio>
#include <string>

struct RETRY_HOOKS;

// Size of every path buffer of the system.
constexpr int PATH_BUFFER_SIZE = 4096;

// The last path that dravo_delete_file finally failed to delete, kept under
// its plain name so that a crash report can show it.
extern "C" char dravo_failed_file[PATH_BUFFER_SIZE];

// fopen whose descriptor is close-on-exec. A read mode ("r" anywhere in mode)
// on a missing file gives null at once; an interrupted open is retried up to
// 5 times with random pauses of up to 1 second; any other failure gives null
// after one such pause. The caller closes the file.
[[nodiscard]] FILE* dravo_fopen(const char* path, const char* mode);

// stat succeeds (symbolic links followed).
bool dravo_file_exists(const char* path);

// lstat succeeds and the entry is a symbolic link.
bool is_symlink(const char* path);

// lstat succeeds and the entry is a regular file (a symbolic link is not,
// whatever it leads to).
bool is_plain_file(const char* path);

// stat succeeds and the entry is a directory (symbolic links followed).
bool is_directory(const char* path);

// stat succeeds and the entry is a regular file that someone may execute
// (symbolic links followed).
bool is_executable_file(const char* path);

// The type and permission bits of the entry, symbolic links followed unless
// follow is false: 0, or RC_NOT_FOUND with errno as stat (lstat) set it.
[[nodiscard]] int get_file_mode(const char* path, unsigned& mode, bool follow = true);

// The file system that holds path is mounted noexec; false also when that
// cannot be found out.
bool on_noexec_mount(const char* path);

// A directory of this process's user at path, made with mode 0700 when
// there is none: 0 once there is one (made now or earlier); RC_MKDIR when it
// cannot be made (errno as mkdir set it); RC_BAD_FILENAME when something
// else holds the name: a file, a symbolic link (to a directory too) or
// another user's directory.
[[nodiscard]] int make_own_directory(const char* path);

// Size from stat: 0, or RC_NOT_FOUND when the path cannot be examined.
[[nodiscard]] int get_file_size(const char* path, double& size);

// unlink, retried for about 5 seconds; a missing entry is success. A
// symbolic link is deleted itself, also when its target is gone. On final
// failure the path goes into dravo_failed_file and the result is RC_UNLINK.
int dravo_delete_file(const char* path);

// rename, falling back to the system's move utility (run without a shell, so
// any name moves unchanged) and retried for about 5 seconds: 0 or RC_RENAME.
// Either way to is the new name of from, never a directory it moves into.
[[nodiscard]] int dravo_rename(const char* from, const char* to);
// The same with the retries on the given clock and pauses (a test's).
[[nodiscard]] int dravo_rename(const char* from, const char* to, const RETRY_HOOKS& hooks);

// Copies the contents of from to to, then owner and mode (best effort):
// 0, RC_FOPEN (either file could not be opened), RC_INVALID_PARAM (to is
// from itself, by any name; nothing is changed), RC_MALLOC, RC_FREAD (a read
// error) or RC_FWRITE (a short write, or the destination could not be
// flushed when closed).
[[nodiscard]] int copy_file(const char* from, const char* to);

// write() until all n bytes of p are written, going on after a signal:
// false when a write fails (errno set) or writes nothing. Async-signal-safe.
[[nodiscard]] bool write_fully(int fd, const char* p, size_t n);

// getcwd into buf of PATH_BUFFER_SIZE bytes: buf, or null on failure.
char* get_current_dir(char* buf);

// The absolute path of what path names, with every symbolic link, "." and
// ".." resolved: "" when some part of it cannot be followed.
std::string real_path(const char* path);

// out (PATH_BUFFER_SIZE bytes) = current directory, then "/" and rel when rel
// is not empty. 0; RC_NOT_FOUND when the current directory cannot be had;
// RC_BUFFER_OVERFLOW when the result does not fit. On failure out is "".
[[nodiscard]] int make_absolute_path(const char* rel, char* out);

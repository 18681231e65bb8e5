/*
 * Writes the content to a temporary file, syncs and closes it, renames it over the target and then
 * syncs the directory; a failure up to the rename deletes the temporary file and keeps the failing
 * step's errno.
 */
#include "fs/replace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "fs/file_ops.h"
#include "xml/base/error_codes.h"

namespace {

// The directory is what precedes the last slash: "list" gives ".", "/list" gives "/" and "/a/list"
// gives "/a".
void sync_parent_dir(const char* path) {
    std::string dir(path);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

int write_synced(const char* temp_path, const std::string& content) {
    FILE* f = dravo_fopen(temp_path, "w");
    if (!f) return RC_FOPEN;
    int r = 0;
    if (!content.empty() && fwrite(content.data(), 1, content.size(), f) != content.size()) {
        r = RC_FWRITE;
    } else if (fflush(f)) {
        r = RC_FFLUSH;
    } else if (fsync(fileno(f))) {
        r = RC_FSYNC;
    }
    // fclose can change errno, so an earlier failure's value is kept and replaced only when fclose
    // is the first to fail.
    int e = errno;
    if (fclose(f) && !r) {
        r = RC_FWRITE;
        e = errno;
    }
    errno = e;
    return r;
}

}  // namespace

int replace_file_durably(const char* path, const char* temp_path, const std::string& content) {
    int r = write_synced(temp_path, content);
    if (!r) r = dravo_rename(temp_path, path);
    if (r) {
        int e = errno;
        (void)dravo_delete_file(temp_path);
        errno = e;
        return r;
    }
    sync_parent_dir(path);
    return 0;
}

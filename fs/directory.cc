// Directory scans without "." and "..", by handle and as an object.
#include "fs/directory.h"

#include <cstring>

#include "xml/base/error_codes.h"
#include "xml/base/str_util.h"

namespace {

// Each test runs only if the character before it was a dot, so "" and "." are not read past their
// NUL; "..c" fails on its third character.
bool is_dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

}  // namespace

DIR* open_dir(const char* path) {
    return path ? opendir(path) : nullptr;
}

int next_dir_entry(DIR* dir, char* name, int size) {
    if (!dir) return RC_NULL_POINTER;
    for (;;) {
        const dirent* entry = readdir(dir);
        if (!entry) return RC_READDIR;
        if (is_dot_or_dot_dot(entry->d_name)) continue;
        if (!name) return 0;
        // A cut name would be the name of some other file.
        if (size <= 0 || strlen(entry->d_name) >= static_cast<size_t>(size)) {
            if (size > 0) name[0] = 0;
            // readdir has already moved past this entry: a second call with a larger buffer gets
            // the one after it.
            return RC_BUFFER_OVERFLOW;
        }
        bounded_copy(name, entry->d_name, static_cast<size_t>(size));
        return 0;
    }
}

void close_dir(DIR* dir) {
    if (dir) closedir(dir);
}

DIRECTORY_SCAN::DIRECTORY_SCAN(const char* path) : dir(open_dir(path)) {}

DIRECTORY_SCAN::~DIRECTORY_SCAN() {
    close_dir(dir);
}

bool DIRECTORY_SCAN::next(std::string& name) {
    if (!dir) return false;
    for (;;) {
        const dirent* entry = readdir(dir);
        if (!entry) return false;
        if (entry->d_name[0] == '.') continue;
        name = entry->d_name;
        return true;
    }
}

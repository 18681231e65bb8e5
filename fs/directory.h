// Directory iteration that hides "." and "..". Entries come in the order the
// file system gives them; nothing is sorted.
#pragma once

#include <dirent.h>

#include <string>

// opendir: the handle, or null.
DIR* open_dir(const char* path);

// Next entry other than "." and ".." (hidden names such as ".a" included),
// copied into name (size bytes; name may be null to skip the copy). 0, or
// RC_READDIR at the end or on a read error. A name that does not fit in size
// bytes is never cut: the result is RC_BUFFER_OVERFLOW and name is "".
// A null dir gives RC_NULL_POINTER. Callers loop while the result is 0.
[[nodiscard]] int next_dir_entry(DIR* dir, char* name, int size);

// closedir; a null handle is ignored.
void close_dir(DIR* dir);

// Scan of one directory that skips every name beginning with "." (hidden
// files too). Owns its handle; a directory that could not be opened simply
// yields nothing.
class DIRECTORY_SCAN {
  public:
    explicit DIRECTORY_SCAN(const char* path);
    ~DIRECTORY_SCAN();
    DIRECTORY_SCAN(const DIRECTORY_SCAN&) = delete;
    DIRECTORY_SCAN& operator=(const DIRECTORY_SCAN&) = delete;

    // Assigns the next name; false at the end or when opening failed.
    bool next(std::string& name);

  private:
    DIR* dir;
};

// Replacing a small file so that a crash at any moment leaves either the old
// file or the new one, whole, and so that nothing another process put at the
// name (a symbolic link, a FIFO, a device) is ever written through: the new
// contents go to a fresh temporary file of a random name beside the target,
// created with O_CREAT|O_EXCL (which neither follows a link nor opens what
// is already there), flushed and synced, then renamed over the target, which
// replaces whatever entry is there itself; the directory is synced so that
// the rename survives a power cut. Markers (empty files whose existence
// tells something) are made the same way.
#pragma once

#include <string>

// Replaces path with a file holding content. On failure the temporary file
// is removed and path is as it was. 0; RC_FOPEN when no temporary file can
// be created beside path; RC_FWRITE or RC_FSYNC when it cannot be
// written; or dravo_rename's error (a directory at path, for one). errno
// is that of the failing step. A directory that cannot be synced is not an
// error: the new file is in place.
[[nodiscard]] int replace_file(const char* path, const std::string& content);

// The same; temp_path is not used, the temporary file getting a fresh
// name.
[[nodiscard]] int replace_file_durably(const char* path, const char* temp_path,
                                       const std::string& content);

// The same with the contents of the regular file from (read as
// open_regular_file opens it, so nothing at from is waited on either).
// RC_NOT_FOUND or RC_FOPEN when from cannot be read, RC_FREAD on a read
// error, else as replace_file.
[[nodiscard]] int replace_with_copy(const char* path, const char* from);

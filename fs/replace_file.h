// Replacing a small file so that a crash at any moment leaves either the old
// file or the new one, whole: the new contents go to a temporary file that is
// flushed and synced, renamed over the old one, and the directory is synced
// so that the rename itself survives a power cut.
#pragma once

#include <string>

// Replaces path with a file holding content, written first to temp_path
// (which is removed again on failure). 0; RC_FOPEN when temp_path cannot be
// created; RC_FWRITE, RC_FFLUSH or RC_FSYNC when it cannot be written; or
// dravo_rename's error. errno is that of the failing step. A directory that
// cannot be synced is not an error: the new file is in place.
[[nodiscard]] int replace_file_durably(const char* path, const char* temp_path,
                                       const std::string& content);

// Shared by the fuzz targets: the input as a NUL-terminated string or as a
// stdio file, and a scratch directory that each target works in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// The input bytes (NULs included) followed by a terminator.
inline std::string input_text(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// A stdio file reading text (which must outlive it), or null when none can
// be had. The caller closes it.
inline FILE* memory_file(const std::string& text) {
    // A stream over an empty buffer reads as end of file at once.
    static char empty[1];
    if (text.empty()) return fmemopen(empty, 0, "r");
    return fmemopen(const_cast<char*>(text.data()), text.size(), "r");
}

// Creates a fresh directory under TMPDIR (or /tmp) and makes it the working
// directory, so that files a target writes never land in the tree; it is
// removed when the process exits normally. Ends the process when it cannot
// be made: no target can run without it.
void enter_scratch_directory(const char* name);

// Removes path and everything below it, links not followed.
void remove_tree(const std::string& path);

// Shared by the fuzz targets: the input as a NUL-terminated string, in
// NUL-separated parts or as a stdio file, the check of a property, and a
// scratch directory that each target works in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// A property every input must keep; a broken one ends the run as a crash,
// which the fuzzer reports with the input.
inline void check(bool holds) {
    if (!holds) abort();
}

// The input bytes (NULs included) followed by a terminator.
inline std::string input_text(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// The part of text from pos up to the next NUL (or the end), moving pos
// past that NUL: targets that take several strings read them this way.
inline std::string next_part(const std::string& text, size_t& pos) {
    size_t end = text.find('\0', pos);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(pos, end - pos);
    pos = end < text.size() ? end + 1 : end;
    return part;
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

// The names in dir other than "." and "..", in the order the system gives.
std::vector<std::string> names_in(const std::string& dir);

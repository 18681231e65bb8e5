// Resolution of an application's logical file names to physical ones. In
// the slot directory a logical name is the file itself, a symbolic link, or
// a link file whose first line holds the physical path in a "<soft_link>"
// element. Stateless; usable from any thread.
#pragma once

#include <string>

// Fills out (size bytes, always terminated) with the physical name of
// logical_name: the text of its "<soft_link>" element (trimmed, entities
// decoded, relative to the slot directory or absolute), else the name itself.
// A missing or unreadable file, a symbolic link, or a first line whose
// element has no closing tag resolve to the name itself. Returns 0;
// RC_NULL_POINTER when a name or buffer is missing; RC_BUFFER_OVERFLOW when
// the physical name does not fit in size - 1 bytes (out then holds its first
// size - 1 bytes) or the first line is longer than the 511 bytes read of it
// and the element is cut.
[[nodiscard]] int dravo_resolve_filename(const char* logical_name, char* out, int size);

// The same with a string result, which the 511 bytes read of the first line
// bound as they bound the buffer form.
[[nodiscard]] int dravo_resolve_filename(const char* logical_name, std::string& out);

// Size a project_dir_name buffer needs at least.
constexpr int PROJECT_DIR_NAME_SIZE = 265;

// Writes "projects/" and the directory form of the project URL: the text
// after "://" (the whole URL without one), every byte other than ASCII
// letters, digits, ".", "_" and "-" replaced by "_", and one final "_"
// removed. 0; RC_NULL_POINTER; RC_BUFFER_OVERFLOW when the directory form
// is longer than 255 bytes or the result does not fit in size bytes (out is
// then empty).
[[nodiscard]] int project_dir_name(const char* url, char* out, int size);

// Archives made by a test itself, with names, modes and counts no tool
// would write: links, directories, names that climb out, and more entries
// than an end record of 16 bits can count.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <vector>

struct RAW_ENTRY {
    std::string name;
    std::string data;  // a link's target for a link
    unsigned mode = S_IFREG | 0644;
};

// An archive at path holding entries in order, names and modes as given,
// made by a Unix host (so that modes count). A gtest failure when it
// cannot be made.
void make_raw_archive(const std::string& path, const std::vector<RAW_ENTRY>& entries);

// An archive at path of count empty entries named prefix followed by the
// entry's number, with the 64-bit end record that a count of 65535 or more
// needs. A gtest failure when it cannot be made.
void make_archive_of_empty_entries(const std::string& path, size_t count,
                                   const std::string& prefix);

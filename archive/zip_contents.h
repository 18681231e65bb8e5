// The table of contents of a ZIP archive, for tools that show what an
// archive holds: names and sizes in directory order, read without
// extracting anything. Same engine and rules as the facade (zip_facade.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ZIP_LIST_ENTRY {
    std::string name;   // printable form of the stored name
    uint64_t size = 0;  // uncompressed bytes, as the directory says
};

// Fills entries with the archive's entries (replacing what it held). 0;
// RC_FOPEN when the archive cannot be opened; RC_IO when it is no ZIP
// archive or its directory is damaged (entries is then unchanged).
[[nodiscard]] int zip_list_entries(const char* archive, std::vector<ZIP_LIST_ENTRY>& entries);

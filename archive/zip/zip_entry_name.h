// Turns the name of an archive entry into a path below the extraction
// directory. Purely lexical: it never touches the file system, so the
// caller still has to check existing symbolic links on the way.
#pragma once

#include <cstddef>
#include <string>

enum class ENTRY_NAME {
    ok,        // usable as it stands
    stripped,  // usable after leading "/" or "../" parts were removed
    outside,   // a later ".." climbs above the destination
    invalid,   // empty, or holds a NUL byte
    empty,     // nothing left after normalising ("./", "../")
};

// Normalises the len bytes of name: empty and "." components are dropped,
// leading "/" and ".." components removed, an inner ".." cancels the
// component before it. On ok and stripped, path is the relative result
// without a trailing "/" and is_directory tells whether name ended in "/".
ENTRY_NAME normalize_entry_name(const char* name, size_t len, std::string& path,
                                bool& is_directory);

// name with every control byte replaced by '?', for messages: entry names
// come from outside and must not drive the terminal or the log.
std::string printable_name(const char* name, size_t len);

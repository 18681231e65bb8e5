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
    control,   // holds a control character (a newline would split a file list)
    empty,     // nothing left after normalising ("./", "../")
};

struct ENTRY_PATH {
    std::string path;           // relative, no trailing "/" (on ok and stripped)
    bool is_directory = false;  // the name ended in "/"
    bool backslashes = false;   // "\" was taken as a separator
};

// Normalises the len bytes of name: "\" becomes "/" (archives made on
// Windows separate with it), empty and "." components are dropped, leading
// "/" and ".." components removed, an inner ".." cancels the component
// before it.
ENTRY_NAME normalize_entry_name(const char* name, size_t len, ENTRY_PATH& out);

// name with every control byte replaced by '?', for messages: entry names
// come from outside and must not drive the terminal or the log.
std::string printable_name(const char* name, size_t len);

// Lists the regular files of one directory whose names match a simple
// pattern, sorted by name or modification time. The sort flags given to
// make_file_list are kept in one process-wide byte that compare_file_entries
// reads; calls must not overlap.
#pragma once

#include <string>

#include "archive/zip_facade.h"

constexpr unsigned char FILE_SORT_ASCENDING = 0x01;
constexpr unsigned char FILE_SORT_DESCENDING = 0x02;
constexpr unsigned char FILE_SORT_BY_TIME = 0x10;
constexpr unsigned char FILE_SORT_BY_NAME = 0x20;

// Appends to list (emptied first when clear) every regular, non-hidden file
// of directory whose name matches pattern, as directory, separator and name.
// pattern is up to four segments split at "|" (the fourth takes the rest,
// bars included) that must occur in the name in order, each searched from
// one past where the one before was found; "", "*" and "*.*" match every
// name. Symbolic links are never listed. False only when list is null.
bool make_file_list(const std::string& directory, const std::string& pattern,
                    ARCHIVE_FILE_LIST* list, unsigned char sort_flags, bool clear);

// Whether a goes before b under the stored sort flags: by name (byte order)
// when FILE_SORT_BY_NAME is set with a direction, else by modification time
// when FILE_SORT_BY_TIME is set (ascending with FILE_SORT_ASCENDING, else
// descending); files whose status cannot be read count as oldest.
bool compare_file_entries(const std::string& a, const std::string& b);

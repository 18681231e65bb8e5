// An archive's table of contents, read through the engine's reader.
#include "archive/zip_contents.h"

#include "archive/zip/zip_reader.h"
#include "xml/base/error_codes.h"

// Walks the archive's directory with a ZIP_READER and gathers names and sizes in a local vector,
// swapped into the caller's only once the walk has returned 0, so a failure midway leaves entries
// untouched.
int zip_list_entries(const char* archive, std::vector<ZIP_LIST_ENTRY>& entries) {
    if (!archive) return RC_NULL_POINTER;
    ZIP_READER reader(archive);
    int r = reader.open();
    if (r != 0) return r;
    std::vector<ZIP_LIST_ENTRY> found;
    r = reader.walk([&found](const ZIP_ENTRY& e) {
        ZIP_LIST_ENTRY entry;
        entry.name = e.shown;
        entry.size = e.info.uncompressed_size;
        found.push_back(entry);
        return true;
    });
    if (r != 0) return r;
    entries.swap(found);
    return 0;
}

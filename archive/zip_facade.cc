// The archive facade: dravo_zip and its forms, checked and handed to the
// ZIP engine.
#include "archive/zip_facade.h"

#include <unistd.h>

#include "fs/file_ops.h"
#include "xml/base/error_codes.h"

namespace {

// Checks path lengths and sends each request to the ZIP engine. The overloads of dravo_zip turn
// their arguments into a list and meet in the first one, which picks creation or extraction by
// mode. Creation removes an existing archive before the engine runs; extraction first looks
// whether the archive exists.
bool fits(const std::string& path) {
    return path.size() < static_cast<size_t>(PATH_BUFFER_SIZE);
}

}  // namespace

int dravo_zip(int mode, const std::string& archive, const ARCHIVE_FILE_LIST* files) {
    if (!fits(archive)) return RC_INVALID_PARAM;
    static const ARCHIVE_FILE_LIST no_files;
    const ARCHIVE_FILE_LIST& list = files ? *files : no_files;
    for (const std::string& f : list) {
        if (!fits(f)) return RC_INVALID_PARAM;
    }
    if (mode == ZIP_CREATE) return dravo_zip_create(archive, list, ZIP_CREATE_OPTIONS());
    if (list.size() > 1) return RC_INVALID_PARAM;
    return dravo_zip_extract(archive, list.empty() ? "" : list[0], EXTRACT_RULES());
}

int dravo_zip_create(const std::string& archive, const ARCHIVE_FILE_LIST& files,
                     const ZIP_CREATE_OPTIONS& options) {
    if (!fits(archive)) return RC_INVALID_PARAM;
    for (const std::string& f : files) {
        if (!fits(f)) return RC_INVALID_PARAM;
    }
    // Comes after the length checks, so a refused name leaves an older archive in place.
    int r = dravo_delete_file(archive.c_str());
    if (r != 0) return r;
    return zip_engine_create(archive.c_str(), files, options);
}

int dravo_zip_extract(const std::string& archive, const std::string& dest,
                      const EXTRACT_RULES& rules, uint64_t* bytes) {
    if (bytes) *bytes = 0;
    if (!fits(archive) || !fits(dest)) return RC_INVALID_PARAM;
    if (access(archive.c_str(), F_OK) != 0) return ZIP_RC_NO_ARCHIVE;
    return zip_engine_extract(archive.c_str(), dest.c_str(), rules, bytes);
}

int dravo_zip(int mode, const char* archive, const char* file) {
    if (!archive) return RC_NULL_POINTER;
    // nullptr converts to the list pointer here, not to a std::string, so this reaches the list
    // overload with no list.
    if (!file) return dravo_zip(mode, std::string(archive), nullptr);
    ARCHIVE_FILE_LIST list{file};
    return dravo_zip(mode, std::string(archive), &list);
}

int dravo_zip(int mode, const std::string& archive, const std::string& file) {
    ARCHIVE_FILE_LIST list{file};
    return dravo_zip(mode, archive, &list);
}

int zip_extract_to_string(const char* archive, const char* member, std::string& contents) {
    if (!archive || !member) return 0;
    // The sense is turned round: the engine's 0 for success becomes 1.
    return zip_engine_read_member(archive, member, contents) == 0 ? 1 : 0;
}

// Input archives made in tests, each member under the name it is to be
// extracted as (directories included, which the project's own packing
// never stores) and with its mode. Header only: two test binaries use it.
#pragma once

#include <minizip/zip.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

struct ARCHIVE_MEMBER {
    std::string name;  // ending in "/" for a directory
    std::string data;
    unsigned mode = 0644;
};

// Writes a new archive at path; false when it could not be made.
inline bool write_archive(const std::string& path, const std::vector<ARCHIVE_MEMBER>& members) {
    zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (!zf) return false;
    bool ok = true;
    for (const ARCHIVE_MEMBER& m : members) {
        bool dir = !m.name.empty() && m.name.back() == '/';
        zip_fileinfo zi;
        memset(&zi, 0, sizeof zi);
        zi.external_fa = static_cast<unsigned long>((dir ? S_IFDIR : S_IFREG) | m.mode) << 16;
        ok = ok && zipOpenNewFileInZip4_64(zf, m.name.c_str(), &zi, nullptr, 0, nullptr, 0,
                                           nullptr, Z_DEFLATED, 6, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                           Z_DEFAULT_STRATEGY, nullptr, 0, (3 << 8) | 30, 0,
                                           0) == ZIP_OK;
        ok = ok && zipWriteInFileInZip(zf, m.data.data(), static_cast<unsigned>(m.data.size())) ==
                       ZIP_OK;
        ok = ok && zipCloseFileInZip(zf) == ZIP_OK;
    }
    return zipClose(zf, nullptr) == ZIP_OK && ok;
}

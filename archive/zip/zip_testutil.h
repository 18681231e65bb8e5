// Archives made by a test itself, with names, modes and counts no tool
// would write: links, directories, names that climb out, and more entries
// than an end record of 16 bits can count. For test binaries only; all in
// this header, so that the tests of any layer above the engine can use it.
#pragma once

#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

struct RAW_ENTRY {
    std::string name;
    std::string data;  // a link's target for a link
    unsigned mode = S_IFREG | 0644;
};

namespace zip_testutil_detail {

// bytes little-endian bytes of v, zeros past its eighth.
inline void put(std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) out += static_cast<char>(i < 8 ? (v >> (8 * i)) & 0xFF : 0);
}

}  // namespace zip_testutil_detail

// An archive at path holding entries in order, names and modes as given,
// made by a Unix host (so that modes count). A gtest failure when it
// cannot be made.
inline void make_raw_archive(const std::string& path, const std::vector<RAW_ENTRY>& entries) {
    zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zf, nullptr);
    for (const RAW_ENTRY& e : entries) {
        zip_fileinfo zi;
        memset(&zi, 0, sizeof zi);
        zi.external_fa = static_cast<unsigned long>(e.mode) << 16;
        ASSERT_EQ(zipOpenNewFileInZip4_64(zf, e.name.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr,
                                          Z_DEFLATED, 6, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                          Z_DEFAULT_STRATEGY, nullptr, 0, (3 << 8) | 30, 0, 0),
                  ZIP_OK);
        ASSERT_EQ(zipWriteInFileInZip(zf, e.data.data(), static_cast<unsigned>(e.data.size())),
                  ZIP_OK);
        ASSERT_EQ(zipCloseFileInZip(zf), ZIP_OK);
    }
    ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);
}

// An archive at path of count empty entries named prefix followed by the
// entry's number, with the 64-bit end record that a count of 65535 or more
// needs. A gtest failure when it cannot be made.
inline void make_archive_of_empty_entries(const std::string& path, size_t count,
                                          const std::string& prefix) {
    using zip_testutil_detail::put;
    // Stored, empty, no time: a local header and a central header each.
    std::string local, central;
    for (size_t i = 0; i < count; i++) {
        std::string name = prefix + std::to_string(i);
        uint64_t offset = local.size();
        put(local, 0x04034b50, 4);
        put(local, 10, 2);                     // version needed
        put(local, 0, 2 + 2 + 4 + 4 + 4 + 4);  // flags, method, time, crc, sizes
        put(local, name.size(), 2);
        put(local, 0, 2);
        local += name;
        put(central, 0x02014b50, 4);
        put(central, (3 << 8) | 30, 2);  // made by Unix
        put(central, 10, 2);
        put(central, 0, 2 + 2 + 4 + 4 + 4 + 4);
        put(central, name.size(), 2);
        put(central, 0, 2 + 2 + 2 + 2);  // extra, comment, disk, internal
        put(central, static_cast<uint64_t>(S_IFREG | 0644) << 16, 4);
        put(central, offset, 4);
        central += name;
    }
    std::string tail;
    const uint64_t cd_offset = local.size(), cd_size = central.size();
    const bool zip64 = count >= 0xFFFF;
    if (zip64) {
        uint64_t record_at = cd_offset + cd_size;
        put(tail, 0x06064b50, 4);
        put(tail, 44, 8);  // size of the rest of the record
        put(tail, (3 << 8) | 30, 2);
        put(tail, 45, 2);
        put(tail, 0, 4 + 4);  // disks
        put(tail, count, 8);
        put(tail, count, 8);
        put(tail, cd_size, 8);
        put(tail, cd_offset, 8);
        put(tail, 0x07064b50, 4);  // locator
        put(tail, 0, 4);
        put(tail, record_at, 8);
        put(tail, 1, 4);
    }
    put(tail, 0x06054b50, 4);
    put(tail, 0, 4);
    put(tail, zip64 ? 0xFFFF : count, 2);
    put(tail, zip64 ? 0xFFFF : count, 2);
    put(tail, cd_size, 4);
    put(tail, cd_offset, 4);
    put(tail, 0, 2);
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::string all = local + central + tail;
    EXPECT_EQ(fwrite(all.data(), 1, all.size(), f), all.size());
    ASSERT_EQ(fclose(f), 0);
}

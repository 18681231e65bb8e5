// The checksum against zlib's on every length up to past the widest step,
// at every alignment, continued from a checksum so far, and on a long run.
#include "archive/zip/zip_crc.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>

#include "tools/testing/testutil.h"

namespace {

uint32_t zlib_crc(uint32_t crc, const unsigned char* p, size_t n) {
    return static_cast<uint32_t>(crc32(crc, p, static_cast<uInt>(n)));
}

TEST(ZipCrc, SameAsZlibForEveryLengthAndAlignment) {
    const std::string data = random_bytes(3 << 20, 11);
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    for (uint32_t before : {0u, 0xffffffffu, 0x1234abcdu}) {
        for (size_t n = 0; n <= 300; n++) {
            for (size_t at = 0; at < 16; at++) {
                ASSERT_EQ(zip_crc32(before, p + at, n), zlib_crc(before, p + at, n))
                    << "length " << n << " at " << at << " after " << before;
            }
        }
    }
    EXPECT_EQ(zip_crc32(0, p, data.size()), zlib_crc(0, p, data.size()));
    // In pieces of odd sizes, each continuing the last.
    uint32_t crc = 0;
    for (size_t at = 0, piece = 1; at < data.size(); at += piece, piece = piece * 3 + 7) {
        size_t n = std::min(piece, data.size() - at);
        crc = zip_crc32(crc, p + at, n);
    }
    EXPECT_EQ(crc, zlib_crc(0, p, data.size()));
}

}  // namespace

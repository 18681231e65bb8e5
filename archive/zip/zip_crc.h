// The checksum of ZIP entries, CRC-32 as zlib's crc32 computes it, with the
// processor's carry-less multiplication (x86_64) or CRC instructions
// (aarch64) where it has them, which take a fraction of the time of zlib's
// tables; zlib's own elsewhere. Safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// The checksum of the n bytes at data following crc, the checksum of what
// came before them (0 before anything), as crc32(crc, data, n).
uint32_t zip_crc32(uint32_t crc, const unsigned char* data, size_t n);

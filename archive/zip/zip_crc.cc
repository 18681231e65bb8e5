// CRC-32 of ZIP entries: folded with carry-less multiplication (x86_64) or
// taken by the CRC instructions (aarch64) where the processor has them,
// zlib's otherwise.
#include "archive/zip/zip_crc.h"

#include <zlib.h>

#include <climits>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__) && defined(__ARM_FEATURE_UNALIGNED) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define DRAVO_CRC_ARM 1
#include <arm_acle.h>
#include <sys/auxv.h>

#include <cstring>
#endif

namespace {

uint32_t crc_by_tables(uint32_t crc, const unsigned char* data, size_t n) {
    // zlib takes a length of unsigned int.
    while (n > 0) {
        uInt piece = n > UINT_MAX / 2 ? UINT_MAX / 2 : static_cast<uInt>(n);
        crc = static_cast<uint32_t>(crc32(crc, data, piece));
        data += piece;
        n -= piece;
    }
    return crc;
}

#if defined(__x86_64__)

#define DRAVO_CLMUL __attribute__((target("pclmul,sse4.1")))

DRAVO_CLMUL __m128i load(const unsigned char* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// x times the constant k folded onto next: x's low half times k's low, its
// high half times k's high.
DRAVO_CLMUL __m128i fold_onto(__m128i x, __m128i k, __m128i next) {
    __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

// The CRC register (the checksum inverted) after the n bytes at p, n a
// multiple of 16 and at least 64: four 128-bit lanes are folded forward
// 512 bits at a time, then into one, which is folded 128 bits at a time,
// reduced to 64 bits and to 32 by Barrett's method. The constants are
// powers of x modulo the polynomial, bit-reflected and shifted by one as
// the reflected products need: x^544 and x^480 fold by 512 bits, x^160
// and x^96 by 128, x^64 from 96 bits to 64; then the polynomial
// 0x1db710641 and its quotient floor(x^64 / P), 0x1f7011641.
DRAVO_CLMUL uint32_t fold(uint32_t reg, const unsigned char* p, size_t n) {
    const __m128i by_512 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
    const __m128i by_128 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
    const __m128i by_64 = _mm_set_epi64x(0, 0x163cd6124);
    const __m128i barrett = _mm_set_epi64x(0x1f7011641, 0x1db710641);
    const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);

    __m128i lane[4];
    for (int i = 0; i < 4; i++) lane[i] = load(p + 16 * i);
    lane[0] = _mm_xor_si128(lane[0], _mm_cvtsi32_si128(static_cast<int>(reg)));
    p += 64;
    n -= 64;
    for (; n >= 64; p += 64, n -= 64) {
        for (int i = 0; i < 4; i++) lane[i] = fold_onto(lane[i], by_512, load(p + 16 * i));
    }
    __m128i x = lane[0];
    for (int i = 1; i < 4; i++) x = fold_onto(x, by_128, lane[i]);
    for (; n >= 16; p += 16, n -= 16) x = fold_onto(x, by_128, load(p));

    // 128 bits to 64: the low half times x^96 onto the high half, then
    // the low 32 bits of that times x^64 onto the rest.
    x = _mm_xor_si128(_mm_srli_si128(x, 8), _mm_clmulepi64_si128(x, by_128, 0x10));
    x = _mm_xor_si128(_mm_srli_si128(x, 4),
                      _mm_clmulepi64_si128(_mm_and_si128(x, low32), by_64, 0x00));
    // Barrett: the quotient's estimate times the polynomial cancels all but
    // the remainder, left in the second 32 bits.
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, low32), barrett, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x00);
    return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, t), 1));
}

bool has_instructions() {
    static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return yes;
}

constexpr size_t MIN_BYTES = 64;
constexpr size_t STEP = 16;

#elif defined(DRAVO_CRC_ARM)

// The CRC register after the n bytes at p, n a multiple of 8, through the
// CRC32 instructions, whose polynomial is this one.
__attribute__((target("+crc"))) uint32_t fold(uint32_t reg, const unsigned char* p, size_t n) {
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t v;
        memcpy(&v, p, sizeof v);
        reg = __crc32d(reg, v);
    }
    return reg;
}

bool has_instructions() {
    static const bool yes = (getauxval(AT_HWCAP) & HWCAP_CRC32) != 0;
    return yes;
}

constexpr size_t MIN_BYTES = 8;
constexpr size_t STEP = 8;

#endif

}  // namespace

uint32_t zip_crc32(uint32_t crc, const unsigned char* data, size_t n) {
#if defined(__x86_64__) || defined(DRAVO_CRC_ARM)
    if (n >= MIN_BYTES && has_instructions()) {
        size_t bulk = n - n % STEP;
        crc = ~fold(~crc, data, bulk);
        data += bulk;
        n -= bulk;
    }
#endif
    return crc_by_tables(crc, data, n);
}

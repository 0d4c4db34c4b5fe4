// CRC-32 by tables (slice-by-8) and by carry-less multiplication.
//
// The folding method: a 128-bit lane holding bits of the message can be
// moved 512 (or 128) bits further along by multiplying its two 64-bit
// halves by x^(512+64) and x^512 (or x^(128+64), x^128) modulo the
// polynomial, in the bit-reflected domain; the products are added (xor) to
// the data found there. What is left is reduced to 64 and then, by Barrett
// reduction, to 32 bits. The constants below are those powers of x modulo
// P(x) = 0x104C11DB7, reflected, and for the Barrett step the reflected P and
// floor(x^64 / P).
#include "engine/crc32.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>

#include "engine/coding.h"
#endif

namespace vm::engine {
namespace {

using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr CrcTables MakeCrcTables() {
  CrcTables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i) {
    for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
  return t;
}
constexpr CrcTables kCrc = MakeCrcTables();

// The register (not inverted) after n more bytes.
uint32_t TableUpdate(uint32_t crc, const uint8_t* p, size_t n) {
  while (n >= 8) {
    const uint32_t lo = Load32(p) ^ crc;
    const uint32_t hi = Load32(p + 4);
    crc = kCrc[7][lo & 0xFF] ^ kCrc[6][(lo >> 8) & 0xFF] ^ kCrc[5][(lo >> 16) & 0xFF] ^
          kCrc[4][lo >> 24] ^ kCrc[3][hi & 0xFF] ^ kCrc[2][(hi >> 8) & 0xFF] ^
          kCrc[1][(hi >> 16) & 0xFF] ^ kCrc[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = kCrc[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)

#define VM_CRC_TARGET __attribute__((target("pclmul,sse4.1")))

VM_CRC_TARGET inline __m128i Load128(const uint8_t* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// a moved along by the distance whose constants k holds, plus b.
VM_CRC_TARGET inline __m128i Fold(__m128i a, __m128i k, __m128i b) {
  return _mm_xor_si128(
      _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_clmulepi64_si128(a, k, 0x11)), b);
}

// The register after n more bytes; n >= 64 and a multiple of 16.
VM_CRC_TARGET uint32_t FoldUpdate(uint32_t crc, const uint8_t* p, size_t n) {
  const __m128i k512 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  const __m128i k128 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  const __m128i k64 = _mm_set_epi64x(0, 0x0163cd6124);
  const __m128i barrett = _mm_set_epi64x(0x01f7011641, 0x01db710641);
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  __m128i x1 = _mm_xor_si128(Load128(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = Load128(p + 16), x3 = Load128(p + 32), x4 = Load128(p + 48);
  p += 64;
  n -= 64;
  for (; n >= 64; p += 64, n -= 64) {
    x1 = Fold(x1, k512, Load128(p));
    x2 = Fold(x2, k512, Load128(p + 16));
    x3 = Fold(x3, k512, Load128(p + 32));
    x4 = Fold(x4, k512, Load128(p + 48));
  }
  x1 = Fold(x1, k128, x2);
  x1 = Fold(x1, k128, x3);
  x1 = Fold(x1, k128, x4);
  for (; n >= 16; p += 16, n -= 16) x1 = Fold(x1, k128, Load128(p));
  // 128 bits to 64.
  x2 = _mm_clmulepi64_si128(x1, k128, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_and_si128(x1, low32);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, k64, 0x00), x2);
  // 64 bits to 32 (Barrett).
  x2 = _mm_and_si128(x1, low32);
  x2 = _mm_clmulepi64_si128(x2, barrett, 0x10);
  x2 = _mm_and_si128(x2, low32);
  x2 = _mm_clmulepi64_si128(x2, barrett, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

#undef VM_CRC_TARGET

bool HaveFold() {
  static const bool kHave = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return kHave;
}

#else

uint32_t FoldUpdate(uint32_t crc, const uint8_t*, size_t) { return crc; }
bool HaveFold() { return false; }

#endif

}  // namespace

uint32_t Crc32Portable(uint32_t crc, const uint8_t* data, size_t n) {
  return ~TableUpdate(~crc, data, n);
}

uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t n) {
  uint32_t reg = ~crc;
  if (n >= 64 && HaveFold()) {
    const size_t whole = n & ~size_t{15};
    reg = FoldUpdate(reg, data, whole);
    data += whole;
    n -= whole;
  }
  return ~TableUpdate(reg, data, n);
}

bool Crc32IsAccelerated() { return HaveFold(); }

}  // namespace vm::engine

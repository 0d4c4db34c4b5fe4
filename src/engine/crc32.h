// CRC-32 as zlib's crc32 computes it (IEEE polynomial, reflected, initial and
// final value inverted): Crc32(0, "123456789", 9) is 0xCBF43926.
//
// Two ways give the same values: eight table lookups per 8 bytes, and, on
// x86-64 processors that have carry-less multiplication, folding 64 bytes at
// a time with it (chosen once, at the first call).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vm::engine {

// Continues a CRC over n more bytes: Crc32(Crc32(0, a, n), b, m) is the CRC of a then b.
uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t n);

// The same with the table only (for tests and for processors without the instructions).
uint32_t Crc32Portable(uint32_t crc, const uint8_t* data, size_t n);

// True when Crc32 uses carry-less multiplication on this processor.
bool Crc32IsAccelerated();

}  // namespace vm::engine

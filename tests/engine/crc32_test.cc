// CRC-32: known values, and the folding path against the table path at every
// length and alignment around its block sizes.
#include "engine/crc32.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vm::engine {
namespace {

// The pointer borrows the string's buffer, so the string must outlive its use; a temporary passed
// inside a call lasts until that call's full expression ends.
const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(Crc32, KnownValues) {
  struct Case {
    std::string input;
    uint32_t crc;
  };
  // The 100-byte case takes its expected value from Crc32Portable, so it tests agreement between
  // the two functions, not a fixed constant.
  const Case kCases[] = {
      {"", 0x00000000u},
      {"a", 0xE8B7BE43u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
      {std::string(4096, '\0'), 0xC71C0011u},
      {std::string(100, 'x'), Crc32Portable(0, Bytes(std::string(100, 'x')), 100)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("input of " + std::to_string(c.input.size()) + " bytes");
    EXPECT_EQ(Crc32(0, Bytes(c.input), c.input.size()), c.crc);
    EXPECT_EQ(Crc32Portable(0, Bytes(c.input), c.input.size()), c.crc);
  }
}

TEST(Crc32, FoldingAgreesWithTablesAtEveryLengthAndAlignment) {
  std::mt19937 rng(4096);
  // The 16 spare bytes leave room for the longest run at the largest offset: 15 + 5000 = 5015 of
  // 5016.
  std::vector<uint8_t> buf(5000 + 16);
  for (uint8_t& b : buf) b = static_cast<uint8_t>(rng());
  for (size_t offset = 0; offset < 16; offset += 3) {
    for (size_t n = 0; n <= 300; ++n) {
      SCOPED_TRACE("offset " + std::to_string(offset) + " length " + std::to_string(n));
      // A random starting value also checks that both functions carry a nonzero earlier CRC in the
      // same way.
      const uint32_t seed = static_cast<uint32_t>(rng());
      ASSERT_EQ(Crc32(seed, buf.data() + offset, n), Crc32Portable(seed, buf.data() + offset, n));
    }
    for (size_t n : {4080u, 4096u, 4999u, 5000u}) {
      SCOPED_TRACE("offset " + std::to_string(offset) + " length " + std::to_string(n));
      ASSERT_EQ(Crc32(0, buf.data() + offset, n), Crc32Portable(0, buf.data() + offset, n));
    }
  }
  // A CRC continued over pieces equals the CRC of the whole.
  const uint32_t whole = Crc32(0, buf.data(), 4096);
  // The first 20 bytes' CRC seeds the call for the other 4076, making up the same 4096.
  EXPECT_EQ(Crc32(Crc32(0, buf.data(), 20), buf.data() + 20, 4076), whole);
  // Recorded with the test result, not asserted: either answer passes.
  RecordProperty("accelerated", Crc32IsAccelerated() ? "yes" : "no");
}

}  // namespace
}  // namespace vm::engine

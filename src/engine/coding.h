// Little-endian byte order for the fields of files on disk (tables, memos,
// indexes), and big-endian 64-bit loads for comparing keys eight bytes at a
// time. Byte-wise, so any alignment works and the host's order does not matter.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace vm::engine {

inline uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t Load64(const uint8_t* p) {
  return uint64_t{Load32(p)} | uint64_t{Load32(p + 4)} << 32;
}
inline void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void Store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Store64(uint8_t* p, uint64_t v) {
  Store32(p, static_cast<uint32_t>(v));
  Store32(p + 4, static_cast<uint32_t>(v >> 32));
}

// The same on char buffers (records and headers held in std::string).
inline uint16_t Load16(const char* p) { return Load16(reinterpret_cast<const uint8_t*>(p)); }
inline uint32_t Load32(const char* p) { return Load32(reinterpret_cast<const uint8_t*>(p)); }
inline uint64_t Load64(const char* p) { return Load64(reinterpret_cast<const uint8_t*>(p)); }
inline void Store16(char* p, uint16_t v) { Store16(reinterpret_cast<uint8_t*>(p), v); }
inline void Store32(char* p, uint32_t v) { Store32(reinterpret_cast<uint8_t*>(p), v); }
inline void Store64(char* p, uint64_t v) { Store64(reinterpret_cast<uint8_t*>(p), v); }

// Eight bytes as a number that orders as the bytes compared unsigned.
inline uint64_t LoadBig64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

}  // namespace vm::engine

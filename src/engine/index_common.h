// What an index file's interface (index_file.h) and its page layout
// (index_page.h) are both built on: the fixed sizes of the format and the
// stamp of the table an index matches. Kept apart from either, so that the
// layout needs nothing of the interface.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vm::engine {

inline constexpr int kIndexPageSize = 4096;
inline constexpr int kIndexMaxKeyLength = 255;
inline constexpr size_t kIndexMaxExpressionLength = 255;

// Which version of the table file an index matches.
struct TableStamp {
  uint32_t record_count = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  friend bool operator==(const TableStamp&, const TableStamp&) = default;
};

}  // namespace vm::engine

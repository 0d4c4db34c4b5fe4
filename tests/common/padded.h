// A row of the screen (or a part of one) as a test expects it: the text
// filled with blanks, or cut, to `width` columns (the screen's 80 unless
// told).
#pragma once

#include <cstddef>
#include <string>

namespace vm::testing {

inline std::string Padded(std::string s, size_t width = 80) {
  s.resize(width, ' ');
  return s;
}

}  // namespace vm::testing

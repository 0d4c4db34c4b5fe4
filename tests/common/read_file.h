// The whole of a file on disk as bytes ("" when it cannot be read), for
// tests that look at what a command or the program wrote.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace vm::testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace vm::testing

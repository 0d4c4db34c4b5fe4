// Fuzz target: the memo-file reader. The input is a .DBT file; the memos at
// the first blocks are read, then a new memo is appended and must read back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/memo_file.h"

using namespace vm::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto env = NewMemEnv();
  {
    auto f = env->Open("T.DBT", OpenMode::kReplace);
    if (!f.ok()) return 0;
    (void)(*f)->WriteAt(0, reinterpret_cast<const char*>(data), size);
  }
  // The first byte also picks the code page the table would declare.
  CodePage cp = size > 0 && data[0] % 3 == 1   ? CodePage::kCp850
                : size > 0 && data[0] % 3 == 2 ? CodePage::kCp1252
                                               : CodePage::kCp437;
  auto m = MemoFile::Open(*env, "T.DBT", true, cp);
  if (!m.ok()) return 0;
  uint32_t blocks = static_cast<uint32_t>(size / MemoFile::kBlockSize) + 2;
  for (uint32_t b = 0; b < blocks && b < 256; ++b) {
    (void)(*m)->Read(b);
    (void)(*m)->ReadRaw(b);
  }
  auto block = (*m)->Append("new memo\r\nline 2");
  if (block.ok()) {
    auto text = (*m)->Read(*block);
    if (!text.ok() || *text != "new memo\r\nline 2") __builtin_trap();
  }
  return 0;
}

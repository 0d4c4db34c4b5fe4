// MemoFile: the .DBT file that holds the text of a table's memo fields.
//
// Guarantees: a memo is only ever written to fresh blocks at the end of the
// file, and the header's next-free number is moved only after the text is
// there, so a stop at any moment leaves every memo a record points to intact.
// Damaged bytes give kCorruption; a memo is never read past the end of the
// file or beyond kMaxMemoBytes.
//
// Format (block size 512, numbers little-endian):
//
//   block 0, the header
//   | offset | size | meaning                                              |
//   |--------|------|------------------------------------------------------|
//   | 0      | 4    | next free block number (uint32)                      |
//   | 4      | 12   | 0x00                                                 |
//   | 16     | 1    | 0x03 (written; read as anything)                     |
//   | 17     | 495  | 0x00                                                 |
//
//   a memo that starts at block n (n >= 1) occupies offset n*512 on:
//   text (CR LF line breaks, no 0x1A), then 0x1A 0x1A, then 0x00 up to the
//   next multiple of 512. A reader stops at the first 0x1A or at the end of
//   the file, so a lone 0x1A or a short last block is accepted. The pair
//   0x8D 0x0A (a soft line break of old editors) reads as CR LF.
//
// Example: a new file holding one memo "AB\r\nC" is 1024 bytes:
//   0000: 02 00 00 00  00 .. 00  03 at 0x10 ...        next free = 2
//   0200: 41 42 0D 0A 43 1A 1A 00 00 ...               block 1
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/codepage.h"
#include "engine/env.h"
#include "engine/status.h"

namespace vm::engine {

class MemoFile {
 public:
  static constexpr uint32_t kBlockSize = 512;
  static constexpr size_t kMaxMemoBytes = 1 << 20;

  // Writes an empty memo file (the header block alone) at `path`, in place of
  // whatever had that name (OpenMode::kReplace).
  static Status Create(Env& env, const std::string& path);
  // Opens an existing memo file. `cp` is the table's code page: text is
  // converted to and from code page 437 with it.
  static Result<std::unique_ptr<MemoFile>> Open(Env& env, const std::string& path, bool writable,
                                                CodePage cp);

  const std::string& path() const { return path_; }
  // Where the next memo goes: the number of blocks in the file (a short last
  // block counted whole), whatever the header's next-free number says, so that
  // no text is overwritten and no hole is left.
  uint32_t next_free() const { return next_free_; }
  // The next-free number the header holds (as read at open, then as written).
  uint32_t header_next_free() const { return header_next_free_; }
  // Blocks the file holds, a short last block counted whole.
  uint32_t blocks_in_file() const {
    return static_cast<uint32_t>(
        std::min<uint64_t>((size_ + kBlockSize - 1) / kBlockSize, 0xFFFFFFFFu));
  }

  // The text of the memo at `block` (0 = no memo, ""), in code page 437.
  Result<std::string> Read(uint32_t block);
  // Writes `text` (code page 437) as a new memo and returns its block; an empty
  // text writes nothing and returns 0. kInvalidArgument for a text holding
  // 0x1A or a character the file's code page lacks.
  Result<uint32_t> Append(const std::string& text);
  // The same without code page conversion or soft-break translation, for
  // copying memos from file to file byte for byte.
  Result<std::string> ReadRaw(uint32_t block);
  Result<uint32_t> AppendRaw(const std::string& bytes);
  // The blocks a memo of `text_bytes` bytes occupies on disk (0 for none).
  static uint32_t BlocksFor(size_t text_bytes);
  Status Sync();
  // Takes the file's size again (after the journal dropped held writes).
  Status Reload();
  // OK when the file's size and next-free block are what this object last
  // left; kChanged when another program appended meanwhile.
  Status VerifyUnchanged();

 private:
  MemoFile(std::unique_ptr<File> f, std::string path, CodePage cp, uint32_t next, uint64_t size)
      : file_(std::move(f)), path_(std::move(path)), cp_(cp), next_free_(next), size_(size) {}
  std::unique_ptr<File> file_;
  std::string path_;
  CodePage cp_;
  uint32_t next_free_;
  uint32_t header_next_free_ = 0;
  uint64_t size_;
};

}  // namespace vm::engine

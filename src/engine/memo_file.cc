// The memo file: reading memo text up to its terminator, appending new memos.
#include "engine/memo_file.h"

#include <algorithm>
#include <cstring>

#include "engine/coding.h"

namespace vm::engine {
namespace {

std::string HeaderBlock(uint32_t next_free) {
  std::string h(MemoFile::kBlockSize, '\0');
  Store32(h.data(), next_free);
  h[16] = 0x03;
  return h;
}

uint32_t BlocksInFile(uint64_t size) {
  uint64_t b = (size + MemoFile::kBlockSize - 1) / MemoFile::kBlockSize;
  return b > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(b);
}

}  // namespace

Status MemoFile::Create(Env& env, const std::string& path) {
  auto f = env.Open(path, OpenMode::kReplace);
  if (!f.ok()) return f.status();
  std::string h = HeaderBlock(1);
  VM_RETURN_IF_ERROR((*f)->WriteAt(0, h.data(), h.size()));
  return (*f)->Sync();
}

Result<std::unique_ptr<MemoFile>> MemoFile::Open(Env& env, const std::string& path, bool writable,
                                                 CodePage cp) {
  auto f = env.Open(path, writable ? OpenMode::kReadWrite : OpenMode::kReadOnly);
  if (!f.ok()) return f.status();
  auto size = (*f)->Size();
  if (!size.ok()) return size.status();
  if (*size < 4) {
    return Status::Corruption("memo file " + path + " is too short for its header").WithPath(path);
  }
  // New memos go after the last block in the file, whatever the header says:
  // a header behind the end (an unpadded last block, or a stop between text
  // and header) must not overwrite text, and one past the end (damage) must
  // not leave a hole. The header is rewritten with the right number on the
  // next append.
  uint32_t next = std::max<uint32_t>(BlocksInFile(*size), 1);
  char head[4];
  size_t got = 0;
  VM_RETURN_IF_ERROR((*f)->ReadAt(0, sizeof head, head, &got));
  const uint32_t stored = Load32(head);
  auto memo = std::unique_ptr<MemoFile>(new MemoFile(std::move(*f), path, cp, next, *size));
  memo->header_next_free_ = stored;
  return memo;
}

Result<std::string> MemoFile::Read(uint32_t block) {
  auto raw = ReadRaw(block);
  if (!raw.ok()) return raw;
  std::string& text = *raw;
  // 0x8D 0x0A, the soft line break of old editors, is a line break.
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) == 0x8D && text[i + 1] == '\n') text[i] = '\r';
  }
  ToCp437(cp_, &text);
  return raw;
}

Result<std::string> MemoFile::ReadRaw(uint32_t block) {
  if (block == 0) return std::string();
  uint64_t offset = uint64_t{block} * kBlockSize;
  if (offset >= size_) {
    return Status::Corruption("memo block " + std::to_string(block) + " is past the end of " +
                              path_)
        .WithPath(path_);
  }
  std::string raw;
  char buf[kBlockSize * 8];
  while (true) {
    size_t got = 0;
    VM_RETURN_IF_ERROR(file_->ReadAt(offset, sizeof buf, buf, &got));
    const char* end = static_cast<const char*>(std::memchr(buf, 0x1A, got));
    size_t take = end ? static_cast<size_t>(end - buf) : got;
    if (raw.size() + take > kMaxMemoBytes) {
      return Status::Corruption("memo at block " + std::to_string(block) + " of " + path_ +
                                " has no end within " + std::to_string(kMaxMemoBytes) + " bytes")
          .WithPath(path_);
    }
    raw.append(buf, take);
    if (end || got < sizeof buf) break;
    offset += got;
  }
  return raw;
}

uint32_t MemoFile::BlocksFor(size_t text_bytes) {
  if (text_bytes == 0) return 0;
  return static_cast<uint32_t>((text_bytes + 2 + kBlockSize - 1) / kBlockSize);
}

Result<uint32_t> MemoFile::Append(const std::string& text) {
  if (text.empty()) return uint32_t{0};
  if (text.find('\x1A') != std::string::npos) {
    return Status::InvalidArgument("memo text may not hold the byte 0x1A");
  }
  if (text.size() > kMaxMemoBytes) {
    return Status::InvalidArgument("memo text longer than " + std::to_string(kMaxMemoBytes) +
                                   " bytes");
  }
  std::string bytes = text;
  if (!FromCp437(cp_, &bytes)) {
    return Status::InvalidArgument(std::string("memo text holds a character that code page ") +
                                   CodePageName(cp_) + " lacks");
  }
  return AppendRaw(bytes);
}

Result<uint32_t> MemoFile::AppendRaw(const std::string& text) {
  if (text.empty()) return uint32_t{0};
  VM_RETURN_IF_ERROR(VerifyUnchanged());
  std::string bytes = text;
  uint32_t nblocks = BlocksFor(bytes.size());
  if (uint64_t{next_free_} + nblocks > 0xFFFFFFFFu) {
    return Status::IOError("memo file " + path_ + " is full").WithPath(path_);
  }
  bytes += "\x1A\x1A";
  bytes.resize(size_t{nblocks} * kBlockSize, '\0');
  uint32_t block = next_free_;
  // Text first, header second: a stop in between leaves the text unreferenced.
  VM_RETURN_IF_ERROR(file_->WriteAt(uint64_t{block} * kBlockSize, bytes.data(), bytes.size()));
  // The text is ours now, used or not: the file's size is what this object left.
  size_ = std::max<uint64_t>(size_, (uint64_t{block} + nblocks) * kBlockSize);
  char head[4];
  Store32(head, block + nblocks);
  VM_RETURN_IF_ERROR(file_->WriteAt(0, head, 4));
  next_free_ = block + nblocks;
  header_next_free_ = next_free_;
  return block;
}

Status MemoFile::Sync() { return file_->Sync(); }

Status MemoFile::Reload() {
  auto size = file_->Size();
  if (!size.ok()) return size.status();
  size_ = *size;
  next_free_ = std::max<uint32_t>(BlocksInFile(size_), 1);
  // The next-free block as the header on disk holds it, for VerifyUnchanged.
  char head[4] = {};
  size_t got = 0;
  VM_RETURN_IF_ERROR(file_->ReadAt(0, sizeof head, head, &got));
  header_next_free_ = got == sizeof head ? Load32(head) : 0;
  return Status::OK();
}

Status MemoFile::VerifyUnchanged() {
  auto size = file_->Size();
  if (!size.ok()) return size.status();
  char head[4] = {};
  size_t got = 0;
  VM_RETURN_IF_ERROR(file_->ReadAt(0, sizeof head, head, &got));
  const uint32_t stored = Load32(head);
  if (*size != size_ || stored != header_next_free_) {
    return Status::Changed("memo file " + path_ + " was changed by another program")
        .WithPath(path_);
  }
  return Status::OK();
}

}  // namespace vm::engine

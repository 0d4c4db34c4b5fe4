// What the journal's source files share: the journal format's constants and
// records, the stream that reads a journal back, and the held blocks of a
// transaction's writes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/crc32.h"
#include "engine/env.h"
#include "engine/journal.h"
#include "engine/status.h"

namespace vm::engine {

class JournalFile;

namespace journal_detail {

constexpr char kMagic[8] = {'V', 'M', 'J', 'N', 'L', '\r', '\n', '\x1A'};
constexpr char kEndMagic[8] = {'V', 'M', 'J', 'N', 'L', 'E', 'N', 'D'};
// Version 1 journals (written under a temporary name, renamed, removed after
// each commit), version 2 ones (no after state) and version 3 ones (no
// manifest) are still read; version 4 binds the journal to its files.
constexpr uint32_t kVersion = 4;
constexpr uint32_t kVersionAfter = 3;
constexpr uint32_t kVersionNoAfter = 2;
// Per file flag: the commit does not sync the file, so nothing is known of
// its bytes after a power cut and it is not compared.
constexpr uint32_t kNotSynced = 1;
// Per file flag: the journal of a direct change (JournalEnv::BeginDirect),
// whose writes reach the file after it: never taken for a finished commit,
// and its size after is the most the change makes the file.
constexpr uint32_t kDirect = 2;
constexpr size_t kHeaderSize = 32;
constexpr size_t kTrailerSize = 12;
constexpr size_t kMagicSize = sizeof kMagic;
// A journal larger than this is not one of ours (postings change kilobytes).
constexpr uint64_t kMaxJournalBytes = uint64_t{1} << 31;
// A journal file longer than the journal by this much is cut back to it.
constexpr uint64_t kSlackBytes = uint64_t{1} << 20;
// Rule T2: a journal may hold at most the bytes of the folder's own files
// (each counted this much larger, for a commit that cut one short) and
// their per-region overhead.
constexpr uint64_t kPerFileSlack = uint64_t{64} << 10;
constexpr uint64_t kBoundBase = uint64_t{64} << 10;
constexpr uint64_t kBoundFactor = 17;
// Rule T1: the longest name a journal may give.
constexpr size_t kMaxNameLength = 64;
constexpr const char* kTempSuffix = ".TMP";
constexpr int kEBADF = 9;

// One region of a file: the bytes before, and the checksum of what the
// commit writes over them (the part below the file's size after).
struct Region {
  uint64_t offset = 0;
  std::string before;
  uint32_t after_crc = 0;
  // A commit's region of a file it syncs: the length of its bytes before,
  // which are read from the image's `source` as the journal is written (and
  // `before` is empty), so that a large commit holds none of them in memory.
  // A region of a file the commit leaves unsynced is streamed too, into the
  // image's `aside` file instead of the journal.
  uint64_t streamed = 0;
  uint64_t journal_at = 0;  // streamed: where its bytes before are in the journal (or aside)
};

// What the journal holds for one file.
struct Image {
  std::string name;
  uint64_t old_size = 0;
  std::vector<Region> regions;
  // Version 3 and 4 (has_after): the size after the commit, the checksum of
  // the bytes it adds past the old size, and the flags.
  bool has_after = false;
  uint64_t new_size = 0;
  uint32_t tail_crc = 0;
  uint32_t flags = 0;
  // Version 4 (bound): the file's modification time before the commit and
  // which file it is (0: not known).
  bool bound = false;
  int64_t before_mtime = 0;
  uint64_t file_id = 0;
  File* source = nullptr;  // a commit's: where streamed regions are read from
  File* aside = nullptr;   // a commit's: where its streamed bytes before are, if not the journal
  // A journal read back from its file: its regions stay there (from
  // regions_at, region_count of them); outside: one reaches past old_size.
  uint64_t regions_at = 0;
  uint64_t region_count = 0;
  bool outside = false;
};

// What a journal's bytes say.
enum class Decoded {
  kComplete,    // every checksum and the end mark agree
  kTorn,        // version 4 whose header and manifest hold but not the rest
                // (the writing was cut short): its regions are not known
  kUnreadable,  // not a journal of ours, or damaged beyond telling
};

struct Header {
  uint32_t version = 0;
  uint64_t count = 0;
  uint64_t body_len = 0;
  uint32_t salt = 0;
};

// Reads a journal's file in order from `at` up to `end`, a block at a time,
// so that reading a journal of any size holds only a block of it. Every byte
// passed over goes into the checksums given to Sum.
class JournalStream {
 public:
  static constexpr size_t kBlock = size_t{1} << 20;
  JournalStream(File& f, uint64_t at, uint64_t end) : f_(f), at_(at), end_(end) {}

  uint64_t at() const { return at_; }  // where the next byte is in the file
  uint64_t left() const { return end_ - at_; }
  // Moves the end. REQUIRES: end >= at().
  void Limit(uint64_t end) { end_ = end; }
  // Not OK when a read failed or the file was shorter than its end.
  const Status& status() const { return status_; }
  void Sum(uint32_t* a, uint32_t* b = nullptr) {
    sums_[0] = a;
    sums_[1] = b;
  }

  // The next n bytes in one piece at *p (n is at most a file's entry with
  // its name, well under a block); false, not moving, when fewer are left
  // (or they could not be read: status()).
  bool Take(size_t n, const char** p) {
    if (n > left() || !Fill(n)) return false;
    *p = buf_.data() + pos_;
    Pass(n);
    return true;
  }
  // Passes over the next n bytes (REQUIRES: n <= left()), giving each piece
  // to `use` when there is one. Bytes no one uses or sums are not read.
  Status Over(uint64_t n, const std::function<Status(const char*, size_t)>& use = nullptr) {
    while (n > 0) {
      if (pos_ == buf_.size()) {
        if (!use && sums_[0] == nullptr && sums_[1] == nullptr) {
          buf_.clear();
          pos_ = 0;
          at_ += n;
          return Status::OK();
        }
        if (!Fill(1)) return status_;
      }
      const size_t k = static_cast<size_t>(std::min<uint64_t>(n, buf_.size() - pos_));
      const char* p = buf_.data() + pos_;
      Pass(k);
      if (use) VM_RETURN_IF_ERROR(use(p, k));
      n -= k;
    }
    return Status::OK();
  }

 private:
  // At least n bytes from pos_ in the buffer (n <= left()).
  bool Fill(size_t n) {
    if (buf_.size() - pos_ >= n) return true;
    buf_.erase(0, pos_);
    pos_ = 0;
    const uint64_t from = at_ + buf_.size();
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(std::max(kBlock, n) - buf_.size(), end_ - from));
    const size_t old = buf_.size();
    buf_.resize(old + want);
    size_t got = 0;
    status_ = f_.ReadAt(from, want, buf_.data() + old, &got);
    buf_.resize(old + got);
    if (status_.ok() && got < want) status_ = Status::IOError("the journal was cut short", EIO);
    return status_.ok();
  }
  void Pass(size_t n) {
    for (uint32_t* s : sums_) {
      if (s != nullptr) *s = Crc32(*s, reinterpret_cast<const uint8_t*>(buf_.data()) + pos_, n);
    }
    pos_ += n;
    at_ += n;
  }

  File& f_;
  uint64_t at_, end_;
  std::string buf_;
  size_t pos_ = 0;  // buf_[pos_] is the byte at at_
  uint32_t* sums_[2] = {nullptr, nullptr};
  Status status_;
};

// One region's fixed part, and where its bytes before are in the journal.
struct RegionRef {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint32_t after_crc = 0;
  uint64_t journal_at = 0;
};

// A transaction's writes are held in blocks of kHeldBlock bytes, each at a
// multiple of it, with a bit per byte that says whether it was written: a
// write costs its own bytes and a lookup, in any order of writes.
constexpr size_t kHeldBlock = 4096;

// Sets (or clears) the bits [from, to) of `words`.
inline void SetBits(uint64_t* words, size_t from, size_t to, bool on) {
  while (from < to) {
    const size_t bit = from % 64, n = std::min<size_t>(64 - bit, to - from);
    const uint64_t mask = (n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1) << bit;
    words[from / 64] = on ? words[from / 64] | mask : words[from / 64] & ~mask;
    from += n;
  }
}

// The first bit at or after `from` that is `on`, below `to` (else `to`).
inline size_t NextBit(const uint64_t* words, size_t from, size_t to, bool on) {
  while (from < to) {
    const size_t w = from / 64;
    const uint64_t word = (on ? words[w] : ~words[w]) & (~uint64_t{0} << (from % 64));
    if (word != 0) return std::min(to, w * 64 + static_cast<size_t>(__builtin_ctzll(word)));
    from = (w + 1) * 64;
  }
  return to;
}

// The format (journal_format.cc).
uint32_t JournalPermissions(Env& env, const std::string& dir);
std::string FolderOf(const std::string& path);
std::string NameOf(const std::string& path);
std::string CleanFolder(std::string dir);
bool IsJournalName(const std::string& name);
Status WriteJournal(File& f, std::vector<Image>& images, uint32_t salt, uint64_t* size);
bool IsIdle(const std::string& head);
uint32_t SaltOf(const std::string& head);
bool DecodeHeader(const std::string& j, Header* h);
Status Verify(File& journal, uint64_t length, const Header& h, std::vector<Image>* images,
              Decoded* verdict);
Status ForEachRegion(File& journal, uint64_t end, const Image& im,
                     const std::function<Status(JournalStream&, const RegionRef&)>& visit);
Status Retire(File& journal, uint32_t salt, bool sync = true);

// Playback (journal_playback.cc).
Status PlayBack(const std::vector<Image>& images, const std::vector<File*>& files,
                size_t count = SIZE_MAX, File* journal = nullptr);

}  // namespace journal_detail

struct JournalEnv::Block {
  char bytes[journal_detail::kHeldBlock];
  uint64_t written[journal_detail::kHeldBlock / 64];
  // Calls fn(p, q) for each run [p, q) of written bytes within [from, to).
  template <class Fn>
  void ForEachRun(size_t from, size_t to, Fn fn) const {
    for (size_t p = journal_detail::NextBit(written, from, to, true); p < to;) {
      const size_t q = journal_detail::NextBit(written, p, to, false);
      fn(p, q);
      p = journal_detail::NextBit(written, q, to, true);
    }
  }
};

// A held block: in memory, or in its slot of the scratch file (or both, the
// slot stale while `dirty`).
struct JournalEnv::Held {
  std::unique_ptr<Block> mem;
  int64_t slot = -1;
  bool dirty = false;
  bool whole = false;  // every byte of it written
};

struct JournalEnv::Node {
  std::string path, name;
  std::vector<JournalFile*> open;   // live handles of this file
  bool touched = false;             // written in the current transaction
  uint64_t base_size = 0;           // the file's size when first written
  uint64_t low = 0;                 // bytes at and above this read as zero unless written
  uint64_t size = 0;                // the size the transaction gives the file
  std::map<uint64_t, Held> blocks;  // held bytes, by block number
  // The file's stamp when first written; the commit refuses a file whose
  // stamp moved since (another program wrote it meanwhile).
  FileStamp base_stamp;
  bool stamped = false;
  // Written since its last sync (outside a transaction, or by a commit that
  // left it unsynced): a sync with nothing unsynced is skipped.
  bool unsynced = false;
  int in_place = -1;  // written in place: its entry in in_place_->files
};

// The files a transaction writes in place, each with the blocks it changed
// below its size before, whose bytes before are in `aside` (the i-th block
// kept at i * kHeldBlock), the last ones still in `pending` (from slot
// pending_at on), written to `aside` a megabyte at a time.
struct JournalEnv::InPlace {
  struct Kept {
    uint32_t block;
    uint32_t slot;
  };
  struct FileUndo {
    std::string path;
    uint64_t size = 0;  // before the transaction
    std::vector<Kept> kept;
    std::vector<bool> is_kept;  // by block
  };
  std::vector<FileUndo> files;
  std::unique_ptr<File> aside;
  uint32_t slots = 0;
  std::string pending;
  uint32_t pending_at = 0;
};

}  // namespace vm::engine

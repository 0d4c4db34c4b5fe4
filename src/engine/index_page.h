// The layout of an index file's pages, shared by the B+tree (index_file.cc),
// the bulk builder (index_builder.cc) and their tests: field offsets, the
// page and header checksums, a view of one tree page, and the header as held
// in memory. The format itself is described in index_file.h. Internal to the
// engine: nothing outside src/engine and its tests includes this.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "engine/coding.h"
#include "engine/index_common.h"
#include "engine/status.h"

namespace vm::engine::index_format {

constexpr int kPage = kIndexPageSize;
constexpr uint8_t kMagic[8] = {0x56, 0x4D, 0x49, 0x58, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint16_t kFormatVersion = 1;
constexpr int kMaxLevels = 32;

// Header fields (offsets in page 0).
constexpr size_t kHdrVersion = 8;
constexpr size_t kHdrPageSize = 10;
constexpr size_t kHdrKeyLength = 12;
constexpr size_t kHdrUnique = 14;
constexpr size_t kHdrDirty = 15;
constexpr size_t kHdrRoot = 16;
constexpr size_t kHdrLevels = 20;
constexpr size_t kHdrPageCount = 24;
constexpr size_t kHdrFreeHead = 28;
constexpr size_t kHdrEntryCount = 32;
constexpr size_t kHdrStampRecords = 40;
constexpr size_t kHdrStampSize = 48;
constexpr size_t kHdrStampMtime = 56;
constexpr size_t kHdrExprLength = 64;
constexpr size_t kHdrExpr = 65;
constexpr size_t kHdrChecksum = 320;

// Tree page fields.
constexpr size_t kPgKind = 0;
constexpr size_t kPgLevel = 1;
constexpr size_t kPgCount = 2;
constexpr size_t kPgPrev = 4;
constexpr size_t kPgNext = 8;
constexpr size_t kPgChecksum = 12;
constexpr size_t kPgSlots = 16;
constexpr uint8_t kKindLeaf = 1;
constexpr uint8_t kKindInner = 2;
constexpr uint8_t kKindFree = 3;

uint32_t HeaderChecksum(const uint8_t* header);
// The checksum a tree or free page carries at kPgChecksum.
uint32_t PageChecksum(uint32_t page_no, const uint8_t* page);
// Stores the page's checksum.
void SealPage(uint32_t page_no, uint8_t* page);

inline int LeafCapacity(int key_length) {
  return (kPage - static_cast<int>(kPgSlots)) / (key_length + 4);
}
inline int InnerCapacity(int key_length) {
  return (kPage - static_cast<int>(kPgSlots)) / (key_length + 8);
}

// Key bytes compared unsigned, eight at a time (keys are short; a call to
// memcmp costs more than the comparison).
inline int CompareKey(const uint8_t* a, const uint8_t* b, int n) {
  for (; n >= 8; a += 8, b += 8, n -= 8) {
    const uint64_t x = LoadBig64(a), y = LoadBig64(b);
    if (x != y) return x < y ? -1 : 1;
  }
  for (; n > 0; ++a, ++b, --n) {
    if (*a != *b) return *a < *b ? -1 : 1;
  }
  return 0;
}

// Orders (key, recno) pairs: key bytes unsigned, then record number.
inline int CompareEntry(const uint8_t* a_key, uint32_t a_recno, const uint8_t* b_key,
                        uint32_t b_recno, int key_length) {
  const int c = CompareKey(a_key, b_key, key_length);
  if (c != 0) return c;
  return a_recno < b_recno ? -1 : (a_recno > b_recno ? 1 : 0);
}

// A view of one tree page's bytes. Callers check the count against the page's
// capacity (LoadNode does) before using slots.
class Node {
 public:
  Node(uint8_t* bytes, int key_length) : b_(bytes), k_(key_length) {}

  void Init(uint8_t kind, int level) {
    std::memset(b_, 0, kPage);
    b_[kPgKind] = kind;
    b_[kPgLevel] = static_cast<uint8_t>(level);
  }
  uint8_t kind() const { return b_[kPgKind]; }
  bool leaf() const { return kind() == kKindLeaf; }
  int level() const { return b_[kPgLevel]; }
  int count() const { return Load16(b_ + kPgCount); }
  void set_count(int n) { Store16(b_ + kPgCount, static_cast<uint16_t>(n)); }
  uint32_t prev() const { return Load32(b_ + kPgPrev); }
  uint32_t next() const { return Load32(b_ + kPgNext); }
  void set_prev(uint32_t p) { Store32(b_ + kPgPrev, p); }
  void set_next(uint32_t p) { Store32(b_ + kPgNext, p); }

  size_t stride() const { return static_cast<size_t>(k_) + (leaf() ? 4 : 8); }
  uint8_t* slot(int i) { return b_ + kPgSlots + static_cast<size_t>(i) * stride(); }
  const uint8_t* slot(int i) const { return b_ + kPgSlots + static_cast<size_t>(i) * stride(); }
  uint32_t recno(int i) const { return Load32(slot(i) + k_); }
  uint32_t child(int i) const { return Load32(slot(i) + k_ + 4); }

  int Compare(int i, const uint8_t* key, uint32_t recno) const {
    return CompareEntry(slot(i), this->recno(i), key, recno, k_);
  }
  // First slot >= (key, recno), or count(). When the result is above 0, the
  // slot before it was compared and found smaller, even in a damaged page.
  int LowerBound(const uint8_t* key, uint32_t recno) const {
    int lo = 0, hi = count();
    while (lo < hi) {
      const int mid = lo + (hi - lo) / 2;
      PrefetchNextProbes(lo, mid, hi);
      if (Compare(mid, key, recno) < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }
  // The same for a page that is not in the processor's cache (read where
  // the file is mapped): each probe of a plain binary search waits for
  // memory on its own. The slots the first kWaveLevels probes may read
  // (fixed by the count alone) are asked for at once, then the few lines of
  // the range left: two waits in place of one a probe.
  // `asked`: a count whose first wave was asked for already (0: none).
  int LowerBoundCold(const uint8_t* key, uint32_t recno, int asked = 0) const {
    int lo = 0, hi = count();
    if (asked != hi) PrefetchProbes(b_, stride(), lo, hi, kWaveLevels);
    for (int level = 1; lo < hi; ++level) {
      if (level == kWaveLevels) PrefetchRange(lo, hi);
      const int mid = lo + (hi - lo) / 2;
      if (Compare(mid, key, recno) < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }
  // The first wave of LowerBoundCold for a page of `count` slots of
  // `stride` bytes at `bytes`; it reads nothing of the page, so it may be
  // asked for before the page's own count is known.
  static constexpr int kWaveLevels = 4;
  static void PrefetchProbes(const uint8_t* bytes, size_t stride, int lo, int hi, int levels) {
    if (lo >= hi || levels == 0) return;
    const int mid = lo + (hi - lo) / 2;
    __builtin_prefetch(bytes + kPgSlots + static_cast<size_t>(mid) * stride);
    PrefetchProbes(bytes, stride, lo, mid, levels - 1);
    PrefetchProbes(bytes, stride, mid + 1, hi, levels - 1);
  }
  // First slot > (key, recno), or count(); a slot returned was compared and found greater.
  int UpperBound(const uint8_t* key, uint32_t recno) const {
    int lo = 0, hi = count();
    while (lo < hi) {
      const int mid = lo + (hi - lo) / 2;
      if (Compare(mid, key, recno) <= 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }
  // Inner page: the child whose range holds (key, recno): the last i >= 1 whose
  // separator is <= it, else 0.
  int ChildFor(const uint8_t* key, uint32_t recno) const {
    int lo = 1, hi = count();
    while (lo < hi) {
      const int mid = lo + (hi - lo) / 2;
      PrefetchNextProbes(lo, mid, hi);
      if (Compare(mid, key, recno) <= 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo - 1;
  }

  // REQUIRES: count() is below the page's capacity.
  void InsertSlot(int i, const uint8_t* src) {
    const size_t s = stride();
    std::memmove(slot(i + 1), slot(i), (count() - i) * s);
    std::memcpy(slot(i), src, s);
    set_count(count() + 1);
  }
  void RemoveSlot(int i) {
    const size_t s = stride();
    std::memmove(slot(i), slot(i + 1), (count() - i - 1) * s);
    set_count(count() - 1);
    std::memset(slot(count()), 0, s);
  }
  // Appends `n` slots laid out as this page's slots are.
  void Append(const uint8_t* src, int n) {
    std::memcpy(slot(count()), src, n * stride());
    set_count(count() + n);
  }
  // Keeps the first n slots and zeroes the rest of the page.
  void Truncate(int n) {
    set_count(n);
    std::memset(slot(n), 0, kPage - (slot(n) - b_));
  }

 private:
  // A binary search over a page that is not in the processor's cache waits
  // for memory at every probe: the slots of both possible next probes are
  // asked for while this one is compared.
  void PrefetchNextProbes(int lo, int mid, int hi) const {
    __builtin_prefetch(slot(lo + (mid - lo) / 2));
    __builtin_prefetch(slot(mid + 1 + (hi - mid - 1) / 2));
  }
  void PrefetchRange(int lo, int hi) const {
    const uint8_t* end = slot(hi);
    for (const uint8_t* p = slot(lo); p < end; p += 64) __builtin_prefetch(p);
  }

  uint8_t* b_;
  int k_;
};

// The header as held in memory.
struct HeaderFields {
  std::string expression;
  int key_length = 0;
  bool unique = false;
  bool dirty = false;
  uint32_t root = 0;
  int levels = 0;
  uint32_t page_count = 0;
  uint32_t free_head = 0;
  uint64_t entry_count = 0;
  TableStamp stamp;
};

// Writes the header page (checksum included) from `h`.
void EncodeHeader(const HeaderFields& h, uint8_t* page);
// Reads and range-checks a header; on failure `why` says what is wrong.
bool DecodeHeader(const uint8_t* page, HeaderFields* h, std::string* why);
// kInvalidArgument for a key length or an expression a file cannot hold.
Status CheckBuildArguments(const std::string& expression, int key_length);

}  // namespace vm::engine::index_format

// The paged B+tree behind IndexFile; the file format is described in index_file.h.
#include "engine/index_file.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <utility>

#include "engine/crc32.h"

namespace vm::engine {
namespace {

constexpr int kPage = IndexFile::kPageSize;
constexpr uint8_t kMagic[8] = {0x56, 0x4D, 0x49, 0x58, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint16_t kFormatVersion = 1;
constexpr int kMaxLevels = 32;
constexpr size_t kWriteBatchPages = 32;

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

uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t Load64(const uint8_t* p) { return uint64_t{Load32(p)} | uint64_t{Load32(p + 4)} << 32; }
void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Store64(uint8_t* p, uint64_t v) {
  Store32(p, static_cast<uint32_t>(v));
  Store32(p + 4, static_cast<uint32_t>(v >> 32));
}

uint32_t HeaderChecksum(const uint8_t* header) { return Crc32(0, header, kHdrChecksum); }

uint32_t PageChecksum(uint32_t page_no, const uint8_t* page) {
  // The page number, the first 12 bytes, four zero bytes in place of the checksum, the rest.
  uint8_t head[4 + kPgSlots];
  Store32(head, page_no);
  std::memcpy(head + 4, page, kPgChecksum);
  std::memset(head + 4 + kPgChecksum, 0, 4);
  const uint32_t crc = Crc32(0, head, sizeof head);
  return Crc32(crc, page + kPgSlots, kPage - kPgSlots);
}

void SealPage(uint32_t page_no, uint8_t* page) {
  Store32(page + kPgChecksum, PageChecksum(page_no, page));
}

int LeafCapacity(int key_length) { return (kPage - static_cast<int>(kPgSlots)) / (key_length + 4); }
int InnerCapacity(int key_length) {
  return (kPage - static_cast<int>(kPgSlots)) / (key_length + 8);
}

uint64_t LoadBig64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

// Key bytes compared unsigned, eight at a time (keys are short; a call to
// memcmp costs more than the comparison).
int CompareKey(const uint8_t* a, const uint8_t* b, int n) {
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
int CompareEntry(const uint8_t* a_key, uint32_t a_recno, const uint8_t* b_key, uint32_t b_recno,
                 int key_length) {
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
      if (Compare(mid, key, recno) < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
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
  uint8_t* b_;
  int k_;
};

IndexEntry EntryAt(const Node& n, int i, int key_length) {
  return IndexEntry{std::string(reinterpret_cast<const char*>(n.slot(i)), key_length), n.recno(i)};
}

using Found = Result<std::optional<IndexEntry>>;
Found None() { return std::optional<IndexEntry>(); }
Found Some(IndexEntry e) { return std::optional<IndexEntry>(std::move(e)); }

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

void EncodeHeader(const HeaderFields& h, uint8_t* page) {
  std::memset(page, 0, kPage);
  std::memcpy(page, kMagic, sizeof kMagic);
  Store16(page + kHdrVersion, kFormatVersion);
  Store16(page + kHdrPageSize, kPage);
  Store16(page + kHdrKeyLength, static_cast<uint16_t>(h.key_length));
  page[kHdrUnique] = h.unique ? 1 : 0;
  page[kHdrDirty] = h.dirty ? 1 : 0;
  Store32(page + kHdrRoot, h.root);
  Store32(page + kHdrLevels, static_cast<uint32_t>(h.levels));
  Store32(page + kHdrPageCount, h.page_count);
  Store32(page + kHdrFreeHead, h.free_head);
  Store64(page + kHdrEntryCount, h.entry_count);
  Store32(page + kHdrStampRecords, h.stamp.record_count);
  Store64(page + kHdrStampSize, h.stamp.size);
  Store64(page + kHdrStampMtime, static_cast<uint64_t>(h.stamp.mtime_ns));
  page[kHdrExprLength] = static_cast<uint8_t>(h.expression.size());
  std::memcpy(page + kHdrExpr, h.expression.data(), h.expression.size());
  Store32(page + kHdrChecksum, HeaderChecksum(page));
}

// Reads and range-checks a header; on failure `why` says what is wrong.
bool DecodeHeader(const uint8_t* page, HeaderFields* h, std::string* why) {
  if (std::memcmp(page, kMagic, sizeof kMagic) != 0) {
    *why = "not an index file (bad magic)";
    return false;
  }
  if (Load32(page + kHdrChecksum) != HeaderChecksum(page)) {
    *why = "header fails its checksum";
    return false;
  }
  const int version = Load16(page + kHdrVersion);
  if (version != kFormatVersion) {
    *why = "unknown format version " + std::to_string(version);
    return false;
  }
  const int page_size = Load16(page + kHdrPageSize);
  if (page_size != kPage) {
    *why = "page size " + std::to_string(page_size) + " is not " + std::to_string(kPage);
    return false;
  }
  h->key_length = Load16(page + kHdrKeyLength);
  if (h->key_length < 1 || h->key_length > IndexFile::kMaxKeyLength) {
    *why = "key length " + std::to_string(h->key_length) + " out of range";
    return false;
  }
  if (page[kHdrUnique] > 1 || page[kHdrDirty] > 1) {
    *why = "bad unique or dirty flag";
    return false;
  }
  h->unique = page[kHdrUnique] == 1;
  h->dirty = page[kHdrDirty] == 1;
  h->root = Load32(page + kHdrRoot);
  const uint32_t levels = Load32(page + kHdrLevels);
  h->page_count = Load32(page + kHdrPageCount);
  h->free_head = Load32(page + kHdrFreeHead);
  h->entry_count = Load64(page + kHdrEntryCount);
  if (h->page_count < 2) {
    *why = "page count " + std::to_string(h->page_count) + " too small";
    return false;
  }
  if (levels < 1 || levels > kMaxLevels) {
    *why = "level count " + std::to_string(levels) + " out of range";
    return false;
  }
  h->levels = static_cast<int>(levels);
  if (h->root == 0 || h->root >= h->page_count) {
    *why = "root page " + std::to_string(h->root) + " outside the file's " +
           std::to_string(h->page_count) + " pages";
    return false;
  }
  if (h->free_head >= h->page_count) {
    *why = "free list starts past the end of the file";
    return false;
  }
  if (h->entry_count > uint64_t{h->page_count - 1} * LeafCapacity(h->key_length)) {
    *why = "entry count " + std::to_string(h->entry_count) + " cannot fit in the file";
    return false;
  }
  h->stamp.record_count = Load32(page + kHdrStampRecords);
  h->stamp.size = Load64(page + kHdrStampSize);
  h->stamp.mtime_ns = static_cast<int64_t>(Load64(page + kHdrStampMtime));
  h->expression.assign(reinterpret_cast<const char*>(page + kHdrExpr), page[kHdrExprLength]);
  return true;
}

Status CheckBuildArguments(const std::string& expression, int key_length) {
  if (key_length < 1 || key_length > IndexFile::kMaxKeyLength) {
    return Status::InvalidArgument("index key length " + std::to_string(key_length) +
                                   " is outside 1.." + std::to_string(IndexFile::kMaxKeyLength));
  }
  if (expression.size() > IndexFile::kMaxExpressionLength) {
    return Status::InvalidArgument("index key expression longer than " +
                                   std::to_string(IndexFile::kMaxExpressionLength) + " bytes");
  }
  return Status::OK();
}

// Collects consecutive pages and writes them in batches.
class PageWriter {
 public:
  explicit PageWriter(File& file) : file_(file) {}
  Status Add(uint32_t page_no, const uint8_t* page) {
    if (!buffer_.empty() && page_no != first_ + buffer_.size() / kPage) {
      VM_RETURN_IF_ERROR(Flush());
    }
    if (buffer_.empty()) first_ = page_no;
    buffer_.insert(buffer_.end(), page, page + kPage);
    if (buffer_.size() >= kWriteBatchPages * kPage) return Flush();
    return Status::OK();
  }
  Status Flush() {
    if (buffer_.empty()) return Status::OK();
    Status s = file_.WriteAt(uint64_t{first_} * kPage,
                             reinterpret_cast<const char*>(buffer_.data()), buffer_.size());
    buffer_.clear();
    return s;
  }

 private:
  File& file_;
  uint32_t first_ = 0;
  std::vector<uint8_t> buffer_;
};

// Writes sorted, duplicate-free entries bottom-up: leaves left to right with
// the entries shared out evenly (so every leaf is at least half full), then
// each upper level over the one below, the root last; then the header.
template <class KeyAt, class RecnoAt>
Status WriteTree(File& file, HeaderFields header, uint64_t n, KeyAt key_at, RecnoAt recno_at) {
  const int k = header.key_length;
  const size_t sep_size = static_cast<size_t>(k) + 4;
  const uint64_t leaf_cap = LeafCapacity(k);
  const uint64_t inner_cap = InnerCapacity(k);

  const uint64_t leaves = n == 0 ? 1 : (n + leaf_cap - 1) / leaf_cap;
  uint64_t total_pages = 1 + leaves;
  for (uint64_t c = leaves; c > 1;) {
    c = (c + inner_cap - 1) / inner_cap;
    total_pages += c;
  }
  if (total_pages > UINT32_MAX) {
    return Status::InvalidArgument("too many entries for one index file");
  }

  PageWriter writer(file);
  std::vector<uint8_t> page(kPage);
  Node node(page.data(), k);
  uint32_t page_no = 1;

  // Lowest entry of each page of the level just written: its separator above.
  std::vector<uint8_t> seps;
  seps.reserve(leaves * sep_size);
  uint64_t next_entry = 0;
  for (uint64_t j = 0; j < leaves; ++j) {
    const int count = static_cast<int>(n / leaves + (j < n % leaves ? 1 : 0));
    node.Init(kKindLeaf, 0);
    node.set_count(count);
    node.set_prev(j > 0 ? page_no - 1 : 0);
    node.set_next(j + 1 < leaves ? page_no + 1 : 0);
    for (int i = 0; i < count; ++i, ++next_entry) {
      uint8_t* s = node.slot(i);
      std::memcpy(s, key_at(next_entry), k);
      Store32(s + k, recno_at(next_entry));
    }
    seps.insert(seps.end(), node.slot(0), node.slot(0) + sep_size);
    SealPage(page_no, page.data());
    VM_RETURN_IF_ERROR(writer.Add(page_no, page.data()));
    ++page_no;
  }

  uint64_t children = leaves;
  uint32_t first_child = 1;
  int level = 0;
  std::vector<uint8_t> upper;
  while (children > 1) {
    ++level;
    const uint64_t pages_here = (children + inner_cap - 1) / inner_cap;
    const uint32_t level_first = page_no;
    upper.clear();
    uint64_t child = 0;
    for (uint64_t j = 0; j < pages_here; ++j) {
      const int count =
          static_cast<int>(children / pages_here + (j < children % pages_here ? 1 : 0));
      node.Init(kKindInner, level);
      node.set_count(count);
      for (int i = 0; i < count; ++i, ++child) {
        uint8_t* s = node.slot(i);
        std::memcpy(s, &seps[child * sep_size], sep_size);
        Store32(s + sep_size, static_cast<uint32_t>(first_child + child));
      }
      upper.insert(upper.end(), node.slot(0), node.slot(0) + sep_size);
      SealPage(page_no, page.data());
      VM_RETURN_IF_ERROR(writer.Add(page_no, page.data()));
      ++page_no;
    }
    seps.swap(upper);
    children = pages_here;
    first_child = level_first;
  }
  VM_RETURN_IF_ERROR(writer.Flush());

  header.root = first_child;
  header.levels = level + 1;
  header.page_count = page_no;
  header.free_head = 0;
  header.entry_count = n;
  header.dirty = false;
  EncodeHeader(header, page.data());
  VM_RETURN_IF_ERROR(file.WriteAt(0, reinterpret_cast<const char*>(page.data()), kPage));
  return file.Sync();
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Builds into path + ".tmp" and renames it over `path`; removes the temporary
// file when anything fails, so the old index stays as it was.
template <class KeyAt, class RecnoAt>
Status BuildFile(Env& env, const std::string& path, HeaderFields header, uint64_t n, KeyAt key_at,
                 RecnoAt recno_at) {
  const std::string tmp = path + ".tmp";
  Status s;
  {
    Result<std::unique_ptr<File>> file = env.Open(tmp, OpenMode::kCreateTruncate);
    if (!file.ok()) return file.status();
    s = WriteTree(**file, std::move(header), n, key_at, recno_at);
  }
  if (s.ok()) s = env.Rename(tmp, path);
  if (!s.ok()) {
    if (env.Exists(tmp)) (void)env.Remove(tmp);  // cleanup: the build's error is reported
    return s;
  }
  return env.SyncDir(DirectoryOf(path));
}

}  // namespace

// One inner page on the way down; its bytes are fetched again when an update
// must change it.
struct IndexFile::PathStep {
  uint32_t page_no;
  int child;  // which child of this page the path went down
};

struct IndexFile::CheckState {
  std::vector<bool> seen;      // page reached already (tree or free list)
  uint64_t entries = 0;        // leaf entries so far
  uint32_t prev_leaf = 0;      // last leaf visited, in key order
  uint32_t expected_next = 0;  // that leaf's next link
  std::vector<uint8_t> last;   // its last entry (key, recno)
};

// Changed pages are written out (best effort: the file keeps its dirty mark
// until a Commit, so a failure here only means a rebuild at the next open).
IndexFile::~IndexFile() {
  if (file_ != nullptr && !read_only_) (void)WriteBackAll();
}

Status IndexFile::Corrupt(const std::string& detail) const {
  return Status::CorruptIndex("index file corrupted: " + path_ + ": " + detail).WithPath(path_);
}

Status IndexFile::CheckKeyLength(std::string_view key) const {
  if (key.size() != static_cast<size_t>(key_length_)) {
    return Status::InvalidArgument("index key of " + std::to_string(key.size()) +
                                   " bytes for an index of key length " +
                                   std::to_string(key_length_));
  }
  return Status::OK();
}

Status IndexFile::Build(Env& env, const std::string& path, const std::string& expression,
                        int key_length, bool unique, std::vector<IndexEntry> entries,
                        const TableStamp& stamp) {
  VM_RETURN_IF_ERROR(CheckBuildArguments(expression, key_length));
  for (const IndexEntry& e : entries) {
    if (e.key.size() != static_cast<size_t>(key_length)) {
      return Status::InvalidArgument("index key of " + std::to_string(e.key.size()) +
                                     " bytes for an index of key length " +
                                     std::to_string(key_length));
    }
  }
  std::sort(entries.begin(), entries.end(), [](const IndexEntry& a, const IndexEntry& b) {
    const int c = a.key.compare(b.key);  // char_traits<char> compares bytes unsigned
    return c < 0 || (c == 0 && a.recno < b.recno);
  });
  // Sorted by (key, recno): the first of a run of equal keys has the lowest recno.
  size_t kept = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (kept > 0 && entries[kept - 1].key == entries[i].key &&
        (unique || entries[kept - 1].recno == entries[i].recno)) {
      continue;
    }
    if (kept != i) entries[kept] = std::move(entries[i]);
    ++kept;
  }
  entries.resize(kept);

  HeaderFields header;
  header.expression = expression;
  header.key_length = key_length;
  header.unique = unique;
  header.stamp = stamp;
  return BuildFile(
      env, path, std::move(header), kept,
      [&](uint64_t i) { return reinterpret_cast<const uint8_t*>(entries[i].key.data()); },
      [&](uint64_t i) { return entries[i].recno; });
}

Status IndexFile::BuildFlat(Env& env, const std::string& path, const std::string& expression,
                            int key_length, bool unique, std::string_view keys,
                            std::span<const uint32_t> recnos, const TableStamp& stamp) {
  VM_RETURN_IF_ERROR(CheckBuildArguments(expression, key_length));
  const size_t k = static_cast<size_t>(key_length);
  if (keys.size() % k != 0) {
    return Status::InvalidArgument("key buffer of " + std::to_string(keys.size()) +
                                   " bytes is not a whole number of " + std::to_string(k) +
                                   "-byte keys");
  }
  const size_t n = keys.size() / k;
  if (!recnos.empty() && recnos.size() != n) {
    return Status::InvalidArgument(std::to_string(recnos.size()) + " record numbers for " +
                                   std::to_string(n) + " keys");
  }
  if (n >= UINT32_MAX) return Status::InvalidArgument("too many entries for one index file");
  const uint8_t* key_bytes = reinterpret_cast<const uint8_t*>(keys.data());
  auto recno_of = [&](uint32_t i) { return recnos.empty() ? i + 1 : recnos[i]; };

  // perm lists entry numbers; it ends sorted by (key, recno). Start in recno
  // order, then stable radix passes from the last key byte to the first.
  std::vector<uint32_t> perm(n);
  std::iota(perm.begin(), perm.end(), 0u);
  if (!std::is_sorted(recnos.begin(), recnos.end())) {
    std::stable_sort(perm.begin(), perm.end(),
                     [&](uint32_t a, uint32_t b) { return recnos[a] < recnos[b]; });
  }
  if (n > 1) {
    std::vector<uint32_t> sorted(n);
    std::vector<uint8_t> column(n);  // byte d of every key, read sequentially
    for (size_t d = k; d-- > 0;) {
      size_t counts[256] = {};
      for (size_t i = 0; i < n; ++i) {
        column[i] = key_bytes[i * k + d];
        ++counts[column[i]];
      }
      if (counts[column[0]] == n) continue;  // every key has the same byte here
      size_t pos[256];
      size_t sum = 0;
      for (int b = 0; b < 256; ++b) {
        pos[b] = sum;
        sum += counts[b];
      }
      for (size_t i = 0; i < n; ++i) {
        const uint32_t e = perm[i];
        sorted[pos[column[e]]++] = e;
      }
      perm.swap(sorted);
    }
  }
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t e = perm[i];
    if (kept > 0) {
      const uint32_t p = perm[kept - 1];
      if (std::memcmp(key_bytes + p * k, key_bytes + e * k, k) == 0 &&
          (unique || recno_of(p) == recno_of(e))) {
        continue;
      }
    }
    perm[kept++] = e;
  }

  HeaderFields header;
  header.expression = expression;
  header.key_length = key_length;
  header.unique = unique;
  header.stamp = stamp;
  return BuildFile(
      env, path, std::move(header), kept, [&](uint64_t i) { return key_bytes + perm[i] * k; },
      [&](uint64_t i) { return recno_of(perm[i]); });
}

Result<std::unique_ptr<IndexFile>> IndexFile::Open(Env& env, const std::string& path) {
  bool read_only = false;
  Result<std::unique_ptr<File>> file = env.Open(path, OpenMode::kReadWrite);
  if (!file.ok()) {
    if (file.status().code() == Status::Code::kNotFound) return file.status();
    Result<std::unique_ptr<File>> reader = env.Open(path, OpenMode::kReadOnly);
    if (!reader.ok()) return file.status();
    file = std::move(reader);
    read_only = true;
  }
  std::unique_ptr<IndexFile> ix(new IndexFile());
  ix->file_ = std::move(*file);
  ix->path_ = path;
  ix->read_only_ = read_only;

  Result<uint64_t> size = ix->file_->Size();
  if (!size.ok()) return size.status();
  Page header(kPage);
  size_t got = 0;
  VM_RETURN_IF_ERROR(ix->file_->ReadAt(0, kPage, reinterpret_cast<char*>(header.data()), &got));
  if (got < static_cast<size_t>(kPage)) {
    return ix->Corrupt("file of " + std::to_string(got) + " bytes is too short to be an index");
  }
  HeaderFields h;
  std::string why;
  if (!DecodeHeader(header.data(), &h, &why)) return ix->Corrupt(why);
  if (*size < uint64_t{h.page_count} * kPage) {
    return ix->Corrupt("file of " + std::to_string(*size) + " bytes is shorter than its " +
                       std::to_string(h.page_count) + " pages (truncated)");
  }
  ix->expression_ = std::move(h.expression);
  ix->key_length_ = h.key_length;
  ix->unique_ = h.unique;
  ix->dirty_ = h.dirty;
  ix->found_dirty_ = h.dirty;
  ix->stamp_ = h.stamp;
  ix->root_ = h.root;
  ix->levels_ = h.levels;
  ix->page_count_ = h.page_count;
  ix->free_head_ = h.free_head;
  ix->entry_count_ = h.entry_count;
  ix->leaf_capacity_ = LeafCapacity(h.key_length);
  ix->inner_capacity_ = InnerCapacity(h.key_length);
  ix->Mark();
  return ix;
}

Status IndexFile::Restamp(Env& env, const std::string& path, const TableStamp& stamp) {
  Result<std::unique_ptr<IndexFile>> ix = Open(env, path);
  if (!ix.ok()) return ix.status();
  return (*ix)->Commit(stamp);  // refused when the file is dirty
}

// ---- Pages ----

Status IndexFile::WriteFrame(Frame& f) {
  assert(dirty_);  // REQUIRES: the dirty mark is on disk before any page changes
  SealPage(f.page_no, f.bytes.get());
  VM_RETURN_IF_ERROR(file_->WriteAt(uint64_t{f.page_no} * kPage,
                                    reinterpret_cast<const char*>(f.bytes.get()), kPage));
  f.dirty = false;
  return Status::OK();
}

// Picks a frame to reuse by the clock rule (a frame used since the hand last
// passed gets one more round) and empties it, writing its page first when it
// changed. A changed page that cannot be written stays cached (and the file
// stays marked dirty), so what this object reads remains whole.
Status IndexFile::Evict(uint32_t* frame) {
  for (size_t turns = 0;; ++turns) {
    if (clock_hand_ >= frames_.size()) clock_hand_ = 0;
    const uint32_t i = clock_hand_++;
    Frame& f = frames_[i];
    if (f.page_no == 0) continue;
    if (f.referenced && turns < 2 * frames_.size()) {
      f.referenced = false;
      continue;
    }
    if (f.dirty) VM_RETURN_IF_ERROR(WriteFrame(f));
    frame_of_[f.page_no] = 0;
    f.page_no = 0;
    f.referenced = false;
    *frame = i;
    return Status::OK();
  }
}

// A frame for `page_no` (not cached yet); its bytes are the caller's to fill.
Status IndexFile::TakeFrame(uint32_t page_no, uint32_t* frame) {
  uint32_t i = 0;
  if (frames_in_use_ >= cache_limit_) {
    VM_RETURN_IF_ERROR(Evict(&i));
  } else if (!spare_frames_.empty()) {
    i = spare_frames_.back();
    spare_frames_.pop_back();
    ++frames_in_use_;
  } else {
    i = static_cast<uint32_t>(frames_.size());
    frames_.emplace_back();
    ++frames_in_use_;
  }
  Frame& f = frames_[i];
  if (!f.bytes) f.bytes = std::make_unique<uint8_t[]>(kPage);
  f.page_no = page_no;
  f.dirty = false;
  f.referenced = true;
  if (frame_of_.size() <= page_no) frame_of_.resize(std::max<size_t>(page_no + 1, page_count_), 0);
  frame_of_[page_no] = i + 1;
  *frame = i;
  return Status::OK();
}

void IndexFile::DropFrame(uint32_t i) {
  Frame& f = frames_[i];
  frame_of_[f.page_no] = 0;
  f.page_no = 0;
  f.dirty = false;
  spare_frames_.push_back(i);
  --frames_in_use_;
}

Status IndexFile::FetchPage(uint32_t page_no, uint8_t** bytes) {
  if (page_no == 0 || page_no >= page_count_) {
    return Corrupt("page number " + std::to_string(page_no) + " outside the file's " +
                   std::to_string(page_count_) + " pages");
  }
  if (page_no < frame_of_.size() && frame_of_[page_no] != 0) {
    Frame& f = frames_[frame_of_[page_no] - 1];
    f.referenced = true;
    *bytes = f.bytes.get();
    return Status::OK();
  }
  uint32_t i = 0;
  VM_RETURN_IF_ERROR(TakeFrame(page_no, &i));
  uint8_t* b = frames_[i].bytes.get();
  size_t got = 0;
  Status s = file_->ReadAt(uint64_t{page_no} * kPage, kPage, reinterpret_cast<char*>(b), &got);
  if (s.ok() && got != static_cast<size_t>(kPage)) {
    s = Corrupt("page " + std::to_string(page_no) + " is cut short (file truncated)");
  }
  // Verified once, here: a cached page is not checked again.
  if (s.ok() && Load32(b + kPgChecksum) != PageChecksum(page_no, b)) {
    s = Corrupt("page " + std::to_string(page_no) + " fails its checksum");
  }
  if (!s.ok()) {
    DropFrame(i);
    return s;
  }
  *bytes = b;
  return Status::OK();
}

Status IndexFile::FetchNode(uint32_t page_no, int level, bool may_be_empty, uint8_t** bytes) {
  VM_RETURN_IF_ERROR(FetchPage(page_no, bytes));
  const Node n(*bytes, key_length_);
  auto where = [page_no] { return "page " + std::to_string(page_no); };
  const uint8_t kind = level == 0 ? kKindLeaf : kKindInner;
  if (n.kind() != kind || n.level() != level) {
    return Corrupt(
        where() + " (kind " + std::to_string(n.kind()) + ", level " + std::to_string(n.level()) +
        ") is not " +
        (level == 0 ? std::string("a leaf") : "an inner page at level " + std::to_string(level)));
  }
  const int capacity = level == 0 ? leaf_capacity_ : inner_capacity_;
  if (n.count() > capacity) {
    return Corrupt(where() + " holds " + std::to_string(n.count()) + " slots; " +
                   std::to_string(capacity) + " fit");
  }
  if (n.count() == 0 && !may_be_empty) return Corrupt(where() + " is empty");
  if (level == 0 && (n.prev() >= page_count_ || n.next() >= page_count_ || n.prev() == page_no ||
                     n.next() == page_no)) {
    return Corrupt(where() + " links to a page outside the file or to itself");
  }
  return Status::OK();
}

Status IndexFile::ReadPage(uint32_t page_no, Page* page) {
  uint8_t* b = nullptr;
  VM_RETURN_IF_ERROR(FetchPage(page_no, &b));
  page->assign(b, b + kPage);
  return Status::OK();
}

Status IndexFile::LoadNode(uint32_t page_no, int level, bool may_be_empty, Page* page) {
  uint8_t* b = nullptr;
  VM_RETURN_IF_ERROR(FetchNode(page_no, level, may_be_empty, &b));
  page->assign(b, b + kPage);
  return Status::OK();
}

Status IndexFile::WritePage(uint32_t page_no, const Page& page) {
  uint32_t i = 0;
  if (page_no < frame_of_.size() && frame_of_[page_no] != 0) {
    i = frame_of_[page_no] - 1;
    frames_[i].referenced = true;
  } else {
    VM_RETURN_IF_ERROR(TakeFrame(page_no, &i));
  }
  std::memcpy(frames_[i].bytes.get(), page.data(), kPage);
  frames_[i].dirty = true;
  place_ = Place{};
  return Status::OK();
}

void IndexFile::MarkDirty(uint32_t page_no) {
  assert(page_no < frame_of_.size() && frame_of_[page_no] != 0);  // REQUIRES: cached
  frames_[frame_of_[page_no] - 1].dirty = true;
  place_ = Place{};
}

// Writes every changed page, in page order, runs of neighbours in one write.
Status IndexFile::WriteBackAll() {
  std::vector<uint32_t> dirty;
  for (uint32_t i = 0; i < frames_.size(); ++i) {
    if (frames_[i].page_no != 0 && frames_[i].dirty) dirty.push_back(i);
  }
  if (dirty.empty()) return Status::OK();
  std::sort(dirty.begin(), dirty.end(),
            [this](uint32_t a, uint32_t b) { return frames_[a].page_no < frames_[b].page_no; });
  std::vector<uint8_t> run;
  size_t run_begin = 0;  // index into `dirty` of the run's first page
  auto write_run = [&](size_t run_end) -> Status {
    const uint32_t first = frames_[dirty[run_begin]].page_no;
    VM_RETURN_IF_ERROR(file_->WriteAt(uint64_t{first} * kPage,
                                      reinterpret_cast<const char*>(run.data()), run.size()));
    for (size_t k = run_begin; k < run_end; ++k) frames_[dirty[k]].dirty = false;
    run.clear();
    run_begin = run_end;
    return Status::OK();
  };
  for (size_t k = 0; k < dirty.size(); ++k) {
    Frame& f = frames_[dirty[k]];
    if (k > run_begin &&
        (f.page_no != frames_[dirty[k - 1]].page_no + 1 || k - run_begin >= kWriteBatchPages)) {
      VM_RETURN_IF_ERROR(write_run(k));
    }
    SealPage(f.page_no, f.bytes.get());
    run.insert(run.end(), f.bytes.get(), f.bytes.get() + kPage);
  }
  return write_run(dirty.size());
}

Status IndexFile::SetCachePages(size_t pages) {
  cache_limit_ = std::max(pages, kMinCachePages);
  while (frames_in_use_ > cache_limit_) {
    uint32_t i = 0;
    VM_RETURN_IF_ERROR(Evict(&i));
    frames_[i].bytes.reset();
    spare_frames_.push_back(i);
    --frames_in_use_;
  }
  return Status::OK();
}

Status IndexFile::AllocPage(uint32_t* page_no) {
  if (free_head_ != 0) {
    uint8_t* page = nullptr;
    VM_RETURN_IF_ERROR(FetchPage(free_head_, &page));
    const uint32_t next = Load32(page + kPgNext);
    if (page[kPgKind] != kKindFree || next >= page_count_) {
      return Corrupt("free list reaches page " + std::to_string(free_head_) +
                     ", which is not a free page");
    }
    *page_no = free_head_;
    free_head_ = next;
    return Status::OK();
  }
  if (page_count_ == UINT32_MAX) return Status::Overflow("index file has no page numbers left");
  *page_no = page_count_++;
  return Status::OK();
}

Status IndexFile::FreePage(uint32_t page_no) {
  Page page(kPage, 0);
  page[kPgKind] = kKindFree;
  Store32(page.data() + kPgNext, free_head_);
  VM_RETURN_IF_ERROR(WritePage(page_no, page));
  free_head_ = page_no;
  return Status::OK();
}

Status IndexFile::WriteHeader(bool dirty) {
  HeaderFields h;
  h.expression = expression_;
  h.key_length = key_length_;
  h.unique = unique_;
  h.dirty = dirty;
  h.root = root_;
  h.levels = levels_;
  h.page_count = page_count_;
  h.free_head = free_head_;
  h.entry_count = entry_count_;
  h.stamp = stamp_;
  Page page(kPage);
  EncodeHeader(h, page.data());
  return file_->WriteAt(0, reinterpret_cast<const char*>(page.data()), kPage);
}

Status IndexFile::RefuseUpdate() const {
  if (read_only_) {
    return Status::IOError("index file is open for reading only: " + path_, EACCES).WithPath(path_);
  }
  if (found_dirty_) return Corrupt("an update was never committed; the index must be rebuilt");
  if (broken_) return Corrupt("an earlier update did not complete; the index must be rebuilt");
  return Status::OK();
}

Status IndexFile::BeginUpdate() {
  VM_RETURN_IF_ERROR(RefuseUpdate());
  if (dirty_) return Status::OK();
  VM_RETURN_IF_ERROR(WriteHeader(true));
  VM_RETURN_IF_ERROR(file_->Sync());
  dirty_ = true;
  return Status::OK();
}

Status IndexFile::Commit(const TableStamp& stamp) {
  VM_RETURN_IF_ERROR(RefuseUpdate());
  // Pages first: the clean mark must never reach the disk ahead of them. A
  // page whose write fails stays changed in the cache, so a later Commit
  // writes it again.
  VM_RETURN_IF_ERROR(WriteBackAll());
  VM_RETURN_IF_ERROR(file_->Sync());
  const TableStamp old = stamp_;
  stamp_ = stamp;
  Status s = WriteHeader(false);
  if (s.ok()) s = file_->Sync();
  if (!s.ok()) {
    stamp_ = old;
    return s;
  }
  dirty_ = false;
  return Status::OK();
}

// ---- Search ----

Status IndexFile::Descend(const uint8_t* key, uint32_t recno, std::vector<PathStep>* path,
                          uint32_t* leaf_no, uint8_t** leaf) {
  uint32_t page_no = root_;
  for (int level = levels_ - 1; level > 0; --level) {
    uint8_t* page = nullptr;
    VM_RETURN_IF_ERROR(FetchNode(page_no, level, false, &page));
    const Node n(page, key_length_);
    const int c = n.ChildFor(key, recno);
    if (path != nullptr) path->push_back(PathStep{page_no, c});
    page_no = n.child(c);
  }
  VM_RETURN_IF_ERROR(FetchNode(page_no, 0, levels_ == 1, leaf));
  *leaf_no = page_no;
  return Status::OK();
}

Found IndexFile::FirstOfNextLeaf(uint32_t leaf_no, uint32_t next_no, const uint8_t* key,
                                 uint32_t recno, bool strict) {
  if (next_no == 0) return None();
  uint8_t* page = nullptr;
  VM_RETURN_IF_ERROR(FetchNode(next_no, 0, false, &page));
  const Node n(page, key_length_);
  const int c = n.Compare(0, key, recno);
  if (n.prev() != leaf_no || c < 0 || (strict && c == 0)) {
    return Corrupt("leaf " + std::to_string(next_no) + " does not follow leaf " +
                   std::to_string(leaf_no) + " in order");
  }
  place_ = Place{next_no, 0};
  return Some(EntryAt(n, 0, key_length_));
}

Found IndexFile::LastOfPrevLeaf(uint32_t leaf_no, uint32_t prev_no, const uint8_t* key,
                                uint32_t recno) {
  if (prev_no == 0) return None();
  uint8_t* page = nullptr;
  VM_RETURN_IF_ERROR(FetchNode(prev_no, 0, false, &page));
  const Node n(page, key_length_);
  const int last = n.count() - 1;
  if (n.next() != leaf_no || n.Compare(last, key, recno) >= 0) {
    return Corrupt("leaf " + std::to_string(prev_no) + " does not precede leaf " +
                   std::to_string(leaf_no) + " in order");
  }
  place_ = Place{prev_no, last};
  return Some(EntryAt(n, last, key_length_));
}

Found IndexFile::LowerBound(const uint8_t* key, uint32_t recno) {
  uint8_t* leaf = nullptr;
  uint32_t leaf_no = 0;
  VM_RETURN_IF_ERROR(Descend(key, recno, nullptr, &leaf_no, &leaf));
  const Node n(leaf, key_length_);
  const int pos = n.LowerBound(key, recno);
  if (pos < n.count()) {
    place_ = Place{leaf_no, pos};
    return Some(EntryAt(n, pos, key_length_));
  }
  return FirstOfNextLeaf(leaf_no, n.next(), key, recno, false);
}

Found IndexFile::Extreme(bool last) {
  uint32_t page_no = root_;
  uint8_t* page = nullptr;
  for (int level = levels_ - 1; level > 0; --level) {
    VM_RETURN_IF_ERROR(FetchNode(page_no, level, false, &page));
    const Node n(page, key_length_);
    page_no = n.child(last ? n.count() - 1 : 0);
  }
  VM_RETURN_IF_ERROR(FetchNode(page_no, 0, levels_ == 1, &page));
  const Node n(page, key_length_);
  if (n.count() == 0) return None();
  const int slot = last ? n.count() - 1 : 0;
  place_ = Place{page_no, slot};
  return Some(EntryAt(n, slot, key_length_));
}

Found IndexFile::SeekGE(std::string_view key) {
  // Zero bytes after a short key make it the least key with that beginning.
  std::array<uint8_t, kMaxKeyLength> target{};
  std::memcpy(target.data(), key.data(), std::min(key.size(), static_cast<size_t>(key_length_)));
  return LowerBound(target.data(), 0);
}

Found IndexFile::First() { return Extreme(false); }
Found IndexFile::Last() { return Extreme(true); }
Found IndexFile::Next(const IndexEntry& e) { return Step(e, true); }
Found IndexFile::Prev(const IndexEntry& e) { return Step(e, false); }

static std::string OutOfOrder(uint32_t leaf_no) {
  return "entries of leaf " + std::to_string(leaf_no) + " are out of order";
}

// The entry after (forward) or before `e`. When `e` is the entry returned
// last, its leaf is still cached as a rule and the step needs no search.
Found IndexFile::Step(const IndexEntry& e, bool forward) {
  VM_RETURN_IF_ERROR(CheckKeyLength(e.key));
  const uint8_t* key = reinterpret_cast<const uint8_t*>(e.key.data());
  uint8_t* leaf = nullptr;
  uint32_t leaf_no = place_.leaf;
  int pos = -1;  // e's slot in `leaf` when known
  if (leaf_no != 0) {
    VM_RETURN_IF_ERROR(FetchNode(leaf_no, 0, levels_ == 1, &leaf));
    const Node n(leaf, key_length_);
    if (place_.slot < n.count() && n.Compare(place_.slot, key, e.recno) == 0) pos = place_.slot;
  }
  if (pos < 0) VM_RETURN_IF_ERROR(Descend(key, e.recno, nullptr, &leaf_no, &leaf));
  const Node n(leaf, key_length_);
  if (forward) {
    const int after = pos >= 0 ? pos + 1 : n.UpperBound(key, e.recno);
    if (after < n.count()) {
      // A step must move on: a leaf whose entries are out of order is damaged.
      if (n.Compare(after, key, e.recno) <= 0) return Corrupt(OutOfOrder(leaf_no));
      place_ = Place{leaf_no, after};
      return Some(EntryAt(n, after, key_length_));
    }
    return FirstOfNextLeaf(leaf_no, n.next(), key, e.recno, true);
  }
  const int at = pos >= 0 ? pos : n.LowerBound(key, e.recno);
  if (at > 0) {
    if (n.Compare(at - 1, key, e.recno) >= 0) return Corrupt(OutOfOrder(leaf_no));
    place_ = Place{leaf_no, at - 1};
    return Some(EntryAt(n, at - 1, key_length_));
  }
  return LastOfPrevLeaf(leaf_no, n.prev(), key, e.recno);
}

// ---- Updates ----

Status IndexFile::Insert(const IndexEntry& e) {
  VM_RETURN_IF_ERROR(CheckKeyLength(e.key));
  VM_RETURN_IF_ERROR(BeginUpdate());
  Status s = InsertEntry(e);
  place_ = Place{};
  if (!s.ok()) broken_ = true;
  return s;
}

Status IndexFile::Erase(const IndexEntry& e) {
  VM_RETURN_IF_ERROR(CheckKeyLength(e.key));
  VM_RETURN_IF_ERROR(BeginUpdate());
  Status s = EraseEntry(e);
  place_ = Place{};
  if (!s.ok()) broken_ = true;
  return s;
}

// Puts `e` at `pos` of the leaf that the descent along `path` reached.
Status IndexFile::PutInLeaf(std::vector<PathStep>& path, uint32_t leaf_no, uint8_t* leaf, int pos,
                            const IndexEntry& e) {
  std::array<uint8_t, kMaxKeyLength + 8> slot{};
  std::memcpy(slot.data(), e.key.data(), key_length_);
  Store32(slot.data() + key_length_, e.recno);
  Node n(leaf, key_length_);
  if (n.count() < leaf_capacity_) {
    // Room in the leaf: changed where it is cached.
    n.InsertSlot(pos, slot.data());
    MarkDirty(leaf_no);
  } else {
    Page page(leaf, leaf + kPage);
    VM_RETURN_IF_ERROR(InsertAt(path, leaf_no, page, pos, slot.data()));
  }
  ++entry_count_;
  return Status::OK();
}

Status IndexFile::InsertEntry(const IndexEntry& e) {
  const uint8_t* key = reinterpret_cast<const uint8_t*>(e.key.data());
  std::vector<PathStep> path;
  path.reserve(levels_);
  uint8_t* leaf = nullptr;
  uint32_t leaf_no = 0;
  if (unique_) {
    // One descent to where the key's pair is or would go. When that place
    // has an entry after it in the same leaf, the leaf is the right one for
    // (key, e.recno) too: its entries bound the new one on both sides.
    VM_RETURN_IF_ERROR(Descend(key, 0, &path, &leaf_no, &leaf));
    Node n(leaf, key_length_);
    const int pos = n.LowerBound(key, 0);
    if (pos < n.count()) {
      if (CompareKey(n.slot(pos), key, key_length_) != 0) {
        return PutInLeaf(path, leaf_no, leaf, pos, e);
      }
      if (n.recno(pos) <= e.recno) return Status::OK();
      if (pos > 0) {
        // The lower record number takes the same place in the order.
        Store32(n.slot(pos) + key_length_, e.recno);
        MarkDirty(leaf_no);
        return Status::OK();
      }
    }
    // The key's pair begins this leaf or the next one: erase it, then insert.
    Found found = LowerBound(key, 0);
    if (!found.ok()) return found.status();
    const std::optional<IndexEntry>& current = found.value();
    if (current.has_value() && current->key == e.key) {
      if (current->recno <= e.recno) return Status::OK();
      VM_RETURN_IF_ERROR(EraseEntry(*current));  // the lower record number takes its place
    }
    path.clear();
  }
  VM_RETURN_IF_ERROR(Descend(key, e.recno, &path, &leaf_no, &leaf));
  const Node n(leaf, key_length_);
  const int pos = n.LowerBound(key, e.recno);
  if (pos < n.count() && n.Compare(pos, key, e.recno) == 0) return Status::OK();
  return PutInLeaf(path, leaf_no, leaf, pos, e);
}

// Puts `slot` at `pos` of the page; a full page splits in two halves and the
// new right half's separator goes up the path, splitting further as needed.
Status IndexFile::InsertAt(std::vector<PathStep>& path, uint32_t page_no, Page& page, int pos,
                           const uint8_t* slot) {
  const size_t sep_size = static_cast<size_t>(key_length_) + 4;
  std::vector<uint8_t> carry(slot, slot + key_length_ + 8);
  for (;;) {
    Node n(page.data(), key_length_);
    const bool leaf = n.leaf();
    const int capacity = leaf ? leaf_capacity_ : inner_capacity_;
    const size_t stride = n.stride();
    if (n.count() < capacity) {
      n.InsertSlot(pos, carry.data());
      return WritePage(page_no, page);
    }
    // The capacity + 1 slots in order; the lower half stays, the rest moves right.
    std::vector<uint8_t> all((capacity + 1) * stride);
    std::memcpy(all.data(), n.slot(0), pos * stride);
    std::memcpy(all.data() + pos * stride, carry.data(), stride);
    std::memcpy(all.data() + (pos + 1) * stride, n.slot(pos), (capacity - pos) * stride);
    const int left_count = (capacity + 1) / 2;
    const int right_count = capacity + 1 - left_count;

    uint32_t right_no = 0;
    VM_RETURN_IF_ERROR(AllocPage(&right_no));
    Page right(kPage);
    Node r(right.data(), key_length_);
    r.Init(n.kind(), n.level());
    r.Append(all.data() + left_count * stride, right_count);
    n.Truncate(0);
    n.Append(all.data(), left_count);
    if (leaf) {
      r.set_prev(page_no);
      r.set_next(n.next());
      n.set_next(right_no);
      if (r.next() != 0) {
        Page after;
        VM_RETURN_IF_ERROR(LoadNode(r.next(), 0, false, &after));
        Node(after.data(), key_length_).set_prev(right_no);
        VM_RETURN_IF_ERROR(WritePage(r.next(), after));
      }
    }
    VM_RETURN_IF_ERROR(WritePage(right_no, right));
    VM_RETURN_IF_ERROR(WritePage(page_no, page));

    std::vector<uint8_t> sep(key_length_ + 8);
    std::memcpy(sep.data(), r.slot(0), sep_size);
    Store32(sep.data() + sep_size, right_no);
    if (path.empty()) {
      // The root split: a new root holds the two halves.
      if (levels_ >= kMaxLevels)
        return Corrupt("tree grew past " + std::to_string(kMaxLevels) + " levels");
      uint32_t root_no = 0;
      VM_RETURN_IF_ERROR(AllocPage(&root_no));
      Page root(kPage);
      Node t(root.data(), key_length_);
      t.Init(kKindInner, n.level() + 1);
      std::vector<uint8_t> first(key_length_ + 8);
      std::memcpy(first.data(), n.slot(0), sep_size);
      Store32(first.data() + sep_size, page_no);
      t.Append(first.data(), 1);
      t.Append(sep.data(), 1);
      VM_RETURN_IF_ERROR(WritePage(root_no, root));
      root_ = root_no;
      ++levels_;
      return Status::OK();
    }
    // The parent has not changed since the descent: only this level's pages were written.
    const int parent_level = n.level() + 1;
    const PathStep up = path.back();
    path.pop_back();
    pos = up.child + 1;
    page_no = up.page_no;
    VM_RETURN_IF_ERROR(LoadNode(page_no, parent_level, false, &page));
    carry = std::move(sep);
  }
}

Status IndexFile::EraseEntry(const IndexEntry& e) {
  const uint8_t* key = reinterpret_cast<const uint8_t*>(e.key.data());
  std::vector<PathStep> path;
  path.reserve(levels_);
  uint8_t* leaf = nullptr;
  uint32_t leaf_no = 0;
  VM_RETURN_IF_ERROR(Descend(key, e.recno, &path, &leaf_no, &leaf));
  Node n(leaf, key_length_);
  const int pos = n.LowerBound(key, e.recno);
  if (pos >= n.count() || n.Compare(pos, key, e.recno) != 0) return Status::OK();
  --entry_count_;
  if (path.empty() || n.count() - 1 >= leaf_capacity_ / 2) {
    // The leaf stays at least half full (or is the root): changed where it is cached.
    n.RemoveSlot(pos);
    MarkDirty(leaf_no);
    return Status::OK();
  }
  Page page(leaf, leaf + kPage);
  Node(page.data(), key_length_).RemoveSlot(pos);
  return Rebalance(path, leaf_no, page);
}

// Writes a page that lost a slot. Below half full it borrows a slot from a
// neighbour under the same parent, or merges with it when the neighbour has
// none to spare; a merge takes a slot from the parent, which is then treated
// the same way. An inner root left with one child hands the root to it.
Status IndexFile::Rebalance(std::vector<PathStep>& path, uint32_t page_no, Page& page) {
  const size_t sep_size = static_cast<size_t>(key_length_) + 4;
  for (;;) {
    Node n(page.data(), key_length_);
    const bool leaf = n.leaf();
    if (path.empty()) {
      if (!leaf && n.count() == 1) {
        const uint32_t child = n.child(0);
        VM_RETURN_IF_ERROR(FreePage(page_no));
        root_ = child;
        --levels_;
        return Status::OK();
      }
      return WritePage(page_no, page);
    }
    const int capacity = leaf ? leaf_capacity_ : inner_capacity_;
    const int minimum = capacity / 2;
    if (n.count() >= minimum) return WritePage(page_no, page);

    // The parent as it was at the descent: nothing above this level was written since.
    const PathStep up = path.back();
    Page parent_page;
    VM_RETURN_IF_ERROR(LoadNode(up.page_no, n.level() + 1, false, &parent_page));
    Node parent(parent_page.data(), key_length_);
    const int ci = up.child;
    if (parent.count() < 2) {
      return Corrupt("inner page " + std::to_string(up.page_no) + " has a single child");
    }
    if (ci >= parent.count() || parent.child(ci) != page_no) {
      return Corrupt("inner page " + std::to_string(up.page_no) + " changed under an update");
    }
    const bool sibling_is_left = ci > 0;
    const int si = sibling_is_left ? ci - 1 : ci + 1;
    const uint32_t sibling_no = parent.child(si);
    if (sibling_no == page_no) {
      return Corrupt("inner page " + std::to_string(up.page_no) + " lists page " +
                     std::to_string(page_no) + " twice");
    }
    Page sibling;
    VM_RETURN_IF_ERROR(LoadNode(sibling_no, n.level(), false, &sibling));
    Node s(sibling.data(), key_length_);
    const size_t stride = n.stride();

    if (s.count() > minimum) {
      if (sibling_is_left) {
        // The left neighbour's last slot becomes this page's first.
        std::vector<uint8_t> moved(s.slot(s.count() - 1), s.slot(s.count() - 1) + stride);
        s.RemoveSlot(s.count() - 1);
        // Inner page: the old first child is now bounded by the parent's separator.
        if (!leaf) std::memcpy(n.slot(0), parent.slot(ci), sep_size);
        n.InsertSlot(0, moved.data());
        std::memcpy(parent.slot(ci), moved.data(), sep_size);
      } else {
        // The right neighbour's first slot becomes this page's last.
        std::vector<uint8_t> moved(s.slot(0), s.slot(0) + stride);
        if (!leaf) std::memcpy(moved.data(), parent.slot(si), sep_size);
        n.Append(moved.data(), 1);
        s.RemoveSlot(0);
        std::memcpy(parent.slot(si), s.slot(0), sep_size);
      }
      VM_RETURN_IF_ERROR(WritePage(sibling_no, sibling));
      VM_RETURN_IF_ERROR(WritePage(page_no, page));
      return WritePage(up.page_no, parent_page);
    }

    // Merge the right page of the pair into the left one and free it.
    const uint32_t left_no = sibling_is_left ? sibling_no : page_no;
    const uint32_t right_no = sibling_is_left ? page_no : sibling_no;
    Page& left_page = sibling_is_left ? sibling : page;
    Page& right_page = sibling_is_left ? page : sibling;
    const int right_index = sibling_is_left ? ci : si;
    Node l(left_page.data(), key_length_);
    Node r(right_page.data(), key_length_);
    if (l.count() + r.count() > capacity) {
      return Corrupt("pages " + std::to_string(left_no) + " and " + std::to_string(right_no) +
                     " hold more slots than their counts allow");
    }
    if (!leaf) std::memcpy(r.slot(0), parent.slot(right_index), sep_size);
    l.Append(r.slot(0), r.count());
    if (leaf) {
      l.set_next(r.next());
      if (r.next() != 0) {
        if (r.next() == left_no) {
          return Corrupt("leaf " + std::to_string(right_no) + " links back to its left neighbour");
        }
        Page after;
        VM_RETURN_IF_ERROR(LoadNode(r.next(), 0, false, &after));
        Node(after.data(), key_length_).set_prev(left_no);
        VM_RETURN_IF_ERROR(WritePage(r.next(), after));
      }
    }
    VM_RETURN_IF_ERROR(WritePage(left_no, left_page));
    VM_RETURN_IF_ERROR(FreePage(right_no));
    parent.RemoveSlot(right_index);
    page_no = up.page_no;
    page = std::move(parent_page);
    path.pop_back();
  }
}

// ---- Checker ----

Status IndexFile::CheckSubtree(uint32_t page_no, int level, const uint8_t* low, const uint8_t* high,
                               CheckState& st) {
  const int k = key_length_;
  const std::string where = "page " + std::to_string(page_no);
  if (page_no == 0 || page_no >= page_count_) {
    return Corrupt("child " + std::to_string(page_no) + " outside the file");
  }
  if (st.seen[page_no]) return Corrupt(where + " is reached twice (a cycle or a shared page)");
  st.seen[page_no] = true;
  const bool is_root = page_no == root_ && level == levels_ - 1;
  Page page;
  VM_RETURN_IF_ERROR(LoadNode(page_no, level, is_root && level == 0, &page));
  const Node n(page.data(), k);
  const int count = n.count();
  const int first_ordered = n.leaf() ? 0 : 1;  // an inner page's slot 0 key is unused

  for (int i = first_ordered + 1; i < count; ++i) {
    if (n.Compare(i - 1, n.slot(i), n.recno(i)) >= 0)
      return Corrupt(where + ": slots out of order");
    if (unique_ && n.leaf() && std::memcmp(n.slot(i - 1), n.slot(i), k) == 0) {
      return Corrupt(where + ": a key occurs twice in a unique index");
    }
  }
  for (int i = first_ordered; i < count; ++i) {
    if ((low != nullptr && n.Compare(i, low, Load32(low + k)) < 0) ||
        (high != nullptr && n.Compare(i, high, Load32(high + k)) >= 0)) {
      return Corrupt(where + ": a key lies outside the range its parent gives it");
    }
  }
  const int capacity = n.leaf() ? leaf_capacity_ : inner_capacity_;
  if (!is_root && count < capacity / 2) {
    return Corrupt(where + " holds " + std::to_string(count) + " slots, under half its capacity");
  }
  if (is_root && !n.leaf() && count < 2) return Corrupt(where + ": inner root with one child");

  if (n.leaf()) {
    if (n.prev() != st.prev_leaf || (st.prev_leaf != 0 && st.expected_next != page_no)) {
      return Corrupt(where + ": leaf links do not follow key order");
    }
    if (count > 0 && !st.last.empty()) {
      const int c = n.Compare(0, st.last.data(), Load32(st.last.data() + k));
      if (c <= 0) return Corrupt(where + ": leaves out of order");
      if (unique_ && std::memcmp(n.slot(0), st.last.data(), k) == 0) {
        return Corrupt(where + ": a key occurs twice in a unique index");
      }
    }
    if (count > 0) st.last.assign(n.slot(count - 1), n.slot(count - 1) + k + 4);
    st.entries += count;
    st.prev_leaf = page_no;
    st.expected_next = n.next();
    return Status::OK();
  }
  for (int i = 0; i < count; ++i) {
    const uint8_t* child_low = i == 0 ? low : n.slot(i);
    const uint8_t* child_high = i + 1 < count ? n.slot(i + 1) : high;
    VM_RETURN_IF_ERROR(CheckSubtree(n.child(i), level - 1, child_low, child_high, st));
  }
  return Status::OK();
}

Status IndexFile::Check() {
  CheckState st;
  st.seen.assign(page_count_, false);
  VM_RETURN_IF_ERROR(CheckSubtree(root_, levels_ - 1, nullptr, nullptr, st));
  if (st.expected_next != 0) return Corrupt("the last leaf links to a further page");
  if (st.entries != entry_count_) {
    return Corrupt("header counts " + std::to_string(entry_count_) + " entries, the leaves hold " +
                   std::to_string(st.entries));
  }
  for (uint32_t f = free_head_; f != 0;) {
    if (f >= page_count_) return Corrupt("free list runs past the end of the file");
    if (st.seen[f])
      return Corrupt("free list reaches page " + std::to_string(f) + " twice or in use");
    st.seen[f] = true;
    Page page;
    VM_RETURN_IF_ERROR(ReadPage(f, &page));
    if (page[kPgKind] != kKindFree) {
      return Corrupt("free list reaches page " + std::to_string(f) + ", which is not a free page");
    }
    f = Load32(page.data() + kPgNext);
  }
  for (uint32_t p = 1; p < page_count_; ++p) {
    if (!st.seen[p]) {
      return Corrupt("page " + std::to_string(p) + " is neither in the tree nor on the free list");
    }
  }
  return Status::OK();
}

void ResealIndexImage(std::string& image) {
  uint8_t* bytes = reinterpret_cast<uint8_t*>(image.data());
  if (image.size() >= kHdrChecksum + 4) Store32(bytes + kHdrChecksum, HeaderChecksum(bytes));
  for (size_t p = 1; (p + 1) * kPage <= image.size(); ++p) {
    SealPage(static_cast<uint32_t>(p), bytes + p * kPage);
  }
}

Status IndexFile::Flush() {
  return file_ != nullptr && !read_only_ ? WriteBackAll() : Status::OK();
}

void IndexFile::Mark() {
  mark_ = Marked{root_, page_count_, free_head_, levels_, entry_count_, stamp_, dirty_, broken_};
}

void IndexFile::Undo() {
  for (uint32_t i = 0; i < frames_.size(); ++i) {
    if (frames_[i].page_no != 0) DropFrame(i);
  }
  place_ = Place{};
  root_ = mark_.root;
  page_count_ = mark_.page_count;
  free_head_ = mark_.free_head;
  levels_ = mark_.levels;
  entry_count_ = mark_.entry_count;
  stamp_ = mark_.stamp;
  dirty_ = mark_.dirty;
  broken_ = mark_.broken;
}

}  // namespace vm::engine

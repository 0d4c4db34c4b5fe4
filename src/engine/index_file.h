// IndexFile: an ordered index kept on disk as a paged B+tree of fixed-length keys.
//
// An index maps (key, record number) pairs, ordered by the key's bytes compared
// unsigned and then by record number, to nothing else: the pairs are the index.
// A unique index holds at most one pair per key, the one with the lowest record
// number. A search, a step, an insert or an erase reads and writes only the
// pages on one root-to-leaf path and a few of their neighbours, so each costs
// O(log n) page accesses.
//
// The index file is three parts: the page cache (page_cache.h: pinned page
// handles, write-back, evicted pages written with their changed neighbours),
// this B+tree over it, and the bulk builder (index_builder.h: sorted runs in
// bounded memory, pages filled to a fill factor). The page layout they share
// is in index_page.h.
//
// Page cache. Each open file keeps a bounded cache of pages (kDefaultCachePages;
// a clock sweep picks the page to drop). A page's checksum is verified the
// first time it is read from the file, not again while the file stays open
// (a page dropped from the cache and read again was found good before),
// until Undo forgets the cache. A search of an index larger than the cache
// reads a leaf that is not cached where the file holds it in memory, without
// copying it in (checked the same way when first read). Changed pages stay in
// the cache (write-back) and reach the file when they are evicted, at Commit
// and when the object is destroyed; the dirty mark written and synced by the
// first update (see below) covers them until Commit. Next and Prev remember the
// leaf and slot of the entry they returned last: a step from that entry moves
// within the leaf or to its neighbour without a search from the root. Any
// change to a page forgets that place.
//
// Guarantees:
//   * Bad bytes on disk are reported as Status kCorruption whose message starts
//     with "index file corrupted:", never as a crash, a hang or a huge
//     allocation. Every page carries a checksum, its kind and its level; counts,
//     page numbers and the order of neighbouring leaves are checked when a page
//     is used.
//   * Build writes a complete file beside the old one under a temporary name,
//     syncs it and renames it over the old one: a failed build leaves the old
//     file as it was.
//   * The first update after Open sets the dirty mark in the header and syncs
//     it before any page changes; only Commit clears it, after writing every
//     changed page and syncing them. A file whose update was stopped at any
//     moment (changed pages not yet written, or half written) therefore opens
//     as dirty() and its owner rebuilds it from the table.
//   * After a failed update (I/O error or damage found half-way) the object
//     refuses further updates and Commit, so a half-done change is never
//     marked clean. A file found dirty at Open is refused the same way: its
//     header may be older than its pages, so only a rebuild makes it clean.
//     It can still be read.
//
// File format. Little-endian throughout. The file is a sequence of 4096-byte
// pages; page 0 is the header, every other page is a leaf, an inner page or a
// free page. Page numbers are 32-bit; page 0 is never a tree page, so 0 also
// means "none" in links.
//
// Header (page 0):
//   offset size  meaning
//   0      8     magic 56 4D 49 58 0D 0A 1A 0A ("VMIX", CR LF, ^Z LF)
//   8      2     format version, 1
//   10     2     page size, 4096
//   12     2     key length K, 1..255
//   14     1     unique flag, 0 or 1
//   15     1     dirty flag, 0 or 1 (1: an update began and was not committed)
//   16     4     root page
//   20     4     levels, 1..32 (1: the root is a leaf)
//   24     4     page count, header included; the file holds at least this many pages
//   28     4     head of the free-page list, 0 when empty
//   32     8     entry count
//   40     4     stamp: record count of the table
//   44     4     reserved, 0
//   48     8     stamp: size of the table file in bytes
//   56     8     stamp: modification time of the table file, ns (signed)
//   64     1     length of the key expression, 0..255
//   65     255   key expression text as given, padded with zero bytes
//   320    4     CRC-32 (IEEE, as zlib's crc32) of bytes 0..319
//   324    3772  zero
//
// Tree and free pages:
//   offset size  meaning
//   0      1     kind: 1 leaf, 2 inner, 3 free
//   1      1     level: 0 for leaves and free pages, children's level + 1 for inner pages
//   2      2     count: entries of a leaf, children of an inner page, 0 for a free page
//   4      4     leaf: previous leaf in key order (0 at the first); others 0
//   8      4     leaf: next leaf in key order (0 at the last); free page: next free page
//   12     4     CRC-32 of the page number (4 bytes) followed by the page with
//                these four bytes taken as zero, so a page copied elsewhere fails
//   16     ...   slots, back to back:
//                  leaf:  key (K bytes), record number (4)            stride K + 4
//                  inner: key (K bytes), record number (4), child (4) stride K + 8
//
// A leaf holds up to (4096 - 16) / (K + 4) entries in ascending order. An inner
// page with n children holds n slots; slot i's (key, record number) is the
// separator of child i: no greater than any entry below child i and greater
// than every entry below child i - 1. Slot 0's separator is not used in
// searches (child 0 takes everything below separator 1).
//
// Worked example: a unique index of key length 6 over "LEFT(REF+SPACE(6),6)"
// holding ("AB    ", record 2) and ("ABC   ", record 1), record stamp
// (2 records, 1090 bytes, mtime 0), is two pages, 8192 bytes:
//   header: 56 4D 49 58 0D 0A 1A 0A | 01 00 | 00 10 | 06 00 | 01 | 00 |
//           root 01 00 00 00 | levels 01 00 00 00 | pages 02 00 00 00 |
//           free 00 00 00 00 | entries 02 00 00 00 00 00 00 00 |
//           records 02 00 00 00 | 00 00 00 00 | size 42 04 00 00 00 00 00 00 |
//           mtime 00 x8 | 14 "LEFT(REF+SPACE(6),6)" then zeros |
//           at 320: checksum 4F 28 25 0A
//   page 1: 01 | 00 | 02 00 | 00 00 00 00 | 00 00 00 00 | checksum 70 21 F8 1B |
//           41 42 20 20 20 20 02 00 00 00 | 41 42 43 20 20 20 01 00 00 00 | zeros
//
// Invariants, verified together by Check():
//   1. The header's fields are in range and its checksum holds (also at Open).
//   2. Every tree page is reached exactly once from the root; a child's level is
//      its parent's level - 1; leaves are level 0; the root is level levels - 1.
//   3. The slots of a page strictly ascend by (key, record number).
//   4. Each separator i >= 1 bounds its children as described above.
//   5. A leaf other than the root holds at least half a page's entries (rounded
//      down); an inner page other than the root has at least half its capacity
//      of children; an inner root has at least 2.
//   6. Leaves are chained in key order by their previous/next links, 0 at both ends.
//   7. In a unique index no key occurs twice.
//   8. The header's entry count equals the number of leaf entries.
//   9. Every page 1..count-1 is either in the tree or on the free list, once;
//      free pages have kind 3.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/env.h"
#include "engine/index_common.h"
#include "engine/page_cache.h"
#include "engine/status.h"

namespace vm::engine {

struct IndexEntry {
  std::string key;  // exactly key_length bytes
  uint32_t recno = 0;
  friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};

class IndexFile {
 public:
  static constexpr int kPageSize = kIndexPageSize;
  static constexpr int kMaxKeyLength = kIndexMaxKeyLength;
  static constexpr size_t kMaxExpressionLength = kIndexMaxExpressionLength;
  // Pages an open file keeps in memory at most, by default (4 KiB each, so
  // 32 MiB; a smaller file takes what it uses). Appends in random key order
  // touch the whole leaf level of a large index: held in memory, each changed
  // page is written about once, at Commit, instead of at every eviction.
  static constexpr size_t kDefaultCachePages = 8192;
  // Of those, the unchanged pages held because they were read (16 MiB): every
  // frame is memory the system must clear when first touched, which searches
  // in an index many times larger than the cache pay for at each open and
  // win little back from; an index of up to about a million keys still fits.
  static constexpr size_t kDefaultCleanPages = 4096;
  static constexpr size_t kMinCachePages = 4;

  IndexFile(const IndexFile&) = delete;
  IndexFile& operator=(const IndexFile&) = delete;
  ~IndexFile();

  // Writes a complete index file, replacing any old one (written beside it as
  // path + ".tmp", synced, renamed over it). `entries` come in any order; they
  // are sorted by (key, recno), exact duplicates dropped, and with unique=true
  // only the lowest recno of each key is kept. Pages are written as
  // TreeWriter does (index_builder.h). For a table of any size, IndexBuilder
  // builds in bounded memory. kInvalidArgument for a key length outside 1..255, an
  // expression over 255 bytes or a key of the wrong length.
  static Status Build(Env& env, const std::string& path, const std::string& expression,
                      int key_length, bool unique, std::vector<IndexEntry> entries,
                      const TableStamp& stamp);

  // The same from keys laid back to back (keys.size() = n * key_length) with
  // their record numbers in `recnos` (n of them), or with `recnos` empty when
  // the i-th key belongs to record i + 1, as after a scan of the whole table.
  // Sorts a permutation by radix passes over the key bytes: besides the
  // caller's buffers it needs about 10 bytes per entry and no allocation per entry.
  static Status BuildFlat(Env& env, const std::string& path, const std::string& expression,
                          int key_length, bool unique, std::string_view keys,
                          std::span<const uint32_t> recnos, const TableStamp& stamp);

  // Opens an index file, reading and checking its header only (kCorruption
  // for a file that is not an index or has a bad header; the error of the Env
  // when the file cannot be opened). Opens for reading and writing, or for
  // reading only when the file cannot be written (updates then fail).
  static Result<std::unique_ptr<IndexFile>> Open(Env& env, const std::string& path);

  // Re-stamps a clean index without touching its pages (the table changed in
  // ways that do not touch its key). A dirty index is refused with
  // kCorruption: it needs a rebuild, not a new stamp.
  // With `durable` false the new header is not synced (as FinishForOthers).
  static Status Restamp(Env& env, const std::string& path, const TableStamp& stamp,
                        bool durable = true);

  const std::string& expression() const { return expression_; }
  int key_length() const { return key_length_; }
  bool unique() const { return unique_; }
  const TableStamp& stamp() const { return stamp_; }
  // An update began and was not committed (also when the file was found so).
  bool dirty() const { return dirty_; }
  uint64_t entry_count() const { return entry_count_; }
  // Height of the tree: 1 when the root is a leaf.
  int levels() const { return levels_; }

  // Navigation. SeekGE finds the first entry whose key is >= `key`; a `key`
  // shorter than key_length is compared on its length only (so a prefix finds
  // the first entry beginning with it), a longer one on its first key_length
  // bytes. Next and Prev give the entry just after or before `e`, which need
  // not be in the index. nullopt past either end.
  Result<std::optional<IndexEntry>> SeekGE(std::string_view key);
  Result<std::optional<IndexEntry>> First();
  Result<std::optional<IndexEntry>> Last();
  Result<std::optional<IndexEntry>> Next(const IndexEntry& e);
  Result<std::optional<IndexEntry>> Prev(const IndexEntry& e);
  // The record number `ahead` entries after (or, when negative, before) the
  // entry a navigation call returned last, when it lies in the same leaf and
  // that leaf is cached; 0 otherwise. Reads nothing: a scan uses it to ask
  // for records it is about to read.
  uint32_t RecnoAhead(int ahead);

  // Every entry in order, to `visit` (key_length bytes at `key`, valid during
  // the call), walking the leaves by their links; stops at the first error
  // `visit` returns. Damage met on the way is kCorruption, as for Next.
  Status ForEachEntry(const std::function<Status(const uint8_t* key, uint32_t recno)>& visit);

  // Updates. Inserting a pair already present, or erasing an absent one, is a
  // no-op. kCorruption on a file that was dirty when opened (rebuild it).
  // Key of the wrong length: kInvalidArgument. In a unique index an insert keeps the lowest recno
  // per key: a higher recno for an existing key is a no-op, a lower one replaces the entry.
  Status Insert(const IndexEntry& e);
  Status Erase(const IndexEntry& e);

  // Syncs the pages, writes `stamp` and the header with the dirty mark
  // cleared, and syncs again. Called when the table is closed. Refused with
  // kCorruption after a failed update or on a file that was dirty when opened.
  Status Commit(const TableStamp& stamp);
  // The same after each commit of a shared folder, with the syncs a stop can
  // do without: the pages are synced only when an update changed them, and
  // the header is left to the system. A header a stop loses leaves the index
  // dirty or stale on the disk, so that it is rebuilt.
  Status FinishForOthers(const TableStamp& stamp);

  // Walks the whole file and verifies the numbered invariants above; the first
  // one broken is reported as kCorruption. With `visit`, every entry goes to
  // it in order on the way, as ForEachEntry gives them (one read of the file
  // for both); after a failed check the entries visited are no sound list,
  // and an error `visit` returns stops the walk and is returned.
  Status Check(const std::function<Status(const uint8_t* key, uint32_t recno)>& visit = nullptr);

  // Bounds the page cache (at least kMinCachePages). Shrinking writes out the
  // changed pages it evicts; an error in doing so is returned and those pages
  // stay cached.
  Status SetCachePages(size_t pages);
  size_t cache_pages() const;

  // All-or-nothing changes (engine/journal.h). Flush writes every changed
  // page to the file (where the journal holds it until its commit). Mark
  // remembers the header fields and the update state as they are now; Undo
  // forgets every cached page unwritten and returns to the mark, putting
  // back the clean header a dirty mark written since replaced.
  Status Flush();
  void Mark();
  void Undo();

 private:
  using Page = std::vector<uint8_t>;
  using PageRef = PageCache::Handle;
  struct PathStep;
  struct CheckState;
  // Where the last entry Next, Prev, First, Last or a search returned lies;
  // leaf 0 when unknown.
  struct Place {
    uint32_t leaf = 0;
    int slot = 0;
  };

  IndexFile() = default;

  Status Corrupt(const std::string& detail) const;
  Status CheckKeyLength(std::string_view key) const;
  // A page read from the file: whole and its checksum right.
  Status VerifyPage(uint32_t page_no, const uint8_t* bytes, size_t got) const;
  // The cached page, read and verified on a miss, pinned while `ref` holds it.
  Status FetchPage(uint32_t page_no, PageRef* ref);
  // FetchPage, then the page's kind, level, count and links are checked.
  Status FetchNode(uint32_t page_no, int level, bool may_be_empty, PageRef* ref);
  // That check of a page in hand.
  Status CheckNode(uint32_t page_no, int level, bool may_be_empty, const PageRef& ref) const;
  Status ReadPage(uint32_t page_no, Page* page);
  Status LoadNode(uint32_t page_no, int level, bool may_be_empty, Page* page);
  // Puts a changed page into the cache; it reaches the file later.
  Status WritePage(uint32_t page_no, const Page& page);
  // A page changed in place through its handle.
  void MarkDirty(const PageRef& ref);
  Status WriteBackAll();
  Status AllocPage(uint32_t* page_no);
  Status FreePage(uint32_t page_no);
  // `durably`: written and synced at once, even inside a posting.
  Status WriteHeader(bool dirty, bool durably = false);
  // Commit, and FinishForOthers without the syncs a stop can do without.
  Status Finish(const TableStamp& stamp, bool durable);
  Status RefuseUpdate() const;
  Status BeginUpdate();

  // The inner pages from the root to the leaf where (key, recno) belongs:
  // that leaf's number (each step in *path when given).
  Status DescendToLeaf(const uint8_t* key, uint32_t recno, std::vector<PathStep>* path,
                       uint32_t* leaf_no);
  Status FetchLeaf(uint32_t leaf_no, PageRef* leaf);
  // DescendToLeaf, and the leaf fetched.
  Status Descend(const uint8_t* key, uint32_t recno, std::vector<PathStep>* path, uint32_t* leaf_no,
                 PageRef* leaf);
  Result<std::optional<IndexEntry>> Extreme(bool last);
  Result<std::optional<IndexEntry>> LowerBound(const uint8_t* key, uint32_t recno);
  Result<std::optional<IndexEntry>> FirstOfNextLeaf(uint32_t leaf_no, uint32_t next_no,
                                                    const uint8_t* key, uint32_t recno,
                                                    bool strict);
  Result<std::optional<IndexEntry>> LastOfPrevLeaf(uint32_t leaf_no, uint32_t prev_no,
                                                   const uint8_t* key, uint32_t recno);
  Result<std::optional<IndexEntry>> Step(const IndexEntry& e, bool forward);
  Status InsertAt(std::vector<PathStep>& path, uint32_t page_no, Page& page, int pos,
                  const uint8_t* slot);
  Status Rebalance(std::vector<PathStep>& path, uint32_t page_no, Page& page);
  // Rebalance's steps for a page below half full: its neighbour and parent
  // loaded, then a slot borrowed or the two merged.
  struct Siblings;  // index_file.cc
  Status LoadSiblings(const PathStep& up, uint32_t page_no, Page& page, int level, Siblings* pair);
  Status Borrow(Siblings& pair);
  Status Merge(Siblings& pair, int capacity);
  Status PutInLeaf(std::vector<PathStep>& path, uint32_t leaf_no, const PageRef& leaf, int pos,
                   const IndexEntry& e);
  Status InsertEntry(const IndexEntry& e);
  Status EraseEntry(const IndexEntry& e);
  Status CheckSubtree(uint32_t page_no, int level, const uint8_t* low, const uint8_t* high,
                      CheckState& state);

  std::unique_ptr<File> file_;
  std::string path_;
  std::string expression_;
  int key_length_ = 0;
  bool unique_ = false;
  TableStamp stamp_;
  bool dirty_ = false;
  bool read_only_ = false;
  bool broken_ = false;       // an update failed half-way
  bool found_dirty_ = false;  // dirty when opened: the header may lag the pages
  uint32_t root_ = 0;
  int levels_ = 0;
  uint32_t page_count_ = 0;
  uint32_t free_head_ = 0;
  uint64_t entry_count_ = 0;
  int leaf_capacity_ = 0;
  int inner_capacity_ = 0;
  std::unique_ptr<PageCache> cache_;  // after file_: destroyed before it
  Place place_;
  int leaf_count_seen_ = 0;    // entries of the leaf last searched in place
  bool mark_written_ = false;  // the dirty mark was written since Mark()
  // The descents of InsertEntry and EraseEntry, kept to reuse their memory.
  std::vector<PathStep> insert_path_, erase_path_;
  struct Marked {
    uint32_t root = 0, page_count = 0, free_head = 0;
    int levels = 0;
    uint64_t entry_count = 0;
    TableStamp stamp;
    bool dirty = false, broken = false;
  } mark_;
};

// Recomputes the header checksum and every page checksum of an index file
// image held in memory. Tests and the fuzz target use it to build files whose
// damage lies past the checksums.
void ResealIndexImage(std::string& image);

}  // namespace vm::engine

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
#include "engine/index_page.h"
#include "engine/page_cache.h"

namespace vm::engine {
namespace {

using namespace index_format;

IndexEntry EntryAt(const Node& n, int i, int key_length) {
  return IndexEntry{std::string(reinterpret_cast<const char*>(n.slot(i)), key_length), n.recno(i)};
}

using Found = Result<std::optional<IndexEntry>>;
Found None() { return std::optional<IndexEntry>(); }
Found Some(IndexEntry e) { return std::optional<IndexEntry>(std::move(e)); }

bool ChecksumRight(uint32_t page_no, const uint8_t* bytes) {
  return Load32(bytes + kPgChecksum) == PageChecksum(page_no, bytes);
}

// What is wrong with a node found where one of `level` should be, by the
// checks every fetched node gets. Plain reads only: it also runs on pages
// read in place.
enum class NodeFault { kNone, kKind, kOverfull, kEmpty, kLinks };

NodeFault FaultOf(const Node& n, uint32_t page_no, int level, bool may_be_empty, int capacity,
                  uint32_t page_count) {
  const uint8_t kind = level == 0 ? kKindLeaf : kKindInner;
  if (n.kind() != kind || n.level() != level) return NodeFault::kKind;
  if (n.count() > capacity) return NodeFault::kOverfull;
  if (n.count() == 0 && !may_be_empty) return NodeFault::kEmpty;
  if (level == 0 && (n.prev() >= page_count || n.next() >= page_count || n.prev() == page_no ||
                     n.next() == page_no)) {
    return NodeFault::kLinks;
  }
  return NodeFault::kNone;
}

// A search of one leaf read in place: what it looks for, and the entry
// found (the first at or after the target) when the leaf holds one, its key
// copied to `found_key` (key_length bytes the caller provides, so that no
// buffer of the longest key is zeroed at every search).
struct LeafSearch {
  uint32_t page_no;
  const uint8_t* key;
  uint32_t recno;
  int key_length;
  int capacity;
  uint32_t page_count;
  bool may_be_empty;
  char* found_key;
  int expect;  // the count of the leaf searched last, 0 when none
  int count = 0;
  bool found = false;
  int slot = 0;
  uint32_t found_recno = 0;
};

void SearchLeaf(const uint8_t* bytes, void* arg) {
  LeafSearch& s = *static_cast<LeafSearch*>(arg);
  // The leaves of a file hold about as many entries each: the first probes
  // of a leaf as full as the last one are asked for with its header, before
  // its count is read.
  const size_t stride = static_cast<size_t>(s.key_length) + 4;
  Node::PrefetchProbes(bytes, stride, 0, s.expect, Node::kWaveLevels);
  // Node reads its page only.
  const Node n(const_cast<uint8_t*>(bytes), s.key_length);
  if (FaultOf(n, s.page_no, 0, s.may_be_empty, s.capacity, s.page_count) != NodeFault::kNone) {
    return;  // the fetch that follows reports it
  }
  s.count = n.count();
  const int pos = n.LowerBoundCold(s.key, s.recno, s.expect);
  if (pos >= n.count()) return;
  std::memcpy(s.found_key, n.slot(pos), static_cast<size_t>(s.key_length));
  s.found_recno = n.recno(pos);
  s.slot = pos;
  s.found = true;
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
  const std::function<Status(const uint8_t* key, uint32_t recno)>* visit = nullptr;
};

// Changed pages are written out (best effort: the file keeps its dirty mark
// until a Commit, so a failure here only means a rebuild at the next open).
IndexFile::~IndexFile() {
  if (cache_ != nullptr && !read_only_) (void)WriteBackAll();  // best effort, as said above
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
  IndexFile* self = ix.get();
  ix->cache_ = std::make_unique<PageCache>(
      *ix->file_, kPage, kDefaultCachePages,
      [self](uint32_t page_no, const uint8_t* bytes, size_t bytes_read) {
        return self->VerifyPage(page_no, bytes, bytes_read);
      },
      [](uint32_t page_no, uint8_t* bytes) { SealPage(page_no, bytes); }, kDefaultCleanPages);
  ix->Mark();
  return ix;
}

Status IndexFile::Restamp(Env& env, const std::string& path, const TableStamp& stamp,
                          bool durable) {
  Result<std::unique_ptr<IndexFile>> ix = Open(env, path);
  if (!ix.ok()) return ix.status();
  // Refused when the file is dirty.
  return durable ? (*ix)->Commit(stamp) : (*ix)->FinishForOthers(stamp);
}

// ---- Pages ----

Status IndexFile::VerifyPage(uint32_t page_no, const uint8_t* bytes, size_t got) const {
  if (got != static_cast<size_t>(kPage)) {
    return Corrupt("page " + std::to_string(page_no) + " is cut short (file truncated)");
  }
  // Verified once, here: a page found good is not checked again while open.
  if (!ChecksumRight(page_no, bytes)) {
    return Corrupt("page " + std::to_string(page_no) + " fails its checksum");
  }
  return Status::OK();
}

Status IndexFile::FetchPage(uint32_t page_no, PageRef* ref) {
  if (page_no == 0 || page_no >= page_count_) {
    return Corrupt("page number " + std::to_string(page_no) + " outside the file's " +
                   std::to_string(page_count_) + " pages");
  }
  if (cache_->FetchCached(page_no, ref)) return Status::OK();
  Result<PageRef> r = cache_->Fetch(page_no);
  if (!r.ok()) return r.status();
  *ref = std::move(*r);
  return Status::OK();
}

Status IndexFile::FetchNode(uint32_t page_no, int level, bool may_be_empty, PageRef* ref) {
  VM_RETURN_IF_ERROR(FetchPage(page_no, ref));
  return CheckNode(page_no, level, may_be_empty, *ref);
}

Status IndexFile::CheckNode(uint32_t page_no, int level, bool may_be_empty,
                            const PageRef& ref) const {
  const Node n(ref.data(), key_length_);
  const int capacity = level == 0 ? leaf_capacity_ : inner_capacity_;
  auto where = [page_no] { return "page " + std::to_string(page_no); };
  switch (FaultOf(n, page_no, level, may_be_empty, capacity, page_count_)) {
    case NodeFault::kNone:
      return Status::OK();
    case NodeFault::kKind:
      return Corrupt(
          where() + " (kind " + std::to_string(n.kind()) + ", level " + std::to_string(n.level()) +
          ") is not " +
          (level == 0 ? std::string("a leaf") : "an inner page at level " + std::to_string(level)));
    case NodeFault::kOverfull:
      return Corrupt(where() + " holds " + std::to_string(n.count()) + " slots; " +
                     std::to_string(capacity) + " fit");
    case NodeFault::kEmpty:
      return Corrupt(where() + " is empty");
    case NodeFault::kLinks:
      return Corrupt(where() + " links to a page outside the file or to itself");
  }
  return Status::OK();  // not reached: every fault is named above
}

Status IndexFile::ReadPage(uint32_t page_no, Page* page) {
  PageRef ref;
  VM_RETURN_IF_ERROR(FetchPage(page_no, &ref));
  page->assign(ref.data(), ref.data() + kPage);
  return Status::OK();
}

Status IndexFile::LoadNode(uint32_t page_no, int level, bool may_be_empty, Page* page) {
  PageRef ref;
  VM_RETURN_IF_ERROR(FetchNode(page_no, level, may_be_empty, &ref));
  page->assign(ref.data(), ref.data() + kPage);
  return Status::OK();
}

Status IndexFile::WritePage(uint32_t page_no, const Page& page) {
  assert(dirty_);  // REQUIRES: the dirty mark is on disk before any page changes
  Result<PageRef> ref = cache_->Create(page_no);
  if (!ref.ok()) return ref.status();
  std::memcpy(ref->data(), page.data(), kPage);
  place_ = Place{};
  return Status::OK();
}

void IndexFile::MarkDirty(const PageRef& ref) {
  assert(dirty_);  // REQUIRES: as for WritePage
  ref.MarkDirty();
  place_ = Place{};
}

Status IndexFile::WriteBackAll() { return cache_->WriteBack(); }

Status IndexFile::SetCachePages(size_t pages) { return cache_->SetLimit(pages); }

size_t IndexFile::cache_pages() const { return cache_->limit(); }

Status IndexFile::AllocPage(uint32_t* page_no) {
  if (free_head_ != 0) {
    PageRef page;
    VM_RETURN_IF_ERROR(FetchPage(free_head_, &page));
    const uint32_t next = Load32(page.data() + kPgNext);
    if (page.data()[kPgKind] != kKindFree || next >= page_count_) {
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

Status IndexFile::WriteHeader(bool dirty, bool durably) {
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
  const char* bytes = reinterpret_cast<const char*>(page.data());
  return durably ? file_->WriteDurably(0, bytes, kPage) : file_->WriteAt(0, bytes, kPage);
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
  // On the disk before any page changes, inside a posting too: after a stop
  // the index is rebuilt from its table, so a posting's journal needs none of
  // its pages' bytes before.
  VM_RETURN_IF_ERROR(WriteHeader(true, true));
  dirty_ = true;
  mark_written_ = true;
  return Status::OK();
}

Status IndexFile::Commit(const TableStamp& stamp) { return Finish(stamp, true); }

Status IndexFile::FinishForOthers(const TableStamp& stamp) { return Finish(stamp, false); }

Status IndexFile::Finish(const TableStamp& stamp, bool durable) {
  VM_RETURN_IF_ERROR(RefuseUpdate());
  // Pages first: the clean mark must never reach the disk ahead of them. A
  // page whose write fails stays changed in the cache, so a later Commit
  // writes it again. Only an update changes pages.
  if (durable || dirty_) {
    VM_RETURN_IF_ERROR(WriteBackAll());
    VM_RETURN_IF_ERROR(file_->Sync());
  }
  const TableStamp old = stamp_;
  stamp_ = stamp;
  Status s = WriteHeader(false);
  if (s.ok() && durable) s = file_->Sync();
  if (!s.ok()) {
    stamp_ = old;
    return s;
  }
  dirty_ = false;
  return Status::OK();
}

// ---- Search ----

static std::string OutOfOrder(uint32_t leaf_no) {
  return "entries of leaf " + std::to_string(leaf_no) + " are out of order";
}

// A search in a cached leaf reads a few of its lines, each depending on the
// last: asked for all at once, they arrive together. (A page just read from
// the file is in the processor's cache already, and the few inner pages
// stay there as a rule.)
static void PrefetchPage(const uint8_t* page) {
  for (int at = 0; at < kPage; at += 64) __builtin_prefetch(page + at);
}

Status IndexFile::DescendToLeaf(const uint8_t* key, uint32_t recno, std::vector<PathStep>* path,
                                uint32_t* leaf_no) {
  uint32_t page_no = root_;
  for (int level = levels_ - 1; level > 0; --level) {
    PageRef page;
    VM_RETURN_IF_ERROR(FetchNode(page_no, level, false, &page));
    const Node n(page.data(), key_length_);
    const int c = n.ChildFor(key, recno);
    if (path != nullptr) path->push_back(PathStep{page_no, c});
    page_no = n.child(c);
  }
  *leaf_no = page_no;
  return Status::OK();
}

Status IndexFile::FetchLeaf(uint32_t leaf_no, PageRef* leaf) {
  // A cached leaf's lines are asked for before its header is checked, so
  // that the header's wait and the search's overlap. (The bounds check of
  // FetchPage comes first, as for any fetch.)
  if (leaf_no != 0 && leaf_no < page_count_ && cache_->FetchCached(leaf_no, leaf)) {
    PrefetchPage(leaf->data());
    return CheckNode(leaf_no, 0, levels_ == 1, *leaf);
  }
  return FetchNode(leaf_no, 0, levels_ == 1, leaf);
}

Status IndexFile::Descend(const uint8_t* key, uint32_t recno, std::vector<PathStep>* path,
                          uint32_t* leaf_no, PageRef* leaf) {
  VM_RETURN_IF_ERROR(DescendToLeaf(key, recno, path, leaf_no));
  return FetchLeaf(*leaf_no, leaf);
}

Found IndexFile::FirstOfNextLeaf(uint32_t leaf_no, uint32_t next_no, const uint8_t* key,
                                 uint32_t recno, bool strict) {
  if (next_no == 0) return None();
  PageRef page;
  VM_RETURN_IF_ERROR(FetchNode(next_no, 0, false, &page));
  const Node n(page.data(), key_length_);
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
  PageRef page;
  VM_RETURN_IF_ERROR(FetchNode(prev_no, 0, false, &page));
  const Node n(page.data(), key_length_);
  const int last = n.count() - 1;
  if (n.next() != leaf_no || n.Compare(last, key, recno) >= 0) {
    return Corrupt("leaf " + std::to_string(prev_no) + " does not precede leaf " +
                   std::to_string(leaf_no) + " in order");
  }
  place_ = Place{prev_no, last};
  return Some(EntryAt(n, last, key_length_));
}

Found IndexFile::LowerBound(const uint8_t* key, uint32_t recno) {
  uint32_t leaf_no = 0;
  VM_RETURN_IF_ERROR(DescendToLeaf(key, recno, nullptr, &leaf_no));
  // A leaf not cached is searched where the file holds it in memory, as a
  // rule: a search reads a few of its lines, a copy into the cache all of
  // them, and in an index larger than the cache the copy is seldom used
  // again. (FetchPage's bounds check comes first, as for any fetch.)
  if (leaf_no != 0 && leaf_no < page_count_) {
    // Left uninitialized: the search writes key_length bytes when it finds.
    std::array<char, kMaxKeyLength> found_key;
    LeafSearch s{leaf_no,         key,         recno,        key_length_,
                 leaf_capacity_,  page_count_, levels_ == 1, found_key.data(),
                 leaf_count_seen_};
    const bool read = cache_->ReadInPlace(leaf_no, ChecksumRight, SearchLeaf, &s);
    if (read) leaf_count_seen_ = s.count;
    if (read && s.found) {
      place_ = Place{leaf_no, s.slot};
      return Some(IndexEntry{std::string(found_key.data(), static_cast<size_t>(key_length_)),
                             s.found_recno});
    }
  }
  PageRef leaf;
  VM_RETURN_IF_ERROR(FetchLeaf(leaf_no, &leaf));
  const Node n(leaf.data(), key_length_);
  const int pos = n.LowerBound(key, recno);
  if (pos < n.count()) {
    place_ = Place{leaf_no, pos};
    return Some(EntryAt(n, pos, key_length_));
  }
  return FirstOfNextLeaf(leaf_no, n.next(), key, recno, false);
}

Found IndexFile::Extreme(bool last) {
  uint32_t page_no = root_;
  PageRef page;
  for (int level = levels_ - 1; level > 0; --level) {
    VM_RETURN_IF_ERROR(FetchNode(page_no, level, false, &page));
    const Node n(page.data(), key_length_);
    page_no = n.child(last ? n.count() - 1 : 0);
  }
  VM_RETURN_IF_ERROR(FetchNode(page_no, 0, levels_ == 1, &page));
  const Node n(page.data(), key_length_);
  if (n.count() == 0) return None();
  const int slot = last ? n.count() - 1 : 0;
  place_ = Place{page_no, slot};
  return Some(EntryAt(n, slot, key_length_));
}

Status IndexFile::ForEachEntry(
    const std::function<Status(const uint8_t* key, uint32_t recno)>& visit) {
  uint32_t page_no = root_;
  PageRef page;
  for (int level = levels_ - 1; level > 0; --level) {
    VM_RETURN_IF_ERROR(FetchNode(page_no, level, false, &page));
    page_no = Node(page.data(), key_length_).child(0);
  }
  VM_RETURN_IF_ERROR(FetchNode(page_no, 0, levels_ == 1, &page));
  std::array<uint8_t, kMaxKeyLength + 4> last{};  // the entry visited last
  bool any = false;
  for (uint32_t leaves = 1;; ++leaves) {
    const Node n(page.data(), key_length_);
    for (int i = 0; i < n.count(); ++i) {
      if (any && n.Compare(i, last.data(), Load32(last.data() + key_length_)) <= 0) {
        return Corrupt(OutOfOrder(page_no));
      }
      VM_RETURN_IF_ERROR(visit(n.slot(i), n.recno(i)));
      std::memcpy(last.data(), n.slot(i), key_length_ + 4);
      any = true;
    }
    const uint32_t next_no = n.next();
    if (next_no == 0) return Status::OK();
    if (leaves >= page_count_) return Corrupt("the leaf links run in a cycle");
    PageRef next;
    VM_RETURN_IF_ERROR(FetchNode(next_no, 0, false, &next));
    if (Node(next.data(), key_length_).prev() != page_no) {
      return Corrupt("leaf " + std::to_string(next_no) + " does not follow leaf " +
                     std::to_string(page_no) + " in order");
    }
    page = std::move(next);
    page_no = next_no;
  }
}

Found IndexFile::SeekGE(std::string_view key) {
  // Zero bytes after a short key make it the least key with that beginning.
  // Only the key's length is set: the search reads no further.
  std::array<uint8_t, kMaxKeyLength> target;
  const size_t given = std::min(key.size(), static_cast<size_t>(key_length_));
  std::memcpy(target.data(), key.data(), given);
  std::memset(target.data() + given, 0, static_cast<size_t>(key_length_) - given);
  return LowerBound(target.data(), 0);
}

Found IndexFile::First() { return Extreme(false); }
Found IndexFile::Last() { return Extreme(true); }
Found IndexFile::Next(const IndexEntry& e) { return Step(e, true); }
Found IndexFile::Prev(const IndexEntry& e) { return Step(e, false); }

uint32_t IndexFile::RecnoAhead(int ahead) {
  PageRef leaf;
  if (place_.leaf == 0 || !cache_->FetchCached(place_.leaf, &leaf)) return 0;
  const Node n(leaf.data(), key_length_);
  if (!n.leaf() || n.count() > leaf_capacity_) return 0;
  const int64_t slot = int64_t{place_.slot} + ahead;
  if (slot < 0 || slot >= n.count()) return 0;
  return n.recno(static_cast<int>(slot));
}

// The entry after (forward) or before `e`. When `e` is the entry returned
// last, its leaf is still cached as a rule and the step needs no search.
Found IndexFile::Step(const IndexEntry& e, bool forward) {
  VM_RETURN_IF_ERROR(CheckKeyLength(e.key));
  const uint8_t* key = reinterpret_cast<const uint8_t*>(e.key.data());
  PageRef leaf;
  uint32_t leaf_no = place_.leaf;
  int pos = -1;  // e's slot in `leaf` when known
  if (leaf_no != 0) {
    VM_RETURN_IF_ERROR(FetchNode(leaf_no, 0, levels_ == 1, &leaf));
    const Node n(leaf.data(), key_length_);
    if (place_.slot < n.count() && n.Compare(place_.slot, key, e.recno) == 0) pos = place_.slot;
  }
  if (pos < 0) VM_RETURN_IF_ERROR(Descend(key, e.recno, nullptr, &leaf_no, &leaf));
  const Node n(leaf.data(), key_length_);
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
Status IndexFile::PutInLeaf(std::vector<PathStep>& path, uint32_t leaf_no, const PageRef& leaf,
                            int pos, const IndexEntry& e) {
  std::array<uint8_t, kMaxKeyLength + 8> slot{};
  std::memcpy(slot.data(), e.key.data(), key_length_);
  Store32(slot.data() + key_length_, e.recno);
  Node n(leaf.data(), key_length_);
  if (n.count() < leaf_capacity_) {
    // Room in the leaf: changed where it is cached.
    n.InsertSlot(pos, slot.data());
    MarkDirty(leaf);
  } else {
    Page page(leaf.data(), leaf.data() + kPage);
    VM_RETURN_IF_ERROR(InsertAt(path, leaf_no, page, pos, slot.data()));
  }
  ++entry_count_;
  return Status::OK();
}

Status IndexFile::InsertEntry(const IndexEntry& e) {
  const uint8_t* key = reinterpret_cast<const uint8_t*>(e.key.data());
  std::vector<PathStep>& path = insert_path_;
  path.clear();
  PageRef leaf;
  uint32_t leaf_no = 0;
  if (unique_) {
    // One descent to where the key's pair is or would go. When that place
    // has an entry after it in the same leaf, the leaf is the right one for
    // (key, e.recno) too: its entries bound the new one on both sides.
    VM_RETURN_IF_ERROR(Descend(key, 0, &path, &leaf_no, &leaf));
    Node n(leaf.data(), key_length_);
    const int pos = n.LowerBound(key, 0);
    if (pos < n.count()) {
      if (CompareKey(n.slot(pos), key, key_length_) != 0) {
        return PutInLeaf(path, leaf_no, leaf, pos, e);
      }
      if (n.recno(pos) <= e.recno) return Status::OK();
      if (pos > 0) {
        // The lower record number takes the same place in the order.
        Store32(n.slot(pos) + key_length_, e.recno);
        MarkDirty(leaf);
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
  const Node n(leaf.data(), key_length_);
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
  std::vector<PathStep>& path = erase_path_;
  path.clear();
  PageRef leaf;
  uint32_t leaf_no = 0;
  VM_RETURN_IF_ERROR(Descend(key, e.recno, &path, &leaf_no, &leaf));
  Node n(leaf.data(), key_length_);
  const int pos = n.LowerBound(key, e.recno);
  if (pos >= n.count() || n.Compare(pos, key, e.recno) != 0) return Status::OK();
  --entry_count_;
  if (path.empty() || n.count() - 1 >= leaf_capacity_ / 2) {
    // The leaf stays at least half full (or is the root): changed where it is cached.
    n.RemoveSlot(pos);
    MarkDirty(leaf);
    return Status::OK();
  }
  Page page(leaf.data(), leaf.data() + kPage);
  Node(page.data(), key_length_).RemoveSlot(pos);
  return Rebalance(path, leaf_no, page);
}

// A page below half full, the neighbour under the same parent it is
// rebalanced with, and that parent as it was at the descent.
struct IndexFile::Siblings {
  uint32_t page_no = 0;
  Page* page = nullptr;
  uint32_t sibling_no = 0;
  Page sibling;
  uint32_t parent_no = 0;
  Page parent;
  int ci = 0, si = 0;  // the page's and the sibling's slots in the parent
  bool sibling_is_left = false;
};

// Writes a page that lost a slot. Below half full it borrows a slot from a
// neighbour under the same parent, or merges with it when the neighbour has
// none to spare; a merge takes a slot from the parent, which is then treated
// the same way. An inner root left with one child hands the root to it.
Status IndexFile::Rebalance(std::vector<PathStep>& path, uint32_t page_no, Page& page) {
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
    Siblings pair;
    VM_RETURN_IF_ERROR(LoadSiblings(path.back(), page_no, page, n.level(), &pair));
    if (Node(pair.sibling.data(), key_length_).count() > minimum) return Borrow(pair);
    VM_RETURN_IF_ERROR(Merge(pair, capacity));
    page_no = pair.parent_no;
    page = std::move(pair.parent);
    path.pop_back();
  }
}

// The parent of `page` (at `up`: nothing above this level was written since
// the descent) and the neighbour it is rebalanced with, checked.
Status IndexFile::LoadSiblings(const PathStep& up, uint32_t page_no, Page& page, int level,
                               Siblings* pair) {
  pair->page_no = page_no;
  pair->page = &page;
  pair->parent_no = up.page_no;
  VM_RETURN_IF_ERROR(LoadNode(up.page_no, level + 1, false, &pair->parent));
  Node parent(pair->parent.data(), key_length_);
  const int ci = up.child;
  if (parent.count() < 2) {
    return Corrupt("inner page " + std::to_string(up.page_no) + " has a single child");
  }
  if (ci >= parent.count() || parent.child(ci) != page_no) {
    return Corrupt("inner page " + std::to_string(up.page_no) + " changed under an update");
  }
  pair->ci = ci;
  pair->sibling_is_left = ci > 0;
  pair->si = pair->sibling_is_left ? ci - 1 : ci + 1;
  pair->sibling_no = parent.child(pair->si);
  if (pair->sibling_no == page_no) {
    return Corrupt("inner page " + std::to_string(up.page_no) + " lists page " +
                   std::to_string(page_no) + " twice");
  }
  return LoadNode(pair->sibling_no, level, false, &pair->sibling);
}

// Moves one slot from the neighbour, which has one to spare, into the page,
// and writes the three pages.
Status IndexFile::Borrow(Siblings& pair) {
  const size_t sep_size = static_cast<size_t>(key_length_) + 4;
  Node n(pair.page->data(), key_length_);
  Node s(pair.sibling.data(), key_length_);
  Node parent(pair.parent.data(), key_length_);
  const bool leaf = n.leaf();
  const size_t stride = n.stride();
  if (pair.sibling_is_left) {
    // The left neighbour's last slot becomes this page's first.
    std::vector<uint8_t> moved(s.slot(s.count() - 1), s.slot(s.count() - 1) + stride);
    s.RemoveSlot(s.count() - 1);
    // Inner page: the old first child is now bounded by the parent's separator.
    if (!leaf) std::memcpy(n.slot(0), parent.slot(pair.ci), sep_size);
    n.InsertSlot(0, moved.data());
    std::memcpy(parent.slot(pair.ci), moved.data(), sep_size);
  } else {
    // The right neighbour's first slot becomes this page's last.
    std::vector<uint8_t> moved(s.slot(0), s.slot(0) + stride);
    if (!leaf) std::memcpy(moved.data(), parent.slot(pair.si), sep_size);
    n.Append(moved.data(), 1);
    s.RemoveSlot(0);
    std::memcpy(parent.slot(pair.si), s.slot(0), sep_size);
  }
  VM_RETURN_IF_ERROR(WritePage(pair.sibling_no, pair.sibling));
  VM_RETURN_IF_ERROR(WritePage(pair.page_no, *pair.page));
  return WritePage(pair.parent_no, pair.parent);
}

// Merges the right page of the pair into the left one and frees it; the
// parent, one slot shorter, is left to the caller to write.
Status IndexFile::Merge(Siblings& pair, int capacity) {
  const size_t sep_size = static_cast<size_t>(key_length_) + 4;
  const bool left_is_sibling = pair.sibling_is_left;
  const uint32_t left_no = left_is_sibling ? pair.sibling_no : pair.page_no;
  const uint32_t right_no = left_is_sibling ? pair.page_no : pair.sibling_no;
  Page& left_page = left_is_sibling ? pair.sibling : *pair.page;
  Page& right_page = left_is_sibling ? *pair.page : pair.sibling;
  const int right_index = left_is_sibling ? pair.ci : pair.si;
  Node parent(pair.parent.data(), key_length_);
  Node l(left_page.data(), key_length_);
  Node r(right_page.data(), key_length_);
  const bool leaf = Node(pair.page->data(), key_length_).leaf();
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
  return Status::OK();
}

// ---- Checker ----

Status IndexFile::CheckSubtree(uint32_t page_no, int level, const uint8_t* low, const uint8_t* high,
                               CheckState& st) {
  const int k = key_length_;
  auto where = [page_no] { return "page " + std::to_string(page_no); };
  if (page_no == 0 || page_no >= page_count_) {
    return Corrupt("child " + std::to_string(page_no) + " outside the file");
  }
  if (st.seen[page_no]) return Corrupt(where() + " is reached twice (a cycle or a shared page)");
  st.seen[page_no] = true;
  const bool is_root = page_no == root_ && level == levels_ - 1;
  Page page;
  VM_RETURN_IF_ERROR(LoadNode(page_no, level, is_root && level == 0, &page));
  const Node n(page.data(), k);
  const int count = n.count();
  const int first_ordered = n.leaf() ? 0 : 1;  // an inner page's slot 0 key is unused

  for (int i = first_ordered + 1; i < count; ++i) {
    if (n.Compare(i - 1, n.slot(i), n.recno(i)) >= 0)
      return Corrupt(where() + ": slots out of order");
    if (unique_ && n.leaf() && std::memcmp(n.slot(i - 1), n.slot(i), k) == 0) {
      return Corrupt(where() + ": a key occurs twice in a unique index");
    }
  }
  for (int i = first_ordered; i < count; ++i) {
    if ((low != nullptr && n.Compare(i, low, Load32(low + k)) < 0) ||
        (high != nullptr && n.Compare(i, high, Load32(high + k)) >= 0)) {
      return Corrupt(where() + ": a key lies outside the range its parent gives it");
    }
  }
  const int capacity = n.leaf() ? leaf_capacity_ : inner_capacity_;
  if (!is_root && count < capacity / 2) {
    return Corrupt(where() + " holds " + std::to_string(count) + " slots, under half its capacity");
  }
  if (is_root && !n.leaf() && count < 2) return Corrupt(where() + ": inner root with one child");

  if (n.leaf()) {
    if (n.prev() != st.prev_leaf || (st.prev_leaf != 0 && st.expected_next != page_no)) {
      return Corrupt(where() + ": leaf links do not follow key order");
    }
    if (count > 0 && !st.last.empty()) {
      const int c = n.Compare(0, st.last.data(), Load32(st.last.data() + k));
      if (c <= 0) return Corrupt(where() + ": leaves out of order");
      if (unique_ && std::memcmp(n.slot(0), st.last.data(), k) == 0) {
        return Corrupt(where() + ": a key occurs twice in a unique index");
      }
    }
    if (count > 0) st.last.assign(n.slot(count - 1), n.slot(count - 1) + k + 4);
    st.entries += count;
    st.prev_leaf = page_no;
    st.expected_next = n.next();
    if (st.visit != nullptr) {
      for (int i = 0; i < count; ++i) VM_RETURN_IF_ERROR((*st.visit)(n.slot(i), n.recno(i)));
    }
    return Status::OK();
  }
  for (int i = 0; i < count; ++i) {
    const uint8_t* child_low = i == 0 ? low : n.slot(i);
    const uint8_t* child_high = i + 1 < count ? n.slot(i + 1) : high;
    VM_RETURN_IF_ERROR(CheckSubtree(n.child(i), level - 1, child_low, child_high, st));
  }
  return Status::OK();
}

Status IndexFile::Check(const std::function<Status(const uint8_t* key, uint32_t recno)>& visit) {
  CheckState st;
  if (visit) st.visit = &visit;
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
  return cache_ != nullptr && !read_only_ ? WriteBackAll() : Status::OK();
}

void IndexFile::Mark() {
  mark_ = Marked{root_, page_count_, free_head_, levels_, entry_count_, stamp_, dirty_, broken_};
  mark_written_ = false;
}

void IndexFile::Undo() {
  if (cache_ != nullptr) cache_->Clear();
  place_ = Place{};
  root_ = mark_.root;
  page_count_ = mark_.page_count;
  free_head_ = mark_.free_head;
  levels_ = mark_.levels;
  entry_count_ = mark_.entry_count;
  stamp_ = mark_.stamp;
  dirty_ = mark_.dirty;
  broken_ = mark_.broken;
  if (mark_written_ && !dirty_) {
    // The dirty mark went to the disk at once, ahead of the changes now
    // undone; with the pages as they were, the clean header goes back too.
    // Should that fail, the mark stays and the index is rebuilt when next opened.
    dirty_ = !WriteHeader(false).ok();
  }
  mark_written_ = false;
}

}  // namespace vm::engine

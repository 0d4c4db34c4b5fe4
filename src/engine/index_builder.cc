// The bulk builder: sorted runs, their merge, and the bottom-up tree writer;
// also IndexFile::Build and BuildFlat, which sort in memory and use the same
// writer.
#include "engine/index_builder.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <numeric>
#include <utility>

#include "engine/index_page.h"

namespace vm::engine {
namespace {

using namespace index_format;

constexpr size_t kWriteBatchPages = 64;               // pages written in one call
constexpr size_t kSpillBufferBytes = 1 << 20;         // run writes
constexpr size_t kRunReadBytes = size_t{128} * 1024;  // merge reads, per run at most
constexpr size_t kSortScratchPerEntry = 4 + 4 + 2;    // two permutations and a key column
// Entries of a sorted run lie anywhere in its buffers: while one is copied
// out, the one this many places on is asked for.
constexpr size_t kGatherAhead = 16;

// Collects consecutive pages and writes them in batches.
class PageWriter {
 public:
  explicit PageWriter(File& file) : file_(file) { buffer_.reserve(kWriteBatchPages * kPage); }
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

// Stable radix sort of entry numbers 0..n-1 by the first m bytes of their keys
// (laid back to back, k bytes each), from byte m-1 to the first; equal keys keep the
// order of their entry numbers. Digits are two bytes wide for many entries
// (half the passes), one byte for few (a small count table); a digit that is
// the same in every key is skipped.
template <class Digit, size_t kBytes>
void RadixPasses(const uint8_t* keys, size_t n, size_t k, size_t m, std::vector<uint32_t>& perm) {
  constexpr size_t kValues = size_t{1} << (8 * sizeof(Digit));
  std::vector<uint32_t> sorted(n);
  std::vector<Digit> column(n);           // the digit of every key, read sequentially
  std::vector<uint32_t> counts(kValues);  // n < 2^32: a run holds fewer entries
  for (size_t d = m; d > 0;) {
    const size_t w = d >= kBytes ? kBytes : 1;
    d -= w;
    std::fill(counts.begin(), counts.end(), 0);
    for (size_t i = 0; i < n; ++i) {
      const uint8_t* p = keys + i * k + d;
      const Digit v = w == 2 ? static_cast<Digit>(p[0] << 8 | p[1]) : static_cast<Digit>(p[0]);
      column[i] = v;
      ++counts[v];
    }
    if (counts[column[0]] == n) continue;
    uint32_t sum = 0;
    for (uint32_t& c : counts) {
      const uint32_t here = c;
      c = sum;
      sum += here;
    }
    for (size_t i = 0; i < n; ++i) {
      const uint32_t e = perm[i];
      sorted[counts[column[e]]++] = e;
    }
    perm.swap(sorted);
  }
}

std::vector<uint32_t> RadixOrder(const uint8_t* keys, size_t n, size_t k, size_t m) {
  std::vector<uint32_t> perm(n);
  std::iota(perm.begin(), perm.end(), 0u);
  if (n < 2) return perm;
  if (n >= (size_t{1} << 16)) {
    RadixPasses<uint16_t, 2>(keys, n, k, m, perm);
  } else {
    RadixPasses<uint8_t, 1>(keys, n, k, m, perm);
  }
  return perm;
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// How many pages a level of `children` entries takes at `target` a page
// without a page under half of `capacity`: one page when they fit in one;
// two pages of more than half each when a second page would be small.
uint64_t PagesFor(uint64_t children, uint64_t target, uint64_t capacity) {
  if (children <= capacity && (children <= target || children < 2 * (capacity / 2))) return 1;
  return std::max<uint64_t>(2, (children + target - 1) / target);
}

}  // namespace

// ---- EntrySorter ----

struct EntrySorter::FileRun {
  uint64_t offset = 0;     // next unread byte in the scratch file
  uint64_t left = 0;       // entries not yet read into the buffer
  char* buffer = nullptr;  // its part of the merge's buffers: entries read, of
                           // which `pos` onward are not yet given
  size_t pos = 0, end = 0;
};

EntrySorter::EntrySorter(Env& env, std::string scratch_dir, int key_length, bool unique,
                         size_t run_entries)
    : env_(env),
      scratch_dir_(std::move(scratch_dir)),
      k_(static_cast<size_t>(key_length)),
      unique_(unique),
      run_entries_(std::max<size_t>(2, run_entries)),
      sort_bytes_(k_) {}

EntrySorter::~EntrySorter() { Release(); }

void EntrySorter::Release() {
  std::vector<uint8_t>().swap(keys_);
  std::vector<uint32_t>().swap(recnos_);
  held_ = 0;
  listed_ = false;
  std::vector<uint32_t>().swap(perm_);
  std::string().swap(out_);
  runs_.clear();
  merge_buffers_.reset();
  merge_bytes_ = 0;
  heap_.clear();
  refill_ = nullptr;
  mem_pos_ = 0;
  scratch_.reset();  // unnamed: gone once closed
  scratch_size_ = 0;
}

void EntrySorter::SetMergeReadBytes(size_t bytes) { merge_read_bytes_ = bytes; }

size_t EntrySorter::merge_buffer_bytes() const { return merge_bytes_; }

void EntrySorter::Reserve(size_t entries) {
  entries = std::min(entries, run_entries_);
  keys_.resize(std::max(keys_.size(), entries * k_));
}

void EntrySorter::SortOnPrefix(size_t bytes) {
  assert(added_ == 0);
  sort_bytes_ = std::min(bytes, k_);
}

Status EntrySorter::SpillRun() {
  assert(!finished_);
  if (held_ > 0) VM_RETURN_IF_ERROR(Spill());
  std::vector<uint8_t>().swap(keys_);
  std::vector<uint32_t>().swap(recnos_);
  return Status::OK();
}

Status EntrySorter::Add(const char* key, uint32_t recno) {
  assert(!finished_);
  if (added_ > 0 && recno <= last_recno_) {
    return Status::InvalidArgument("index build: record " + std::to_string(recno) +
                                   " given after record " + std::to_string(last_recno_));
  }
  if (held_ >= run_entries_) VM_RETURN_IF_ERROR(Spill());
  const size_t at = held_ * k_;
  if (keys_.size() < at + k_) keys_.resize(std::max(keys_.capacity(), at + k_));
  std::memcpy(keys_.data() + at, key, k_);
  if (held_ == 0) {
    run_first_ = recno;
  } else if (!listed_ && recno != run_first_ + held_) {
    // The first gap in the numbers: those before it are listed from here on.
    recnos_.resize(held_);
    std::iota(recnos_.begin(), recnos_.end(), run_first_);
    listed_ = true;
  }
  if (listed_) recnos_.push_back(recno);
  ++held_;
  last_recno_ = recno;
  ++added_;
  return Status::OK();
}

void EntrySorter::PrefetchEntry(uint32_t e) const {
  __builtin_prefetch(keys_.data() + size_t{e} * k_);
  if (listed_) __builtin_prefetch(recnos_.data() + e);
}

Status EntrySorter::SortRun() {
  perm_ = RadixOrder(keys_.data(), held_, k_, sort_bytes_);
  mem_pos_ = 0;
  return Status::OK();
}

// Sorts the memory run and appends it to the scratch file.
Status EntrySorter::Spill() {
  if (scratch_ == nullptr) {
    Result<std::unique_ptr<File>> f = env_.OpenTemporary(scratch_dir_, 0600);
    if (!f.ok()) return f.status();
    scratch_ = std::move(*f);
  }
  VM_RETURN_IF_ERROR(SortRun());
  auto run = std::make_unique<FileRun>();
  run->offset = scratch_size_;
  run->left = held_;
  out_.clear();
  out_.reserve(kSpillBufferBytes + k_ + 4);
  const size_t stride = k_ + 4;
  const size_t per_write = std::max<size_t>(1, kSpillBufferBytes / stride);
  out_.resize(per_write * stride);
  size_t used = 0;
  for (size_t i = 0; i < perm_.size(); ++i) {
    if (i + kGatherAhead < perm_.size()) PrefetchEntry(perm_[i + kGatherAhead]);
    const uint32_t e = perm_[i];
    char* o = out_.data() + used;
    std::memcpy(o, keys_.data() + size_t{e} * k_, k_);
    Store32(o + k_, RecnoAt(e));
    used += stride;
    if (used == out_.size()) {
      VM_RETURN_IF_ERROR(scratch_->WriteAt(scratch_size_, out_.data(), used));
      scratch_size_ += used;
      used = 0;
    }
  }
  if (used > 0) {
    VM_RETURN_IF_ERROR(scratch_->WriteAt(scratch_size_, out_.data(), used));
    scratch_size_ += used;
  }
  std::string().swap(out_);
  std::vector<uint32_t>().swap(perm_);  // the scratch of one sort at a time
  recnos_.clear();
  held_ = 0;
  listed_ = false;
  runs_.push_back(std::move(run));
  return Status::OK();
}

Status EntrySorter::Refill(FileRun& run) {
  const size_t stride = k_ + 4;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(run.left, run_read_bytes_ / stride));
  const size_t bytes = n * stride;
  size_t got = 0;
  VM_RETURN_IF_ERROR(scratch_->ReadAt(run.offset, bytes, run.buffer, &got));
  if (got != bytes) {
    return Status::IOError("index build: a scratch file in " + scratch_dir_ + " was cut short")
        .WithPath(scratch_dir_);
  }
  run.offset += got;
  run.left -= n;
  run.pos = 0;
  run.end = bytes;
  return Status::OK();
}

Status EntrySorter::Finish() {
  assert(!finished_);
  finished_ = true;
  VM_RETURN_IF_ERROR(SortRun());
  // The runs' read buffers share one budget, so that the merge of a very
  // large input takes no more memory than that of a few runs; they are one
  // block, taken once.
  const size_t stride = k_ + 4;
  const size_t share =
      std::min(kRunReadBytes, merge_read_bytes_ / std::max<size_t>(runs_.size(), 1));
  run_read_bytes_ = stride * std::max<size_t>(1, share / stride);
  merge_bytes_ = run_read_bytes_ * runs_.size();
  if (merge_bytes_ > 0) merge_buffers_.reset(new char[merge_bytes_]);
  heap_.clear();
  for (size_t i = 0; i < runs_.size(); ++i) {
    runs_[i]->buffer = merge_buffers_.get() + i * run_read_bytes_;
    if (runs_[i]->left == 0) continue;
    VM_RETURN_IF_ERROR(Refill(*runs_[i]));
    heap_.push_back(static_cast<uint32_t>(i));
  }
  if (!perm_.empty()) heap_.push_back(static_cast<uint32_t>(runs_.size()));
  for (size_t i = heap_.size() / 2; i-- > 0;) SiftDown(i);
  return Status::OK();
}

// Source a before source b: the smaller key, and on equal keys the earlier
// run, whose record numbers are all lower.
bool EntrySorter::Less(size_t a, size_t b) const {
  auto key_of = [&](size_t s) -> const uint8_t* {
    if (s == runs_.size()) {
      return keys_.data() + size_t{perm_[mem_pos_]} * k_;
    }
    return reinterpret_cast<const uint8_t*>(runs_[s]->buffer) + runs_[s]->pos;
  };
  const int c = CompareKey(key_of(a), key_of(b), static_cast<int>(k_));
  return c != 0 ? c < 0 : a < b;
}

void EntrySorter::SiftDown(size_t i) {
  const size_t n = heap_.size();
  for (;;) {
    size_t least = i;
    const size_t l = 2 * i + 1, r = l + 1;
    if (l < n && Less(heap_[l], heap_[least])) least = l;
    if (r < n && Less(heap_[r], heap_[least])) least = r;
    if (least == i) return;
    std::swap(heap_[i], heap_[least]);
    i = least;
  }
}

Result<bool> EntrySorter::NextRaw(const uint8_t** key, uint32_t* recno) {
  assert(finished_);
  // The run whose last buffered entry went out last time reads on now: the
  // key given then pointed into its buffer.
  if (refill_ != nullptr) {
    FileRun& run = *refill_;
    refill_ = nullptr;
    if (run.left > 0) {
      VM_RETURN_IF_ERROR(Refill(run));
    } else {
      heap_[0] = heap_.back();
      heap_.pop_back();
    }
    if (!heap_.empty()) SiftDown(0);
  }
  if (heap_.empty()) return false;
  const size_t s = heap_[0];
  if (s == runs_.size()) {
    if (mem_pos_ + kGatherAhead < perm_.size()) PrefetchEntry(perm_[mem_pos_ + kGatherAhead]);
    const uint32_t e = perm_[mem_pos_++];
    *key = keys_.data() + size_t{e} * k_;
    *recno = RecnoAt(e);
    if (mem_pos_ == perm_.size()) {
      heap_[0] = heap_.back();
      heap_.pop_back();
    }
    if (!heap_.empty()) SiftDown(0);
    return true;
  }
  FileRun& run = *runs_[s];
  const uint8_t* at = reinterpret_cast<const uint8_t*>(run.buffer) + run.pos;
  *key = at;
  *recno = Load32(at + k_);
  run.pos += k_ + 4;
  if (run.pos == run.end) {
    refill_ = &run;  // stays at the top of the heap until then
  } else {
    SiftDown(0);
  }
  return true;
}

Result<bool> EntrySorter::Next(const uint8_t** key, uint32_t* recno) {
  for (;;) {
    if (runs_.empty()) {
      // All in memory: the sorted run itself, no merge.
      if (mem_pos_ == perm_.size()) return false;
      if (mem_pos_ + kGatherAhead < perm_.size()) PrefetchEntry(perm_[mem_pos_ + kGatherAhead]);
      const uint32_t e = perm_[mem_pos_++];
      *key = keys_.data() + size_t{e} * k_;
      *recno = RecnoAt(e);
    } else {
      Result<bool> more = NextRaw(key, recno);
      if (!more.ok() || !*more) return more;
    }
    if (!unique_) return true;
    if (have_last_ && std::memcmp(*key, prev_key_, k_) == 0) continue;
    std::memcpy(prev_key_, *key, k_);
    have_last_ = true;
    return true;
  }
}

// ---- TreeWriter ----

struct TreeWriter::Impl {
  Impl(File& f, HeaderFields h, int fill_percent)
      : file(f),
        header(std::move(h)),
        k(header.key_length),
        sep_size(static_cast<size_t>(k) + 4),
        leaf_cap(LeafCapacity(k)),
        inner_cap(InnerCapacity(k)),
        leaf_target(std::max(1, leaf_cap * fill_percent / 100)),
        inner_target(std::max(2, inner_cap * fill_percent / 100)),
        writer(f),
        prev(kPage),
        cur(kPage) {}

  File& file;
  HeaderFields header;
  const int k;
  const size_t sep_size;
  const int leaf_cap, inner_cap, leaf_target, inner_target;
  PageWriter writer;
  // The last two leaves are held back: the last may have to share with the
  // one before it. `cur` is being filled, `prev` is complete (when have_prev).
  std::vector<uint8_t> prev, cur;
  bool have_prev = false;
  uint32_t leaves = 0;        // leaves begun, cur included
  std::vector<uint8_t> seps;  // first (key, recno) of each leaf begun

  uint32_t PageOf(uint32_t leaf) const { return 1 + leaf; }

  void BeginLeaf() {
    Node n(cur.data(), k);
    n.Init(kKindLeaf, 0);
    ++leaves;
  }
  Status WriteLeaf(std::vector<uint8_t>& page, uint32_t leaf, bool last) {
    Node n(page.data(), k);
    n.set_prev(leaf > 0 ? PageOf(leaf - 1) : 0);
    n.set_next(last ? 0 : PageOf(leaf + 1));
    SealPage(PageOf(leaf), page.data());
    return writer.Add(PageOf(leaf), page.data());
  }
  // The last leaf under half full takes entries from the one before it, or
  // joins it when both fit in one page.
  void EvenLastLeaves() {
    if (!have_prev) return;
    Node p(prev.data(), k), c(cur.data(), k);
    const int minimum = leaf_cap / 2;
    if (c.count() >= minimum) return;
    const int total = p.count() + c.count();
    const size_t stride = p.stride();
    std::vector<uint8_t> all(static_cast<size_t>(total) * stride);
    std::memcpy(all.data(), p.slot(0), p.count() * stride);
    std::memcpy(all.data() + p.count() * stride, c.slot(0), c.count() * stride);
    if (total <= leaf_cap) {
      p.Truncate(0);
      p.Append(all.data(), total);
      prev.swap(cur);
      have_prev = false;
      --leaves;
      seps.resize(seps.size() - sep_size);
    } else {
      const int left = total / 2;
      p.Truncate(0);
      p.Append(all.data(), left);
      c.Truncate(0);
      c.Append(all.data() + left * stride, total - left);
      std::memcpy(&seps[seps.size() - sep_size], c.slot(0), sep_size);
    }
  }

  // The inner levels over the leaves, each from the separators of the one
  // below, up to the root, through `page` as scratch; into the header, the
  // root, the number of levels and of pages.
  Status WriteInnerLevels(std::vector<uint8_t>& page) {
    Node node(page.data(), k);
    uint32_t page_no = PageOf(leaves);
    uint64_t children = leaves;
    uint32_t first_child = 1;
    int level = 0;
    std::vector<uint8_t> upper;
    while (children > 1) {
      if (++level >= kMaxLevels) return Status::InvalidArgument("index tree too deep");
      const uint64_t pages_here = PagesFor(children, inner_target, inner_cap);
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
        if (page_no == UINT32_MAX)
          return Status::InvalidArgument("too many entries for one index file");
        ++page_no;
      }
      seps.swap(upper);
      children = pages_here;
      first_child = level_first;
    }
    header.root = first_child;
    header.levels = level + 1;
    header.page_count = page_no;
    return Status::OK();
  }
};

TreeWriter::TreeWriter(File& file, std::string expression, int key_length, bool unique,
                       int fill_percent) {
  HeaderFields h;
  h.expression = std::move(expression);
  h.key_length = key_length;
  h.unique = unique;
  impl_ = std::make_unique<Impl>(file, std::move(h), std::clamp(fill_percent, 75, 100));
  impl_->BeginLeaf();
}

TreeWriter::~TreeWriter() = default;

Status TreeWriter::Add(const uint8_t* key, uint32_t recno) {
  Impl& w = *impl_;
  Node n(w.cur.data(), w.k);
  if (n.count() >= w.leaf_target) {
    if (w.have_prev) VM_RETURN_IF_ERROR(w.WriteLeaf(w.prev, w.leaves - 2, false));
    w.prev.swap(w.cur);
    w.have_prev = true;
    if (w.leaves >= UINT32_MAX / 2) {
      return Status::InvalidArgument("too many entries for one index file");
    }
    w.BeginLeaf();
  }
  Node c(w.cur.data(), w.k);
  const int i = c.count();
  uint8_t* s = c.slot(i);
  std::memcpy(s, key, w.k);
  Store32(s + w.k, recno);
  c.set_count(i + 1);
  if (i == 0) w.seps.insert(w.seps.end(), s, s + w.sep_size);
  ++entries_;
  return Status::OK();
}

Status TreeWriter::Finish(const TableStamp& stamp) {
  Impl& w = *impl_;
  w.EvenLastLeaves();
  if (w.have_prev) VM_RETURN_IF_ERROR(w.WriteLeaf(w.prev, w.leaves - 2, false));
  VM_RETURN_IF_ERROR(w.WriteLeaf(w.cur, w.leaves - 1, true));
  std::vector<uint8_t> page(kPage);
  VM_RETURN_IF_ERROR(w.WriteInnerLevels(page));
  VM_RETURN_IF_ERROR(w.writer.Flush());

  HeaderFields& h = w.header;
  h.free_head = 0;
  h.entry_count = entries_;
  h.dirty = false;
  h.stamp = stamp;
  EncodeHeader(h, page.data());
  VM_RETURN_IF_ERROR(w.file.WriteAt(0, reinterpret_cast<const char*>(page.data()), kPage));
  w.file.StartWriteBack();
  return Status::OK();
}

// ---- IndexBuilder ----

namespace {

void RemoveTemporary(Env& env, const std::string& tmp) {
  if (env.Exists(tmp)) (void)env.Remove(tmp);  // best effort; the failure is what counts
}

// Writes the tree from `feed` into path + ".tmp", left open in *out (its
// write to the disk started); removes it when anything fails.
template <class Feed>
Status WriteTemporary(Env& env, const std::string& path, const std::string& expression,
                      int key_length, bool unique, const TableStamp& stamp, uint32_t perm,
                      Feed feed, std::unique_ptr<File>* out) {
  const std::string tmp = path + ".tmp";
  Result<std::unique_ptr<File>> file = env.Create(tmp, OpenMode::kReplace, perm);
  if (!file.ok()) return file.status();
  Status s;
  {
    TreeWriter writer(**file, expression, key_length, unique);
    s = feed(writer);
    if (s.ok()) s = writer.Finish(stamp);
  }
  if (!s.ok()) {
    file->reset();
    RemoveTemporary(env, tmp);
    return s;
  }
  *out = std::move(*file);
  return Status::OK();
}

// Syncs and closes path + ".tmp" (`file`) and renames it over `path`, then
// syncs the directory unless told the caller will; removes the temporary
// file when anything fails, so the old index stays.
Status InstallTemporary(Env& env, const std::string& path, std::unique_ptr<File> file,
                        bool sync_dir) {
  const std::string tmp = path + ".tmp";
  Status s = file->Sync();
  file.reset();
  if (s.ok()) s = env.Rename(tmp, path);
  if (!s.ok()) {
    RemoveTemporary(env, tmp);
    return s;
  }
  return sync_dir ? env.SyncDir(DirectoryOf(path)) : Status::OK();
}

// WriteTemporary, then InstallTemporary.
template <class Feed>
Status WriteIndexFile(Env& env, const std::string& path, const std::string& expression,
                      int key_length, bool unique, const TableStamp& stamp, Feed feed) {
  std::unique_ptr<File> file;
  VM_RETURN_IF_ERROR(WriteTemporary(env, path, expression, key_length, unique, stamp,
                                    kDefaultPermissions, std::move(feed), &file));
  return InstallTemporary(env, path, std::move(file), true);
}

}  // namespace

IndexBuilder::IndexBuilder(Env& env, std::string path, std::string expression, int key_length,
                           bool unique, size_t run_entries, uint32_t perm)
    : env_(env),
      path_(std::move(path)),
      expression_(std::move(expression)),
      key_length_(key_length),
      unique_(unique),
      perm_(perm),
      sorter_(env, DirectoryOf(path_), key_length, unique, run_entries) {}

IndexBuilder::~IndexBuilder() {
  if (written_ != nullptr) {
    written_.reset();
    RemoveTemporary(env_, path_ + ".tmp");
  }
}

Result<std::unique_ptr<IndexBuilder>> IndexBuilder::Start(Env& env, const std::string& path,
                                                          const std::string& expression,
                                                          int key_length, bool unique,
                                                          size_t run_entries, uint32_t perm) {
  VM_RETURN_IF_ERROR(CheckBuildArguments(expression, key_length));
  // Sort runs of earlier versions were named path + ".srt": a leftover (or a
  // name planted there) goes, a link without its target.
  if (auto names = env.ListDir(DirectoryOf(path)); names.ok()) {
    const std::string srt = path.substr(path.rfind('/') + 1) + ".srt";
    if (std::find(names->begin(), names->end(), srt) != names->end()) {
      (void)env.Remove(path + ".srt");  // best effort: it is never read
    }
  }
  return std::unique_ptr<IndexBuilder>(
      new IndexBuilder(env, path, expression, key_length, unique, run_entries, perm));
}

Status IndexBuilder::Finish(const TableStamp& stamp, bool sync_dir) {
  VM_RETURN_IF_ERROR(Write(stamp));
  return Install(sync_dir);
}

Status IndexBuilder::Write(const TableStamp& stamp,
                           const std::function<void(uint64_t written)>& written) {
  assert(written_ == nullptr);
  VM_RETURN_IF_ERROR(sorter_.Finish());
  constexpr uint64_t kTellEvery = 1 << 16;  // entries
  Status s = WriteTemporary(
      env_, path_, expression_, key_length_, unique_, stamp, perm_,
      [&](TreeWriter& w) -> Status {
        const uint8_t* key = nullptr;
        uint32_t recno = 0;
        for (uint64_t n = 1;; ++n) {
          Result<bool> more = sorter_.Next(&key, &recno);
          if (!more.ok()) return more.status();
          if (!*more) return Status::OK();
          VM_RETURN_IF_ERROR(w.Add(key, recno));
          if (written && n % kTellEvery == 0) written(n);
        }
      },
      &written_);
  sorter_.Release();
  return s;
}

Status IndexBuilder::Install(bool sync_dir) {
  assert(written_ != nullptr);
  return InstallTemporary(env_, path_, std::move(written_), sync_dir);
}

size_t RunEntriesFor(size_t memory_bytes, const std::vector<int>& key_lengths) {
  size_t per_entry = kSortScratchPerEntry;
  for (int k : key_lengths) per_entry += static_cast<size_t>(k) + 4;
  return std::max<size_t>(2, memory_bytes / per_entry);
}

// ---- IndexFile's builds from entries in memory ----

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
  return WriteIndexFile(
      env, path, expression, key_length, unique, stamp, [&](TreeWriter& w) -> Status {
        // Sorted by (key, recno): the first of equal keys has the lowest recno.
        for (size_t i = 0; i < entries.size(); ++i) {
          if (i > 0 && entries[i - 1].key == entries[i].key &&
              (unique || entries[i - 1].recno == entries[i].recno)) {
            continue;
          }
          VM_RETURN_IF_ERROR(
              w.Add(reinterpret_cast<const uint8_t*>(entries[i].key.data()), entries[i].recno));
        }
        return Status::OK();
      });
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

  // By key, then record number: the radix sort is stable, so start from the
  // entries in record-number order.
  std::vector<uint32_t> perm;
  if (std::is_sorted(recnos.begin(), recnos.end())) {
    perm = RadixOrder(key_bytes, n, k, k);
  } else {
    std::vector<uint32_t> by_recno(n);
    std::iota(by_recno.begin(), by_recno.end(), 0u);
    std::stable_sort(by_recno.begin(), by_recno.end(),
                     [&](uint32_t a, uint32_t b) { return recnos[a] < recnos[b]; });
    std::string ordered(keys.size(), '\0');
    for (size_t i = 0; i < n; ++i) {
      std::memcpy(&ordered[i * k], key_bytes + size_t{by_recno[i]} * k, k);
    }
    perm = RadixOrder(reinterpret_cast<const uint8_t*>(ordered.data()), n, k, k);
    for (uint32_t& e : perm) e = by_recno[e];
  }
  return WriteIndexFile(
      env, path, expression, key_length, unique, stamp, [&](TreeWriter& w) -> Status {
        for (size_t i = 0; i < n; ++i) {
          const uint32_t e = perm[i];
          if (i > 0) {
            const uint32_t p = perm[i - 1];
            if (std::memcmp(key_bytes + size_t{p} * k, key_bytes + size_t{e} * k, k) == 0 &&
                (unique || recno_of(p) == recno_of(e))) {
              continue;
            }
          }
          VM_RETURN_IF_ERROR(w.Add(key_bytes + size_t{e} * k, recno_of(e)));
        }
        return Status::OK();
      });
}

}  // namespace vm::engine

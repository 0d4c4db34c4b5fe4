// The page cache of index files; see page_cache.h.
#include "engine/page_cache.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vm::engine {
namespace {

constexpr size_t kFirstSlabPages = 16;
constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

void PageCache::SlabFree::operator()(uint8_t* p) const { std::free(p); }

// The bytes of one more frame, from the newest slab or a new one twice its
// size (at most 2 MiB, aligned so that one huge page can back it).
uint8_t* PageCache::NewFrameBytes() {
  if (slabs_.empty() || slab_used_ == slab_pages_) {
    const size_t most = std::max<size_t>(1, kHugePage / page_size_);
    const size_t pages = std::min(
        {slabs_.empty() ? kFirstSlabPages : slab_pages_ * 2, most, std::max(limit_, kMinPages)});
    const size_t bytes = pages * page_size_;
    const bool huge = bytes % kHugePage == 0;
    void* p = huge ? std::aligned_alloc(kHugePage, bytes) : std::malloc(bytes);
    if (p == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // A hint only: the cache works the same when it is refused.
    if (huge) (void)::madvise(p, bytes, MADV_HUGEPAGE);
#endif
    slabs_.emplace_back(static_cast<uint8_t*>(p));
    slab_pages_ = pages;
    slab_used_ = 0;
  }
  return slabs_.back().get() + slab_used_++ * page_size_;
}

PageCache::PageCache(File& file, size_t page_size, size_t limit, Verify verify, Seal seal,
                     size_t clean_limit)
    : file_(file),
      page_size_(page_size),
      limit_(std::max(limit, kMinPages)),
      clean_limit_(clean_limit == 0 ? limit_ : std::max(clean_limit, kMinPages)),
      verify_(std::move(verify)),
      seal_(std::move(seal)) {}

PageCache::~PageCache() {
  // REQUIRES: no handle outlives the cache.
  assert(pinned() == 0);
}

size_t PageCache::pinned() const {
  size_t n = 0;
  for (const Frame& f : frames_) n += f.pins > 0 ? 1 : 0;
  return n;
}

bool PageCache::Cached(uint32_t page_no) const { return FrameOf(page_no) != 0; }

void PageCache::Forget(uint32_t i) {
  Frame& f = frames_[i];
  frame_of_[f.page_no] = 0;
  f.page_no = 0;
  SetClean(f);
  f.referenced = false;
  spare_.push_back(i);
  --in_use_;
}

// Writes the changed page of frame `i` and the changed pages cached next to
// it in the file, as one run; they are clean afterwards.
Status PageCache::WriteRun(uint32_t i) {
  const uint32_t p = frames_[i].page_no;
  auto dirty_at = [&](uint32_t q) {
    const uint32_t fr = FrameOf(q);
    return fr != 0 && frames_[fr - 1].dirty;
  };
  uint32_t first = p, last = p;
  while (last - first + 1 < kWriteRunPages && first > 0 && dirty_at(first - 1)) --first;
  while (last - first + 1 < kWriteRunPages && last < UINT32_MAX && dirty_at(last + 1)) ++last;
  run_.resize(size_t{last - first + 1} * page_size_);
  for (uint32_t q = first; q <= last; ++q) {
    Frame& f = frames_[FrameOf(q) - 1];
    seal_(q, f.bytes);
    std::memcpy(run_.data() + size_t{q - first} * page_size_, f.bytes, page_size_);
  }
  ++writes_;
  VM_RETURN_IF_ERROR(file_.WriteAt(uint64_t{first} * page_size_,
                                   reinterpret_cast<const char*>(run_.data()), run_.size()));
  for (uint32_t q = first; q <= last; ++q) SetClean(frames_[FrameOf(q) - 1]);
  return Status::OK();
}

// Picks an unpinned frame by the clock rule (a frame used since the hand
// last passed gets one more round) and empties it, writing it first when it
// changed; with `clean_only`, among the unchanged ones. UINT32_MAX in *frame
// when there is none.
Status PageCache::Evict(bool clean_only, uint32_t* frame) {
  *frame = UINT32_MAX;
  const size_t n = frames_.size();
  for (size_t turns = 0; turns < 3 * n; ++turns) {
    if (hand_ >= n) hand_ = 0;
    const uint32_t i = static_cast<uint32_t>(hand_++);
    Frame& f = frames_[i];
    if (f.page_no == 0 || f.pins > 0 || (clean_only && f.dirty)) continue;
    if (f.referenced && turns < 2 * n) {
      f.referenced = false;
      continue;
    }
    if (f.dirty) VM_RETURN_IF_ERROR(WriteRun(i));
    Forget(i);
    spare_.pop_back();  // the caller takes it
    ++in_use_;
    *frame = i;
    return Status::OK();
  }
  return Status::OK();
}

// A frame for `page_no`; `read`: its bytes come from the file (unchanged).
// A full cache drops any page by the clock; below its limit, a read that
// would make the unchanged pages too many takes the frame of one of them.
Status PageCache::TakeFrame(uint32_t page_no, bool read, uint32_t* frame) {
  uint32_t i = UINT32_MAX;
  if (in_use_ >= limit_) {
    VM_RETURN_IF_ERROR(Evict(false, &i));
  } else if (read && in_use_ - dirty_ >= clean_limit_) {
    VM_RETURN_IF_ERROR(Evict(true, &i));
  }
  if (i == UINT32_MAX) {
    if (!spare_.empty()) {
      i = spare_.back();
      spare_.pop_back();
    } else {
      i = static_cast<uint32_t>(frames_.size());
      frames_.emplace_back();
    }
    ++in_use_;
  }
  Frame& f = frames_[i];
  if (f.bytes == nullptr) f.bytes = NewFrameBytes();
  f.page_no = page_no;
  SetClean(f);
  f.referenced = true;
  f.pins = 0;
  if (frame_of_.size() <= page_no) frame_of_.resize(size_t{page_no} + 1 + frame_of_.size() / 2, 0);
  frame_of_[page_no] = i + 1;
  *frame = i;
  return Status::OK();
}

Result<PageCache::Handle> PageCache::Fetch(uint32_t page_no) {
  if (const uint32_t fr = FrameOf(page_no); fr != 0) {
    frames_[fr - 1].referenced = true;
    return Handle(this, fr - 1);
  }
  uint32_t i = 0;
  VM_RETURN_IF_ERROR(TakeFrame(page_no, true, &i));
  uint8_t* b = frames_[i].bytes;
  size_t got = 0;
  Status s =
      file_.ReadAt(uint64_t{page_no} * page_size_, page_size_, reinterpret_cast<char*>(b), &got);
  const bool again = got == page_size_ && Verified(page_no);
  if (s.ok() && !again) s = verify_(page_no, b, got);
  if (!s.ok()) {
    Forget(i);
    return s;
  }
  MarkVerified(page_no);
  return Handle(this, i);
}

bool PageCache::ReadInPlace(uint32_t page_no, Intact intact, Use use, void* arg) {
  if (FrameOf(page_no) != 0) return false;
  // While a frame is free, the page is worth caching: a reader that finds
  // the file's pages all fit is served from the cache afterwards.
  if (in_use_ < limit_ && in_use_ - dirty_ < clean_limit_) return false;
  struct Call {
    uint32_t page_no;
    bool verified;
    Intact intact;
    Use use;
    void* arg;
    bool used;
  } call{page_no, Verified(page_no), intact, use, arg, false};
  const bool ran = file_.ReadInPlace(
      uint64_t{page_no} * page_size_, page_size_,
      [](const char* bytes, void* a) {
        Call& c = *static_cast<Call*>(a);
        const uint8_t* b = reinterpret_cast<const uint8_t*>(bytes);
        if (!c.verified && !c.intact(c.page_no, b)) return;
        c.use(b, c.arg);
        c.used = true;
      },
      &call);
  if (!ran || !call.used) return false;
  MarkVerified(page_no);
  return true;
}

Result<PageCache::Handle> PageCache::Create(uint32_t page_no) {
  uint32_t i = 0;
  if (const uint32_t fr = FrameOf(page_no); fr != 0) {
    i = fr - 1;
    frames_[i].referenced = true;
  } else {
    VM_RETURN_IF_ERROR(TakeFrame(page_no, false, &i));
    std::memset(frames_[i].bytes, 0, page_size_);
  }
  SetDirty(frames_[i]);
  return Handle(this, i);
}

Status PageCache::WriteBack() {
  std::vector<uint32_t> dirty;
  for (const Frame& f : frames_) {
    if (f.page_no != 0 && f.dirty) dirty.push_back(f.page_no);
  }
  std::sort(dirty.begin(), dirty.end());
  for (uint32_t p : dirty) {
    const uint32_t fr = FrameOf(p);
    if (frames_[fr - 1].dirty) VM_RETURN_IF_ERROR(WriteRun(fr - 1));
  }
  return Status::OK();
}

void PageCache::Clear() {
  for (uint32_t i = 0; i < frames_.size(); ++i) {
    if (frames_[i].page_no != 0) Forget(i);
  }
  verified_.clear();
}

Status PageCache::SetLimit(size_t pages) {
  limit_ = std::max(pages, kMinPages);
  while (in_use_ > limit_) {
    uint32_t i = 0;
    VM_RETURN_IF_ERROR(Evict(false, &i));
    if (i == UINT32_MAX) break;  // the rest is pinned
    Forget(i);
  }
  return Status::OK();
}

void PageCache::SetCleanLimit(size_t pages) { clean_limit_ = std::max(pages, kMinPages); }

}  // namespace vm::engine

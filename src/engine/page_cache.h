// PageCache: a bounded write-back cache of the fixed-size pages of one file,
// handing out pinned page handles.
//
// Guarantees:
//   * A Handle pins its page: while any handle to a page lives, the page
//     stays in memory at the same address, so its bytes may be read and
//     changed through the handle across any number of other cache calls.
//     Handles are move-only and must not outlive the cache.
//   * A page read from the file is given to the `verify` function of the
//     cache once, when it is read (with the count of bytes read); a page that fails is not cached
//     and the failure is returned. Pages are not verified again while cached,
//     nor when read again whole after an eviction: the file is held open and
//     what was found good stays so, until Clear() (after which every page is
//     verified again when read).
//   * Changed pages (MarkDirty, or Create) stay in the cache until they are
//     evicted or WriteBack is called; an evicted changed page is written
//     together with the changed pages cached next to it in the file, in one
//     write of up to kWriteRunPages pages, and those neighbours become clean.
//     A page whose write fails stays cached and changed (and the error is
//     returned), so what the cache serves stays whole.
//   * At most `limit` pages are held, except while more than `limit` are
//     pinned at once (the cache then grows by the pinned pages until they are
//     released). A clock sweep picks the unpinned page to drop.
//   * Below `limit`, at most `clean_limit` pages are unchanged: a page read
//     while that many are held takes the frame of an unchanged one (by the
//     same clock) instead of a new frame, so reads alone keep the cache, and
//     the memory it touches, small, while changed pages may fill the rest
//     (appends hold many until their commit). A full cache drops any
//     unpinned page by the clock. Pages written back count as unchanged.
//   * ReadInPlace lets a reader search a page where the file holds it in
//     memory (a mapping), with no frame and no copy, once the unchanged
//     pages fill their bound (before that a frame is free, and the page is
//     worth caching). Never a cached page, which may have changed since it
//     was written. A page not verified before is first given to `intact`
//     (the test `verify` makes of a whole page): that is its one verification.
//   * Before its bytes reach the file, a page goes through `seal` (which sets
//     the page's checksum).
//   * Frames are carved from slabs that grow with the cache (16 pages at
//     first, doubling up to 2 MiB, which the system may back with one huge
//     page): a large cache is not thousands of separate allocations, each
//     paid for with page faults when first touched. A frame's memory is kept
//     for reuse until the cache is destroyed.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/env.h"
#include "engine/status.h"

namespace vm::engine {

class PageCache {
 public:
  static constexpr size_t kMinPages = 4;
  static constexpr size_t kWriteRunPages = 64;

  using Verify = std::function<Status(uint32_t page_no, const uint8_t* bytes, size_t got)>;
  using Seal = std::function<void(uint32_t page_no, uint8_t* bytes)>;
  // For ReadInPlace: whether a whole page's bytes are sound, and what reads them.
  using Intact = bool (*)(uint32_t page_no, const uint8_t* bytes);
  using Use = void (*)(const uint8_t* bytes, void* arg);

  class Handle {
   public:
    Handle() = default;
    Handle(Handle&& o) noexcept : cache_(o.cache_), frame_(o.frame_) { o.cache_ = nullptr; }
    Handle& operator=(Handle&& o) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { Release(); }

    explicit operator bool() const { return cache_ != nullptr; }
    uint8_t* data() const;
    uint32_t page_no() const;
    // The page changed: it is written back later.
    void MarkDirty() const;
    void Release();

   private:
    friend class PageCache;
    Handle(PageCache* cache, uint32_t frame);
    PageCache* cache_ = nullptr;
    uint32_t frame_ = 0;
  };

  // `clean_limit` 0: as many as `limit`.
  PageCache(File& file, size_t page_size, size_t limit, Verify verify, Seal seal,
            size_t clean_limit = 0);
  PageCache(const PageCache&) = delete;
  PageCache& operator=(const PageCache&) = delete;
  ~PageCache();

  // The page, read from the file (and verified) when not cached. `verify`
  // also hears how many bytes the read gave (fewer at the end of the file).
  Result<Handle> Fetch(uint32_t page_no);
  // The page when it is cached (no read): true and *h set, else false.
  bool FetchCached(uint32_t page_no, Handle* h) {
    const uint32_t fr = FrameOf(page_no);
    if (fr == 0) return false;
    frames_[fr - 1].referenced = true;
    *h = Handle(this, fr - 1);
    return true;
  }
  // A cached frame for a page whose old bytes do not matter (a new page, or
  // one about to be overwritten whole), marked changed; its bytes are zero
  // when it was not cached.
  Result<Handle> Create(uint32_t page_no);
  bool Cached(uint32_t page_no) const;
  // Runs `use` on the bytes of a page that is not cached, where the file
  // holds them in memory, after `intact` passed them when the page was not
  // verified before; true when `use` ran to its end. False when the page is
  // cached, a frame is free for it, the file cannot serve it in place,
  // reading it faulted, or `intact` failed it: the caller Fetches it, which
  // says what is wrong.
  // `use` is bound as File::ReadInPlace says (it may be stopped anywhere).
  bool ReadInPlace(uint32_t page_no, Intact intact, Use use, void* arg);

  // Writes every changed page, in page order, neighbours in one write.
  Status WriteBack();
  // Drops every page without writing it (after the file was replaced).
  void Clear();

  // Bounds the cache (at least kMinPages); shrinking writes out what it evicts.
  Status SetLimit(size_t pages);
  size_t limit() const { return limit_; }
  // Bounds the unchanged pages (at least kMinPages); nothing is dropped at once.
  void SetCleanLimit(size_t pages);
  size_t clean_limit() const { return clean_limit_; }
  size_t pages_dirty() const { return dirty_; }
  size_t pages_held() const { return in_use_; }
  size_t pinned() const;
  // Write calls made so far (a run of neighbours is one).
  uint64_t writes() const { return writes_; }

 private:
  struct Frame {
    uint32_t page_no = 0;  // 0: holds no page
    uint32_t pins = 0;
    bool dirty = false;
    bool referenced = false;
    uint8_t* bytes = nullptr;  // page_size_ bytes in one of slabs_
  };
  struct SlabFree {
    void operator()(uint8_t* p) const;
  };
  using Slab = std::unique_ptr<uint8_t, SlabFree>;

  Status TakeFrame(uint32_t page_no, bool read, uint32_t* frame);
  Status Evict(bool clean_only, uint32_t* frame);
  void SetDirty(Frame& f) {
    if (!f.dirty) ++dirty_;
    f.dirty = true;
  }
  void SetClean(Frame& f) {
    if (f.dirty) --dirty_;
    f.dirty = false;
  }
  Status WriteRun(uint32_t frame);
  uint8_t* NewFrameBytes();
  void Forget(uint32_t frame);
  bool Verified(uint32_t page_no) const { return page_no < verified_.size() && verified_[page_no]; }
  void MarkVerified(uint32_t page_no) {
    if (verified_.size() <= page_no) verified_.resize(size_t{page_no} + 1 + verified_.size() / 2);
    verified_[page_no] = true;
  }
  uint32_t FrameOf(uint32_t page_no) const {
    return page_no < frame_of_.size() ? frame_of_[page_no] : 0;
  }

  File& file_;
  const size_t page_size_;
  size_t limit_;
  size_t clean_limit_;
  Verify verify_;
  Seal seal_;
  std::vector<Frame> frames_;
  std::vector<uint32_t> spare_;     // frames holding no page (bytes kept)
  std::vector<uint32_t> frame_of_;  // page number -> frame + 1, 0 when not cached
  std::vector<bool> verified_;      // by page number: read and found good before
  size_t in_use_ = 0;
  size_t dirty_ = 0;  // frames in use holding a changed page
  size_t hand_ = 0;
  uint64_t writes_ = 0;
  std::vector<uint8_t> run_;  // bytes of a run being written
  std::vector<Slab> slabs_;
  size_t slab_pages_ = 0;  // pages in the newest slab
  size_t slab_used_ = 0;   // of those, the ones handed to frames
};

inline PageCache::Handle::Handle(PageCache* cache, uint32_t frame) : cache_(cache), frame_(frame) {
  ++cache_->frames_[frame_].pins;
}

inline PageCache::Handle& PageCache::Handle::operator=(Handle&& o) noexcept {
  if (this != &o) {
    Release();
    cache_ = o.cache_;
    frame_ = o.frame_;
    o.cache_ = nullptr;
  }
  return *this;
}

inline void PageCache::Handle::Release() {
  if (cache_ == nullptr) return;
  Frame& f = cache_->frames_[frame_];
  assert(f.pins > 0);
  --f.pins;
  cache_ = nullptr;
}

inline uint8_t* PageCache::Handle::data() const { return cache_->frames_[frame_].bytes; }
inline uint32_t PageCache::Handle::page_no() const { return cache_->frames_[frame_].page_no; }
inline void PageCache::Handle::MarkDirty() const { cache_->SetDirty(cache_->frames_[frame_]); }

}  // namespace vm::engine

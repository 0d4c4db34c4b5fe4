// PageCache: pinned pages stay put, evicted changed pages go out with their
// changed neighbours in one write, bad pages are not cached, a failed write
// keeps the page changed, reads keep to the bound of unchanged pages
// without pushing out changed ones, and pages read in place once that bound
// is reached are verified as a fetch would.
#include "engine/page_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace vm::engine {
namespace {

constexpr size_t kPage = 64;

// An in-memory file that counts reads and writes and can fail its writes.
class CountingFile : public File {
 public:
  std::vector<uint8_t> bytes;
  int reads = 0, writes = 0;
  bool fail_writes = false;
  bool in_place = true;  // serves ReadInPlace
  bool ReadInPlace(uint64_t offset, size_t n, InPlace use, void* arg) override {
    if (!in_place || offset + n > bytes.size()) return false;
    use(reinterpret_cast<const char*>(bytes.data() + offset), arg);
    return true;
  }
  Status ReadAt(uint64_t offset, size_t n, char* buf, size_t* got) override {
    ++reads;
    *got = offset >= bytes.size() ? 0 : std::min<size_t>(n, bytes.size() - offset);
    std::memcpy(buf, bytes.data() + offset, *got);
    return Status::OK();
  }
  Status WriteAt(uint64_t offset, const char* data, size_t n) override {
    ++writes;
    if (fail_writes) return Status::IOError("disk gone");
    if (bytes.size() < offset + n) bytes.resize(offset + n);
    std::memcpy(bytes.data() + offset, data, n);
    return Status::OK();
  }
  Status Sync() override { return Status::OK(); }
  Result<uint64_t> Size() override { return uint64_t{bytes.size()}; }
  Status Truncate(uint64_t size) override {
    bytes.resize(size);
    return Status::OK();
  }
  Status LockExclusive() override { return Status::OK(); }
};

// Pages 0..n-1, page p filled with byte p; a page whose first byte is 0xEE is bad.
struct Rig {
  explicit Rig(size_t pages, size_t limit, size_t clean_limit = 0) {
    file.bytes.resize(pages * kPage);
    for (size_t p = 0; p < pages; ++p) std::memset(&file.bytes[p * kPage], int(p), kPage);
    cache = std::make_unique<PageCache>(
        file, kPage, limit,
        [this](uint32_t, const uint8_t* b, size_t got) {
          ++verified;
          if (got != kPage) return Status::Corruption("short page");
          return b[0] == 0xEE ? Status::Corruption("bad page") : Status::OK();
        },
        [this](uint32_t, uint8_t*) { ++sealed; }, clean_limit);
  }
  CountingFile file;
  int sealed = 0, verified = 0;
  std::unique_ptr<PageCache> cache;
};

TEST(PageCache, PinnedPagesAreNeverEvicted) {
  Rig rig(100, PageCache::kMinPages);
  auto a = rig.cache->Fetch(1);
  auto b = rig.cache->Fetch(2);
  ASSERT_TRUE(a.ok() && b.ok());
  uint8_t* at = a->data();
  a->data()[5] = 0x55;
  a->MarkDirty();
  // Far more pages than the cache holds pass through while 1 and 2 are pinned.
  for (uint32_t p = 3; p < 100; ++p) {
    auto h = rig.cache->Fetch(p);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->data()[0], p);
  }
  EXPECT_EQ(a->data(), at) << "a pinned page moved";
  EXPECT_EQ(a->data()[5], 0x55);
  EXPECT_EQ(b->data()[0], 2);
  EXPECT_LE(rig.cache->pages_held(), PageCache::kMinPages);
  // All pinned: the cache grows past its limit instead of dropping one.
  std::vector<PageCache::Handle> held;
  for (uint32_t p = 10; p < 20; ++p) held.push_back(std::move(*rig.cache->Fetch(p)));
  EXPECT_EQ(rig.cache->pinned(), 12u);
  for (size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i].data()[0], 10 + i);
  held.clear();
  a->Release();
  b->Release();
  EXPECT_EQ(rig.cache->pinned(), 0u);
  EXPECT_EQ(rig.file.bytes[1 * kPage + 5], 1) << "written before it was evicted";
  ASSERT_TRUE(rig.cache->WriteBack().ok());
  EXPECT_EQ(rig.file.bytes[1 * kPage + 5], 0x55);
}

TEST(PageCache, EvictionWritesChangedNeighboursInOneRun) {
  Rig rig(200, 32);
  for (uint32_t p = 10; p < 30; ++p) {  // 20 neighbours changed
    auto h = rig.cache->Fetch(p);
    ASSERT_TRUE(h.ok());
    h->data()[1] = 0xAB;
    h->MarkDirty();
  }
  {
    auto far = rig.cache->Create(50);  // a new page, not read
    ASSERT_TRUE(far.ok());
    far->data()[1] = 0xCD;
  }
  const int reads_before = rig.file.reads;
  for (uint32_t p = 100; p < 200; ++p) ASSERT_TRUE(rig.cache->Fetch(p).ok());
  EXPECT_EQ(rig.file.reads - reads_before, 100);
  // The 20 changed neighbours went out as one write; page 50 as another.
  EXPECT_EQ(rig.file.writes, 2);
  EXPECT_EQ(rig.sealed, 21);
  for (uint32_t p = 10; p < 30; ++p) EXPECT_EQ(rig.file.bytes[p * kPage + 1], 0xAB) << p;
  EXPECT_EQ(rig.file.bytes[50 * kPage + 1], 0xCD);
  EXPECT_EQ(rig.file.bytes[50 * kPage], 0) << "a created page starts zeroed";
}

TEST(PageCache, BadPagesAreNotCachedAndFailedWritesStayChanged) {
  Rig rig(20, 4);
  rig.file.bytes[7 * kPage] = 0xEE;
  EXPECT_EQ(rig.cache->Fetch(7).status().code(), Status::Code::kCorruption);
  EXPECT_FALSE(rig.cache->Cached(7));
  EXPECT_EQ(rig.cache->Fetch(25).status().code(), Status::Code::kCorruption) << "past the end";

  {
    auto h = rig.cache->Fetch(3);
    ASSERT_TRUE(h.ok());
    h->data()[2] = 0x77;
    h->MarkDirty();
  }
  rig.file.fail_writes = true;
  EXPECT_FALSE(rig.cache->WriteBack().ok());
  rig.file.fail_writes = false;
  ASSERT_TRUE(rig.cache->WriteBack().ok()) << "the page stayed changed after the failure";
  EXPECT_EQ(rig.file.bytes[3 * kPage + 2], 0x77);
  const int writes = rig.file.writes;
  ASSERT_TRUE(rig.cache->WriteBack().ok());
  EXPECT_EQ(rig.file.writes, writes) << "a clean page is not written again";
}

// A page found good is not checked again when it is read again after an
// eviction, but a short read always is, and Clear() forgets what was found.
TEST(PageCache, PagesFoundGoodAreVerifiedOnce) {
  Rig rig(30, PageCache::kMinPages);
  for (int round = 0; round < 3; ++round) {
    for (uint32_t p = 1; p <= 20; ++p) {
      auto h = rig.cache->Fetch(p);
      ASSERT_TRUE(h.ok());
      EXPECT_EQ(h->data()[0], p);
    }
  }
  EXPECT_GE(rig.file.reads, 60) << "the pages were read again";
  EXPECT_EQ(rig.verified, 20);

  // Page 10 (no longer cached) cut short under the cache.
  rig.file.bytes.resize(10 * kPage + kPage / 2);
  EXPECT_EQ(rig.cache->Fetch(10).status().code(), Status::Code::kCorruption);
  EXPECT_EQ(rig.verified, 21);

  rig.file.bytes[3 * kPage] = static_cast<char>(0xEE);  // page 3 goes bad on the file
  ASSERT_TRUE(rig.cache->Fetch(3).ok()) << "found good before";
  rig.cache->Clear();
  EXPECT_EQ(rig.cache->Fetch(3).status().code(), Status::Code::kCorruption);
  EXPECT_EQ(rig.verified, 22);
}

int g_intact_asked = 0;

bool FirstByteIsNotEE(uint32_t, const uint8_t* b) {
  ++g_intact_asked;
  return b[0] != 0xEE;
}

void TakeFirstByte(const uint8_t* b, void* arg) { *static_cast<int*>(arg) = b[0]; }

TEST(PageCache, PagesAreReadInPlaceOnceTheUnchangedOnesFillTheirBound) {
  g_intact_asked = 0;
  Rig rig(40, 16, PageCache::kMinPages);
  int got = -1;
  // While frames are free a page is worth a frame: the caller fetches it.
  EXPECT_FALSE(rig.cache->ReadInPlace(30, FirstByteIsNotEE, TakeFirstByte, &got));
  for (uint32_t p = 1; p <= PageCache::kMinPages; ++p) ASSERT_TRUE(rig.cache->Fetch(p).ok());
  const int reads = rig.file.reads;

  // Page 30 is read where the file holds it: no frame, no copy, asked once.
  for (int round = 0; round < 2; ++round) {
    got = -1;
    EXPECT_TRUE(rig.cache->ReadInPlace(30, FirstByteIsNotEE, TakeFirstByte, &got));
    EXPECT_EQ(got, 30);
  }
  EXPECT_EQ(g_intact_asked, 1);
  EXPECT_FALSE(rig.cache->Cached(30));
  EXPECT_EQ(rig.file.reads, reads);
  // That was its one verification: a fetch of it later does not verify it again.
  const int verified = rig.verified;
  ASSERT_TRUE(rig.cache->Fetch(30).ok());
  EXPECT_EQ(rig.verified, verified);

  // A cached page may have changed since it was written: never in place.
  auto h = rig.cache->Fetch(2);
  ASSERT_TRUE(h.ok());
  h->data()[0] = 0x77;
  h->MarkDirty();
  h->Release();
  ASSERT_TRUE(rig.cache->Fetch(5).ok());  // unchanged pages at their bound again
  ASSERT_TRUE(rig.cache->ReadInPlace(33, FirstByteIsNotEE, TakeFirstByte, &got));
  EXPECT_FALSE(rig.cache->ReadInPlace(2, FirstByteIsNotEE, TakeFirstByte, &got));

  // A file that cannot serve bytes in place leaves every page to the fetch.
  rig.file.in_place = false;
  EXPECT_FALSE(rig.cache->ReadInPlace(34, FirstByteIsNotEE, TakeFirstByte, &got));
  rig.file.in_place = true;

  // A bad page is left to the fetch, which says what is wrong with it.
  rig.file.bytes[31 * kPage] = static_cast<char>(0xEE);
  got = -1;
  EXPECT_FALSE(rig.cache->ReadInPlace(31, FirstByteIsNotEE, TakeFirstByte, &got));
  EXPECT_EQ(got, -1) << "a bad page was used";
  EXPECT_EQ(rig.cache->Fetch(31).status().code(), Status::Code::kCorruption);
}

// A large cache takes its frames from several blocks of memory of growing
// size: every page keeps bytes of its own, whatever block its frame is in.
TEST(PageCache, ManyCachedPagesKeepTheirOwnBytes) {
  struct Case {
    size_t page_size, pages;
  };
  for (const Case c : {Case{64, 1000}, Case{4096, 1500}}) {
    SCOPED_TRACE(c.page_size);
    CountingFile file;
    PageCache cache(
        file, c.page_size, c.pages, [](uint32_t, const uint8_t*, size_t) { return Status::OK(); },
        [](uint32_t, uint8_t*) {});
    for (uint32_t p = 1; p <= c.pages; ++p) {
      auto h = cache.Create(p);
      ASSERT_TRUE(h.ok());
      for (size_t i = 0; i + 4 <= c.page_size; i += 4) std::memcpy(h->data() + i, &p, 4);
    }
    EXPECT_EQ(cache.pages_held(), c.pages);
    for (uint32_t p = 1; p <= c.pages; ++p) {
      PageCache::Handle h;
      ASSERT_TRUE(cache.FetchCached(p, &h)) << p;
      for (size_t i = 0; i + 4 <= c.page_size; i += 4) {
        uint32_t v = 0;
        std::memcpy(&v, h.data() + i, 4);
        ASSERT_EQ(v, p) << "page " << p << " at byte " << i;
      }
    }
    ASSERT_TRUE(cache.WriteBack().ok());
    EXPECT_EQ(file.reads, 0);
    ASSERT_EQ(file.bytes.size(), (c.pages + 1) * c.page_size);
    uint32_t last = 0;
    std::memcpy(&last, &file.bytes[c.pages * c.page_size], 4);
    EXPECT_EQ(last, c.pages);
  }
}

// Reads alone hold at most the bound of unchanged pages; changed pages fill
// the rest of the cache and stay there, unwritten, however much is read.
TEST(PageCache, ReadsKeepToTheBoundOfUnchangedPages) {
  Rig rig(200, 16, 4);
  for (uint32_t p = 0; p < 100; ++p) ASSERT_TRUE(rig.cache->Fetch(p).ok());
  EXPECT_EQ(rig.cache->pages_held(), 4u);

  for (uint32_t p = 150; p < 160; ++p) {
    auto h = rig.cache->Fetch(p);
    ASSERT_TRUE(h.ok());
    h->data()[1] = 0x77;
    h->MarkDirty();
  }
  EXPECT_EQ(rig.cache->pages_dirty(), 10u);
  for (uint32_t p = 0; p < 100; ++p) ASSERT_TRUE(rig.cache->Fetch(p).ok());
  EXPECT_EQ(rig.file.writes, 0) << "a read pushed out a changed page";
  EXPECT_EQ(rig.cache->pages_dirty(), 10u);
  EXPECT_LE(rig.cache->pages_held(), 14u);
  const int reads = rig.file.reads;
  for (uint32_t p = 150; p < 160; ++p) {
    auto h = rig.cache->Fetch(p);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->data()[1], 0x77);
  }
  EXPECT_EQ(rig.file.reads, reads) << "a changed page was read again";

  // Written back, they count as unchanged: reads take their frames, and the
  // cache does not grow.
  ASSERT_TRUE(rig.cache->WriteBack().ok());
  EXPECT_EQ(rig.cache->pages_dirty(), 0u);
  const size_t held = rig.cache->pages_held();
  for (uint32_t p = 0; p < 100; ++p) ASSERT_TRUE(rig.cache->Fetch(p).ok());
  EXPECT_LE(rig.cache->pages_held(), held);
  EXPECT_EQ(rig.file.bytes[155 * kPage + 1], 0x77);

  // With every page pinned, a read still gets a frame.
  std::vector<PageCache::Handle> pins;
  for (uint32_t p = 0; p < 16; ++p) {
    auto h = rig.cache->Fetch(p);
    ASSERT_TRUE(h.ok());
    pins.push_back(std::move(*h));
  }
  auto more = rig.cache->Fetch(120);
  ASSERT_TRUE(more.ok());
  EXPECT_EQ(more->data()[0], 120);
}

}  // namespace
}  // namespace vm::engine

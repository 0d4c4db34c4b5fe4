// IndexFile: checked against an ordered std::set / std::map on the same
// operations, byte-level damage cases, and stops injected at every write.
#include "engine/index_file.h"
#include "common/fault_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <utility>

namespace vm::engine {

// gtest finds this function through the namespace of its argument, so it has to stand outside the
// unnamed namespace below. Without it a failed comparison would not show the keys in readable
// form.
void PrintTo(const IndexEntry& e, std::ostream* os) {
  *os << "{\"";
  // Taken as unsigned, a byte such as 0xC3 splits into 12 and 3 and prints as \xC3. As a signed
  // char it would be negative, and c >> 4 would index before the digit table.
  for (unsigned char c : e.key) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      *os << c;
    } else {
      // Quotes and backslashes come through here as well, so a quote or backslash in the printed
      // key cannot be mistaken for the end of the text or for an escape.
      static const char kHex[] = "0123456789ABCDEF";
      *os << "\\x" << kHex[c >> 4] << kHex[c & 15];
    }
  }
  *os << "\", " << e.recno << "}";
}

namespace {

using vm::testing::FailingKinds;
using vm::testing::FailingWrite;
using vm::testing::FaultEnv;
using vm::testing::ForEachFailingWrite;

constexpr int kPage = IndexFile::kPageSize;
// The two stamps differ in all three values. Files are built under kStamp1 and most commits use
// kStamp2, so the stamp found in a file tells which of the two wrote it last.
const TableStamp kStamp1{10, 4096, 111};
const TableStamp kStamp2{12, 5000, 222};

// ---- Bytes of files and of the format ----

std::string Slurp(Env& env, const std::string& path) {
  auto f = env.Open(path, OpenMode::kReadOnly);
  EXPECT_TRUE(f.ok()) << f.status().ToString();
  // The failure is already recorded above; the empty string merely lets the caller go on without
  // using a file that is not open.
  if (!f.ok()) return "";
  uint64_t size = *(*f)->Size();
  std::string bytes(size, '\0');
  size_t got = 0;
  EXPECT_TRUE((*f)->ReadAt(0, size, bytes.data(), &got).ok());
  // A short read shortens the result, so a comparison sees the missing tail instead of the NUL
  // bytes the string was filled with.
  bytes.resize(got);
  return bytes;
}

// Replaces the whole file. That matters for the truncated images of the damage cases, which must
// not keep the tail of the longer file they are written over. The function returns void because
// the ASSERT macros leave it with a plain return.
void Spill(Env& env, const std::string& path, const std::string& bytes) {
  auto f = env.Open(path, OpenMode::kReplace);
  ASSERT_TRUE(f.ok()) << f.status().ToString();
  ASSERT_TRUE((*f)->WriteAt(0, bytes.data(), bytes.size()).ok());
}

// Reads four bytes, lowest first, by starting at the highest and shifting: 42 04 00 00 gives
// 0x442, that is 1090. The cast to an unsigned byte keeps values from 0x80 up from filling the
// upper bits with ones.
uint32_t Get32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}
// The inverse of Get32. Neither checks its range, so the caller must make sure that four bytes lie
// at the offset.
void Put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
void Put16(std::string& b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v);
  b[at + 1] = static_cast<char>(v >> 8);
}

// Header offsets and page fields, as documented in index_file.h.
constexpr size_t kHdrRoot = 16, kHdrLevels = 20, kHdrPageCount = 24, kHdrFreeHead = 28,
                 kHdrEntryCount = 32;
// Kind and level take one byte each, the count two and the link to the next leaf four. Slots begin
// at byte 16, which leaves 4096 - 16 = 4080 bytes for them.
constexpr size_t kPgKind = 0, kPgLevel = 1, kPgCount = 2, kPgNext = 8, kPgSlots = 16;

// Page 0 is the header, so page n begins n pages into the file. Widening before the multiplication
// keeps the product from wrapping at 32 bits.
size_t PageAt(uint32_t page_no) { return size_t{page_no} * kPage; }
// In the images used here kind 1 is a leaf and kind 2 an inner page.
uint8_t Kind(const std::string& b, uint32_t p) { return b[PageAt(p) + kPgKind]; }
uint8_t Level(const std::string& b, uint32_t p) { return b[PageAt(p) + kPgLevel]; }
// Byte offset of child i of inner page p, for key length k.
size_t ChildField(uint32_t p, int i, int k) { return PageAt(p) + kPgSlots + i * (k + 8) + k + 4; }
// The first page of the given kind and level, 0 if none.
uint32_t FindPage(const std::string& b, uint8_t kind, int level) {
  // Starts behind the header and stops before a page that is not wholly in the image, so Kind and
  // Level do not read past its end.
  for (uint32_t p = 1; PageAt(p + 1) <= b.size(); ++p) {
    if (Kind(b, p) == kind && Level(b, p) == level) return p;
  }
  // Page 0 holds the header and cannot be a result, which leaves 0 free to mean that nothing was
  // found.
  return 0;
}

// ---- The model: what the index must hold ----

class Model {
 public:
  explicit Model(bool unique) : unique_(unique) {}

  // For a unique index the lowest record number of a key wins, whatever the order of arrival. With
  // {AA, 3} present, {AA, 4} changes nothing, while {AA, 2} takes the place of {AA, 3} in both
  // containers.
  void Insert(const IndexEntry& e) {
    if (!unique_) {
      set_.emplace(e.key, e.recno);
      return;
    }
    auto [it, inserted] = by_key_.emplace(e.key, e.recno);
    if (!inserted && e.recno < it->second) {
      // The old pair has to leave set_ before it->second is overwritten, since that number is what
      // finds it there.
      set_.erase({it->first, it->second});
      it->second = e.recno;
      // Set by hand so that the line below also enters the pair that replaces another one.
      inserted = true;
    }
    if (inserted) set_.emplace(e.key, e.recno);
  }
  // In a unique index an erase counts only for the record number kept: erasing {AA, 5} while {AA,
  // 3} is held leaves both containers alone. Otherwise by_key_ and set_ lose the entry together.
  // Erasing an absent pair from a non-unique model does nothing.
  void Erase(const IndexEntry& e) {
    if (unique_) {
      auto it = by_key_.find(e.key);
      if (it == by_key_.end() || it->second != e.recno) return;
      by_key_.erase(it);
    }
    set_.erase({e.key, e.recno});
  }
  // First entry >= (key, recno).
  std::optional<IndexEntry> LowerBound(const std::string& key, uint32_t recno) const {
    return At(set_.lower_bound({key, recno}));
  }
  // First entry whose first key.size() bytes are >= key (key no longer than
  // the index's): as strings, a key that begins with `key` is not less than it.
  std::optional<IndexEntry> SeekPrefix(const std::string& key) const {
    // Record number 0 lies below those the tests use, which start at 1, so the search lands on the
    // first entry of a key. std::string compares its bytes as unsigned, which is the order the
    // index is held to.
    return At(set_.lower_bound({key, 0}));
  }
  // The entry itself need not be in the set: upper_bound finds the first one beyond that position
  // either way. The cursor test depends on this after it erased the entry it stands on.
  std::optional<IndexEntry> After(const IndexEntry& e) const {
    return At(set_.upper_bound({e.key, e.recno}));
  }
  std::optional<IndexEntry> Before(const IndexEntry& e) const {
    // lower_bound gives the entry itself or, if it is absent, the one that would follow it. The
    // one before that is the answer in both cases, and at the beginning there is none.
    auto it = set_.lower_bound({e.key, e.recno});
    if (it == set_.begin()) return std::nullopt;
    return At(std::prev(it));
  }
  std::vector<IndexEntry> All() const {
    std::vector<IndexEntry> out;
    for (const auto& [k, r] : set_) out.push_back({k, r});
    return out;
  }
  // An entry chosen at random, or nullopt when empty.
  std::optional<IndexEntry> Pick(std::mt19937& rng) const {
    if (set_.empty()) return std::nullopt;
    // Jumps to a random place in key order and takes what follows, wrapping to the first entry
    // past the end. The choice is uneven: an entry behind a wide gap is drawn more often. That is
    // enough for tests that merely need an entry that exists.
    auto it = set_.lower_bound({RandomBytes(rng), 0});
    if (it == set_.end()) it = set_.begin();
    return At(it);
  }
  size_t size() const { return set_.size(); }

 private:
  static std::string RandomBytes(std::mt19937& rng) {
    std::string s(4, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  }
  // Turns the end of the set into nullopt, the form in which the index reports that there is no
  // such entry, so that both answers compare directly.
  std::optional<IndexEntry> At(
      std::set<std::pair<std::string, uint32_t>>::const_iterator it) const {
    if (it == set_.end()) return std::nullopt;
    return IndexEntry{it->first, it->second};
  }

  bool unique_;
  std::set<std::pair<std::string, uint32_t>> set_;  // every entry, in index order
  std::map<std::string, uint32_t> by_key_;          // unique index: the recno kept per key
};

// A key of length k for value v: the value shows in the first byte (spread
// over bytes below and above 0x80, so unsigned comparison matters), in the
// last byte and in the middle, so whole keys must be compared.
std::string MakeKey(uint32_t v, int k) {
  // The remainder of v / 8 picks the first byte, the quotient fills the others. For v = 5000 and k
  // = 255 the first byte is kFirst[0], and the quotient 625, or 0x271, puts 0x71 in the last byte
  // and 0x02 in the middle. A larger v thus does not mean a later key.
  static const unsigned char kFirst[] = {0x00, ' ', 'A', 'z', 0x7F, 0x80, 0xC3, 0xFF};
  std::string key(k, 'k');
  key[0] = static_cast<char>(kFirst[v % 8]);
  // The length checks keep the parts from overwriting one another: with k = 2 the middle is the
  // last byte, and with k = 3 it is byte 1. With k = 1 the first byte is all there is, so just 8
  // different keys exist.
  if (k > 1) key[k - 1] = static_cast<char>(v / 8);
  if (k > 2) key[k / 2] = static_cast<char>(v / 8 >> 8);
  if (k > 3) key[1] = static_cast<char>(v / 8 >> 16);
  return key;
}

IndexEntry RandomEntry(std::mt19937& rng, int k, uint32_t distinct) {
  // Record numbers run from 1 to 100000. The braces fix the order of the two draws, key first, so
  // a seed gives the same entries with any compiler.
  return {MakeKey(rng() % distinct, k), 1 + static_cast<uint32_t>(rng() % 100000)};
}

// Each step hands the index the entry returned last; there is no cursor object to keep. The limit
// ends a walk that would otherwise go round in a circle.
std::vector<IndexEntry> WalkForward(IndexFile& ix, size_t limit = 10'000'000) {
  std::vector<IndexEntry> out;
  auto r = ix.First();
  while (r.ok() && r->has_value() && out.size() < limit) {
    out.push_back(**r);
    r = ix.Next(out.back());
  }
  // The loop stops on an error just as it does at the end, so the status has to be looked at to
  // tell a short index from a failed read.
  EXPECT_TRUE(r.ok()) << r.status().ToString();
  return out;
}

std::vector<IndexEntry> WalkBackward(IndexFile& ix, size_t limit = 10'000'000) {
  std::vector<IndexEntry> out;
  auto r = ix.Last();
  while (r.ok() && r->has_value() && out.size() < limit) {
    out.push_back(**r);
    r = ix.Prev(out.back());
  }
  EXPECT_TRUE(r.ok()) << r.status().ToString();
  // Turned round, the result can be compared with the same ordered list as a forward walk.
  std::reverse(out.begin(), out.end());
  return out;
}

// Returns null when opening fails, after recording the failure. Callers that go on to use the
// pointer follow up with an ASSERT, because an EXPECT alone would let them run into the null.
std::unique_ptr<IndexFile> OpenOrDie(Env& env, const std::string& path) {
  auto ix = IndexFile::Open(env, path);
  EXPECT_TRUE(ix.ok()) << ix.status().ToString();
  return ix.ok() ? std::move(*ix) : nullptr;
}

// Evaluates the result once, so a call with side effects is safe to pass. ASSERT_TRUE returns from
// the surrounding function, which must therefore return void. An expected value with commas in
// braces needs parentheses of its own, since the preprocessor would split it into more arguments.
#define EXPECT_FOUND(result, expected)              \
  do {                                              \
    auto _r = (result);                             \
    ASSERT_TRUE(_r.ok()) << _r.status().ToString(); \
    EXPECT_EQ(*_r, (expected));                     \
  } while (0)

// ---- Random operations against the model ----

struct ModelCase {
  const char* name;
  // The length sets the width of the tree: a leaf entry takes key_length + 4 bytes, so 4080 bytes
  // hold 15 entries with keys of 255 bytes and 340 with keys of 8.
  int key_length;
  bool unique;
  // The number of values keys are drawn from. A small number against many entries gives long runs
  // of equal keys or, in a unique index, many inserts that find their key taken.
  uint32_t distinct_keys;
  int built_entries;  // entries written by Build before the random operations
  int operations;
  int min_levels;          // depth the index must reach on the way
  size_t cache_pages = 0;  // 0: the default; small ones make pages go out and come back
  friend void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }
};

class IndexModelTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(IndexModelTest, RandomOperationsMatchOrderedModel) {
  const ModelCase& c = GetParam();
  auto env = NewMemEnv();
  const std::string path = "IX.NTX";
  // The seed depends on the case but not on the time, so a failure comes back with the same
  // operations.
  std::mt19937 rng(20261222u + c.key_length + c.unique);
  Model model(c.unique);

  // The entries may hold repeated keys. Build gets them all at once and the model one by one, and
  // both must end with the same set.
  std::vector<IndexEntry> initial;
  for (int i = 0; i < c.built_entries; ++i) {
    initial.push_back(RandomEntry(rng, c.key_length, c.distinct_keys));
    model.Insert(initial.back());
  }
  ASSERT_TRUE(IndexFile::Build(*env, path, "KEY", c.key_length, c.unique, initial, kStamp1).ok());
  auto ix = OpenOrDie(*env, path);
  ASSERT_TRUE(ix);
  // The size belongs to the open object and not to the file, so it has to be set again after the
  // reopening further down.
  if (c.cache_pages != 0) {
    ASSERT_TRUE(ix->SetCachePages(c.cache_pages).ok());
  }
  int deepest = ix->levels();

  for (int op = 1; op <= c.operations; ++op) {
    // Out of 100 throws 45 insert, 30 erase, 13 seek and 12 walk. Inserts outweigh erases, so a
    // tree that starts empty grows in spite of the erases.
    const int dice = static_cast<int>(rng() % 100);
    if (dice < 45) {
      IndexEntry e = RandomEntry(rng, c.key_length, c.distinct_keys);
      ASSERT_TRUE(ix->Insert(e).ok());
      model.Insert(e);
    } else if (dice < 75) {
      // Mostly entries that are there; sometimes absent ones (a no-op).
      std::optional<IndexEntry> e = model.Pick(rng);
      // Throws 45 to 49, one in six of the erases, take a random entry that is most likely absent.
      if (!e || dice < 50) e = RandomEntry(rng, c.key_length, c.distinct_keys);
      ASSERT_TRUE(ix->Erase(*e).ok());
      model.Erase(*e);
    } else if (dice < 88) {
      const IndexEntry probe = RandomEntry(rng, c.key_length, c.distinct_keys);
      // The length runs from 0 to the whole key, both included, so the empty prefix and the full
      // key are drawn as well.
      const size_t len = rng() % (c.key_length + 1);
      const std::string prefix = probe.key.substr(0, len);
      SCOPED_TRACE("seek prefix of length " + std::to_string(len));
      EXPECT_FOUND(ix->SeekGE(prefix), model.SeekPrefix(prefix));
    } else {
      // A short walk in one direction from a random point, in or out of the index.
      std::optional<IndexEntry> at = model.Pick(rng);
      // Throws 88 to 91, a third of the walks, begin at a random entry that need not be in the
      // index. Next and Prev must then find the neighbours of the place where it would stand.
      if (!at || dice < 92) at = RandomEntry(rng, c.key_length, c.distinct_keys);
      const bool forward = rng() % 2 == 0;
      for (int step = 0; step < 6 && at; ++step) {
        auto got = forward ? ix->Next(*at) : ix->Prev(*at);
        ASSERT_TRUE(got.ok()) << got.status().ToString();
        const std::optional<IndexEntry> want = forward ? model.After(*at) : model.Before(*at);
        ASSERT_EQ(*got, want) << "step " << step << (forward ? " forward" : " backward");
        at = want;
      }
    }
    // Taken after each operation because the tree may shrink again: min_levels speaks of the
    // greatest depth on the way, not of the depth at the end.
    deepest = std::max(deepest, ix->levels());
    ASSERT_EQ(ix->entry_count(), model.size()) << "after operation " << op;
    if (op % 500 == 0) {
      ASSERT_TRUE(ix->Check().ok()) << ix->Check().ToString() << " after operation " << op;
    }
    // Reopening drops what the object held in memory, so from here on the answers come from what
    // Commit wrote. The operation counts of the configurations, 4500 and 12000, are multiples of
    // 1500, so the closing walks also run on a freshly opened file.
    if (op % 1500 == 0) {
      ASSERT_TRUE(ix->Commit(kStamp2).ok());
      ix = OpenOrDie(*env, path);
      ASSERT_TRUE(ix);
      if (c.cache_pages != 0) {
        ASSERT_TRUE(ix->SetCachePages(c.cache_pages).ok());
      }
      EXPECT_FALSE(ix->dirty());
      ASSERT_EQ(ix->entry_count(), model.size());
    }
  }
  ASSERT_TRUE(ix->Check().ok()) << ix->Check().ToString();
  EXPECT_GE(deepest, c.min_levels);
  const std::vector<IndexEntry> all = model.All();
  EXPECT_EQ(WalkForward(*ix), all);
  EXPECT_EQ(WalkBackward(*ix), all);
  EXPECT_FOUND(ix->First(), model.LowerBound("", 0));
  // The check's walk gives the same entries in the same order.
  std::vector<IndexEntry> checked;
  ASSERT_TRUE(
      ix->Check([&](const uint8_t* key, uint32_t recno) {
          // The callback gets bare key bytes without a terminator, so the length has to come from
          // the case.
          checked.push_back({std::string(reinterpret_cast<const char*>(key), c.key_length), recno});
          return Status::OK();
        }).ok());
  EXPECT_EQ(checked, all);
}

// The one-byte case draws from 256 values, but MakeKey makes only 8 keys of them. Its 20000 built
// entries come to about 2500 a key, while a leaf holds 4080 / 5 = 816, so a single key runs over
// several leaves and the record number alone decides the way down. The name printed for a case
// becomes part of the test's name and must consist of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Configs, IndexModelTest,
    ::testing::Values(
        // Long keys: 15 slots a page, so a few thousand entries make a deep
        // tree and splits, borrows and merges happen at every level.
        ModelCase{"DeepDuplicateKeys", 255, false, 300, 0, 12000, 4},
        ModelCase{"DeepUnique", 255, true, 20000, 0, 12000, 4},
        // Short keys over a built tree of three levels.
        ModelCase{"WideFromBuild", 8, false, 1u << 20, 250000, 4500, 3},
        ModelCase{"WideUniqueFromBuild", 8, true, 200000, 250000, 4500, 3},
        // One-byte keys: many records per key.
        ModelCase{"OneByteKeys", 1, false, 256, 20000, 4500, 2},
        // The same with a cache far smaller than the tree: changed
        // pages are written out and read back during updates.
        ModelCase{"DeepUniqueTinyCache", 255, true, 20000, 0, 12000, 4, IndexFile::kMinCachePages},
        ModelCase{"WideFromBuildSmallCache", 8, false, 1u << 20, 250000, 4500, 3, 16}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A cursor that lives across updates, as a screen stepping through a table
// while records change: every step from the entry returned last must give the
// model's neighbour, also when that entry, its leaf or its neighbours changed
// in between (split, merge, erased, replaced by a lower record number).
TEST(IndexCursor, StepsFromTheLastEntryAcrossUpdatesBesideIt) {
  struct Case {
    const char* name;
    bool unique;
    size_t cache_pages;
  };
  // The two cases cross both settings: equal keys with a roomy cache, and replaced record numbers
  // with a cache so small that the cursor's leaf may have to be read again.
  const Case kCases[] = {{"duplicates, default cache", false, IndexFile::kDefaultCachePages},
                         {"unique, tiny cache", true, IndexFile::kMinCachePages}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto env = NewMemEnv();
    std::mt19937 rng(77);
    Model model(c.unique);
    std::vector<IndexEntry> initial;
    for (uint32_t i = 0; i < 600; ++i) {
      initial.push_back({MakeKey(rng() % 400, 255), 1 + static_cast<uint32_t>(rng() % 5000)});
      model.Insert(initial.back());
    }
    ASSERT_TRUE(IndexFile::Build(*env, "K.NTX", "K", 255, c.unique, initial, kStamp1).ok());
    auto ix = OpenOrDie(*env, "K.NTX");
    ASSERT_TRUE(ix);
    ASSERT_TRUE(ix->SetCachePages(c.cache_pages).ok());
    // cur is taken from the model throughout, so a wrong answer of the index shows at the step
    // that gives it and is not carried on.
    std::optional<IndexEntry> cur = model.LowerBound("", 0);
    EXPECT_FOUND(ix->First(), cur);
    int steps = 0;
    for (int op = 0; op < 6000; ++op) {
      // After a step past either end there is no cursor; a new one is picked so that the steps go
      // on. It stays empty only if the model is empty, and then the insert branch runs.
      if (!cur) cur = model.Pick(rng);
      const int dice = static_cast<int>(rng() % 10);
      if (cur && dice < 6) {
        const bool forward = dice < 4;
        auto got = forward ? ix->Next(*cur) : ix->Prev(*cur);
        ASSERT_TRUE(got.ok()) << got.status().ToString();
        const std::optional<IndexEntry> want = forward ? model.After(*cur) : model.Before(*cur);
        ASSERT_EQ(*got, want) << "operation " << op << (forward ? " forward" : " backward");
        cur = want;
        ++steps;
      } else if (!cur || dice < 9) {
        // An entry next to the cursor: the same key with a record number
        // just below or above, or a key of its own.
        IndexEntry e = cur ? *cur : RandomEntry(rng, 255, 400);
        // Kinds 0 and 1 stay on the cursor's key. In a unique index a number one lower replaces
        // the cursor's own entry and a number one higher is not entered. The two other kinds
        // insert a random entry.
        const int kind = static_cast<int>(rng() % 4);
        // The guard keeps record numbers at 1 or above. At 1 the cursor's entry goes in unchanged,
        // which must have no effect if it is still there.
        if (kind == 0 && e.recno > 1) --e.recno;
        if (kind == 1) ++e.recno;
        if (kind >= 2) e = RandomEntry(rng, 255, 400);
        ASSERT_TRUE(ix->Insert(e).ok());
        model.Insert(e);
      } else {
        // The cursor's own entry, or one beside it; the cursor stays put.
        std::optional<IndexEntry> victim = *cur;
        // Half the time the neighbour goes instead of the entry itself; at either end there is
        // none and nothing is erased. cur is left as it is, so the next step may start from an
        // entry that no longer exists.
        if (rng() % 2) victim = rng() % 2 ? model.After(*cur) : model.Before(*cur);
        if (victim) {
          ASSERT_TRUE(ix->Erase(*victim).ok());
          model.Erase(*victim);
        }
      }
      ASSERT_EQ(ix->entry_count(), model.size()) << "after operation " << op;
    }
    // Six throws in ten are steps, so about 3600 of 6000 are expected. The bound makes sure that
    // the comparison above has really run often.
    EXPECT_GT(steps, 3000);
    EXPECT_GT(model.size(), 100u);  // still several leaves of 15
    ASSERT_TRUE(ix->Check().ok()) << ix->Check().ToString();
    EXPECT_EQ(WalkForward(*ix), model.All());
    // Shrinking the cache writes out the changed pages it lets go.
    ASSERT_TRUE(ix->SetCachePages(IndexFile::kMinCachePages).ok());
    // The final round through Commit and a new object shows that pages written out early by the
    // small cache and those written at the end make up one consistent file.
    ASSERT_TRUE(ix->Commit(kStamp2).ok());
    ix = OpenOrDie(*env, "K.NTX");
    ASSERT_TRUE(ix);
    ASSERT_TRUE(ix->Check().ok()) << ix->Check().ToString();
    EXPECT_EQ(WalkBackward(*ix), model.All());
  }
}

// The record number a few entries on, as a scan asks for it ahead of its
// reads: the entry's own when it shares the leaf, 0 when not known.
TEST(IndexCursor, RecnoAheadNamesTheEntryThatFollows) {
  auto env = NewMemEnv();
  std::mt19937 rng(5);
  std::vector<IndexEntry> entries;
  for (uint32_t r = 1; r <= 3000; ++r) entries.push_back({MakeKey(rng() % 100000, 5), r});
  ASSERT_TRUE(IndexFile::Build(*env, "A.NTX", "K", 5, false, entries, kStamp1).ok());
  auto ix = OpenOrDie(*env, "A.NTX");
  ASSERT_TRUE(ix);
  std::vector<IndexEntry> walk;
  // RecnoAhead speaks of the entry returned last, so it has to be asked between two steps; the
  // values are kept here and compared once the whole walk is known.
  std::vector<std::pair<uint32_t, uint32_t>> ahead;  // (+3, -2) at every step
  for (auto e = ix->First(); e.ok() && e->has_value(); e = ix->Next(**e)) {
    walk.push_back(**e);
    ahead.push_back({ix->RecnoAhead(3), ix->RecnoAhead(-2)});
  }
  ASSERT_EQ(walk.size(), entries.size());
  size_t known = 0;
  for (size_t i = 0; i < walk.size(); ++i) {
    SCOPED_TRACE(i);
    // Zero is a permitted answer anywhere, while any other value has to be right. Near the end of
    // the walk a value other than 0 would name an entry that does not exist, which the ASSERT
    // catches before walk[i + 3] is read.
    if (ahead[i].first != 0) {
      ASSERT_LT(i + 3, walk.size());
      EXPECT_EQ(ahead[i].first, walk[i + 3].recno);
      ++known;
    }
    if (ahead[i].second != 0) {
      ASSERT_GE(i, 2u);
      EXPECT_EQ(ahead[i].second, walk[i - 2].recno);
    }
  }
  // Only the last three entries of a leaf lack a third one after them there. With 4080 / 9 = 453
  // entries in a full leaf these are few, so the bound of nine tenths catches an answer of 0 given
  // too freely.
  EXPECT_GT(known, walk.size() * 9 / 10) << "most entries share a leaf with the third after them";
  // The last call of Next found nothing, yet the place still names the final entry: running into
  // the end does not lose it.
  EXPECT_EQ(ix->RecnoAhead(0), walk.back().recno);
  // A change forgets the place: nothing is named until the next step.
  ASSERT_TRUE(ix->Insert({MakeKey(7, 5), 4000}).ok());
  EXPECT_EQ(ix->RecnoAhead(1), 0u);
}

// ---- Bottom-up build ----

struct BuildCase {
  const char* name;
  int key_length;
  bool unique;
  int entries;
  uint32_t distinct_keys;
  // The exact depth, not a lower bound: a build that wastes room would add a level, and one that
  // overfills pages would lose one.
  int levels;
  friend void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.name; }
};

class IndexBuildTest : public ::testing::TestWithParam<BuildCase> {};

TEST_P(IndexBuildTest, BuildSortsDeduplicatesAndNavigates) {
  const BuildCase& c = GetParam();
  auto env = NewMemEnv();
  std::mt19937 rng(7 + c.entries);
  Model model(c.unique);
  std::vector<IndexEntry> entries;
  for (int i = 0; i < c.entries; ++i) {
    entries.push_back(RandomEntry(rng, c.key_length, c.distinct_keys));
    // Adds the same pair once more. The model is a set and holds it once, so Build has to drop
    // exact repeats in a non-unique index as well.
    if (i % 7 == 3) entries.push_back(entries.back());  // an exact duplicate
    model.Insert(entries.back());
  }
  ASSERT_TRUE(
      IndexFile::Build(*env, "A.NTX", "EXPR", c.key_length, c.unique, entries, kStamp1).ok());
  auto ix = OpenOrDie(*env, "A.NTX");
  ASSERT_TRUE(ix);
  EXPECT_EQ(ix->levels(), c.levels);
  EXPECT_EQ(ix->entry_count(), model.size());
  ASSERT_TRUE(ix->Check().ok()) << ix->Check().ToString();
  const std::vector<IndexEntry> all = model.All();
  EXPECT_EQ(WalkForward(*ix), all);
  EXPECT_EQ(WalkBackward(*ix), all);
  // The probes are random and need not be in the index, so the three calls also have to work from
  // positions between two entries.
  for (int i = 0; i < 200; ++i) {
    const IndexEntry probe = RandomEntry(rng, c.key_length, c.distinct_keys);
    EXPECT_FOUND(ix->SeekGE(probe.key), model.LowerBound(probe.key, 0));
    EXPECT_FOUND(ix->Next(probe), model.After(probe));
    EXPECT_FOUND(ix->Prev(probe), model.Before(probe));
  }

  // The flat form of the same entries writes the same bytes.
  std::string keys;
  std::vector<uint32_t> recnos;
  // The flat build gets the entries in another order than Build did. Equal files then show that
  // the result depends on the entries alone, not on their order or on the form in which they are
  // passed.
  std::shuffle(entries.begin(), entries.end(), rng);
  // The two arrays run in step: the key at byte i * key_length belongs to recnos[i].
  for (const IndexEntry& e : entries) {
    keys += e.key;
    recnos.push_back(e.recno);
  }
  ASSERT_TRUE(
      IndexFile::BuildFlat(*env, "B.NTX", "EXPR", c.key_length, c.unique, keys, recnos, kStamp1)
          .ok());
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print two whole index files on a
  // difference.
  EXPECT_TRUE(Slurp(*env, "A.NTX") == Slurp(*env, "B.NTX"));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, IndexBuildTest,
    ::testing::Values(BuildCase{"Empty", 6, true, 0, 10, 1},
                      BuildCase{"OneEntry", 6, true, 1, 10, 1},
                      // 4080 / 12 = 340 entries fill one leaf exactly; one more needs two.
                      BuildCase{"OneFullLeaf", 8, false, 340, 1u << 30, 1},
                      BuildCase{"TwoLeaves", 8, false, 341, 1u << 30, 2},
                      // 15 entries a leaf, 15 children an inner page: 5000 entries
                      // are 334 leaves under 23 inner pages under 2, under the root.
                      BuildCase{"DeepLongKeys", 255, false, 5000, 2000, 4},
                      // About 1840 distinct keys: 123 leaves, 9 inner pages, the root.
                      BuildCase{"DeepLongKeysUnique", 255, true, 5000, 2000, 3},
                      // About 110000 distinct keys: 405 leaves, 2 inner pages, the root.
                      BuildCase{"ManyShortKeys", 11, true, 200000, 150000, 3}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(IndexBuild, FlatBuildWithImplicitRecordNumbers) {
  auto env = NewMemEnv();
  const int k = 5;
  std::mt19937 rng(3);
  std::string keys;
  std::vector<uint32_t> recnos;
  std::vector<IndexEntry> entries;
  for (uint32_t r = 1; r <= 30000; ++r) {
    const std::string key = MakeKey(rng() % 5000, k);
    keys += key;
    // Spells out the numbers that an empty list stands for: the first key belongs to record 1, the
    // next to record 2, and so on. About six records share each key, so in the unique round this
    // also settles which record is kept.
    recnos.push_back(r);
    entries.push_back({key, r});
  }
  for (bool unique : {false, true}) {
    SCOPED_TRACE(unique ? "unique" : "not unique");
    ASSERT_TRUE(IndexFile::BuildFlat(*env, "I.NTX", "E", k, unique, keys, {}, kStamp1).ok());
    ASSERT_TRUE(IndexFile::BuildFlat(*env, "R.NTX", "E", k, unique, keys, recnos, kStamp1).ok());
    ASSERT_TRUE(IndexFile::Build(*env, "V.NTX", "E", k, unique, entries, kStamp1).ok());
    // One image is held against two others: explicit numbers in the flat form, and entries passed
    // one by one. The three builds must agree to the byte.
    const std::string implicit = Slurp(*env, "I.NTX");
    EXPECT_TRUE(implicit == Slurp(*env, "R.NTX"));
    EXPECT_TRUE(implicit == Slurp(*env, "V.NTX"));
    auto ix = OpenOrDie(*env, "I.NTX");
    ASSERT_TRUE(ix);
    EXPECT_TRUE(ix->Check().ok());
    EXPECT_EQ(ix->unique(), unique);
  }
}

// ---- Prefix seeks and byte order ----

TEST(IndexSeek, PrefixesAndByteOrder) {
  auto env = NewMemEnv();
  // The entries are given out of order on purpose, so Build has to sort them. "\x80" and "A" are
  // separate literals because a hex escape takes in all hex digits that follow, and the A would
  // become part of the number.
  const std::vector<IndexEntry> entries = {{"AB    ", 4},
                                           {"ABC   ", 2},
                                           {"ABD   ", 9},
                                           {"ABD   ", 3},
                                           {"B     ", 1},
                                           {"a     ", 5},
                                           {"\x80"
                                            "A    ",
                                            6},
                                           {"\xFF"
                                            "     ",
                                            7},
                                           {"      ", 8}};
  ASSERT_TRUE(
      IndexFile::Build(*env, "S.NTX", "LEFT(REF+SPACE(6),6)", 6, false, entries, kStamp1).ok());
  auto ix = OpenOrDie(*env, "S.NTX");
  ASSERT_TRUE(ix);
  struct Case {
    std::string key;
    std::optional<IndexEntry> expected;
  };
  const Case cases[] = {
      {"", IndexEntry{"      ", 8}},    // everything begins with the empty key
      {"A", IndexEntry{"AB    ", 4}},   // a prefix finds the first entry beginning with it
      {"AB", IndexEntry{"AB    ", 4}},  // "AB" padded with blanks sorts before "ABC"
      {"AB ", IndexEntry{"AB    ", 4}},
      {"ABC", IndexEntry{"ABC   ", 2}},
      {"ABCA", IndexEntry{"ABD   ", 3}},  // no entry begins with it: the next one
      {"ABD", IndexEntry{"ABD   ", 3}},   // equal keys come in record number order
      {"ABD   ", IndexEntry{"ABD   ", 3}},
      {"ABD   XYZ", IndexEntry{"ABD   ", 3}},  // longer than the key: its first 6 bytes
      {"B", IndexEntry{"B     ", 1}},
      {"Z", IndexEntry{"a     ", 5}},
      {"b", IndexEntry{"\x80"
                       "A    ",
                       6}},  // bytes above 0x7F sort after ASCII
      {"\x80"
       "B",
       IndexEntry{"\xFF"
                  "     ",
                  7}},
      {"\xFF"
       "     ",
       IndexEntry{"\xFF"
                  "     ",
                  7}},
      {"\xFF"
       "!",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("seek \"" + c.key + "\"");
    EXPECT_FOUND(ix->SeekGE(c.key), c.expected);
  }
  // Two records share the key "ABD   ", so these steps stay on the key and move by record number
  // alone, 3 to 9 and back. The two after them run off the front and the back of the index.
  EXPECT_FOUND(ix->Next({"ABD   ", 3}), (IndexEntry{"ABD   ", 9}));
  EXPECT_FOUND(ix->Prev({"ABD   ", 9}), (IndexEntry{"ABD   ", 3}));
  EXPECT_FOUND(ix->Prev({"      ", 8}), std::nullopt);
  EXPECT_FOUND(ix->Next({"\xFF"
                         "     ",
                         7}),
               std::nullopt);
}

// ---- Unique indexes ----

TEST(IndexUnique, LowestRecordNumberPerKeyIsKept) {
  // Build makes the starting state, the steps run through Insert and Erase, and the expected list
  // holds afterwards. The rule of the lowest record number is thus tested on both ways into the
  // index.
  struct Step {
    char op;  // 'i' insert, 'e' erase
    IndexEntry entry;
  };
  struct Case {
    const char* name;
    std::vector<IndexEntry> built;
    std::vector<Step> steps;
    std::vector<IndexEntry> expected;
  };
  const Case cases[] = {
      {"build keeps the lowest recno",
       {{"AA", 5}, {"AA", 3}, {"BB", 1}, {"AA", 4}},
       {},
       {{"AA", 3}, {"BB", 1}}},
      {"a higher recno is not entered", {{"AA", 3}}, {{'i', {"AA", 4}}}, {{"AA", 3}}},
      {"a lower recno replaces the entry",
       {{"AA", 3}, {"BB", 1}},
       {{'i', {"AA", 2}}},
       {{"AA", 2}, {"BB", 1}}},
      {"erasing a recno not entered is a no-op", {{"AA", 3}}, {{'e', {"AA", 5}}}, {{"AA", 3}}},
      {"after erasing, the key is free again",
       {{"AA", 3}},
       {{'e', {"AA", 3}}, {'i', {"AA", 7}}},
       {{"AA", 7}}},
      {"the same pair twice is one entry", {}, {{'i', {"CC", 1}}, {'i', {"CC", 1}}}, {{"CC", 1}}},
  };
  auto env = NewMemEnv();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one environment and one name, so each build also has to replace the file the
    // case before left behind.
    ASSERT_TRUE(IndexFile::Build(*env, "U.NTX", "K", 2, true, c.built, kStamp1).ok());
    auto ix = OpenOrDie(*env, "U.NTX");
    ASSERT_TRUE(ix);
    for (const Step& s : c.steps) {
      ASSERT_TRUE((s.op == 'i' ? ix->Insert(s.entry) : ix->Erase(s.entry)).ok());
    }
    EXPECT_EQ(WalkForward(*ix), c.expected);
    EXPECT_EQ(ix->entry_count(), c.expected.size());
    EXPECT_TRUE(ix->Check().ok()) << ix->Check().ToString();
  }
}

TEST(IndexUnique, NonUniqueIndexKeepsEveryRecord) {
  auto env = NewMemEnv();
  // Two stock lines with the same margin both appear. (A blank sorts before
  // '-', so the 1.00 key comes first.)
  ASSERT_TRUE(IndexFile::Build(*env, "N.NTX", "STR(PRICES-PRICEP,8,2)", 8, false,
                               {{"   -7.50", 4}, {"   -7.50", 2}, {"    1.00", 3}}, kStamp1)
                  .ok());
  auto ix = OpenOrDie(*env, "N.NTX");
  ASSERT_TRUE(ix);
  // Record 1 arrives last but has to come out before 2 and 4: among equal keys the record number
  // gives the order, not the time of the insert.
  ASSERT_TRUE(ix->Insert({"   -7.50", 1}).ok());
  EXPECT_EQ(WalkForward(*ix),
            (std::vector<IndexEntry>{
                {"    1.00", 3}, {"   -7.50", 1}, {"   -7.50", 2}, {"   -7.50", 4}}));
}

// ---- Header, dirty mark and stamp ----

TEST(IndexHeader, DirtyMarkAndStampAcrossReopen) {
  auto env = NewMemEnv();
  const std::string expr = "LEFT(ORDSUP+SPACE(6),6)+LEFT(ORDNO+SPACE(8),8)";
  // The key joins a part of 6 and one of 8 bytes, so the length is 14 and the texts below must
  // have exactly that size.
  ASSERT_TRUE(
      IndexFile::Build(*env, "H.NTX", expr, 14, true, {{"SUP001ORD00001", 1}}, kStamp1).ok());
  {
    auto ix = OpenOrDie(*env, "H.NTX");
    ASSERT_TRUE(ix);
    EXPECT_EQ(ix->expression(), expr);
    EXPECT_EQ(ix->key_length(), 14);
    EXPECT_TRUE(ix->unique());
    EXPECT_EQ(ix->stamp(), kStamp1);
    EXPECT_FALSE(ix->dirty());
    ASSERT_TRUE(ix->Insert({"SUP002ORD00002", 2}).ok());
    ASSERT_TRUE(ix->Erase({"SUP001ORD00001", 1}).ok());
    EXPECT_TRUE(ix->dirty());
    // The mark is on disk already, before the table is closed.
    auto other = OpenOrDie(*env, "H.NTX");
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->dirty());
    // Commit is what clears the mark and sets the new stamp; the next block reads both back from
    // the file through a new object.
    ASSERT_TRUE(ix->Commit(kStamp2).ok());
    EXPECT_FALSE(ix->dirty());
  }
  {
    auto ix = OpenOrDie(*env, "H.NTX");
    ASSERT_TRUE(ix);
    EXPECT_FALSE(ix->dirty());
    EXPECT_EQ(ix->stamp(), kStamp2);
    EXPECT_EQ(ix->entry_count(), 1u);
    EXPECT_EQ(WalkForward(*ix), (std::vector<IndexEntry>{{"SUP002ORD00002", 2}}));
    // Updated again and closed without Commit: the file stays dirty.
    ASSERT_TRUE(ix->Insert({"SUP003ORD00003", 3}).ok());
  }
  auto ix = OpenOrDie(*env, "H.NTX");
  ASSERT_TRUE(ix);
  EXPECT_TRUE(ix->dirty());
  EXPECT_EQ(ix->stamp(), kStamp2);
  // Its header may lag its pages: it can be read, but only a rebuild cleans it.
  EXPECT_EQ(WalkForward(*ix).size(), 2u);
  // Continuing to update could build on pages the header does not match, so a file found dirty on
  // opening refuses changes. The same Insert went through on the object that had set the mark
  // itself.
  EXPECT_EQ(ix->Insert({"SUP004ORD00004", 4}).code(), Status::Code::kCorruptIndex);
  // Were this Commit let through, it would mark the file clean without its contents having been
  // made good. The reopening below shows that the refused call left the mark on disk.
  EXPECT_EQ(ix->Commit(kStamp1).code(), Status::Code::kCorruptIndex);
  auto again = OpenOrDie(*env, "H.NTX");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->dirty());
}

TEST(IndexHeader, RestampChangesOnlyTheStampOfACleanIndex) {
  auto env = NewMemEnv();
  ASSERT_TRUE(
      IndexFile::Build(*env, "R.NTX", "K", 3, false, {{"abc", 1}, {"abd", 2}}, kStamp1).ok());
  const std::string before = Slurp(*env, "R.NTX");
  ASSERT_TRUE(IndexFile::Restamp(*env, "R.NTX", kStamp2).ok());
  const std::string after = Slurp(*env, "R.NTX");
  // The comparison starts behind page 0, so only the header is allowed to differ.
  EXPECT_TRUE(before.substr(kPage) == after.substr(kPage)) << "pages changed";
  auto ix = OpenOrDie(*env, "R.NTX");
  ASSERT_TRUE(ix);
  EXPECT_EQ(ix->stamp(), kStamp2);
  EXPECT_FALSE(ix->dirty());

  // A dirty index is refused and stays dirty.
  ASSERT_TRUE(ix->Insert({"abe", 3}).ok());
  Status s = IndexFile::Restamp(*env, "R.NTX", kStamp1);
  EXPECT_EQ(s.code(), Status::Code::kCorruptIndex) << s.ToString();
  auto again = OpenOrDie(*env, "R.NTX");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->dirty());
  EXPECT_EQ(IndexFile::Restamp(*env, "MISSING.NTX", kStamp1).code(), Status::Code::kNotFound);
}

TEST(IndexHeader, WorkedExampleBytes) {
  auto env = NewMemEnv();
  ASSERT_TRUE(IndexFile::Build(*env, "SUPP1.NTX", "LEFT(REF+SPACE(6),6)", 6, true,
                               {{"ABC   ", 1}, {"AB    ", 2}}, TableStamp{2, 1090, 0})
                  .ok());
  const std::string b = Slurp(*env, "SUPP1.NTX");
  // Two pages: the header and a single leaf, which is also the root.
  ASSERT_EQ(b.size(), 2u * kPage);
  auto hex = [](const std::string& s) {
    std::string out;
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : s) {
      if (!out.empty()) out += ' ';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    return out;
  };
  // At offset 16 the root is page 1, then come 1 level, 2 pages and an empty free list; the entry
  // count 2 stands at 32. The stamp follows at 40 with 2 and 42 04, that is 1090. Numbers are
  // stored lowest byte first, so a change of width or order anywhere shows up here.
  EXPECT_EQ(hex(b.substr(0, 64)),
            "56 4D 49 58 0D 0A 1A 0A 01 00 00 10 06 00 01 00 01 00 00 00 01 00 00 00 02 00 00 00 "
            "00 00 00 00 02 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 42 04 00 00 00 00 00 00 "
            "00 00 00 00 00 00 00 00");
  // The expression is stored with its length in front: 0x14 is 20, the number of characters, which
  // makes 21 bytes.
  EXPECT_EQ(b.substr(64, 21), "\x14LEFT(REF+SPACE(6),6)");
  EXPECT_EQ(hex(b.substr(320, 4)), "4F 28 25 0A");
  // 36 bytes are the 16 of the page's head and two slots of 6 + 4 bytes. Record 2 stands first
  // because a blank sorts before C.
  EXPECT_EQ(hex(b.substr(kPage, 36)),
            "01 00 02 00 00 00 00 00 00 00 00 00 70 21 F8 1B "
            "41 42 20 20 20 20 02 00 00 00 41 42 43 20 20 20 01 00 00 00");
  // The rest of the page must be zero. Stray bytes there would make two builds of the same entries
  // differ, and other tests compare whole files.
  EXPECT_EQ(b.find_first_not_of('\0', kPage + 36), std::string::npos);
}

// ---- Argument checks ----

TEST(IndexArguments, BadArgumentsAreRefusedAndWriteNothing) {
  auto env = NewMemEnv();
  struct Case {
    const char* name;
    int key_length;
    std::string expression;
    std::vector<IndexEntry> entries;
  };
  // In the last case a good key comes before the short one, so the refusal must leave nothing
  // behind even when the first entry was acceptable.
  const Case cases[] = {
      {"key length 0", 0, "K", {}},
      {"key length 256", 256, "K", {}},
      {"expression of 256 bytes", 4, std::string(256, 'X'), {}},
      {"a key of the wrong length", 4, "K", {{"ABCD", 1}, {"ABC", 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s =
        IndexFile::Build(*env, "X.NTX", c.expression, c.key_length, false, c.entries, kStamp1);
    EXPECT_EQ(s.code(), Status::Code::kInvalidArgument) << s.ToString();
    // Both names are looked at, since a build that had begun writing would leave its temporary
    // file and not the index itself.
    EXPECT_FALSE(env->Exists("X.NTX"));
    EXPECT_FALSE(env->Exists("X.NTX.tmp"));
  }
  // Six bytes do not divide into keys of 4. The second call below passes one key of 3 bytes with
  // two record numbers, so the lists do not match.
  EXPECT_EQ(IndexFile::BuildFlat(*env, "X.NTX", "K", 4, false, "ABCDEF", {}, kStamp1).code(),
            Status::Code::kInvalidArgument);
  const uint32_t two[] = {1, 2};
  EXPECT_EQ(IndexFile::BuildFlat(*env, "X.NTX", "K", 3, false, "ABC", two, kStamp1).code(),
            Status::Code::kInvalidArgument);

  ASSERT_TRUE(IndexFile::Build(*env, "X.NTX", "K", 4, false, {{"ABCD", 1}}, kStamp1).ok());
  auto ix = OpenOrDie(*env, "X.NTX");
  ASSERT_TRUE(ix);
  // A key must have exactly the index's length: one too short and one too long are tried. These
  // calls have to fail before anything is marked, so the index is still not dirty afterwards.
  EXPECT_EQ(ix->Insert({"ABC", 2}).code(), Status::Code::kInvalidArgument);
  EXPECT_EQ(ix->Erase({"ABCDE", 1}).code(), Status::Code::kInvalidArgument);
  EXPECT_EQ(ix->Next({"AB", 1}).status().code(), Status::Code::kInvalidArgument);
  EXPECT_FALSE(ix->dirty());
  EXPECT_EQ(IndexFile::Open(*env, "NONE.NTX").status().code(), Status::Code::kNotFound);
}

// ---- Pages read and reused ----

// Counts the reads that reach the files.
class CountingEnv : public Env {
 public:
  explicit CountingEnv(Env* base) : base_(base) {}
  // Counts over all files opened through this environment. The test sets it back to 0 after the
  // build and works with differences from there.
  int reads = 0;
  Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode) override {
    auto f = base_->Open(path, mode);
    if (!f.ok()) return f.status();
    // The wrapper takes over the opened file and passes calls on; an open that failed has already
    // returned the error of the underlying environment.
    return std::unique_ptr<File>(std::make_unique<CountingFile>(this, std::move(*f)));
  }
  bool Exists(const std::string& path) override { return base_->Exists(path); }
  Status Remove(const std::string& path) override { return base_->Remove(path); }
  Status Rename(const std::string& from, const std::string& to) override {
    return base_->Rename(from, to);
  }
  Result<std::vector<std::string>> ListDir(const std::string& dir) override {
    return base_->ListDir(dir);
  }
  Result<FileStamp> Stamp(const std::string& path) override { return base_->Stamp(path); }
  Date Today() override { return base_->Today(); }

 private:
  class CountingFile : public File {
   public:
    CountingFile(CountingEnv* env, std::unique_ptr<File> base)
        : env_(env), base_(std::move(base)) {}
    Status ReadAt(uint64_t offset, size_t n, char* buf, size_t* got) override {
      // Counted before the call is passed on, so a read that fails counts too.
      ++env_->reads;
      return base_->ReadAt(offset, n, buf, got);
    }
    Status WriteAt(uint64_t offset, const char* data, size_t n) override {
      return base_->WriteAt(offset, data, n);
    }
    Status Sync() override { return base_->Sync(); }
    Result<uint64_t> Size() override { return base_->Size(); }
    Status Truncate(uint64_t size) override { return base_->Truncate(size); }
    Status LockExclusive() override { return base_->LockExclusive(); }

   private:
    // A file keeps a pointer to the environment for the counter, so the environment has to outlive
    // the files opened through it. In the test it is declared before the index and so destroyed
    // after it.
    CountingEnv* env_;
    std::unique_ptr<File> base_;
  };
  Env* base_;
};

TEST(IndexPages, SearchesReadOnlyThePagesOnTheirPath) {
  auto mem = NewMemEnv();
  CountingEnv env(mem.get());
  std::string keys;
  // The product wraps at 32 bits and is then reduced, which scatters the keys so that the build
  // does not get them in order.
  for (uint32_t i = 0; i < 300000; ++i) keys += MakeKey(i * 2654435761u % 1000003u, 8);
  ASSERT_TRUE(IndexFile::BuildFlat(env, "P.NTX", "K", 8, false, keys, {}, kStamp1).ok());
  env.reads = 0;
  auto ix = OpenOrDie(env, "P.NTX");
  ASSERT_TRUE(ix);
  EXPECT_EQ(env.reads, 1) << "Open reads the header only";
  ASSERT_EQ(ix->levels(), 3);

  std::mt19937 rng(5);
  for (int i = 0; i < 50; ++i) {
    const std::string key = MakeKey(rng() % 1000003u, 8);
    const int before = env.reads;
    auto hit = ix->SeekGE(key);
    ASSERT_TRUE(hit.ok());
    // Three reads lead from the root to the leaf. One more is allowed for a key beyond the last
    // entry of its leaf, where the answer is the first entry of the next leaf: at most 4 in all.
    EXPECT_LE(env.reads - before, ix->levels() + 1) << "seek " << i;
    if (!hit->has_value()) continue;
    const int at_next = env.reads;
    ASSERT_TRUE(ix->Next(**hit).ok());
    EXPECT_LE(env.reads - at_next, 1) << "a step reads at most the neighbouring leaf";
  }
}

TEST(IndexPages, ErasedPagesAreReused) {
  auto env = NewMemEnv();
  ASSERT_TRUE(IndexFile::Build(*env, "F.NTX", "K", 255, false, {}, kStamp1).ok());
  std::mt19937 rng(11);
  std::vector<IndexEntry> entries;
  // The record numbers are all different, so the 3000 pairs are too, although the keys repeat.
  // None of the inserts falls away as a repeat.
  for (uint32_t i = 0; i < 3000; ++i) entries.push_back({MakeKey(rng() % 1400, 255), i + 1});
  auto fill = [&](IndexFile& ix) {
    for (const IndexEntry& e : entries) ASSERT_TRUE(ix.Insert(e).ok());
  };
  auto ix = OpenOrDie(*env, "F.NTX");
  ASSERT_TRUE(ix);
  fill(*ix);
  ASSERT_TRUE(ix->Check().ok());
  // Changed pages reach the file by Commit at the latest.
  ASSERT_TRUE(ix->Commit(kStamp1).ok());
  // Measured after Commit, because before it changed pages may still be in memory and the file
  // shorter than the tree.
  const size_t full_size = Slurp(*env, "F.NTX").size();
  const int full_levels = ix->levels();
  EXPECT_GE(full_levels, 4);

  std::vector<IndexEntry> order = entries;
  std::shuffle(order.begin(), order.end(), rng);
  for (size_t i = 0; i < order.size(); ++i) {
    // Erasing in random order thins leaves out all over the tree, so pages have to join with
    // neighbours on either side and not just at one end.
    ASSERT_TRUE(ix->Erase(order[i]).ok());
    if (i % 100 == 0) {
      ASSERT_TRUE(ix->Check().ok()) << ix->Check().ToString() << " at " << i;
    }
  }
  // With nothing left the tree must have come back to a single level, an empty root that is a
  // leaf.
  EXPECT_EQ(ix->levels(), 1);
  EXPECT_EQ(ix->entry_count(), 0u);
  EXPECT_FOUND(ix->First(), std::nullopt);
  EXPECT_FOUND(ix->Last(), std::nullopt);
  ASSERT_TRUE(ix->Check().ok()) << ix->Check().ToString();

  fill(*ix);  // the same inserts again take the freed pages
  ASSERT_TRUE(ix->Commit(kStamp2).ok());
  // The same inserts in the same order need as many pages as the first time. If a page freed by
  // the erases had been lost, the file would have grown by it.
  EXPECT_EQ(Slurp(*env, "F.NTX").size(), full_size);
  EXPECT_EQ(ix->levels(), full_levels);
  ASSERT_TRUE(ix->Check().ok()) << ix->Check().ToString();
}

// ---- Stops at any moment ----

// Applies a fixed batch of updates that splits and merges pages at several
// levels; `applied` follows the updates that succeeded.
Status ApplyBatch(IndexFile& ix, Model& applied) {
  // The 60 keys differ, since 37 and 300 have no common divisor, and the record numbers from 1000
  // up keep the new pairs apart from the base entries. The caller's index must hold the 300
  // entries {MakeKey(i), i + 1}.
  for (uint32_t i = 0; i < 60; ++i) {
    IndexEntry e{MakeKey(i * 37 % 300, 255), 1000 + i};
    // An error leaves the function before the model is touched, so applied holds exactly the
    // updates that were reported as done.
    VM_RETURN_IF_ERROR(ix.Insert(e));
    applied.Insert(e);
  }
  // Takes out every second base entry, 150 of them. With the 60 inserted the finished batch leaves
  // 300 + 60 - 150 = 210 entries.
  for (uint32_t i = 0; i < 300; i += 2) {
    IndexEntry e{MakeKey(i, 255), i + 1};
    VM_RETURN_IF_ERROR(ix.Erase(e));
    applied.Erase(e);
  }
  // The new stamp is written here and nowhere else in the batch, so a clean file with kStamp2
  // means that all the updates were made.
  return ix.Commit(kStamp2);
}

TEST(IndexCrash, StopAtEveryWriteOrSyncLeavesOldNewOrDirty) {
  auto mem = NewMemEnv();
  std::vector<IndexEntry> base;
  Model before(false);
  for (uint32_t i = 0; i < 300; ++i) {
    base.push_back({MakeKey(i, 255), i + 1});
    before.Insert(base.back());
  }
  ASSERT_TRUE(IndexFile::Build(*mem, "C.NTX", "K", 255, false, base, kStamp1).ok());
  const std::string original = Slurp(*mem, "C.NTX");
  {
    // A run without failures on a copy proves that the batch works and changes the contents.
    // Otherwise the rounds below could pass without telling the old state from the new.
    Model after = before;
    Spill(*mem, "D.NTX", original);
    auto ix = OpenOrDie(*mem, "D.NTX");
    ASSERT_TRUE(ApplyBatch(*ix, after).ok());
    ASSERT_NE(before.All(), after.All());
  }

  // With the default cache the changed pages go out at Commit; with the
  // smallest one they also go out while the batch runs, as pages are evicted.
  for (size_t cache_pages : {IndexFile::kDefaultCachePages, IndexFile::kMinCachePages}) {
    SCOPED_TRACE("cache of " + std::to_string(cache_pages) + " pages");
    ForEachFailingWrite(
        [&](FailingWrite& at) {
          // The round before may have changed the file, so each one starts again from the same
          // image.
          Spill(*mem, "C.NTX", original);
          FaultEnv faulty(*mem);
          Model applied = before;
          Status s;
          {
            auto ix = IndexFile::Open(faulty, "C.NTX");
            ASSERT_TRUE(ix.ok());
            ASSERT_TRUE((*ix)->SetCachePages(cache_pages).ok());
            // Armed after opening and setting the cache, so the failure falls into the batch
            // itself.
            at.ArmOn(faulty);
            s = ApplyBatch(**ix, applied);
            // A round in which no failure was met has run past the last write or sync of the
            // batch, and the search for further places ends there.
            at.finished = !faulty.failed();
            if (!at.finished) {
              // A failed write or sync must reach the caller. An error swallowed on the way would
              // let the program go on with a file that lacks a change.
              ASSERT_FALSE(s.ok());
              // The disk is back, but a half-done update must not be committed as clean.
              faulty.Reset();
              // Either answer is permitted. If Commit reports success after the failure, however,
              // the file has to be sound and hold exactly the updates that had succeeded.
              if ((*ix)->Commit(kStamp2).ok()) {
                auto check = OpenOrDie(*mem, "C.NTX");
                ASSERT_TRUE(check);
                ASSERT_TRUE(check->Check().ok()) << check->Check().ToString();
                EXPECT_EQ(WalkForward(*check), applied.All());
              }
            }
          }
          if (at.finished) {
            ASSERT_TRUE(s.ok()) << s.ToString();
          }
          // As the program finds the file when it starts again.
          auto ix = OpenOrDie(*mem, "C.NTX");
          ASSERT_TRUE(ix);
          // A dirty file makes no promise about its contents, so nothing further is asked of it.
          // The checks below are for a file that claims to be clean.
          if (ix->dirty()) return;  // it will be rebuilt from the table
          ASSERT_TRUE(ix->Check().ok()) << ix->Check().ToString();
          const std::vector<IndexEntry> found = WalkForward(*ix);
          // The stamp decides what the file has to contain. Under the old one no update of the
          // batch may show, even though some had already succeeded in memory.
          if (ix->stamp() == kStamp1) {
            EXPECT_TRUE(found == before.All()) << "clean under the old stamp, but changed";
          } else {
            EXPECT_EQ(ix->stamp(), kStamp2);
            EXPECT_TRUE(found == applied.All()) << "clean under the new stamp, but incomplete";
          }
        },
        {.kinds = FailingKinds::kWritesThenSyncs, .limit = 4999});
  }
}

// Files whose writes stay volatile until synced: a crash keeps what was synced
// plus any subset of the later writes, in any order, as a disk cache may.
class VolatileEnv : public Env {
 public:
  struct Write {
    uint64_t offset;
    std::string bytes;
  };
  struct Data {
    // Reads see current, which takes in each write at once. durable is what was there at the last
    // sync and is where a crash falls back to.
    std::string durable, current;
    std::vector<Write> pending;
  };

  // Writes after the first `n` from now fail, as if the program stopped there.
  void StopAfterWrites(int n) { writes_left_ = n; }
  // The bytes of `path` after a crash that kept the pending writes chosen by `keep`.
  template <class Keep>
  std::string AfterCrash(const std::string& path, Keep keep) const {
    const Data& d = *files_.at(path);
    // Starts from the synced bytes and replays the chosen writes in the order they were made, so
    // of two kept writes to the same place the later one wins.
    std::string b = d.durable;
    for (const Write& w : d.pending) {
      if (!keep(w)) continue;
      // A kept write may lie beyond the end because one before it was lost. The gap then reads as
      // zeros: with 4096 synced bytes and a kept page at 8192 the file is 12288 bytes long and its
      // second page is empty.
      if (b.size() < w.offset + w.bytes.size()) b.resize(w.offset + w.bytes.size(), '\0');
      b.replace(w.offset, w.bytes.size(), w.bytes);
    }
    return b;
  }
  void Put(const std::string& path, const std::string& bytes) {
    // The bytes count as synced and nothing is pending, so a crash before the first write gives
    // them back unchanged.
    files_[path] = std::make_shared<Data>(Data{bytes, bytes, {}});
  }

  Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode) override {
    auto it = files_.find(path);
    if (mode == OpenMode::kReadOnly || mode == OpenMode::kReadWrite) {
      if (it == files_.end()) return Status::NotFound("no file " + path);
    } else {
      // Any mode other than the two that read an existing file gets new, empty contents. Files
      // opened earlier under the name keep the old contents through their shared pointer.
      files_[path] = std::make_shared<Data>();
      it = files_.find(path);
    }
    return std::unique_ptr<File>(std::make_unique<VolatileFile>(this, it->second));
  }
  bool Exists(const std::string& path) override { return files_.count(path) > 0; }
  Status Remove(const std::string& path) override {
    files_.erase(path);
    return Status::OK();
  }
  Status Rename(const std::string& from, const std::string& to) override {
    if (!files_.count(from)) return Status::NotFound("no file " + from);
    // A rename takes effect at once and is not among the writes a crash can lose; unsynced writes
    // of the file move along with it.
    files_[to] = files_[from];
    files_.erase(from);
    return Status::OK();
  }
  Result<std::vector<std::string>> ListDir(const std::string&) override {
    return std::vector<std::string>{};
  }
  Result<FileStamp> Stamp(const std::string& path) override { return FileStamp{}; }
  Date Today() override { return {2026, 12, 22}; }

 private:
  class VolatileFile : public File {
   public:
    VolatileFile(VolatileEnv* env, std::shared_ptr<Data> d) : env_(env), d_(std::move(d)) {}
    Status ReadAt(uint64_t offset, size_t n, char* buf, size_t* got) override {
      *got = offset >= d_->current.size() ? 0 : std::min<uint64_t>(n, d_->current.size() - offset);
      std::memcpy(buf, d_->current.data() + offset, *got);
      return Status::OK();
    }
    Status WriteAt(uint64_t offset, const char* data, size_t n) override {
      // At 0 the write is refused with nothing changed, so a write is either made whole or not at
      // all. The line after it counts down only from a positive number, which lets -1 stand for no
      // stop.
      if (env_->writes_left_ == 0) return Status::IOError("stopped");
      if (env_->writes_left_ > 0) --env_->writes_left_;
      if (d_->current.size() < offset + n) d_->current.resize(offset + n, '\0');
      d_->current.replace(offset, n, data, n);
      // Kept apart from current as well, so that AfterCrash can later leave this write out.
      d_->pending.push_back({offset, std::string(data, n)});
      return Status::OK();
    }
    Status Sync() override {
      // The stop holds for syncs too. After the last permitted write the very next sync fails, so
      // that write is still pending and may be lost, as when a program dies between the two.
      if (env_->writes_left_ == 0) return Status::IOError("stopped");
      d_->durable = d_->current;
      d_->pending.clear();
      return Status::OK();
    }
    Result<uint64_t> Size() override { return static_cast<uint64_t>(d_->current.size()); }
    // Answers with an error instead of pretending, so an index that came to truncate its file
    // would fail here visibly.
    Status Truncate(uint64_t size) override { return Status::Unsupported("truncate"); }
    Status LockExclusive() override { return Status::OK(); }

   private:
    VolatileEnv* env_;
    // Shared with the map, so the contents live on when the name is removed or replaced while the
    // file is open.
    std::shared_ptr<Data> d_;
  };

  std::map<std::string, std::shared_ptr<Data>> files_;
  int writes_left_ = -1;  // -1: no stop
};

TEST(IndexCrash, LostUnsyncedWritesNeverLeaveACleanStaleIndex) {
  auto mem = NewMemEnv();
  std::vector<IndexEntry> base;
  Model before(false);
  for (uint32_t i = 0; i < 300; ++i) {
    base.push_back({MakeKey(i, 255), i + 1});
    before.Insert(base.back());
  }
  ASSERT_TRUE(IndexFile::Build(*mem, "C.NTX", "K", 255, false, base, kStamp1).ok());
  const std::string original = Slurp(*mem, "C.NTX");
  Model after = before;  // the whole batch applied
  {
    VolatileEnv disk;
    disk.Put("C.NTX", original);
    auto ix = OpenOrDie(disk, "C.NTX");
    // Fills after with the complete batch by a run without a stop. It is the state demanded of any
    // clean file with the new stamp.
    ASSERT_TRUE(ApplyBatch(*ix, after).ok());
  }
  // Crashes that keep all, none, only the header's, or all but the header's
  // unsynced writes, and random subsets.
  std::mt19937 rng(99);
  // Keeping the header alone is the hard case: a clean mark that reaches the disk before its pages
  // would then stand over old contents. The last rule draws anew for each write, from a fixed
  // seed.
  const std::function<bool(const VolatileEnv::Write&)> kKeeps[] = {
      [](const VolatileEnv::Write&) { return true; },
      [](const VolatileEnv::Write&) { return false; },
      [](const VolatileEnv::Write& w) { return w.offset == 0; },
      [](const VolatileEnv::Write& w) { return w.offset != 0; },
      [&](const VolatileEnv::Write&) { return rng() % 2 == 0; },
  };
  for (size_t cache_pages : {IndexFile::kDefaultCachePages, IndexFile::kMinCachePages}) {
    bool completed = false;
    // Moves the stop one write further in each round, until the batch runs to its end. That round
    // goes through the crashes too, and covers what is lost just after a finished Commit.
    for (int n = 0; !completed; ++n) {
      SCOPED_TRACE("stopped after write " + std::to_string(n) + ", cache of " +
                   std::to_string(cache_pages) + " pages");
      ASSERT_LT(n, 5000);
      VolatileEnv disk;
      disk.Put("C.NTX", original);
      Model applied = before;
      {
        auto ix = OpenOrDie(disk, "C.NTX");
        ASSERT_TRUE(ix);
        ASSERT_TRUE(ix->SetCachePages(cache_pages).ok());
        // Set after the file is open, so n = 0 stops the batch at its very first write.
        disk.StopAfterWrites(n);
        completed = ApplyBatch(*ix, applied).ok();
      }
      for (const auto& keep : kKeeps) {
        // Copied into an ordinary environment, since the crashed file is to be read without a stop
        // in force.
        Spill(*mem, "C.NTX", disk.AfterCrash("C.NTX", keep));
        auto ix = OpenOrDie(*mem, "C.NTX");
        ASSERT_TRUE(ix);
        if (ix->dirty()) continue;  // it will be rebuilt from the table
        ASSERT_TRUE(ix->Check().ok()) << ix->Check().ToString();
        const std::vector<IndexEntry> found = WalkForward(*ix);
        if (ix->stamp() == kStamp1) {
          EXPECT_TRUE(found == before.All()) << "clean under the old stamp, but changed";
        } else {
          // Only Commit writes the new stamp, after every update of the batch.
          EXPECT_TRUE(found == after.All()) << "clean under the new stamp, but incomplete";
        }
      }
    }
  }
}

TEST(IndexCrash, FailedBuildLeavesTheOldFile) {
  auto mem = NewMemEnv();
  std::vector<IndexEntry> old_entries = {{"OLD", 1}}, new_entries;
  for (uint32_t i = 0; i < 3000; ++i) new_entries.push_back({MakeKey(i, 3), i + 1});
  ASSERT_TRUE(IndexFile::Build(*mem, "B.NTX", "K", 3, false, old_entries, kStamp1).ok());
  const std::string original = Slurp(*mem, "B.NTX");
  ForEachFailingWrite(
      [&](FailingWrite& at) {
        FaultEnv faulty(*mem);
        at.ArmOn(faulty);
        Status s = IndexFile::Build(faulty, "B.NTX", "K", 3, false, new_entries, kStamp2);
        // The round without a failure leaves the new index in place; the lines after the loop open
        // that file and count its entries.
        at.finished = !faulty.failed();
        if (at.finished) {
          ASSERT_TRUE(s.ok()) << s.ToString();
          return;
        }
        // The error is demanded even if the rename has gone through, so the caller may get a
        // failure and still find the new index.
        EXPECT_FALSE(s.ok());
        const std::string now = Slurp(*mem, "B.NTX");
        if (now != original) {
          // Only the final rename may have happened: then it is the whole new index.
          auto ix = OpenOrDie(*mem, "B.NTX");
          ASSERT_TRUE(ix);
          EXPECT_TRUE(ix->Check().ok());
          EXPECT_EQ(ix->entry_count(), new_entries.size());
        }
        // A failed sync leaves the disk writable: the temporary file is cleaned up.
        if (at.sync) {
          EXPECT_FALSE(mem->Exists("B.NTX.tmp"));
        }
        // Puts the old index back for the next round. The next comparison is with the bytes saved
        // at the start, so this also relies on a build giving the same bytes again.
        ASSERT_TRUE(IndexFile::Build(*mem, "B.NTX", "K", 3, false, old_entries, kStamp1).ok());
      },
      {.kinds = FailingKinds::kWritesThenSyncs, .limit = 999});
  auto ix = OpenOrDie(*mem, "B.NTX");
  ASSERT_TRUE(ix);
  EXPECT_EQ(ix->entry_count(), new_entries.size());
}

// ---- Damaged files ----

struct Layout {
  int key_length;
  // Read from the undamaged image, so a case can aim at a page by its role and not by a fixed
  // number.
  uint32_t root, page_count, leaf, inner;  // a leaf and a non-root inner page
};

struct DamageCase {
  const char* name;
  bool at_open;  // Open itself must refuse the file
  bool reseal;   // recompute checksums so that the damage lies past them
  // A plain function pointer, so a case cannot capture anything; what it needs to know of the file
  // comes in through the layout.
  void (*damage)(std::string& b, const Layout& at);
  friend void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }
};

// Cases that are not resealed must be caught by the checksums or the size. Resealed ones carry
// matching checksums, so the checks of the values themselves have to find them. A new case belongs
// under at_open if the header and the file's size alone give it away; damage inside a page shows
// when that page is read.
const DamageCase kDamageCases[] = {
    {"empty file", true, false, [](std::string& b, const Layout&) { b.clear(); }},
    {"a text file", true, false,
     [](std::string& b, const Layout&) { b = std::string(3 * kPage, 'x'); }},
    {"bad magic", true, false, [](std::string& b, const Layout&) { b[1] ^= 1; }},
    {"header byte flipped", true, false, [](std::string& b, const Layout&) { b[66] ^= 0x20; }},
    {"unknown version", true, true, [](std::string& b, const Layout&) { Put16(b, 8, 2); }},
    {"page size 512", true, true, [](std::string& b, const Layout&) { Put16(b, 10, 512); }},
    {"key length 0", true, true, [](std::string& b, const Layout&) { Put16(b, 12, 0); }},
    {"key length 300", true, true, [](std::string& b, const Layout&) { Put16(b, 12, 300); }},
    {"unique flag 7", true, true, [](std::string& b, const Layout&) { b[14] = 7; }},
    {"no levels", true, true, [](std::string& b, const Layout&) { Put32(b, kHdrLevels, 0); }},
    {"40 levels", true, true, [](std::string& b, const Layout&) { Put32(b, kHdrLevels, 40); }},
    {"root past the end", true, true,
     [](std::string& b, const Layout& at) { Put32(b, kHdrRoot, at.page_count); }},
    {"root is page 0", true, true, [](std::string& b, const Layout&) { Put32(b, kHdrRoot, 0); }},
    {"free list past the end", true, true,
     [](std::string& b, const Layout& at) { Put32(b, kHdrFreeHead, at.page_count + 9); }},
    {"page count beyond the file", true, true,
     [](std::string& b, const Layout& at) { Put32(b, kHdrPageCount, at.page_count + 1); }},
    {"entry count beyond any fit", true, true,
     [](std::string& b, const Layout&) { Put32(b, kHdrEntryCount + 4, 1); }},
    {"truncated to three pages", true, false,
     [](std::string& b, const Layout&) { b.resize(3 * kPage); }},
    {"truncated in the last page", true, false,
     [](std::string& b, const Layout&) { b.resize(b.size() - 100); }},
    {"leaf byte flipped", false, false,
     [](std::string& b, const Layout& at) { b[PageAt(at.leaf) + 100] ^= 4; }},
    {"inner byte flipped", false, false,
     [](std::string& b, const Layout& at) { b[PageAt(at.inner) + 30] ^= 4; }},
    {"root byte flipped", false, false,
     [](std::string& b, const Layout& at) { b[PageAt(at.root) + 20] ^= 4; }},
    {"a page copied over another", false, false,
     [](std::string& b, const Layout& at) {
       // The page that arrives is intact in itself and merely stands in the wrong place. The case
       // is not resealed, so the seeks must still refuse it.
       std::copy_n(b.begin() + PageAt(at.leaf), kPage, b.begin() + PageAt(at.leaf + 1));
     }},
    {"child past the end", false, true,
     [](std::string& b, const Layout& at) {
       // Child 1 and not child 0, so a descent along the left edge still works and the damage is
       // met by searches further in.
       Put32(b, ChildField(at.root, 1, at.key_length), at.page_count + 5);
     }},
    {"child is page 0", false, true,
     [](std::string& b, const Layout& at) { Put32(b, ChildField(at.root, 0, at.key_length), 0); }},
    {"cycle: a child is the root", false, true,
     [](std::string& b, const Layout& at) {
       Put32(b, ChildField(at.inner, 0, at.key_length), at.root);
     }},
    {"cycle: an inner page is its own child", false, true,
     [](std::string& b, const Layout& at) {
       Put32(b, ChildField(at.inner, 1, at.key_length), at.inner);
     }},
    {"cycle: a leaf links to itself", false, true,
     [](std::string& b, const Layout& at) { Put32(b, PageAt(at.leaf) + kPgNext, at.leaf); }},
    {"cycle: a leaf links back to the first", false, true,
     [](std::string& b, const Layout& at) { Put32(b, PageAt(at.leaf + 3) + kPgNext, at.leaf); }},
    {"count above capacity", false, true,
     [](std::string& b, const Layout& at) { Put16(b, PageAt(at.leaf) + kPgCount, 0xFFFF); }},
    {"inner page count above capacity", false, true,
     [](std::string& b, const Layout& at) { Put16(b, PageAt(at.root) + kPgCount, 500); }},
    {"empty leaf under the root", false, true,
     [](std::string& b, const Layout& at) { Put16(b, PageAt(at.leaf) + kPgCount, 0); }},
    {"leaf marked inner", false, true,
     [](std::string& b, const Layout& at) { b[PageAt(at.leaf) + kPgKind] = 2; }},
    {"unknown page kind", false, true,
     [](std::string& b, const Layout& at) { b[PageAt(at.inner) + kPgKind] = 9; }},
    {"wrong level", false, true,
     [](std::string& b, const Layout& at) { b[PageAt(at.inner) + kPgLevel] += 1; }},
    {"slots out of order", false, true,
     [](std::string& b, const Layout& at) {
       // A leaf slot is 255 + 4 = 259 bytes long. The first and third slots change places and the
       // second stays, so the order is broken on both sides of it.
       const size_t s = PageAt(at.leaf) + kPgSlots, stride = at.key_length + 4;
       std::swap_ranges(b.begin() + s, b.begin() + s + stride, b.begin() + s + 2 * stride);
     }},
    {"entry count off by one", false, true,
     [](std::string& b, const Layout&) { b[kHdrEntryCount] ^= 1; }},
    {"free list reaches a leaf", false, true,
     [](std::string& b, const Layout& at) { Put32(b, kHdrFreeHead, at.leaf); }},
};

class IndexDamageTest : public ::testing::TestWithParam<DamageCase> {};

// Opens the damaged file and uses all of it; every call must answer ok or
// kCorruptIndex (never crash or loop) and at least one must find the damage.
TEST_P(IndexDamageTest, DamageIsReportedAsCorruption) {
  const DamageCase& c = GetParam();
  auto env = NewMemEnv();
  const int k = 255;
  std::vector<IndexEntry> entries;
  // At 15 entries a leaf these need at least 100 leaves, then at least 7 inner pages, then a root.
  // The three levels asserted below make sure that the inner page found on level 1 is not the
  // root.
  for (uint32_t i = 0; i < 1500; ++i) entries.push_back({MakeKey(i, k), i + 1});
  ASSERT_TRUE(IndexFile::Build(*env, "D.NTX", "K", k, true, entries, kStamp1).ok());
  std::string b = Slurp(*env, "D.NTX");
  Layout at{k, Get32(b, kHdrRoot), Get32(b, kHdrPageCount), FindPage(b, 1, 0), FindPage(b, 2, 1)};
  ASSERT_EQ(Get32(b, kHdrLevels), 3u);
  // FindPage gives 0 when it finds nothing, and a case would then damage the header under the name
  // of a page.
  ASSERT_NE(at.leaf, 0u);
  ASSERT_NE(at.inner, 0u);
  c.damage(b, at);
  // Has to follow the damage, as the checksums are made to match the changed bytes.
  if (c.reseal) ResealIndexImage(b);
  Spill(*env, "D.NTX", b);

  std::vector<Status> seen;
  auto note = [&](const Status& s) { seen.push_back(s); };
  // Seeks first, through the smallest cache and from the last key down, so
  // that the damaged pages (at the front of the file) are reached once the
  // cache is full: leaves are then searched where the file holds them.
  if (auto small = IndexFile::Open(*env, "D.NTX"); small.ok()) {
    ASSERT_TRUE((*small)->SetCachePages(IndexFile::kMinCachePages).ok());
    bool failed = false;
    for (int i = 1499; i >= 0; i -= 7) {
      const Status s = (*small)->SeekGE(MakeKey(i, k)).status();
      failed = failed || !s.ok();
      note(s);
    }
    // A page that fails its checksum on a seek's way is reported, read in place or not.
    if (!c.reseal) {
      // Holds for cases without resealing that can still be opened: the seeks here must meet the
      // damage and may not answer from a page whose checksum is wrong.
      EXPECT_TRUE(failed) << "the seeks read a damaged page as good";
    }
  }
  auto ix = IndexFile::Open(*env, "D.NTX");
  note(ix.status());
  if (c.at_open) {
    EXPECT_EQ(ix.status().code(), Status::Code::kCorruptIndex) << ix.status().ToString();
  }
  if (ix.ok()) {
    IndexFile& f = **ix;
    auto walk = [&](bool forward) {
      auto r = forward ? f.First() : f.Last();
      size_t steps = 0;
      while (r.ok() && r->has_value()) {
        // 15000 steps for 1500 entries leave ample room, so passing the bound means that the links
        // run in a circle. The ASSERT leaves the lambda alone; the test goes on with the other
        // calls.
        ASSERT_LT(++steps, 10 * entries.size()) << "the walk does not end";
        // Copied out first because r, which holds the entry, is assigned the next result in the
        // same statement.
        IndexEntry at_entry = **r;
        r = forward ? f.Next(at_entry) : f.Prev(at_entry);
      }
      note(r.status());
    };
    walk(true);
    walk(false);
    size_t visits = 0;
    note(f.ForEachEntry([&](const uint8_t*, uint32_t) {
      // Returning an error is how the callback ends a walk that does not stop by itself. Its code
      // is not kCorruptIndex, so the loop over the collected answers would report it as well.
      return ++visits > 10 * entries.size() ? Status::InvalidArgument("the walk does not end")
                                            : Status::OK();
    }));
    EXPECT_LE(visits, 10 * entries.size());
    for (uint32_t i = 0; i < 1500; i += 97) note(f.SeekGE(MakeKey(i, k)).status());
    note(f.Check());
    visits = 0;
    note(f.Check([&](const uint8_t*, uint32_t) {
      return ++visits > 10 * entries.size() ? Status::InvalidArgument("the walk does not end")
                                            : Status::OK();
    }));
    // Updates come last, since they may change the pages that the calls before are meant to read
    // as they were damaged. They too may succeed or report corruption, and nothing else.
    note(f.Insert({MakeKey(5000, k), 1}));
    note(f.Erase(entries[700]));
    note(f.Commit(kStamp2));
  }
  bool found = false;
  for (const Status& s : seen) {
    if (s.ok()) continue;
    EXPECT_EQ(s.code(), Status::Code::kCorruptIndex) << s.ToString();
    // rfind from position 0 can match only at the start, so this asks that the message begins with
    // the text.
    EXPECT_EQ(s.message().rfind("index file corrupted: ", 0), 0u) << s.message();
    found = true;
  }
  // A single call that reports the damage is enough, because not all of them touch the damaged
  // page.
  EXPECT_TRUE(found) << "the damage went unnoticed";
}

INSTANTIATE_TEST_SUITE_P(Cases, IndexDamageTest, ::testing::ValuesIn(kDamageCases),
                         [](const auto& param_info) {
                           // gtest permits only letters, digits and underscores in a name, so
                           // "cycle: a leaf links to itself" becomes
                           // "cycle__a_leaf_links_to_itself". Two names that differ just in their
                           // punctuation would collide.
                           std::string name;
                           for (char ch : std::string(param_info.param.name)) {
                             // The cast is needed because isalnum is undefined for negative values
                             // other than EOF, which a plain char may hold.
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace vm::engine

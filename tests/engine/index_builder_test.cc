// The bulk builder: runs sorted and merged in order (duplicates, unique
// keys, runs spilled to the scratch file), the fill of built pages and the
// room it leaves, the shape of the last pages, and a failed build.
#include "engine/index_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "common/fault_env.h"
#include "engine/index_page.h"

namespace vm::engine {
namespace {

using vm::testing::FailingRuns;
using vm::testing::FailingWrite;
using vm::testing::FaultEnv;
using vm::testing::ForEachFailingWrite;

const TableStamp kStamp{10, 4096, 111};

std::string KeyOf(uint32_t v, int k) {
  std::string s(k, ' ');
  for (int i = k - 1; i >= 0 && v > 0; --i, v /= 26) s[i] = static_cast<char>('A' + v % 26);
  return s;
}

// What a build must hold: entries sorted by (key, recno), for a unique index
// only the first of each key.
std::vector<IndexEntry> Expected(std::vector<IndexEntry> all, bool unique) {
  std::stable_sort(all.begin(), all.end(),
                   [](const IndexEntry& a, const IndexEntry& b) { return a.key < b.key; });
  if (unique) {
    all.erase(std::unique(all.begin(), all.end(),
                          [](const IndexEntry& a, const IndexEntry& b) { return a.key == b.key; }),
              all.end());
  }
  return all;
}

std::vector<IndexEntry> Walk(IndexFile& ix) {
  std::vector<IndexEntry> out;
  auto e = ix.First();
  while (e.ok() && e->has_value()) {
    out.push_back(**e);
    e = ix.Next(**e);
  }
  EXPECT_TRUE(e.ok()) << e.status().ToString();
  return out;
}

std::string Slurp(Env& env, const std::string& path) {
  auto f = env.Open(path, OpenMode::kReadOnly);
  if (!f.ok()) return "";
  std::string bytes(*(*f)->Size(), '\0');
  size_t got = 0;
  EXPECT_TRUE((*f)->ReadAt(0, bytes.size(), bytes.data(), &got).ok());
  return bytes;
}

struct SortCase {
  const char* name;
  size_t run_entries;
  uint32_t entries;
  uint32_t distinct;  // keys drawn from this many
  bool unique;
  size_t runs;              // spilled runs expected
  uint32_t gaps_after = 0;  // record numbers one after another up to this entry
};

TEST(EntrySorter, MergesRunsInKeyThenRecordOrder) {
  const SortCase cases[] = {
      {"all in memory", 1000, 500, 50, false, 0},
      {"many runs, many duplicates", 7, 500, 20, false, 71},
      {"many runs, unique keeps the lowest record", 7, 500, 20, true, 71},
      {"one key in every run", 5, 100, 1, true, 19},
      {"runs of two", 2, 41, 9, false, 20},
      {"exactly full runs", 10, 100, 1000, false, 9},
      {"nothing", 10, 0, 1, true, 0},
      {"a large run (two-byte digits)", 200000, 100000, 17000, false, 0},
      {"large runs, unique", 40000, 100000, 17000, true, 2},
      {"no gap in the numbers", 1000, 500, 50, false, 0, UINT32_MAX},
      {"a first gap late in a run", 1000, 500, 50, true, 0, 300},
      {"no gap in the first runs, then gaps", 7, 500, 20, false, 71, 250},
  };
  for (const SortCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = NewMemEnv();
    std::mt19937 rng(c.entries + c.distinct);
    std::vector<IndexEntry> all;
    {
      EntrySorter sorter(*env, ".", 3, c.unique, c.run_entries);
      uint32_t recno = 0;
      for (uint32_t i = 0; i < c.entries; ++i) {
        recno += i < c.gaps_after ? 1 : 1 + rng() % 3;  // ascending, with gaps
        all.push_back({KeyOf(rng() % c.distinct, 3), recno});
        ASSERT_TRUE(sorter.Add(all.back().key.data(), recno).ok());
      }
      ASSERT_TRUE(sorter.Finish().ok());
      EXPECT_EQ(sorter.runs_written(), c.runs);
      std::vector<IndexEntry> got;
      const uint8_t* key = nullptr;
      uint32_t r = 0;
      for (;;) {
        auto more = sorter.Next(&key, &r);
        ASSERT_TRUE(more.ok()) << more.status().ToString();
        if (!*more) break;
        got.push_back({std::string(reinterpret_cast<const char*>(key), 3), r});
      }
      EXPECT_EQ(got, Expected(all, c.unique));
      EXPECT_TRUE(env->ListDir(".")->empty()) << "the spilled runs have a name";
    }
  }
}

// However many runs there are, their read buffers stay within the merge's
// budget (down to one entry a run), and the merge gives every entry in order.
TEST(EntrySorter, ManyRunsShareTheMergeBudget) {
  for (size_t budget : {size_t{200 * 7 * 3}, size_t{1}, size_t{4} << 20}) {
    SCOPED_TRACE(budget);
    auto env = NewMemEnv();
    std::mt19937 rng(7);
    std::vector<IndexEntry> all;
    EntrySorter sorter(*env, ".", 3, false, 5);
    sorter.SetMergeReadBytes(budget);
    for (uint32_t recno = 1; recno <= 1000; ++recno) {
      all.push_back({KeyOf(rng() % 300, 3), recno});
      ASSERT_TRUE(sorter.Add(all.back().key.data(), recno).ok());
    }
    ASSERT_TRUE(sorter.Finish().ok());
    ASSERT_EQ(sorter.runs_written(), 199u);
    const size_t bound = std::max(budget, sorter.runs_written() * 7);
    std::vector<IndexEntry> got;
    const uint8_t* key = nullptr;
    uint32_t r = 0;
    for (;;) {
      ASSERT_LE(sorter.merge_buffer_bytes(), bound) << "after " << got.size() << " entries";
      auto more = sorter.Next(&key, &r);
      ASSERT_TRUE(more.ok()) << more.status().ToString();
      if (!*more) break;
      got.push_back({std::string(reinterpret_cast<const char*>(key), 3), r});
    }
    EXPECT_EQ(got, Expected(all, false));
  }
}

TEST(EntrySorter, RefusesRecordNumbersOutOfOrder) {
  auto env = NewMemEnv();
  EntrySorter sorter(*env, ".", 2, false, 10);
  ASSERT_TRUE(sorter.Add("AB", 5).ok());
  EXPECT_EQ(sorter.Add("AC", 5).code(), Status::Code::kInvalidArgument);
  EXPECT_EQ(sorter.Add("AC", 4).code(), Status::Code::kInvalidArgument);
}

// Keys that carry data after the part that orders them: runs are sorted on
// the prefix alone, equal prefixes keep the order added, and a run spilled
// early (SpillRun) merges with the rest as any other run.
TEST(EntrySorter, SortsOnAPrefixAndCarriesTheRestOfTheKey) {
  struct PrefixCase {
    const char* name;
    size_t run_entries;
    uint32_t entries;
    uint32_t spill_after;  // SpillRun after this many entries (0: never)
    bool spill_at_end;
  };
  const PrefixCase cases[] = {
      {"all in memory", 1000, 300, 0, false},
      {"small runs", 4, 300, 0, false},
      {"a run spilled early, then more", 1000, 300, 123, false},
      {"every entry spilled before the merge", 16, 300, 0, true},
      {"spilled early and at the end", 7, 300, 50, true},
      {"spilled with nothing in memory", 10, 100, 100, true},
      {"a large run (two-byte digits)", 200000, 70000, 0, true},
  };
  for (const PrefixCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = NewMemEnv();
    std::mt19937 rng(c.entries);
    // 2 bytes of key, then a big-endian counter that ascends as entries are
    // added, then a byte that would reorder equal prefixes if it were sorted on.
    std::vector<std::string> all;
    EntrySorter sorter(*env, ".", 5, false, c.run_entries);
    sorter.SortOnPrefix(2);
    for (uint32_t i = 1; i <= c.entries; ++i) {
      std::string k = KeyOf(rng() % 30, 2);
      k += static_cast<char>(i >> 8);
      k += static_cast<char>(i & 0xFF);
      k += static_cast<char>(rng() % 256);
      all.push_back(k);
      ASSERT_TRUE(sorter.Add(k.data(), i).ok());
      if (i == c.spill_after) {
        ASSERT_TRUE(sorter.SpillRun().ok());
      }
    }
    if (c.spill_at_end) {
      ASSERT_TRUE(sorter.SpillRun().ok());
    }
    ASSERT_TRUE(sorter.Finish().ok());
    std::stable_sort(all.begin(), all.end(), [](const std::string& a, const std::string& b) {
      return a.compare(0, 2, b, 0, 2) < 0;
    });
    std::vector<std::string> got;
    const uint8_t* key = nullptr;
    uint32_t r = 0;
    for (;;) {
      auto more = sorter.Next(&key, &r);
      ASSERT_TRUE(more.ok()) << more.status().ToString();
      if (!*more) break;
      got.emplace_back(reinterpret_cast<const char*>(key), 5);
    }
    EXPECT_EQ(got, all);
  }
}

// Builds through IndexBuilder with small runs and checks the file against the model.
std::vector<IndexEntry> BuildSpilled(Env& env, const std::string& path, int k, bool unique,
                                     uint32_t n, uint32_t distinct, size_t run_entries) {
  auto b = IndexBuilder::Start(env, path, "K", k, unique, run_entries);
  EXPECT_TRUE(b.ok());
  std::mt19937 rng(n);
  std::vector<IndexEntry> all;
  for (uint32_t r = 1; r <= n; ++r) {
    all.push_back({KeyOf(rng() % distinct, k), r});
    EXPECT_TRUE((*b)->Add(all.back().key.data(), r).ok());
  }
  EXPECT_TRUE((*b)->Finish(kStamp).ok());
  return Expected(all, unique);
}

TEST(IndexBuilder, SpilledBuildPassesCheckAndHoldsEveryEntry) {
  struct Case {
    int key_length;
    bool unique;
    uint32_t entries, distinct;
  };
  const Case cases[] = {
      {8, false, 20000, 3000}, {8, true, 20000, 3000}, {255, false, 3000, 100000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.key_length) + (c.unique ? " unique" : ""));
    auto env = NewMemEnv();
    const auto want =
        BuildSpilled(*env, "B.NTX", c.key_length, c.unique, c.entries, c.distinct, 999);
    EXPECT_FALSE(env->Exists("B.NTX.srt"));
    EXPECT_FALSE(env->Exists("B.NTX.tmp"));
    auto ix = IndexFile::Open(*env, "B.NTX");
    ASSERT_TRUE(ix.ok());
    EXPECT_TRUE((*ix)->Check().ok()) << (*ix)->Check().ToString();
    EXPECT_EQ((*ix)->stamp(), kStamp);
    EXPECT_EQ(Walk(**ix), want);
    std::vector<IndexEntry> visited;
    ASSERT_TRUE((*ix)
                    ->ForEachEntry([&](const uint8_t* key, uint32_t recno) {
                      visited.push_back({std::string(reinterpret_cast<const char*>(key),
                                                     static_cast<size_t>(c.key_length)),
                                         recno});
                      return Status::OK();
                    })
                    .ok());
    EXPECT_EQ(visited, want);
  }
}

// Every page but the root at least half full, whatever falls to the last
// pages of a level: the key length 255 gives 15 entries a page, 13 at 88 %.
TEST(IndexBuilder, LastPagesOfEachLevelStayHalfFull) {
  using index_format::LeafCapacity;
  ASSERT_EQ(LeafCapacity(255), 15);
  for (uint32_t n : {0u, 1u, 13u, 14u, 15u, 16u, 19u, 20u, 26u, 27u, 28u, 169u, 170u, 196u, 197u,
                     2198u, 2210u, 2211u}) {
    SCOPED_TRACE(n);
    auto env = NewMemEnv();
    std::vector<IndexEntry> entries;
    for (uint32_t i = 0; i < n; ++i) entries.push_back({KeyOf(i, 255), i + 1});
    ASSERT_TRUE(IndexFile::Build(*env, "L.NTX", "K", 255, true, entries, kStamp).ok());
    auto ix = IndexFile::Open(*env, "L.NTX");
    ASSERT_TRUE(ix.ok());
    ASSERT_TRUE((*ix)->Check().ok()) << (*ix)->Check().ToString();
    EXPECT_EQ((*ix)->entry_count(), n);
    EXPECT_EQ(Walk(**ix), entries);
  }
}

// Leaves leave room: inserts spread over the leaves of a fresh build go in
// without a split, where a build of full leaves would split at every one.
TEST(IndexBuilder, LeavesKeepRoomForInsertsAfterTheBuild) {
  using index_format::LeafCapacity;
  auto env = NewMemEnv();
  const int k = 8;
  const uint32_t n = 100000;
  std::string keys;
  for (uint32_t i = 0; i < n; ++i) keys += KeyOf(i * 4, k);  // gaps between neighbours
  ASSERT_TRUE(IndexFile::BuildFlat(*env, "R.NTX", "K", k, false, keys, {}, kStamp).ok());
  const size_t pages_built = Slurp(*env, "R.NTX").size() / IndexFile::kPageSize;
  const int cap = LeafCapacity(k);
  const int target = cap * kBuildFillPercent / 100;
  const uint64_t leaves = (n + target - 1) / target;
  EXPECT_LE(pages_built, leaves + leaves / 100 + 2) << "leaves filled to the fill factor";
  EXPECT_GT(pages_built, leaves - 1);

  // A few inserts into every leaf: (capacity - target) fit in each.
  auto ix = IndexFile::Open(*env, "R.NTX");
  ASSERT_TRUE(ix.ok());
  const int room = cap - target;
  ASSERT_GE(room, 4);
  for (uint32_t leaf = 0; leaf + 1 < leaves; ++leaf) {
    for (int j = 0; j < room; ++j) {
      const uint32_t v = (leaf * target + static_cast<uint32_t>(j) * 3) * 4 + 1;
      ASSERT_TRUE((*ix)->Insert({KeyOf(v, k), n + 1 + leaf * room + j}).ok());
    }
  }
  ASSERT_TRUE((*ix)->Commit(kStamp).ok());
  EXPECT_TRUE((*ix)->Check().ok()) << (*ix)->Check().ToString();
  EXPECT_EQ(Slurp(*env, "R.NTX").size() / IndexFile::kPageSize, pages_built)
      << "an insert after the build split a leaf";
}

// A write that fails anywhere in a spilled build (run, tree or rename) leaves
// the old file as it was; the next build succeeds and leaves no scratch.
TEST(IndexBuilder, FailedBuildLeavesTheOldFile) {
  auto mem = NewMemEnv();
  std::vector<IndexEntry> old_entries = {{"OLD", 1}};
  ASSERT_TRUE(IndexFile::Build(*mem, "F.NTX", "K", 3, false, old_entries, kStamp).ok());
  const std::string before = Slurp(*mem, "F.NTX");
  auto build = [](Env& env) {
    auto b = IndexBuilder::Start(env, "F.NTX", "K", 3, false, 50);
    Status s = b.status();
    for (uint32_t r = 1; r <= 400 && s.ok(); ++r) s = (*b)->Add(KeyOf(r * 7 % 400, 3).data(), r);
    if (s.ok()) s = (*b)->Finish(kStamp);
    return s;
  };
  const FailingRuns failed = ForEachFailingWrite([&](FailingWrite& at) {
    FaultEnv faulty(*mem);
    at.ArmOn(faulty);
    at.finished = build(faulty).ok();  // the build needs fewer writes than that
    if (!at.finished) {
      EXPECT_EQ(Slurp(*mem, "F.NTX"), before);
    }
  });
  EXPECT_GE(failed.writes, 10);
  ASSERT_TRUE(build(*mem).ok());
  EXPECT_FALSE(mem->Exists("F.NTX.srt"));
  EXPECT_FALSE(mem->Exists("F.NTX.tmp"));
  auto ix = IndexFile::Open(*mem, "F.NTX");
  ASSERT_TRUE(ix.ok());
  EXPECT_EQ((*ix)->entry_count(), 400u);
}

}  // namespace
}  // namespace vm::engine

// The rollback journal: held writes seen by every handle and reaching the
// files only at commit; a commit stopped at any write played back (or, when
// the stop came while the journal was written, removed) at the next open; a
// journal of a live commit left alone.
#include "engine/journal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>

#include "common/fault_env.h"
#include "engine/crc32.h"
#include "engine/database.h"
#include "engine/env.h"
#include "engine/index_file.h"
#include "test_util.h"

namespace vm::engine {
namespace {

using vm::testing::FailingWrite;
using vm::testing::FaultEnv;
using vm::testing::ForEachFailingWrite;

std::string Contents(Env& env, const std::string& path) {
  auto f = env.Open(path, OpenMode::kReadOnly);
  if (!f.ok()) return "<missing>";
  auto size = (*f)->Size();
  std::string s(size.ok() ? *size : 0, '\0');
  size_t got = 0;
  EXPECT_TRUE((*f)->ReadAt(0, s.size(), s.data(), &got).ok());
  s.resize(got);
  return s;
}

void Put(Env& env, const std::string& path, const std::string& bytes) {
  auto f = env.Open(path, OpenMode::kReplace);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE((*f)->WriteAt(0, bytes.data(), bytes.size()).ok());
}

// Writes the bytes of an existing file in place (the same file, as a
// commit writes it).
void Overwrite(Env& env, const std::string& path, const std::string& bytes) {
  auto f = env.Open(path, OpenMode::kReadWrite);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE((*f)->Truncate(0).ok());
  ASSERT_TRUE((*f)->WriteAt(0, bytes.data(), bytes.size()).ok());
}

std::string ReadAll(File& f) {
  auto size = f.Size();
  std::string s(size.ok() ? *size : 0, '\0');
  size_t got = 0;
  EXPECT_TRUE(f.ReadAt(0, s.size(), s.data(), &got).ok());
  s.resize(got);
  return s;
}

// No journal in folder d, or an idle one (a stop while it was written leaves
// its header idle: the header is written last).
bool NoLiveJournal(Env& env) {
  return !env.Exists("d/VELDMARK.JNL") ||
         Contents(env, "d/VELDMARK.JNL").substr(0, 8).find_first_not_of('\0') == std::string::npos;
}

// Folder d with a file A of "0123456789", of which one commit has made
// "zz23456789": the journal it leaves is idle.
void CommitOverA(Env& base) {
  Put(base, "d/A.DBF", "0123456789");
  JournalEnv env(base, "d");
  auto f = env.Open("d/A.DBF", OpenMode::kReadWrite);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(env.Begin().ok());
  ASSERT_TRUE((*f)->WriteAt(0, "zz", 2).ok());
  ASSERT_TRUE(env.Commit().ok());
}

TEST(Journal, HeldWritesAreSeenByEveryHandleAndReachTheFileOnlyAtCommit) {
  auto base = NewMemEnv();
  Put(*base, "d/A.DBF", "0123456789");
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    Put(*base, "d/A.DBF", "0123456789");
    JournalEnv env(*base, "d");
    auto writer = env.Open("d/A.DBF", OpenMode::kReadWrite);
    auto reader = env.Open("d/A.DBF", OpenMode::kReadOnly);
    ASSERT_TRUE(writer.ok() && reader.ok());
    ASSERT_TRUE(env.Begin().ok());
    ASSERT_TRUE((*writer)->WriteAt(2, "xy", 2).ok());
    ASSERT_TRUE((*writer)->Truncate(6).ok());
    ASSERT_TRUE((*writer)->WriteAt(8, "Z", 1).ok());  // past the end: a hole of zeros
    ASSERT_TRUE((*writer)->Sync().ok());
    EXPECT_EQ((*reader)->WriteAt(0, "q", 1).code(), Status::Code::kIOError);  // read-only stays so
    const std::string held("01xy45\0\0Z", 9);
    EXPECT_EQ(ReadAll(**reader), held);
    EXPECT_EQ(*(*reader)->Size(), 9u);
    EXPECT_EQ(Contents(*base, "d/A.DBF"), "0123456789");
    if (commit) {
      ASSERT_TRUE(env.Commit().ok());
      EXPECT_EQ(Contents(*base, "d/A.DBF"), held);
    } else {
      env.Rollback();
      EXPECT_EQ(Contents(*base, "d/A.DBF"), "0123456789");
    }
    EXPECT_EQ(ReadAll(**reader), Contents(*base, "d/A.DBF"));
    // A rollback wrote no journal; a commit leaves it idle, its magic zeroed.
    if (commit) {
      EXPECT_EQ(Contents(*base, "d/VELDMARK.JNL").substr(0, 8), std::string(8, '\0'));
    } else {
      EXPECT_FALSE(base->Exists("d/VELDMARK.JNL"));
    }
    EXPECT_FALSE(base->Exists("d/VELDMARK.JNL.TMP"));
  }
}

// Held writes in every placement against an extent already held (inside it,
// at its end, over its end, before it, bridging two) read back, and commit,
// as the same writes made to the bytes directly.
TEST(Journal, HeldWritesInAnyPlacementReadAsTheSameWritesMadeDirectly) {
  auto base = NewMemEnv();
  Put(*base, "d/A.DBF", "0123456789");
  JournalEnv env(*base, "d");
  auto f = env.Open("d/A.DBF", OpenMode::kReadWrite);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(env.Begin().ok());
  std::string model = "0123456789";
  const struct {
    uint64_t at;
    std::string bytes;
  } writes[] = {
      {10, "ab"},                 // the first extent, at the old end
      {12, "cd"},                 // at its end: appended in place
      {11, "X"},                  // inside it
      {13, "YZW"},                // over its end
      {20, "pq"},                 // a second extent, past a hole
      {18, "mn"},                 // ending just before it: joins it
      {15, "0000"},               // bridging the two
      {2, "k"},                   // a third one, alone
      {1, "jkl"},                 // starting before it
      {0, std::string(30, 'r')},  // over all of them
      {30, "s"},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.at);
    ASSERT_TRUE((*f)->WriteAt(w.at, w.bytes.data(), w.bytes.size()).ok());
    if (model.size() < w.at + w.bytes.size()) model.resize(w.at + w.bytes.size(), '\0');
    model.replace(w.at, w.bytes.size(), w.bytes);
    EXPECT_EQ(ReadAll(**f), model);
    // The file's own bytes are not what a read gives now: never read in place.
    EXPECT_FALSE((*f)->ReadInPlace(
        0, 1, [](const char*, void*) {}, nullptr));
  }
  ASSERT_TRUE(env.Commit().ok());
  EXPECT_EQ(Contents(*base, "d/A.DBF"), model);
  std::array<char, 31> seen{};
  ASSERT_EQ(model.size(), seen.size());
  EXPECT_TRUE((*f)->ReadInPlace(
      0, seen.size(),
      [](const char* bytes, void* arg) {
        auto& s = *static_cast<std::array<char, 31>*>(arg);
        std::copy_n(bytes, s.size(), s.begin());
      },
      &seen));
  EXPECT_EQ(std::string(seen.data(), seen.size()), model)
      << "after the commit the file's own bytes are read in place";
}

// Writes in random order and of random lengths (across blocks, into holes,
// over what was written), with cuts and growths between them, read back and
// commit as the same changes made to a plain string of the file's bytes:
// with the held writes in memory, and with them going to the scratch file
// beyond a budget of a few blocks (or at every write).
TEST(Journal, HeldWritesInRandomOrderReadAndCommitAsTheModel) {
  std::mt19937 rng(22);
  for (size_t budget : {JournalEnv::kDefaultHeldBudget, size_t{20000}, size_t{0}}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("budget " + std::to_string(budget) + ", round " + std::to_string(round));
      auto base = NewMemEnv();
      std::string model(30000, '\0');
      for (size_t i = 0; i < model.size(); ++i) model[i] = static_cast<char>('a' + i % 23);
      Put(*base, "d/A", model);
      JournalEnv env(*base, "d");
      env.set_held_budget(budget);
      auto f = env.Open("d/A", OpenMode::kReadWrite);
      ASSERT_TRUE(f.ok());
      ASSERT_TRUE(env.Begin().ok());
      for (int op = 0; op < 400; ++op) {
        const uint64_t at = rng() % 40000;
        if (rng() % 16 == 0) {
          ASSERT_TRUE((*f)->Truncate(at).ok());
          model.resize(at, '\0');
        } else {
          // Mostly record-sized writes; now and then one of several blocks.
          const size_t n = rng() % 8 == 0 ? 1 + rng() % 10000 : 1 + rng() % 200;
          std::string bytes(n, '\0');
          for (char& c : bytes) c = static_cast<char>('A' + rng() % 26);
          ASSERT_TRUE((*f)->WriteAt(at, bytes.data(), n).ok());
          if (model.size() < at + n) model.resize(at + n, '\0');
          model.replace(at, n, bytes);
        }
        ASSERT_EQ(*(*f)->Size(), model.size());
        const uint64_t from = rng() % (model.size() + 10);
        const size_t want = rng() % 9000;
        std::string got(want, '?');
        size_t n = 0;
        ASSERT_TRUE((*f)->ReadAt(from, want, got.data(), &n).ok());
        got.resize(n);
        ASSERT_EQ(got, from < model.size() ? model.substr(from, want) : "") << "op " << op;
      }
      EXPECT_EQ(ReadAll(**f), model);
      ASSERT_TRUE(env.Commit().ok());
      EXPECT_EQ(Contents(*base, "d/A"), model);
      EXPECT_EQ(env.spilled_blocks() > 0, budget != JournalEnv::kDefaultHeldBudget)
          << "held writes go to the scratch file only beyond their budget";
      EXPECT_EQ(*base->ListDir("d"), (std::vector<std::string>{"A", "VELDMARK.JNL"}))
          << "nothing is left in the folder but the file and the idle journal";
    }
  }
}

// Every write of a commit of two files (one rewritten and cut, one grown)
// in turn is the last to reach the disk; the next open finds the files
// exactly as before or exactly as after.
TEST(Journal, ACommitStoppedAtAnyWriteIsWholeAfterTheNextOpen) {
  const std::string a0 = "AAAAAAAAAAAAAAAAAAAA", b0 = "BBBB";
  const std::string a1 = "AAxxAAAAAAAAAAAA", b1 = "BBBByyyyyyyyyyyyyyyyyyyyyyy";
  int played = 0, before = 0, after = 0;
  ForEachFailingWrite(
      [&](FailingWrite& at) {
        auto base = NewMemEnv();
        Put(*base, "d/A.DBF", a0);
        Put(*base, "d/B.DBF", b0);
        FaultEnv faulty(*base);
        {
          JournalEnv env(faulty, "d");
          auto fa = env.Open("d/A.DBF", OpenMode::kReadWrite);
          auto fb = env.Open("d/B.DBF", OpenMode::kReadWrite);
          ASSERT_TRUE(fa.ok() && fb.ok());
          ASSERT_TRUE(env.Begin().ok());
          ASSERT_TRUE((*fa)->WriteAt(2, "xx", 2).ok());
          ASSERT_TRUE((*fa)->Truncate(16).ok());
          ASSERT_TRUE((*fb)->WriteAt(4, b1.data() + 4, b1.size() - 4).ok());
          at.ArmOn(faulty);  // this write and every later one fail: the stop
          Status s = env.Commit();
          if (s.ok()) {
            EXPECT_FALSE(faulty.failed());
            EXPECT_EQ(Contents(*base, "d/A.DBF"), a1);
            EXPECT_EQ(Contents(*base, "d/B.DBF"), b1);
            at.finished = true;
            return;
          }
        }
        faulty.Reset();
        bool back = false;
        Status rs = RecoverJournal(*base, "d", &back);
        ASSERT_TRUE(rs.ok()) << rs.ToString();
        played += back;
        EXPECT_TRUE(NoLiveJournal(*base));
        const std::string a = Contents(*base, "d/A.DBF"), b = Contents(*base, "d/B.DBF");
        if (a == a0 && b == b0) {
          ++before;
        } else if (a == a1 && b == b1) {
          ++after;
        } else {
          ADD_FAILURE() << "A: " << a << " B: " << b;
        }
      },
      {.limit = 99});
  EXPECT_GT(played, 0);  // stops after the journal was complete were played back
  EXPECT_GT(before, 0);
}

// A commit whose pre-images are larger than one piece of the journal's
// writing (a region larger than a piece, and smaller ones across a piece's
// end), stopped at each of its writes in turn, is whole after the next open.
TEST(Journal, ALargeCommitWrittenInPiecesAndStoppedAtAnyWriteIsWholeAfterTheNextOpen) {
  constexpr size_t kMiB = size_t{1} << 20;
  std::string a0(9 * kMiB, '\0');
  for (size_t i = 0; i < a0.size(); ++i) a0[i] = static_cast<char>('a' + i % 26);
  const struct {
    size_t at, n;
    char c;
  } writes[] = {
      {1 * kMiB, 5 * kMiB, 'X'}, {6 * kMiB + 7, 3 * kMiB / 2, 'Y'}, {9 * kMiB - 100, 50, 'Z'}};
  std::string a1 = a0;
  for (const auto& w : writes) a1.replace(w.at, w.n, std::string(w.n, w.c));
  int played = 0, before = 0;
  ForEachFailingWrite(
      [&](FailingWrite& at) {
        auto base = NewMemEnv();
        Put(*base, "d/A.DBF", a0);
        FaultEnv faulty(*base);
        {
          JournalEnv env(faulty, "d");
          auto fa = env.Open("d/A.DBF", OpenMode::kReadWrite);
          ASSERT_TRUE(fa.ok());
          ASSERT_TRUE(env.Begin().ok());
          for (const auto& w : writes) {
            ASSERT_TRUE((*fa)->WriteAt(w.at, std::string(w.n, w.c).data(), w.n).ok());
          }
          at.ArmOn(faulty);
          if (env.Commit().ok()) {
            EXPECT_EQ(Contents(*base, "d/A.DBF"), a1);
            at.finished = true;
            return;
          }
        }
        faulty.Reset();
        bool back = false;
        ASSERT_TRUE(RecoverJournal(*base, "d", &back).ok());
        played += back;
        const std::string a = Contents(*base, "d/A.DBF");
        before += a == a0;
        EXPECT_TRUE(a == a0 || a == a1);
      },
      {.limit = 99});
  EXPECT_GT(played, 0);
  EXPECT_GT(before, 0);
}

// The same large commit with one of its writes failing once, the disk
// working again after it: the commit is undone at once, in this process,
// its pre-images (several pieces of the journal's writing long) read back
// from the journal it wrote, and says so (not left for the next open).
TEST(Journal, ALargeCommitFailingAtAnyWriteIsUndoneAtOnceFromItsJournal) {
  constexpr size_t kMiB = size_t{1} << 20;
  std::string a0(9 * kMiB, '\0');
  for (size_t i = 0; i < a0.size(); ++i) a0[i] = static_cast<char>('a' + i % 26);
  std::string a1 = a0;
  a1.replace(1 * kMiB, 6 * kMiB, std::string(6 * kMiB, 'X'));
  int undone = 0;
  ForEachFailingWrite(
      [&](FailingWrite& at) {
        auto base = NewMemEnv();
        Put(*base, "d/A.DBF", a0);
        FaultEnv faulty(*base);
        at.ArmOn(faulty);
        JournalEnv env(faulty, "d");
        auto fa = env.Open("d/A.DBF", OpenMode::kReadWrite);
        ASSERT_TRUE(fa.ok());
        ASSERT_TRUE(env.Begin().ok());
        ASSERT_TRUE((*fa)->WriteAt(1 * kMiB, a1.data() + 1 * kMiB, 6 * kMiB).ok());
        const Status s = env.Commit();
        if (!faulty.failed()) {
          ASSERT_TRUE(s.ok()) << s.ToString();
          EXPECT_EQ(Contents(*base, "d/A.DBF"), a1);
          at.finished = true;
          return;
        }
        EXPECT_FALSE(s.ok());
        EXPECT_FALSE(s.unsettled()) << s.ToString();
        EXPECT_EQ(Contents(*base, "d/A.DBF"), a0);
        EXPECT_EQ(ReadAll(**fa), a0);
        // Its pre-images all in the journal: the failure came as the file was written.
        undone += Contents(*base, "d/VELDMARK.JNL").size() > 6 * kMiB;
      },
      {.mode = FaultEnv::Mode::kFailOnce, .limit = 99});
  EXPECT_GT(undone, 0) << "no write failed once the journal was written";
}

// A commit whose journal is tens of MB: 400,000 small regions of A (so that
// region entries fall across the blocks the journal is read in),
// large ones of B, and C cut short, with A and B grown. Stopped half-way
// through writing its files, or just before making its journal idle, the next
// open plays it back or keeps it whole; the same journal with one byte of
// its last region flipped is refused before anything is written.
TEST(Journal, AJournalOfTensOfMegabytesIsCheckedWholeThenPlayedBackOrKept) {
  constexpr size_t kMiB = size_t{1} << 20;
  std::mt19937 rng(22);
  auto bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
  };
  const std::string a0 = bytes(24 * kMiB), b0 = bytes(16 * kMiB), c0 = bytes(2 * kMiB);
  struct Write {
    std::string file;
    size_t at;
    std::string data;
  };
  std::vector<Write> writes;
  for (size_t at = 0; at < a0.size() - 512;) {  // small regions, apart, of 1..40 bytes
    const size_t n = 1 + rng() % 40;
    writes.push_back({"A", at, std::string(n, 'X')});
    at += n + 1 + rng() % 100;
  }
  writes.push_back({"A", a0.size() - 10, std::string(100, 'T')});  // and grown
  for (size_t at = kMiB / 3; at + 3 * kMiB < b0.size(); at += 4 * kMiB + 77) {
    writes.push_back({"B", at, std::string(3 * kMiB, 'Y')});
  }
  writes.push_back({"B", b0.size(), std::string(kMiB, 'G')});
  std::map<std::string, std::string> before = {{"A", a0}, {"B", b0}, {"C", c0}}, after = before;
  for (const Write& w : writes) {
    std::string& s = after[w.file];
    if (s.size() < w.at + w.data.size()) s.resize(w.at + w.data.size());
    s.replace(w.at, w.data.size(), w.data);
  }
  after["C"].resize(kMiB / 2);
  auto path = [](const std::string& file) { return "d/" + file + ".DBF"; };
  auto state = [&](Env& env) {
    std::map<std::string, std::string> s;
    for (const auto& [file, _] : before) s[file] = Contents(env, path(file));
    return s;
  };
  // The commit over a fresh folder, failing from its write `stop_at` on (0:
  // never); the journal it leaves.
  auto commit = [&](Env& base, int stop_at, int* writes_made) {
    for (const auto& [file, b] : before) Put(base, path(file), b);
    FaultEnv faulty(base);
    JournalEnv env(faulty, "d");
    std::map<std::string, std::unique_ptr<File>> files;
    for (const auto& [file, _] : before) {
      auto f = env.Open(path(file), OpenMode::kReadWrite);
      ASSERT_TRUE(f.ok());
      files[file] = std::move(*f);
    }
    ASSERT_TRUE(env.Begin().ok());
    for (const Write& w : writes) {
      ASSERT_TRUE(files[w.file]->WriteAt(w.at, w.data.data(), w.data.size()).ok());
    }
    ASSERT_TRUE(files["C"]->Truncate(kMiB / 2).ok());
    if (stop_at > 0) faulty.FailWriteAt(stop_at);
    const int from = faulty.writes();
    Status s = env.Commit();
    *writes_made = faulty.writes() - from;
    EXPECT_EQ(s.ok(), stop_at == 0) << s.ToString();
    EXPECT_EQ(s.unsettled(), stop_at > 0) << s.ToString();
  };
  int total = 0;
  {
    auto base = NewMemEnv();
    ASSERT_NO_FATAL_FAILURE(commit(*base, 0, &total));
    ASSERT_EQ(state(*base), after);
  }
  ASSERT_GT(total, 10);
  const struct {
    const char* name;
    int stop_at;
    bool flip;
    JournalOutcome outcome;
  } stops[] = {
      {"half-way through the files", total / 2, false, JournalOutcome::kUndone},
      {"half-way, a byte of its last region flipped", total / 2, true, JournalOutcome::kRefused},
      {"as it makes its journal idle", total, false, JournalOutcome::kKept}};
  for (const auto& stop : stops) {
    SCOPED_TRACE(stop.name);
    auto base = NewMemEnv();
    int made = 0;
    ASSERT_NO_FATAL_FAILURE(commit(*base, stop.stop_at, &made));
    std::string live = Contents(*base, "d/VELDMARK.JNL");
    ASSERT_GT(live.size(), 20 * kMiB);
    ASSERT_EQ(live.substr(0, 5), "VMJNL");  // live
    const std::map<std::string, std::string> stopped = state(*base);
    if (stop.flip) {
      // Its last region's bytes before end just before the trailer.
      const size_t last = live.rfind("VMJNLEND") - 4 - 1;
      live[last] = static_cast<char>(live[last] ^ 0x20);
      Put(*base, "d/VELDMARK.JNL", live);
    }
    JournalOutcome outcome = JournalOutcome::kNone;
    Status s = SettleJournalOf(*base, "d", &outcome);
    EXPECT_EQ(outcome, stop.outcome);
    if (stop.flip) {
      EXPECT_EQ(s.code(), Status::Code::kRefusedJournal) << s.ToString();
      EXPECT_TRUE(state(*base) == stopped) << "a refused journal wrote into the files";
      EXPECT_TRUE(Contents(*base, "d/VELDMARK.JNL.BAD") == live) << "not kept whole";
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.ToString();
    EXPECT_TRUE(state(*base) == (stop.outcome == JournalOutcome::kUndone ? before : after));
    EXPECT_FALSE(base->Exists("d/VELDMARK.JNL"));
  }
}

// The journal file stays between commits, idle, holding the last journal
// but for its header. A new journal of the same size torn over it at any
// point (only its first bytes reached the disk) is never taken for complete:
// the stale body and trailer behind the torn part would undo the last commit.
// A direct change writes its files at once, only where its journal allows:
// left open (a stop) it is played back at the next open; committed it stays.
TEST(Journal, ADirectChangeWritesOnlyWhereItsJournalCoversAndIsPlayedBackUntilCommitted) {
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "stopped before its commit");
    auto base = NewMemEnv();
    Put(*base, "d/A.DBF", "0123456789");
    Put(*base, "d/B.DBF", "abc");
    {
      JournalEnv env(*base, "d");
      auto a = env.Open("d/A.DBF", OpenMode::kReadWrite);
      auto b = env.Open("d/B.DBF", OpenMode::kReadWrite);
      ASSERT_TRUE(a.ok() && b.ok());
      ASSERT_TRUE(env.BeginDirect({{"d/A.DBF", {{2, 2}, {4, 1}}, 14}}).ok());  // merged: 2..4
      EXPECT_TRUE((*a)->WriteAt(2, "XYZ", 3).ok());
      EXPECT_TRUE((*a)->WriteAt(10, "tail", 4).ok());  // past its size: cut off on playback
      EXPECT_EQ((*a)->WriteAt(14, "!", 1).code(), Status::Code::kInvalidArgument);  // past 14
      EXPECT_EQ((*a)->WriteAt(4, "QQ", 2).code(), Status::Code::kInvalidArgument);
      EXPECT_EQ((*a)->Truncate(5).code(), Status::Code::kInvalidArgument);
      EXPECT_EQ((*b)->WriteAt(0, "x", 1).code(), Status::Code::kInvalidArgument);
      EXPECT_EQ(Contents(*base, "d/A.DBF"), "01XYZ56789tail");  // written at once
      if (commit) {
        ASSERT_TRUE(env.CommitDirect().ok());
      }
    }
    ASSERT_TRUE(RecoverJournal(*base, "d").ok());
    EXPECT_EQ(Contents(*base, "d/A.DBF"), commit ? "01XYZ56789tail" : "0123456789");
    EXPECT_EQ(Contents(*base, "d/B.DBF"), "abc");
  }
}

TEST(Journal, ATornJournalOverAnIdleOneIsNeverPlayedBack) {
  auto base = NewMemEnv();
  ASSERT_NO_FATAL_FAILURE(CommitOverA(*base));
  const std::string idle = Contents(*base, "d/VELDMARK.JNL");
  ASSERT_EQ(Contents(*base, "d/A.DBF"), "zz23456789");
  std::string live;
  {
    // The next commit, stopped just as it would make its journal idle.
    FaultEnv faulty(*base);
    JournalEnv env(faulty, "d");
    auto f = env.Open("d/A.DBF", OpenMode::kReadWrite);
    ASSERT_TRUE(env.Begin().ok());
    ASSERT_TRUE((*f)->WriteAt(0, "yy", 2).ok());
    faulty.FailWriteAt(5);  // the journal (body, header, magic), A, then making it idle
    ASSERT_FALSE(env.Commit().ok());
    faulty.Reset();
    live = Contents(*base, "d/VELDMARK.JNL");
  }
  ASSERT_EQ(live.size(), idle.size());
  ASSERT_NE(live, idle);
  for (size_t cut = 1; cut < live.size(); ++cut) {
    SCOPED_TRACE("new journal torn after " + std::to_string(cut) + " bytes");
    Overwrite(*base, "d/A.DBF", "zz23456789");
    Put(*base, "d/VELDMARK.JNL", live.substr(0, cut) + idle.substr(cut));
    bool back = true;
    // Idle (its magic not all there), or refused and kept aside (its
    // checksums fail over a file changed since; or, all but the end mark
    // that every journal shares new, complete but older than the file):
    // never played back.
    Status s = RecoverJournal(*base, "d", &back);
    EXPECT_TRUE(s.ok() || s.code() == Status::Code::kRefusedJournal) << s.ToString();
    EXPECT_EQ(s.ok(), cut < 8) << s.ToString();
    EXPECT_FALSE(back);
    EXPECT_EQ(Contents(*base, "d/A.DBF"), "zz23456789");
    (void)base->Remove("d/VELDMARK.JNL.BAD");
  }
  // Whole, over a file changed after it was written, it is played back unless
  // the file already holds all its commit wrote (the commit had finished); a
  // file longer than the commit could make it was changed by someone else,
  // and the journal is refused.
  struct Case {
    const char* a;
    Status::Code code;
    bool played;
    const char* left;
  } cases[] = {{"yy23456789", Status::Code::kOk, false, "yy23456789"},
               {"y023456789", Status::Code::kOk, true, "zz23456789"},
               {"yy23456789X", Status::Code::kRefusedJournal, false, "yy23456789X"}};
  bool back = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a);
    Put(*base, "d/VELDMARK.JNL", live);
    Overwrite(*base, "d/A.DBF", c.a);
    EXPECT_EQ(RecoverJournal(*base, "d", &back).code(), c.code);
    EXPECT_EQ(back, c.played);
    EXPECT_EQ(Contents(*base, "d/A.DBF"), c.left);
    EXPECT_FALSE(base->Exists("d/VELDMARK.JNL"));
    (void)base->Remove("d/VELDMARK.JNL.BAD");
  }
  // And an idle journal is left as it is.
  Put(*base, "d/VELDMARK.JNL", idle);
  ASSERT_TRUE(RecoverJournal(*base, "d", &back).ok());
  EXPECT_FALSE(back);
  EXPECT_EQ(Contents(*base, "d/VELDMARK.JNL"), idle);
}

// A journal of the two earlier formats (no record of the bytes after), as a
// stop left it: one region of A, which holds "01" before (or the regions given).
using Regions = std::vector<std::pair<uint64_t, std::string>>;
std::string OldJournal(uint32_t version, uint32_t salt, const std::string& name = "A.DBF",
                       uint64_t old_size = 10, const Regions& regions = {{0, "01"}}) {
  auto put = [](std::string& s, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  auto crc = [](uint32_t from, const std::string& s) {
    return Crc32(from, reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  std::string body;
  put(body, name.size(), 2);
  body += name;
  put(body, old_size, 8);
  put(body, regions.size(), 4);
  for (const auto& [offset, bytes] : regions) {
    put(body, offset, 8);
    put(body, bytes.size(), 4);
    body += bytes;
  }
  std::string j("VMJNL\r\n\x1A", 8);
  put(j, version, 4);
  put(j, 1, 4);
  put(j, body.size(), 8);
  if (version == 1) {
    put(j, crc(0, j), 4);
    put(j, 0, 4);
    j += body;
    put(j, crc(0, body), 4);
  } else {
    put(j, salt, 4);
    put(j, crc(0, j), 4);
    j += body;
    std::string seed;
    put(seed, salt, 4);
    put(j, crc(crc(0, seed), body), 4);
  }
  return j + "VMJNLEND";
}

// Journals of the earlier formats left by a stop are still played back, even
// over files that hold the change whole: they say nothing of the bytes after.
TEST(Journal, AJournalOfAnEarlierFormatIsPlayedBack) {
  for (uint32_t version : {1u, 2u}) {
    SCOPED_TRACE("version " + std::to_string(version));
    auto base = NewMemEnv();
    Put(*base, "d/VELDMARK.JNL", OldJournal(version, 7));
    Put(*base, "d/A.DBF", "zz23456789X");
    bool back = false;
    ASSERT_TRUE(RecoverJournal(*base, "d", &back).ok());
    EXPECT_TRUE(back);
    EXPECT_EQ(Contents(*base, "d/A.DBF"), "0123456789");
    EXPECT_FALSE(base->Exists("d/VELDMARK.JNL"));
  }
}

// The same of a million regions of one byte each (a journal of 13 MB, whose
// entries fall across the blocks it is read in at every place), over a file
// with all of them changed and grown, some of them changed, or none: played
// back each time.
TEST(Journal, AnEarlierFormatsJournalOfAMillionRegionsIsPlayedBack) {
  constexpr size_t kRegions = 1'000'000;
  std::string a0(2 * kRegions + 1, '\0');
  for (size_t i = 0; i < a0.size(); ++i) a0[i] = static_cast<char>('a' + i * 7 % 26);
  Regions regions;
  for (size_t i = 0; i < kRegions; ++i) regions.push_back({2 * i, a0.substr(2 * i, 1)});
  const std::string journal = OldJournal(2, 7, "A.DBF", a0.size(), regions);
  ASSERT_GT(journal.size(), 12 * kRegions);
  for (size_t every : {1, 1000, 0}) {
    SCOPED_TRACE(every == 0 ? "none changed" : "1 region in " + std::to_string(every) + " changed");
    std::string a = a0;
    for (size_t i = 0; every != 0 && i < kRegions; i += every) a[2 * i] = 'Z';
    auto base = NewMemEnv();
    Put(*base, "d/VELDMARK.JNL", journal);
    Put(*base, "d/A.DBF", every == 1 ? a + "grown" : a);  // changed after its journal
    bool back = false;
    Status s = RecoverJournal(*base, "d", &back);
    ASSERT_TRUE(s.ok()) << s.ToString();
    EXPECT_TRUE(back);
    EXPECT_TRUE(Contents(*base, "d/A.DBF") == a0);
    EXPECT_FALSE(base->Exists("d/VELDMARK.JNL"));
  }
}

// Planted journals, on the disk: each is refused whole (kept as
// VELDMARK.JNL.BAD, the status saying why) or left alone, and nothing outside
// the folder, nor anything of the folder the journal did not write, changes.
class PlantedJournal : public ::testing::Test {
 public:
  void SetUp() override {
    std::string t = (std::filesystem::temp_directory_path() / "vm_jnl_XXXXXX").string();
    root_ = mkdtemp(t.data());
    dir_ = root_ + "/d";
    other_ = root_ + "/other";
    std::filesystem::create_directories(dir_);
    std::filesystem::create_directories(other_);
    PutFile(root_ + "/victim.txt", "precious");
    PutFile(dir_ + "/A.DBF", "0123456789");
    PutFile(other_ + "/A.DBF", "0123456789");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  static void PutFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  static std::string GetFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string Jnl() const { return dir_ + "/VELDMARK.JNL"; }

  // The journal a commit of "zz" at 0 and "yy" at 8 of A.DBF in `dir` leaves
  // when the disk fails after its first write to A: A holds "zz23456789".
  static std::string StoppedCommit(const std::string& dir) {
    FaultEnv faulty(*Env::Posix(), dir);
    JournalEnv env(faulty, dir);
    auto f = env.Open(dir + "/A.DBF", OpenMode::kReadWrite);
    EXPECT_TRUE(f.ok() && env.Begin().ok());
    EXPECT_TRUE((*f)->WriteAt(0, "zz", 2).ok() && (*f)->WriteAt(8, "yy", 2).ok());
    const bool made = Env::Posix()->Exists(dir + "/VELDMARK.JNL");
    // (create,) body, header, magic, then "zz234567yy" (the two writes and
    // the bytes between, in one) is torn after "zz234", and the disk fails.
    faulty.Arm(FaultEnv::Mode::kTorn, false, made ? 4 : 5);
    Status s = env.Commit();
    EXPECT_TRUE(s.unsettled()) << s.ToString();
    EXPECT_EQ(GetFile(dir + "/A.DBF"), "zz23456789");
    return GetFile(dir + "/VELDMARK.JNL");
  }

  std::string root_, dir_, other_;
};

TEST_F(PlantedJournal, EachIsRefusedWholeOrLeftAloneAndNothingElseChanges) {
  struct Case {
    const char* name;
    std::function<void(PlantedJournal&)> plant;
    Status::Code code;
    const char* why;  // in the status message
    const char* a;    // A.DBF after the open
    bool kept_aside;  // the planted file is now VELDMARK.JNL.BAD
  };
  auto journal = [](std::string bytes) {
    return [bytes](PlantedJournal& t) { PutFile(t.Jnl(), bytes); };
  };
  const std::string outside = root_ + "/victim.txt";
  const Case cases[] = {
      {"our own, of a stopped commit", [](PlantedJournal& t) { StoppedCommit(t.dir_); },
       Status::Code::kOk, "", "0123456789", false},
      {"an outside name", journal(OldJournal(2, 7, "../victim.txt")), Status::Code::kRefusedJournal,
       "not one of this folder's tables", "0123456789", true},
      {"an absolute name", journal(OldJournal(2, 7, outside)), Status::Code::kRefusedJournal,
       "not one of this folder's tables", "0123456789", true},
      {"a name in a subfolder", journal(OldJournal(2, 7, "sub/A.DBF")),
       Status::Code::kRefusedJournal, "not one of this folder's tables", "0123456789", true},
      {"a name not of a table", journal(OldJournal(2, 7, "NOTES.TXT")),
       Status::Code::kRefusedJournal, "not one of this folder's tables", "0123456789", true},
      {"a file of another folder's set", journal(OldJournal(2, 7, "C.DBF")),
       Status::Code::kRefusedJournal, "C.DBF, which is not in the folder", "0123456789", true},
      {"copied from another folder, whose A was changed since",
       [](PlantedJournal& t) {
         const std::string j = StoppedCommit(t.other_);
         PutFile(t.dir_ + "/A.DBF", "0123456789ABC");
         PutFile(t.Jnl(), j);
       },
       Status::Code::kRefusedJournal, "another A.DBF", "0123456789ABC", true},
      {"stale, put back after a later change",
       [](PlantedJournal& t) {
         const std::string j = StoppedCommit(t.dir_);
         ASSERT_TRUE(RecoverJournal(*Env::Posix(), t.dir_).ok());
         ASSERT_EQ(GetFile(t.dir_ + "/A.DBF"), "0123456789");
         PutFile(t.dir_ + "/A.DBF", "0123456789later");
         // The later change a moment before the journal is put back (the
         // same clock tick would pass for the journal's own commit).
         struct stat st;
         ASSERT_EQ(stat((t.dir_ + "/A.DBF").c_str(), &st), 0);
         const struct timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec - 2, st.st_mtim.tv_nsec}};
         ASSERT_EQ(utimensat(AT_FDCWD, (t.dir_ + "/A.DBF").c_str(), times, 0), 0);
         PutFile(t.Jnl(), j);
       },
       Status::Code::kRefusedJournal, "stale", "0123456789later", true},
      {"truncated",
       [](PlantedJournal& t) {
         const std::string j = StoppedCommit(t.dir_);
         PutFile(t.Jnl(), j.substr(0, j.size() - 20));
       },
       Status::Code::kRefusedJournal, "damaged", "zz23456789", true},
      {"a byte flipped",
       [](PlantedJournal& t) {
         std::string j = StoppedCommit(t.dir_);
         j[j.size() - 20] ^= 0x40;
         PutFile(t.Jnl(), j);
       },
       Status::Code::kRefusedJournal, "damaged", "zz23456789", true},
      {"a header flipped",
       [](PlantedJournal& t) {
         std::string j = StoppedCommit(t.dir_);
         j[13] ^= 0x01;
         PutFile(t.Jnl(), j);
       },
       Status::Code::kRefusedJournal, "damaged or not a journal", "zz23456789", true},
      {"a whole header giving a body shorter than its manifest",
       [](PlantedJournal& t) {
         std::string j = StoppedCommit(t.dir_);
         // Its manifest (of A.DBF) is 55 bytes: a body of 50, its trailer
         // still within the bytes read, and the header's checksum made to agree.
         j[16] = 50;
         std::fill(j.begin() + 17, j.begin() + 24, '\0');
         const uint32_t crc = Crc32(0, reinterpret_cast<const uint8_t*>(j.data()), 28);
         for (int i = 0; i < 4; ++i) j[28 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
         PutFile(t.Jnl(), j);
       },
       Status::Code::kRefusedJournal, "damaged or not a journal", "zz23456789", true},
      {"torn by a power cut (header whole, body not) over files untouched since",
       [](PlantedJournal& t) {
         // A commit whose first write to A failed: A is as the journal found it.
         FaultEnv faulty(*Env::Posix());
         std::string j;
         {
           JournalEnv env(faulty, t.dir_);
           auto f = env.Open(t.dir_ + "/A.DBF", OpenMode::kReadWrite);
           ASSERT_TRUE(f.ok() && env.Begin().ok());
           ASSERT_TRUE((*f)->WriteAt(0, "zz", 2).ok());
           faulty.FailWriteAt(5);  // create, body, header, magic, then A
           ASSERT_FALSE(env.Commit().ok());
         }
         j = GetFile(t.Jnl());
         j[j.size() - 20] ^= 0x40;
         PutFile(t.Jnl(), j);
       },
       Status::Code::kOk, "", "0123456789", false},
      {"zero-filled (as idle)",
       [](PlantedJournal& t) {
         const std::string j = StoppedCommit(t.dir_);
         PutFile(t.Jnl(), std::string(j.size(), '\0'));
       },
       Status::Code::kOk, "", "zz23456789", false},
      {"a symbolic link to a file outside",
       [outside](PlantedJournal& t) { ASSERT_EQ(symlink(outside.c_str(), t.Jnl().c_str()), 0); },
       Status::Code::kRefusedJournal, "not a regular file", "0123456789", true},
      {"a FIFO", [](PlantedJournal& t) { ASSERT_EQ(mkfifo(t.Jnl().c_str(), 0600), 0); },
       Status::Code::kRefusedJournal, "not a regular file", "0123456789", true},
      {"2 GiB, sparse, behind a header of ours",
       [](PlantedJournal& t) {
         std::string j = OldJournal(2, 7).substr(0, 32);
         const uint64_t body = (uint64_t{1} << 31) - 44;
         for (int i = 0; i < 8; ++i) j[16 + i] = static_cast<char>((body >> (8 * i)) & 0xFF);
         const uint32_t crc = Crc32(0, reinterpret_cast<const uint8_t*>(j.data()), 28);
         for (int i = 0; i < 4; ++i) j[28 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
         PutFile(t.Jnl(), j);
         ASSERT_EQ(truncate(t.Jnl().c_str(), off_t{1} << 31), 0);
       },
       Status::Code::kRefusedJournal, "larger than", "0123456789", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.plant(*this);
    if (::testing::Test::HasFatalFailure()) return;
    struct stat planted;
    ASSERT_EQ(lstat(Jnl().c_str(), &planted), 0);
    const bool small = S_ISREG(planted.st_mode) && planted.st_size < (1 << 20);
    const std::string bytes = small ? GetFile(Jnl()) : "";
    const std::string a_before = GetFile(dir_ + "/A.DBF");
    Status s = RecoverJournal(*Env::Posix(), dir_);
    EXPECT_EQ(s.code(), c.code) << s.ToString();
    EXPECT_NE(s.message().find(c.why), std::string::npos) << s.ToString();
    EXPECT_EQ(GetFile(dir_ + "/A.DBF"), c.a) << "was " << a_before;
    EXPECT_EQ(GetFile(root_ + "/victim.txt"), "precious");
    EXPECT_EQ(GetFile(other_ + "/A.DBF"),
              std::string(c.name).rfind("copied", 0) == 0 ? "zz23456789" : "0123456789");
    struct stat bad;
    const bool aside = lstat((Jnl() + ".BAD").c_str(), &bad) == 0;
    EXPECT_EQ(aside, c.kept_aside);
    if (aside) {
      // The very file planted, moved (a link stays a link, a FIFO a FIFO).
      EXPECT_EQ(bad.st_ino, planted.st_ino);
      if (small) {
        EXPECT_EQ(GetFile(Jnl() + ".BAD"), bytes);
      }
      EXPECT_NE(s.message().find("kept as VELDMARK.JNL.BAD"), std::string::npos);
      EXPECT_EQ(lstat(Jnl().c_str(), &bad), -1);
      // The next open finds no journal, and a commit makes a regular one.
      EXPECT_TRUE(RecoverJournal(*Env::Posix(), dir_).ok());
      JournalEnv env(*Env::Posix(), dir_);
      auto f = env.Open(dir_ + "/A.DBF", OpenMode::kReadWrite);
      ASSERT_TRUE(f.ok() && env.Begin().ok());
      ASSERT_TRUE((*f)->WriteAt(0, "Q", 1).ok());
      ASSERT_TRUE(env.Commit().ok());
      EXPECT_EQ(GetFile(dir_ + "/A.DBF")[0], 'Q');
      EXPECT_EQ(GetFile(root_ + "/victim.txt"), "precious");
      ASSERT_EQ(lstat(Jnl().c_str(), &bad), 0);
      EXPECT_TRUE(S_ISREG(bad.st_mode));
    }
  }
}

// A second refused journal does not replace the first one's evidence.
TEST_F(PlantedJournal, ASecondRefusedJournalIsKeptBesideTheFirst) {
  PutFile(Jnl(), "first");
  EXPECT_EQ(RecoverJournal(*Env::Posix(), dir_).code(), Status::Code::kRefusedJournal);
  PutFile(Jnl(), "second");
  Status s = RecoverJournal(*Env::Posix(), dir_);
  EXPECT_NE(s.message().find("kept as VELDMARK.JNL.BAD2"), std::string::npos) << s.ToString();
  EXPECT_EQ(GetFile(Jnl() + ".BAD"), "first");
  EXPECT_EQ(GetFile(Jnl() + ".BAD2"), "second");
}

// A commit leaves its idle header unsynced. Before a file that commit
// covered changes outside a transaction, that header is synced (once), so a
// power cut cannot leave the old journal live over the newer bytes; other
// files need no sync for it.
TEST(Journal, TheIdleHeaderIsSyncedBeforeACoveredFileChangesOutsideACommit) {
  auto base = NewMemEnv();
  Put(*base, "d/A.DBF", "0123456789");
  Put(*base, "d/B.DBF", "0123456789");
  FaultEnv faulty(*base);
  JournalEnv env(faulty, "d");
  auto a = env.Open("d/A.DBF", OpenMode::kReadWrite);
  auto b = env.Open("d/B.DBF", OpenMode::kReadWrite);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(env.Begin().ok());
  ASSERT_TRUE((*a)->WriteAt(0, "zz", 2).ok());
  ASSERT_TRUE(env.Commit().ok());
  const int after_commit = faulty.syncs();
  ASSERT_TRUE((*b)->WriteAt(0, "b", 1).ok());
  EXPECT_EQ(faulty.syncs(), after_commit);
  ASSERT_TRUE((*a)->WriteAt(0, "a", 1).ok());
  EXPECT_EQ(faulty.syncs(), after_commit + 1);
  ASSERT_TRUE((*a)->Truncate(5).ok());
  EXPECT_EQ(faulty.syncs(), after_commit + 1);
}

// A folder whose files may only be read (a copy on a read-only disk).
class ReadOnlyFolder : public Env {
 public:
  explicit ReadOnlyFolder(Env& base) : base_(base) {}
  Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode) override {
    if (mode != OpenMode::kReadOnly) {
      return Status::IOError("cannot open " + path + ": Permission denied", 13);
    }
    return base_.Open(path, mode);
  }
  bool Exists(const std::string& path) override { return base_.Exists(path); }
  Status Remove(const std::string& path) override {
    return Status::IOError("cannot remove " + path + ": Permission denied", 13);
  }
  Status Rename(const std::string& from, const std::string&) override {
    return Status::IOError("cannot rename " + from + ": Permission denied", 13);
  }
  Result<std::vector<std::string>> ListDir(const std::string& dir) override {
    return base_.ListDir(dir);
  }
  Result<FileStamp> Stamp(const std::string& path) override { return base_.Stamp(path); }
  Date Today() override { return base_.Today(); }

 private:
  Env& base_;
};

TEST(Journal, TheIdleJournalOfAFolderThatIsOnlyReadNeedsNoWriting) {
  auto base = NewMemEnv();
  ASSERT_NO_FATAL_FAILURE(CommitOverA(*base));
  ReadOnlyFolder read_only(*base);
  bool back = true;
  EXPECT_TRUE(RecoverJournal(read_only, "d", &back).ok());
  EXPECT_FALSE(back);
}

TEST(Journal, TheJournalOfALiveCommitIsLeftAlone) {
  auto base = NewMemEnv();
  Put(*base, "d/A.DBF", "0123456789");
  Put(*base, "d/VELDMARK.JNL", "being written");
  auto holder = base->Open("d/VELDMARK.JNL", OpenMode::kReadWrite);
  ASSERT_TRUE((*holder)->LockExclusive().ok());
  ASSERT_TRUE(RecoverJournal(*base, "d").ok());
  EXPECT_TRUE(base->Exists("d/VELDMARK.JNL"));
  holder->reset();
  // Released, it is not a journal of ours: kept aside, never removed.
  EXPECT_EQ(RecoverJournal(*base, "d").code(), Status::Code::kRefusedJournal);
  EXPECT_FALSE(base->Exists("d/VELDMARK.JNL"));
  EXPECT_EQ(Contents(*base, "d/VELDMARK.JNL.BAD"), "being written");
}

std::string Ref(const char* prefix, int i) {
  char b[8];
  std::snprintf(b, sizeof b, "%s%04d", prefix, i);
  return b;
}

// Changes undone after page splits, new pages, key changes and marks: the
// table, its index and the position are as on disk, and later changes build
// on them.
// A file written durably inside a transaction (an index's dirty mark) takes
// the transaction's later writes in place, at once, while the other files'
// writes are held; an undo (a rollback, or after a commit that failed) puts
// back every byte and the size, the durable write aside, and a commit keeps
// them. An undo whose writes fail part-way is finished by the next call,
// before anything else.
TEST(Journal, AFileWrittenInPlaceIsPutBackWholeByAnUndo) {
  constexpr size_t kB = 4096;
  std::string orig(3 * kB + 100, '\0');
  for (size_t i = 0; i < orig.size(); ++i) orig[i] = static_cast<char>('a' + i % 23);
  std::string marked = orig;
  marked[0] = 'D';
  enum End { kRolledBack, kCommitUndone, kCommitKept };
  for (End end : {kRolledBack, kCommitUndone, kCommitKept}) {
    for (int fail : {0, 1, 2, 3, 4}) {
      if (end == kCommitKept && fail > 0) continue;
      SCOPED_TRACE("end " + std::to_string(end) + ", undo's write " + std::to_string(fail) +
                   " fails");
      auto base = NewMemEnv();
      Put(*base, "d/X.NTX", orig);
      Put(*base, "d/Y.DBF", "table");
      FaultEnv faulty(*base);
      JournalEnv env(faulty, "d");
      env.set_in_place(true);
      auto x = env.Open("d/X.NTX", OpenMode::kReadWrite);
      auto y = env.Open("d/Y.DBF", OpenMode::kReadWrite);
      ASSERT_TRUE(x.ok() && y.ok());
      ASSERT_TRUE(env.Begin().ok());
      ASSERT_TRUE((*x)->WriteDurably(0, "D", 1).ok());
      std::string now = marked;
      ASSERT_TRUE((*x)->WriteAt(kB + 10, "abc", 3).ok());
      ASSERT_TRUE((*x)->WriteAt(kB + 10, "second", 6).ok());  // its bytes before kept once
      now.replace(kB + 10, 6, "second");
      ASSERT_TRUE((*x)->Truncate(2 * kB + 7).ok());
      now.resize(2 * kB + 7);
      ASSERT_TRUE((*x)->WriteAt(3 * kB + 200, "tail", 4).ok());  // past the size before
      now.resize(3 * kB + 200, '\0');
      now += "tail";
      ASSERT_TRUE((*y)->WriteAt(0, "T", 1).ok());
      EXPECT_EQ(Contents(*base, "d/X.NTX"), now);
      EXPECT_EQ(ReadAll(**x), now);
      EXPECT_EQ(Contents(*base, "d/Y.DBF"), "table");
      if (end != kRolledBack) {
        ASSERT_TRUE(env.Commit().ok());
        EXPECT_EQ(Contents(*base, "d/Y.DBF"), "Table");
      }
      if (fail > 0) faulty.FailWriteAt(fail);
      if (end == kRolledBack) {
        env.Rollback();
      } else {
        env.EndInPlace(end == kCommitKept);
      }
      const bool failed = faulty.failed();
      faulty.Reset();
      if (end == kCommitKept) {
        EXPECT_EQ(Contents(*base, "d/X.NTX"), now);
        continue;
      }
      EXPECT_EQ(failed, fail > 0);
      if (failed) {
        EXPECT_NE(Contents(*base, "d/X.NTX"), marked);
        ASSERT_TRUE(env.Begin().ok());  // the undo is finished first
        env.Rollback();
      }
      EXPECT_EQ(Contents(*base, "d/X.NTX"), marked);
      EXPECT_EQ(ReadAll(**x), marked);
    }
  }
}

// An index whose cache is far too small for a transaction's changes writes
// its pages in place as they are evicted: after every change the file on the
// disk is marked dirty (a stop there has it rebuilt), and the undo gives the
// index back byte for byte, clean (its pages' bytes before more than the
// megabyte kept in memory: part of them from the scratch file).
TEST(Journal, AnIndexWrittenInPlaceIsDirtyOnTheDiskUntilItsUndoPutsItBack) {
  auto base = NewMemEnv();
  std::vector<IndexEntry> entries;
  for (uint32_t i = 0; i < 100000; ++i) {
    char key[9];
    std::snprintf(key, sizeof key, "K%07u", i * 2);
    entries.push_back({key, i + 1});
  }
  ASSERT_TRUE(IndexFile::Build(*base, "d/C.NTX", "CODE", 8, false, entries, TableStamp{}).ok());
  const std::string before = Contents(*base, "d/C.NTX");
  JournalEnv env(*base, "d");
  env.set_in_place(true);
  auto ix = IndexFile::Open(env, "d/C.NTX");
  ASSERT_TRUE(ix.ok());
  ASSERT_TRUE((*ix)->SetCachePages(IndexFile::kMinCachePages).ok());
  ASSERT_TRUE(env.Begin().ok());
  (*ix)->Mark();
  std::mt19937 rng(5);
  for (int i = 0; i < 3000; ++i) {
    char key[9];
    std::snprintf(key, sizeof key, "K%07u", static_cast<unsigned>(rng() % 200000) * 2 + 1);
    ASSERT_TRUE((*ix)->Insert({key, 200000u + i}).ok());
    if (i % 300 != 0) continue;
    auto copy = NewMemEnv();
    Put(*copy, "d/C.NTX", Contents(*base, "d/C.NTX"));
    auto on_disk = IndexFile::Open(*copy, "d/C.NTX");
    ASSERT_TRUE(on_disk.ok());
    EXPECT_TRUE((*on_disk)->dirty()) << "after insert " << i;
  }
  EXPECT_NE(Contents(*base, "d/C.NTX").substr(IndexFile::kPageSize),
            before.substr(IndexFile::kPageSize));  // pages reached the file
  env.Rollback();
  (*ix)->Undo();
  EXPECT_EQ(Contents(*base, "d/C.NTX"), before);
  EXPECT_TRUE((*ix)->Check().ok());
  EXPECT_EQ((*ix)->entry_count(), entries.size());
}

TEST(JournalDatabase, UndoneChangesLeaveTableIndexAndPositionAsOnDisk) {
  auto env = NewMemEnv();
  ASSERT_TRUE(CreateTable(*env, "", "SUPP", testing::SuppFields()).ok());
  Database db(*env, "");
  ASSERT_TRUE(db.Use("SUPP").ok());
  WorkArea& a = db.current();
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(a.AppendBlank().ok());
    ASSERT_TRUE(a.Replace("REF", Value(Ref("R", i))).ok());
  }
  ASSERT_TRUE(db.BuildIndex("LEFT(REF+SPACE(6),6)", "SUPP1").ok());
  ASSERT_TRUE(db.CloseAll().ok());
  ASSERT_TRUE(db.Use("SUPP").ok());
  ASSERT_TRUE(a.SetIndexList({"SUPP1"}).ok());
  // A committed change first: the index's dirty mark is on disk from here.
  ASSERT_TRUE(db.BeginChanges().ok());
  ASSERT_TRUE(a.Seek("R0100").ok() && a.found());
  ASSERT_TRUE(a.Replace("SNAME", Value("Committed")).ok());
  ASSERT_TRUE(db.CommitChanges().ok());
  ASSERT_TRUE(a.Seek("R0005").ok() && a.found());

  ASSERT_TRUE(db.BeginChanges().ok());
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(a.AppendBlank().ok());
    ASSERT_TRUE(a.Replace("REF", Value(Ref("N", i))).ok());
  }
  ASSERT_TRUE(a.Seek("R0005").ok() && a.found());
  ASSERT_TRUE(a.Replace("REF", Value("ZZZZ")).ok());
  ASSERT_TRUE(a.Delete().ok());
  db.UndoChanges();
  EXPECT_EQ(a.AppendBlank().code(), Status::Code::kIOError);  // refused until the end
  db.EndChanges();

  EXPECT_EQ(a.record_count(), 300u);
  EXPECT_EQ(a.recno(), 6u);
  EXPECT_EQ(a.Get("REF")->text(), "R0005");
  EXPECT_FALSE(a.deleted());
  ASSERT_TRUE(a.Seek("N0001").ok());
  EXPECT_FALSE(a.found());
  ASSERT_TRUE(a.Seek("ZZZZ").ok());
  EXPECT_FALSE(a.found());
  ASSERT_TRUE(a.Seek("R0299").ok());
  EXPECT_TRUE(a.found());
  EXPECT_EQ(env->Stamp("SUPP.DBF")->size, 32u + 32 * 8 + 1 + 300u * 180 + 1);

  // A later change builds on the files; closing commits a sound index.
  ASSERT_TRUE(db.BeginChanges().ok());
  ASSERT_TRUE(a.AppendBlank().ok());
  ASSERT_TRUE(a.Replace("REF", Value("A0001")).ok());
  ASSERT_TRUE(db.CommitChanges().ok());
  ASSERT_TRUE(db.CloseAll().ok());
  auto ix = IndexFile::Open(*env, "SUPP1.NTX");
  ASSERT_TRUE(ix.ok());
  EXPECT_TRUE((*ix)->Check().ok()) << (*ix)->Check().ToString();
  EXPECT_EQ((*ix)->entry_count(), 301u);
  EXPECT_FALSE((*ix)->dirty());
  EXPECT_TRUE(IndexIsCurrent(*env, "", "SUPP1", "SUPP"));
}

// Appends a record to `table` as a program that takes no lock does.
void AppendAsAnotherProgram(Env& env, const std::string& table) {
  DbfOpenOptions no_lock;
  no_lock.exclusive = false;
  auto other = DbfFile::Open(env, "", table, no_lock);
  ASSERT_TRUE(other.ok()) << other.status().ToString();
  std::string rec = (*other)->BlankRecord();
  ASSERT_TRUE((*other)->SetFields(&rec, {{0, Value("OTHER")}}).ok());
  ASSERT_TRUE((*other)->AppendRecord(rec).ok());
  ASSERT_TRUE((*other)->Close().ok());
}

// A commit takes as its own only the tables it wrote. Another program that
// takes no lock appends to SUPP while this one holds it; a posting that writes
// STOCK alone must not make that append look like this program's: the next
// write to SUPP is still refused, and the other program's record stays.
TEST(JournalDatabase, ACommitLeavesAnotherProgramsChangeToATableItDidNotWriteNoticed) {
  auto env = NewMemEnv();
  ASSERT_TRUE(CreateTable(*env, "", "SUPP", testing::SuppFields()).ok());
  ASSERT_TRUE(CreateTable(*env, "", "STOCK", testing::StockFields()).ok());
  Database db(*env, "");
  ASSERT_TRUE(db.Select(1).ok() && db.Use("SUPP").ok());
  ASSERT_TRUE(db.Select(2).ok() && db.Use("STOCK").ok());
  AppendAsAnotherProgram(*env, "SUPP");
  const std::string supp = Contents(*env, "SUPP.DBF");

  ASSERT_TRUE(db.BeginChanges().ok());
  ASSERT_TRUE(db.current().AppendBlank().ok());
  ASSERT_TRUE(db.current().Replace("CODE", Value("A0001")).ok());
  ASSERT_TRUE(db.CommitChanges().ok());

  ASSERT_TRUE(db.Select(1).ok());
  WorkArea& a = db.current();
  Status s = a.AppendBlank();
  if (s.ok()) s = a.Replace("REF", Value("OURS"));
  if (s.ok()) s = a.GoTop();  // the pending record goes to the file here
  EXPECT_EQ(s.code(), Status::Code::kChanged) << s.ToString();
  (void)db.CloseAll();
  EXPECT_EQ(Contents(*env, "SUPP.DBF"), supp);
}

// Another program's append to a table after this posting last wrote it is
// found at the commit: nothing of the posting is written, the other
// program's record is kept.
TEST(JournalDatabase, AnotherProgramsWriteDuringAPostingRefusesItsCommit) {
  auto env = NewMemEnv();
  ASSERT_TRUE(CreateTable(*env, "", "SUPP", testing::SuppFields()).ok());
  Database db(*env, "");
  ASSERT_TRUE(db.Select(1).ok() && db.Use("SUPP").ok());
  ASSERT_TRUE(db.BeginChanges().ok());
  for (const char* ref : {"OURS1", "OURS2"}) {
    ASSERT_TRUE(db.current().AppendBlank().ok());
    ASSERT_TRUE(db.current().Replace("REF", Value(ref)).ok());
  }
  ASSERT_TRUE(db.current().GoTop().ok());  // the last append is held too
  AppendAsAnotherProgram(*env, "SUPP");
  const std::string supp = Contents(*env, "SUPP.DBF");
  Status s = db.CommitChanges();
  EXPECT_EQ(s.code(), Status::Code::kChanged) << s.ToString();
  EXPECT_EQ(Contents(*env, "SUPP.DBF"), supp);
  (void)db.CloseAll();
  EXPECT_EQ(Contents(*env, "SUPP.DBF"), supp);
}

// The REF of every record of SUPP in the order of SUPP1.
std::vector<std::string> RefsInOrder(Database& db) {
  std::vector<std::string> refs;
  Status top = db.current().GoTop();
  EXPECT_TRUE(top.ok()) << top.ToString();
  while (top.ok() && !db.current().eof()) {
    auto v = db.current().Get("REF");
    EXPECT_TRUE(v.ok());
    if (!v.ok()) break;
    refs.push_back(v->text());
    EXPECT_TRUE(db.current().Skip().ok());
  }
  return refs;
}

// A commit failed at each of its writes in turn, and from then on at every
// write (so that its undo fails too and its journal may stay): the next use
// of the folder repairs it, the index (whose pages' bytes before only memory
// holds, not the journal) as well as the table: its pages are as before,
// its header as before or marked for a rebuild.
TEST(JournalDatabase, ACommitWhoseUndoFailsTooIsRepairedIndexIncludedAtTheNextUse) {
  auto base = NewMemEnv();
  ASSERT_TRUE(CreateTable(*base, "", "SUPP", testing::SuppFields()).ok());
  std::vector<std::string> before;
  {
    Database db(*base, "");
    ASSERT_TRUE(db.Select(1).ok() && db.Use("SUPP").ok());
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(db.current().AppendBlank().ok());
      ASSERT_TRUE(db.current().Replace("REF", Value("R" + std::to_string(1000 + 7 * i))).ok());
    }
    ASSERT_TRUE(db.BuildIndex("REF", "SUPP1").ok());
    before = RefsInOrder(db);
    ASSERT_TRUE(db.CloseAll().ok());
  }
  const std::string dbf = Contents(*base, "SUPP.DBF"), ntx = Contents(*base, "SUPP1.NTX");
  const size_t page = IndexFile::kPageSize;
  int repaired = 0;
  ForEachFailingWrite(
      [&](FailingWrite& at) {
        Put(*base, "SUPP.DBF", dbf);
        Put(*base, "SUPP1.NTX", ntx);
        if (base->Exists("VELDMARK.JNL")) {
          ASSERT_TRUE(base->Remove("VELDMARK.JNL").ok());
        }
        FaultEnv faulty(*base);
        Database db(faulty, "");
        ASSERT_TRUE(db.Select(1).ok() && db.Use("SUPP").ok());
        ASSERT_TRUE(db.current().SetIndexList({"SUPP1"}).ok());
        ASSERT_TRUE(db.BeginChanges().ok());
        for (int i = 0; i < 40; ++i) {
          ASSERT_TRUE(db.current().AppendBlank().ok());
          ASSERT_TRUE(db.current().Replace("REF", Value("R" + std::to_string(1003 + 7 * i))).ok());
        }
        at.ArmOn(faulty);
        Status s = db.CommitChanges();
        if (s.ok()) {
          EXPECT_EQ(RefsInOrder(db).size(), 2 * before.size());
          at.finished = true;
          return;
        }
        faulty.Reset();
        const std::string left = Contents(*base, "SUPP1.NTX");
        repaired +=
            left.size() == ntx.size() && left.compare(page, std::string::npos, ntx, page) != 0;
        (void)db.CloseAll();
        ASSERT_TRUE(db.Select(1).ok() && db.Use("SUPP").ok());  // the repair comes first
        // Reported failed, it is undone; reported unsettled (the undo failed
        // too), it is undone or, when the table held all of it, kept whole.
        const std::string table = Contents(*base, "SUPP.DBF");
        const bool kept = s.unsettled() && table.size() > dbf.size() &&
                          static_cast<uint8_t>(table[4]) == 2 * before.size();
        EXPECT_TRUE(table == dbf || kept) << s.ToString();
        if (kept) return;
        const std::string ix = Contents(*base, "SUPP1.NTX");
        EXPECT_TRUE(ix.size() == ntx.size() && ix.compare(page, std::string::npos, ntx, page) == 0);
        if (ix != ntx) {
          auto opened = IndexFile::Open(*base, "SUPP1.NTX");
          EXPECT_TRUE(!opened.ok() || (*opened)->dirty());  // rebuilt when next opened
        }
      },
      {.limit = 199});
  EXPECT_GT(repaired, 0);  // some stops left pages of the commit in the index
}

}  // namespace
}  // namespace vm::engine

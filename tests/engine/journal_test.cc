// The rollback journal: held writes seen by every handle and reaching the
// files only at commit; a commit stopped at any write played back (or, when
// the stop came while the journal was written, removed) at the next open; a
// journal of a live commit left alone.
#include "engine/journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "engine/crc32.h"
#include "engine/database.h"
#include "engine/env.h"
#include "engine/index_file.h"
#include "test_util.h"

namespace vm::engine {
namespace {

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

std::string ReadAll(File& f) {
  auto size = f.Size();
  std::string s(size.ok() ? *size : 0, '\0');
  size_t got = 0;
  EXPECT_TRUE(f.ReadAt(0, s.size(), s.data(), &got).ok());
  s.resize(got);
  return s;
}

// Folder d with a file A of "0123456789", of which one commit has made
// "zz23456789": the journal it leaves is idle.
void CommitOverA(Env& base) {
  Put(base, "d/A", "0123456789");
  JournalEnv env(base, "d");
  auto f = env.Open("d/A", OpenMode::kReadWrite);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(env.Begin().ok());
  ASSERT_TRUE((*f)->WriteAt(0, "zz", 2).ok());
  ASSERT_TRUE(env.Commit().ok());
}

TEST(Journal, HeldWritesAreSeenByEveryHandleAndReachTheFileOnlyAtCommit) {
  auto base = NewMemEnv();
  Put(*base, "d/A", "0123456789");
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    Put(*base, "d/A", "0123456789");
    JournalEnv env(*base, "d");
    auto writer = env.Open("d/A", OpenMode::kReadWrite);
    auto reader = env.Open("d/A", OpenMode::kReadOnly);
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
    EXPECT_EQ(Contents(*base, "d/A"), "0123456789");
    if (commit) {
      ASSERT_TRUE(env.Commit().ok());
      EXPECT_EQ(Contents(*base, "d/A"), held);
    } else {
      env.Rollback();
      EXPECT_EQ(Contents(*base, "d/A"), "0123456789");
    }
    EXPECT_EQ(ReadAll(**reader), Contents(*base, "d/A"));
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
  Put(*base, "d/A", "0123456789");
  JournalEnv env(*base, "d");
  auto f = env.Open("d/A", OpenMode::kReadWrite);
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
  EXPECT_EQ(Contents(*base, "d/A"), model);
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

// Every write of a commit of two files (one rewritten and cut, one grown)
// in turn is the last to reach the disk; the next open finds the files
// exactly as before or exactly as after.
TEST(Journal, ACommitStoppedAtAnyWriteIsWholeAfterTheNextOpen) {
  const std::string a0 = "AAAAAAAAAAAAAAAAAAAA", b0 = "BBBB";
  const std::string a1 = "AAxxAAAAAAAAAAAA", b1 = "BBBByyyyyyyyyyyyyyyyyyyyyyy";
  int played = 0, before = 0, after = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("stop at write " + std::to_string(n));
    auto base = NewMemEnv();
    Put(*base, "d/A", a0);
    Put(*base, "d/B", b0);
    FaultInjectionEnv faulty(base.get());
    {
      JournalEnv env(faulty, "d");
      auto fa = env.Open("d/A", OpenMode::kReadWrite);
      auto fb = env.Open("d/B", OpenMode::kReadWrite);
      ASSERT_TRUE(fa.ok() && fb.ok());
      ASSERT_TRUE(env.Begin().ok());
      ASSERT_TRUE((*fa)->WriteAt(2, "xx", 2).ok());
      ASSERT_TRUE((*fa)->Truncate(16).ok());
      ASSERT_TRUE((*fb)->WriteAt(4, b1.data() + 4, b1.size() - 4).ok());
      faulty.FailWriteAt(n);  // this write and every later one fail: the stop
      Status s = env.Commit();
      if (s.ok()) {
        EXPECT_FALSE(faulty.failed());
        EXPECT_EQ(Contents(*base, "d/A"), a1);
        EXPECT_EQ(Contents(*base, "d/B"), b1);
        break;
      }
    }
    faulty.Reset();
    bool back = false;
    ASSERT_TRUE(RecoverJournal(*base, "d", &back).ok());
    played += back;
    EXPECT_FALSE(base->Exists("d/VELDMARK.JNL"));
    const std::string a = Contents(*base, "d/A"), b = Contents(*base, "d/B");
    if (a == a0 && b == b0) {
      ++before;
    } else if (a == a1 && b == b1) {
      ++after;
    } else {
      ADD_FAILURE() << "A: " << a << " B: " << b;
    }
    ASSERT_LT(n, 100);
  }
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
  for (int n = 1;; ++n) {
    SCOPED_TRACE("stop at write " + std::to_string(n));
    auto base = NewMemEnv();
    Put(*base, "d/A", a0);
    FaultInjectionEnv faulty(base.get());
    {
      JournalEnv env(faulty, "d");
      auto fa = env.Open("d/A", OpenMode::kReadWrite);
      ASSERT_TRUE(fa.ok());
      ASSERT_TRUE(env.Begin().ok());
      for (const auto& w : writes) {
        ASSERT_TRUE((*fa)->WriteAt(w.at, std::string(w.n, w.c).data(), w.n).ok());
      }
      faulty.FailWriteAt(n);
      if (env.Commit().ok()) {
        EXPECT_EQ(Contents(*base, "d/A"), a1);
        break;
      }
    }
    faulty.Reset();
    bool back = false;
    ASSERT_TRUE(RecoverJournal(*base, "d", &back).ok());
    played += back;
    const std::string a = Contents(*base, "d/A");
    before += a == a0;
    EXPECT_TRUE(a == a0 || a == a1) << "stopped at write " << n;
    ASSERT_LT(n, 100);
  }
  EXPECT_GT(played, 0);
  EXPECT_GT(before, 0);
}

// A direct change writes its files at once, only where its journal allows:
// left open (a stop) it is played back at the next open; committed it stays.
TEST(Journal, ADirectChangeWritesOnlyWhereItsJournalCoversAndIsPlayedBackUntilCommitted) {
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "stopped before its commit");
    auto base = NewMemEnv();
    Put(*base, "d/A", "0123456789");
    Put(*base, "d/B", "abc");
    {
      JournalEnv env(*base, "d");
      auto a = env.Open("d/A", OpenMode::kReadWrite);
      auto b = env.Open("d/B", OpenMode::kReadWrite);
      ASSERT_TRUE(a.ok() && b.ok());
      ASSERT_TRUE(env.BeginDirect({{"d/A", {{2, 2}, {4, 1}}}}).ok());  // merged: 2..4
      EXPECT_TRUE((*a)->WriteAt(2, "XYZ", 3).ok());
      EXPECT_TRUE((*a)->WriteAt(10, "tail", 4).ok());  // past its size: cut off on playback
      EXPECT_EQ((*a)->WriteAt(4, "QQ", 2).code(), Status::Code::kInvalidArgument);
      EXPECT_EQ((*a)->Truncate(5).code(), Status::Code::kInvalidArgument);
      EXPECT_EQ((*b)->WriteAt(0, "x", 1).code(), Status::Code::kInvalidArgument);
      EXPECT_EQ(Contents(*base, "d/A"), "01XYZ56789tail");  // written at once
      if (commit) {
        ASSERT_TRUE(env.CommitDirect().ok());
      }
    }
    ASSERT_TRUE(RecoverJournal(*base, "d").ok());
    EXPECT_EQ(Contents(*base, "d/A"), commit ? "01XYZ56789tail" : "0123456789");
    EXPECT_EQ(Contents(*base, "d/B"), "abc");
  }
}

TEST(Journal, AnIncompleteJournalIsRemovedAndTheFilesLeftAlone) {
  auto base = NewMemEnv();
  Put(*base, "d/A", "0123456789");
  std::string journal;
  {
    // A complete journal of a commit of A, taken while A is still as before.
    FaultInjectionEnv faulty(base.get());
    JournalEnv env(faulty, "d");
    auto f = env.Open("d/A", OpenMode::kReadWrite);
    ASSERT_TRUE(env.Begin().ok());
    ASSERT_TRUE((*f)->WriteAt(0, "zz", 2).ok());
    faulty.FailWriteAt(3);  // create, write; the first write to A fails
    ASSERT_FALSE(env.Commit().ok());
    faulty.Reset();
    journal = Contents(*base, "d/VELDMARK.JNL");
  }
  ASSERT_GT(journal.size(), 32u);
  for (size_t cut : {size_t{0}, size_t{10}, journal.size() / 2, journal.size() - 1}) {
    SCOPED_TRACE("journal cut to " + std::to_string(cut));
    Put(*base, "d/A", "0123456789");
    Put(*base, "d/VELDMARK.JNL", journal.substr(0, cut));
    ASSERT_TRUE((*base->Open("d/A", OpenMode::kReadWrite))->WriteAt(0, "ab", 2).ok());
    bool back = true;
    ASSERT_TRUE(RecoverJournal(*base, "d", &back).ok());
    EXPECT_FALSE(back);
    EXPECT_EQ(Contents(*base, "d/A"), "ab23456789");  // not touched
    EXPECT_FALSE(base->Exists("d/VELDMARK.JNL"));
  }
  // The whole journal is played back.
  Put(*base, "d/VELDMARK.JNL", journal);
  bool back = false;
  ASSERT_TRUE(RecoverJournal(*base, "d", &back).ok());
  EXPECT_TRUE(back);
  EXPECT_EQ(Contents(*base, "d/A"), "0123456789");
}

// The journal file stays between commits, idle, holding the last journal
// but for its header. A new journal of the same size torn over it at any
// point (only its first bytes reached the disk) is never taken for complete:
// the stale body and trailer behind the torn part would undo the last commit.
TEST(Journal, ATornJournalOverAnIdleOneIsNeverPlayedBack) {
  auto base = NewMemEnv();
  ASSERT_NO_FATAL_FAILURE(CommitOverA(*base));
  const std::string idle = Contents(*base, "d/VELDMARK.JNL");
  ASSERT_EQ(Contents(*base, "d/A"), "zz23456789");
  std::string live;
  {
    // The next commit, stopped just as it would make its journal idle.
    FaultInjectionEnv faulty(base.get());
    JournalEnv env(faulty, "d");
    auto f = env.Open("d/A", OpenMode::kReadWrite);
    ASSERT_TRUE(env.Begin().ok());
    ASSERT_TRUE((*f)->WriteAt(0, "yy", 2).ok());
    faulty.FailWriteAt(3);  // the journal, A, then making the journal idle
    ASSERT_FALSE(env.Commit().ok());
    faulty.Reset();
    live = Contents(*base, "d/VELDMARK.JNL");
  }
  ASSERT_EQ(live.size(), idle.size());
  ASSERT_NE(live, idle);
  for (size_t cut = 1; cut < live.size(); ++cut) {
    SCOPED_TRACE("new journal torn after " + std::to_string(cut) + " bytes");
    Put(*base, "d/A", "zz23456789");
    Put(*base, "d/VELDMARK.JNL", live.substr(0, cut) + idle.substr(cut));
    bool back = true;
    ASSERT_TRUE(RecoverJournal(*base, "d", &back).ok());
    // Complete once all but its end mark (the same in every journal) is new.
    EXPECT_EQ(back, cut >= live.size() - 8);
    EXPECT_EQ(Contents(*base, "d/A"), "zz23456789");
  }
  // Whole, it is played back unless the file already holds all its commit
  // wrote (the commit had finished); a file torn between the two is undone.
  struct Case {
    const char* a;
    bool played;
    const char* left;
  } cases[] = {{"yy23456789", false, "yy23456789"},
               {"y023456789", true, "zz23456789"},
               {"yy23456789X", true, "zz23456789"}};
  bool back = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a);
    Put(*base, "d/A", c.a);
    Put(*base, "d/VELDMARK.JNL", live);
    ASSERT_TRUE(RecoverJournal(*base, "d", &back).ok());
    EXPECT_EQ(back, c.played);
    EXPECT_EQ(Contents(*base, "d/A"), c.left);
    EXPECT_FALSE(base->Exists("d/VELDMARK.JNL"));
  }
  // And an idle journal is left as it is.
  Put(*base, "d/VELDMARK.JNL", idle);
  ASSERT_TRUE(RecoverJournal(*base, "d", &back).ok());
  EXPECT_FALSE(back);
  EXPECT_EQ(Contents(*base, "d/VELDMARK.JNL"), idle);
}

// A journal of the two earlier formats (no record of the bytes after), as a
// stop left it: one region of A, which holds "01" before.
std::string OldJournal(uint32_t version, uint32_t salt) {
  auto put = [](std::string& s, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  auto crc = [](uint32_t from, const std::string& s) {
    return Crc32(from, reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  std::string body;
  put(body, 1, 2);
  body += "A";
  put(body, 10, 8);  // old size
  put(body, 1, 4);   // one region
  put(body, 0, 8);
  put(body, 2, 4);
  body += "01";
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
    Put(*base, "d/A", "zz23456789X");
    Put(*base, "d/VELDMARK.JNL", OldJournal(version, 7));
    bool back = false;
    ASSERT_TRUE(RecoverJournal(*base, "d", &back).ok());
    EXPECT_TRUE(back);
    EXPECT_EQ(Contents(*base, "d/A"), "0123456789");
    EXPECT_FALSE(base->Exists("d/VELDMARK.JNL"));
  }
}

// A commit leaves its idle header unsynced. Before a file that commit
// covered changes outside a transaction, that header is synced (once), so a
// power cut cannot leave the old journal live over the newer bytes; other
// files need no sync for it.
TEST(Journal, TheIdleHeaderIsSyncedBeforeACoveredFileChangesOutsideACommit) {
  auto base = NewMemEnv();
  Put(*base, "d/A", "0123456789");
  Put(*base, "d/B", "0123456789");
  FaultInjectionEnv faulty(base.get());
  JournalEnv env(faulty, "d");
  auto a = env.Open("d/A", OpenMode::kReadWrite);
  auto b = env.Open("d/B", OpenMode::kReadWrite);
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
  Put(*base, "d/A", "0123456789");
  Put(*base, "d/VELDMARK.JNL", "being written");
  auto holder = base->Open("d/VELDMARK.JNL", OpenMode::kReadWrite);
  ASSERT_TRUE((*holder)->LockExclusive().ok());
  ASSERT_TRUE(RecoverJournal(*base, "d").ok());
  EXPECT_TRUE(base->Exists("d/VELDMARK.JNL"));
  holder->reset();
  ASSERT_TRUE(RecoverJournal(*base, "d").ok());
  EXPECT_FALSE(base->Exists("d/VELDMARK.JNL"));
}

std::string Ref(const char* prefix, int i) {
  char b[8];
  std::snprintf(b, sizeof b, "%s%04d", prefix, i);
  return b;
}

// Changes undone after page splits, new pages, key changes and marks: the
// table, its index and the position are as on disk, and later changes build
// on them.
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
  for (int n = 1;; ++n) {
    SCOPED_TRACE("fail from write " + std::to_string(n));
    Put(*base, "SUPP.DBF", dbf);
    Put(*base, "SUPP1.NTX", ntx);
    if (base->Exists("VELDMARK.JNL")) {
      ASSERT_TRUE(base->Remove("VELDMARK.JNL").ok());
    }
    FaultInjectionEnv faulty(base.get());
    Database db(faulty, "");
    ASSERT_TRUE(db.Select(1).ok() && db.Use("SUPP").ok());
    ASSERT_TRUE(db.current().SetIndexList({"SUPP1"}).ok());
    ASSERT_TRUE(db.BeginChanges().ok());
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(db.current().AppendBlank().ok());
      ASSERT_TRUE(db.current().Replace("REF", Value("R" + std::to_string(1003 + 7 * i))).ok());
    }
    faulty.FailWriteAt(n);
    if (db.CommitChanges().ok()) {
      EXPECT_EQ(RefsInOrder(db).size(), 2 * before.size());
      break;
    }
    faulty.Reset();
    const std::string left = Contents(*base, "SUPP1.NTX");
    repaired += left.size() == ntx.size() && left.compare(page, std::string::npos, ntx, page) != 0;
    (void)db.CloseAll();
    ASSERT_TRUE(db.Select(1).ok() && db.Use("SUPP").ok());  // the repair comes first
    EXPECT_TRUE(Contents(*base, "SUPP.DBF") == dbf);
    const std::string ix = Contents(*base, "SUPP1.NTX");
    EXPECT_TRUE(ix.size() == ntx.size() && ix.compare(page, std::string::npos, ntx, page) == 0);
    if (ix != ntx) {
      auto opened = IndexFile::Open(*base, "SUPP1.NTX");
      EXPECT_TRUE(!opened.ok() || (*opened)->dirty());  // rebuilt when next opened
    }
    ASSERT_LT(n, 200);
  }
  EXPECT_GT(repaired, 0);  // some stops left pages of the commit in the index
}

}  // namespace
}  // namespace vm::engine

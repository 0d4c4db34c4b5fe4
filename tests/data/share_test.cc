// Several programs on one shared folder: shared opens, one writer at a time,
// no update lost, the wait for the writer, and a folder that cannot be shared.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "data/posting.h"
#include "data/share.h"
#include "data/work_areas.h"
#include "data_fixture.h"
#include "engine/share.h"

namespace vm::testing {
namespace {

// One operator's program over the folder, driven from the test's thread.
struct Operator : ProgramRig<RecordingHandlers> {
  explicit Operator(const std::string& folder) : ProgramRig(*engine::Env::Posix(), folder) {
    StartUp();
    data::RegisterData(p);
    data::SetExclusiveOpening(p);  // the start of a module: the folder's mode followed
  }
  void OpenStock() { data::TableRoutines(p, *data::FindTable("STOCK")).U(false, "YNNNNNNNNNNNNN"); }
  // Finds a stock line by its code; its quantity on order.
  double Find(const char* code) {
    p.s.CODE = code;
    data::STOCK_S(p, 1, "RG");
    EXPECT_EQ(p.s.SEEK_STAT, 0) << code;
    return p.s.QTYOO;
  }
  // The order posting's change of one line: read under the posting, then added to.
  bool Order(const char* code, double qty) {
    data::Posting posting(p, "ORDER", 1);
    if (posting.cancelled()) return false;
    Find(code);
    p.s.QTYOO += qty;
    data::STOCK_A(p, false);
    return posting.Commit() == data::Committed::kWritten;
  }
};

class SharedFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& def : data::Tables()) {
      ASSERT_TRUE(engine::CreateTable(env_, dir_.path(), def.name, def.fields).ok());
    }
    AddRows(env_, dir_.path(), "STOCK",
            {StockLine("AAAAA", "S1", 1, 2), StockLine("BBBBB", "S1", 1, 2)});
    ASSERT_TRUE(engine::WriteShareFile(env_, dir_.path()).ok());
  }
  // The checker finds nothing wrong with any index (the fixture's tables
  // keep no other data rule: no suppliers, no orders).
  void ExpectIndexesSound() {
    for (const std::string& breach : check::CheckDirectory(env_, dir_.path())) {
      EXPECT_EQ(breach.find("NTX"), std::string::npos) << breach;
    }
  }
  engine::Env& env_ = *engine::Env::Posix();
  DataDir dir_ = DataDir::Temporary("vm_share");
};

TEST_F(SharedFolder, TwoOperatorsOrderingOneItemRaiseItsQuantityByBoth) {
  Operator a(dir_.path()), b(dir_.path());
  ASSERT_NE(a.db.share(), nullptr);
  a.OpenStock();
  b.OpenStock();  // both hold the table at once
  EXPECT_TRUE(a.handlers.calls.empty()) << ::testing::PrintToString(a.handlers.calls);
  EXPECT_TRUE(b.handlers.calls.empty()) << ::testing::PrintToString(b.handlers.calls);
  // Both screens show the line before either posts.
  EXPECT_EQ(a.Find("AAAAA"), 0);
  EXPECT_EQ(b.Find("AAAAA"), 0);
  ASSERT_TRUE(a.Order("AAAAA", 5));
  ASSERT_TRUE(b.Order("AAAAA", 5));
  // Each screen's next read shows what the other committed.
  EXPECT_EQ(a.Find("AAAAA"), 10);
  EXPECT_EQ(b.Find("AAAAA"), 10);
  ASSERT_TRUE(a.Order("BBBBB", 3));
  EXPECT_EQ(b.Find("BBBBB"), 3);
  EXPECT_TRUE(a.handlers.calls.empty()) << ::testing::PrintToString(a.handlers.calls);
  EXPECT_TRUE(b.handlers.calls.empty()) << ::testing::PrintToString(b.handlers.calls);
  // The indexes neither program attached, whose keys no posting touched,
  // were kept current by each commit: the next program rebuilds nothing.
  for (const char* other : {"STOCK2", "STOCK3"}) {
    EXPECT_TRUE(engine::IndexIsCurrent(env_, dir_.path(), other, "STOCK")) << other;
  }
  data::CloseAllTables(a.p);
  data::CloseAllTables(b.p);
  // The indexes each commit left are current for the others and the checker.
  ExpectIndexesSound();
}

// A program that held the writer for other work (an index rebuild at a
// module's start) has not read what was posted before it: its next posting
// still opens its tables again, and writes no index it did not bring up to
// date over the one another program's commit left.
TEST_F(SharedFolder, AHoldOfTheWriterForOtherWorkStillCatchesUpWithEarlierPostings) {
  // What a's posting changed: an order header appended (an entry in both
  // order indexes, in a table b's posting then leaves alone), or the item
  // b's posting then changes too.
  for (const bool item : {false, true}) {
    SCOPED_TRACE(item ? "the item" : "an order header");
    Operator a(dir_.path()), b(dir_.path());
    for (Operator* op : {&a, &b}) {
      op->OpenStock();
      data::ORHEAD_U(op->p, false, "YYNNNNNNNNNNNN");
    }
    const double before = b.Find("AAAAA");
    const std::string ordno = item ? "N2" : "N1";
    {
      data::Posting posting(a.p, "ORDER", 1);
      ASSERT_FALSE(posting.cancelled());
      if (item) {
        a.Find("AAAAA");
        a.p.s.QTYOO += 5;
        data::STOCK_A(a.p, false);
      }
      data::ORHEAD_I(a.p);
      a.p.s.ORDNO = ordno;
      a.p.s.ORDSUP = "S1";
      data::ORHEAD_A(a.p, true);
      ASSERT_EQ(posting.Commit(), data::Committed::kWritten);
    }
    // b holds the writer for a moment, as a rebuild does, without reading.
    {
      data::WriterHold hold(b.p, "STOCK");
      ASSERT_TRUE(hold.Take());
    }
    ASSERT_TRUE(b.Order("AAAAA", 5));
    EXPECT_TRUE(b.handlers.calls.empty()) << ::testing::PrintToString(b.handlers.calls);
    EXPECT_EQ(a.Find("AAAAA"), before + (item ? 10 : 5));
    b.p.s.ORDNO = ordno;
    data::ORHEAD_S(b.p, 1, "RG");
    EXPECT_EQ(b.p.s.SEEK_STAT, 0);
    data::CloseAllTables(a.p);
    data::CloseAllTables(b.p);
    // b's commit left the order indexes as a's commit wrote them.
    ExpectIndexesSound();
  }
}

TEST_F(SharedFolder, AProgramHoldingATableExclusiveNeverRunsBesideAShared) {
  Operator a(dir_.path());
  a.OpenStock();
  engine::Database exclusive(env_, dir_.path());
  EXPECT_EQ(exclusive.Use("STOCK").code(), engine::Status::Code::kConflict);
  // The folder alone is refused while another program has joined it.
  Operator b(dir_.path());
  EXPECT_FALSE(data::FolderAlone(b.p).ok());
  data::CloseAllTables(a.p);
  a.db.set_share(nullptr);
  EXPECT_TRUE(data::FolderAlone(b.p).ok());
}

TEST_F(SharedFolder, AProgramAtItsMenuKeepsNoOtherFromTheFolderAlone) {
  Operator a(dir_.path()), b(dir_.path());
  a.OpenStock();
  data::LeaveFolder(a.p);  // a table still open: a stays in the folder
  EXPECT_FALSE(data::FolderAlone(b.p).ok());
  data::CloseAllTables(a.p);
  data::LeaveFolder(a.p);
  {
    data::FolderAlone alone(b.p);
    EXPECT_TRUE(alone.ok());
    // a module started meanwhile is refused, with the reason
    data::SetExclusiveOpening(a.p);
    EXPECT_EQ(data::FolderRefusal(a.p), "Folder in use alone by another program: try later");
  }
  // Once b is done, a's next module joins again and keeps b out.
  data::SetExclusiveOpening(a.p);
  EXPECT_EQ(data::FolderRefusal(a.p), "");
  a.OpenStock();
  EXPECT_EQ(a.Find("AAAAA"), 0);
  EXPECT_FALSE(data::FolderAlone(b.p).ok());
  EXPECT_TRUE(a.handlers.calls.empty()) << ::testing::PrintToString(a.handlers.calls);
}

TEST_F(SharedFolder, AWaitForTheWriterShowsLockedThenCancelWritesNothing) {
  Operator a(dir_.path()), b(dir_.path());
  a.OpenStock();
  b.OpenStock();
  ASSERT_TRUE(a.db.share()->TryWrite().ok());  // another posting in progress
  b.term.PushWhenWaiting('c');
  EXPECT_FALSE(b.Order("AAAAA", 5));
  const std::vector<std::string> shown = b.Messages();
  auto saw = [&](const std::string& text) {
    return std::find(shown.begin(), shown.end(), text) != shown.end();
  };
  EXPECT_TRUE(saw("Record On Database STOCK Currently Locked - Repeating Lock Request"))
      << ::testing::PrintToString(shown);
  EXPECT_TRUE(saw("Record On Database STOCK Currently Locked")) << ::testing::PrintToString(shown);
  EXPECT_TRUE(b.handlers.calls.empty()) << ::testing::PrintToString(b.handlers.calls);
  a.db.share()->EndWrite(false);
  // Nothing was written; the operator posts again once the writer is done.
  EXPECT_EQ(b.Find("AAAAA"), 0);
  EXPECT_TRUE(b.Order("AAAAA", 5));
  EXPECT_EQ(a.Find("AAAAA"), 5);
}

TEST_F(SharedFolder, OpeningATableWaitsForAPostingBeingWritten) {
  // Another program's posting is being written (its journal may be played
  // back meanwhile): the open waits, saying so, and then reads it whole.
  Operator a(dir_.path());
  a.OpenStock();  // its indexes built: the next open has nothing to rebuild
  data::CloseAllTables(a.p);
  auto other = engine::FolderShare::Join(env_, dir_.path());
  ASSERT_TRUE(other.ok()) << other.status().ToString();
  ASSERT_TRUE((*other)->TryWrite().ok());
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    (*other)->EndWrite(true);
  });
  a.OpenStock();
  const std::vector<std::string> shown = a.Messages();
  writer.join();
  EXPECT_NE(std::find(shown.begin(), shown.end(),
                      "Record On Database STOCK Currently Locked - Repeating Lock Request"),
            shown.end())
      << ::testing::PrintToString(shown);
  EXPECT_EQ(a.Find("AAAAA"), 0);
  EXPECT_TRUE(a.handlers.calls.empty()) << ::testing::PrintToString(a.handlers.calls);
}

TEST_F(SharedFolder, AWriterStoppedInItsPostingIsPlayedBackByTheNext) {
  Operator b(dir_.path());
  b.OpenStock();
  ASSERT_TRUE(b.Order("AAAAA", 2));
  // Another program stops in the middle of its posting: its mark left set,
  // the index it changed left dirty on the disk, its held changes lost.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Operator a(dir_.path());
    a.OpenStock();
    bool ok = a.db.share()->TryWrite().ok() && a.db.share()->BeginPosting().ok() &&
              a.db.Select("STOCK").ok() && a.db.BeginChanges().ok() &&
              a.db.current().Goto(1).ok() &&
              a.db.current().Replace("CODE", engine::Value("ZZZZZ")).ok();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // The next writer finds the mark, rebuilds what was left and posts.
  ASSERT_TRUE(b.Order("AAAAA", 1));
  EXPECT_EQ(b.Find("AAAAA"), 3);
  EXPECT_TRUE(b.handlers.calls.empty()) << ::testing::PrintToString(b.handlers.calls);
  data::CloseAllTables(b.p);
  ExpectIndexesSound();
}

TEST(FolderMode, AShareFileThatIsNotSoundIsRefusedWithTheReason) {
  DataDir dir = DataDir::Temporary("vm_share");
  engine::Env& env = *engine::Env::Posix();
  const std::string path = engine::JoinPath(dir.path(), engine::kShareFileName);
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a link", [&] { ASSERT_EQ(::symlink("/etc/passwd", path.c_str()), 0); }},
      {"other text", [&] { std::ofstream(path) << "shared please\n"; }},
      {"a directory", [&] { std::filesystem::create_directory(path); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path);
    c.make();
    EXPECT_FALSE(engine::ReadFolderMode(env, dir.path()).ok());
    Operator op(dir.path());
    EXPECT_EQ(data::FolderRefusal(op.p), "Data folder refused: VELDMARK.SHR is unsound");
    EXPECT_EQ(op.db.Use("STOCK").code(), engine::Status::Code::kConflict);
  }
  std::filesystem::remove_all(path);
  EXPECT_EQ(*engine::ReadFolderMode(env, dir.path()), engine::FolderMode::kExclusive);
}

}  // namespace
}  // namespace vm::testing

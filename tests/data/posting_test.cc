// Postings and single record writes through the rollback journal: a posting
// of 20 stock rewrites, 20 order lines and an order header survives every
// failed or stopped write and sync as all or nothing; an error that reaches
// the database-error handler undoes the posting first; a single insert that
// fails writes nothing; the message names the file and the cause; a
// confirmed change is on disk before the routine returns.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>

#include "../common/fault_loop.h"
#include "data/posting.h"
#include "data_fixture.h"

namespace vm::testing {
namespace {

using engine::Env;

constexpr int kStockLines = 25;
constexpr int kPostedLines = 20;

std::string Code(int i) {
  char b[8];
  std::snprintf(b, sizeof b, "S%04d", i);
  return b;
}

// Suppliers ABC and BRAVO, kStockLines stock lines of ABC (the first with a
// memo), no orders; every index built.
void WriteTables(Env& env, const std::string& dir) {
  for (const data::TableDef& t : data::Tables()) {
    ASSERT_TRUE(engine::CreateTable(env, dir, t.name, t.fields).ok());
  }
  AddRows(env, dir, "SUPP", {Supplier("ABC", "Abacus"), Supplier("BRAVO", "Bravo")});
  std::vector<engine::FieldValues> stock;
  std::vector<std::string> codes;
  for (int i = 1; i <= kStockLines; ++i) codes.push_back(Code(i));
  for (const std::string& c : codes) stock.push_back(StockLine(c.c_str(), "ABC", 2.0, 3.0));
  AddRows(env, dir, "STOCK", stock);
  {
    engine::Database db(env, dir);
    ASSERT_TRUE(db.Use("STOCK").ok());
    ASSERT_TRUE(db.current().WriteMemo("INFO", "Blue\r\nboxed").ok());
    ASSERT_TRUE(db.CloseAll().ok());
  }
  fault_loop::Reopen(env, dir);
}

// A handler that answers "skip" and runs `on_db_error` first.
class Handlers : public RecordingHandlers {
 public:
  std::function<void()> on_db_error;
  bool DB_ERROR(const std::string& NAME, int LINE, const std::string& INFO) override {
    if (on_db_error) on_db_error();
    return RecordingHandlers::DB_ERROR(NAME, LINE, INFO);
  }
};

// The program's data layer over `env`, with the three tables of an order open.
struct Rig : ProgramRig<Handlers> {
  Rig(Env& environment, const std::string& folder) : ProgramRig(environment, folder) {
    StartUp();
    data::RegisterData(p);
  }
  ~Rig() { (void)db.CloseAll(); }
  void OpenOrderTables() {
    data::STOCK_U(p, false, "YYYNNNNNNNNNNN");
    data::ORTRAN_U(p, false, "YYNNNNNNNNNNNN");
    data::ORHEAD_U(p, false, "YYNNNNNNNNNNNN");
  }
  void CloseOrderTables() {
    data::STOCK_C(p);
    data::ORTRAN_C(p);
    data::ORHEAD_C(p);
  }
  void Set(const std::string& name, const engine::Value& v) { p.reg.Var(name)->Set(v); }
  engine::Value Var(const std::string& name) const { return p.reg.Var(name)->Get(); }

  // Order `ordno` of ABC: 5 more on order of each of stock lines first ..
  // first + lines - 1 (line 1 also with a new memo), one order line each, the header.
  void PostOrder(const std::string& ordno = "ORD00002", int first = 1, int lines = kPostedLines) {
    data::Posting posting(p, "TEST_POST", 1);
    for (int i = first; i < first + lines; ++i) {
      Set("R_STOCK", engine::Value(i));
      data::STOCK_S(p, 0, "RR");
      Set("QTYOO", engine::Value(Var("QTYOO").number() + 5));
      if (i == 1) Set("INFO", engine::Value(std::string("Red\r\nboxed in fives")));
      data::STOCK_A(p, false);
    }
    for (int i = first; i < first + lines; ++i) {
      data::ORTRAN_I(p);
      Set("TORDNO", engine::Value(ordno));
      Set("TORDCODE", engine::Value(Code(i)));
      Set("TORDPRICE", engine::Value(2.0));
      Set("TORDQTY", engine::Value(5));
      data::ORTRAN_A(p, true);
    }
    data::ORHEAD_I(p);
    Set("ORDNO", engine::Value(ordno));
    Set("ORDSUP", engine::Value(std::string("ABC")));
    Set("ORDDATE", engine::Value(engine::Date{20261222}));
    Set("UNITSORD", engine::Value(5 * lines));
    data::ORHEAD_A(p, true);
    posting.Commit();
  }
};

TEST(PostingFaults, OrderOfTwentyLinesIsAllOrNothingAtEveryWriteAndSync) {
  FaultLoop loop;
  loop.set_up = WriteTables;
  loop.change = [](Env& env, const std::string& dir) {
    Rig rig(env, dir);
    rig.OpenOrderTables();
    rig.PostOrder();
    rig.CloseOrderTables();
  };
  loop.expect_after = [](const TablesImage& before, const TablesImage& after) {
    EXPECT_EQ(after.at("ORTRAN").size(), before.at("ORTRAN").size() + kPostedLines);
    EXPECT_EQ(after.at("ORHEAD").size(), before.at("ORHEAD").size() + 1);
    EXPECT_NE(after.at("STOCK")[kPostedLines - 1], before.at("STOCK")[kPostedLines - 1]);
    EXPECT_EQ(after.at("STOCK")[kPostedLines], before.at("STOCK")[kPostedLines]);
    EXPECT_NE(after.at("STOCK")[0].find("Red\r\nboxed in fives"), std::string::npos);
  };
  const FaultLoopOutcome out = RunFaultLoop(loop);
  EXPECT_GT(out.as_before, 0);
  EXPECT_GT(out.as_after, 0);
  std::printf("posting: %d writes, %d syncs; %d runs: %d as before, %d as after\n", out.writes,
              out.syncs, out.runs, out.as_before, out.as_after);
}

// The same posting after an earlier one of the same session: the indexes'
// dirty marks are on disk by then, so the commit leaves their pages unsynced
// (a stop or power loss then means a rebuild from the synced tables).
TEST(PostingFaults, ASecondPostingOfTheSessionIsAllOrNothingToo) {
  TablesImage mid;
  {
    auto env = engine::NewMemEnv();
    WriteTables(*env, "data");
    {
      Rig rig(*env, "data");
      rig.OpenOrderTables();
      rig.PostOrder("ORD00001", kStockLines, 1);
      rig.CloseOrderTables();
    }
    fault_loop::Reopen(*env, "data");
    mid = fault_loop::ReadTables(*env, "data");
  }
  FaultLoop loop;
  loop.set_up = WriteTables;
  loop.change = [](Env& env, const std::string& dir) {
    Rig rig(env, dir);
    rig.OpenOrderTables();
    rig.PostOrder("ORD00001", kStockLines, 1);
    // As in the program, an error ends the work: no second posting after it.
    if (rig.handlers.calls.empty()) rig.PostOrder();
    rig.CloseOrderTables();
  };
  loop.between = [&mid](const TablesImage& image) { return image == mid; };
  const FaultLoopOutcome out = RunFaultLoop(loop);
  EXPECT_GT(out.between, 0);
  EXPECT_GT(out.as_after, 0);
  std::printf("two postings: %d writes, %d syncs; %d runs: %d before, %d between, %d after\n",
              out.writes, out.syncs, out.runs, out.as_before, out.between, out.as_after);
}

// Reads the tables straight from the files, as another program would.
TablesImage OnDisk(Env& env, const std::string& dir) { return fault_loop::ReadTables(env, dir); }

TEST(Posting, AnOverflowUndoesThePostingBeforeTheMessage) {
  auto env = engine::NewMemEnv();
  WriteTables(*env, "d");
  const TablesImage before = OnDisk(*env, "d");
  Rig rig(*env, "d");
  rig.OpenOrderTables();
  uint32_t lines_when_shown = 99, stock_count_when_shown = 99;
  TablesImage shown_over;
  rig.handlers.on_db_error = [&] {
    shown_over = OnDisk(*env, "d");
    lines_when_shown = rig.db.area(4).record_count();
    stock_count_when_shown = rig.db.area(3).record_count();
  };
  {
    data::Posting posting(rig.p, "TEST_POST", 1);
    data::ORTRAN_I(rig.p);
    rig.Set("TORDNO", engine::Value(std::string("ORD00002")));
    rig.Set("TORDCODE", engine::Value(Code(1)));
    rig.Set("TORDQTY", engine::Value(5));
    data::ORTRAN_A(rig.p, true);
    rig.Set("R_STOCK", engine::Value(1));
    data::STOCK_S(rig.p, 0, "RR");
    rig.Set("QTYOO", engine::Value(12345678.0));  // N(6): does not fit
    data::STOCK_A(rig.p, false);
    // Skipped by the handler: what follows is refused, not written alone.
    rig.Set("QTYOO", engine::Value(5));
    data::STOCK_A(rig.p, false);
    EXPECT_EQ(posting.Commit(), data::Committed::kReported);
  }
  ASSERT_FALSE(rig.handlers.calls.empty());
  EXPECT_EQ(rig.handlers.calls.front(), "DB_ERROR STOCK_A 1 field numeric overflow");
  EXPECT_EQ(shown_over, before);
  EXPECT_EQ(lines_when_shown, 0u);
  EXPECT_EQ(stock_count_when_shown, static_cast<uint32_t>(kStockLines));
  // The work areas go on from the files: a later change stands alone.
  rig.Set("R_STOCK", engine::Value(2));
  data::STOCK_S(rig.p, 0, "RR");
  rig.Set("QTYIS", engine::Value(9));
  data::STOCK_A(rig.p, false);
  rig.CloseOrderTables();
  const TablesImage now = OnDisk(*env, "d");
  EXPECT_EQ(now.at("ORTRAN"), before.at("ORTRAN"));
  EXPECT_EQ(now.at("STOCK")[0], before.at("STOCK")[0]);
  EXPECT_NE(now.at("STOCK")[1], before.at("STOCK")[1]);
  ExpectSound(*env, "d");
}

// F9 (the posting left without Commit) and a break to the recovery point in
// the middle: nothing was written, and the work areas stand on the files.
TEST(Posting, LeftWithoutCommitOrByABreakWritesNothing) {
  for (bool by_break : {false, true}) {
    SCOPED_TRACE(by_break ? "break" : "no commit");
    auto env = engine::NewMemEnv();
    WriteTables(*env, "d");
    const TablesImage before = OnDisk(*env, "d");
    Rig rig(*env, "d");
    rig.OpenOrderTables();
    try {
      data::Posting posting(rig.p, "TEST_POST", 1);
      rig.Set("R_STOCK", engine::Value(3));
      data::STOCK_S(rig.p, 0, "RR");
      rig.Set("QTYOO", engine::Value(7));
      data::STOCK_A(rig.p, false);
      data::ORTRAN_I(rig.p);
      rig.Set("TORDNO", engine::Value(std::string("ORD00009")));
      rig.Set("TORDCODE", engine::Value(Code(3)));
      data::ORTRAN_A(rig.p, true);
      EXPECT_EQ(rig.db.area(4).record_count(), 1u);
      if (by_break) throw program::Break{};
    } catch (const program::Break&) {
    }
    EXPECT_TRUE(rig.handlers.calls.empty());
    EXPECT_EQ(rig.db.changes(), engine::Database::Changes::kNone);
    EXPECT_EQ(rig.db.area(4).record_count(), 0u);
    EXPECT_EQ(OnDisk(*env, "d"), before);
    rig.Set("R_STOCK", engine::Value(3));
    data::STOCK_S(rig.p, 0, "RR");
    EXPECT_EQ(rig.Var("QTYOO").number(), 0);  // the record as the file holds it
    rig.CloseOrderTables();
    EXPECT_EQ(OnDisk(*env, "d"), before);
  }
}

// While `on`, the files whose names end so cannot grow (`err` ENOSPC), or
// cannot be opened for writing (EACCES).
class PathFaultEnv : public FaultEnv {
 public:
  PathFaultEnv(Env& base, std::string suffix, int err)
      : FaultEnv(base, "d"), base_(base), suffix_(std::move(suffix)), err_(err) {}
  bool on = true;
  engine::Result<std::unique_ptr<engine::File>> Open(const std::string& path,
                                                     engine::OpenMode mode) override {
    const bool match = path.size() >= suffix_.size() &&
                       path.compare(path.size() - suffix_.size(), suffix_.size(), suffix_) == 0;
    if (on && match && err_ == EACCES && mode == engine::OpenMode::kReadWrite) {
      return engine::Status::IOError("cannot open " + path + ": Permission denied", EACCES)
          .WithPath(path);
    }
    auto f = base_.Open(path, mode);
    if (!f.ok() || !match || err_ == EACCES) return f;
    return std::unique_ptr<engine::File>(std::make_unique<Failing>(*this, std::move(*f), path));
  }
  engine::Result<std::unique_ptr<engine::File>> Create(const std::string& path,
                                                       engine::OpenMode mode, uint32_t) override {
    return Open(path, mode);
  }

 private:
  class Failing : public engine::File {
   public:
    Failing(PathFaultEnv& env, std::unique_ptr<engine::File> base, std::string path)
        : env_(env), base_(std::move(base)), path_(std::move(path)) {}
    engine::Status ReadAt(uint64_t o, size_t n, char* b, size_t* g) override {
      return base_->ReadAt(o, n, b, g);
    }
    // A full disk refuses what would make the file longer.
    engine::Status WriteAt(uint64_t o, const char* d, size_t n) override {
      auto size = base_->Size();
      if (env_.on && size.ok() && o + n > *size) {
        return engine::Status::IOError("cannot write " + path_, env_.err_).WithPath(path_);
      }
      return base_->WriteAt(o, d, n);
    }
    engine::Status Sync() override { return base_->Sync(); }
    engine::Result<uint64_t> Size() override { return base_->Size(); }
    engine::Status Truncate(uint64_t s) override { return base_->Truncate(s); }
    engine::Status LockExclusive() override { return base_->LockExclusive(); }

   private:
    PathFaultEnv& env_;
    std::unique_ptr<engine::File> base_;
    std::string path_;
  };
  Env& base_;
  std::string suffix_;
  int err_;
};

// A new stock line through the record routine, as the stock module writes it.
void InsertStockLine(Rig& rig, const char* code) {
  data::STOCK_I(rig.p);
  rig.Set("CODE", engine::Value(std::string(code)));
  rig.Set("DESC", engine::Value(std::string("Sprocket")));
  rig.Set("INFO", engine::Value(std::string("Steel, ten teeth")));
  rig.Set("REF", engine::Value(std::string("ABC")));
  data::STOCK_A(rig.p, true);
}

TEST(SingleWrites, AFailedInsertWritesNothingAndNamesTheFileAndCause) {
  struct Case {
    const char* name;
    const char* suffix;  // the files that fail
    int err;
    const char* info;
  };
  const Case cases[] = {
      {"memo file full", ".DBT", ENOSPC, "read or write error STOCK.DBT (disk full)"},
      {"record file full", "STOCK.DBF", ENOSPC, "read or write error STOCK.DBF (disk full)"},
      {"journal cannot be written", ".JNL", ENOSPC, "read or write error VELDMARK.JNL (disk full)"},
      {"index file read-only", "STOCK1.NTX", EACCES,
       "read or write error STOCK1.NTX (permission denied)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mem = engine::NewMemEnv();
    WriteTables(*mem, "d");
    const TablesImage before = OnDisk(*mem, "d");
    PathFaultEnv env(*mem, c.suffix, c.err);
    {
      Rig rig(env, "d");
      rig.OpenOrderTables();
      InsertStockLine(rig, "AB123");
      ASSERT_FALSE(rig.handlers.calls.empty());
      EXPECT_EQ(rig.handlers.calls.front(), std::string("DB_ERROR STOCK_A 3 ") + c.info);
      EXPECT_EQ(rig.db.area(3).record_count(), static_cast<uint32_t>(kStockLines));
      rig.CloseOrderTables();  // closing writes no blank record either
    }
    env.on = false;
    fault_loop::Reopen(*mem, "d");
    EXPECT_EQ(OnDisk(*mem, "d"), before);
    ExpectSound(*mem, "d");
  }
}

TEST(SingleWrites, AConfirmedChangeIsSyncedBeforeTheRoutineReturns) {
  auto mem = engine::NewMemEnv();
  WriteTables(*mem, "d");
  FaultEnv counter(*mem, "d");
  Rig rig(counter, "d");
  rig.OpenOrderTables();
  const int syncs = counter.syncs();
  InsertStockLine(rig, "AB123");
  EXPECT_TRUE(rig.handlers.calls.empty()) << ::testing::PrintToString(rig.handlers.calls);
  // The journal, the folder (the journal file is new), each changed file;
  // the journal is then made idle without a sync.
  EXPECT_GE(counter.syncs() - syncs, 4);
  EXPECT_EQ(ReadFolder(*mem, "d").bytes["VELDMARK.JNL"].substr(0, 8), std::string(8, '\0'));
  // Another reader sees the record and its memo while the table is still open.
  const TablesImage now = OnDisk(*mem, "d");
  ASSERT_EQ(now.at("STOCK").size(), static_cast<size_t>(kStockLines + 1));
  EXPECT_NE(now.at("STOCK").back().find("AB123"), std::string::npos);
  EXPECT_NE(now.at("STOCK").back().find("Steel, ten teeth"), std::string::npos);
}

// A posting is confirmed once its files are synced: the journal is then made
// idle without a sync. A power cut after the posting returns, with the
// journal still whole on the disk, leaves the posting in the tables, not
// undone (alone, and after an earlier posting whose index pages go unsynced).
TEST(PostingFaults, AConfirmedPostingSurvivesAPowerCutBeforeItsJournalIsIdleOnDisk) {
  for (bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "after an earlier posting" : "the first posting");
    Files initial;
    {
      auto env = engine::NewMemEnv();
      WriteTables(*env, "d");
      initial = ReadFolder(*env, "d");
    }
    auto post = [earlier](Rig& rig) {
      rig.OpenOrderTables();
      if (earlier) rig.PostOrder("ORD00001", kStockLines, 1);
      rig.PostOrder();
    };
    TablesImage after;
    int syncs = 0;
    {
      auto env = MakeEnv(initial, "d");
      FaultEnv counter(*env, "d");
      {
        Rig rig(counter, "d");
        post(rig);
        syncs = counter.syncs();
        ASSERT_TRUE(rig.handlers.calls.empty()) << ::testing::PrintToString(rig.handlers.calls);
        rig.CloseOrderTables();
      }
      fault_loop::Reopen(*env, "d");
      after = OnDisk(*env, "d");
    }
    auto env = MakeEnv(initial, "d");
    FaultEnv faulty(*env, "d", FaultEnv::Mode::kPowerLoss, true, syncs + 1);
    {
      Rig rig(faulty, "d");
      post(rig);
      ASSERT_TRUE(rig.handlers.calls.empty()) << ::testing::PrintToString(rig.handlers.calls);
      (void)faulty.SyncDir("d");  // the power goes here: only synced bytes are left
    }
    ASSERT_TRUE(faulty.snapshot());
    // The idle header had not reached the disk: the whole journal is there.
    EXPECT_NE(ReadFolder(*faulty.snapshot(), "d").bytes["VELDMARK.JNL"].substr(0, 8),
              std::string(8, '\0'));
    fault_loop::Reopen(*faulty.snapshot(), "d");
    EXPECT_EQ(OnDisk(*faulty.snapshot(), "d"), after);
    ExpectSound(*faulty.snapshot(), "d");
  }
}

}  // namespace
}  // namespace vm::testing

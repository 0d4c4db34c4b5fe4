// Opening tables: attaching index files and choosing the order, rebuilding
// index files that are missing or no longer match their table, uniqueness,
// closing, and the failures reported while opening.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/fault_env.h"
#include "data_fixture.h"

namespace vm::testing {
namespace {

std::vector<std::string> Attached(engine::WorkArea& area) {
  std::vector<std::string> names;
  for (int i = 1; i <= static_cast<int>(area.index_count()); ++i)
    names.push_back(area.index_name(i));
  return names;
}

TEST(Open, OpenKeyAttachesAndSetsTheOrder) {
  struct Case {
    const char* table;
    const char* open_key;
    int sorder;  // 0: as left by the open routine
    std::vector<std::string> attached;
    int order;
    int seq;
  };
  const Case cases[] = {
      {"ORHEAD", "NYNNNNNNNNNNNN", 0, {"ORHEAD2.NTX"}, 1, 2},
      {"ORHEAD", "YYNNNNNNNNNNNN", 0, {"ORHEAD1.NTX", "ORHEAD2.NTX"}, 2, 2},
      {"STOCK", "YNYNNNNNNNNNNN", 3, {"STOCK1.NTX", "STOCK3.NTX"}, 2, 3},
      {"STOCK", "YYYNNNNNNNNNNN", 0, {"STOCK1.NTX", "STOCK2.NTX", "STOCK3.NTX"}, 1, 1},
      {"STOCK", "YNYNNNNNNNNNNN", 2, {"STOCK1.NTX", "STOCK3.NTX"}, 1, 2},
      {"ORTRAN", "NYNNNNNNNNNNNN", 0, {"ORTRAN2.NTX"}, 1, 2},
      {"SUPP", "YNNNNNNNNNNNNN", 0, {"SUPP1.NTX"}, 1, 1},
      {"SUPP", "NNNNNNNNNNNNNN", 0, {}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " " + c.open_key + " " + std::to_string(c.sorder));
    DataRig rig;
    rig.CreateAll();
    data::TableRoutines t = data::Routines(rig.p, c.table);
    t.I();
    t.U(false, c.open_key);
    if (c.sorder != 0) data::SORDER(rig.p, c.table, c.sorder);
    engine::WorkArea& area = rig.db.area(t.def().area);
    EXPECT_EQ(Attached(area), c.attached);
    EXPECT_EQ(area.order(), c.order);
    EXPECT_EQ(rig.Var(std::string(c.table) + "_SEQ").number(), c.seq);
    EXPECT_EQ(rig.Var(std::string(c.table) + "_NTX").text(), c.open_key);
    EXPECT_EQ(rig.db.selected(), t.def().area);
    // Every index file of the table was built, attached or not.
    for (const auto& ix : t.def().indexes) EXPECT_TRUE(rig.Exists(ix.file + ".NTX")) << ix.file;
    EXPECT_TRUE(rig.handlers.calls.empty()) << ::testing::PrintToString(rig.handlers.calls);
    EXPECT_FALSE(rig.p.s.RET_MASTER);
  }
}

// The rebuild notice with how far the work came at the end of its row.
std::string NoticeAt(const std::string& notice, const std::string& percent) {
  std::string row = Centred(notice);
  row.resize(80, ' ');
  row.replace(80 - percent.size(), percent.size(), percent);
  return row.substr(0, row.find_last_not_of(' ') + 1);
}

TEST(Rebuild, AllIndexesWithTheMessageAndNoBell) {
  DataRig rig;
  rig.CreateAll();
  rig.Add("ORHEAD", {{{"ORDNO", Text("O1")}, {"ORDSUP", Text("AB")}}});
  data::ORHEAD_B(rig.p, 0);
  EXPECT_EQ(rig.Row(24),
            NoticeAt("Index rebuild for file ORHEAD in progress. Please wait...", "100%"));
  EXPECT_EQ(rig.con.bells(), 0);
  EXPECT_TRUE(rig.p.s.BELL_REQ);  // the next message rings again
  EXPECT_FALSE(rig.db.area(2).used());
  EXPECT_TRUE(rig.db.IndexIsCurrent("ORHEAD1", "ORHEAD"));
  EXPECT_TRUE(rig.db.IndexIsCurrent("ORHEAD2", "ORHEAD"));
  EXPECT_FALSE(rig.db.unique());
  EXPECT_TRUE(rig.handlers.calls.empty()) << ::testing::PrintToString(rig.handlers.calls);

  // The open routine's automatic rebuild shows the same message.
  DataRig auto_rig;
  auto_rig.CreateAll();
  data::SUPP_U(auto_rig.p, true, "YNNNNNNNNNNNNN");
  EXPECT_EQ(auto_rig.Row(24),
            NoticeAt("Index rebuild for file SUPP in progress. Please wait...", "100%"));
  EXPECT_TRUE(auto_rig.db.area(1).used());
}

// While a table in code page 1252 is open, input takes only what it can
// store; once it is closed, every character again.
TEST(Open, InputFollowsTheCodePagesOfTheOpenTables) {
  DataRig rig;
  rig.CreateAll();
  {
    std::fstream f(rig.Path("SUPP.DBF"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(29);
    f.put('\x03');  // language driver: code page 1252
  }
  EXPECT_TRUE(rig.con.TakesChar(0xE0));
  data::SUPP_U(rig.p, false, "YNNNNNNNNNNNNN");
  ASSERT_TRUE(rig.db.area(1).used());
  EXPECT_FALSE(rig.con.TakesChar(0xE0));  // alpha: not in 1252
  EXPECT_FALSE(rig.con.TakesChar(0xC4));  // box drawing
  EXPECT_TRUE(rig.con.TakesChar(0x82));   // e acute
  EXPECT_TRUE(rig.con.TakesChar('a'));
  data::STOCK_U(rig.p, false, "YNNNNNNNNNNNNN");  // code page 437 beside it changes nothing
  EXPECT_FALSE(rig.con.TakesChar(0xE0));
  data::SUPP_C(rig.p);
  EXPECT_TRUE(rig.con.TakesChar(0xE0));
  data::STOCK_C(rig.p);
  EXPECT_TRUE(rig.con.TakesChar(0xE0));
}

// A build stopped half-way leaves NAME.NTX.tmp; the next open removes it.
TEST(Open, RemovesWhatAStoppedIndexBuildLeft) {
  DataRig rig;
  rig.CreateAll();
  rig.IndexAll();
  std::ofstream(rig.Path("STOCK2.NTX.tmp"), std::ios::binary) << std::string(4096, 'x');
  std::ofstream(rig.Path("stock3.ntx.TMP"), std::ios::binary) << std::string(10, 'x');
  data::STOCK_U(rig.p, false, "YYYNNNNNNNNNNN");
  EXPECT_FALSE(rig.Exists("STOCK2.NTX.tmp"));
  EXPECT_FALSE(rig.Exists("stock3.ntx.TMP"));
  EXPECT_TRUE(rig.handlers.calls.empty()) << ::testing::PrintToString(rig.handlers.calls);
}

// Two suppliers with one reference: SUPP1 holds the lower record only. Two
// stock lines with one margin: STOCK2 holds both.
TEST(Rebuild, UniqueAndNonUniqueIndexes) {
  DataRig rig;
  rig.CreateAll();
  rig.Add("SUPP", {Supplier("DUP", "First"), Supplier("ONE", "One"), Supplier("DUP", "Second")});
  rig.Add("STOCK", {StockLine("C0001", "ONE", 10, 15), StockLine("C0002", "ONE", 1, 2),
                    StockLine("C0003", "ONE", 20, 25)});
  data::SUPP_U(rig.p, false, "YNNNNNNNNNNNNN");
  std::vector<std::pair<std::string, int>> suppliers;
  for (data::SUPP_S(rig.p, 1, "RF"); rig.p.s.SEEK_STAT == 0; data::SUPP_S(rig.p, 0, "RN")) {
    suppliers.emplace_back(rig.p.s.SNAME, rig.p.s.R_SUPP);
  }
  EXPECT_EQ(suppliers, (std::vector<std::pair<std::string, int>>{{"First", 1}, {"One", 2}}));

  data::STOCK_U(rig.p, false, "YYYNNNNNNNNNNN");
  std::vector<std::string> by_margin;
  for (data::STOCK_S(rig.p, 2, "RF"); rig.p.s.SEEK_STAT == 0; data::STOCK_S(rig.p, 0, "RN")) {
    by_margin.push_back(rig.p.s.CODE);
  }
  EXPECT_EQ(by_margin, (std::vector<std::string>{"C0002", "C0001", "C0003"}));
  EXPECT_FALSE(rig.db.unique());
  EXPECT_TRUE(rig.handlers.calls.empty()) << ::testing::PrintToString(rig.handlers.calls);
}

TEST(Rebuild, MarginKeyOfANegativeMargin) {
  DataRig rig;
  rig.CreateAll();
  rig.Add("SUPP", {Supplier("ONE", "One")});
  rig.Add("STOCK", {StockLine("C0001", "ONE", 1, 9), StockLine("C0002", "ONE", 20, 12.5)});
  data::STOCK_U(rig.p, false, "YYYNNNNNNNNNNN");
  // The key built from the buffer finds the line.
  data::STOCK_I(rig.p);
  rig.p.s.PRICES = 12.5;
  rig.p.s.PRICEP = 20;
  data::STOCK_S(rig.p, 2, "RG");
  EXPECT_EQ(rig.p.s.SEEK_STAT, 0);
  EXPECT_EQ(rig.p.s.CODE, "C0002");
  auto key = rig.db.area(3).CurrentKey();
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*key, "   -7.50");
  // A blank sorts before the minus sign: 8.00 comes first in margin order.
  std::vector<std::string> by_margin;
  for (data::STOCK_S(rig.p, 2, "RF"); rig.p.s.SEEK_STAT == 0; data::STOCK_S(rig.p, 0, "RN")) {
    by_margin.push_back(rig.p.s.CODE);
  }
  EXPECT_EQ(by_margin, (std::vector<std::string>{"C0001", "C0002"}));
}

// An index file that is missing, or that no longer matches its table, is
// rebuilt at open without a word; the others are left as they are.
TEST(Rebuild, MissingOrStaleIndexesAreRebuiltSilently) {
  struct Case {
    const char* name;
    const char* open_key;
    std::function<void(DataRig&)> spoil;
  };
  const Case cases[] = {
      {"STOCK2 deleted, not attached", "YNNNNNNNNNNNNN",
       [](DataRig& rig) { rig.Remove("STOCK2.NTX"); }},
      {"STOCK1 deleted", "YYYNNNNNNNNNNN", [](DataRig& rig) { rig.Remove("STOCK1.NTX"); }},
      {"every index deleted", "YNYNNNNNNNNNNN",
       [](DataRig& rig) {
         for (const char* f : {"STOCK1.NTX", "STOCK2.NTX", "STOCK3.NTX"}) rig.Remove(f);
       }},
      {"a line appended by another program", "YYYNNNNNNNNNNN",
       [](DataRig& rig) { rig.Add("STOCK", {StockLine("C0000", "ONE", 1, 1)}); }},
      {"STOCK3 copied over STOCK1: its stamp matches, its key expression does not",
       "YYYNNNNNNNNNNN",
       [](DataRig& rig) {
         std::filesystem::copy_file(rig.Path("STOCK3.NTX"), rig.Path("STOCK1.NTX"),
                                    std::filesystem::copy_options::overwrite_existing);
       }},
      {"STOCK1 copied over STOCK2, not attached: same table, other key", "YNNNNNNNNNNNNN",
       [](DataRig& rig) {
         std::filesystem::copy_file(rig.Path("STOCK1.NTX"), rig.Path("STOCK2.NTX"),
                                    std::filesystem::copy_options::overwrite_existing);
       }},
      {"an index file overwritten with garbage", "YNNNNNNNNNNNNN",
       [](DataRig& rig) {
         std::ofstream(rig.Path("STOCK3.NTX"), std::ios::binary) << std::string(5000, 'x');
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataRig rig;
    rig.CreateAll();
    rig.Add("SUPP", {Supplier("ONE", "One")});
    rig.Add("STOCK", {StockLine("C0001", "ONE", 10, 15), StockLine("C0002", "ONE", 1, 2)});
    rig.IndexAll();
    c.spoil(rig);

    data::STOCK_U(rig.p, false, c.open_key);
    EXPECT_EQ(rig.Row(24), "");
    EXPECT_EQ(rig.con.bells(), 0);
    EXPECT_TRUE(rig.handlers.calls.empty()) << ::testing::PrintToString(rig.handlers.calls);
    EXPECT_FALSE(rig.p.s.RET_MASTER);
    data::STOCK_C(rig.p);
    for (const char* ix : {"STOCK1", "STOCK2", "STOCK3"}) {
      EXPECT_TRUE(rig.db.IndexIsCurrent(ix, "STOCK")) << ix;
    }
    ExpectSound(rig.env, rig.dir.path());
    // Every index now lists every line.
    data::STOCK_U(rig.p, false, "YYYNNNNNNNNNNN");
    const uint32_t lines = rig.db.area(3).record_count();
    for (int index = 1; index <= 3; ++index) {
      uint32_t seen = 0;
      for (data::STOCK_S(rig.p, index, "RF"); rig.p.s.SEEK_STAT == 0; data::STOCK_S(rig.p, 0, "RN"))
        ++seen;
      EXPECT_EQ(seen, lines) << "index " << index;
    }
  }
}

// Closing keeps the unattached index files current when nothing they read
// changed; when a field they read changed, the next open rebuilds them.
TEST(Close, UnattachedIndexesStayCurrentWhenTheirFieldsAreUnchanged) {
  DataRig rig;
  rig.CreateAll();
  rig.Add("SUPP", {Supplier("ONE", "One"), Supplier("TWO", "Two")});
  rig.Add("STOCK", {StockLine("C0001", "ONE", 10, 15), StockLine("C0002", "ONE", 1, 2)});
  rig.IndexAll();

  // Only the quantities change, with STOCK1 alone attached.
  data::STOCK_U(rig.p, false, "YNNNNNNNNNNNNN");
  rig.p.s.CODE = "C0001";
  data::STOCK_S(rig.p, 1, "RG");
  ASSERT_EQ(rig.p.s.SEEK_STAT, 0);
  rig.p.s.QTYIS = 40;
  data::STOCK_A(rig.p, false);
  data::STOCK_C(rig.p);
  for (const char* ix : {"STOCK1", "STOCK2", "STOCK3"}) {
    EXPECT_TRUE(rig.db.IndexIsCurrent(ix, "STOCK")) << ix;
  }

  // A price changes with STOCK1 and STOCK3 attached: STOCK2 no longer matches.
  data::STOCK_U(rig.p, false, "YNYNNNNNNNNNNN");
  rig.p.s.CODE = "C0002";
  data::STOCK_S(rig.p, 1, "RG");
  ASSERT_EQ(rig.p.s.SEEK_STAT, 0);
  rig.p.s.PRICES = 100;
  data::STOCK_A(rig.p, false);
  data::STOCK_C(rig.p);
  EXPECT_TRUE(rig.db.IndexIsCurrent("STOCK1", "STOCK"));
  EXPECT_FALSE(rig.db.IndexIsCurrent("STOCK2", "STOCK"));
  EXPECT_TRUE(rig.db.IndexIsCurrent("STOCK3", "STOCK"));

  data::STOCK_U(rig.p, false, "YYYNNNNNNNNNNN");
  std::vector<std::string> by_margin;
  for (data::STOCK_S(rig.p, 2, "RF"); rig.p.s.SEEK_STAT == 0; data::STOCK_S(rig.p, 0, "RN")) {
    by_margin.push_back(rig.p.s.CODE);
  }
  EXPECT_EQ(by_margin, (std::vector<std::string>{"C0001", "C0002"}));
  data::STOCK_C(rig.p);
  EXPECT_TRUE(rig.handlers.calls.empty()) << ::testing::PrintToString(rig.handlers.calls);
  ExpectSound(rig.env, rig.dir.path());
}

// A module that records its finish routine running.
void RegisterFinish(DataRig& rig, int* finished) {
  rig.p.s.PROGRAM_ID = "Z";
  rig.p.reg.DefProc("Zfinish", [finished] { ++*finished; });
}

TEST(Open, TableHeldByAnotherProgram) {
  DataRig rig;
  rig.CreateAll();
  data::SUPP_U(rig.p, false, "YNNNNNNNNNNNNN");  // builds SUPP1
  data::SUPP_C(rig.p);
  engine::Database other(rig.env, rig.dir.path());
  ASSERT_TRUE(other.Use("SUPP").ok());
  int finished = 0;
  RegisterFinish(rig, &finished);
  rig.term.Push(console::key::kEnter);  // answers "End Program"

  // The module ends: a break to its recovery point, RET_MASTER set.
  EXPECT_THROW(data::SUPP_U(rig.p, false, "YNNNNNNNNNNNNN"), program::Break);
  EXPECT_TRUE(rig.p.s.RET_MASTER);
  ASSERT_EQ(rig.handlers.opens.size(), 1u);
  const RecordingHandlers::OpenCall& open = rig.handlers.opens[0];
  EXPECT_EQ(open.name, "OPENFILE");
  EXPECT_EQ(open.model, "USE");
  EXPECT_TRUE(open.network_error);
  EXPECT_EQ(open.path, rig.Path("SUPP.DBF"));
  // The message stood on row 24 while the question waited.
  EXPECT_EQ(engine::TrimRightCopy(rig.term.Row(24)), Centred("Unable to open file SUPP"));
  EXPECT_EQ(rig.con.bells(), 1);
  EXPECT_EQ(finished, 1);
  EXPECT_TRUE(rig.p.s.RET_MASTER);
  EXPECT_FALSE(rig.db.area(1).used());
}

// A rebuild that cannot write its file is reported; the skipped rebuild
// leaves the index missing, which the attach step then reports.
TEST(Open, RebuildThatFailedToWriteItsFile) {
  FaultEnv faulty(*engine::Env::Posix());
  DataRig rig(&faulty);
  rig.CreateAll();
  int finished = 0;
  RegisterFinish(rig, &finished);
  rig.term.Push(console::key::kEnter);
  faulty.FailWriteAt(1);

  // The module ends: a break to its recovery point, RET_MASTER set.
  EXPECT_THROW(data::SUPP_U(rig.p, false, "YNNNNNNNNNNNNN"), program::Break);
  EXPECT_TRUE(rig.p.s.RET_MASTER);
  ASSERT_FALSE(rig.handlers.calls.empty());
  EXPECT_EQ(rig.handlers.calls[0], "OPEN_ERROR SUPP_B 5 open error INDEX");
  // The file the engine was writing (it builds beside the final name).
  EXPECT_EQ(rig.handlers.opens[0].path.rfind(rig.Path("SUPP1.NTX"), 0), 0u);
  EXPECT_FALSE(rig.Exists("SUPP1.NTX"));
  EXPECT_EQ(engine::TrimRightCopy(rig.term.Row(24)), Centred("File SUPP1 not found on disk"));
  EXPECT_EQ(finished, 1);
  EXPECT_TRUE(rig.p.s.RET_MASTER);
}

// The file is made, then a write to it fails: a database error that names
// the file being written and the cause in words, not an open error.
TEST(Open, RebuildWhoseWriteFailsIsADatabaseError) {
  FaultEnv faulty(*engine::Env::Posix());
  DataRig rig(&faulty);
  rig.CreateAll();
  int finished = 0;
  RegisterFinish(rig, &finished);
  rig.term.Push(console::key::kEnter);
  faulty.FailWriteAt(2);  // the first is the creation of SUPP1.NTX.tmp

  // The module ends: a break to its recovery point, RET_MASTER set.
  EXPECT_THROW(data::SUPP_U(rig.p, false, "YNNNNNNNNNNNNN"), program::Break);
  EXPECT_TRUE(rig.p.s.RET_MASTER);
  ASSERT_FALSE(rig.handlers.calls.empty());
  EXPECT_EQ(rig.handlers.calls[0],
            "DB_ERROR SUPP_B 5 read or write error SUPP1.NTX.tmp (I/O error)");
  EXPECT_TRUE(rig.handlers.opens.empty());
  EXPECT_FALSE(rig.Exists("SUPP1.NTX"));
}

TEST(Open, DamagedRecordFileReachesTheOpenHandler) {
  DataRig rig;
  rig.CreateAll();
  data::SUPP_U(rig.p, false, "YNNNNNNNNNNNNN");
  data::SUPP_C(rig.p);
  std::ofstream(rig.Path("SUPP.DBF"), std::ios::binary | std::ios::trunc) << "not a table";
  rig.handlers.answers = {true};  // one retry, then skip

  data::SUPP_U(rig.p, false, "YNNNNNNNNNNNNN");
  ASSERT_GE(rig.handlers.opens.size(), 2u);
  EXPECT_EQ(rig.handlers.calls[0], "OPEN_ERROR SUPP_B 4 open error USE");
  EXPECT_EQ(rig.handlers.calls[1], "OPEN_ERROR SUPP_B 4 open error USE");
  EXPECT_EQ(rig.handlers.opens[0].path, rig.Path("SUPP.DBF"));
  EXPECT_FALSE(rig.handlers.opens[0].network_error);
}

}  // namespace
}  // namespace vm::testing

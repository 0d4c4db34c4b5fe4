// The record buffers: emptying, loading, writing new and current records,
// the deletion mark, and a write that does not fit.
#include <gtest/gtest.h>

#include "data_fixture.h"

namespace vm::testing {
namespace {

struct BufferCase {
  const char* table;
  const char* open_key;
  std::vector<std::pair<std::string, engine::Value>> buffer;  // designator, value
  std::vector<std::pair<std::string, engine::Value>> stored;  // field, as the table holds it
};

// One case for each table. The buffer holds addresses as array elements where the table has
// numbered fields, so SUPADD[2] must arrive in SUPADD2. The text with a line break checks that
// INFO keeps its carriage return and line feed.
std::vector<BufferCase> BufferCases() {
  return {
      {"SUPP",
       "YNNNNNNNNNNNNN",
       {{"REF", "ABC"},
        {"SNAME", "Acme Tools"},
        {"SUPADD[1]", "1 High Street"},
        {"SUPADD[2]", "Northtown"},
        {"SUPADD[3]", ""},
        {"SUPADD[4]", "NT1 1AA"},
        {"TYPE", "Hardware"},
        {"SALES", 1234.5}},
       {{"SUPADD2", engine::Value("Northtown")},
        {"SUPADD4", engine::Value("NT1 1AA")},
        {"SALES", engine::Value(1234.5)}}},
      {"ORHEAD",
       "YYNNNNNNNNNNNN",
       {{"ORDNO", "PO-1"},
        {"ORDSUP", "ABC"},
        {"ORDDATE", engine::Date::From(2024, 3, 7)},
        {"ORDSTATUS", true},
        {"UNITSORD", 12345678.0},
        {"UNITSDEL", 7.0}},
       {{"ORDDATE", engine::Value(engine::Date(20240307))},
        {"ORDSTATUS", engine::Value(true)},
        {"UNITSORD", engine::Value(12345678)}}},
      {"STOCK",
       "YYYNNNNNNNNNNN",
       {{"CODE", "AB123"},
        {"DESC", "Widget"},
        {"INFO", "First line\r\nSecond line"},
        {"REF", "ABC"},
        {"PRICEP", 20.0},
        {"PRICES", 12.5},
        {"QTYIS", 3.0},
        {"QTYOO", 999999.0}},
       {{"INFO", engine::Value("First line\r\nSecond line")}, {"PRICES", engine::Value(12.5)}}},
      {"ORTRAN",
       "YYNNNNNNNNNNNN",
       {{"TORDNO", "PO-1"},
        {"TORDCODE", "AB123"},
        {"TORDPRICE", 20.0},
        {"TORDQTY", 5.0},
        {"TORDQTYDEL", 2.0}},
       {{"TORDCODE", engine::Value("AB123")}, {"TORDQTYDEL", engine::Value(2)}}},
  };
}

TEST(Buffer, NewRecordRoundTripsThroughTheTable) {
  for (const BufferCase& c : BufferCases()) {
    SCOPED_TRACE(c.table);
    DataRig rig;
    rig.CreateAll();
    data::TableRoutines t = data::Routines(rig.p, c.table);
    t.U(false, c.open_key);
    // Emptied first, so that variables the case does not set are written blank.
    t.I();
    for (const auto& [name, v] : c.buffer) rig.SetVar(name, v);
    // True adds a record and false rewrites the one numbered in the R_ variable.
    t.A(true);
    const std::string r = std::string("R_") + c.table;
    EXPECT_EQ(rig.Var(r).number(), 1);

    // What the table holds.
    engine::WorkArea& area = rig.db.area(t.def().area);
    // Read from the work area directly, because a mistake made alike in writing and in loading
    // would cancel out in the round trip below.
    for (const auto& [field, want] : c.stored) {
      SCOPED_TRACE(field);
      auto got = area.Get(field);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, want);
    }

    // Emptied, then loaded back.
    t.I();
    EXPECT_EQ(rig.Var(r).number(), 0);
    rig.SetVar(r, engine::Value(1));
    t.S(0, "RR");
    EXPECT_EQ(rig.p.s.SEEK_STAT, 0);
    for (const auto& [name, v] : c.buffer) {
      SCOPED_TRACE(name);
      EXPECT_EQ(rig.Var(name), v);
    }
    EXPECT_TRUE(rig.handlers.calls.empty()) << ::testing::PrintToString(rig.handlers.calls);
    t.C();
  }
}

TEST(Buffer, EmptyingKeepsOrderAndOpenKey) {
  DataRig rig;
  rig.CreateAll();
  rig.Add("SUPP", {Supplier("ABC", "Alpha")});
  data::SUPP_U(rig.p, false, "YNNNNNNNNNNNNN");
  data::SUPP_S(rig.p, 1, "RF");
  rig.p.s.U_SUPP = true;
  ASSERT_EQ(rig.p.s.R_SUPP, 1);
  data::SUPP_I(rig.p);
  EXPECT_EQ(rig.p.s.R_SUPP, 0);
  EXPECT_FALSE(rig.p.s.D_SUPP);
  EXPECT_FALSE(rig.p.s.U_SUPP);
  EXPECT_EQ(rig.p.s.REF, "");
  EXPECT_EQ(rig.p.s.SNAME, "");
  EXPECT_EQ(rig.p.s.SALES, 0);
  EXPECT_EQ(rig.p.s.SUPADD, (std::vector<std::string>{"", "", "", ""}));
  // The order chosen by the S call and the key given to U outlast the emptying, so the open table
  // can still be used as before.
  EXPECT_EQ(rig.p.s.SUPP_SEQ, 1);
  EXPECT_EQ(rig.p.s.SUPP_NTX, "YNNNNNNNNNNNNN");
  // ORHEAD has not been opened here; emptying its buffer does not need the table.
  data::ORHEAD_I(rig.p);
  EXPECT_EQ(rig.p.s.ORDDATE, engine::Date{});
  EXPECT_FALSE(rig.p.s.ORDSTATUS);
}

// Rewriting the current record: the attached indexes follow the new values,
// and the record is found under its new key only.
TEST(Buffer, RewriteMovesTheRecordInItsIndexes) {
  DataRig rig;
  rig.CreateAll();
  rig.Add("SUPP", {Supplier("AAA", "A"), Supplier("BBB", "B")});
  // The margins are 15 - 10 = 5 and 11 - 10 = 1, so C0002 comes first by margin until the rewrite.
  rig.Add("STOCK", {StockLine("C0001", "AAA", 10, 15), StockLine("C0002", "AAA", 10, 11)});
  rig.IndexAll();
  data::STOCK_U(rig.p, false, "YYYNNNNNNNNNNN");
  data::STOCK_I(rig.p);
  rig.p.s.CODE = "C0001";
  // RG looks up the key held in the buffer, so CODE has to be set before the call.
  data::STOCK_S(rig.p, 1, "RG");
  ASSERT_EQ(rig.p.s.SEEK_STAT, 0);
  rig.p.s.PRICES = 10.5;  // margin 0.50: now first in STOCK2
  rig.p.s.REF = "BBB";    // now last in STOCK3
  data::STOCK_A(rig.p, false);
  EXPECT_EQ(rig.p.s.R_STOCK, 1);

  // Lists the codes in the order of one index. RF selects the index and loads its first record; RN
  // with 0 stays in that order and goes on until SEEK_STAT is no longer 0. Each step overwrites
  // the buffer, so unsaved changes would be lost.
  auto walk = [&](int index) {
    std::vector<std::string> codes;
    for (data::STOCK_S(rig.p, index, "RF"); rig.p.s.SEEK_STAT == 0; data::STOCK_S(rig.p, 0, "RN")) {
      codes.push_back(rig.p.s.CODE);
    }
    return codes;
  };
  // An old key left in the index would make C0001 turn up a second time.
  EXPECT_EQ(walk(2), (std::vector<std::string>{"C0001", "C0002"}));
  EXPECT_EQ(walk(3), (std::vector<std::string>{"C0002", "C0001"}));
  // Still two: the rewrite changed the record in place and added none.
  EXPECT_EQ(rig.db.area(3).record_count(), 2u);
  EXPECT_TRUE(rig.handlers.calls.empty()) << ::testing::PrintToString(rig.handlers.calls);
  data::STOCK_C(rig.p);
  ExpectSound(rig.env, rig.dir.path());
}

TEST(Buffer, DeleteAndRecallSetTheMarkOnly) {
  DataRig rig;
  rig.CreateAll();
  rig.Add("SUPP", {Supplier("AAA", "A"), Supplier("BBB", "B")});
  rig.IndexAll();
  data::SUPP_U(rig.p, false, "YNNNNNNNNNNNNN");
  rig.p.s.REF = "BBB";
  data::SUPP_S(rig.p, 1, "RG");
  ASSERT_EQ(rig.p.s.R_SUPP, 2);
  data::SUPP_S(rig.p, 1, "RF");  // the table stands elsewhere; R_SUPP says which record
  rig.p.s.R_SUPP = 2;
  data::SUPP_D(rig.p);
  EXPECT_FALSE(rig.p.s.D_SUPP);  // not changed by the routine
  EXPECT_TRUE(rig.db.area(1).deleted());
  // The routine has moved the table from record 1 to the one in R_SUPP before marking it.
  EXPECT_EQ(rig.db.area(1).recno(), 2u);
  rig.p.s.REF = "BBB";
  data::SUPP_S(rig.p, 1, "RG");
  // A marked record is still found by its key; only loading it brings the mark into D_SUPP.
  EXPECT_EQ(rig.p.s.SEEK_STAT, 0);
  EXPECT_TRUE(rig.p.s.D_SUPP);
  data::SUPP_R(rig.p);
  EXPECT_FALSE(rig.db.area(1).deleted());
  // R_SUPP is still 2, so the same record is read again and its cleared mark reaches the buffer.
  data::SUPP_S(rig.p, 0, "RR");
  EXPECT_FALSE(rig.p.s.D_SUPP);
  EXPECT_TRUE(rig.handlers.calls.empty()) << ::testing::PrintToString(rig.handlers.calls);
  data::SUPP_C(rig.p);
  ExpectSound(rig.env, rig.dir.path());
}

// A number too wide for its field reaches DB_ERROR; no byte of the table
// changes, whether the record was to be rewritten or added, and a retry
// that fails again is reported again.
TEST(Buffer, OverflowChangesNothingAndReachesTheHandler) {
  struct Case {
    const char* name;
    bool new_rec;
    // The handler's replies in order, true meaning retry; when they run out the write is skipped.
    // One true therefore gives two reports.
    std::deque<bool> answers;
    size_t reports;
  };
  const Case cases[] = {
      {"rewrite, skipped", false, {}, 1},
      {"rewrite, retried once", false, {true}, 2},
      {"new record, skipped", true, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataRig rig;
    rig.CreateAll();
    rig.Add("SUPP", {Supplier("AAA", "A")});
    rig.IndexAll();
    data::SUPP_U(rig.p, false, "YNNNNNNNNNNNNN");
    data::SUPP_S(rig.p, 1, "RF");
    data::SUPP_C(rig.p);
    // Taken after an open, a load and a close, so a difference later can only come from the second
    // session with its failing write.
    const std::string dbf = ReadBytes(rig.Path("SUPP.DBF"));
    const std::string ntx = ReadBytes(rig.Path("SUPP1.NTX"));
    data::SUPP_U(rig.p, false, "YNNNNNNNNNNNNN");
    rig.p.s.R_SUPP = 1;
    // The new key and name would fit by themselves; they show that nothing is stored ahead of the
    // field that fails, neither in the table nor in its index.
    rig.p.s.REF = "NEW";
    rig.p.s.SNAME = "Changed";
    // With its two decimals 1000000.00 needs ten characters, and the field has eight.
    rig.p.s.SALES = 1000000;  // N(8,2) holds at most 99999.99
    rig.handlers.answers = c.answers;
    data::SUPP_A(rig.p, c.new_rec);
    EXPECT_EQ(rig.handlers.calls,
              std::vector<std::string>(c.reports, "DB_ERROR SUPP_A 1 field numeric overflow"));
    EXPECT_EQ(rig.db.area(1).record_count(), 1u);
    // The number stays at 1 even when the failed write was to add a record.
    EXPECT_EQ(rig.p.s.R_SUPP, 1);
    data::SUPP_C(rig.p);
    EXPECT_EQ(ReadBytes(rig.Path("SUPP.DBF")), dbf);
    EXPECT_EQ(ReadBytes(rig.Path("SUPP1.NTX")), ntx);
    ExpectSound(rig.env, rig.dir.path());
  }
}

// With the shell's handler the overflow is shown as a database error on row
// 23 alone and the work is abandoned.
TEST(Buffer, OverflowWithTheShellHandlerBreaks) {
  DataRig rig;
  rig.CreateAll();
  shell::ShellErrorHandlers shell(rig.p);
  // From here the rig's errors go to the shell's handler and not to the recording one.
  rig.relay.to = &shell;
  data::SUPP_U(rig.p, false, "YNNNNNNNNNNNNN");
  data::SUPP_I(rig.p);
  rig.p.s.REF = "AAA";
  // With the sign and two decimals -100000.00 takes ten characters, so it is too wide as well.
  rig.p.s.SALES = -100000;
  // The write below runs on this thread and waits for a key inside the handler, so the key has to
  // be arranged beforehand.
  rig.term.PushWhenWaiting(' ');  // the key that ends the message
  EXPECT_THROW(data::SUPP_A(rig.p, true), program::Break);
  EXPECT_EQ(rig.Row(23), Centred("DB ERROR in SUPP_A, line 1. field numeric overflow"));
  EXPECT_EQ(rig.Row(24), "");
  EXPECT_EQ(rig.db.area(1).record_count(), 0u);
}

}  // namespace
}  // namespace vm::testing

// The search routine: each movement code, what it loads and reports, and the
// order it searches in.
#include <gtest/gtest.h>

#include "data_fixture.h"

namespace vm::testing {
namespace {

constexpr const char* kSuppKey = "YNNNNNNNNNNNNN";

// Three suppliers: MID (record 1), ABC (2), XYZ (3, marked deleted). In
// SUPP1 order: ABC, MID, XYZ.
void SupplierData(DataRig& rig) {
  rig.CreateAll();
  rig.Add("SUPP", {Supplier("MID", "Middle"), Supplier("ABC", "Alpha"), Supplier("XYZ", "Last")},
          /*deleted_last=*/true);
}

struct Step {
  std::optional<std::string> ref;  // put into the buffer before the search
  std::string func;
  int index_key = 1;
};

TEST(SupplierSearch, MovementsStatusAndBuffer) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int status;
    int r_supp;
    const char* ref;    // buffer after the last step
    const char* sname;  // buffer after the last step
    bool d_supp;
    int table_recno;  // where the table stands
  };
  const Case cases[] = {
      {"exact key", {{"MID", "RG"}}, 0, 1, "MID", "Middle", false, 1},
      {"AB when only ABC exists: nearest, buffer not loaded",
       {{"AB", "RG"}},
       1,
       2,
       "AB",
       "",
       false,
       2},
      {"then RR loads ABC", {{"AB", "RG"}, {{}, "RR", 0}}, 0, 2, "ABC", "Alpha", false, 2},
      {"RR keeps the order, whatever INDEX_KEY says",
       {{"AB", "RG"}, {{}, "RR", 5}},
       0,
       2,
       "ABC",
       "Alpha",
       false,
       2},
      {"beyond the last key: nothing changes",
       {{"MID", "RG"}, {"ZZZ", "RG"}},
       4,
       1,
       "ZZZ",
       "Middle",
       false,
       4},
      {"RN on the last record",
       {{{}, "RF"}, {{}, "RN"}, {{}, "RN"}, {{}, "RN"}},
       4,
       3,
       "XYZ",
       "Last",
       true,
       4},
      {"RP on the first record stays on it",
       {{{}, "RF"}, {{}, "RP"}},
       4,
       2,
       "ABC",
       "Alpha",
       false,
       2},
      {"a deleted record is found and loaded", {{"XYZ", "RG"}}, 0, 3, "XYZ", "Last", true, 3},
      {"RF", {{{}, "RF"}}, 0, 2, "ABC", "Alpha", false, 2},
      {"RL", {{{}, "RL"}}, 0, 3, "XYZ", "Last", true, 3},
      {"RN from the first", {{{}, "RF"}, {{}, "RN"}}, 0, 1, "MID", "Middle", false, 1},
      {"RP from the second", {{{}, "RF"}, {{}, "RN"}, {{}, "RP"}}, 0, 2, "ABC", "Alpha", false, 2},
      {"another code examines the current record",
       {{{}, "RF"}, {{}, "XX"}},
       0,
       2,
       "ABC",
       "Alpha",
       false,
       2},
      {"codes in lower case", {{"mid", "rg"}}, 0, 1, "MID", "Middle", false, 1},
      {"RR with no remembered record", {{{}, "RR"}}, 4, 0, "", "", false, 4},
      {"a blank key stands on the first, not matched", {{"", "RG"}}, 1, 2, "", "", false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataRig rig;
    SupplierData(rig);
    data::SUPP_U(rig.p, false, kSuppKey);
    data::SUPP_I(rig.p);
    for (const Step& st : c.steps) {
      if (st.ref) rig.SetVar("REF", engine::Upper(*st.ref));
      data::SUPP_S(rig.p, st.index_key, st.func);
    }
    EXPECT_EQ(rig.p.s.SEEK_STAT, c.status);
    EXPECT_EQ(rig.p.s.R_SUPP, c.r_supp);
    EXPECT_EQ(rig.p.s.REF, c.ref);
    EXPECT_EQ(rig.p.s.SNAME, c.sname);
    EXPECT_EQ(rig.p.s.D_SUPP, c.d_supp);
    EXPECT_EQ(rig.db.area(1).recno(), static_cast<uint32_t>(c.table_recno));
    EXPECT_EQ(rig.p.s.SUPP_SEQ, 1);
    EXPECT_TRUE(rig.handlers.calls.empty()) << ::testing::PrintToString(rig.handlers.calls);
  }
}

TEST(SupplierSearch, ReachedByComposedNames) {
  DataRig rig;
  SupplierData(rig);
  data::SUPP_U(rig.p, false, kSuppKey);
  // The browse list composes table + "_s" and "r_" + table in lower case.
  rig.SetVar("r_supp", engine::Value(1));
  rig.p.RunSeek("supp_s", 0, "RR");
  EXPECT_EQ(rig.p.s.SEEK_STAT, 0);
  EXPECT_EQ(rig.p.s.REF, "MID");
  rig.p.RunSeek("Supp_S", 0, "RN");
  EXPECT_EQ(rig.Var("r_supp").number(), 3);
  for (const char* proc : {"supp_i", "orhead_c", "stock_d", "ortran_r"}) {
    SCOPED_TRACE(proc);
    EXPECT_NE(rig.p.reg.FindProc(proc), nullptr);
  }
  rig.p.Run("SUPP_I");
  EXPECT_EQ(rig.p.s.R_SUPP, 0);
  EXPECT_EQ(rig.p.s.REF, "");
  EXPECT_TRUE(rig.handlers.calls.empty());
}

// Stock lines in record order C0003, C0001, C0002 with suppliers making
// STOCK3 order C0002 (AAA), C0003 (BBB), C0001 (CCC).
TEST(StockSearch, IndexKeyZeroWalksTheCurrentOrder) {
  DataRig rig;
  rig.CreateAll();
  rig.Add("SUPP", {Supplier("AAA", "A"), Supplier("BBB", "B"), Supplier("CCC", "C")});
  rig.Add("STOCK", {StockLine("C0003", "BBB", 1, 2), StockLine("C0001", "CCC", 1, 2),
                    StockLine("C0002", "AAA", 1, 2)});
  data::STOCK_U(rig.p, false, "YYYNNNNNNNNNNN");
  EXPECT_EQ(rig.p.s.STOCK_SEQ, 1);

  auto walk = [&](int first_index) {
    std::vector<std::string> codes;
    data::STOCK_S(rig.p, first_index, "RF");
    while (rig.p.s.SEEK_STAT == 0) {
      codes.push_back(rig.p.s.CODE);
      data::STOCK_S(rig.p, 0, "RN");
    }
    EXPECT_EQ(rig.p.s.SEEK_STAT, 4);
    return codes;
  };
  EXPECT_EQ(walk(3), (std::vector<std::string>{"C0002", "C0003", "C0001"}));
  EXPECT_EQ(rig.p.s.STOCK_SEQ, 3);
  EXPECT_EQ(walk(0), (std::vector<std::string>{"C0002", "C0003", "C0001"}));
  EXPECT_EQ(walk(1), (std::vector<std::string>{"C0001", "C0002", "C0003"}));
  EXPECT_EQ(rig.p.s.STOCK_SEQ, 1);
  // A loaded stock line leaves its supplier in the shared REF: the supplier
  // search finds that supplier.
  data::STOCK_S(rig.p, 1, "RF");
  EXPECT_EQ(rig.p.s.REF, "CCC");
  data::SUPP_U(rig.p, false, kSuppKey);
  data::SUPP_S(rig.p, 1, "RG");
  EXPECT_EQ(rig.p.s.SEEK_STAT, 0);
  EXPECT_EQ(rig.p.s.SNAME, "C");
  EXPECT_TRUE(rig.handlers.calls.empty()) << ::testing::PrintToString(rig.handlers.calls);
}

// Orders O1 of XY, O3 of AB, O2 of AB, O4 of CD, in that record order.
TEST(OrderSearch, ParentKeyInIndexTwo) {
  struct Case {
    const char* name;
    const char* ordsup;
    int status;
    const char* loaded_ordsup;  // after the "RR" that loads the nearest record
    const char* loaded_ordno;
  };
  const Case cases[] = {
      {"the first order of AB", "AB", 1, "AB", "O2"},
      {"no order of AC: the next supplier's first", "AC", 1, "CD", "O4"},
      {"no order after ZZ", "ZZ", 4, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataRig rig;
    rig.CreateAll();
    auto order = [](const char* no, const char* sup) {
      return engine::FieldValues{{"ORDNO", Text(no)}, {"ORDSUP", Text(sup)}};
    };
    rig.Add("ORHEAD", {order("O1", "XY"), order("O3", "AB"), order("O2", "AB"), order("O4", "CD")});
    data::ORHEAD_U(rig.p, false, "YYNNNNNNNNNNNN");
    EXPECT_EQ(rig.p.s.ORHEAD_SEQ, 2);
    data::ORHEAD_S(rig.p, 1, "RF");  // leave the order-number order first
    EXPECT_EQ(rig.p.s.ORHEAD_SEQ, 1);
    data::ORHEAD_I(rig.p);
    rig.p.s.ORDSUP = c.ordsup;
    rig.p.s.ORDNO = "";
    data::ORHEAD_S(rig.p, 2, "RG");
    EXPECT_EQ(rig.p.s.SEEK_STAT, c.status);
    EXPECT_EQ(rig.p.s.ORHEAD_SEQ, 2);
    EXPECT_EQ(rig.p.s.ORDSUP, c.ordsup);  // not loaded
    if (c.status != 1) continue;
    data::ORHEAD_S(rig.p, 0, "RR");
    EXPECT_EQ(rig.p.s.SEEK_STAT, 0);
    EXPECT_EQ(rig.p.s.ORDSUP, c.loaded_ordsup);
    EXPECT_EQ(rig.p.s.ORDNO, c.loaded_ordno);
  }
}

TEST(Search, TableNotOpenReachesTheDatabaseHandler) {
  DataRig rig;
  SupplierData(rig);
  data::SUPP_I(rig.p);
  data::SUPP_S(rig.p, 0, "RN");
  ASSERT_EQ(rig.handlers.calls.size(), 1u);
  EXPECT_EQ(rig.handlers.calls[0], "DB_ERROR SUPP_S 3 database required");
  EXPECT_EQ(rig.p.s.SEEK_STAT, 4);
}

// An index page damaged after the index was built: the header still matches
// the table, so the open does not rebuild it; attaching it reads the page and
// the damage reaches the database-error handler.
TEST(Search, DamagedIndexPageReachesTheDatabaseHandler) {
  struct Case {
    const char* name;
    bool shell_handler;
  };
  const Case cases[] = {{"recorded", false}, {"shown by the shell", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataRig rig;
    SupplierData(rig);
    data::SUPP_U(rig.p, false, kSuppKey);
    data::SUPP_C(rig.p);
    {
      std::fstream f(rig.Path("SUPP1.NTX"), std::ios::binary | std::ios::in | std::ios::out);
      f.seekp(4096 + 20);
      f << "damage";
    }
    shell::ShellErrorHandlers shell(rig.p);
    if (c.shell_handler) {
      rig.relay.to = &shell;
      rig.term.PushWhenWaiting(' ');
      EXPECT_THROW(data::SUPP_U(rig.p, false, kSuppKey), program::Break);
      EXPECT_EQ(rig.Row(23), Centred("DB ERROR in SETNTX, line 3. index file corrupted"));
      EXPECT_EQ(rig.Row(24), "");
    } else {
      data::SUPP_U(rig.p, false, kSuppKey);
      ASSERT_FALSE(rig.handlers.calls.empty());
      EXPECT_EQ(rig.handlers.calls[0], "DB_ERROR SETNTX 3 index file corrupted");
    }
  }
}

}  // namespace
}  // namespace vm::testing

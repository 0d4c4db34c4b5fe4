// Supplier maintenance, driven through the whole program: main menu A, the
// reference prompt, the record options, the entry of the fields, and what
// reaches SUPP.DBF.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/dbf_file.h"
#include "harness.h"

namespace vm::scenarios {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;
using namespace console::key;

// A row of 80 blanks with texts placed at columns (UTF-8 texts of one-byte
// characters only, or box characters counted as one column each).
struct RowBuilder {
  std::vector<std::string> cells = std::vector<std::string>(80, " ");
  RowBuilder& Put(int col, const std::string& ascii) {
    for (size_t i = 0; i < ascii.size(); ++i) cells[col + i] = std::string(1, ascii[i]);
    return *this;
  }
  RowBuilder& Line(int col, const std::string& glyph, int n = 1) {
    for (int i = 0; i < n; ++i) cells[col + i] = glyph;
    return *this;
  }
  std::string Text() const {
    std::string s;
    for (const auto& c : cells) s += c;
    return s;
  }
};

// An option bar on row 23: the options at their columns.
std::string Bar(std::initializer_list<std::pair<int, const char*>> options) {
  RowBuilder b;
  for (const auto& [col, text] : options) b.Put(col, text);
  return b.Text();
}

const std::string kFoundBar = Bar({{4, "Amend Record"},
                                   {18, "Delete Record"},
                                   {33, "Next Record"},
                                   {46, "Previous Record"},
                                   {63, "Re-enter"}});
const std::string kNotFoundBar =
    Bar({{12, "Insert Record"}, {27, "Next Record"}, {40, "Previous Record"}, {57, "Re-enter"}});
const std::string kDeletedBar =
    Bar({{13, "Undo Record"}, {26, "Next Record"}, {39, "Previous Record"}, {56, "Re-enter"}});
const std::string kInsertOnlyBar = Bar({{28, "Insert Record"}, {43, "Re-enter"}});
const std::string kConfirmBar = Bar({{30, "Yes"}, {35, "No"}, {39, "Re-enter"}});
const std::string kYesNoBar = Bar({{36, "Yes"}, {41, "No"}});

class SuppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sc_.Start();
    sc_.Type("A");
    ASSERT_TRUE(AtReference()) << sc_.Dump();
  }

  // Waiting at the reference prompt on the blank form.
  bool AtReference() const {
    const console::CursorState c = sc_.Cursor();
    return sc_.Row(0).find("Supplier Maintenance") != std::string::npos && c.visible &&
           c.row == 4 && c.col == 34;
  }
  bool CursorAt(int row, int col) const {
    const console::CursorState c = sc_.Cursor();
    return c.visible && c.row == row && c.col == col;
  }
  std::string Name() const { return sc_.At(6, 34, 30); }

  // Leaves the module and checks the tables it may have written.
  void LeaveAndCheck() {
    sc_.Key(kEsc);
    ASSERT_NE(sc_.Row(2).find("MAIN MENU"), std::string::npos) << sc_.Dump();
    EXPECT_THAT(sc_.OpenTables(), IsEmpty());
    EXPECT_THAT(sc_.data().Check(), IsEmpty());
  }

  // Amends the supplier `ref` up to its name field.
  void StartAmend(const std::string& ref) {
    sc_.Enter(ref);
    ASSERT_EQ(sc_.Row(23), kFoundBar) << sc_.Dump();
    sc_.Type("A");
    ASSERT_TRUE(CursorAt(6, 34)) << sc_.Dump();
  }

  Scenario sc_;
};

TEST_F(SuppTest, FormLayout) {
  RowBuilder r0;
  r0.Put(0, " 03/07/24").Put(30, "Supplier Maintenance");
  EXPECT_EQ(sc_.Row(0), r0.Text());
  const std::vector<uint8_t> a0 = sc_.Attrs(0);
  for (int c = 0; c < 80; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(a0[c], c >= 29 && c <= 50 ? 0x70 : 0x07);
  }
  // The frame, with its divider joined at the top and the bottom.
  EXPECT_EQ(sc_.Row(3), RowBuilder()
                            .Line(15, "┌")
                            .Line(16, "─", 15)
                            .Line(31, "┬")
                            .Line(32, "─", 35)
                            .Line(67, "┐")
                            .Text());
  EXPECT_EQ(sc_.Row(16), RowBuilder()
                             .Line(15, "└")
                             .Line(16, "─", 15)
                             .Line(31, "┴")
                             .Line(32, "─", 35)
                             .Line(67, "┘")
                             .Text());
  struct Label {
    int row;
    const char* text;
  };
  const Label labels[] = {{4, "Reference"}, {6, "Name"}, {8, "Address"}, {13, "Type"},
                          {15, "Sales"},    {5, ""},     {10, ""},       {14, ""}};
  for (const Label& l : labels) {
    SCOPED_TRACE(l.row);
    EXPECT_EQ(sc_.Row(l.row),
              RowBuilder().Line(15, "│").Put(18, l.text).Line(31, "│").Line(67, "│").Text());
  }
  EXPECT_EQ(sc_.AttrAt(3, 15), 0x07);
  // The reference is input in the input colour, six wide.
  for (int c = 34; c < 40; ++c) EXPECT_EQ(sc_.AttrAt(4, c), 0x70) << c;
  EXPECT_EQ(sc_.AttrAt(4, 40), 0x07);
  EXPECT_EQ(sc_.RowTrimmed(23), "");
  EXPECT_EQ(sc_.RowTrimmed(24), "");
}

TEST_F(SuppTest, FoundRecordIsShownWithItsOptions) {
  sc_.Enter("abc");
  EXPECT_EQ(sc_.At(4, 34, 6), "ABC   ");
  EXPECT_EQ(Name(), "Abacus Supplies               ");
  EXPECT_EQ(sc_.At(8, 34, 30), "1 High Street                 ");
  EXPECT_EQ(sc_.At(9, 34, 30), "Northtown                     ");
  EXPECT_EQ(sc_.At(10, 34, 30), std::string(30, ' '));
  EXPECT_EQ(sc_.At(13, 34, 15), "Hardware       ");
  EXPECT_EQ(sc_.At(15, 34, 8), "  125.50");
  EXPECT_EQ(sc_.Row(23), kFoundBar);
  EXPECT_EQ(sc_.AttrAt(23, 4), 0x70);  // the first option is highlighted
  EXPECT_EQ(sc_.AttrAt(23, 18), 0x07);
  // Re-enter: back to a blank form.
  sc_.Type("R");
  EXPECT_TRUE(AtReference());
  EXPECT_EQ(Name(), std::string(30, ' '));
  EXPECT_EQ(sc_.At(15, 34, 8), std::string(8, ' '));
}

// What each lookup shows on the message row and which options it offers.
TEST_F(SuppTest, LookupOutcomes) {
  struct Case {
    const char* typed;
    const char* message;
    bool bell;
    const std::string* bar;
    const char* name_shown;
  };
  const Case cases[] = {
      {"AB", "Record not found on database", false, &kNotFoundBar, ""},
      {"ZZZ", "Record not found on database", false, &kInsertOnlyBar, ""},
      {"OLDCO", "RECORD is marked for DELETION", false, &kDeletedBar, "Old Company"},
      {"SMITH", "", false, &kFoundBar, "Smith and Sons"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const int bells = sc_.bells();
    sc_.Enter(c.typed);
    EXPECT_EQ(sc_.Row(24), Centred(c.message));
    if (*c.message) {
      EXPECT_EQ(sc_.AttrAt(24, 40), 0x70);
    }
    EXPECT_EQ(sc_.bells() - bells, c.bell ? 1 : 0);
    EXPECT_EQ(sc_.Row(23), *c.bar);
    EXPECT_EQ(engine::TrimRightCopy(Name()), c.name_shown);
    sc_.Key(kEsc);  // Esc at the option bar: back to the reference prompt
    ASSERT_TRUE(AtReference()) << sc_.Dump();
  }
}

TEST_F(SuppTest, NextAfterAMissShowsTheFollowingRecordWithoutSteppingPastIt) {
  sc_.Enter("AB");
  ASSERT_EQ(sc_.Row(23), kNotFoundBar);
  sc_.Type("N");
  EXPECT_EQ(sc_.At(4, 34, 6), "ABC   ");
  EXPECT_EQ(Name(), "Abacus Supplies               ");
  EXPECT_EQ(sc_.Row(23), kFoundBar);
  EXPECT_EQ(sc_.RowTrimmed(24), "");
}

// Next steps in reference order, deleted records included, and the end of
// the table keeps the last record with the found-record options.
TEST_F(SuppTest, NextWalksInReferenceOrderToTheEnd) {
  sc_.Enter("ABC");
  struct Step {
    const char* ref;
    const std::string* bar;
  };
  const Step steps[] = {
      {"BRAVO", &kFoundBar}, {"OLDCO", &kDeletedBar}, {"SMITH", &kFoundBar}, {"SOFT1", &kFoundBar}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.ref);
    sc_.Type("N");
    EXPECT_EQ(engine::TrimRightCopy(sc_.At(4, 34, 6)), s.ref);
    EXPECT_EQ(sc_.Row(23), *s.bar);
  }
  const int bells = sc_.bells();
  sc_.Type("N");
  EXPECT_EQ(sc_.Row(24), Centred("End of Database"));
  EXPECT_EQ(sc_.bells() - bells, 1);
  EXPECT_EQ(sc_.At(4, 34, 6), "SOFT1 ");
  EXPECT_EQ(Name(), "Soft Option                   ");
  EXPECT_EQ(sc_.Row(23), kFoundBar);
  // Previous from there goes back one.
  sc_.Type("P");
  EXPECT_EQ(sc_.At(4, 34, 6), "SMITH ");
}

TEST_F(SuppTest, PreviousOnTheFirstRecordIsTheStartOfTheTable) {
  sc_.Enter("ABC");
  const int bells = sc_.bells();
  sc_.Type("P");
  EXPECT_EQ(sc_.Row(24), Centred("Start of Database"));
  EXPECT_EQ(sc_.bells() - bells, 1);
  EXPECT_EQ(sc_.At(4, 34, 6), "ABC   ");
  EXPECT_EQ(sc_.Row(23), kFoundBar);
}

TEST_F(SuppTest, EmptyReferenceIsRefused) {
  const int bells = sc_.bells();
  sc_.Key(kEnter);
  EXPECT_EQ(sc_.Row(24), Centred("Data entry required, no spaces allowed"));
  EXPECT_EQ(sc_.bells() - bells, 1);
  EXPECT_TRUE(AtReference());
  sc_.Type("   ");
  sc_.Key(kEnter);
  EXPECT_EQ(sc_.Row(24), Centred("Data entry required, no spaces allowed"));
  EXPECT_TRUE(AtReference());
}

TEST_F(SuppTest, InsertStoresTheReferenceInUpperCase) {
  sc_.Type("new1");
  EXPECT_EQ(sc_.At(4, 34, 6), "NEW1  ");
  sc_.Key(kEnter);
  ASSERT_EQ(sc_.Row(23), kNotFoundBar);
  sc_.Type("I");
  ASSERT_TRUE(CursorAt(6, 34)) << sc_.Dump();
  sc_.Enter("New Supplier");
  sc_.Enter("10 New Road");
  ASSERT_TRUE(CursorAt(9, 34));
  sc_.Key(kEnter);  // line 2 empty: lines 3 and 4 are passed over
  // The type pop-up, at rows 13-17, columns 34-50.
  EXPECT_EQ(sc_.Row(13), RowBuilder()
                             .Line(15, "│")
                             .Put(18, "Type")
                             .Line(31, "│")
                             .Line(34, "┌")
                             .Line(35, "─", 15)
                             .Line(50, "┐")
                             .Line(67, "│")
                             .Text());
  EXPECT_EQ(sc_.At(14, 34, 17), "│Hardware       │");
  EXPECT_EQ(sc_.At(15, 34, 17), "│Software       │");
  EXPECT_EQ(sc_.At(16, 34, 17), "│Miscellaneous  │");
  EXPECT_EQ(sc_.At(17, 34, 17), "└" + Repeat("─", 15) + "┘");
  EXPECT_EQ(sc_.AttrAt(14, 35), 0x70);  // no type yet: the first is highlighted
  sc_.Keys({kDown, kEnter});
  EXPECT_EQ(sc_.At(13, 34, 15), "Software       ");
  EXPECT_EQ(sc_.At(14, 34, 17), std::string(17, ' '));
  EXPECT_EQ(sc_.At(15, 34, 8), "    0.00");
  EXPECT_EQ(sc_.Row(23), kConfirmBar);
  EXPECT_EQ(sc_.Row(24), Centred("Are your entries correct?"));
  sc_.Type("Y");
  EXPECT_TRUE(AtReference());
  EXPECT_EQ(Name(), std::string(30, ' '));
  LeaveAndCheck();

  const Record r = sc_.data().Find("SUPP", "REF", "NEW1");
  EXPECT_FALSE(r.deleted);
  EXPECT_EQ(r.Text("SNAME"), "New Supplier");
  EXPECT_EQ(r.Text("SUPADD1"), "10 New Road");
  EXPECT_EQ(r.Text("SUPADD2"), "");
  EXPECT_EQ(r.Text("TYPE"), "Software");
  EXPECT_EQ(r.Number("SALES"), 0);
  EXPECT_EQ(sc_.data().Read("SUPP").size(), 6u);
  // An independent reader sees the same record.
  const std::vector<std::string> lines = sc_.data().ReadWithDbfread("SUPP");
  EXPECT_THAT(lines, ::testing::Contains("NEW1|New Supplier|10 New Road||||Software|0.0"));
}

TEST_F(SuppTest, EmptyNameAndFirstAddressLineAreRefused) {
  sc_.Enter("NEW2");
  sc_.Type("I");
  struct Case {
    int row;
    const char* value;
  };
  for (const Case& c : {Case{6, "Name Two"}, Case{8, "Line One"}}) {
    SCOPED_TRACE(c.row);
    const int bells = sc_.bells();
    sc_.Key(kEnter);
    EXPECT_EQ(sc_.Row(24), Centred("Data entry required, no spaces allowed"));
    EXPECT_EQ(sc_.bells() - bells, 1);
    EXPECT_TRUE(CursorAt(c.row, 34));
    sc_.Enter(c.value);
  }
  EXPECT_TRUE(CursorAt(9, 34));
}

TEST_F(SuppTest, AmendWithEmptyAddressLinesPassesFromLineTwoToTheType) {
  StartAmend("BRAVO");
  sc_.Key(kEnter);  // name kept
  sc_.Key(kEnter);  // line 1 kept
  ASSERT_TRUE(CursorAt(9, 34));
  sc_.Key(kEnter);  // line 2 empty: straight to the type
  EXPECT_EQ(sc_.At(14, 34, 17), "│Hardware       │");
  EXPECT_EQ(sc_.AttrAt(15, 35), 0x70);  // the current type is highlighted
  // Esc in the pop-up goes back: over lines 4 and 3 to line 2.
  sc_.Key(kEsc);
  EXPECT_TRUE(CursorAt(9, 34)) << sc_.Dump();
  sc_.Enter("Eastville");
  EXPECT_TRUE(CursorAt(10, 34));  // now line 3 is offered
  sc_.Key(kEnter);                // line 3 empty: line 4 passed over
  EXPECT_EQ(sc_.At(15, 34, 17), "│Software       │");
  sc_.Key(kEnter);
  ASSERT_EQ(sc_.Row(23), kConfirmBar);
  sc_.Type("Y");
  EXPECT_TRUE(AtReference());
  LeaveAndCheck();
  const Record r = sc_.data().Find("SUPP", "REF", "BRAVO");
  EXPECT_EQ(r.Text("SNAME"), "Bravo Tools");
  EXPECT_EQ(r.Text("SUPADD1"), "2 Low Road");
  EXPECT_EQ(r.Text("SUPADD2"), "Eastville");
  EXPECT_EQ(r.Text("SUPADD3"), "");
  EXPECT_EQ(r.Text("TYPE"), "Software");
}

TEST_F(SuppTest, AmendWritesEveryFieldAndKeepsSales) {
  StartAmend("SMITH");
  sc_.Enter("Smith Brothers");
  for (int i = 0; i < 4; ++i) sc_.Key(kEnter);  // four address lines, all offered
  EXPECT_EQ(sc_.At(14, 34, 17), "│Hardware       │");
  sc_.Keys({kDown, kDown, kEnter});
  sc_.Type("Y");
  LeaveAndCheck();
  const Record r = sc_.data().Find("SUPP", "REF", "SMITH");
  EXPECT_EQ(r.Text("SNAME"), "Smith Brothers");
  EXPECT_EQ(r.Text("SUPADD4"), "England");
  EXPECT_EQ(r.Text("TYPE"), "Miscellaneous");
  EXPECT_EQ(sc_.data().Find("SUPP", "REF", "ABC").Number("SALES"), 125.50);
  EXPECT_EQ(sc_.data().Read("SUPP").size(), 5u);
}

TEST_F(SuppTest, UpOnTheNameAbandonsTheEntry) {
  StartAmend("ABC");
  sc_.Type("Changed Name");
  sc_.Key(kUp);
  EXPECT_TRUE(AtReference()) << sc_.Dump();
  EXPECT_EQ(Name(), std::string(30, ' '));
  LeaveAndCheck();
  EXPECT_EQ(sc_.data().Find("SUPP", "REF", "ABC").Text("SNAME"), "Abacus Supplies");
}

TEST_F(SuppTest, NoAtTheConfirmationResumesAtTheType) {
  StartAmend("ABC");
  sc_.Enter("Abacus Ltd");
  sc_.Keys({kEnter, kEnter, kEnter});  // lines 1-3 (line 2 holds text); line 4 passed over
  sc_.Key(kEnter);                     // the type kept
  ASSERT_EQ(sc_.Row(23), kConfirmBar);
  sc_.Type("N");
  EXPECT_EQ(sc_.At(14, 34, 17), "│Hardware       │") << sc_.Dump();
  sc_.Keys({kDown, kEnter});
  ASSERT_EQ(sc_.Row(23), kConfirmBar);
  // Re-enter abandons: nothing written.
  sc_.Type("R");
  EXPECT_TRUE(AtReference());
  sc_.Enter("ABC");
  EXPECT_EQ(Name(), "Abacus Supplies               ");
  sc_.Key(kEsc);
  // Again, this time confirmed.
  StartAmend("ABC");
  sc_.Enter("Abacus Ltd");
  sc_.Keys({kEnter, kEnter, kEnter, kEnter});
  sc_.Type("N");
  sc_.Keys({kDown, kEnter});
  sc_.Type("Y");
  LeaveAndCheck();
  const Record r = sc_.data().Find("SUPP", "REF", "ABC");
  EXPECT_EQ(r.Text("SNAME"), "Abacus Ltd");
  EXPECT_EQ(r.Text("TYPE"), "Software");
  EXPECT_EQ(r.Number("SALES"), 125.50);
}

TEST_F(SuppTest, F2SkipsTheRemainingFieldsOnlyWhenAmending) {
  StartAmend("SOFT1");
  sc_.Type("Soft Options");
  sc_.Key(F(2));
  EXPECT_EQ(sc_.Row(23), kConfirmBar) << sc_.Dump();
  sc_.Type("Y");
  EXPECT_TRUE(AtReference());
  // Inserting, F2 does nothing.
  sc_.Enter("NEW3");
  sc_.Type("I");
  sc_.Type("Three");
  sc_.Key(F(2));
  EXPECT_TRUE(CursorAt(6, 34 + 5)) << sc_.Dump();
  sc_.Key(kUp);
  LeaveAndCheck();
  EXPECT_EQ(sc_.data().Find("SUPP", "REF", "SOFT1").Text("SNAME"), "Soft Options");
  EXPECT_EQ(sc_.data().Read("SUPP").size(), 5u);
}

TEST_F(SuppTest, DeleteAsksAndMarks) {
  // SOFT1 has no orders and no stock lines.
  sc_.Enter("SOFT1");
  sc_.Type("D");
  EXPECT_EQ(sc_.Row(23), kYesNoBar);
  EXPECT_EQ(sc_.Row(24), Centred("Proceed to mark record for deletion"));
  sc_.Type("N");  // No: nothing happens
  EXPECT_TRUE(AtReference());
  sc_.Enter("SOFT1");
  EXPECT_EQ(sc_.Row(23), kFoundBar);
  sc_.Type("D");
  sc_.Type("Y");
  EXPECT_TRUE(AtReference());
  sc_.Enter("SOFT1");
  EXPECT_EQ(sc_.Row(24), Centred("RECORD is marked for DELETION"));
  EXPECT_EQ(sc_.Row(23), kDeletedBar);
  sc_.Key(kEsc);
  LeaveAndCheck();
  EXPECT_TRUE(sc_.data().Find("SUPP", "REF", "SOFT1").deleted);
}

// A supplier that an order or a live stock line names is refused: the period
// end would remove it for good and leave them naming no supplier. Stock
// lines marked for deletion do not count.
TEST(SuppEdgeTest, SupplierWithOrdersOrStockLinesIsNotDeleted) {
  Fixture f = SampleFixture();
  f.suppliers.push_back({"MARKCO", "Marked Lines Ltd", "6 Shut Street", "", "", ""});
  f.suppliers.push_back({"ORDCO", "Orders Only Ltd", "7 Paper Lane", "", "", ""});
  f.stock.push_back({"MK001", "Withdrawn line", "", "MARKCO", 1.00, 2.00, 0, 0, true});
  f.stock.push_back({"MK002", "Withdrawn too", "", "MARKCO", 1.00, 2.00, 0, 0, true});
  f.orders.push_back({"ORD00002", "ORDCO", 20240302, false, 0, 0});
  struct Case {
    const char* ref;
    const char* why;
    bool refused;
  } cases[] = {
      {"ORDCO", "an order, no stock line", true},
      {"BRAVO", "a stock line, no order", true},
      {"SMITH", "a marked stock line before a live one", true},
      {"MARKCO", "only stock lines marked for deletion", false},
  };
  Scenario sc(f);
  sc.Start();
  sc.Type("A");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ref) + ": " + c.why);
    sc.Enter(c.ref);
    ASSERT_NE(sc.Row(23).find("Delete Record"), std::string::npos) << sc.Dump();
    sc.Type("D");
    const int bells = sc.bells();
    sc.Type("Y");
    if (c.refused) {
      EXPECT_EQ(sc.Row(24), Centred("Supplier active - not deleted")) << sc.Dump();
      EXPECT_EQ(sc.bells() - bells, 1);
    } else {
      EXPECT_EQ(sc.RowTrimmed(24), "") << sc.Dump();
    }
    EXPECT_EQ(sc.Cursor().row, 4);  // back at the reference
  }
  sc.Key(kEsc);
  ASSERT_NE(sc.Row(2).find("MAIN MENU"), std::string::npos) << sc.Dump();
  EXPECT_THAT(sc.OpenTables(), IsEmpty());
  for (const Case& c : cases) {
    EXPECT_EQ(sc.data().Find("SUPP", "REF", c.ref).deleted, !c.refused) << c.ref;
  }
  EXPECT_THAT(sc.data().Check(), IsEmpty());
}

// Supplier maintenance opens STOCK only for the deletion check, the one
// step that reads it: without the memo file, or with STOCK held by another
// program, suppliers are still looked up and kept, and the check says why
// it cannot be made (no supplier is marked then).
TEST(SuppStockTest, StockIsOpenedOnlyForTheDeletionCheck) {
  struct Case {
    const char* name;
    bool remove_memo, hold;
    const char* message;  // "" when SOFT1 is marked
  } cases[] = {
      {"STOCK there", false, false, ""},
      {"the memo file missing", true, false,
       "Cannot check the stock lines: STOCK.DBT not found - not deleted"},
      {"STOCK held by another program", false, true,
       "Cannot check the stock lines: STOCK is in use by another program - not deleted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario sc;
    if (c.remove_memo) std::filesystem::remove(sc.data().path() + "/STOCK.DBT");
    engine::Database other(sc.data().env(), sc.data().path());
    if (c.hold) {
      ASSERT_TRUE(other.Use("STOCK").ok());
    }
    sc.Start();
    sc.Type("A");
    sc.Enter("SOFT1");
    ASSERT_NE(sc.Row(23).find("Delete Record"), std::string::npos) << sc.Dump();
    EXPECT_THAT(sc.OpenTables(), ::testing::Not(Contains("STOCK")));
    sc.Type("D");
    sc.Type("Y");
    EXPECT_EQ(sc.Row(24), Centred(c.message)) << sc.Dump();
    EXPECT_EQ(sc.Cursor().row, 4);  // back at the reference
    EXPECT_EQ(c.message[0] == '\0', sc.data().Find("SUPP", "REF", "SOFT1").deleted);
    sc.Key(kEsc);
    ASSERT_NE(sc.Row(2).find("MAIN MENU"), std::string::npos) << sc.Dump();
    EXPECT_THAT(sc.OpenTables(), IsEmpty());
    if (c.hold) {
      ASSERT_TRUE(other.CloseTable().ok());
    }
  }
}

TEST_F(SuppTest, UndoRecallsAMarkedSupplier) {
  sc_.Enter("OLDCO");
  ASSERT_EQ(sc_.Row(23), kDeletedBar);
  sc_.Type("U");
  EXPECT_TRUE(AtReference());
  sc_.Enter("OLDCO");
  EXPECT_EQ(sc_.Row(23), kFoundBar);
  EXPECT_EQ(sc_.RowTrimmed(24), "");
  sc_.Key(kEsc);
  LeaveAndCheck();
  EXPECT_FALSE(sc_.data().Find("SUPP", "REF", "OLDCO").deleted);
}

// A marked record reached past the end of the table is still offered only
// Undo, Next, Previous and Re-enter.
TEST(SuppEdgeTest, MarkedLastRecordAtTheEndOffersOnlyUndo) {
  Fixture f = SampleFixture();
  f.suppliers.push_back({"ZED", "Zed Trading", "9 End Row", "", "", "", "Hardware", 0, true});
  Scenario sc(f);
  sc.Start();
  sc.Type("A");
  sc.Enter("ZED");
  ASSERT_EQ(sc.Row(23), kDeletedBar);
  sc.Type("N");
  EXPECT_EQ(sc.Row(24), Centred("End of Database"));
  EXPECT_EQ(sc.At(4, 34, 6), "ZED   ");
  EXPECT_EQ(sc.Row(23), kDeletedBar);
  sc.Type("U");
  sc.Key(kEsc);
  sc.EndProgram();
  EXPECT_FALSE(sc.data().Find("SUPP", "REF", "ZED").deleted);
  EXPECT_THAT(sc.data().Check(), IsEmpty());
}

// The order table cannot be opened: the open routine reports it, runs the
// module's finish routine (which closes the supplier table opened before)
// and the operator is back at the main menu.
TEST(SuppEdgeTest, MissingOrderTableEndsTheModule) {
  Scenario sc;
  std::filesystem::remove(sc.data().path() + "/ORHEAD.DBF");
  sc.Start();
  sc.Type("A");
  EXPECT_EQ(sc.Row(24), Centred("File ORHEAD not found on disk")) << sc.Dump();
  EXPECT_EQ(sc.Row(23), Bar({{34, "End Program"}}));
  sc.Key(kEnter);
  EXPECT_NE(sc.Row(2).find("MAIN MENU"), std::string::npos) << sc.Dump();
  // The supplier table, opened before, is closed again.
  EXPECT_THAT(sc.OpenTables(), IsEmpty());
  EXPECT_EQ(sc.data().Read("SUPP").size(), 5u);
  sc.EndProgram();
}

TEST_F(SuppTest, LeavingClosesTheTablesAndShowsTheMenuAgain) {
  sc_.Key(kEsc);
  EXPECT_NE(sc_.Row(2).find("MAIN MENU"), std::string::npos);
  EXPECT_EQ(sc_.At(6, 8, 29), "A - Maintain Supplier Details");
  EXPECT_EQ(sc_.AttrAt(6, 8), 0x70);  // drawn afresh, option 1 highlighted
  // The module can run again at once: its tables were closed.
  sc_.Type("A");
  EXPECT_TRUE(AtReference());
  sc_.Enter("SMITH");
  EXPECT_EQ(Name(), "Smith and Sons                ");
  sc_.Key(kEsc);
  sc_.Key(kEsc);
  sc_.EndProgram();
  EXPECT_THAT(sc_.data().Check(), IsEmpty());
  EXPECT_TRUE(sc_.data().FileExists("SUPP1.NTX"));
}

}  // namespace
}  // namespace vm::scenarios

namespace vm::scenarios {
namespace {

using namespace console::key;

// Another program that takes no lock appends a supplier while the module
// holds SUPP: the amend is refused with a database error naming the table,
// and both the other program's record and the old SMITH are left as they were.
TEST(SuppForeignWriterTest, AnAmendAfterAnotherProgramWroteIsRefusedNamingTheTable) {
  Scenario sc;
  sc.Start();
  sc.Type("A");
  sc.Enter("SMITH");
  sc.Type("A");
  sc.Enter("Smith Brothers");
  {
    engine::DbfOpenOptions no_lock;
    no_lock.exclusive = false;
    auto other = engine::DbfFile::Open(sc.data().env(), sc.data().path(), "SUPP", no_lock);
    ASSERT_TRUE(other.ok()) << other.status().ToString();
    std::string rec = (*other)->BlankRecord();
    ASSERT_TRUE((*other)
                    ->SetFields(&rec, {{0, engine::Value("OTHER")},
                                       {1, engine::Value("Written elsewhere")}})
                    .ok());
    ASSERT_TRUE((*other)->AppendRecord(rec).ok());
    ASSERT_TRUE((*other)->Close().ok());
  }
  for (int i = 0; i < 4; ++i) sc.Key(kEnter);
  sc.Key(kEnter);  // the type as it was
  sc.Type("Y");
  EXPECT_NE(sc.Row(23).find("DB ERROR in SUPP_A"), std::string::npos) << sc.Dump();
  EXPECT_NE(sc.Row(23).find("SUPP.DBF changed by another program"), std::string::npos) << sc.Dump();
  sc.Key(' ');
  ASSERT_NE(sc.Row(2).find("MAIN MENU"), std::string::npos) << sc.Dump();
  EXPECT_EQ(sc.data().Find("SUPP", "REF", "SMITH").Text("SNAME"), "Smith and Sons");
  EXPECT_EQ(sc.data().Find("SUPP", "REF", "OTHER").Text("SNAME"), "Written elsewhere");
  // The next open rebuilds SUPP1, so the other program's supplier is found.
  sc.Type("A");
  sc.Enter("OTHER");
  EXPECT_NE(sc.Row(23).find("Amend"), std::string::npos) << sc.Dump();
}

}  // namespace
}  // namespace vm::scenarios

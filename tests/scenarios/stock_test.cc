// Stock maintenance, driven through the whole program: main menu B, the code
// prompt, the record options, the entry with its memo window and supplier
// list, and what reaches STOCK.DBF and STOCK.DBT.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../common/padded.h"
#include "harness.h"

namespace vm::scenarios {
namespace {

using ::testing::IsEmpty;
using namespace console::key;

using vm::testing::Padded;

const std::string kFoundBar = Padded(std::string(4, ' ') + "Amend Record  Delete Record  " +
                                         "Next Record  Previous Record  Re-enter",
                                     80);
const std::string kNotFoundBar =
    Padded(std::string(12, ' ') + "Insert Record  Next Record  Previous Record  Re-enter", 80);
const std::string kDeletedBar =
    Padded(std::string(13, ' ') + "Undo Record  Next Record  Previous Record  Re-enter", 80);
const std::string kInsertOnlyBar = Padded(std::string(28, ' ') + "Insert Record  Re-enter", 80);
const std::string kConfirmBar = Padded(std::string(30, ' ') + "Yes  No  Re-enter", 80);

constexpr char kSupplierHelp[] = "Enter Dupplier reference or press F3 to list suppliers";

class StockTest : public ::testing::Test {
 protected:
  void SetUp() override { StartWith(SampleFixture()); }
  void StartWith(const Fixture& f) {
    sc_ = std::make_unique<Scenario>(f);
    sc_->Start();
    sc_->Type("B");
    ASSERT_TRUE(AtCode()) << sc_->Dump();
  }

  Scenario& sc() { return *sc_; }
  bool CursorAt(int row, int col) const {
    const console::CursorState c = sc_->Cursor();
    return c.visible && c.row == row && c.col == col;
  }
  bool AtCode() const {
    return sc_->Row(0).find("Stock Details") != std::string::npos && CursorAt(3, 31);
  }

  // Amends stock line `code` and walks to the supplier reference (the memo
  // ended with F10).
  void AmendToSupplier(const std::string& code) {
    sc().Enter(code);
    ASSERT_EQ(sc().Row(23), kFoundBar) << sc().Dump();
    sc().Type("A");
    ASSERT_TRUE(CursorAt(5, 31)) << sc().Dump();
    sc().Key(kEnter);
    sc().Key(F(10));
    ASSERT_TRUE(CursorAt(12, 31)) << sc().Dump();
  }

  void LeaveAndCheck() {
    sc().Key(kEsc);
    ASSERT_NE(sc().Row(2).find("MAIN MENU"), std::string::npos) << sc().Dump();
    EXPECT_THAT(sc().OpenTables(), IsEmpty());
    EXPECT_THAT(sc().data().Check(), IsEmpty());
  }

  std::unique_ptr<Scenario> sc_;
};

TEST_F(StockTest, FormLayout) {
  EXPECT_EQ(sc().Row(0), Padded(" 03/07/24" + std::string(22, ' ') + "Stock Details", 80));
  EXPECT_EQ(sc().Row(2), std::string(11, ' ') + "┌" + Repeat("─", 57) + "┐" + std::string(10, ' '));
  EXPECT_EQ(sc().Row(19),
            std::string(11, ' ') + "└" + Repeat("─", 57) + "┘" + std::string(10, ' '));
  struct Label {
    int row;
    const char* left;
    const char* right;
  };
  const Label labels[] = {{3, "Code", ""},
                          {5, "Description", ""},
                          {7, "Information", ""},
                          {12, "Supplier", ""},
                          {14, "Qty in Stock", "Qty on order"},
                          {16, "Purchase Price", "Sales Price"},
                          {18, "Value of Stock", ""},
                          {10, "", ""}};
  for (const Label& l : labels) {
    SCOPED_TRACE(l.row);
    std::string inside = Padded(l.left, 34) + Padded(l.right, 23);
    EXPECT_EQ(sc().Row(l.row), std::string(11, ' ') + "│" + inside + "│" + std::string(10, ' '));
  }
  // Rows 2-19, columns 9-72 in yellow on blue; the code being input in the
  // input colour.
  for (int r = 1; r <= 20; ++r) {
    const std::vector<uint8_t> a = sc().Attrs(r);
    for (int c = 0; c < 80; ++c) {
      uint8_t want = r >= 2 && r <= 19 && c >= 9 && c <= 72 ? 0x1E : 0x07;
      if (r == 3 && c >= 31 && c < 36) want = 0x70;
      ASSERT_EQ(a[c], want) << "row " << r << " column " << c;
    }
  }
  EXPECT_EQ(sc().Attrs(0), std::vector<uint8_t>(80, 0x07));
}

TEST_F(StockTest, FoundLineIsShownWithItsMemoSupplierAndValue) {
  sc().Enter("aa100");
  EXPECT_EQ(sc().At(3, 31, 5), "AA100");
  EXPECT_EQ(sc().At(5, 31, 30), Padded("Widget", 30));
  EXPECT_EQ(sc().At(7, 31, 30), Padded("Blue widgets", 30));
  EXPECT_EQ(sc().At(8, 31, 30), Padded("boxed in tens", 30));
  EXPECT_EQ(sc().At(9, 31, 30), std::string(30, ' '));
  EXPECT_EQ(sc().At(12, 31, 6), "ABC   ");
  EXPECT_EQ(sc().At(12, 39, 30), Padded("Abacus Supplies", 30));
  EXPECT_EQ(sc().At(14, 31, 6), "   100");
  EXPECT_EQ(sc().At(14, 61, 6), "    20");
  EXPECT_EQ(sc().At(16, 31, 8), "    2.50");
  EXPECT_EQ(sc().At(16, 61, 8), "    4.00");
  EXPECT_EQ(sc().At(18, 31, 9), "   250.00");
  EXPECT_EQ(sc().AttrAt(18, 31), 0x07);  // values in the display colour
  EXPECT_EQ(sc().Row(23), kFoundBar);
  EXPECT_EQ(sc().RowTrimmed(24), "");
}

TEST_F(StockTest, LookupOutcomes) {
  struct Case {
    const char* typed;
    const char* message;
    const std::string* bar;
    const char* desc_shown;
  };
  const Case cases[] = {
      {"AB000", "Record not found on database", &kNotFoundBar, ""},
      {"ZZZZZ", "Record not found on database", &kInsertOnlyBar, ""},
      {"XY789", "RECORD is marked for DELETION", &kDeletedBar, "Old stock"},
      {"CD456", "", &kFoundBar, "Gadget"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    sc().Enter(c.typed);
    EXPECT_EQ(sc().Row(24), Centred(c.message));
    EXPECT_EQ(sc().Row(23), *c.bar);
    EXPECT_EQ(engine::TrimRightCopy(sc().At(5, 31, 30)), c.desc_shown);
    sc().Key(kEsc);
    ASSERT_TRUE(AtCode()) << sc().Dump();
  }
  // After a miss, Next shows the line the search stopped on.
  sc().Enter("AB000");
  sc().Type("N");
  EXPECT_EQ(sc().At(3, 31, 5), "CD456");
  EXPECT_EQ(sc().Row(23), kFoundBar);
}

TEST_F(StockTest, NextOnTheLastLineIsTheEndOfTheTable) {
  sc().Enter("ZZ999");
  const int bells = sc().bells();
  sc().Type("N");
  EXPECT_EQ(sc().Row(24), Centred("End of Database"));
  EXPECT_EQ(sc().bells() - bells, 1);
  EXPECT_EQ(sc().At(3, 31, 5), "ZZ999");
  EXPECT_EQ(sc().Row(23), kFoundBar);
}

TEST_F(StockTest, CodeShorterThanFiveIsRefusedAndLowerCaseIsStoredUpper) {
  const int bells = sc().bells();
  sc().Enter("ab12");
  EXPECT_EQ(sc().Row(24), Centred("Stock code must be 5 characters long"));
  EXPECT_EQ(sc().bells() - bells, 1);
  EXPECT_TRUE(CursorAt(3, 31));
  sc().Type("ab123");
  EXPECT_EQ(sc().At(3, 31, 5), "AB123");
  sc().Key(kEnter);
  EXPECT_EQ(sc().Row(23), kNotFoundBar) << sc().Dump();
  EXPECT_EQ(sc().Row(24), Centred("Record not found on database"));
}

TEST_F(StockTest, InsertWithTheSupplierPickedFromTheList) {
  sc().Enter("ab123");
  sc().Type("I");
  ASSERT_TRUE(CursorAt(5, 31));
  const int bells = sc().bells();
  sc().Key(kEnter);
  EXPECT_EQ(sc().Row(24), Centred("Data entry required, no spaces allowed"));
  EXPECT_EQ(sc().bells() - bells, 1);
  sc().Enter("Sprocket");
  // The memo window, with its help and F10 to end.
  EXPECT_EQ(sc().Row(23), Centred("Edit using cursor keys. Press F10 to end"));
  sc().Type("Steel, ten teeth");
  sc().Key(F(10));
  EXPECT_EQ(sc().At(7, 31, 30), Padded("Steel, ten teeth", 30));
  ASSERT_TRUE(CursorAt(12, 31)) << sc().Dump();
  EXPECT_EQ(sc().Row(23), Centred(kSupplierHelp));

  std::vector<std::string> before;
  for (int r = 0; r < 25; ++r) before.push_back(sc().Row(r));
  sc().Type("s");
  sc().Key(F(3));
  // The list window: suppliers from the first at or after "S".
  EXPECT_EQ(sc().At(10, 37, 43), "╔" + Repeat("═", 41) + "╗") << sc().Dump();
  EXPECT_EQ(sc().At(22, 37, 43), "╚" + Repeat("═", 41) + "╝");
  EXPECT_EQ(sc().At(11, 37, 43), "║ " + Padded("SMITH", 8) + Padded("Smith and Sons", 32) + "║");
  EXPECT_EQ(sc().At(12, 37, 43), "║ " + Padded("SOFT1", 8) + Padded("Soft Option", 32) + "║");
  EXPECT_EQ(sc().At(13, 37, 43), "║" + std::string(41, ' ') + "║");
  EXPECT_EQ(sc().AttrAt(10, 37), 0x4E);  // the frame: yellow on red
  EXPECT_EQ(sc().AttrAt(22, 60), 0x4E);
  EXPECT_EQ(sc().AttrAt(13, 50), 0x13);  // the list area: cyan on blue
  EXPECT_EQ(sc().AttrAt(12, 39), 0x0F);  // a line in f_say1
  EXPECT_EQ(sc().AttrAt(11, 39), 0x70);  // the highlighted line, inverted
  sc().Key(kDown);
  EXPECT_EQ(sc().AttrAt(11, 39), 0x0F);
  EXPECT_EQ(sc().AttrAt(12, 39), 0x70);
  sc().Key(kEnter);
  // The field takes the reference and is accepted; the supplier is shown.
  EXPECT_EQ(sc().At(12, 31, 6), "SOFT1 ");
  EXPECT_EQ(sc().At(12, 39, 30), Padded("Soft Option", 30));
  EXPECT_EQ(sc().At(14, 31, 6), "     0");
  EXPECT_EQ(sc().At(14, 61, 6), "     0");
  EXPECT_TRUE(CursorAt(16, 31)) << sc().Dump();
  for (int r : {0, 10, 11, 13, 15, 17, 19, 20, 21, 22}) EXPECT_EQ(sc().Row(r), before[r]) << r;

  sc().Enter("4.25");
  sc().Enter("6");
  EXPECT_EQ(sc().At(16, 61, 8), "    6.00");
  EXPECT_EQ(sc().At(18, 31, 9), "     0.00");
  ASSERT_EQ(sc().Row(23), kConfirmBar);
  sc().Type("Y");
  EXPECT_TRUE(AtCode());
  LeaveAndCheck();

  const Record r = sc().data().Find("STOCK", "CODE", "AB123");
  EXPECT_EQ(r.Text("DESC"), "Sprocket");
  EXPECT_EQ(r.Text("INFO"), "Steel, ten teeth");
  EXPECT_EQ(r.Text("REF"), "SOFT1");
  EXPECT_EQ(r.Number("PRICEP"), 4.25);
  EXPECT_EQ(r.Number("PRICES"), 6.00);
  EXPECT_EQ(r.Number("QTYIS"), 0);
  EXPECT_EQ(r.Number("QTYOO"), 0);
  EXPECT_EQ(sc().data().Read("STOCK").size(), 5u);
}

TEST_F(StockTest, EscInTheListLetsTheInputGoOn) {
  AmendToSupplier("CD456");
  sc().Type("SM");
  sc().Key(F(3));
  ASSERT_EQ(sc().At(11, 39, 6), "SMITH ") << sc().Dump();
  sc().Key(kEsc);
  EXPECT_EQ(sc().At(12, 31, 6), "SM    ");
  EXPECT_EQ(sc().Row(23), Centred(kSupplierHelp));
  EXPECT_EQ(sc().At(11, 37, 3), "   ");  // the window is gone
  sc().Type("ITH");
  sc().Key(kEnter);
  EXPECT_EQ(sc().At(12, 39, 30), Padded("Smith and Sons", 30)) << sc().Dump();
  EXPECT_TRUE(CursorAt(16, 31));
}

// Esc in the list gives the supplier reference back what it held before the
// list opened, also when the table stood on no supplier (a new line, or a line
// whose supplier is missing): the records the list read ahead leave nothing
// behind that a later Enter could store.
TEST(StockListTest, EscInTheListLeavesNoSupplierBehind) {
  struct Case {
    const char* name;
    const char* code;
    bool insert;
    const char* held;  // the reference the field shows before the list
  };
  const Case cases[] = {
      {"a new line", "NEW01", true, ""},
      {"a line whose supplier is missing", "QQ111", false, "GONE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f = SampleFixture();
    f.stock.push_back({"QQ111", "Orphan", "", "GONE", 1.00, 2.00, 3, 0});
    Scenario sc(f);
    sc.Start();
    sc.Type("B");
    sc.Enter(c.code);
    if (c.insert) {
      sc.Type("I");
      sc.Enter("Widget");
    } else {
      sc.Type("A");
      sc.Key(kEnter);
    }
    sc.Key(F(10));  // the notes
    ASSERT_EQ(sc.At(12, 31, 6), Padded(c.held, 6)) << sc.Dump();
    sc.Type("c");
    sc.Key(F(3));
    ASSERT_EQ(sc.At(11, 39, 6), "OLDCO ") << sc.Dump();
    sc.Key(kEsc);
    sc.Key(kUp);    // back to the notes
    sc.Key(F(10));  // and on to the supplier reference again
    EXPECT_EQ(sc.At(12, 31, 6), Padded(c.held, 6)) << sc.Dump();
    EXPECT_EQ(sc.program().s.REF, c.held);
    const int bells = sc.bells();
    sc.Key(kEnter);
    EXPECT_EQ(sc.Row(24), Centred("REFERENCE NOT ON DATABASE")) << sc.Dump();
    EXPECT_EQ(sc.bells() - bells, 1);
    sc.Key(kEsc);
    sc.Key(kEsc);
    sc.Key(kEsc);
    sc.Key(kEsc);
  }
}

TEST_F(StockTest, ListFromAReferenceAfterTheLastShowsEndOfList) {
  AmendToSupplier("CD456");
  sc().Type("ZZ");
  sc().Key(F(3));
  EXPECT_EQ(sc().Row(23), Padded(std::string(36, ' ') + "Continue", 80)) << sc().Dump();
  EXPECT_EQ(sc().Row(24), Centred("End of List"));
  sc().Key(kEnter);
  EXPECT_EQ(sc().At(12, 31, 6), "ZZ    ") << sc().Dump();
  EXPECT_TRUE(CursorAt(12, 33));
}

TEST_F(StockTest, SupplierMustBeOnTheSupplierTable) {
  AmendToSupplier("CD456");
  struct Case {
    const char* typed;
  };
  for (const Case& c : {Case{"NOSUCH"}, Case{" "}}) {
    SCOPED_TRACE(c.typed);
    const int bells = sc().bells();
    sc().Enter(c.typed);
    EXPECT_EQ(sc().Row(24), Centred("REFERENCE NOT ON DATABASE"));
    EXPECT_EQ(sc().bells() - bells, 1);
    EXPECT_TRUE(CursorAt(12, 31)) << sc().Dump();
  }
  sc().Enter("smith");
  EXPECT_EQ(sc().At(12, 39, 30), Padded("Smith and Sons", 30));
  EXPECT_TRUE(CursorAt(16, 31));
  sc().Keys({kEnter, kEnter});
  sc().Type("Y");
  LeaveAndCheck();
  EXPECT_EQ(sc().data().Find("STOCK", "CODE", "CD456").Text("REF"), "SMITH");
}

// A supplier marked for deletion goes at the next period end: it is refused,
// typed or picked from the list.
TEST_F(StockTest, SupplierMarkedForDeletionIsRefused) {
  AmendToSupplier("CD456");
  struct Case {
    const char* what;
    std::vector<int> keys;
  };
  const std::vector<int> typed = {'o', 'l', 'd', 'c', 'o', kEnter};
  // The list from "OLD": Enter on its first line, OLDCO.
  const std::vector<int> picked = {'o', 'l', 'd', F(3), kEnter};
  for (const Case& c : {Case{"typed", typed}, Case{"picked from the list", picked}}) {
    SCOPED_TRACE(c.what);
    const int bells = sc().bells();
    for (int k : c.keys) sc().Key(k);
    EXPECT_EQ(sc().Row(24), Centred("RECORD is marked for DELETION")) << sc().Dump();
    EXPECT_EQ(sc().bells() - bells, 1);
    EXPECT_TRUE(CursorAt(12, 31)) << sc().Dump();
  }
  sc().Enter("smith");
  EXPECT_TRUE(CursorAt(16, 31)) << sc().Dump();
  sc().Keys({kEnter, kEnter});
  sc().Type("Y");
  LeaveAndCheck();
  EXPECT_EQ(sc().data().Find("STOCK", "CODE", "CD456").Text("REF"), "SMITH");
}

TEST_F(StockTest, NegativePricesAreRefused) {
  AmendToSupplier("CD456");
  sc().Key(kEnter);
  ASSERT_TRUE(CursorAt(16, 31));
  struct Case {
    int col;
    const char* bad;
    const char* good;
  };
  for (const Case& c : {Case{31, "-5", "8"}, Case{61, "-1", "9"}}) {
    SCOPED_TRACE(c.col);
    const int bells = sc().bells();
    sc().Enter(c.bad);
    EXPECT_EQ(sc().Row(24), Centred("Entry must be greater than, or equal to, zero"));
    EXPECT_EQ(sc().bells() - bells, 1);
    EXPECT_TRUE(CursorAt(16, c.col)) << sc().Dump();
    sc().Enter(c.good);
  }
  ASSERT_EQ(sc().Row(23), kConfirmBar);
  sc().Type("Y");
  LeaveAndCheck();
  const Record r = sc().data().Find("STOCK", "CODE", "CD456");
  EXPECT_EQ(r.Number("PRICEP"), 8);
  EXPECT_EQ(r.Number("PRICES"), 9);
}

TEST_F(StockTest, SalesPriceBelowPurchasePriceWarnsAndStands) {
  AmendToSupplier("ZZ999");
  sc().Key(kEnter);
  sc().Enter("10.00");
  const int bells = sc().bells();
  const double clock = sc().term().Clock();
  sc().Enter("9.50");
  // The warning rang and stood its three seconds, then both rows were
  // cleared for the confirmation.
  EXPECT_EQ(sc().bells() - bells, 1);
  EXPECT_GE(sc().term().Clock() - clock, 3.0);
  EXPECT_EQ(sc().At(16, 61, 8), "    9.50");
  EXPECT_EQ(sc().At(18, 31, 9), "    70.00");  // 10.00 x 7 in stock
  ASSERT_EQ(sc().Row(23), kConfirmBar);
  EXPECT_EQ(sc().Row(24), Centred("Are your entries correct?"));
  sc().Type("Y");
  LeaveAndCheck();
  const Record r = sc().data().Find("STOCK", "CODE", "ZZ999");
  EXPECT_EQ(r.Number("PRICEP"), 10.00);
  EXPECT_EQ(r.Number("PRICES"), 9.50);
  EXPECT_EQ(r.Number("QTYIS"), 7);
}

// Notes are prose: the memo window starts inserting ("X" before "Blue",
// not over its "B"); Ins switches to overtype. The fields after it are as
// they were (overtype).
TEST_F(StockTest, TheNotesStartInInsertMode) {
  sc().Enter("AA100");
  sc().Type("A");
  sc().Key(kEnter);
  ASSERT_EQ(sc().Row(23), Centred("Edit using cursor keys. Press F10 to end"));
  sc().Type("X");
  sc().Key(kEnd);
  sc().Key(kIns);
  sc().Key(kLeft);
  sc().Type("Z");  // over the last "s"
  EXPECT_EQ(sc().At(7, 31, 30), Padded("XBlue widgetZ", 30)) << sc().Dump();
  sc().Key(F(10));
  ASSERT_TRUE(CursorAt(12, 31)) << sc().Dump();
  sc().Type("SMITH");  // over ABC
  sc().Key(kEnter);
  sc().Key(kEnter);
  sc().Key(kEnter);
  sc().Type("Y");
  EXPECT_TRUE(AtCode()) << sc().Dump();
  LeaveAndCheck();
  const Record r = sc().data().Find("STOCK", "CODE", "AA100");
  EXPECT_EQ(r.Text("INFO"), "XBlue widgetZ\r\nboxed in tens");
  EXPECT_EQ(r.Text("REF"), "SMITH");
}

TEST_F(StockTest, EscInTheMemoKeepsItsTextAndGoesBackToTheDescription) {
  sc().Enter("AA100");
  sc().Type("A");
  sc().Key(kEnter);
  ASSERT_EQ(sc().Row(23), Centred("Edit using cursor keys. Press F10 to end"));
  sc().Type("Scrap this ");
  sc().Key(kEsc);
  EXPECT_TRUE(CursorAt(5, 31)) << sc().Dump();
  EXPECT_EQ(sc().At(7, 31, 30), Padded("Blue widgets", 30));
  EXPECT_EQ(sc().At(8, 31, 30), Padded("boxed in tens", 30));
  sc().Key(kUp);  // Up on the description abandons the entry
  EXPECT_TRUE(AtCode());
  LeaveAndCheck();
  EXPECT_EQ(sc().data().Find("STOCK", "CODE", "AA100").Text("INFO"),
            "Blue widgets\r\nboxed in tens");
}

TEST_F(StockTest, UpFromThePurchasePriceGoesBackToTheSupplier) {
  AmendToSupplier("CD456");
  sc().Key(kEnter);
  ASSERT_TRUE(CursorAt(16, 31));
  sc().Key(kUp);
  EXPECT_TRUE(CursorAt(12, 31)) << sc().Dump();
  EXPECT_EQ(sc().Row(23), Centred(kSupplierHelp));
}

TEST_F(StockTest, F10IsReleasedByAnExitRequest) {
  AmendToSupplier("CD456");
  // Bound by the memo: F10 ends the supplier reference like Ctrl-W.
  sc().Key(F(10));
  ASSERT_TRUE(CursorAt(16, 31)) << sc().Dump();
  // Up is an exit request: the memo's binding is released and F10 is the
  // permanent key again, which accepts the field as well.
  sc().Key(kUp);
  ASSERT_TRUE(CursorAt(12, 31));
  EXPECT_EQ(*sc().program().con.HotKey(F(10)), "CTRL_W");
  sc().Key(F(10));
  EXPECT_TRUE(CursorAt(16, 31)) << sc().Dump();
}

// Once the memo's binding of F10 is released, F10 keeps accepting for the rest
// of the run: in the fields, in another module and at the main menu.
TEST_F(StockTest, F10StillAcceptsAfterTheMemosBindingIsReleased) {
  sc().Enter("CD456");
  sc().Type("A");
  sc().Key(kEnter);
  ASSERT_TRUE(CursorAt(7, 31)) << sc().Dump();
  sc().Key(kEsc);  // an exit request in the memo
  ASSERT_TRUE(CursorAt(5, 31)) << sc().Dump();
  sc().Key(F(10));
  EXPECT_TRUE(CursorAt(7, 31)) << sc().Dump();
  sc().Key(kEsc);
  sc().Key(kEsc);
  ASSERT_TRUE(AtCode()) << sc().Dump();
  sc().Key(kEsc);
  ASSERT_NE(sc().Row(2).find("MAIN MENU"), std::string::npos) << sc().Dump();
  sc().Key(F(10));  // chooses the highlighted option, A
  EXPECT_NE(sc().Row(0).find("Supplier Maintenance"), std::string::npos) << sc().Dump();
}

// The other exit requests release the memo's F10 as well: Esc in the
// confirmation bar (the entry resumes at the sales price) and PgUp in a field.
TEST_F(StockTest, F10IsReleasedByEveryKindOfExitRequest) {
  struct Case {
    const char* name;
    std::vector<int> to_exit;  // keys from the supplier reference to the exit request
    int row, col;              // the field input after it
  };
  const Case cases[] = {
      {"Esc in the confirmation bar", {kEnter, kEnter, kEnter, kEsc}, 16, 61},
      {"PgUp in the purchase price", {kEnter, kPgUp}, 12, 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartWith(SampleFixture());
    AmendToSupplier("CD456");
    for (int k : c.to_exit) sc().Key(k);
    ASSERT_TRUE(CursorAt(c.row, c.col)) << sc().Dump();
    ASSERT_NE(sc().program().con.HotKey(F(10)), nullptr);
    EXPECT_EQ(*sc().program().con.HotKey(F(10)), "CTRL_W");  // the permanent binding
    EXPECT_EQ(sc().program().s.FK_PROC[9], "CTRL_W");        // the slot keeps its text
    sc().Key(F(10));
    EXPECT_FALSE(CursorAt(c.row, c.col)) << sc().Dump();
  }
}

TEST_F(StockTest, LineWithOrderLinesIsNotDeleted) {
  sc().Enter("AA100");
  sc().Type("D");
  const int bells = sc().bells();
  sc().Type("Y");
  EXPECT_EQ(sc().Row(24), Centred("Orders Still exist - cannot delete"));
  EXPECT_EQ(sc().bells() - bells, 1);
  EXPECT_TRUE(AtCode());
  sc().Enter("CD456");
  sc().Type("D");
  sc().Type("Y");
  EXPECT_TRUE(AtCode());
  LeaveAndCheck();
  EXPECT_FALSE(sc().data().Find("STOCK", "CODE", "AA100").deleted);
  EXPECT_TRUE(sc().data().Find("STOCK", "CODE", "CD456").deleted);
}

TEST_F(StockTest, UndoRecallsAMarkedLine) {
  sc().Enter("XY789");
  ASSERT_EQ(sc().Row(23), kDeletedBar);
  sc().Type("U");
  EXPECT_TRUE(AtCode());
  LeaveAndCheck();
  EXPECT_FALSE(sc().data().Find("STOCK", "CODE", "XY789").deleted);
}

// A marked line is recalled only while its supplier is on file and not
// marked for deletion: recalled, it would name no supplier after the next
// period end.
TEST(StockEdgeTest, LineOfAGoneOrMarkedSupplierStaysMarked) {
  Fixture f = SampleFixture();
  f.stock.push_back({"GN001", "Gone supplier's line", "", "GONE", 1.00, 2.00, 0, 0, true});
  f.stock.push_back({"OL001", "Old company's line", "", "OLDCO", 1.00, 2.00, 0, 0, true});
  struct Case {
    const char* code;
    const char* message;
  } cases[] = {
      {"GN001", "Supplier not on database - not recalled"},
      {"OL001", "Supplier marked for deletion - not recalled"},
  };
  Scenario sc(f);
  sc.Start();
  sc.Type("B");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    sc.Enter(c.code);
    ASSERT_EQ(sc.Row(23), kDeletedBar) << sc.Dump();
    const int bells = sc.bells();
    sc.Type("U");
    EXPECT_EQ(sc.Row(24), Centred(c.message)) << sc.Dump();
    EXPECT_EQ(sc.bells() - bells, 1);
    EXPECT_EQ(sc.Cursor().row, 3);  // back at the code
  }
  sc.Key(kEsc);
  ASSERT_NE(sc.Row(2).find("MAIN MENU"), std::string::npos) << sc.Dump();
  EXPECT_THAT(sc.OpenTables(), IsEmpty());
  for (const Case& c : cases)
    EXPECT_TRUE(sc.data().Find("STOCK", "CODE", c.code).deleted) << c.code;
}

// A line whose supplier is missing: the error, no stale name, and Next still
// steps on from that line.
TEST(StockEdgeTest, LineWithAMissingSupplier) {
  Fixture f = SampleFixture();
  f.stock.push_back({"QQ111", "Orphan", "", "GONE", 1.00, 2.00, 3, 0});
  Scenario sc(f);
  sc.Start();
  sc.Type("B");
  sc.Enter("CD456");
  ASSERT_EQ(sc.At(12, 39, 30), Padded("Bravo Tools", 30));
  const int bells = sc.bells();
  sc.Type("N");
  EXPECT_EQ(sc.At(3, 31, 5), "QQ111");
  EXPECT_EQ(sc.bells() - bells, 1);
  EXPECT_EQ(sc.Row(24), Centred("REFERENCE NOT ON DATABASE"));
  EXPECT_EQ(sc.At(12, 39, 30), std::string(30, ' '));
  EXPECT_EQ(sc.At(18, 31, 9), "     3.00");
  EXPECT_EQ(sc.Row(23), kFoundBar);
  sc.Type("N");
  EXPECT_EQ(sc.At(3, 31, 5), "XY789") << sc.Dump();
  EXPECT_EQ(sc.Row(23), kDeletedBar);
  sc.Key(kEsc);
  sc.Key(kEsc);
  sc.EndProgram();
}

TEST_F(StockTest, LeavingRunsTheFinishRoutine) {
  sc().Key(kEsc);
  EXPECT_NE(sc().Row(2).find("MAIN MENU"), std::string::npos);
  EXPECT_THAT(sc().OpenTables(), IsEmpty());
  EXPECT_EQ(sc().AttrAt(6, 8), 0x70);
  sc().Type("B");
  EXPECT_TRUE(AtCode());
  sc().Key(kEsc);
  sc().EndProgram();
  EXPECT_THAT(sc().data().Check(), IsEmpty());
  for (const char* f : {"STOCK1.NTX", "STOCK2.NTX", "STOCK3.NTX", "ORTRAN2.NTX"})
    EXPECT_TRUE(sc().data().FileExists(f)) << f;
}

// STOCK.DBF's header counts fewer records than the file holds (records
// another program appended without counting them) or more: the program reads
// the records it can, never cuts any off, and refuses every write with the
// command that settles the count. No byte of the table changes.
TEST(StockEdgeTest, ACountThatDisagreesWithTheFileIsReadAndNeverWritten) {
  struct Case {
    const char* name;
    uint32_t count;  // the file holds 4 records
  };
  for (const Case& c :
       {Case{"count 2 of 4", 2}, Case{"count 6 of 4", 6}, Case{"count 0 of 4", 0}}) {
    SCOPED_TRACE(c.name);
    Scenario sc;
    const std::string dbf = sc.data().path() + "/STOCK.DBF";
    const std::string dbt = sc.data().path() + "/STOCK.DBT";
    {
      std::fstream f(dbf, std::ios::binary | std::ios::in | std::ios::out);
      f.seekp(4);
      for (int i = 0; i < 4; ++i) f.put(static_cast<char>((c.count >> (8 * i)) & 0xFF));
    }
    auto bytes = [](const std::string& path) {
      std::ifstream in(path, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string dbf_before = bytes(dbf), dbt_before = bytes(dbt);
    sc.Start();
    sc.Type("B");
    ASSERT_NE(sc.Row(0).find("Stock Details"), std::string::npos) << sc.Dump();
    sc.Key(kEsc);
    ASSERT_NE(sc.Row(2).find("MAIN MENU"), std::string::npos) << sc.Dump();
    EXPECT_EQ(bytes(dbf), dbf_before);
    EXPECT_EQ(bytes(dbt), dbt_before);

    // A stock line amended, or with a count of 0 a new one: refused on
    // acceptance, and the row says how to settle the count.
    sc.Type("B");
    if (c.count == 0) {
      sc.Enter("AB123");
      sc.Type("I");
      sc.Enter("Sprocket");
      sc.Key(F(10));
      for (const char* typed : {"SOFT1", "4.25", "6"}) sc.Enter(typed);
    } else {
      sc.Enter("AA100");
      sc.Type("A");
      sc.Enter("Widget, blue");
      sc.Key(F(10));
      for (int i = 0; i < 3; ++i) sc.Key(kEnter);
    }
    ASSERT_EQ(sc.Row(23), kConfirmBar) << sc.Dump();
    sc.Type("Y");
    EXPECT_NE(sc.Row(23).find("STOCK.DBF bad count: veldmark-db repair . STOCK"), std::string::npos)
        << sc.Dump();
    EXPECT_EQ(sc.Row(23).find("DB ERROR in STOCK_A, line "), sc.Row(23).find_first_not_of(' '));
    sc.Key(kEnter);
    ASSERT_NE(sc.Row(2).find("MAIN MENU"), std::string::npos) << sc.Dump();
    EXPECT_EQ(bytes(dbf), dbf_before);
    EXPECT_EQ(bytes(dbt), dbt_before);
    sc.EndProgram();
  }
}

}  // namespace
}  // namespace vm::scenarios

// Order posting and its line-entry grid, driven through the whole program:
// main menu C, the header with its checks and lists, the grid's keys, and
// what an accepted order writes to STOCK, ORTRAN and ORHEAD (read back with
// the engine and with python3-dbfread, and checked by the data checker).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "../common/padded.h"
#include "harness.h"

namespace vm::scenarios {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace console::key;

using vm::testing::Padded;

// Stock code number i of supplier MANY: M0001 ...
std::string M(int i) {
  const std::string n = std::to_string(i);
  return "M" + std::string(4 - std::min<size_t>(n.size(), 4), '0') + n;
}

// The sample data and a supplier MANY with 22 stock lines M0001-M0022
// (purchase price i, selling price i + 1).
Fixture OrderFixture() {
  Fixture f = SampleFixture();
  f.suppliers.push_back({"MANY", "Many Parts", "9 Long Road", "", "", "", "Hardware", 0});
  for (int i = 1; i <= 22; ++i)
    f.stock.push_back(
        {M(i), "Item " + std::to_string(i), "", "MANY", double(i), double(i + 1), 0, 0});
  return f;
}

const std::string kConfirmBar = Padded(std::string(30, ' ') + "Yes  No  Re-enter", 80);

class OrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sc_.Start();
    sc_.Type("C");
    ASSERT_TRUE(CursorAt(4, 30)) << sc_.Dump();
  }

  bool CursorAt(int row, int col) const {
    const console::CursorState c = sc_.Cursor();
    return c.visible && c.row == row && c.col == col;
  }
  // Supplier, today's date, order number, "Yes": the grid is open.
  void Header(const std::string& supplier, const std::string& ordno) {
    sc_.Enter(supplier);
    sc_.Key(kEnter);
    sc_.Enter(ordno);
    ASSERT_EQ(sc_.Row(23), kConfirmBar) << sc_.Dump();
    sc_.Type("Y");
    ASSERT_EQ(sc_.Row(9).substr(0, 11), "     Code  ") << sc_.Dump();
  }
  // One line: code, quantity, and the price ("" keeps the purchase price).
  void Line(const std::string& code, const std::string& qty, const std::string& price = "") {
    sc_.Enter(code);
    sc_.Enter(qty);
    sc_.Enter(price);
  }
  void Lines(int from, int to) {
    for (int i = from; i <= to; ++i) Line(M(i), "1");
  }
  // Leaves the module and checks the tables.
  void LeaveAndCheck() {
    sc_.Key(kEsc);
    ASSERT_NE(sc_.Row(2).find("MAIN MENU"), std::string::npos) << sc_.Dump();
    EXPECT_THAT(sc_.OpenTables(), IsEmpty());
    EXPECT_THAT(sc_.data().Check(), IsEmpty());
  }
  // The order lines of an order, in record order, as "code qty price qtydel".
  std::vector<std::string> LinesOf(const std::string& ordno) {
    std::vector<std::string> out;
    for (const Record& r : sc_.data().Read("ORTRAN")) {
      if (r.Text("TORDNO") != ordno) continue;
      std::ostringstream o;
      o << r.Text("TORDCODE") << " " << r.Number("TORDQTY") << " " << r.Number("TORDPRICE") << " "
        << r.Number("TORDQTYDEL");
      out.push_back(o.str());
    }
    return out;
  }
  // Every record of the four tables, for comparing before and after.
  std::string AllTables() {
    std::string all;
    for (const char* t : {"SUPP", "ORHEAD", "STOCK", "ORTRAN"}) {
      for (const std::string& l : sc_.data().ReadWithDbfread(t))
        all += std::string(t) + ":" + l + "\n";
    }
    return all;
  }

  Scenario sc_{OrderFixture()};
};

TEST_F(OrderTest, HeaderScreenAndGridLayout) {
  EXPECT_EQ(sc_.Row(0), Padded(" 03/07/24" + std::string(26, ' ') + " POST ORDERS ", 80));
  EXPECT_EQ(sc_.AttrAt(0, 34), 0x07);
  for (int c = 35; c < 48; ++c) EXPECT_EQ(sc_.AttrAt(0, c), 0x70) << c;
  EXPECT_EQ(sc_.Row(3), std::string(14, ' ') + "┌" + Repeat("─", 11) + "┬" + Repeat("─", 43) + "┐" +
                            std::string(9, ' '));
  EXPECT_EQ(sc_.At(4, 14, 13), "│ Supplier  │");
  EXPECT_EQ(sc_.At(5, 14, 13), "│ Date      │");
  EXPECT_EQ(sc_.At(6, 14, 13), "│ Order No. │");
  EXPECT_EQ(sc_.Row(7), std::string(14, ' ') + "└" + Repeat("─", 11) + "┴" + Repeat("─", 43) + "┘" +
                            std::string(9, ' '));
  EXPECT_EQ(sc_.Row(23), Centred("Enter Supplier Code, or partial code and F3 for a list"));

  Header("many", "G1");
  EXPECT_EQ(sc_.At(4, 30, 6), "MANY  ");
  EXPECT_EQ(sc_.At(4, 38, 30), Padded("Many Parts", 30));
  EXPECT_EQ(sc_.At(5, 30, 8), "03/07/24");
  EXPECT_EQ(sc_.At(6, 30, 8), "G1      ");
  EXPECT_EQ(sc_.Row(9), "  " + std::string("   Code    Description") + std::string(21, ' ') +
                            "Quantity" + std::string(8, ' ') + "Price" + std::string(7, ' ') +
                            "Value  ");
  const std::vector<uint8_t> a = sc_.Attrs(9);
  for (int c = 0; c < 80; ++c) EXPECT_EQ(a[c], c >= 2 && c <= 77 ? 0x70 : 0x07) << c;
  EXPECT_EQ(sc_.Row(23), Centred("Enter stock code, or partial code and F3 for a list"));
  EXPECT_EQ(sc_.Row(24),
            Centred("F9 Quit Order   F10 Accept Order   F7 Insert a Line   F8 Delete a Line"));
  EXPECT_TRUE(CursorAt(10, 5));

  // A line shows its description, quantity, price and value in the underlined colours.
  Line("m0003", "4", "2.5");
  EXPECT_EQ(sc_.At(10, 5, 5), "M0003");
  EXPECT_EQ(sc_.At(10, 13, 30), Padded("Item 3", 30));
  EXPECT_EQ(sc_.At(10, 47, 6), "     4");
  EXPECT_EQ(sc_.At(10, 58, 8), "    2.50");
  EXPECT_EQ(sc_.At(10, 69, 9), "    10.00");
  EXPECT_EQ(sc_.AttrAt(10, 13), 0x0F);
  EXPECT_TRUE(CursorAt(11, 5));
}

TEST_F(OrderTest, AcceptedOrderWritesLinesStockAndHeader) {
  Header("MANY", "G1");
  Line("m0001", "5");          // the purchase price, 1.00
  Line("M0002", "7", "3.25");  // a price of the operator's
  const int bells = sc_.bells();
  sc_.Key(F(10));
  EXPECT_EQ(sc_.bells(), bells);
  EXPECT_TRUE(CursorAt(4, 30)) << sc_.Dump();
  EXPECT_EQ(sc_.At(4, 30, 6), "      ");  // the blank header for the next order
  LeaveAndCheck();

  EXPECT_EQ(sc_.data().Find("STOCK", "CODE", "M0001").Number("QTYOO"), 5);
  EXPECT_EQ(sc_.data().Find("STOCK", "CODE", "M0002").Number("QTYOO"), 7);
  EXPECT_EQ(sc_.data().Find("STOCK", "CODE", "M0003").Number("QTYOO"), 0);
  EXPECT_THAT(LinesOf("G1"), ElementsAre("M0001 5 1 0", "M0002 7 3.25 0"));
  const Record h = sc_.data().Find("ORHEAD", "ORDNO", "G1");
  EXPECT_EQ(h.Text("ORDSUP"), "MANY");
  EXPECT_EQ(h.Number("UNITSORD"), 12);
  EXPECT_EQ(h.Number("UNITSDEL"), 0);
  EXPECT_EQ(h.recno, 2u);  // appended after its lines
  EXPECT_THAT(sc_.data().ReadWithDbfread("ORHEAD"),
              ::testing::Contains("G1|MANY|2024-03-07|False|12|0"));
  EXPECT_THAT(sc_.data().ReadWithDbfread("ORTRAN"),
              ::testing::IsSupersetOf({"G1|M0001|1.0|5|0", "G1|M0002|3.25|7|0"}));
  EXPECT_THAT(sc_.data().ReadWithDbfread("STOCK"),
              ::testing::Contains("M0002|Item 2||MANY|2.0|3.0|0|7"));
}

TEST_F(OrderTest, HeaderChecks) {
  const int bells = sc_.bells();
  sc_.Enter("NOSUCH");
  EXPECT_EQ(sc_.Row(24), Centred("REFERENCE NOT ON DATABASE"));
  EXPECT_TRUE(CursorAt(4, 30));
  sc_.Enter("MANY");
  EXPECT_EQ(sc_.At(4, 38, 30), Padded("Many Parts", 30));
  sc_.Key(kEnter);
  // An existing number (another supplier's order) is refused; the new
  // order's header keeps what was entered.
  sc_.Enter("ORD00001");
  EXPECT_EQ(sc_.Row(24), Centred("Record already on database order header"));
  EXPECT_EQ(sc_.bells() - bells, 2);
  EXPECT_TRUE(CursorAt(6, 30));
  sc_.Enter("ord00001");  // numbers compare exactly: another number
  ASSERT_EQ(sc_.Row(23), kConfirmBar) << sc_.Dump();
  sc_.Type("Y");
  Line("M0004", "3");
  sc_.Key(F(10));
  LeaveAndCheck();
  const Record h = sc_.data().Find("ORHEAD", "ORDNO", "ord00001");
  EXPECT_EQ(h.Text("ORDSUP"), "MANY");
  EXPECT_EQ(h.Number("UNITSORD"), 3);
  EXPECT_EQ(h.fields.at("ORDDATE").date().ymd, 20240307);
  EXPECT_EQ(sc_.data().Find("ORHEAD", "ORDNO", "ORD00001").Text("ORDSUP"), "ABC");
}

// A refused supplier or code shows no name or description: not that of the
// supplier or item looked up before it.
TEST_F(OrderTest, RefusedEntriesShowNoStaleNames) {
  sc_.Enter("ABC");
  ASSERT_EQ(sc_.At(4, 38, 30), Padded("Abacus Supplies", 30));
  sc_.Key(kUp);  // back from the date to the supplier
  ASSERT_TRUE(CursorAt(4, 30)) << sc_.Dump();
  struct Case {
    const char* typed;
    const char* message;
  };
  for (const Case& c : {Case{"NOSUCH", "REFERENCE NOT ON DATABASE"},
                        Case{"OLDCO", "RECORD is marked for DELETION"}}) {
    SCOPED_TRACE(c.typed);
    sc_.Enter(c.typed);
    EXPECT_EQ(sc_.Row(24), Centred(c.message)) << sc_.Dump();
    EXPECT_EQ(sc_.At(4, 38, 30), std::string(30, ' '));
    sc_.Enter("ABC");  // the supplier's name again
    ASSERT_EQ(sc_.At(4, 38, 30), Padded("Abacus Supplies", 30));
    sc_.Key(kUp);
  }
  sc_.Key(kEnter);
  sc_.Key(kEnter);
  sc_.Enter("N8");
  sc_.Type("Y");
  // Another supplier's item: accepted at the code, its description shown,
  // refused at the quantity; then codes that are refused.
  for (const Case& c : {Case{"ZZZZY", "REFERENCE NOT ON DATABASE"},
                        Case{"XY789", "RECORD is marked for DELETION"}}) {
    SCOPED_TRACE(c.typed);
    sc_.Enter("CD456");
    ASSERT_EQ(sc_.At(10, 13, 30), Padded("Gadget", 30)) << sc_.Dump();
    ASSERT_TRUE(CursorAt(10, 5)) << sc_.Dump();
    sc_.Messages();
    sc_.Enter(c.typed);
    EXPECT_THAT(sc_.Messages(), Contains(c.message));
    EXPECT_EQ(sc_.At(10, 13, 30), std::string(30, ' ')) << sc_.Dump();
    EXPECT_TRUE(CursorAt(10, 5));
  }
  sc_.Key(F(9));
  LeaveAndCheck();
}

// A supplier or stock line marked for deletion takes no new order: the
// mark says that no order names it.
TEST_F(OrderTest, MarkedSupplierAndStockLineAreRefused) {
  sc_.Enter("OLDCO");
  EXPECT_EQ(sc_.Row(24), Centred("RECORD is marked for DELETION"));
  EXPECT_TRUE(CursorAt(4, 30));
  Header("SMITH", "X1");
  sc_.Messages();
  sc_.Enter("XY789");
  EXPECT_THAT(sc_.Messages(), Contains("RECORD is marked for DELETION"));
  EXPECT_TRUE(CursorAt(10, 5));
  Line("ZZ999", "2");
  sc_.Key(F(10));
  LeaveAndCheck();
  EXPECT_THAT(LinesOf("X1"), ElementsAre("ZZ999 2 3 0"));
}

TEST_F(OrderTest, ConfirmationPaths) {
  sc_.Enter("ABC");
  sc_.Key(kEnter);
  sc_.Enter("N1");
  sc_.Type("N");  // back to the order number
  EXPECT_TRUE(CursorAt(6, 30)) << sc_.Dump();
  sc_.Key(kEnter);
  ASSERT_EQ(sc_.Row(23), kConfirmBar);
  sc_.Key(kEsc);  // as No
  EXPECT_TRUE(CursorAt(6, 30));
  sc_.Key(kEnter);
  sc_.Type("R");  // back to the supplier, the values still shown
  EXPECT_TRUE(CursorAt(4, 30));
  EXPECT_EQ(sc_.At(4, 30, 6), "ABC   ");
  EXPECT_EQ(sc_.At(6, 30, 8), "N1      ");
  // Up from the date goes back to the supplier; Esc there leaves, writing nothing.
  const std::string before = AllTables();
  sc_.Key(kEnter);
  EXPECT_TRUE(CursorAt(5, 30));
  sc_.Key(kUp);
  EXPECT_TRUE(CursorAt(4, 30));
  LeaveAndCheck();
  EXPECT_EQ(AllTables(), before);
}

// A new order needs a number and a date: each is refused empty at its field
// (also when the skip key passed over the date). An order stored without a
// number by an earlier version is still found by D with an empty number.
TEST(OrderHeader, ANewOrderNeedsANumberAndADate) {
  Fixture f = OrderFixture();
  f.orders.push_back({"", "MANY", 20240301, false, 3, 0});
  f.lines.push_back({"", "M0001", 1, 3, 0});
  for (StockLine& l : f.stock) {
    if (l.code == "M0001") l.qtyoo = 3;
  }
  Scenario sc(f);
  sc.Start();
  sc.Type("C");
  const auto cursor_at = [&](int row, int col) {
    return sc.Cursor().visible && sc.Cursor().row == row && sc.Cursor().col == col;
  };
  // The skip key from the supplier: on to the date, which takes today's.
  sc.Type("MANY");
  sc.Key(F(2));
  EXPECT_TRUE(cursor_at(5, 30)) << sc.Dump();
  EXPECT_EQ(sc.At(5, 30, 8), "03/07/24");
  // The date emptied is refused there.
  for (int i = 0; i < 8; ++i) sc.Key(kDel);
  const int bells = sc.bells();
  sc.Key(kEnter);
  EXPECT_EQ(sc.Row(24), Centred("An order date must be entered")) << sc.Dump();
  EXPECT_TRUE(cursor_at(5, 30));
  EXPECT_EQ(sc.At(5, 30, 8), "03/07/24");
  sc.Key(kEnter);
  // An empty number is refused there (it would find the old order's).
  sc.Key(kEnter);
  EXPECT_EQ(sc.Row(24), Centred("An order number must be entered")) << sc.Dump();
  EXPECT_TRUE(cursor_at(6, 30));
  EXPECT_EQ(sc.bells() - bells, 2);
  sc.Type("   ");
  sc.Key(F(2));
  EXPECT_EQ(sc.Row(24), Centred("An order number must be entered")) << sc.Dump();
  sc.Enter("N7");
  ASSERT_EQ(sc.Row(23), kConfirmBar) << sc.Dump();
  sc.Type("Y");
  sc.Enter("M0002");
  sc.Enter("2");
  sc.Key(kEnter);
  sc.Key(F(10));
  sc.Key(kEsc);
  const Record h = sc.data().Find("ORHEAD", "ORDNO", "N7");
  EXPECT_EQ(h.fields.at("ORDDATE").date().ymd, 20240307);
  // D still finds the order without a number.
  sc.Type("D");
  sc.Key(kEnter);
  ASSERT_EQ(sc.Row(23), kConfirmBar) << sc.Dump();
  EXPECT_EQ(sc.At(5, 30, 6), "MANY  ");
  sc.Type("Y");
  EXPECT_EQ(sc.At(9, 4, 5), "M0001") << sc.Dump();
  sc.Key(F(9));
  sc.Key(kEsc);
  EXPECT_THAT(sc.data().Check(), IsEmpty());
}

// The skip key would pass over the order number and its check.
TEST_F(OrderTest, SkipKeyInTheHeaderStillAsksForTheOrderNumber) {
  sc_.Type("ABC");
  sc_.Key(F(2));  // past the date, which is then asked for first
  EXPECT_TRUE(CursorAt(5, 30)) << sc_.Dump();
  sc_.Key(F(2));
  EXPECT_TRUE(CursorAt(6, 30)) << sc_.Dump();
  sc_.Type("ORD00001");
  sc_.Key(F(2));
  EXPECT_EQ(sc_.Row(24), Centred("Record already on database order header"));
  EXPECT_TRUE(CursorAt(6, 30));
  sc_.Type("N5");
  sc_.Key(F(2));
  EXPECT_EQ(sc_.Row(23), kConfirmBar) << sc_.Dump();
}

TEST_F(OrderTest, DateIsTodayEachTimeAndTheOrderListGivesOnlyADate) {
  sc_.Enter("ABC");
  EXPECT_EQ(sc_.At(5, 30, 8), "03/07/24");
  sc_.Enter("01/02/24");
  sc_.Key(kUp);  // back from the order number: today again
  EXPECT_TRUE(CursorAt(5, 30));
  EXPECT_EQ(sc_.At(5, 30, 8), "03/07/24");
  EXPECT_EQ(sc_.Row(23), Centred("Press F3 for a list of orders against this supplier"));
  sc_.Key(F(3));  // ABC's orders: ORD00001 of 03/01/24
  EXPECT_EQ(sc_.At(11, 60, 17), "ORD00001 03/01/24");
  EXPECT_EQ(sc_.At(12, 60, 17), std::string(17, ' '));
  sc_.Key(kEsc);  // nothing changes
  EXPECT_EQ(sc_.At(5, 30, 8), "03/07/24");
  sc_.Key(F(3));
  sc_.Key(kEnter);
  EXPECT_TRUE(CursorAt(6, 30)) << sc_.Dump();
  EXPECT_EQ(sc_.At(5, 30, 8), "03/01/24");
  EXPECT_EQ(sc_.At(6, 30, 8), "        ");
  sc_.Enter("N2");
  sc_.Type("Y");
  sc_.Key(F(10));  // no lines: a header of 0 units
  LeaveAndCheck();
  const Record h = sc_.data().Find("ORHEAD", "ORDNO", "N2");
  EXPECT_EQ(h.Text("ORDSUP"), "ABC");
  EXPECT_EQ(h.fields.at("ORDDATE").date().ymd, 20240301);
  EXPECT_EQ(h.Number("UNITSORD"), 0);
  EXPECT_EQ(h.Number("UNITSDEL"), 0);
  EXPECT_EQ(h.fields.at("ORDSTATUS"), engine::Value(false));
  EXPECT_THAT(LinesOf("N2"), IsEmpty());
}

TEST_F(OrderTest, SupplierAndStockListsStartAtTheTypedText) {
  sc_.Type("s");
  sc_.Key(F(3));
  EXPECT_EQ(sc_.At(11, 39, 8), "SMITH   ") << sc_.Dump();
  EXPECT_EQ(sc_.At(12, 39, 8), "SOFT1   ");
  sc_.Key(kDown);
  sc_.Key(kEnter);
  EXPECT_EQ(sc_.At(4, 30, 6), "SOFT1 ");
  EXPECT_EQ(sc_.At(4, 38, 30), Padded("Soft Option", 30));
  EXPECT_TRUE(CursorAt(5, 30));
  sc_.Key(kUp);
  sc_.Enter("ABC");
  sc_.Key(kEnter);
  sc_.Enter("N3");
  sc_.Type("Y");
  // ABC's items only (CD456 is BRAVO's).
  sc_.Key(F(3));
  EXPECT_EQ(sc_.At(11, 39, 14), "AA100   Widget") << sc_.Dump();
  EXPECT_EQ(sc_.At(12, 39, 14), std::string(14, ' '));
  sc_.Key(kEnter);
  EXPECT_EQ(sc_.At(10, 5, 5), "AA100");
  EXPECT_EQ(sc_.At(10, 13, 6), "Widget");
  EXPECT_TRUE(CursorAt(10, 47)) << sc_.Dump();
}

TEST_F(OrderTest, LineChecks) {
  Header("ABC", "N4");
  const int bells = sc_.bells();
  sc_.Messages();
  // The code's errors stand for the delay, then the line's help is back.
  sc_.Enter("ZZZZZ");
  EXPECT_THAT(sc_.Messages(), Contains("REFERENCE NOT ON DATABASE"));
  EXPECT_TRUE(CursorAt(10, 5));
  // Another supplier's item passes the code and is refused at the quantity.
  sc_.Enter("cd456");
  EXPECT_THAT(sc_.Messages(),
              Contains("The preferred supplier for this code is different to the header"));
  EXPECT_TRUE(CursorAt(10, 5)) << sc_.Dump();
  sc_.Enter("aa100");
  EXPECT_TRUE(CursorAt(10, 47));
  sc_.Enter("0");
  EXPECT_EQ(sc_.Row(24), Centred("Entry must be greater than zero"));
  sc_.Enter("2");
  EXPECT_EQ(sc_.At(10, 58, 8), "    2.50");  // the purchase price
  sc_.Enter("-1");
  EXPECT_EQ(sc_.Row(24), Centred("Entry must be greater than, or equal to, zero"));
  EXPECT_TRUE(CursorAt(10, 58));
  sc_.Enter("3");
  EXPECT_EQ(sc_.At(10, 69, 9), "     6.00");
  EXPECT_EQ(sc_.bells() - bells, 4);
  // The same code on a second line is refused (the message goes by itself,
  // the line's help comes back); F10 then drops the refused code.
  sc_.Enter("AA100");
  EXPECT_TRUE(CursorAt(11, 5));
  EXPECT_THAT(sc_.Messages(),
              Contains("Stock code already exists for this supplier in this order"));
  EXPECT_EQ(sc_.bells() - bells, 5);
  EXPECT_EQ(sc_.Row(24),
            Centred("F9 Quit Order   F10 Accept Order   F7 Insert a Line   F8 Delete a Line"));
  sc_.Key(F(10));
  LeaveAndCheck();
  EXPECT_THAT(LinesOf("N4"), ElementsAre("AA100 2 3 0"));
  EXPECT_EQ(sc_.data().Find("STOCK", "CODE", "AA100").Number("QTYOO"), 22);
}

// An earlier line may not take the code of a later one either: the order
// would hold two lines with the same key.
TEST_F(OrderTest, AnEarlierLineCannotTakeALaterLinesCode) {
  Header("MANY", "D1");
  Line("M0001", "1");
  Line("M0002", "2");
  sc_.Keys({kUp, kUp});
  ASSERT_TRUE(CursorAt(10, 5));
  sc_.Messages();
  sc_.Enter("M0002");
  EXPECT_THAT(sc_.Messages(),
              Contains("Stock code already exists for this supplier in this order"));
  EXPECT_TRUE(CursorAt(10, 5));
  sc_.Key(F(10));
  LeaveAndCheck();
  EXPECT_THAT(LinesOf("D1"), ElementsAre("M0001 1 1 0", "M0002 2 2 0"));
}

TEST_F(OrderTest, QuitWritesNothing) {
  const std::string before = AllTables();
  Header("MANY", "Q1");
  Lines(1, 3);
  sc_.Key(F(9));
  EXPECT_TRUE(CursorAt(4, 30)) << sc_.Dump();
  LeaveAndCheck();
  EXPECT_EQ(AllTables(), before);
  // The grid's keys have their earlier bindings again: F10 chooses at the menu.
  sc_.Key(F(10));
  EXPECT_NE(sc_.Row(0).find("Supplier Maintenance"), std::string::npos) << sc_.Dump();
}

// Editing a stock line's notes leaves F10 as a temporary hot key; a field
// of the grid left backwards must not take the grid's own F10 away with it.
TEST(OrderAfterStock, F10AcceptsAfterAFieldIsLeftBackwards) {
  Scenario sc(OrderFixture());
  sc.Start();
  sc.Type("B");
  sc.Enter("AA100");
  sc.Type("A");
  sc.Key(kEnter);
  sc.Key(F(10));  // the memo, ended with F10
  sc.Key(kEsc);   // the supplier reference left backwards
  sc.Key(kEsc);
  sc.Key(kEsc);
  sc.Key(kEsc);
  ASSERT_NE(sc.Row(2).find("MAIN MENU"), std::string::npos) << sc.Dump();
  sc.Type("C");
  sc.Enter("ABC");
  sc.Key(kEnter);
  sc.Enter("F1");
  sc.Type("Y");
  sc.Enter("AA100");
  sc.Key(kEsc);  // back from the quantity to the code
  sc.Key(F(10));
  EXPECT_EQ(sc.Cursor().row, 4) << sc.Dump();
  sc.Key(kEsc);
  EXPECT_EQ(sc.data().Find("ORHEAD", "ORDNO", "F1").Number("UNITSORD"), 0);
}

// The skip key must not let another supplier's item onto the order.
TEST_F(OrderTest, SkipKeyInTheCodeStillChecksTheSupplier) {
  Header("ABC", "S1");
  sc_.Messages();
  sc_.Type("CD456");
  sc_.Key(F(2));
  EXPECT_THAT(sc_.Messages(),
              Contains("The preferred supplier for this code is different to the header"));
  EXPECT_TRUE(CursorAt(10, 5));
  sc_.Type("AA100");
  sc_.Key(F(2));  // ends the line with quantity and price as they stand
  EXPECT_TRUE(CursorAt(11, 5)) << sc_.Dump();
  sc_.Key(F(10));
  LeaveAndCheck();
  EXPECT_THAT(LinesOf("S1"), ElementsAre("AA100 0 0 0"));
}

// The grid's keys and their conditions, on supplier MANY's items: each case
// enters `filled` lines (M0001 ...), presses its keys, and then compares the
// codes on rows 10-19 ("-" for a blank row, numbers for M00nn), the cursor's
// row, and the lines an F10 then posts, in order.
struct Step {
  int key = 0;
  std::string text;
};
Step K(int k) { return Step{k, ""}; }
Step T(std::string t) { return Step{0, std::move(t)}; }

struct GridCase {
  const char* name;
  int filled;
  std::vector<Step> keys;
  const char* rows;
  int cursor_row;
  const char* posted;
  bool accept = true;   // press F10 after the keys
  bool written = true;  // an order G9 is on file afterwards
};

std::string ShownCodes(Scenario& sc) {
  std::string out;
  for (int r = 10; r <= 19; ++r) {
    const std::string code = engine::TrimRightCopy(sc.At(r, 5, 5));
    if (!out.empty()) out += " ";
    out += code.empty() ? "-" : code[0] == 'M' ? std::to_string(std::stoi(code.substr(1))) : code;
  }
  return out;
}

void RunGridCases(std::span<const GridCase> cases);

TEST(OrderGrid, KeyConditions) {
  const GridCase cases[] = {
      {"an empty grid: Down, PgDn and insert do nothing",
       0,
       {K(kDown), K(kPgDn), K(F(7)), K(kUp)},
       "- - - - - - - - - -",
       10,
       ""},
      {"after three lines the slot is entry 4; Up, Up, Down",
       3,
       {K(kUp), K(kUp), K(kDown)},
       "1 2 3 - - - - - - -",
       12,
       "1 2 3"},
      {"Down stops at the empty slot", 2, {K(kDown), K(kDown)}, "1 2 - - - - - - - -", 12, "1 2"},
      {"12 lines: the window shows 4-13 with the slot at 13",
       12,
       {},
       "4 5 6 7 8 9 10 11 12 -",
       19,
       "1 2 3 4 5 6 7 8 9 10 11 12"},
      {"12 lines: PgUp to the first page, PgDn scrolls three and goes to entry 4",
       12,
       {K(kPgUp), K(kPgDn)},
       "4 5 6 7 8 9 10 11 12 -",
       10,
       "1 2 3 4 5 6 7 8 9 10 11 12"},
      {"12 lines: PgUp, PgDn, PgUp is the first page again",
       12,
       {K(kPgUp), K(kPgDn), K(kPgUp)},
       "1 2 3 4 5 6 7 8 9 10",
       10,
       "1 2 3 4 5 6 7 8 9 10 11 12"},
      {"PgDn on the first page without an entry below does nothing",
       9,
       {K(kPgDn)},
       "1 2 3 4 5 6 7 8 9 -",
       19,
       "1 2 3 4 5 6 7 8 9"},
      {"F5 goes to the first visible entry",
       12,
       {K(F(5))},
       "4 5 6 7 8 9 10 11 12 -",
       10,
       "1 2 3 4 5 6 7 8 9 10 11 12"},
      {"F6 goes to the last reachable entry, the slot",
       12,
       {K(F(5)), K(F(6))},
       "4 5 6 7 8 9 10 11 12 -",
       19,
       "1 2 3 4 5 6 7 8 9 10 11 12"},
      {"F6 from the first page goes to its last entry",
       12,
       {K(kPgUp), K(F(6))},
       "1 2 3 4 5 6 7 8 9 10",
       19,
       "1 2 3 4 5 6 7 8 9 10 11 12"},
      {"Up at the top of the window scrolls back one entry",
       12,
       {K(F(5)), K(kUp)},
       "3 4 5 6 7 8 9 10 11 12",
       10,
       "1 2 3 4 5 6 7 8 9 10 11 12"},
      {"20 lines: no slot, the cursor stays on 20, insert does nothing",
       20,
       {K(kDown), K(kEnter), K(kEnter), K(kEnter), K(F(7))},
       "11 12 13 14 15 16 17 18 19 20",
       19,
       "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20"},
      {"insert on 3 of 5 opens a blank entry there",
       5,
       {K(kUp), K(kUp), K(kUp), K(F(7))},
       "1 2 - 3 4 5 - - - -",
       12,
       "1 2 3 4 5"},
      {"insert on 3 of 5, then Esc before a code: the entry goes again",
       5,
       {K(kUp), K(kUp), K(kUp), K(F(7)), K(kEsc)},
       "1 2 3 4 5 - - - - -",
       12,
       "1 2 3 4 5"},
      {"insert on 3 of 5 and fill it",
       5,
       {K(kUp), K(kUp), K(kUp), K(F(7)), T("M0009\r1\r\r")},
       "1 2 9 3 4 5 - - - -",
       13,
       "1 2 9 3 4 5"},
      {"insert on the empty slot does nothing", 2, {K(F(7))}, "1 2 - - - - - - - -", 12, "1 2"},
      {"deleting the only line leaves the slot at entry 1",
       1,
       {K(kUp), K(F(8))},
       "- - - - - - - - - -",
       10,
       ""},
      {"deleting entry 2 of 3 moves the rest up",
       3,
       {K(kUp), K(kUp), K(F(8))},
       "1 3 - - - - - - - -",
       11,
       "1 3"},
      {"a grid key in the middle of a field drops what was typed",
       2,
       {K(kUp), K(kUp), T("M0009"), K(kDown)},
       "1 2 - - - - - - - -",
       11,
       "1 2"},
      {"accept in the quantity, then Esc in the code: accepted, the quantity dropped",
       1,
       {T("M0005\r7"), K(F(10)), K(kEsc)},
       "",
       4,
       "1 5",
       false,
       true},
      {"F9 in the price steps back a field at a time; from the code it quits",
       2,
       {T("M0005\r7\r"), K(F(9)), K(F(9)), K(F(9))},
       "",
       4,
       "",
       false,
       false},
  };
  RunGridCases(cases);
}

// A grid key pressed in the quantity or price steps back one field; when
// the operator then completes the line, the key does nothing more: the
// line is kept and the cursor goes on to the next one, as after Enter.
TEST(OrderGrid, AGridKeyBeforeTheLineIsCompletedDoesNothingLater) {
  const GridCase cases[] = {
      {"F9 in the price, then the line completed: not quit",
       1,
       {T("M0005\r7\r"), K(F(9)), T("\r\r")},
       "1 5 - - - - - - - -",
       12,
       "1 5"},
      {"F10 in the price, then the line completed: not yet accepted",
       1,
       {T("M0005\r7\r"), K(F(10)), T("\r\r"), T("M0006\r2\r\r")},
       "1 5 6 - - - - - - -",
       13,
       "1 5 6"},
      {"F8 in the quantity, then the line completed: not deleted",
       1,
       {T("M0005\r7"), K(F(8)), T("\r7\r\r")},
       "1 5 - - - - - - - -",
       12,
       "1 5"},
      {"Up in the price, then the line completed: on to the next line",
       2,
       {T("M0005\r7\r"), K(kUp), T("\r\r")},
       "1 2 5 - - - - - - -",
       13,
       "1 2 5"},
      {"F9 in the price, then Esc out of the code: the order is quit",
       1,
       {T("M0005\r7\r"), K(F(9)), K(kEsc), K(kEsc)},
       "",
       4,
       "",
       false,
       false},
  };
  RunGridCases(cases);
}

void RunGridCases(std::span<const GridCase> cases) {
  for (const GridCase& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario sc(OrderFixture());
    sc.Start();
    sc.Type("C");
    sc.Enter("MANY");
    sc.Key(kEnter);
    sc.Enter("G9");
    sc.Type("Y");
    for (int i = 1; i <= c.filled; ++i) {
      sc.Enter(M(i));
      sc.Enter("1");
      sc.Key(kEnter);
    }
    for (const Step& s : c.keys) {
      if (s.key != 0) {
        sc.Key(s.key);
      } else {
        sc.Type(s.text);
      }
    }
    if (c.rows[0] != '\0') {
      EXPECT_EQ(ShownCodes(sc), c.rows) << sc.Dump();
    }
    EXPECT_EQ(sc.Cursor().row, c.cursor_row) << sc.Dump();
    if (c.accept) sc.Key(F(10));
    ASSERT_EQ(sc.Cursor().row, 4) << sc.Dump();  // back at an empty header
    sc.Key(kEsc);
    std::string posted;
    bool written = false;
    for (const Record& r : sc.data().Read("ORHEAD")) written = written || r.Text("ORDNO") == "G9";
    for (const Record& r : sc.data().Read("ORTRAN")) {
      if (r.Text("TORDNO") != "G9") continue;
      if (!posted.empty()) posted += " ";
      posted += std::to_string(std::stoi(r.Text("TORDCODE").substr(1)));
    }
    EXPECT_EQ(posted, c.posted);
    EXPECT_EQ(written, c.written);
    EXPECT_THAT(sc.data().Check(), IsEmpty());
  }
}

// The F3 lists of a supplier's stock lines and of its orders show that
// supplier's records only, in code and in number order, page by page; a
// supplier whose reference begins another's (MAN, MANY) keeps its own, and
// one with none gets "End of List".
TEST(OrderLists, TheSuppliersStockLinesAndOrdersInTheirOrder) {
  Fixture f = OrderFixture();
  f.suppliers.push_back({"MAN", "Man Parts", "1 Road", "", "", "", "Hardware", 0});
  f.suppliers.push_back({"NONE", "No Parts", "2 Road", "", "", "", "Hardware", 0});
  // MAN's codes fall between MANY's in code order, its numbers between MANY's.
  f.stock.push_back({"M001A", "Man 1", "", "MAN", 1, 2, 0, 0});
  f.stock.push_back({"M002A", "Man 2", "", "MAN", 1, 2, 0, 0});
  for (const char* n : {"N01", "N03", "N05"}) f.orders.push_back({n, "MANY", 20240302});
  for (const char* n : {"N02", "N04"}) f.orders.push_back({n, "MAN", 20240303});
  Scenario sc(f);
  sc.Start();
  sc.Type("C");
  // The list rows as one text: the first `width` columns from `col`, blanks dropped.
  auto shown = [&sc](int col, int width) {
    std::string out;
    for (int row = 11; row <= 21; ++row) {
      std::string cell = sc.At(row, col, width);
      cell.erase(cell.find_last_not_of(' ') + 1);
      if (cell.empty()) continue;
      out += (out.empty() ? "" : " ") + cell;
    }
    return out;
  };
  auto codes = [&](int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += (out.empty() ? "" : " ") + M(i);
    return out;
  };
  const std::string end_of_list = Centred("End of List");

  // The orders, from the date field: from the top, and from the number
  // entered before going back to the date (after the number's own search).
  sc.Enter("MANY");
  sc.Key(F(3));
  EXPECT_EQ(shown(60, 8), "N01 N03 N05") << sc.Dump();
  EXPECT_EQ(sc.At(11, 69, 8), "03/02/24");
  sc.Key(kEsc);
  sc.Key(kEnter);
  sc.Enter("N02X");
  sc.Type("N");  // back at the number
  sc.Key(kUp);
  sc.Key(F(3));
  EXPECT_EQ(shown(60, 8), "N03 N05") << sc.Dump();
  sc.Key(kEsc);
  sc.Key(kUp);
  sc.Enter("NONE");
  sc.Key(F(3));
  EXPECT_EQ(sc.Row(24), end_of_list) << sc.Dump();
  sc.Key(kEnter);
  sc.Key(kUp);

  struct Case {
    const char* supplier;
    const char* typed;                               // in the code field before F3
    std::vector<std::pair<int, std::string>> pages;  // key, then the list
  };
  const Case kCases[] = {
      {"MANY",
       "",
       {{0, codes(1, 11)},
        {kPgDn, codes(12, 22)},
        {kPgDn, codes(12, 22)},
        {kPgUp, codes(1, 11)},
        {kPgUp, codes(1, 11)}}},
      {"MANY", "M0015", {{0, codes(15, 22)}}},
      {"MAN", "", {{0, "M001A M002A"}}},
      {"NONE", "", {}},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.supplier) + " from '" + c.typed + "'");
    ASSERT_TRUE(sc.Cursor().row == 4) << sc.Dump();
    sc.Enter(c.supplier);
    sc.Key(kEnter);
    sc.Enter("L" + std::to_string(++n));
    sc.Type("Y");
    sc.Type(c.typed);
    sc.Key(F(3));
    if (c.pages.empty()) {
      EXPECT_EQ(sc.Row(24), end_of_list) << sc.Dump();
    }
    for (const auto& [key, list] : c.pages) {
      if (key != 0) sc.Key(key);
      EXPECT_EQ(shown(39, 5), list) << sc.Dump();
    }
    if (!c.pages.empty()) sc.Key(kEsc);
    sc.Key(F(9));
  }
  sc.Key(kEsc);
  EXPECT_THAT(sc.data().Check(), IsEmpty());
}

// A table of the order modules that cannot be opened ends the module from
// its start-up: the message and "End Program", then the main menu with
// every table closed again.
TEST(GridModuleStartTest, AMissingLineTableEndsTheModuleAtTheMainMenu) {
  for (const char* module : {"C", "D"}) {
    SCOPED_TRACE(module);
    Scenario sc;
    std::filesystem::remove(sc.data().path() + "/ORTRAN.DBF");
    sc.Start();
    sc.Type(module);
    EXPECT_EQ(sc.Row(24), Centred("File ORTRAN not found on disk")) << sc.Dump();
    EXPECT_NE(sc.Row(23).find("End Program"), std::string::npos) << sc.Dump();
    sc.Key(kEnter);
    EXPECT_NE(sc.Row(2).find("MAIN MENU"), std::string::npos) << sc.Dump();
    EXPECT_THAT(sc.OpenTables(), IsEmpty());
    sc.EndProgram();
  }
}

}  // namespace
}  // namespace vm::scenarios

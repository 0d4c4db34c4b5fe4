// Delivery recording, driven through the whole program: main menu D, the
// order number with its list, the lines in the grid with their checks, and
// what an accepted delivery writes to STOCK, ORTRAN, ORHEAD and SUPP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../common/padded.h"
#include "harness.h"

namespace vm::scenarios {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;
using namespace console::key;

using vm::testing::Padded;

// The sample data and: order DEL1 of ABC with lines AA100 (10 ordered at
// 2.50, none delivered) and AB200 (5 ordered at 4.00, 2 delivered); AB200's
// preferred supplier has since become BRAVO. EMPTY1 of ABC has no lines;
// DONE1 of ABC is complete; ZERO1 of SMITH has one line of quantity 0.
Fixture DeliveryFixture() {
  Fixture f = SampleFixture();
  f.stock[0].qtyoo = 30;  // AA100: 20 on ORD00001, 10 on DEL1
  f.stock.push_back({"AB200", "Bracket", "", "BRAVO", 4.00, 6.00, 1, 3});
  f.orders.push_back({"DEL1", "ABC", 20240305, false, 15, 2});
  f.orders.push_back({"EMPTY1", "ABC", 20240306, false, 0, 0});
  f.orders.push_back({"DONE1", "ABC", 20240304, true, 4, 4});
  f.orders.push_back({"ZERO1", "SMITH", 20240302, false, 0, 0});
  f.lines.push_back({"DEL1", "AB200", 4.00, 5, 2});
  f.lines.push_back({"DEL1", "AA100", 2.50, 10, 0});
  f.lines.push_back({"DONE1", "AA100", 2.50, 4, 4});
  f.lines.push_back({"ZERO1", "ZZ999", 3.00, 0, 0});
  return f;
}

const std::string kConfirmBar = Padded(std::string(30, ' ') + "Yes  No  Re-enter", 80);

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override { Begin(DeliveryFixture()); }
  void Begin(const Fixture& f) {
    sc_ = std::make_unique<Scenario>(f);
    sc_->Start();
    sc_->Type("D");
    ASSERT_TRUE(CursorAt(4, 30)) << sc_->Dump();
  }
  Scenario& sc() { return *sc_; }
  bool CursorAt(int row, int col) const {
    const console::CursorState c = sc_->Cursor();
    return c.visible && c.row == row && c.col == col;
  }
  // The order number and "Yes": the lines are in the grid.
  void Open(const std::string& ordno) {
    sc().Enter(ordno);
    ASSERT_EQ(sc().Row(23), kConfirmBar) << sc().Dump();
    sc().Type("Y");
    ASSERT_TRUE(CursorAt(9, 69)) << sc().Dump();
  }
  void LeaveAndCheck() {
    sc().Key(kEsc);
    ASSERT_NE(sc().Row(2).find("MAIN MENU"), std::string::npos) << sc().Dump();
    EXPECT_THAT(sc().OpenTables(), IsEmpty());
    EXPECT_THAT(sc().data().Check(), IsEmpty());
  }
  std::string AllTables() {
    std::string all;
    for (const char* t : {"SUPP", "ORHEAD", "STOCK", "ORTRAN"}) {
      for (const std::string& l : sc().data().ReadWithDbfread(t))
        all += std::string(t) + ":" + l + "\n";
    }
    return all;
  }
  double Stock(const std::string& code, const char* field) {
    return sc().data().Find("STOCK", "CODE", code).Number(field);
  }
  double Delivered(const std::string& ordno, const std::string& code) {
    for (const Record& r : sc().data().Read("ORTRAN")) {
      if (r.Text("TORDNO") == ordno && r.Text("TORDCODE") == code) return r.Number("TORDQTYDEL");
    }
    ADD_FAILURE() << "no line " << ordno << " " << code;
    return -1;
  }
  Record Header(const std::string& ordno) { return sc().data().Find("ORHEAD", "ORDNO", ordno); }
  bool Complete(const std::string& ordno) { return Header(ordno).fields.at("ORDSTATUS").logical(); }

  std::unique_ptr<Scenario> sc_;
};

TEST_F(DeliveryTest, HeaderScreenAndTheOrdersLinesInCodeOrder) {
  EXPECT_EQ(sc().Row(0), Padded(" 03/07/24" + std::string(23, ' ') + " RECORD DELIVERIES ", 80));
  EXPECT_EQ(sc().At(4, 14, 13), "│ Order No. │");
  EXPECT_EQ(sc().At(5, 14, 13), "│ Supplier  │");
  EXPECT_EQ(sc().At(6, 14, 13), "│ Date      │");
  EXPECT_EQ(sc().Row(23), Centred("Enter order number or press F3 to list orders"));
  sc().Enter("DEL1");
  // The supplier shows as soon as the order is found.
  EXPECT_EQ(sc().At(5, 30, 38), Padded("ABC", 8) + Padded("Abacus Supplies", 30));
  EXPECT_EQ(sc().At(6, 30, 8), "03/05/24");
  sc().Type("Y");
  EXPECT_EQ(sc().Row(8), " " + std::string("   Code    Description") + std::string(21, ' ') +
                             "Ordered   Outstanding   Delivery    ");
  const std::vector<uint8_t> a = sc().Attrs(8);
  for (int c = 0; c < 80; ++c) EXPECT_EQ(a[c], c >= 1 && c <= 78 ? 0x70 : 0x07) << c;
  struct Shown {
    int row;
    const char *code, *desc, *ordered, *outstanding;
  };
  for (const Shown& l : {Shown{9, "AA100", "Widget", "    10", "    10"},
                         Shown{10, "AB200", "Bracket", "     5", "     3"}}) {
    SCOPED_TRACE(l.code);
    EXPECT_EQ(sc().At(l.row, 0, 45), "    " + std::string(l.code) + "   " + Padded(l.desc, 33));
    EXPECT_EQ(sc().At(l.row, 45, 6), l.ordered);
    EXPECT_EQ(sc().At(l.row, 56, 6), l.outstanding);
    EXPECT_EQ(sc().At(l.row, 69, 6), "     0");
  }
  EXPECT_EQ(sc().RowTrimmed(11), "");
  EXPECT_EQ(sc().Row(23), Centred("Enter quantity for this delivery, F9 to quit, F10 finish"));
  // Without insertion the cursor cannot pass the last line.
  sc().Keys({kDown, kDown, kDown});
  EXPECT_TRUE(CursorAt(10, 69));
}

TEST_F(DeliveryTest, CompletingDeliveryWritesStockLinesHeaderAndSales) {
  Open("DEL1");
  sc().Enter("10");
  EXPECT_EQ(sc().At(9, 56, 6), "     0");  // outstanding after this delivery
  sc().Enter("3");
  sc().Key(F(10));
  EXPECT_TRUE(CursorAt(4, 30)) << sc().Dump();
  EXPECT_EQ(sc().At(5, 30, 6), "      ");
  LeaveAndCheck();

  EXPECT_EQ(Stock("AA100", "QTYIS"), 110);
  EXPECT_EQ(Stock("AA100", "QTYOO"), 20);
  EXPECT_EQ(Stock("AB200", "QTYIS"), 4);
  EXPECT_EQ(Stock("AB200", "QTYOO"), 0);
  EXPECT_EQ(Delivered("DEL1", "AA100"), 10);
  EXPECT_EQ(Delivered("DEL1", "AB200"), 5);
  EXPECT_EQ(Header("DEL1").Number("UNITSDEL"), 15);
  EXPECT_TRUE(Complete("DEL1"));
  // Sales grow by 10 x 2.50 + 3 x 4.00; the supplier record keeps its own
  // reference although the last item looked up belongs to BRAVO.
  const std::vector<std::string> supp = sc().data().ReadWithDbfread("SUPP");
  EXPECT_THAT(supp, Contains("ABC|Abacus Supplies|1 High Street|Northtown|||Hardware|162.5"));
  EXPECT_THAT(supp, Contains("BRAVO|Bravo Tools|2 Low Road||||Software|0.0"));
  EXPECT_THAT(sc().data().ReadWithDbfread("ORHEAD"), Contains("DEL1|ABC|2024-03-05|True|15|15"));
  EXPECT_THAT(sc().data().ReadWithDbfread("ORTRAN"), Contains("DEL1|AB200|4.0|5|5"));
  EXPECT_THAT(sc().data().ReadWithDbfread("STOCK"), Contains("AB200|Bracket||BRAVO|4.0|6.0|4|0"));
  // Other orders are untouched.
  EXPECT_EQ(Header("ORD00001").Number("UNITSDEL"), 0);
}

TEST_F(DeliveryTest, PartDeliveriesAccumulate) {
  Open("DEL1");
  sc().Enter("4");
  sc().Key(kEnter);  // nothing of AB200
  sc().Key(F(10));
  EXPECT_EQ(Header("DEL1").Number("UNITSDEL"), 6);
  EXPECT_FALSE(Complete("DEL1"));
  Open("DEL1");
  EXPECT_EQ(sc().At(9, 56, 6), "     6");
  EXPECT_EQ(sc().At(10, 56, 6), "     3");
  sc().Enter("6");
  sc().Enter("3");
  sc().Key(F(10));
  LeaveAndCheck();
  EXPECT_EQ(Header("DEL1").Number("UNITSDEL"), 15);
  EXPECT_TRUE(Complete("DEL1"));
  EXPECT_EQ(Stock("AA100", "QTYIS"), 110);
  EXPECT_EQ(sc().data().Find("SUPP", "REF", "ABC").Number("SALES"), 162.5);
}

TEST_F(DeliveryTest, QuantityChecks) {
  Open("DEL1");
  sc().Messages();
  sc().Enter("-1");
  EXPECT_THAT(sc().Messages(), Contains("Entry must be greater than, or equal to, zero"));
  EXPECT_TRUE(CursorAt(9, 69));
  sc().Key(kEsc);  // the refused value is not kept
  EXPECT_EQ(sc().At(9, 69, 6), "     0");
  EXPECT_TRUE(CursorAt(9, 69));
  sc().Key(kDown);
  // 5 ordered, 2 delivered before: 12 is cut to the 3 outstanding, which stays.
  sc().Enter("12");
  EXPECT_THAT(sc().Messages(), Contains("Over Delivery"));
  EXPECT_EQ(sc().At(10, 69, 6), "     3");
  EXPECT_TRUE(CursorAt(10, 69));
  sc().Key(kEsc);
  EXPECT_EQ(sc().At(10, 69, 6), "     3");
  sc().Key(F(10));
  LeaveAndCheck();
  EXPECT_EQ(Delivered("DEL1", "AB200"), 5);
  EXPECT_EQ(Delivered("DEL1", "AA100"), 0);
  EXPECT_EQ(Header("DEL1").Number("UNITSDEL"), 5);
}

TEST_F(DeliveryTest, ACompleteOrderTakesNothingMore) {
  Open("DONE1");
  EXPECT_EQ(sc().At(9, 56, 6), "     0");
  sc().Enter("5");
  EXPECT_THAT(sc().Messages(), Contains("Over Delivery"));
  EXPECT_EQ(sc().At(9, 69, 6), "     0");
  sc().Key(kEnter);
  sc().Key(F(10));
  LeaveAndCheck();
  EXPECT_EQ(Delivered("DONE1", "AA100"), 4);
  EXPECT_EQ(Stock("AA100", "QTYIS"), 100);
  EXPECT_TRUE(Complete("DONE1"));
}

TEST_F(DeliveryTest, AnOrderOfNoUnitsIsCompleteAtItsFirstDelivery) {
  Open("ZERO1");
  sc().Key(F(10));
  LeaveAndCheck();
  EXPECT_TRUE(Complete("ZERO1"));
  EXPECT_EQ(sc().data().Find("SUPP", "REF", "SMITH").Number("SALES"), 0);
}

TEST_F(DeliveryTest, RefusalsAndQuitWriteNothing) {
  const std::string before = AllTables();
  const int bells = sc().bells();
  sc().Enter("del1");  // compared exactly, case included
  EXPECT_EQ(sc().Row(24), Centred("Record not found on database order header"));
  EXPECT_EQ(sc().bells() - bells, 1);
  EXPECT_TRUE(CursorAt(4, 30));
  sc().Messages();
  sc().Enter("EMPTY1");
  // The message stands for the standard delay before it goes by itself.
  const double shown = sc().term().Clock();
  sc().Type("Y");
  EXPECT_THAT(sc().Messages(), Contains("No order lines for this order"));
  EXPECT_GE(sc().term().Clock() - shown, 3.0);
  EXPECT_TRUE(CursorAt(4, 30)) << sc().Dump();
  EXPECT_EQ(sc().RowTrimmed(24), "");  // gone by itself
  EXPECT_EQ(sc().At(4, 30, 8), "        ");
  // "No" and "Re-enter" go back to the order number.
  sc().Enter("DEL1");
  sc().Type("N");
  EXPECT_TRUE(CursorAt(4, 30));
  // A number not found then shows nothing of the order found before.
  ASSERT_EQ(sc().At(5, 30, 38), Padded("ABC", 8) + Padded("Abacus Supplies", 30));
  sc().Enter("NOSUCH");
  EXPECT_EQ(sc().Row(24), Centred("Record not found on database order header"));
  EXPECT_EQ(sc().At(5, 30, 38), std::string(38, ' ')) << sc().Dump();
  EXPECT_EQ(sc().At(6, 30, 8), std::string(8, ' '));
  EXPECT_TRUE(CursorAt(4, 30));
  sc().Enter("DEL1");
  sc().Type("N");
  EXPECT_TRUE(CursorAt(4, 30));
  sc().Key(kEnter);
  sc().Type("R");
  EXPECT_TRUE(CursorAt(4, 30));
  sc().Key(kEnter);
  sc().Type("Y");
  sc().Enter("10");
  sc().Enter("3");
  sc().Key(F(9));
  EXPECT_TRUE(CursorAt(4, 30)) << sc().Dump();
  LeaveAndCheck();
  EXPECT_EQ(AllTables(), before);
}

TEST_F(DeliveryTest, AnOrderWhoseSupplierIsMissingIsRefusedAfterYes) {
  Fixture f = DeliveryFixture();
  f.orders.push_back({"GHOST1", "GHOST", 20240301, false, 1, 0});
  f.stock.push_back({"GH001", "Ghost part", "", "GHOST", 1.00, 2.00, 0, 1});
  f.lines.push_back({"GHOST1", "GH001", 1.00, 1, 0});
  Begin(f);
  const std::string before = AllTables();
  sc().Enter("GHOST1");
  EXPECT_EQ(sc().At(5, 30, 38), Padded("GHOST", 8) + std::string(30, ' '));
  sc().Type("Y");
  EXPECT_EQ(sc().Row(24), Centred("Record not found on database SUPP"));
  EXPECT_TRUE(CursorAt(4, 30));
  sc().Key(kEsc);
  EXPECT_EQ(AllTables(), before);
}

TEST_F(DeliveryTest, TheOrderListIsBySupplierUntilANumberIsLookedUp) {
  sc().Key(F(3));
  const char* by_supplier[] = {"DEL1", "DONE1", "EMPTY1", "ORD00001", "ZERO1"};
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(engine::TrimRightCopy(sc().At(11 + i, 60, 8)), by_supplier[i]) << i;
  EXPECT_EQ(sc().At(11, 69, 8), "03/05/24");
  sc().Keys({kDown, kEnter});
  EXPECT_EQ(sc().Row(23), kConfirmBar) << sc().Dump();
  EXPECT_EQ(sc().At(4, 30, 8), "DONE1   ");
  EXPECT_EQ(sc().At(6, 30, 8), "03/04/24");
  sc().Type("N");
  sc().Key(F(3));  // now in number order, from the number entered
  const char* by_number[] = {"DONE1", "EMPTY1", "ORD00001", "ZERO1", ""};
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(engine::TrimRightCopy(sc().At(11 + i, 60, 8)), by_number[i]) << i;
  sc().Key(kEsc);
  EXPECT_TRUE(CursorAt(4, 30));
  LeaveAndCheck();
}

}  // namespace
}  // namespace vm::scenarios

namespace vm::scenarios {
namespace {

// A posting that would take a total past its field is refused at the line
// that raises it, with the total named; the operator stays in the grid and
// F10 then writes what fits. Supplier BIG has sales of 99990.00; its item
// BG001 has 999995 in stock and 10 on order through BIG1 (at 5.00), BG002
// has 999998 on order through BIG2.
TEST(PostingTotals, AreCheckedWhenTheLineIsEntered) {
  Fixture f = SampleFixture();
  f.suppliers.push_back({"BIG", "Big Volumes", "1 Bulk Road", "", "", "", "Hardware", 99990.00});
  f.stock.push_back({"BG001", "Bolt", "", "BIG", 5.00, 6.00, 999995, 10});
  f.stock.push_back({"BG002", "Nut", "", "BIG", 1.00, 2.00, 0, 999998});
  f.orders.push_back({"BIG1", "BIG", 20240305, false, 10, 0});
  f.orders.push_back({"BIG2", "BIG", 20240305, false, 999998, 0});
  f.lines.push_back({"BIG1", "BG001", 5.00, 10, 0});
  f.lines.push_back({"BIG2", "BG002", 1.00, 999998, 0});
  Scenario sc(f);
  sc.Start();
  const auto cursor_at = [&](int row, int col) {
    return sc.Cursor().visible && sc.Cursor().row == row && sc.Cursor().col == col;
  };
  struct Case {
    const char* qty;
    const char* message;  // "" when the quantity is taken
  };
  // A delivery: the item's quantity in stock, then the supplier's sales.
  sc.Type("D");
  sc.Enter("BIG1");
  sc.Type("Y");
  for (const Case& c : {Case{"10", "Quantity in stock of BG001 would exceed 999999"},
                        Case{"4", "Sales of supplier BIG would exceed 99999.99"}}) {
    SCOPED_TRACE(c.qty);
    sc.Enter(c.qty);
    EXPECT_EQ(sc.Row(24), Centred(c.message)) << sc.Dump();
    EXPECT_TRUE(cursor_at(9, 69)) << sc.Dump();
  }
  sc.Enter("1");
  sc.Key(F(10));
  ASSERT_TRUE(cursor_at(4, 30)) << sc.Dump();
  sc.Key(kEsc);
  EXPECT_EQ(sc.data().Find("STOCK", "CODE", "BG001").Number("QTYIS"), 999996);
  EXPECT_EQ(sc.data().Find("SUPP", "REF", "BIG").Number("SALES"), 99995);
  // An order: the item's quantity on order.
  sc.Type("C");
  sc.Enter("BIG");
  sc.Key(kEnter);
  sc.Enter("BIG3");
  sc.Type("Y");
  sc.Enter("BG002");
  sc.Enter("2");
  EXPECT_EQ(sc.Row(24), Centred("Quantity on order of BG002 would exceed 999999")) << sc.Dump();
  EXPECT_TRUE(cursor_at(10, 47)) << sc.Dump();
  sc.Enter("1");
  sc.Key(kEnter);
  sc.Key(F(10));
  ASSERT_TRUE(cursor_at(4, 30)) << sc.Dump();
  sc.Key(kEsc);
  EXPECT_EQ(sc.data().Find("STOCK", "CODE", "BG002").Number("QTYOO"), 999999);
  EXPECT_EQ(sc.data().Find("ORHEAD", "ORDNO", "BIG3").Number("UNITSORD"), 1);
  EXPECT_THAT(sc.data().Check(), IsEmpty());
}

}  // namespace
}  // namespace vm::scenarios

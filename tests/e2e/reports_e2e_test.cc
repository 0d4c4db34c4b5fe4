// The stock report and the period end on a real terminal: the built program
// runs in a detached tmux pane of 80 x 25 over a small data set made with the
// engine; the test prints the stock report to a print file, runs the period
// end, and checks the print file and the tables left behind.
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "check/checker.h"
#include "data/tables.h"
#include "engine/database.h"
#include "engine/dbf_file.h"
#include "engine/env.h"
#include "pane_test.h"

namespace {

using vm::e2e::RunCommand;

class ReportsOnRealTerminal : public vm::e2e::PaneTest {
 protected:
  void SetUp() override {
    MakeFolder("rep");
    if (IsSkipped() || HasFatalFailure()) return;
    // One supplier with turnover, one stock line, one delivered order.
    using V = vm::engine::Value;
    AddRecord("SUPP", {{"REF", V("ACME")},
                       {"SNAME", V("Acme Limited")},
                       {"SUPADD1", V("1 Forge Lane")},
                       {"TYPE", V("Hardware")},
                       {"SALES", V(12.5)}});
    AddRecord("STOCK", {{"CODE", V("AB123")},
                        {"DESC", V("Bolt")},
                        {"REF", V("ACME")},
                        {"PRICEP", V(2)},
                        {"PRICES", V(3)},
                        {"QTYIS", V(4)}});
    AddRecord("ORHEAD", {{"ORDNO", V("77")},
                         {"ORDSUP", V("ACME")},
                         {"ORDDATE", V(vm::engine::Date(20240301))},
                         {"ORDSTATUS", V(true)},
                         {"UNITSORD", V(1)},
                         {"UNITSDEL", V(1)}});
    AddRecord("ORTRAN", {{"TORDNO", V("77")},
                         {"TORDCODE", V("AB123")},
                         {"TORDPRICE", V(2)},
                         {"TORDQTY", V(1)},
                         {"TORDQTYDEL", V(1)}});
    StartProgram();
  }
  // From the main menu: E, supplier order with pattern "*" and zero
  // quantities, confirmed; the destination question waits.
  void SupplierOrderToTheDestination() {
    ASSERT_TRUE(WaitForText(2, "MAIN MENU")) << Screen();
    Type("e");
    ASSERT_TRUE(WaitForText(11, "B. Report in code order by supplier")) << Screen();
    Type("b");
    ASSERT_TRUE(WaitForText(10, "Value for supplier reference")) << Screen();
    Key("Enter");  // pattern "*"
    Key("Enter");  // zero quantities too
    ASSERT_TRUE(WaitForText(23, "Yes  No")) << Screen();
    Type("y");
    ASSERT_TRUE(WaitForText(23, "Screen  Printer  File")) << Screen();
  }
};

TEST_F(ReportsOnRealTerminal, PrintTheReportToAFileThenRunThePeriodEnd) {
  SupplierOrderToTheDestination();
  if (HasFatalFailure()) return;
  Type("f");
  ASSERT_TRUE(WaitForText(9, "A. Report in code order")) << Screen();
  Key("Escape");
  ASSERT_TRUE(WaitForText(2, "MAIN MENU")) << Screen();

  Type("f");
  ASSERT_TRUE(WaitForText(0, "STOCK PERIOD END")) << Screen();
  ASSERT_TRUE(WaitForText(24, "ENSURE PERIOD END REPORTS HAVE BEEN RUN")) << Screen();
  Type("y");
  Key("Enter");
  ASSERT_TRUE(WaitForText(2, "MAIN MENU")) << Screen();
  Type("x");
  ASSERT_TRUE(WaitForOutput("EXIT=0")) << "the program did not end with status 0";

  // One print file, named from the date and time, with the report's lines.
  std::vector<std::string> prn;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    if (e.path().extension() == ".PRN") prn.push_back(e.path().string());
  }
  ASSERT_EQ(prn.size(), 1u);
  EXPECT_EQ(std::filesystem::path(prn[0]).filename().string().size(), 12u);
  std::ifstream in(prn[0], std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  const std::string report = bytes.str();
  EXPECT_EQ(report.substr(0, 7), std::string("\r\n\x1b\x4d\x0f\x00 ", 7));
  EXPECT_NE(report.find("\r\nAB123 Bolt                            ACME   Acme Limited"),
            std::string::npos);
  EXPECT_NE(report.find("Sub-total for suplier              8.00"), std::string::npos);
  EXPECT_NE(report.find("Total for Report                   8.00"), std::string::npos);

  // The period end: turnover zero, the delivered order gone, every rule kept.
  vm::engine::Env& env = *vm::engine::Env::Posix();
  vm::engine::Database db(env, dir_);
  for (const char* table : {"ORHEAD", "ORTRAN"}) {
    ASSERT_TRUE(db.Select(vm::data::FindTable(table)->area).ok());
    ASSERT_TRUE(db.Use(table).ok());
    EXPECT_EQ(db.current().record_count(), 0u) << table;
  }
  ASSERT_TRUE(db.Select(1).ok());
  ASSERT_TRUE(db.Use("SUPP").ok());
  auto sales = db.current().Get("SALES");
  ASSERT_TRUE(sales.ok());
  EXPECT_EQ(*sales, vm::engine::Value(0));
  ASSERT_TRUE(db.CloseAll().ok());
  EXPECT_TRUE(vm::check::CheckDirectory(env, dir_).empty());
}

// On the screen the report's figures lie beyond column 79: Tab and
// Shift-Tab (BTab) move the page sideways while the closing bar waits.
TEST_F(ReportsOnRealTerminal, TheScreenReportMovesSidewaysWithTab) {
  SupplierOrderToTheDestination();
  if (HasFatalFailure()) return;
  Type("s");
  ASSERT_TRUE(WaitForText(24, "Tab, Shift-Tab: move the page sideways")) << Screen();
  ASSERT_EQ(rows_[7].substr(0, 10), "AB123 Bolt") << Screen();
  Key("Tab");
  Key("Tab");
  // Columns 52 to 131: the stock value and the totals.
  ASSERT_TRUE(WaitFor([](const std::vector<std::string>& r) {
    return r[7].size() >= 75 && r[7].substr(66, 9) == "     8.00";
  })) << Screen();
  EXPECT_NE(rows_[14].find("Total for Report                   8.00"), std::string::npos)
      << Screen();
  Key("BTab");
  Key("BTab");
  ASSERT_TRUE(WaitForText(7, "AB123 Bolt")) << Screen();
  Key("Enter");
  ASSERT_TRUE(WaitForText(9, "A. Report in code order")) << Screen();
  Key("Escape");
  ASSERT_TRUE(WaitForText(2, "MAIN MENU")) << Screen();
  Type("x");
  EXPECT_TRUE(WaitForOutput("EXIT=0")) << Screen();
}

// The period end over 300,000 orders: while it works, the order in hand
// (row 10) and the packs' messages reach the terminal as they happen, not
// only once the work is done.
TEST(PeriodEndOnRealTerminal, ShowsItsProgressWhileItWorks) {
  const std::string tmux = vm::e2e::Which("tmux");
  if (tmux.empty()) GTEST_SKIP() << "tmux is not installed: the real-terminal test is skipped";
  vm::e2e::TmuxPane pane(tmux, "progress");
  ASSERT_FALSE(pane.dir().empty());
  const std::string dir = pane.dir() + "/data";
  std::filesystem::create_directories(dir);
  int status = -1;
  RunCommand({VELDMARK_DB_BINARY, "generate", dir, "--suppliers", "100", "--stock", "1000",
              "--orders", "300000", "--complete", "50"},
             &status);
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(pane.Start(dir, {VELDMARK_BINARY}));
  vm::e2e::Pane shown;
  ASSERT_TRUE(pane.WaitForText(2, "MAIN MENU", &shown));
  pane.Type("f");
  ASSERT_TRUE(pane.WaitForText(24, "ENSURE PERIOD END REPORTS", &shown));
  pane.Type("y");
  pane.Key("Enter");
  // The pane read as often as tmux answers until the menu is back.
  std::set<std::string> orders;
  bool packing = false;
  const bool done = vm::e2e::PollUntil(
      [&] {
        shown = pane.Capture();
        if (vm::e2e::RowText(shown, 10).find("Processing Order") != std::string::npos) {
          std::string ordno;
          for (int c = 51; c < 59; ++c) ordno += shown[10][c].ch;
          if (ordno.find_first_not_of(' ') != std::string::npos) orders.insert(ordno);
        }
        packing = packing || vm::e2e::RowText(shown, 24).find("PACKing") != std::string::npos;
        return vm::e2e::RowText(shown, 2).find("MAIN MENU") != std::string::npos;
      },
      std::chrono::seconds(120));
  ASSERT_TRUE(done) << "the period end did not end";
  EXPECT_GE(orders.size(), 3u) << "order numbers seen while it worked: " << orders.size();
  EXPECT_TRUE(packing) << "no pack message was seen";
  pane.Type("x");
  EXPECT_TRUE(pane.WaitForOutput("EXIT=0"));
}

}  // namespace

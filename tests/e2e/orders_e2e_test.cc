// Orders and deliveries on a real terminal: the built program runs in a
// detached tmux pane of 80 x 25 over tables made with the engine (one
// supplier with three stock lines); the test posts an order of three lines
// with typed keys, records a delivery of it, and reads the tables back with
// python3-dbfread. Every wait is for a text to appear, with a deadline.
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "data/tables.h"
#include "engine/database.h"
#include "engine/dbf_file.h"
#include "engine/env.h"
#include "pane_test.h"

namespace {

using vm::e2e::RunCommand;

using vm::engine::Value;

// Appends one record to the table open in the current work area.
void Append(vm::engine::Database& db, const vm::engine::FieldValues& values) {
  ASSERT_TRUE(db.current().AppendBlank().ok());
  ASSERT_TRUE(db.current().ReplaceMany(values).ok());
}

class OrdersOnRealTerminal : public vm::e2e::PaneTest {
 protected:
  void SetUp() override {
    // The tables, with supplier ACME and its stock lines AC001-AC003; the
    // program builds the index files when the modules open the tables.
    MakeFolder("orders");
    if (IsSkipped() || HasFatalFailure()) return;
    vm::engine::Env& env = *vm::engine::Env::Posix();
    {
      vm::engine::Database db(env, dir_);
      ASSERT_TRUE(db.Select(1).ok());
      ASSERT_TRUE(db.Use("SUPP").ok());
      Append(db, {{"REF", Value("ACME")},
                  {"SNAME", Value("Acme Limited")},
                  {"SUPADD1", Value("1 Forge Lane")},
                  {"TYPE", Value("Hardware")},
                  {"SALES", Value(0)}});
      ASSERT_TRUE(db.Select(3).ok());
      ASSERT_TRUE(db.Use("STOCK").ok());
      const char* desc[] = {"Hammer", "Chisel", "Saw"};
      for (int i = 0; i < 3; ++i) {
        Append(db, {{"CODE", Value("AC00" + std::to_string(i + 1))},
                    {"DESC", Value(desc[i])},
                    {"REF", Value("ACME")},
                    {"PRICEP", Value(2.0 * (i + 1))},
                    {"PRICES", Value(3.0 * (i + 1))},
                    {"QTYIS", Value(10)},
                    {"QTYOO", Value(0)}});
      }
      ASSERT_TRUE(db.CloseAll().ok());
    }
    StartProgram();
  }
  // The table as python3-dbfread reads it, one line per record.
  std::string Read(const std::string& table) {
    int status = -1;
    const std::string out = RunCommand({"/usr/bin/python3", "-c",
                                        "import sys\n"
                                        "from dbfread import DBF\n"
                                        "for r in DBF(sys.argv[1], encoding='cp437'):\n"
                                        "    print('|'.join(str(v) for v in r.values()))\n",
                                        dir_ + "/" + table + ".DBF"},
                                       &status);
    EXPECT_EQ(status, 0) << "python3-dbfread could not read " << table;
    return out;
  }
};

TEST_F(OrdersOnRealTerminal, PostAnOrderOfThreeLinesAndDeliverIt) {
  ASSERT_TRUE(WaitForText(2, "MAIN MENU")) << Screen();
  Type("c");
  ASSERT_TRUE(WaitForText(0, "POST ORDERS")) << Screen();
  Type("acme");
  Key("Enter");
  ASSERT_TRUE(WaitForText(4, "Acme Limited")) << Screen();
  Key("Enter");  // today's date
  Type("PO77");
  Key("Enter");
  ASSERT_TRUE(WaitForText(23, "Yes  No  Re-enter")) << Screen();
  Type("Y");
  ASSERT_TRUE(WaitForText(9, "Quantity")) << Screen();
  struct Line {
    const char *code, *qty, *price, *shown;
  };
  // The first two at their purchase price, the third at a price typed.
  const Line lines[] = {
      {"ac001", "5", "", "Hammer"}, {"ac002", "6", "", "Chisel"}, {"ac003", "7", "1.25", "Saw"}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(lines[i].code);
    Type(lines[i].code);
    Key("Enter");
    ASSERT_TRUE(WaitForText(10 + i, lines[i].shown)) << Screen();
    Type(lines[i].qty);
    Key("Enter");
    Type(lines[i].price);
    Key("Enter");
    ASSERT_TRUE(WaitForText(23, "Enter stock code")) << Screen();
  }
  Key("F10");
  ASSERT_TRUE(WaitGone(4, "Acme Limited")) << Screen();
  Key("Escape");
  ASSERT_TRUE(WaitForText(2, "MAIN MENU")) << Screen();

  Type("d");
  ASSERT_TRUE(WaitForText(0, "RECORD DELIVERIES")) << Screen();
  Type("PO77");
  Key("Enter");
  ASSERT_TRUE(WaitForText(5, "Acme Limited")) << Screen();
  ASSERT_TRUE(WaitForText(23, "Yes  No  Re-enter")) << Screen();
  Type("Y");
  ASSERT_TRUE(WaitForText(8, "Outstanding")) << Screen();
  EXPECT_NE(rows_[9].find("AC001"), std::string::npos) << Screen();
  // All of the first two lines, part of the third.
  for (const char* qty : {"5", "6", "3"}) {
    Type(qty);
    Key("Enter");
  }
  ASSERT_TRUE(WaitFor([](const std::vector<std::string>& r) {
    return r[11].substr(56, 6) == "     4";  // AC003: 7 ordered, 3 delivered
  })) << Screen();
  Key("F10");
  ASSERT_TRUE(WaitGone(5, "Acme Limited")) << Screen();
  Key("Escape");
  ASSERT_TRUE(WaitForText(2, "MAIN MENU")) << Screen();
  Type("x");
  ASSERT_TRUE(WaitForOutput("EXIT=0")) << "the program did not end with status 0";

  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
  const std::string today = [] {
    const time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char buf[16];
    strftime(buf, sizeof buf, "%Y-%m-%d", &t);
    return std::string(buf);
  }();
  EXPECT_EQ(Read("ORHEAD"), "PO77|ACME|" + today + "|False|18|14\n");
  EXPECT_EQ(Read("ORTRAN"),
            "PO77|AC001|2.0|5|5\n"
            "PO77|AC002|4.0|6|6\n"
            "PO77|AC003|1.25|7|3\n");
  // The stock lines were made without notes; the postings leave the memo alone.
  EXPECT_EQ(Read("STOCK"),
            "AC001|Hammer|None|ACME|2.0|3.0|15|0\n"
            "AC002|Chisel|None|ACME|4.0|6.0|16|0\n"
            "AC003|Saw|None|ACME|6.0|9.0|13|4\n");
  // 5 x 2.00 + 6 x 4.00 + 3 x 1.25
  EXPECT_EQ(Read("SUPP"), "ACME|Acme Limited|1 Forge Lane||||Hardware|37.75\n");
}

}  // namespace

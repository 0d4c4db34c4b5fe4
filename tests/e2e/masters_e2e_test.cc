// Supplier and stock maintenance on a real terminal: the built program runs in a
// detached tmux pane of 80 x 25 over empty tables made with the engine; the
// tests insert a supplier with typed keys and read it back from SUPP.DBF
// with python3-dbfread, and end the program during a stock warning's wait.
// Every wait is for a text to appear, with a deadline.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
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

class SupplierOnRealTerminal : public vm::e2e::PaneTest {
 protected:
  void SetUp() override {
    MakeFolder("supp");
    if (IsSkipped() || HasFatalFailure()) return;
    StartProgram();
  }
};

// Ctrl-C is Esc: out of a module's field back to the menu, and at the menu
// the end of the program. The PgDn key stays PgDn: at the menu it chooses
// the highlighted function, supplier maintenance.
TEST_F(SupplierOnRealTerminal, CtrlCIsEscAndThePgDnKeyIsPgDn) {
  ASSERT_TRUE(WaitForText(2, "MAIN MENU")) << Screen();
  Key("NPage");
  ASSERT_TRUE(WaitForText(0, "Supplier Maintenance")) << Screen();
  Key("C-c");
  ASSERT_TRUE(WaitForText(2, "MAIN MENU")) << Screen();
  Key("C-c");
  EXPECT_TRUE(WaitForOutput("EXIT=0")) << Screen();
}

// A termination signal while a message stands out its seconds ends the
// program at once, not when the wait is over: a sales price below the
// purchase price shows a warning that stands 3 seconds, and the signal comes
// as soon as it shows.
TEST_F(SupplierOnRealTerminal, ATerminationSignalEndsAMessageWaitAtOnce) {
  {
    // One supplier for the stock line to name.
    vm::engine::Database db(*vm::engine::Env::Posix(), dir_);
    ASSERT_TRUE(db.Use("SUPP").ok());
    ASSERT_TRUE(db.current().AppendBlank().ok());
    ASSERT_TRUE(db.current().Replace("REF", vm::engine::Value("ACME1")).ok());
    ASSERT_TRUE(db.current().Replace("SNAME", vm::engine::Value("Acme")).ok());
    ASSERT_TRUE(db.CloseTable().ok());
  }
  ASSERT_TRUE(WaitForText(2, "MAIN MENU")) << Screen();
  Type("b");
  ASSERT_TRUE(WaitForText(0, "Stock Details")) << Screen();
  Type("ab123");
  Key("Enter");
  ASSERT_TRUE(WaitForText(23, "Insert Record")) << Screen();
  Type("I");
  ASSERT_TRUE(WaitFor([](const std::vector<std::string>& r) {
    return r[23].find("Insert Record") == std::string::npos;
  })) << Screen();
  Type("Widget");
  Key("Enter");
  ASSERT_TRUE(WaitForText(23, "F10")) << Screen();
  Key("F10");
  ASSERT_TRUE(WaitForText(23, "F3")) << Screen();
  Type("acme1");
  Key("Enter");
  ASSERT_TRUE(WaitForText(12, "Acme")) << Screen();
  Type("5");
  Key("Enter");
  Type("4");
  Key("Enter");
  ASSERT_TRUE(WaitForText(24, "Warning - You are losing money")) << Screen();

  // The pane runs sh, and sh runs the program.
  const int sh = pane_->ShellPid();
  ASSERT_GT(sh, 0);
  const int program = vm::e2e::FirstChild(sh);
  if (program <= 0) GTEST_SKIP() << "the program's process id cannot be found here";
  ASSERT_EQ(kill(program, SIGTERM), 0);
  EXPECT_TRUE(WaitForOutput("EXIT=1", std::chrono::milliseconds(2000)))
      << "the program did not end within 2 seconds of the signal";
}

// A BEL byte stored in a field is shown as its code page 437 glyph in its
// own cell: the text after it stays in its columns.
TEST_F(SupplierOnRealTerminal, AControlByteInAStoredFieldIsDrawnAsItsGlyph) {
  {
    vm::engine::Database db(*vm::engine::Env::Posix(), dir_);
    ASSERT_TRUE(db.Use("SUPP").ok());
    ASSERT_TRUE(db.current().AppendBlank().ok());
    ASSERT_TRUE(db.current().Replace("REF", vm::engine::Value("ACME1")).ok());
    ASSERT_TRUE(db.current().Replace("SNAME", vm::engine::Value("Ac\aMe Limited")).ok());
    ASSERT_TRUE(db.CloseTable().ok());
  }
  ASSERT_TRUE(WaitForText(2, "MAIN MENU")) << Screen();
  Type("a");
  ASSERT_TRUE(WaitForText(4, "Reference")) << Screen();
  Type("acme1");
  Key("Enter");
  ASSERT_TRUE(WaitForText(6, "Ac\u2022Me Limited")) << Screen();
  const size_t at = rows_[6].find("Ac\u2022Me");
  const size_t ref = rows_[4].find("ACME1");
  ASSERT_NE(ref, std::string::npos) << Screen();
  EXPECT_EQ(at, ref) << "the name starts where the reference does\n" << Screen();
}

TEST_F(SupplierOnRealTerminal, InsertASupplierAndReadItBackFromTheFile) {
  ASSERT_TRUE(WaitForText(2, "MAIN MENU")) << Screen();
  Type("a");
  ASSERT_TRUE(WaitForText(0, "Supplier Maintenance")) << Screen();
  ASSERT_TRUE(WaitForText(4, "Reference")) << Screen();
  Type("acme1");
  ASSERT_TRUE(WaitForText(4, "ACME1")) << Screen();
  Key("Enter");
  // An empty table: nothing at or after the reference.
  ASSERT_TRUE(WaitForText(24, "Record not found on database")) << Screen();
  EXPECT_NE(rows_[23].find("Insert Record  Re-enter"), std::string::npos) << Screen();
  Type("I");
  ASSERT_TRUE(WaitFor([](const std::vector<std::string>& r) {
    return r[23].find("Insert Record") == std::string::npos;
  })) << Screen();
  Type("Acme Limited");
  ASSERT_TRUE(WaitForText(6, "Acme Limited")) << Screen();
  Key("Enter");
  Type("1 Forge Lane");
  ASSERT_TRUE(WaitForText(8, "1 Forge Lane")) << Screen();
  Key("Enter");
  Key("Enter");  // line 2 left empty: the type pop-up comes next
  ASSERT_TRUE(WaitForText(16, "Miscellaneous")) << Screen();
  Key("Down");
  Key("Enter");
  ASSERT_TRUE(WaitForText(23, "Yes  No  Re-enter")) << Screen();
  EXPECT_NE(rows_[13].find("Software"), std::string::npos) << Screen();
  Type("Y");
  ASSERT_TRUE(WaitFor([](const std::vector<std::string>& r) {
    return r[23].find("Yes") == std::string::npos && r[6].find("Acme") == std::string::npos;
  })) << Screen();
  Key("Escape");
  ASSERT_TRUE(WaitForText(2, "MAIN MENU")) << Screen();
  Type("x");
  ASSERT_TRUE(WaitForOutput("EXIT=0")) << "the program did not end with status 0";

  const std::string python = "/usr/bin/python3";
  if (access(python.c_str(), X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
  int status = -1;
  const std::string out = RunCommand({python, "-c",
                                      "import sys\n"
                                      "from dbfread import DBF\n"
                                      "for r in DBF(sys.argv[1], encoding='cp437'):\n"
                                      "    print('|'.join(str(v) for v in r.values()))\n",
                                      dir_ + "/SUPP.DBF"},
                                     &status);
  ASSERT_EQ(status, 0) << "python3-dbfread could not read SUPP.DBF";
  EXPECT_EQ(out, "ACME1|Acme Limited|1 Forge Lane||||Software|0.0\n");
  // The program rebuilt the supplier index it opened.
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/SUPP1.NTX"));
}

}  // namespace

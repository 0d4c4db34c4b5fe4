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
#include <sstream>
#include <string>
#include <vector>

#include "../common/run_command.h"
#include "data/checker.h"
#include "data/tables.h"
#include "engine/database.h"
#include "engine/dbf_file.h"
#include "engine/env.h"

namespace {

std::string Which(const std::string& program) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    std::string candidate = std::string(dir) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Runs argv without a shell; returns its standard output, *status its exit status.
std::string RunCommand(const std::vector<std::string>& argv, int* status = nullptr) {
  vm::testing::CommandResult r = vm::testing::RunCommand(argv);
  if (status) *status = r.status;
  return r.out;
}

// The pane's rows as plain text (colours are not needed here).
std::vector<std::string> SplitRows(const std::string& text) {
  std::vector<std::string> rows;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) rows.push_back(line);
  rows.resize(25);
  return rows;
}

class ReportsOnRealTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    tmux_ = Which("tmux");
    if (tmux_.empty()) GTEST_SKIP() << "tmux is not installed: the real-terminal test is skipped";
    char dir_template[] = "/tmp/veldmark-e2e-rep-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    socket_ = dir_ + "/tmux.sock";
    // The program never creates its record files: empty tables, made with the engine.
    vm::engine::Env& env = *vm::engine::Env::Posix();
    for (const vm::data::TableDef& t : vm::data::Tables()) {
      vm::engine::Status st = vm::engine::CreateTable(env, dir_, t.name, t.fields);
      ASSERT_TRUE(st.ok()) << st.ToString();
    }
    // One supplier with turnover, one stock line, one delivered order.
    vm::engine::Database db(env, dir_);
    auto add = [&](const char* table, const vm::engine::FieldValues& values) {
      ASSERT_TRUE(db.Select(vm::data::FindTable(table)->area).ok());
      ASSERT_TRUE(db.Use(table).ok());
      ASSERT_TRUE(db.current().AppendBlank().ok());
      ASSERT_TRUE(db.current().ReplaceMany(values).ok());
      ASSERT_TRUE(db.CloseTable().ok());
    };
    using V = vm::engine::Value;
    add("SUPP", {{"REF", V::Text("ACME")},
                 {"SNAME", V::Text("Acme Limited")},
                 {"SUPADD1", V::Text("1 Forge Lane")},
                 {"TYPE", V::Text("Hardware")},
                 {"SALES", V::Number(12.5)}});
    add("STOCK", {{"CODE", V::Text("AB123")},
                  {"DESC", V::Text("Bolt")},
                  {"REF", V::Text("ACME")},
                  {"PRICEP", V::Number(2)},
                  {"PRICES", V::Number(3)},
                  {"QTYIS", V::Number(4)}});
    add("ORHEAD", {{"ORDNO", V::Text("77")},
                   {"ORDSUP", V::Text("ACME")},
                   {"ORDDATE", V::Date(20240301)},
                   {"ORDSTATUS", V::Logical(true)},
                   {"UNITSORD", V::Number(1)},
                   {"UNITSDEL", V::Number(1)}});
    add("ORTRAN", {{"TORDNO", V::Text("77")},
                   {"TORDCODE", V::Text("AB123")},
                   {"TORDPRICE", V::Number(2)},
                   {"TORDQTY", V::Number(1)},
                   {"TORDQTYDEL", V::Number(1)}});
    const std::string conf = dir_ + "/tmux.conf";
    FILE* f = fopen(conf.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f,
            "set -g status off\nset -s escape-time 0\nset -g default-terminal tmux-256color\n"
            "set -g remain-on-exit on\n");
    fclose(f);
    setenv("LC_ALL", "C.UTF-8", 1);
    int status = -1;
    Tmux({"-f", conf, "new-session", "-d", "-x", "80", "-y", "25", "-s", "vm", "sh", "-c",
          "cd \"$1\" && \"$0\"; echo EXIT=$?", VELDMARK_BINARY, dir_},
         &status);
    ASSERT_EQ(status, 0) << "tmux did not start";
    Tmux({"resize-window", "-t", "vm", "-x", "80", "-y", "25"});
    started_ = true;
  }
  void TearDown() override {
    if (started_) Tmux({"kill-server"});
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  std::string Tmux(std::vector<std::string> args, int* status = nullptr) {
    args.insert(args.begin(), {tmux_, "-u", "-S", socket_});
    return RunCommand(args, status);
  }
  void Key(const std::string& name) { Tmux({"send-keys", "-t", "vm", name}); }
  void Type(const std::string& text) {
    std::vector<std::string> args = {"send-keys", "-t", "vm", "-H"};
    for (unsigned char c : text) {
      char hex[4];
      snprintf(hex, sizeof hex, "%02x", c);
      args.push_back(hex);
    }
    Tmux(args);
  }
  std::vector<std::string> Capture() {
    return SplitRows(Tmux({"capture-pane", "-p", "-N", "-t", "vm"}));
  }
  // Polls the pane until `ready` holds, for at most ten seconds.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      rows_ = Capture();
      if (ready(rows_)) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      struct timespec ts = {0, 20 * 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
  }
  bool WaitForText(int row, const std::string& text) {
    return WaitFor(
        [&](const std::vector<std::string>& r) { return r[row].find(text) != std::string::npos; });
  }
  std::string Screen() const {
    std::string s = "\n";
    for (const auto& r : rows_) s += r + "\n";
    return s;
  }

  std::string tmux_, dir_, socket_;
  bool started_ = false;
  std::vector<std::string> rows_;
};

TEST_F(ReportsOnRealTerminal, PrintTheReportToAFileThenRunThePeriodEnd) {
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
  ASSERT_TRUE(WaitFor([&](const std::vector<std::string>&) {
    return Tmux({"capture-pane", "-p", "-S", "-200", "-t", "vm"}).find("EXIT=0") !=
           std::string::npos;
  })) << "the program did not end with status 0";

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
  EXPECT_EQ(sales->number, 0);
  ASSERT_TRUE(db.CloseAll().ok());
  EXPECT_TRUE(vm::data::CheckDirectory(env, dir_).empty());
}

}  // namespace

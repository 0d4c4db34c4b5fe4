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

#include "../common/run_command.h"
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

class SupplierOnRealTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    tmux_ = Which("tmux");
    if (tmux_.empty()) GTEST_SKIP() << "tmux is not installed: the real-terminal test is skipped";
    char dir_template[] = "/tmp/veldmark-e2e-supp-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    socket_ = dir_ + "/tmux.sock";
    // The program never creates its record files: empty tables, made with the engine.
    vm::engine::Env& env = *vm::engine::Env::Posix();
    for (const vm::data::TableDef& t : vm::data::Tables()) {
      vm::engine::Status st = vm::engine::CreateTable(env, dir_, t.name, t.fields);
      ASSERT_TRUE(st.ok()) << st.ToString();
    }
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
    ASSERT_TRUE(db.current().Replace("REF", vm::engine::Value::Text("ACME1")).ok());
    ASSERT_TRUE(db.current().Replace("SNAME", vm::engine::Value::Text("Acme")).ok());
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
  const int sh = std::atoi(Tmux({"display-message", "-p", "-t", "vm", "#{pane_pid}"}).c_str());
  ASSERT_GT(sh, 0);
  int program = 0;
  const std::string children =
      "/proc/" + std::to_string(sh) + "/task/" + std::to_string(sh) + "/children";
  if (FILE* f = fopen(children.c_str(), "r")) {
    char buf[256] = {};
    if (fgets(buf, sizeof buf, f)) program = std::atoi(buf);
    fclose(f);
  }
  if (program <= 0) GTEST_SKIP() << "the program's process id cannot be found here";
  ASSERT_EQ(kill(program, SIGTERM), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    ended =
        Tmux({"capture-pane", "-p", "-S", "-200", "-t", "vm"}).find("EXIT=1") != std::string::npos;
    struct timespec ts = {0, 20 * 1000 * 1000};
    if (!ended) nanosleep(&ts, nullptr);
  }
  EXPECT_TRUE(ended) << "the program did not end within 2 seconds of the signal";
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
  ASSERT_TRUE(WaitFor([&](const std::vector<std::string>&) {
    return Tmux({"capture-pane", "-p", "-S", "-200", "-t", "vm"}).find("EXIT=0") !=
           std::string::npos;
  })) << "the program did not end with status 0";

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

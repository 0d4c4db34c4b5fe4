// The built program killed with SIGKILL in the middle of a change: strace
// delivers the signal on entry to the N-th fsync (folders), fdatasync (files)
// or pwrite of a run that
// inserts a supplier in a tmux pane, for every N until a run is not killed;
// and of a run that posts an order of 20 lines, at a few N spread over its
// syncs and pwrites. The program is then started again and opens the
// tables; they must hold the change whole or not at all, no journal may be
// left waiting, and the data checker must find nothing.
#include <stdlib.h>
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
#include "engine/value.h"

namespace {

using vm::engine::Value;

std::string Which(const std::string& program) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    std::string candidate = std::string(dir) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// No journal waits to be played back in `dir`: there is none, or only the
// idle one a commit leaves (its first eight bytes zero).
bool NoJournalWaiting(const std::string& dir) {
  std::ifstream in(dir + "/VELDMARK.JNL", std::ios::binary);
  if (!in) return true;
  std::string head(8, '\1');
  in.read(head.data(), head.size());
  return in.gcount() == 8 && head == std::string(8, '\0');
}

class KilledMidChange : public ::testing::Test {
 protected:
  void SetUp() override {
    tmux_ = Which("tmux");
    strace_ = Which("strace");
    if (tmux_.empty() || strace_.empty()) GTEST_SKIP() << "needs tmux and strace";
    char dir_template[] = "/tmp/veldmark-e2e-kill-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    root_ = dir_template;
    socket_ = root_ + "/tmux.sock";
    conf_ = root_ + "/tmux.conf";
    FILE* f = fopen(conf_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f,
            "set -g status off\nset -s escape-time 0\nset -g default-terminal tmux-256color\n"
            "set -g remain-on-exit on\n");
    fclose(f);
    setenv("LC_ALL", "C.UTF-8", 1);
  }
  void TearDown() override {
    if (!root_.empty()) {
      Tmux({"kill-server"});
      std::error_code ec;
      std::filesystem::remove_all(root_, ec);
    }
  }

  // Two suppliers, every table with its index files.
  void WriteTables(const std::string& dir) {
    vm::engine::Env& env = *vm::engine::Env::Posix();
    std::filesystem::create_directories(dir);
    for (const vm::data::TableDef& t : vm::data::Tables()) {
      ASSERT_TRUE(vm::engine::CreateTable(env, dir, t.name, t.fields).ok());
    }
    vm::engine::Database db(env, dir);
    ASSERT_TRUE(db.Use("SUPP").ok());
    for (const char* ref : {"ABC", "BRAVO"}) {
      ASSERT_TRUE(db.current().AppendBlank().ok());
      ASSERT_TRUE(db.current()
                      .ReplaceMany({{"REF", Value::Text(ref)},
                                    {"SNAME", Value::Text("Supplier")},
                                    {"SUPADD1", Value::Text("1 High Street")},
                                    {"TYPE", Value::Text("Hardware")},
                                    {"SALES", Value::Number(0)}})
                      .ok());
    }
    ASSERT_TRUE(db.CloseAll().ok());
    for (const vm::data::TableDef& t : vm::data::Tables()) {
      ASSERT_TRUE(db.Use(t.name).ok());
      std::vector<vm::engine::IndexBuildRequest> specs;
      for (const vm::data::IndexDef& ix : t.indexes) {
        specs.push_back({ix.expression, ix.file, ix.unique});
      }
      ASSERT_TRUE(db.BuildIndexes(specs).ok());
      ASSERT_TRUE(db.CloseAll().ok());
    }
  }

  // The tables above, and supplier ABC's stock lines S0001-S0020.
  void WriteOrderTables(const std::string& dir) {
    WriteTables(dir);
    vm::engine::Database db(*vm::engine::Env::Posix(), dir);
    ASSERT_TRUE(db.Use("STOCK").ok());
    std::vector<vm::engine::IndexBuildRequest> specs;
    for (const vm::data::IndexDef& ix : vm::data::FindTable("STOCK")->indexes) {
      specs.push_back({ix.expression, ix.file, ix.unique});
    }
    ASSERT_TRUE(db.BuildIndexes(specs).ok());  // kept while the lines are appended
    for (int i = 1; i <= 20; ++i) {
      char code[8];
      std::snprintf(code, sizeof code, "S%04d", i);
      ASSERT_TRUE(db.current().AppendBlank().ok());
      ASSERT_TRUE(db.current()
                      .ReplaceMany({{"CODE", Value::Text(code)},
                                    {"DESC", Value::Text(std::string("Part ") + code)},
                                    {"REF", Value::Text("ABC")},
                                    {"PRICEP", Value::Number(i)},
                                    {"PRICES", Value::Number(i + 1)},
                                    {"QTYIS", Value::Number(10)},
                                    {"QTYOO", Value::Number(0)}})
                      .ok());
    }
    ASSERT_TRUE(db.CloseAll().ok());
  }

  // Posts order K20 of ABC with 20 lines (S0001-S0020, i of line i) and
  // leaves the program; stops typing when the program is gone.
  void PostOrder() {
    if (!WaitFor("MAIN MENU")) return;
    Type("c");
    if (!WaitFor("POST ORDERS")) return;
    Type("abc");
    Key("Enter");
    Key("Enter");  // today's date
    Type("K20");
    Key("Enter");
    if (!WaitFor("Yes  No  Re-enter")) return;
    Type("Y");
    if (!WaitFor("Quantity")) return;
    for (int i = 1; i <= 20; ++i) {
      char code[8];
      std::snprintf(code, sizeof code, "S%04d", i);
      Type(code);
      Key("Enter");
      if (!WaitFor(std::string("Part ") + code)) return;
      Type(std::to_string(i));
      Key("Enter");
      Key("Enter");
    }
    if (!WaitFor("Enter stock code")) return;
    Key("F10");
    if (!WaitGone("POST ORDERS", "│   ABC")) return;
    if (!EscapeToMenu()) return;
    Type("x");
  }
  // Waits (at most ten seconds) while the pane shows `screen` with `text`.
  bool WaitGone(const std::string& screen, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      const std::string pane = Pane();
      if (pane.find("EXIT=") != std::string::npos) return false;
      if (pane.find(screen) != std::string::npos && pane.find(text) == std::string::npos) {
        return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      struct timespec ts = {0, 20 * 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
  }

  // Every record of the four tables as the engine reads them, bytes and all.
  std::vector<std::string> Tables(const std::string& dir) {
    std::vector<std::string> out;
    for (const vm::data::TableDef& def : vm::data::Tables()) {
      vm::engine::DbfOpenOptions o;
      o.writable = false;
      o.exclusive = false;
      auto t = vm::engine::DbfFile::Open(*vm::engine::Env::Posix(), dir, def.name, o);
      EXPECT_TRUE(t.ok()) << t.status().ToString();
      if (!t.ok()) continue;
      for (uint32_t r = 1; r <= (*t)->record_count(); ++r) {
        std::string rec;
        EXPECT_TRUE((*t)->ReadRecord(r, &rec).ok());
        out.push_back(def.name + ":" + rec);
      }
    }
    return out;
  }

  std::string Tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {tmux_, "-u", "-S", socket_});
    return vm::testing::RunCommand(args).out;
  }
  // Starts `argv` (run in `dir`) in a fresh pane.
  void Start(const std::string& dir, const std::vector<std::string>& argv) {
    Tmux({"kill-server"});
    std::vector<std::string> args = {"-f",
                                     conf_,
                                     "new-session",
                                     "-d",
                                     "-x",
                                     "80",
                                     "-y",
                                     "25",
                                     "-s",
                                     "vm",
                                     "sh",
                                     "-c",
                                     "cd \"$0\" && \"$@\"; echo EXIT=$?",
                                     dir};
    args.insert(args.end(), argv.begin(), argv.end());
    Tmux(args);
    Tmux({"resize-window", "-t", "vm", "-x", "80", "-y", "25"});
  }
  void Key(const std::string& name) { Tmux({"send-keys", "-t", "vm", name}); }
  void Type(const std::string& text) { Tmux({"send-keys", "-t", "vm", "-l", text}); }
  std::string Pane() { return Tmux({"capture-pane", "-p", "-S", "-50", "-t", "vm"}); }
  bool Ended() { return Pane().find("EXIT=") != std::string::npos; }
  // Waits (at most `seconds`) until the pane shows `text` or the program has ended.
  bool WaitFor(const std::string& text, int seconds = 10) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      const std::string pane = Pane();
      if (pane.find(text) != std::string::npos) return true;
      if (pane.find("EXIT=") != std::string::npos) return false;
      if (std::chrono::steady_clock::now() > deadline) return false;
      struct timespec ts = {0, 20 * 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
  }
  // Waits (at most ten seconds) until the pane no longer shows `text`; false
  // when the program has ended first.
  bool WaitGone(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      const std::string pane = Pane();
      if (pane.find("EXIT=") != std::string::npos) return false;
      if (pane.find(text) == std::string::npos) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      struct timespec ts = {0, 20 * 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
  }
  bool WaitEnded() {
    WaitFor("EXIT=");
    return Ended();
  }
  // Esc until the main menu shows: a key that arrives while the program is
  // still writing may go with the type-ahead the program empties after it.
  bool EscapeToMenu() {
    for (int i = 0; i < 5; ++i) {
      Key("Escape");
      if (WaitFor("MAIN MENU", 3)) return true;
      if (Ended()) return false;
    }
    return false;
  }

  // Inserts supplier ACME1 in the supplier module and leaves the program;
  // stops typing when the program is gone. Where the program empties its
  // type-ahead (after a choice on an option bar), the keys wait for the
  // screen to move on.
  void InsertSupplier() {
    if (!WaitFor("MAIN MENU")) return;
    Type("a");
    if (!WaitFor("Reference")) return;
    Type("acme1");
    Key("Enter");
    if (!WaitFor("Insert Record")) return;
    Type("I");
    if (!WaitGone("Insert Record")) return;
    Type("Acme Limited");
    Key("Enter");
    Type("1 Forge Lane");
    Key("Enter");
    Key("Enter");
    if (!WaitFor("Miscellaneous")) return;
    Key("Down");
    Key("Enter");
    if (!WaitFor("Yes  No  Re-enter")) return;
    Type("Y");
    if (!WaitGone("Yes  No  Re-enter")) return;
    if (!EscapeToMenu()) return;
    Type("x");
  }

  // The supplier records as the engine reads them: reference and name.
  std::vector<std::string> Suppliers(const std::string& dir) {
    std::vector<std::string> out;
    vm::engine::DbfOpenOptions o;
    o.writable = false;
    o.exclusive = false;
    auto t = vm::engine::DbfFile::Open(*vm::engine::Env::Posix(), dir, "SUPP", o);
    EXPECT_TRUE(t.ok()) << t.status().ToString();
    if (!t.ok()) return out;
    for (uint32_t r = 1; r <= (*t)->record_count(); ++r) {
      std::string rec;
      EXPECT_TRUE((*t)->ReadRecord(r, &rec).ok());
      out.push_back(vm::TrimRightCopy(rec.substr(1, 6)) + "|" +
                    vm::TrimRightCopy(rec.substr(7, 30)));
    }
    return out;
  }

  std::string tmux_, strace_, root_, socket_, conf_;
};

TEST_F(KilledMidChange, ASupplierInsertKilledAtAnySyncOrWriteIsWholeAfterTheNextStart) {
  const std::vector<std::string> before = {"ABC|Supplier", "BRAVO|Supplier"};
  const std::vector<std::string> after = {"ABC|Supplier", "BRAVO|Supplier", "ACME1|Acme Limited"};
  int killed_before = 0, killed_after = 0;
  for (const char* call : {"fsync", "fdatasync", "pwrite64"}) {
    for (int n = 1; n <= 40; ++n) {
      SCOPED_TRACE(std::string("killed at ") + call + " " + std::to_string(n));
      const std::string dir = root_ + "/" + call + std::to_string(n);
      WriteTables(dir);
      Start(dir, {strace_, "-f", "-qq", "-o", "/dev/null", std::string("-e"),
                  std::string("trace=") + call, "-e",
                  std::string("inject=") + call + ":signal=KILL:when=" + std::to_string(n),
                  VELDMARK_BINARY});
      InsertSupplier();
      ASSERT_TRUE(WaitEnded()) << Pane();
      const bool killed = Pane().find("EXIT=0") == std::string::npos;

      // The next start: the supplier module opens its tables, and is left.
      Start(dir, {VELDMARK_BINARY});
      ASSERT_TRUE(WaitFor("MAIN MENU")) << Pane();
      Type("a");
      ASSERT_TRUE(WaitFor("Reference")) << Pane();
      ASSERT_TRUE(EscapeToMenu()) << Pane();
      Type("x");
      ASSERT_TRUE(WaitEnded());
      EXPECT_NE(Pane().find("EXIT=0"), std::string::npos) << Pane();

      const std::vector<std::string> got = Suppliers(dir);
      if (got == before) {
        ++killed_before;
      } else if (got == after) {
        killed_after += killed;
      } else {
        ADD_FAILURE() << ::testing::PrintToString(got);
      }
      EXPECT_TRUE(NoJournalWaiting(dir));
      const std::vector<std::string> breaches =
          vm::data::CheckDirectory(*vm::engine::Env::Posix(), dir);
      EXPECT_TRUE(breaches.empty()) << ::testing::PrintToString(breaches);
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      if (!killed) {
        EXPECT_EQ(got, after);
        break;
      }
    }
  }
  EXPECT_GT(killed_before, 0);
  EXPECT_GT(killed_after, 0);
  std::printf("killed runs: %d found as before, %d as after\n", killed_before, killed_after);
}

// An order of 20 lines (20 stock lines rewritten, 20 order lines and a
// header appended) killed at six points spread evenly over each of its
// fsyncs, fdatasyncs and pwrites (the first and the last among them), counted in a
// run that is not killed.
TEST_F(KilledMidChange, AnOrderOfTwentyLinesKilledMidPostingIsWholeAfterTheNextStart) {
  const std::string first = root_ + "/count";
  WriteOrderTables(first);
  const std::vector<std::string> before = Tables(first);
  const std::string trace = root_ + "/trace.txt";
  Start(first, {strace_, "-f", "-qq", "-o", trace, "-e", "trace=fsync,fdatasync,pwrite64",
                VELDMARK_BINARY});
  PostOrder();
  ASSERT_TRUE(WaitEnded()) << Pane();
  ASSERT_NE(Pane().find("EXIT=0"), std::string::npos) << Pane();
  const std::vector<std::string> after = Tables(first);
  ASSERT_EQ(after.size(), before.size() + 21);
  int counts[3] = {0, 0, 0};
  {
    FILE* f = fopen(trace.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[4096];
    while (fgets(line, sizeof line, f) != nullptr) {
      const std::string l = line;
      counts[0] += l.rfind("fsync(", 0) == 0 || l.find(" fsync(") != std::string::npos;
      counts[1] += l.find("fdatasync(") != std::string::npos;
      counts[2] += l.find("pwrite64(") != std::string::npos;
    }
    fclose(f);
  }
  ASSERT_GT(counts[0], 1);
  ASSERT_GT(counts[1], 4);
  ASSERT_GT(counts[2], 4);

  constexpr int kPoints = 6;  // of each kind; every one would take a minute
  int killed_before = 0, killed_after = 0;
  const char* calls[3] = {"fsync", "fdatasync", "pwrite64"};
  for (int c = 0; c < 3; ++c) {
    const int total = counts[c];
    for (int i = 0; i < kPoints; ++i) {
      const int n = 1 + i * (total - 1) / (kPoints - 1);
      SCOPED_TRACE(std::string("killed at ") + calls[c] + " " + std::to_string(n) + " of " +
                   std::to_string(total));
      const std::string dir = root_ + "/" + calls[c] + std::to_string(n);
      WriteOrderTables(dir);
      Start(dir, {strace_, "-f", "-qq", "-o", "/dev/null", std::string("-e"),
                  std::string("trace=") + calls[c], "-e",
                  std::string("inject=") + calls[c] + ":signal=KILL:when=" + std::to_string(n),
                  VELDMARK_BINARY});
      PostOrder();
      ASSERT_TRUE(WaitEnded()) << Pane();
      // The calls a run makes can vary by one or two (a page evicted earlier,
      // a retried write); a run that ends before its kill point must simply
      // have posted the order.
      const bool killed = Pane().find("EXIT=0") == std::string::npos;

      // The next start: the order module opens its tables, and is left.
      Start(dir, {VELDMARK_BINARY});
      ASSERT_TRUE(WaitFor("MAIN MENU")) << Pane();
      Type("c");
      ASSERT_TRUE(WaitFor("POST ORDERS")) << Pane();
      ASSERT_TRUE(EscapeToMenu()) << Pane();
      Type("x");
      ASSERT_TRUE(WaitEnded());
      EXPECT_NE(Pane().find("EXIT=0"), std::string::npos) << Pane();

      const std::vector<std::string> got = Tables(dir);
      if (got == before) {
        ++killed_before;
      } else if (got == after) {
        killed_after += killed;
      } else {
        ADD_FAILURE() << "neither before nor after: " << got.size() << " records";
      }
      EXPECT_TRUE(NoJournalWaiting(dir));
      const std::vector<std::string> breaches =
          vm::data::CheckDirectory(*vm::engine::Env::Posix(), dir);
      EXPECT_TRUE(breaches.empty()) << ::testing::PrintToString(breaches);
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
  EXPECT_GT(killed_before, 0);
  EXPECT_GT(killed_after, 0);
  std::printf(
      "order of 20 lines (%d fsyncs, %d fdatasyncs, %d pwrites) killed %d times: %d as before, %d "
      "as after\n",
      counts[0], counts[1], counts[2], 3 * kPoints, killed_before, killed_after);
}

}  // namespace

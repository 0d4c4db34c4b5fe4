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

#include "check/checker.h"
#include "data/tables.h"
#include "engine/database.h"
#include "engine/dbf_file.h"
#include "engine/env.h"
#include "engine/value.h"
#include "pane_test.h"

namespace {

using vm::e2e::PollUntil;
using vm::engine::Value;

// No journal waits to be played back in `dir`: there is none, or only an
// idle one (its first eight bytes zero, as far as it has any: a stop before
// a new journal's first write leaves it empty).
bool NoJournalWaiting(const std::string& dir) {
  std::ifstream in(dir + "/VELDMARK.JNL", std::ios::binary);
  if (!in) return true;
  std::string head(8, '\1');
  in.read(head.data(), head.size());
  head.resize(static_cast<size_t>(in.gcount()));
  return head.find_first_not_of('\0') == std::string::npos;
}

class KilledMidChange : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string tmux = vm::e2e::Which("tmux");
    strace_ = vm::e2e::Which("strace");
    if (tmux.empty() || strace_.empty()) GTEST_SKIP() << "needs tmux and strace";
    pane_ = std::make_unique<vm::e2e::TmuxPane>(tmux, "kill");
    root_ = pane_->dir();
    ASSERT_FALSE(root_.empty()) << "no temporary folder";
  }
  void TearDown() override { pane_.reset(); }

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
                      .ReplaceMany({{"REF", Value(ref)},
                                    {"SNAME", Value("Supplier")},
                                    {"SUPADD1", Value("1 High Street")},
                                    {"TYPE", Value("Hardware")},
                                    {"SALES", Value(0)}})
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
                      .ReplaceMany({{"CODE", Value(code)},
                                    {"DESC", Value(std::string("Part ") + code)},
                                    {"REF", Value("ABC")},
                                    {"PRICEP", Value(i)},
                                    {"PRICES", Value(i + 1)},
                                    {"QTYIS", Value(10)},
                                    {"QTYOO", Value(0)}})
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
    return WaitUnlessEnded([&](const std::string& pane) {
      return pane.find("EXIT=") == std::string::npos && pane.find(screen) != std::string::npos &&
             pane.find(text) == std::string::npos;
    });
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

  // Starts `argv` (run in `dir`) in a fresh pane.
  void Start(const std::string& dir, const std::vector<std::string>& argv) {
    ASSERT_TRUE(pane_->Start(dir, argv)) << "tmux did not start";
  }
  // Starts the program in `dir` under strace, which kills it at the n-th
  // call of `call` (fsync, fdatasync, pwrite64).
  void StartKilledAt(const std::string& dir, const std::string& call, int n) {
    Start(dir, {strace_, "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call, "-e",
                "inject=" + call + ":signal=KILL:when=" + std::to_string(n), VELDMARK_BINARY});
  }
  // Starts the program in `dir` under strace, which sends it `signal` (INT,
  // QUIT) at the n-th call of `call`.
  void StartSignalledAt(const std::string& dir, const std::string& signal, const std::string& call,
                        int n) {
    Start(dir,
          {strace_, "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call, "-e",
           "inject=" + call + ":signal=" + signal + ":when=" + std::to_string(n), VELDMARK_BINARY});
  }
  // Starts the program in `dir`, chooses the module of menu letter `letter`,
  // waits for `shown`, goes back to the menu and ends the program (status 0).
  void OpenModuleAndLeave(const std::string& dir, const std::string& letter,
                          const std::string& shown) {
    Start(dir, {VELDMARK_BINARY});
    ASSERT_TRUE(WaitFor("MAIN MENU")) << Pane();
    Type(letter);
    ASSERT_TRUE(WaitFor(shown)) << Pane();
    ASSERT_TRUE(EscapeToMenu()) << Pane();
    Type("x");
    ASSERT_TRUE(WaitEnded());
    EXPECT_NE(Pane().find("EXIT=0"), std::string::npos) << Pane();
  }
  void Key(const std::string& name) { pane_->Key(name); }
  void Type(const std::string& text) { pane_->Type(text); }
  std::string Pane() { return pane_->Output(50); }
  bool Ended() { return Pane().find("EXIT=") != std::string::npos; }
  // Polls the pane (at most `seconds`) until `ready` holds of its text;
  // false when the program has ended first.
  bool WaitUnlessEnded(const std::function<bool(const std::string&)>& ready, int seconds = 20) {
    bool found = false;
    PollUntil(
        [&] {
          const std::string pane = Pane();
          found = ready(pane);
          return found || pane.find("EXIT=") != std::string::npos;
        },
        std::chrono::seconds(seconds));
    return found;
  }
  // Waits (at most `seconds`) until the pane shows `text` or the program has ended.
  bool WaitFor(const std::string& text, int seconds = 20) {
    return WaitUnlessEnded(
        [&](const std::string& pane) { return pane.find(text) != std::string::npos; }, seconds);
  }
  // Waits (at most twenty seconds) until the pane no longer shows `text`; false
  // when the program has ended first.
  bool WaitGone(const std::string& text) {
    return WaitUnlessEnded([&](const std::string& pane) {
      return pane.find("EXIT=") == std::string::npos && pane.find(text) == std::string::npos;
    });
  }
  // The program under strace ends slowly on a loaded machine: up to 30 s.
  bool WaitEnded() {
    WaitFor("EXIT=", 30);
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
      out.push_back(vm::engine::TrimRightCopy(rec.substr(1, 6)) + "|" +
                    vm::engine::TrimRightCopy(rec.substr(7, 30)));
    }
    return out;
  }

  std::unique_ptr<vm::e2e::TmuxPane> pane_;
  std::string strace_, root_;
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
      StartKilledAt(dir, call, n);
      InsertSupplier();
      ASSERT_TRUE(WaitEnded()) << Pane();
      const bool killed = Pane().find("EXIT=0") == std::string::npos;

      // The next start: the supplier module opens its tables, and is left.
      ASSERT_NO_FATAL_FAILURE(OpenModuleAndLeave(dir, "a", "Reference"));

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
          vm::check::CheckDirectory(*vm::engine::Env::Posix(), dir);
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

// SIGINT or SIGQUIT in the middle of a change (at the first syncs and
// writes of a supplier insert): the change ends whole and the program then
// ends with status 1, its terminal restored; it leaves no journal to play
// back.
TEST_F(KilledMidChange, SigintOrSigquitMidChangeFinishesTheChangeThenEndsTheProgram) {
  const std::vector<std::string> after = {"ABC|Supplier", "BRAVO|Supplier", "ACME1|Acme Limited"};
  for (const char* signal : {"INT", "QUIT"}) {
    for (const char* call : {"fdatasync", "pwrite64"}) {
      for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(std::string("SIG") + signal + " at " + call + " " + std::to_string(n));
        const std::string dir = root_ + "/" + signal + "-" + call + std::to_string(n);
        WriteTables(dir);
        StartSignalledAt(dir, signal, call, n);
        InsertSupplier();
        ASSERT_TRUE(WaitEnded()) << Pane();
        EXPECT_NE(Pane().find("EXIT=1"), std::string::npos) << Pane();
        EXPECT_TRUE(NoJournalWaiting(dir)) << "a live journal was left behind";
        // The signal came while the change was being written: it is all there.
        EXPECT_EQ(Suppliers(dir), after);
        const std::vector<std::string> breaches =
            vm::check::CheckDirectory(*vm::engine::Env::Posix(), dir);
        EXPECT_TRUE(breaches.empty()) << ::testing::PrintToString(breaches);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
      }
    }
  }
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
      StartKilledAt(dir, calls[c], n);
      PostOrder();
      ASSERT_TRUE(WaitEnded()) << Pane();
      // The calls a run makes can vary by one or two (a page evicted earlier,
      // a retried write); a run that ends before its kill point must simply
      // have posted the order.
      const bool killed = Pane().find("EXIT=0") == std::string::npos;

      // The next start: the order module opens its tables, and is left.
      ASSERT_NO_FATAL_FAILURE(OpenModuleAndLeave(dir, "c", "POST ORDERS"));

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
          vm::check::CheckDirectory(*vm::engine::Env::Posix(), dir);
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

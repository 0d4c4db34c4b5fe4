// The postings of the whole program failed or stopped at every write and
// sync they make in turn (tests/common/fault_loop.h): an order of several
// lines (C, F10), a delivery of an order of several lines (D, F10) and a
// period end (F) with turnover zeroed. After each, the tables opened again
// are exactly as before or exactly as after (the period end: or one of its
// whole states between the posting and its three packs, and running it again
// completes the work), and the data checker finds nothing. And a numeric
// overflow in the middle of an order posting: the message stands over the
// tables exactly as they were before F10.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../common/fault_loop.h"
#include "data/tables.h"
#include "engine/crc32.h"
#include "engine/database.h"
#include "harness.h"
#include "tools/veldmark-db/dataset.h"

namespace vm::scenarios {
namespace {

using engine::Env;
using testing::FaultLoop;
using testing::FaultLoopOutcome;
using ::testing::IsEmpty;
using testing::TablesImage;
using namespace console::key;

Step K(int k) { return KeyStep(k); }
Step T(const std::string& s) { return TextStep(s); }

// The sample data, supplier ABC with stock lines AB201-AB204 (nothing on
// order), and order DEL3 of ABC with lines AA100 (10 ordered), AB201 (4,
// 1 delivered) and AB202 (6) outstanding; AB203 and AB204 are on no order.
Fixture PostingFixture() {
  Fixture f = SampleFixture();
  f.stock[0].qtyoo = 30;  // AA100: 20 on ORD00001, 10 on DEL3
  f.stock.push_back({"AB201", "Hinge", "", "ABC", 1.50, 2.00, 3, 3});
  f.stock.push_back({"AB202", "Latch", "", "ABC", 2.00, 3.00, 0, 6});
  f.stock.push_back({"AB203", "Hasp", "", "ABC", 0.75, 1.25, 9, 0});
  f.stock.push_back({"AB204", "Staple", "", "ABC", 0.10, 0.20, 50, 0});
  f.orders.push_back({"DEL3", "ABC", 20240305, false, 20, 1});
  f.lines.push_back({"DEL3", "AA100", 2.50, 10, 0});
  f.lines.push_back({"DEL3", "AB201", 1.50, 4, 1});
  f.lines.push_back({"DEL3", "AB202", 2.00, 6, 0});
  return f;
}

// The row of `table` that holds `text` (fails when none does).
std::string RowWith(const TablesImage& image, const std::string& table, const std::string& text) {
  for (const std::string& r : image.at(table)) {
    if (r.find(text) != std::string::npos) return r;
  }
  ADD_FAILURE() << "no row of " << table << " holds " << text;
  return "";
}

void Report(const char* what, const FaultLoopOutcome& out) {
  std::printf("%s: %d writes, %d syncs; %d runs: %d as before, %d between, %d as after\n", what,
              out.writes, out.syncs, out.runs, out.as_before, out.between, out.as_after);
}

TEST(ModulePostingFaults, AnOrderOfSeveralLinesIsAllOrNothingAtEveryWriteAndSync) {
  FaultLoop loop;
  loop.set_up = [](Env& env, const std::string& dir) { WriteFixture(env, dir, PostingFixture()); };
  loop.change = [](Env& env, const std::string& dir) {
    std::vector<Step> steps = {T("C"), T("ABC"), K(kEnter), K(kEnter), T("N9"), K(kEnter), T("Y")};
    for (const char* code : {"AB203", "AB201", "AB204", "AA100"}) {
      for (Step s : {T(code), K(kEnter), T("3"), K(kEnter), K(kEnter)}) steps.push_back(s);
    }
    steps.push_back(K(F(10)));
    steps.push_back(K(kEsc));
    RunProgramOn(env, dir, steps);
  };
  loop.expect_after = [](const TablesImage& before, const TablesImage& after) {
    EXPECT_EQ(after.at("ORTRAN").size(), before.at("ORTRAN").size() + 4);
    EXPECT_EQ(after.at("ORHEAD").size(), before.at("ORHEAD").size() + 1);
    EXPECT_NE(RowWith(after, "ORHEAD", "N9      ABC").find("      12"), std::string::npos);
    for (const char* code : {"AB203", "AB201", "AB204", "AA100"}) {
      EXPECT_NE(RowWith(after, "STOCK", code), RowWith(before, "STOCK", code)) << code;
    }
    EXPECT_EQ(RowWith(after, "STOCK", "AB202"), RowWith(before, "STOCK", "AB202"));
  };
  const FaultLoopOutcome out = testing::RunFaultLoop(loop);
  EXPECT_GT(out.as_before, 0);
  EXPECT_GT(out.as_after, 0);
  Report("order of four lines", out);
}

// Also over the idle journal an earlier posting of the same size left in the
// folder (a delivery of one of each line): a journal torn or stopped over it
// is never mistaken for a complete one.
TEST(ModulePostingFaults, ADeliveryOfSeveralLinesIsAllOrNothingAtEveryWriteAndSync) {
  // The lines in code order: AA100, AB201, AB202.
  auto deliver = [](const char* a, const char* b, const char* c) {
    return std::vector<Step>{T("D"), T("DEL3"), K(kEnter), T("Y"),    T(a),     K(kEnter),
                             T(b),   K(kEnter), T(c),      K(kEnter), K(F(10)), K(kEsc)};
  };
  struct Case {
    const char* name;
    bool earlier;  // one of each line delivered in the set-up
  };
  for (const Case& c : {Case{"delivery of three lines", false},
                        Case{"delivery of three lines over an idle journal", true}}) {
    SCOPED_TRACE(c.name);
    FaultLoop loop;
    loop.set_up = [&](Env& env, const std::string& dir) {
      WriteFixture(env, dir, PostingFixture());
      if (c.earlier) {
        RunProgramOn(env, dir, deliver("1", "1", "1"));
        ASSERT_TRUE(env.Exists(engine::JoinPath(dir, "VELDMARK.JNL")));
      }
    };
    loop.change = [&](Env& env, const std::string& dir) {
      // What is outstanding (all of it when nothing was delivered before).
      if (c.earlier) {
        RunProgramOn(env, dir, deliver("9", "2", "5"));
      } else {
        RunProgramOn(env, dir, deliver("10", "2", "6"));
      }
    };
    loop.expect_after = [](const TablesImage& before, const TablesImage& after) {
      EXPECT_EQ(after.at("ORTRAN").size(), before.at("ORTRAN").size());
      for (const char* code : {"AA100", "AB201", "AB202"}) {
        EXPECT_NE(RowWith(after, "STOCK", code), RowWith(before, "STOCK", code)) << code;
        EXPECT_NE(RowWith(after, "ORTRAN", std::string("DEL3    ") + code),
                  RowWith(before, "ORTRAN", std::string("DEL3    ") + code))
            << code;
      }
      EXPECT_NE(RowWith(after, "ORHEAD", "DEL3"), RowWith(before, "ORHEAD", "DEL3"));
      EXPECT_NE(RowWith(after, "SUPP", "ABC"), RowWith(before, "SUPP", "ABC"));
      EXPECT_EQ(RowWith(after, "STOCK", "AB203"), RowWith(before, "STOCK", "AB203"));
    };
    const FaultLoopOutcome out = testing::RunFaultLoop(loop);
    EXPECT_GT(out.as_before, 0);
    EXPECT_GT(out.as_after, 0);
    Report(c.name, out);
  }
}

// A disk that stays full (or broken) from one write (or sync) of an order's
// or a delivery's posting on: what the screen said is what every later open
// finds once the disk works again, by the tool's check or by the program's
// open, whichever comes first. A posting accepted (no message until after
// F10) is there whole; a failure shown is never kept; a posting the screen
// says is "settled at next open" is kept whole or undone whole.
TEST(ModulePostingFaults, WhatTheScreenSaysOnADiskThatStaysBrokenIsWhatEveryLaterOpenFinds) {
  using testing::FaultEnv;
  namespace fl = testing::fault_loop;
  std::vector<Step> order = {T("C"), T("ABC"), K(kEnter), K(kEnter), T("N9"), K(kEnter), T("Y")};
  for (const char* code : {"AB203", "AB201", "AB204", "AA100"}) {
    for (Step s : {T(code), K(kEnter), T("3"), K(kEnter), K(kEnter)}) order.push_back(s);
  }
  order.push_back(K(F(10)));
  order.push_back(K(kEsc));
  const std::vector<Step> delivery = {T("D"), T("DEL3"), K(kEnter), T("Y"),    T("10"),  K(kEnter),
                                      T("2"), K(kEnter), T("6"),    K(kEnter), K(F(10)), K(kEsc)};
  const std::string dir = "data";
  for (const auto& [name, steps] : {std::pair{"order", order}, std::pair{"delivery", delivery}}) {
    SCOPED_TRACE(name);
    const size_t f10 = steps.size() - 2;
    testing::Files initial;
    {
      auto env = engine::NewMemEnv();
      WriteFixture(*env, dir, PostingFixture());
      initial = testing::ReadFolder(*env, dir);
    }
    const TablesImage before = fl::ReadTables(*testing::MakeEnv(initial, dir), dir);
    TablesImage after;
    int writes = 0, syncs = 0;
    {
      auto env = testing::MakeEnv(initial, dir);
      FaultEnv counter(*env, dir);
      EXPECT_EQ(RunProgramOn(counter, dir, steps), "");
      writes = counter.writes();
      syncs = counter.syncs();
      fl::Reopen(*env, dir);
      after = fl::ReadTables(*env, dir);
    }
    ASSERT_NE(before, after);
    int failed = 0, settled = 0, accepted = 0;
    const testing::FailingRuns runs = testing::ForEachFailingWrite(
        [&](testing::FailingWrite& at) {
          auto env = testing::MakeEnv(initial, dir);
          std::string shown;
          size_t typed = 0;
          {
            FaultEnv broken(*env, dir);
            at.ArmOn(broken);
            shown = RunProgramOn(broken, dir, steps, &typed);
            at.finished = !broken.failed();  // past the run's last write
          }
          if (at.finished) return;
          // The disk works again; the folder as the run left it, opened first
          // by the tool, or first by the program.
          const testing::Files left = testing::ReadFolder(*env, dir);
          auto tool_first = testing::MakeEnv(left, dir);
          EXPECT_THAT(check::CheckDirectory(*tool_first, dir), IsEmpty()) << shown;
          fl::Reopen(*tool_first, dir);
          EXPECT_THAT(check::CheckDirectory(*tool_first, dir), IsEmpty()) << shown;
          auto program_first = testing::MakeEnv(left, dir);
          fl::Reopen(*program_first, dir);
          EXPECT_THAT(check::CheckDirectory(*program_first, dir), IsEmpty()) << shown;
          const TablesImage got = fl::ReadTables(*program_first, dir);
          EXPECT_EQ(fl::ReadTables(*tool_first, dir), got) << shown;
          if (shown.empty() || typed > f10 + 1) {
            ++accepted;  // F10 cleared the form: the posting was made
            EXPECT_EQ(got, after) << shown;
          } else if (shown.find("settled at next open") != std::string::npos) {
            ++settled;
            EXPECT_TRUE(got == before || got == after) << shown;
          } else {
            ++failed;
            EXPECT_EQ(got, before) << shown;
          }
          ASSERT_FALSE(::testing::Test::HasFailure()) << "no more runs after a failure";
        },
        {.kinds = testing::FailingKinds::kWritesThenSyncs});
    if (::testing::Test::HasFailure()) return;
    EXPECT_EQ(runs.writes, writes);
    EXPECT_EQ(runs.syncs, syncs);
    EXPECT_GT(failed, 0);
    EXPECT_GT(settled, 0);
    std::printf(
        "%s on a disk that stays broken: %d writes, %d syncs; %d said failed, %d said "
        "settled at next open, %d accepted\n",
        name, writes, syncs, failed, settled, accepted);
  }
}

// The period end's data: the posting fixture with turnover at BRAVO too, and
// orders 12 (ABC, delivered, one line), 123 (SMITH, open, one line fully
// delivered) and 124 (BRAVO, delivered, no lines); OLDCO is marked.
Fixture PeriodFixture() {
  Fixture f = PostingFixture();
  f.suppliers[1].sales = 40;
  f.stock[3].qtyoo = 4;  // ZZ999: 4 outstanding on 123
  f.orders.push_back({"12", "ABC", 20240302, true, 5, 5});
  f.orders.push_back({"123", "SMITH", 20240303, false, 9, 5});
  f.orders.push_back({"124", "BRAVO", 20240304, true, 0, 0});
  f.lines.push_back({"12", "AB203", 0.75, 5, 5});
  f.lines.push_back({"123", "ZZ999", 3.00, 9, 5});
  return f;
}

using TablesSetUp = std::function<void(Env&, const std::string&)>;

// The tables as the period end's posting leaves them, before its packs, over
// the tables `set_up` writes: every supplier's turnover zero, the delivered
// orders and exactly their lines marked. Made here with the engine alone.
TablesImage PostedState(const TablesSetUp& set_up, const std::string& dir) {
  auto env = engine::NewMemEnv();
  set_up(*env, dir);
  engine::Database db(*env, dir);
  auto each = [&](const char* table, const std::function<void(engine::WorkArea&)>& f) {
    EXPECT_TRUE(db.Use(table).ok());
    engine::WorkArea& a = db.current();
    for (uint32_t r = 1; r <= a.record_count(); ++r) {
      EXPECT_TRUE(a.Goto(r).ok());
      f(a);
    }
    EXPECT_TRUE(db.CloseTable().ok());
  };
  each("SUPP", [](engine::WorkArea& a) { EXPECT_TRUE(a.Replace("SALES", engine::Value(0)).ok()); });
  std::set<std::string> delivered;
  each("ORHEAD", [&delivered](engine::WorkArea& a) {
    if (!a.Get("ORDSTATUS")->logical()) return;
    delivered.insert(engine::TrimRightCopy(a.Get("ORDNO")->text()));
    EXPECT_TRUE(a.Delete().ok());
  });
  each("ORTRAN", [&delivered](engine::WorkArea& a) {
    if (delivered.count(engine::TrimRightCopy(a.Get("TORDNO")->text()))) {
      EXPECT_TRUE(a.Delete().ok());
    }
  });
  EXPECT_TRUE(db.CloseAll().ok());
  return testing::fault_loop::ReadTables(*env, dir);
}

// The period end (F, Y) over the tables `set_up` writes, through the fault
// loop at every `every`-th write and sync, with `budget` bytes of its held
// writes kept in memory: whole at each, or in one of its whole states
// between (the posting done, the packs done in their order up to one), and
// run again it completes the work.
void PeriodEndLoop(const char* name, const TablesSetUp& set_up, size_t budget, int every,
                   const std::function<void(const TablesImage&, const TablesImage&)>& expect) {
  FaultLoop loop;
  loop.every = every;
  const TablesImage posted = PostedState(set_up, loop.dir);
  loop.set_up = set_up;
  loop.change = [budget](Env& env, const std::string& dir) {
    RunProgramOn(env, dir, {T("F"), T("Y"), K(kEnter)}, nullptr, budget);
  };
  loop.again = loop.change;
  TablesImage after;
  loop.expect_after = [&](const TablesImage& before, const TablesImage& got) {
    after = got;
    if (expect) expect(before, got);
  };
  std::map<std::string, int> states;
  loop.between = [&](const TablesImage& image) {
    const char* packed[] = {"SUPP", "ORHEAD", "ORTRAN"};
    for (int k = 0; k < 3; ++k) {
      TablesImage state = posted;
      for (int i = 0; i < k; ++i) state[packed[i]] = after.at(packed[i]);
      if (image == state) {
        ++states[k == 0 ? "posted" : std::string("packed up to ") + packed[k - 1]];
        return true;
      }
    }
    return false;
  };
  const FaultLoopOutcome out = testing::RunFaultLoop(loop);
  EXPECT_GT(out.as_before, 0);
  EXPECT_GT(out.as_after, 0);
  if (every == 1) {
    EXPECT_EQ(states.size(), 3u) << ::testing::PrintToString(states);
  }
  Report(name, out);
  for (const auto& [state, n] : states) std::printf("  between, %s: %d\n", state.c_str(), n);
}

// With its held writes in memory, and with them going to the scratch file at
// every write (as a large period end's do beyond their budget).
TEST(ModulePostingFaults, APeriodEndIsWholeAtEveryWriteAndSyncAndARunAgainCompletesIt) {
  const TablesSetUp fixture = [](Env& env, const std::string& dir) {
    WriteFixture(env, dir, PeriodFixture());
  };
  auto expect = [](const TablesImage& before, const TablesImage& got) {
    EXPECT_EQ(got.at("SUPP").size(), before.at("SUPP").size() - 1);  // OLDCO
    EXPECT_EQ(got.at("ORHEAD").size(), before.at("ORHEAD").size() - 2);
    EXPECT_EQ(got.at("ORTRAN").size(), before.at("ORTRAN").size() - 1);
    EXPECT_EQ(got.at("STOCK"), before.at("STOCK"));
  };
  {
    SCOPED_TRACE("held writes in memory");
    PeriodEndLoop("period end", fixture, engine::JournalEnv::kDefaultHeldBudget, 1, expect);
  }
  {
    SCOPED_TRACE("held writes spilled at every write");
    PeriodEndLoop("period end, spilling", fixture, 0, 1, expect);
  }
}

// The same on generated data large enough to spill megabytes of held writes
// with the budget the program runs with, faulted at a sample of its
// thousands of writes (every 200th) and at each of its syncs. Run by hand
// (about ten minutes at the default 1,000,000 stock lines, 10,000 suppliers
// and 100,000 orders, all delivered):
//   VELDMARK_FAULT_STOCK=1000000 VELDMARK_FAULT_EVERY=200 build/scenario_tests
//     --gtest_also_run_disabled_tests --gtest_filter='*DISABLED_ALargePeriodEnd*'
TEST(ModulePostingFaults, DISABLED_ALargePeriodEndIsWholeAtSampledWritesAndSyncs) {
  auto from_env = [](const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
  };
  const uint64_t stock = from_env("VELDMARK_FAULT_STOCK", 1000000);
  const int every = static_cast<int>(from_env("VELDMARK_FAULT_EVERY", 200));
  const TablesSetUp generated = [stock](Env& env, const std::string& dir) {
    tool::GenerateOptions o;
    o.stock = stock;
    o.suppliers = std::max<uint64_t>(1, stock / 100);
    o.orders = std::max<uint64_t>(1, stock / 10);
    o.complete_percent = 100;
    ASSERT_TRUE(tool::Generate(env, dir, o).ok());
  };
  PeriodEndLoop("large period end", generated, engine::JournalEnv::kDefaultHeldBudget, every,
                [](const TablesImage& before, const TablesImage& got) {
                  EXPECT_TRUE(got.at("ORHEAD").empty());
                  EXPECT_TRUE(got.at("ORTRAN").empty());
                  EXPECT_EQ(got.at("STOCK").size(), before.at("STOCK").size());
                });
}

// Every file of the folder but the journal: name -> bytes.
std::map<std::string, std::string> FolderBytes(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("VELDMARK.JNL", 0) == 0) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out[name] = ss.str();
  }
  return out;
}

// A stock line whose quantity on order would pass its six digits, reached
// after another line of the order was already rewritten: the posting is
// undone before the database error shows (the files, and what the program
// itself reads), and after the key the tables are still as before F10.
// (The line's own check refuses such a quantity; here AB202's quantity on
// order is raised in the program's work area after its line was taken.)
TEST(ModulePostingRollback, AnOverflowInTheMiddleOfAnOrderShowsOverTheTablesAsBeforeF10) {
  Fixture f = PostingFixture();
  f.stock[5].qtyoo = 999990;  // AB202: 6 on DEL3, 999984 on BIG1
  f.orders.push_back({"BIG1", "ABC", 20240306, false, 999984, 0});
  f.lines.push_back({"BIG1", "AB202", 2.00, 999984, 0});
  Scenario sc(f);
  sc.Start();
  sc.Type("C");
  sc.Enter("ABC");
  sc.Key(kEnter);
  sc.Enter("N9");
  sc.Type("Y");
  for (const char* code : {"AB201", "AB202", "AB203"}) {
    sc.Enter(code);
    sc.Enter("5");
    sc.Key(kEnter);
  }
  engine::Database& db = sc.program().db;
  {
    engine::WorkArea* stock = db.FindArea("STOCK");
    ASSERT_NE(stock, nullptr);
    const uint32_t at = stock->recno();
    ASSERT_TRUE(stock->Goto(6).ok());
    ASSERT_EQ(engine::TrimRightCopy(stock->Get("CODE")->text()), "AB202");
    ASSERT_TRUE(stock->Replace("QTYOO", engine::Value(999997)).ok());
    ASSERT_TRUE(stock->Goto(at).ok());
  }
  const std::map<std::string, std::string> before = FolderBytes(sc.data().path());
  ASSERT_TRUE(before.count("STOCK.DBF") && before.count("STOCK1.NTX"));
  sc.Key(F(10));
  EXPECT_EQ(sc.Row(23), Centred("DB ERROR in STOCK_A, line 1. field numeric overflow"))
      << sc.Dump();
  EXPECT_EQ(FolderBytes(sc.data().path()), before);
  EXPECT_FALSE(sc.data().FileExists("VELDMARK.JNL"));
  // Undone, not merely held back: the program itself reads AB201 (record 5)
  // as before F10 while the message waits.
  EXPECT_EQ(db.changes(), engine::Database::Changes::kUndone);
  engine::WorkArea* stock = db.FindArea("STOCK");
  ASSERT_NE(stock, nullptr);
  const uint32_t at = stock->recno();
  ASSERT_TRUE(stock->Goto(5).ok());
  EXPECT_EQ(engine::TrimRightCopy(stock->Get("CODE")->text()), "AB201");
  EXPECT_EQ(*stock->Get("QTYOO"), engine::Value(3));
  ASSERT_TRUE(stock->Goto(at).ok());
  sc.Key(' ');
  // The tables as before F10 (with the raised figure, which the program
  // wrote back as it closed STOCK).
  EXPECT_EQ(sc.data().Find("STOCK", "CODE", "AB201").Number("QTYOO"), 3);
  EXPECT_EQ(sc.data().Find("STOCK", "CODE", "AB202").Number("QTYOO"), 999997);
  for (const Record& r : sc.data().Read("ORHEAD")) EXPECT_NE(r.Text("ORDNO"), "N9");
  for (const Record& r : sc.data().Read("ORTRAN")) EXPECT_NE(r.Text("TORDNO"), "N9");
  EXPECT_FALSE(sc.data().FileExists("VELDMARK.JNL"));
}

// A journal in the folder that breaks a trust rule (here one naming a file
// outside it): the open that meets it tells the operator it was refused and
// kept aside, nothing is written, and the next open of the function works.
TEST(ModulePostingRollback, ARefusedJournalIsReportedAtTheOpenAndTheNextOpenWorks) {
  Scenario sc(PostingFixture());
  const std::string jnl = sc.data().path() + "/VELDMARK.JNL";
  const std::filesystem::path folder(sc.data().path());
  const std::string victim = folder.filename().string() + ".victim";
  const std::string outside = (folder.parent_path() / victim).string();
  std::string planted;
  {
    // A journal of the first format, whose one file is ../NAME.victim.
    auto put = [](std::string& to, uint64_t v, int bytes) {
      for (int i = 0; i < bytes; ++i) to.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    auto crc = [](const std::string& b) {
      return engine::Crc32(0, reinterpret_cast<const uint8_t*>(b.data()), b.size());
    };
    const std::string name = "../" + victim;
    std::string body;
    put(body, name.size(), 2);
    body += name;
    put(body, 8, 8);  // old size
    put(body, 1, 4);  // one region: 2 bytes at 0
    put(body, 0, 8);
    put(body, 2, 4);
    body += "XX";
    std::string j("VMJNL\r\n\x1A", 8);
    put(j, 1, 4);
    put(j, 1, 4);
    put(j, body.size(), 8);
    put(j, crc(j), 4);
    put(j, 0, 4);
    j += body;
    put(j, crc(body), 4);
    j += "VMJNLEND";
    std::ofstream(jnl, std::ios::binary) << j;
    planted = j;
    std::ofstream(outside, std::ios::binary) << "precious";
  }
  const std::map<std::string, std::string> before = FolderBytes(sc.data().path());
  sc.Start();
  sc.Type("D");
  EXPECT_NE(sc.Row(23).find("VELDMARK.JNL refused, kept as VELDMARK.JNL.BAD"), std::string::npos)
      << sc.Dump();
  std::ifstream in(outside, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
  EXPECT_EQ(FolderBytes(sc.data().path()), before);  // the tables (journal files apart)
  std::ifstream bad(jnl + ".BAD", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(bad), {}), planted);
  EXPECT_FALSE(sc.data().FileExists("VELDMARK.JNL"));
  sc.Key(' ');
  sc.Type("D");
  EXPECT_EQ(sc.Row(23), Centred("Enter order number or press F3 to list orders")) << sc.Dump();
  std::filesystem::remove(outside);
}

}  // namespace
}  // namespace vm::scenarios

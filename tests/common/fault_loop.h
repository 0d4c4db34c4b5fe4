// The fault loop: a change to the tables run again and again on in-memory
// files, failing or stopping it at each of its file writes and syncs in turn,
// and each time checking that the tables, opened again as the program opens
// them, are exactly as before the change or exactly as after it, and that the
// data checker finds nothing.
//
// Use (any test binary that links the data checker, vm_check, and vm_test_support):
//   vm::testing::FaultLoop loop;
//   loop.set_up = [](engine::Env& env, const std::string& dir) { ... write the tables ... };
//   loop.change = [](engine::Env& env, const std::string& dir) {
//     ... the change, through `env` only: a Database, the record routines, a
//     command of the companion tool (vm::tool::Import, tests/tool), or the
//     whole program on a MemoryTerminal (in the scenario tests:
//     RunProgramOn(env, dir, {TextStep("C"), ..., KeyStep(F(10))}), harness.h);
//     it may meet errors half-way and must have closed everything when it returns ...
//   };
//   loop.expect_after = [](const TablesImage& before, const TablesImage& after) {
//     ... what the change must have done when nothing failed ...
//   };
//   FaultLoopOutcome out = RunFaultLoop(loop);   // EXPECTs inside; out counts the runs
// (a change made of several postings, such as a period end, may also name the
// whole states between them in `between`, and in `again` how it is run once
// more to complete the work).
//
// For each N the loop runs the change four ways, on a FaultEnv
// (fault_env.h): the N-th write (or sync) fails once (kFailOnce), the
// process stops just before it (kStop), the N-th write is torn (kTorn), and
// the power goes just before it (kPowerLoss).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "check/checker.h"
#include "data/tables.h"
#include "engine/database.h"
#include "engine/dbf_file.h"
#include "engine/env.h"
#include "fault_env.h"

namespace vm::testing {

// Every record of every table present: table name -> one string per record
// (its bytes, with each memo field's text in place of its block number).
using TablesImage = std::map<std::string, std::vector<std::string>>;

struct FaultLoop {
  std::string dir = "data";  // the folder of the tables inside the in-memory Env
  std::function<void(engine::Env&, const std::string&)> set_up;
  std::function<void(engine::Env&, const std::string&)> change;
  std::function<void(const TablesImage& before, const TablesImage& after)> expect_after;
  // For a change made of several all-or-nothing steps (optional): whether an
  // image that is neither before nor after is one of the whole states between them.
  std::function<bool(const TablesImage&)> between;
  // Optional: the change run once more over the files each faulted run left
  // (as the operator runs it again); the tables must then be exactly as after.
  std::function<void(engine::Env&, const std::string&)> again;
  // Faults at every `every`-th write only (from the first), and at every
  // sync: for a change of thousands of writes, run by hand on a large data set.
  int every = 1;
};

struct FaultLoopOutcome {
  int writes = 0, syncs = 0;  // of the change when nothing fails
  int runs = 0, as_before = 0, as_after = 0, between = 0;
};

namespace fault_loop {

// Opens every table as the program's open routine does: a journal left
// behind is played back, and each index file that is missing or no longer
// matches its table is rebuilt.
inline void Reopen(engine::Env& env, const std::string& dir) {
  for (const data::TableDef& t : data::Tables()) {
    engine::Database db(env, dir);
    if (!db.FileExists(t.name + ".DBF")) continue;
    engine::Status s = db.Use(t.name);
    ASSERT_TRUE(s.ok()) << t.name << ": " << s.ToString();
    for (const data::IndexDef& ix : t.indexes) {
      if (db.FileExists(ix.file) && db.IndexIsCurrent(ix.file, t.name)) continue;
      s = db.BuildIndexes({{ix.expression, ix.file, ix.unique}});
      ASSERT_TRUE(s.ok()) << ix.file << ": " << s.ToString();
    }
    s = db.CloseAll();
    ASSERT_TRUE(s.ok()) << t.name << ": " << s.ToString();
  }
}

inline TablesImage ReadTables(engine::Env& env, const std::string& dir) {
  TablesImage image;
  for (const data::TableDef& t : data::Tables()) {
    engine::DbfOpenOptions options;
    options.writable = false;
    options.exclusive = false;
    auto table = engine::DbfFile::Open(env, dir, t.name, options);
    if (!table.ok()) continue;
    std::vector<std::string>& rows = image[t.name];
    engine::DbfFile& f = **table;
    for (uint32_t r = 1; r <= f.record_count(); ++r) {
      std::string rec;
      if (!f.ReadRecord(r, &rec).ok()) {
        rows.push_back("unreadable");
        continue;
      }
      std::string row = rec;
      for (size_t i = 0; i < f.fields().size(); ++i) {
        if (f.fields()[i].type != engine::FieldType::kMemo) continue;
        auto v = f.GetField(rec, static_cast<int>(i));
        row.replace(f.field_offset(static_cast<int>(i)), 10, 10, '#');
        row += "|" + (v.ok() ? v->text() : "unreadable memo");
      }
      rows.push_back(std::move(row));
    }
  }
  return image;
}

inline std::string Show(const TablesImage& image) {
  std::string s;
  for (const auto& [table, rows] : image) {
    s += table + ":\n";
    for (const std::string& r : rows) s += "  [" + r + "]\n";
  }
  return s;
}

inline const char* ModeName(FaultEnv::Mode m) {
  switch (m) {
    case FaultEnv::Mode::kFailOnce:
      return "fails once";
    case FaultEnv::Mode::kStop:
      return "stop before";
    case FaultEnv::Mode::kTorn:
      return "torn, then stop";
    case FaultEnv::Mode::kPowerLoss:
      return "power lost before";
    case FaultEnv::Mode::kFailFrom:
      return "fails from";
    case FaultEnv::Mode::kNone:
      break;
  }
  return "none";
}

}  // namespace fault_loop

inline FaultLoopOutcome RunFaultLoop(const FaultLoop& loop) {
  FaultLoopOutcome out;
  const std::string& dir = loop.dir;
  Files initial;
  {
    auto env = engine::NewMemEnv();
    loop.set_up(*env, dir);
    initial = ReadFolder(*env, dir);
  }
  const TablesImage before = fault_loop::ReadTables(*MakeEnv(initial, dir), dir);

  // The change with nothing failing: what "after" is, and how many writes and syncs it makes.
  TablesImage after;
  {
    auto env = MakeEnv(initial, dir);
    FaultEnv counter(*env, dir, FaultEnv::Mode::kNone, false, 0);
    loop.change(counter, dir);
    out.writes = counter.writes();
    out.syncs = counter.syncs();
    fault_loop::Reopen(*env, dir);
    after = fault_loop::ReadTables(*env, dir);
    EXPECT_TRUE(check::CheckDirectory(*env, dir).empty())
        << ::testing::PrintToString(check::CheckDirectory(*env, dir));
  }
  EXPECT_NE(before, after) << "the change changed nothing";
  if (loop.expect_after) loop.expect_after(before, after);

  for (FaultEnv::Mode mode : {FaultEnv::Mode::kFailOnce, FaultEnv::Mode::kStop,
                              FaultEnv::Mode::kTorn, FaultEnv::Mode::kPowerLoss}) {
    for (bool on_sync : {false, true}) {
      if (mode == FaultEnv::Mode::kTorn && on_sync) continue;
      const int count = on_sync ? out.syncs : out.writes;
      for (int n = 1; n <= count; n += on_sync ? 1 : loop.every) {
        SCOPED_TRACE(std::string(fault_loop::ModeName(mode)) + " at " +
                     (on_sync ? "sync " : "write ") + std::to_string(n));
        auto env = MakeEnv(initial, dir);
        FaultEnv faulty(*env, dir, mode, on_sync, n);
        loop.change(faulty, dir);
        engine::Env& target = faulty.snapshot() ? *faulty.snapshot() : *env;
        fault_loop::Reopen(target, dir);
        const TablesImage got = fault_loop::ReadTables(target, dir);
        ++out.runs;
        if (got == before) {
          ++out.as_before;
        } else if (got == after) {
          ++out.as_after;
        } else if (loop.between && loop.between(got)) {
          ++out.between;
        } else {
          ADD_FAILURE() << "neither before nor after:\n"
                        << fault_loop::Show(got) << "before:\n"
                        << fault_loop::Show(before) << "after:\n"
                        << fault_loop::Show(after);
        }
        const std::vector<std::string> breaches = check::CheckDirectory(target, dir);
        EXPECT_TRUE(breaches.empty()) << ::testing::PrintToString(breaches);
        if (::testing::Test::HasFatalFailure()) return out;
        if (loop.again) {
          loop.again(target, dir);
          fault_loop::Reopen(target, dir);
          EXPECT_EQ(fault_loop::ReadTables(target, dir), after)
              << "run again:\n"
              << fault_loop::Show(fault_loop::ReadTables(target, dir));
          EXPECT_TRUE(check::CheckDirectory(target, dir).empty())
              << "run again: " << ::testing::PrintToString(check::CheckDirectory(target, dir));
          if (::testing::Test::HasFatalFailure()) return out;
        }
      }
    }
  }
  return out;
}

}  // namespace vm::testing

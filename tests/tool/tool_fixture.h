// Helpers shared by the tool's tests: a data directory in memory, edits of
// its tables through the engine (with every index attached, so the index
// files stay current), raw byte access to its files, and the built tool run
// as a child process.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "check/checker.h"
#include "data/tables.h"
#include "engine/database.h"
#include "engine/env.h"

namespace vm::tool::testing {

std::string Slurp(engine::Env& env, const std::string& path);
void Spill(engine::Env& env, const std::string& path, const std::string& bytes);

// The kinds of the breaches found, for comparing with an expected set.
std::set<check::BreachKind> Kinds(const check::CheckReport& report);
std::set<std::string> KindNames(const std::set<check::BreachKind>& kinds);

// Opens `table` of `dir` with all its index files attached (or none with
// `with_indexes` false), runs `edit` on its work area and closes the table.
void EditTable(engine::Env& env, const std::string& dir, const std::string& table,
               const std::function<void(engine::WorkArea&)>& edit, bool with_indexes = true);
// Positions `area` (whose first attached index must be the table's index 1)
// on the record with that key; fails the test when it is not there.
void SeekKey(engine::WorkArea& area, const std::string& key);

// An in-memory data directory.
class MemDirTest : public ::testing::Test {
 protected:
  std::unique_ptr<engine::Env> env_ = engine::NewMemEnv();
  const std::string dir_ = "data";
  std::string Path(const std::string& name) const { return engine::JoinPath(dir_, name); }
};

// A directory on disk, removed afterwards, for the built tool.
class DiskDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string dir_;
};

struct RunResult {
  int exit_code = -1;
  std::string out, err;
};
// Runs the built veldmark-db with `args`, stdin from /dev/null.
RunResult RunBuiltTool(const std::vector<std::string>& args);

}  // namespace vm::tool::testing

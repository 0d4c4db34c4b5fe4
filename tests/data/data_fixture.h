// Tables in a temporary directory and a program on an in-memory terminal,
// for the data store's tests: the settings as start-up leaves them, the data
// routines registered, and error handlers that record every call and answer
// from a script. Also a whole program (VELDMARK on its own thread) over the
// same directory, with the shell's own handlers, for the failure paths that
// end a module or the program.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../common/program_rig.h"
#include "../common/recording_handlers.h"
#include "check/checker.h"
#include "console/keys.h"
#include "data/data.h"
#include "data/tables.h"
#include "forms/module.h"
#include "program/helpers.h"
#include "program/program.h"

namespace vm::testing {

// Writes rows into a table with a Database of its own, keeping no index:
// the way another program (or the companion tool) changes a table.
inline void AddRows(engine::Env& env, const std::string& dir, const std::string& table,
                    const std::vector<engine::FieldValues>& rows, bool deleted_last = false) {
  engine::Database other(env, dir);
  ASSERT_TRUE(other.Use(table).ok()) << table;
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_TRUE(other.current().AppendBlank().ok());
    engine::Status s = other.current().ReplaceMany(rows[i]);
    ASSERT_TRUE(s.ok()) << s.ToString();
    if (deleted_last && i + 1 == rows.size()) {
      ASSERT_TRUE(other.current().Delete().ok());
    }
  }
  ASSERT_TRUE(other.CloseAll().ok());
}

inline engine::Value Text(const char* s) { return engine::Value(s); }
inline engine::Value Num(double n) { return engine::Value(n); }

// A supplier row the data checker accepts.
inline engine::FieldValues Supplier(const char* ref, const char* name) {
  return {{"REF", Text(ref)},
          {"SNAME", Text(name)},
          {"SUPADD1", Text("1 High Street")},
          {"TYPE", Text("Hardware")},
          {"SALES", Num(0)}};
}

// A stock line row the data checker accepts.
inline engine::FieldValues StockLine(const char* code, const char* ref, double pricep,
                                     double prices) {
  return {{"CODE", Text(code)},    {"DESC", Text("Widget")}, {"REF", Text(ref)},
          {"PRICEP", Num(pricep)}, {"PRICES", Num(prices)},  {"QTYIS", Num(0)},
          {"QTYOO", Num(0)}};
}

// A message as its row shows it: centred in 80 columns, trailing blanks dropped.
inline std::string Centred(const std::string& text) {
  return engine::TrimRightCopy(program::CENTRE(text, 80));
}

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every rule the data checker knows holds for the tables of `dir`.
inline void ExpectSound(engine::Env& env, const std::string& dir) {
  std::vector<std::string> breaches = check::CheckDirectory(env, dir);
  EXPECT_TRUE(breaches.empty()) << ::testing::PrintToString(breaches);
}

// The program over a temporary directory, driven from the test's own thread.
struct DataRig : ProgramRig<RecordingHandlers> {
  explicit DataRig(engine::Env* environment = engine::Env::Posix()) : ProgramRig(*environment) {
    StartUp();
    data::RegisterData(p);
  }

  std::string Path(const std::string& file) const { return engine::JoinPath(dir.path(), file); }
  bool Exists(const std::string& file) const { return std::filesystem::exists(Path(file)); }
  void Remove(const std::string& file) { std::filesystem::remove(Path(file)); }
  void Create(const std::string& table) {
    const data::TableDef* def = data::FindTable(table);
    ASSERT_NE(def, nullptr);
    ASSERT_TRUE(engine::CreateTable(env, dir.path(), def->name, def->fields).ok());
  }
  void CreateAll() {
    for (const auto& def : data::Tables()) Create(def.name);
  }
  // Opens and closes every table once, so that each has all its index files.
  void IndexAll() {
    for (const auto& def : data::Tables()) {
      data::TableRoutines t(p, def);
      t.U(false, "NNNNNNNNNNNNNN");
      t.C();
    }
  }
  void Add(const std::string& table, const std::vector<engine::FieldValues>& rows,
           bool deleted_last = false) {
    AddRows(env, dir.path(), table, rows, deleted_last);
  }
  // Row r of the program's screen without trailing blanks.
  std::string Row(int r) const { return std::string(engine::TrimRight(con.screen().RowText(r))); }
  // A buffer or state variable by name.
  engine::Value Var(const std::string& name) const { return p.reg.Var(name)->Get(); }
  void SetVar(const std::string& name, const engine::Value& v) { p.reg.Var(name)->Set(v); }
};

// The whole program over a temporary directory, with the shell's handlers:
// VELDMARK on its own thread, driven key by key.
class DataSession : public ProgramRig<> {
 public:
  DataSession() { data::RegisterData(p); }
  ~DataSession() { Stop(); }

  std::string Path(const std::string& file) const { return engine::JoinPath(dir.path(), file); }
  std::string Row(int r) const { return std::string(engine::TrimRight(term.Row(r))); }
  void Create(const std::string& table) {
    const data::TableDef* def = data::FindTable(table);
    ASSERT_TRUE(engine::CreateTable(env, dir.path(), def->name, def->fields).ok());
  }
  bool AtMainMenu() const { return !term.Ended() && Row(2).find("MAIN MENU") != std::string::npos; }

  // Other programs' hold on tables, for as long as the session runs.
  std::vector<std::unique_ptr<engine::Database>> others;
};

}  // namespace vm::testing

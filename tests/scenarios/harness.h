// The whole program on an in-memory terminal, over tables in a folder of
// its own.
//
// DataFolder makes a temporary folder and writes the four tables into it with
// the table engine (record files, the stock memo file and every index file),
// from a Fixture of plain rows; afterwards it reads the tables back with the
// engine or with python3-dbfread, and runs the data checker over them.
//
// Scenario runs VELDMARK on its own thread on the program rig of the tests
// (tests/common/program_rig.h), with the real POSIX file environment in that
// folder, the shell's error handlers and the program's module registration,
// exactly as build/veldmark does. A test types keys (each call waits until
// the program waits for a key again), reads the screen's rows and
// attributes, and at the end leaves the program; the destructor ends a
// program still running.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../common/program_rig.h"
#include "console/keys.h"
#include "engine/database.h"
#include "engine/env.h"

namespace vm::scenarios {

struct Supplier {
  std::string ref, name, add1, add2, add3, add4, type = "Hardware";
  double sales = 0;
  bool deleted = false;
};

struct StockLine {
  std::string code, desc, info, ref;
  double pricep = 0, prices = 0, qtyis = 0, qtyoo = 0;
  bool deleted = false;
};

struct OrderHeader {
  std::string ordno, ordsup;
  int32_t date = 20240301;
  bool complete = false;
  double unitsord = 0, unitsdel = 0;
};

struct OrderLine {
  std::string tordno, tordcode;
  double price = 0, qty = 0, qtydel = 0;
};

struct Fixture {
  std::vector<Supplier> suppliers;
  std::vector<StockLine> stock;
  std::vector<OrderHeader> orders;
  std::vector<OrderLine> lines;
};

// One record as read back, in record-number order.
struct Record {
  uint32_t recno = 0;
  bool deleted = false;
  std::map<std::string, engine::Value> fields;  // by field name, upper case

  std::string Text(const std::string& field) const;  // text or memo, trailing blanks removed
  double Number(const std::string& field) const;     // 0 for a blank number
};

class DataFolder {
 public:
  DataFolder();
  // A folder with the four tables of these rows.
  explicit DataFolder(const Fixture& f);
  DataFolder(const DataFolder&) = delete;
  DataFolder& operator=(const DataFolder&) = delete;

  const std::string& path() const { return dir_.path(); }
  engine::Env& env() { return *engine::Env::Posix(); }

  // Creates the four tables with these rows and builds every index file.
  void Write(const Fixture& f);
  // Every record of a table, deleted ones included.
  std::vector<Record> Read(const std::string& table);
  // The record whose `field` is `value` (trailing blanks ignored); fails the
  // test when there is not exactly one.
  Record Find(const std::string& table, const std::string& field, const std::string& value);
  // The data checker's findings: empty when every rule holds.
  std::vector<std::string> Check();
  // The table as python3-dbfread reads it: one line per record, the field
  // values separated by '|' (deleted records are left out). Empty with a
  // test failure when the reader is not available.
  std::vector<std::string> ReadWithDbfread(const std::string& table);
  bool FileExists(const std::string& name) const;

 private:
  testing::DataDir dir_;
};

// Creates the four tables in `dir` of `env` with these rows and builds every index file.
void WriteFixture(engine::Env& env, const std::string& dir, const Fixture& f);

// A small coherent data set (every rule of the data checker holds):
//   suppliers, in reference order: ABC (two address lines, sales 125.50, has
//   order ORD00001), BRAVO (one address line, Software), OLDCO (marked for
//   deletion), SMITH (four address lines), SOFT1 (the last);
//   stock lines, in code order: AA100 (memo of two lines, supplier ABC,
//   2.50/4.00, 100 in stock, 20 on order through ORD00001), CD456 (supplier
//   BRAVO, 10.00/12.00, 5 in stock), XY789 (marked for deletion), ZZ999 (the
//   last, supplier SMITH, 3.00/5.00, 7 in stock);
//   order ORD00001 of ABC with one line: 20 of AA100 at 2.50, none delivered.
Fixture SampleFixture();

class Scenario {
 public:
  explicit Scenario(const Fixture& f = SampleFixture());
  // With the modules `register_modules` registers instead of all of them.
  Scenario(const Fixture& f, const std::function<void(program::Program&)>& register_modules);
  ~Scenario();

  // Starts the program and waits for the main menu.
  void Start();
  // Sends each key and waits until the program waits again.
  void Keys(std::initializer_list<int> codes);
  void Key(int code) { Keys({code}); }
  // Types the text (code page 437 bytes) and waits.
  void Type(const std::string& text);
  // Types the text, then Enter.
  void Enter(const std::string& text);
  // Types characters at the keyboard (Unicode) as the real terminal decodes
  // them (MemoryTerminal::PushTyped), and waits.
  void TypeAtKeyboard(std::u32string_view typed);

  std::string Row(int r) const;  // UTF-8, 80 characters
  std::string RowTrimmed(int r) const;
  std::vector<uint8_t> Attrs(int r) const;
  // The text shown at (row, col), `width` characters.
  std::string At(int row, int col, int width) const;
  uint8_t AttrAt(int row, int col) const;
  int bells() const { return rig_.term.bells(); }
  // Every text the second message row showed since the last call (trailing
  // blanks removed; a text shown several times in a row counts once), so
  // that a message replaced before the next key wait can still be read.
  std::vector<std::string> Messages();
  console::CursorState Cursor() const { return rig_.term.Cursor(); }
  // The screen as a block of text, for failure messages.
  std::string Dump() const;

  // The work areas that hold a table now (read while the program waits for a key).
  std::vector<std::string> OpenTables();

  // From the main menu: X, and waits for the program to end.
  void EndProgram();
  bool Ended() const { return rig_.term.Ended(); }

  console::MemoryTerminal& term() { return rig_.term; }
  program::Program& program() { return rig_.p; }
  DataFolder& data() { return data_; }

 private:
  DataFolder data_;
  testing::ProgramRig<> rig_;  // over data_, so after it
};

// A key (`key` != 0) or a text typed, for RunProgramOn.
struct Step {
  int key = 0;
  std::string text;
};
inline Step KeyStep(int key) { return Step{key, ""}; }
inline Step TextStep(std::string text) { return Step{0, std::move(text)}; }

// VELDMARK over `dir` of `env` (for instance the Env a fault loop gives,
// tests/common/fault_loop.h) on an in-memory terminal of its own, with the
// shell's handlers and every module, typed at from the main menu. Typing
// stops at the first error message, which is answered with a key; the
// program is then left to end with its terminal. Returns when it has ended:
// the first error message's row ("" when none came), and in *typed (when
// given) how many steps had been typed when it came. `held_budget`: the bytes
// of a posting's held writes kept in memory (engine/journal.h), shrunk to
// make a small posting spill.
std::string RunProgramOn(engine::Env& env, const std::string& dir, const std::vector<Step>& steps,
                         size_t* typed = nullptr,
                         size_t held_budget = engine::JournalEnv::kDefaultHeldBudget);

// The text centred in 80 columns, as the message rows show it.
std::string Centred(const std::string& text);
// `s` n times over.
std::string Repeat(const std::string& s, int n);

}  // namespace vm::scenarios

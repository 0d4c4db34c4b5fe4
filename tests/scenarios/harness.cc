/*
 * Writes plain rows into table files, drives the program over them and reads the files back to see
 * what it left. The rows go in through a database of the harness's own, with the index files built
 * last. Reading back opens another database, so a test compares what reached the files and not
 * what the program holds in memory. Scenario hands keys and screen reads to its rig and needs
 * Start before the first key, while RunProgramOn does a whole run in one call and returns the
 * first error row.
 */
#include "harness.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "../common/run_command.h"
#include "check/checker.h"
#include "console/screen.h"
#include "data/tables.h"
#include "shell/modules.h"

namespace vm::scenarios {

namespace {

using engine::FieldValues;
using engine::Status;

// ASSERT_TRUE returns from this function only, so the caller carries on after a failed step; the
// failure is still recorded as fatal, which HasFatalFailure sees.
void Expect(const Status& st, const std::string& what) {
  ASSERT_TRUE(st.ok()) << what << ": " << st.ToString();
}

engine::Value Text(const std::string& s) { return engine::Value(s); }
engine::Value Num(double n) { return engine::Value(n); }

// Appends one record with these values, marked for deletion when asked.
void Append(engine::Database& db, const FieldValues& values, bool deleted,
            const std::string& memo_field = "", const std::string& memo = "") {
  // The record goes to the area selected last, so the right table must be opened first.
  // AppendBlank has to lead, because the calls after it work on the current record.
  engine::WorkArea& wa = db.current();
  Expect(wa.AppendBlank(), "append");
  Expect(wa.ReplaceMany(values), "replace");
  if (!memo_field.empty() && !memo.empty()) Expect(wa.WriteMemo(memo_field, memo), "memo");
  if (deleted) Expect(wa.Delete(), "delete");
}

// Runs argv without a shell and returns its standard output; *status gets
// the exit status (-1 when it could not run).
std::string RunProgram(const std::vector<std::string>& argv, int* status) {
  vm::testing::CommandResult r = vm::testing::RunCommand(argv);
  *status = r.status;
  return r.out;
}

// Strict decoding makes a byte that cp437 cannot map raise an error, so the script exits with a
// nonzero status instead of printing a replacement character.
constexpr char kDbfreadScript[] = R"(
import sys
from dbfread import DBF
table = DBF(sys.argv[1], encoding='cp437', char_decode_errors='strict')
for rec in table:
    print('|'.join('' if v is None else str(v) for v in rec.values()))
)";

}  // namespace

// An unknown field is a non-fatal failure and gives "", so the test goes on to its other checks.
// Names must match the map's keys exactly.
std::string Record::Text(const std::string& field) const {
  auto it = fields.find(field);
  if (it == fields.end()) {
    ADD_FAILURE() << "no field " << field;
    return "";
  }
  return engine::TrimRightCopy(it->second.text());
}

double Record::Number(const std::string& field) const {
  auto it = fields.find(field);
  if (it == fields.end()) {
    ADD_FAILURE() << "no field " << field;
    return 0;
  }
  return it->second.number();
}

DataFolder::DataFolder() : dir_(testing::DataDir::Temporary("veldmark-scenario")) {}

// Delegating to the default constructor makes the folder exist before Write puts files into it.
DataFolder::DataFolder(const Fixture& f) : DataFolder() { Write(f); }

bool DataFolder::FileExists(const std::string& name) const {
  return std::filesystem::exists(std::filesystem::path(path()) / name);
}

void DataFolder::Write(const Fixture& f) { WriteFixture(env(), path(), f); }

// The env is a parameter so that a fault loop can pass its own. Rows are appended before any index
// file is built, so the indexes are made once, from the finished tables.
void WriteFixture(engine::Env& env, const std::string& dir, const Fixture& f) {
  for (const data::TableDef& t : data::Tables())
    Expect(engine::CreateTable(env, dir, t.name, t.fields), "create " + t.name);

  engine::Database db(env, dir);
  // Each table has an area of its own, and Select must precede Use, which opens the table in the
  // current area. The name must be one FindTable knows, as its result is dereferenced at once.
  auto open = [&](const char* name) {
    const data::TableDef* t = data::FindTable(name);
    Expect(db.Select(t->area), "select");
    Expect(db.Use(name), std::string("use ") + name);
  };

  open("SUPP");
  for (const Supplier& s : f.suppliers) {
    Append(db,
           {{"REF", Text(s.ref)},
            {"SNAME", Text(s.name)},
            {"SUPADD1", Text(s.add1)},
            {"SUPADD2", Text(s.add2)},
            {"SUPADD3", Text(s.add3)},
            {"SUPADD4", Text(s.add4)},
            {"TYPE", Text(s.type)},
            {"SALES", Num(s.sales)}},
           s.deleted);
  }
  open("STOCK");
  for (const StockLine& s : f.stock) {
    Append(db,
           {{"CODE", Text(s.code)},
            {"DESC", Text(s.desc)},
            {"REF", Text(s.ref)},
            {"PRICEP", Num(s.pricep)},
            {"PRICES", Num(s.prices)},
            {"QTYIS", Num(s.qtyis)},
            {"QTYOO", Num(s.qtyoo)}},
           s.deleted, "INFO", s.info);
  }
  open("ORHEAD");
  for (const OrderHeader& o : f.orders) {
    // Dates are plain numbers in year, month, day order: 20240301 is 1 March 2024.
    Append(db,
           {{"ORDNO", Text(o.ordno)},
            {"ORDSUP", Text(o.ordsup)},
            {"ORDDATE", engine::Value(engine::Date(o.date))},
            {"ORDSTATUS", engine::Value(o.complete)},
            {"UNITSORD", Num(o.unitsord)},
            {"UNITSDEL", Num(o.unitsdel)}},
           false);
  }
  open("ORTRAN");
  for (const OrderLine& l : f.lines) {
    Append(db,
           {{"TORDNO", Text(l.tordno)},
            {"TORDCODE", Text(l.tordcode)},
            {"TORDPRICE", Num(l.price)},
            {"TORDQTY", Num(l.qty)},
            {"TORDQTYDEL", Num(l.qtydel)}},
           false);
  }

  // Every index file of every table, then the tables closed.
  for (const data::TableDef& t : data::Tables()) {
    // The tables opened above are still open in their areas, so selecting the area is enough here.
    // A table added to data::Tables() needs its own open() above as well.
    Expect(db.Select(t.area), "select");
    std::vector<engine::IndexBuildRequest> specs;
    for (const data::IndexDef& ix : t.indexes) specs.push_back({ix.expression, ix.file, ix.unique});
    Expect(db.BuildIndexes(specs), "index " + t.name);
    Expect(db.CloseTable(), "close " + t.name);
  }
}

std::vector<Record> DataFolder::Read(const std::string& table) {
  std::vector<Record> out;
  engine::Database db(env(), path());
  db.set_exclusive(false);
  Status st = db.Use(table);
  EXPECT_TRUE(st.ok()) << table << ": " << st.ToString();
  // A table that cannot be opened gives a test failure and an empty list, so an empty result alone
  // does not mean a table without records.
  if (!st.ok()) return out;
  engine::WorkArea& wa = db.current();
  for (Status s = wa.GoTop(); s.ok() && !wa.eof(); s = wa.Skip(1)) {
    Record r;
    r.recno = wa.recno();
    r.deleted = wa.deleted();
    for (const engine::FieldDef& f : wa.fields()) {
      engine::Result<engine::Value> v = wa.Get(f.name);
      EXPECT_TRUE(v.ok()) << table << "." << f.name << ": " << v.status().ToString();
      // A field that could not be read is left out of the record, so asking for it later reports
      // "no field" too.
      if (v.ok()) r.fields[f.name] = *v;
    }
    out.push_back(std::move(r));
  }
  (void)db.CloseAll();
  return out;
}

Record DataFolder::Find(const std::string& table, const std::string& field,
                        const std::string& value) {
  std::vector<Record> found;
  for (Record& r : Read(table)) {
    if (engine::ExactEqual(r.Text(field), value)) found.push_back(std::move(r));
  }
  // Marked records count as well. In the sample data, STOCK with REF = SMITH matches XY789
  // (marked) and ZZ999, so the test fails and XY789 is returned; with no match an empty Record
  // with recno 0 comes back.
  EXPECT_EQ(found.size(), 1u) << table << " records with " << field << " = " << value;
  return found.empty() ? Record{} : found.front();
}

std::vector<std::string> DataFolder::Check() { return check::CheckDirectory(env(), path()); }

std::vector<std::string> DataFolder::ReadWithDbfread(const std::string& table) {
  const std::string python = "/usr/bin/python3";
  // Checked first so that a missing interpreter is reported as such and not as an unreadable
  // table.
  if (access(python.c_str(), X_OK) != 0) {
    ADD_FAILURE() << "python3 is not installed";
    return {};
  }
  int status = 0;
  // With -c, Python puts the first argument after the script in sys.argv[1], which is where the
  // script looks for the path.
  const std::string out =
      RunProgram({python, "-c", kDbfreadScript, path() + "/" + table + ".DBF"}, &status);
  EXPECT_EQ(status, 0) << "dbfread could not read " << table;
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

Fixture SampleFixture() {
  Fixture f;
  // Values follow the member order of the structs, and those left off keep their defaults; the
  // last true of OLDCO and XY789 is the deletion mark.
  f.suppliers = {
      {"ABC", "Abacus Supplies", "1 High Street", "Northtown", "", "", "Hardware", 125.50},
      {"BRAVO", "Bravo Tools", "2 Low Road", "", "", "", "Software", 0},
      {"OLDCO", "Old Company", "3 Gone Lane", "", "", "", "Miscellaneous", 0, true},
      {"SMITH", "Smith and Sons", "4 Mill Lane", "Westbury", "Wiltshire", "England", "Hardware", 0},
      {"SOFT1", "Soft Option", "5 Byte Close", "", "", "", "Software", 0},
  };
  f.stock = {
      {"AA100", "Widget", "Blue widgets\r\nboxed in tens", "ABC", 2.50, 4.00, 100, 20},
      {"CD456", "Gadget", "", "BRAVO", 10.00, 12.00, 5, 0},
      {"XY789", "Old stock", "", "SMITH", 1.00, 2.00, 0, 0, true},
      {"ZZ999", "Last item", "", "SMITH", 3.00, 5.00, 7, 0},
  };
  // The 20 units ordered here must agree with the order line's quantity and with the 20 on order
  // in AA100's stock line. Change one and the others must follow.
  f.orders = {{"ORD00001", "ABC", 20240301, false, 20, 0}};
  f.lines = {{"ORD00001", "AA100", 2.50, 20, 0}};
  return f;
}

std::vector<std::string> Scenario::Messages() { return rig_.Messages(); }

Scenario::Scenario(const Fixture& f) : Scenario(f, shell::RegisterModules) {}

// The modules are registered before Start, so the program finds them when it runs.
Scenario::Scenario(const Fixture& f, const std::function<void(program::Program&)>& register_modules)
    : data_(f), rig_(data_.env(), data_.path()) {
  register_modules(rig_.p);
}

// Stops the program before the members go; rig_ is then destroyed before data_, whose folder it
// works in.
Scenario::~Scenario() { rig_.Stop(); }

void Scenario::Start() {
  rig_.Start();
  // A failed assertion inside the rig only returns from the rig's function, so it is tested here
  // before the screen is read.
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_NE(Row(2).find("MAIN MENU"), std::string::npos) << Dump();
}

void Scenario::Keys(std::initializer_list<int> codes) {
  for (int c : codes) {
    rig_.Key(c);
    // Stops after the first fatal failure, so later keys do not go to a program in an unknown
    // state. An earlier fatal failure in the same test counts too, and then only the first key is
    // sent.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

void Scenario::Type(const std::string& text) { rig_.Type(text); }

void Scenario::TypeAtKeyboard(std::u32string_view typed) {
  rig_.term.PushTyped(typed);
  ASSERT_TRUE(rig_.term.WaitIdle()) << "the program did not wait for a key again";
}

void Scenario::Enter(const std::string& text) {
  Type(text);
  Key(console::key::kEnter);
}

std::string Scenario::Row(int r) const { return rig_.term.Row(r); }

std::string Scenario::RowTrimmed(int r) const { return engine::TrimRightCopy(rig_.term.Row(r)); }

std::vector<uint8_t> Scenario::Attrs(int r) const { return rig_.term.Attrs(r); }

std::string Scenario::At(int row, int col, int width) const {
  // Cut while the row is still one byte per column, then converted. In UTF-8 a box-drawing
  // character takes three bytes, so cutting afterwards would shift the columns.
  const std::string bytes = rig_.term.Shown().RowBytes(row);
  return check::Cp437ToUtf8(bytes.substr(col, width));
}

uint8_t Scenario::AttrAt(int row, int col) const { return rig_.term.Attrs(row).at(col); }

std::string Scenario::Dump() const {
  std::string s = "\n";
  for (int r = 0; r < console::kRows; ++r) {
    char n[8];
    std::snprintf(n, sizeof n, "%2d|", r);
    s += n + rig_.term.Row(r) + "|\n";
  }
  return s;
}

std::vector<std::string> Scenario::OpenTables() {
  std::vector<std::string> open;
  for (int n = 1; n <= engine::Database::kAreaCount; ++n) {
    if (rig_.db.area(n).used()) open.push_back(rig_.db.area(n).alias());
  }
  return open;
}

void Scenario::EndProgram() {
  Type("X");
  // On failure this returns before Finish, and the destructor's Stop ends the program.
  ASSERT_TRUE(rig_.term.Ended()) << "the program did not end" << Dump();
  rig_.Finish();
}

std::string RunProgramOn(engine::Env& env, const std::string& dir, const std::vector<Step>& steps,
                         size_t* typed, size_t held_budget) {
  testing::ProgramRig<> rig(env, dir);
  // Set before Launch, so the budget holds from the program's first write.
  rig.p.db.journal().set_held_budget(held_budget);
  shell::RegisterModules(rig.p);
  console::MemoryTerminal& term = rig.term;
  rig.Launch();
  auto error_shown = [&term] { return term.Row(23).find("ERROR in ") != std::string::npos; };
  bool idle = term.WaitIdle();
  size_t done = 0;
  for (const Step& s : steps) {
    // Tested before each step, so nothing is typed once an error shows. If the third step brings
    // up the error, the loop stops at the fourth and done is 3.
    if (!idle || term.Ended() || error_shown()) break;
    if (s.key != 0) {
      term.Push(s.key);
    } else {
      term.PushText(s.text);
    }
    ++done;
    idle = term.WaitIdle();
  }
  if (typed != nullptr) *typed = done;
  std::string shown;
  // Tested again after the loop because the last step may have caused the error. The row is copied
  // before the key that answers the message, since that key lets the program go on.
  if (idle && !term.Ended() && error_shown()) {
    shown = term.Row(23);
    term.Push(' ');
    (void)term.WaitIdle();
  }
  // An exception out of Finish becomes a test failure, so the caller still gets the row and the
  // step count.
  try {
    rig.Finish();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the program ended with " << e.what();
  } catch (...) {
    ADD_FAILURE() << "the program ended with an exception";
  }
  return shown;
}

std::string Repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

std::string Centred(const std::string& text) {
  // An odd blank goes to the right: "End of List" has 11 characters, so 34 blanks come before it
  // and 35 after. The text must not exceed 80 bytes, as the subtraction is unsigned.
  const size_t before = (80 - text.size()) / 2;
  std::string s(before, ' ');
  s += text;
  s.resize(80, ' ');
  return s;
}

}  // namespace vm::scenarios

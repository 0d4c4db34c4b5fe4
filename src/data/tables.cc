/*
 * Builds the table definitions once and answers questions about them. Short helpers make field
 * definitions and key expressions, MakeTables assembles them into a list in work-area order, and
 * Tables hands out that one list. FindTable and TableDef::field look things up in it by name,
 * while FieldLayoutProblem compares a definition with the fields actually found in a file. Lookups
 * return pointers into the shared list, or nullptr when the name is unknown.
 */
#include "data/tables.h"

#include "engine/value.h"

namespace vm::data {
namespace {

using engine::FieldDef;
using engine::FieldType;

FieldDef C(const char* n, int w) { return {n, FieldType::kCharacter, w, 0}; }
FieldDef N(const char* n, int w, int d) { return {n, FieldType::kNumeric, w, d}; }
// Dates, logicals and memos take no width argument because the record format fixes it; a memo
// field's 10 bytes hold a block number, not the text.
FieldDef D(const char* n) { return {n, FieldType::kDate, 8, 0}; }
FieldDef L(const char* n) { return {n, FieldType::kLogical, 1, 0}; }
FieldDef M(const char* n) { return {n, FieldType::kMemo, 10, 0}; }

// The key of a character field padded to its width: "LEFT(REF+SPACE(6),6)".
std::string Left(const char* n, int w) {
  // Padding before cutting keeps this part exactly w characters long, so parts can be joined and
  // each still starts at a fixed offset in the key.
  const std::string ws = std::to_string(w);
  return std::string("LEFT(") + n + "+SPACE(" + ws + ")," + ws + ")";
}

std::vector<TableDef> MakeTables() {
  std::vector<TableDef> t;
  t.push_back({"SUPP",
               1,
               {C("REF", kRefWidth), C("SNAME", kSnameWidth), C("SUPADD1", 30), C("SUPADD2", 30),
                C("SUPADD3", 30), C("SUPADD4", 30), C("TYPE", kTypeWidth), N("SALES", 8, 2)},
               {{1, "SUPP1", Left("REF", kRefWidth), kRefWidth, true}},
               1});
  // UNITSORD and UNITSDEL hold the sum of up to 20 lines of 6 digits: 8 digits.
  t.push_back({"ORHEAD",
               2,
               {C("ORDNO", kOrdnoWidth), C("ORDSUP", kRefWidth), D("ORDDATE"), L("ORDSTATUS"),
                N("UNITSORD", 8, 0), N("UNITSDEL", 8, 0)},
               {{1, "ORHEAD1", Left("ORDNO", kOrdnoWidth), kOrdnoWidth, true},
                {2, "ORHEAD2", Left("ORDSUP", kRefWidth) + "+" + Left("ORDNO", kOrdnoWidth),
                 kRefWidth + kOrdnoWidth, true}},
               2});
  // STOCK2 is the one index not unique, since two items can have the same price difference. STOCK3
  // keys are 6 + 5 = 11 characters.
  t.push_back({"STOCK",
               3,
               {C("CODE", kCodeWidth), C("DESC", kDescWidth), M("INFO"), C("REF", kRefWidth),
                N("PRICEP", 8, 2), N("PRICES", 8, 2), N("QTYIS", 6, 0), N("QTYOO", 6, 0)},
               {{1, "STOCK1", Left("CODE", kCodeWidth), kCodeWidth, true},
                {2, "STOCK2", "STR(PRICES-PRICEP,8,2)", 8, false},
                {3, "STOCK3", Left("REF", kRefWidth) + "+" + Left("CODE", kCodeWidth),
                 kRefWidth + kCodeWidth, true}},
               1});
  // Both indexes join the same two fields in opposite order, giving 13-character keys that group
  // lines by order or by code.
  t.push_back({"ORTRAN",
               4,
               {C("TORDNO", kOrdnoWidth), C("TORDCODE", kCodeWidth), N("TORDPRICE", 8, 2),
                N("TORDQTY", 6, 0), N("TORDQTYDEL", 6, 0)},
               {{1, "ORTRAN1", Left("TORDNO", kOrdnoWidth) + "+" + Left("TORDCODE", kCodeWidth),
                 kOrdnoWidth + kCodeWidth, true},
                {2, "ORTRAN2", Left("TORDCODE", kCodeWidth) + "+" + Left("TORDNO", kOrdnoWidth),
                 kCodeWidth + kOrdnoWidth, true}},
               2});
  return t;
}

}  // namespace

bool TableDef::has_memo() const {
  for (const auto& f : fields)
    if (f.type == FieldType::kMemo) return true;
  return false;
}

// Only the argument is upper-cased, so names in the definitions must be written in capitals to be
// found.
const FieldDef* TableDef::field(std::string_view n) const {
  for (const auto& f : fields)
    if (engine::AsciiUpper(n) == f.name) return &f;
  return nullptr;
}

const std::vector<TableDef>& Tables() {
  static const std::vector<TableDef> tables = MakeTables();
  return tables;
}

const TableDef* FindTable(std::string_view name) {
  std::string u = engine::AsciiUpper(name);
  for (const auto& t : Tables())
    if (t.name == u) return &t;
  return nullptr;
}

// Stops at the first problem, in definition order. Fields are matched by name, so a different
// order or extra fields pass.
std::string FieldLayoutProblem(const TableDef& def, const std::vector<FieldDef>& fields) {
  auto find = [](const std::vector<FieldDef>& in, const std::string& name) -> const FieldDef* {
    for (const FieldDef& f : in) {
      if (engine::AsciiEqualNoCase(f.name, name)) return &f;
    }
    return nullptr;
  };
  for (size_t i = 0; i < def.fields.size(); ++i) {
    const FieldDef& want = def.fields[i];
    const FieldDef* have = find(fields, want.name);
    if (have == nullptr) {
      // A name damaged in place: the field in its position has a name of no field.
      if (i < fields.size() && find(def.fields, fields[i].name) == nullptr) {
        return "field " + fields[i].name + " should be " + want.name;
      }
      // Reached when the field at that position is a known one: if SNAME is dropped and SUPADD1
      // moves up, SNAME is reported missing rather than SUPADD1 misnamed.
      return "field " + want.name + " is missing";
    }
    if (have->type != want.type) {
      return "field " + want.name + " is " + std::string(1, static_cast<char>(have->type)) +
             ", should be " + std::string(1, static_cast<char>(want.type));
    }
  }
  return "";
}

}  // namespace vm::data

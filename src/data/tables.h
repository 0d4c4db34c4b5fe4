// The four tables of the program: their record layouts, work areas and
// index files. This is the one place where they are defined; the open and
// record routines, the companion tool and the checker all read them here.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "engine/field.h"

namespace vm::data {

// The widths of the fields that screens, reports, the checker and the
// generator lay out or size keys by; the definitions below are made from them.
inline constexpr int kRefWidth = 6;     // SUPP.REF, STOCK.REF, ORHEAD.ORDSUP
inline constexpr int kSnameWidth = 30;  // SUPP.SNAME
inline constexpr int kTypeWidth = 15;   // SUPP.TYPE
inline constexpr int kCodeWidth = 5;    // STOCK.CODE, ORTRAN.TORDCODE
inline constexpr int kDescWidth = 30;   // STOCK.DESC
inline constexpr int kOrdnoWidth = 8;   // ORHEAD.ORDNO, ORTRAN.TORDNO

// The values a supplier's TYPE may take, in the order its option bar offers them.
inline constexpr std::array<std::string_view, 3> kSupplierTypes = {"Hardware", "Software",
                                                                   "Miscellaneous"};

struct IndexDef {
  int number = 0;          // 1..14: the file is table name + number + ".NTX"
  std::string file;        // "SUPP1"
  std::string expression;  // key expression text, stored in the index as written here
  int key_length = 0;
  bool unique = false;
};

struct TableDef {
  std::string name;  // also the alias and the file's base name
  int area = 0;      // work area 1..4
  std::vector<engine::FieldDef> fields;
  std::vector<IndexDef> indexes;
  int order_after_open = 1;  // index number that controls the order after opening
  bool has_memo() const;
  const engine::FieldDef* field(std::string_view name) const;
};

// What keeps a table's fields from serving the program, as one phrase after
// the file's name ("field SNAXE should be SNAME", "field SNAME is missing",
// "field QTYIS is C, should be N"); "" when every field of `def` is there
// with its type. Widths are not compared: a wider field still reads.
std::string FieldLayoutProblem(const TableDef& def, const std::vector<engine::FieldDef>& fields);

// SUPP, ORHEAD, STOCK, ORTRAN, in work-area order.
const std::vector<TableDef>& Tables();
// nullptr for a name that is not one of the four (any case).
const TableDef* FindTable(std::string_view name);

}  // namespace vm::data

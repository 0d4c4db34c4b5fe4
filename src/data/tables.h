// The four tables of the program: their record layouts, work areas and
// index files. This is the one place where they are defined; the open and
// record routines, the companion tool and the checker all read them here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/field.h"

namespace vm::data {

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

// SUPP, ORHEAD, STOCK, ORTRAN, in work-area order.
const std::vector<TableDef>& Tables();
// nullptr for a name that is not one of the four (any case).
const TableDef* FindTable(std::string_view name);

}  // namespace vm::data

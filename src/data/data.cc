// The per-table routines under their own names, and their registration for
// the routines that find them by a name composed at run time.
#include "data/data.h"

#include <cassert>
#include <utility>

#include "data/filter.h"

namespace vm::data {
namespace {

const data::TableDef& Def(std::string_view table) {
  const data::TableDef* def = data::FindTable(table);
  assert(def != nullptr);  // REQUIRES: one of the four tables
  return *def;
}

}  // namespace

bool KeyedRecordExists(program::Program& p,
                       void (*seek)(program::Program&, int, const std::string&), int index,
                       const std::string& field, const std::string& key) {
  seek(p, index, "RG");
  int status = p.s.SEEK_STAT;
  if (status == 1) {  // a soft seek stopped before the next key: read that record
    seek(p, 0, "RR");
    status = p.s.SEEK_STAT;
  }
  return status == 0 && engine::ExactEqual(field, key);
}

TableRoutines Routines(program::Program& p, std::string_view table) {
  return TableRoutines(p, Def(table));
}

#define VM_TABLE_ROUTINES(T)                                                          \
  void T##_U(program::Program& p, bool auto_build, const std::string& open_key) {     \
    Routines(p, #T).U(auto_build, open_key);                                          \
  }                                                                                   \
  void T##_B(program::Program& p, int index_num) { Routines(p, #T).B(index_num); }    \
  void T##_C(program::Program& p) { Routines(p, #T).C(); }                            \
  void T##_I(program::Program& p) { Routines(p, #T).I(); }                            \
  void T##_S(program::Program& p, int index_key, const std::string& seek_func) {      \
    Routines(p, #T).S(index_key, seek_func);                                          \
  }                                                                                   \
  void T##_A(program::Program& p, bool new_record) { Routines(p, #T).A(new_record); } \
  void T##_D(program::Program& p) { Routines(p, #T).D(); }                            \
  void T##_R(program::Program& p) { Routines(p, #T).R(); }

VM_TABLE_ROUTINES(SUPP)
VM_TABLE_ROUTINES(ORHEAD)
VM_TABLE_ROUTINES(STOCK)
VM_TABLE_ROUTINES(ORTRAN)

#undef VM_TABLE_ROUTINES

namespace {

// The per-table routines that are called by a composed name (the table's name
// and the suffix), besides the seek procedure T_S.
constexpr std::pair<const char*, void (TableRoutines::*)()> kTableProcs[] = {
    {"_C", &TableRoutines::C},
    {"_I", &TableRoutines::I},
    {"_D", &TableRoutines::D},
    {"_R", &TableRoutines::R},
};

}  // namespace

void RegisterData(program::Program& p) {
  for (const data::TableDef& def : data::Tables()) {
    const data::TableDef* d = &def;
    p.reg.DefSeek(def.name + "_S", [&p, d](int index_key, const std::string& func) {
      TableRoutines(p, *d).S(index_key, func);
    });
    for (const auto& [suffix, routine] : kTableProcs) {
      p.reg.DefProc(def.name + suffix,
                    [&p, d, routine = routine] { (TableRoutines(p, *d).*routine)(); });
    }
  }
  RegisterTableFilters(p);
}

}  // namespace vm::data

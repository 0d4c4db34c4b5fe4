// The per-table routines under their own names, and their registration for
// the routines that find them by a name composed at run time.
#include "data/data.h"

#include <cassert>

#include "data/filter.h"

namespace vm {
namespace {

const data::TableDef& Def(std::string_view table) {
  const data::TableDef* def = data::FindTable(table);
  assert(def != nullptr);  // REQUIRES: one of the four tables
  return *def;
}

}  // namespace

bool KeyedRecordExists(Program& p, void (*seek)(Program&, int, const std::string&), int index,
                       const std::string& field, const std::string& key) {
  seek(p, index, "RG");
  int status = p.s.SEEK_STAT;
  if (status == 1) {  // a soft seek stopped before the next key: read that record
    seek(p, 0, "RR");
    status = p.s.SEEK_STAT;
  }
  return status == 0 && ExactEqual(field, key);
}

TableRoutines Routines(Program& p, std::string_view table) { return TableRoutines(p, Def(table)); }

#define VM_TABLE_ROUTINES(T)                                              \
  void T##_U(Program& p, bool AUTO_BLD, const std::string& OPEN_KEY) {    \
    Routines(p, #T).U(AUTO_BLD, OPEN_KEY);                                \
  }                                                                       \
  void T##_B(Program& p, int INDEX_NUM) { Routines(p, #T).B(INDEX_NUM); } \
  void T##_C(Program& p) { Routines(p, #T).C(); }                         \
  void T##_I(Program& p) { Routines(p, #T).I(); }                         \
  void T##_S(Program& p, int INDEX_KEY, const std::string& SEEK_FUNC) {   \
    Routines(p, #T).S(INDEX_KEY, SEEK_FUNC);                              \
  }                                                                       \
  void T##_A(Program& p, bool NEW_REC) { Routines(p, #T).A(NEW_REC); }    \
  void T##_D(Program& p) { Routines(p, #T).D(); }                         \
  void T##_R(Program& p) { Routines(p, #T).R(); }

VM_TABLE_ROUTINES(SUPP)
VM_TABLE_ROUTINES(ORHEAD)
VM_TABLE_ROUTINES(STOCK)
VM_TABLE_ROUTINES(ORTRAN)

#undef VM_TABLE_ROUTINES

void RegisterData(Program& p) {
  for (const data::TableDef& def : data::Tables()) {
    const data::TableDef* d = &def;
    p.reg.DefSeek(def.name + "_S", [&p, d](int index_key, const std::string& func) {
      TableRoutines(p, *d).S(index_key, func);
    });
    p.reg.DefProc(def.name + "_C", [&p, d] { TableRoutines(p, *d).C(); });
    p.reg.DefProc(def.name + "_I", [&p, d] { TableRoutines(p, *d).I(); });
    p.reg.DefProc(def.name + "_D", [&p, d] { TableRoutines(p, *d).D(); });
    p.reg.DefProc(def.name + "_R", [&p, d] { TableRoutines(p, *d).R(); });
  }
  RegisterTableFilters(p);
}

}  // namespace vm

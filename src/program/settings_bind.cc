// CreateSettings: sizes the shared tables of the settings record and makes
// every field reachable by its name through the registry.
#include "program/helpers.h"

namespace vm::program {
namespace {

// A single value binds as a variable, a vector as an array of them.
template <typename T>
void BindField(Registry& r, const char* name, T* field) {
  r.Bind(name, field);
}
template <typename T>
void BindField(Registry& r, const char* name, std::vector<T>* field) {
  r.BindArray(name, field);
}

}  // namespace

void CreateSettings(Program& p) {
  Settings& s = p.s;
  Registry& r = p.reg;

  s.SUPADD.assign(4, "");
  s.FK_CODE.assign(20, 0);
  s.FK_PROC.assign(20, "");
  s.FK_USED.assign(20, 0);
  s.QT_HELP.assign(20, "");
  s.STD_TEXT.assign(72, "");

  // Each field under its own name, spelled as in the record.
#define VM_SETTINGS_BIND(type, name, start) BindField(r, #name, &s.name);
  VM_SETTINGS_FIELDS(VM_SETTINGS_BIND)
#undef VM_SETTINGS_BIND

  // The two permanent hot-key routines.
  static constexpr Routine kHotKeyRoutines[] = {{"SKIP_KEY", SKIP_KEY}, {"CTRL_W", CTRL_W}};
  DefRoutines(p, kHotKeyRoutines);
}

}  // namespace vm::program

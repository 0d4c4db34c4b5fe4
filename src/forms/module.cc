#include "forms/module.h"

#include "data/work_areas.h"
#include "engine/scope_guard.h"
#include "forms/primitives.h"
#include "program/helpers.h"

namespace vm::forms {

void RunModule(program::Program& p, const char* letter, bool auto_ref,
               const std::function<void()>& body) {
  program::Settings& s = p.s;
  // Put back the shell's AUTO_REF and PROGRAM_ID on every way out, a lost
  // terminal included.
  const engine::ScopeGuard restore([&s, auto_ref = s.AUTO_REF, program_id = s.PROGRAM_ID] {
    s.AUTO_REF = auto_ref;
    s.PROGRAM_ID = program_id;
  });

  s.AUTO_REF = auto_ref;
  p.con.ShowCursor(false);
  try {
    s.NEXT_PROG = "VELDMARK";
    s.PROGRAM_ID = letter;
    data::SetExclusiveOpening(p);
    body();
  } catch (const program::Break&) {
    if (!s.RET_MASTER) {
      data::CloseAllTables(p);
      p.con.ShowCursor(true);
      // The abandoned field may have left a list bound to its key; the
      // module's routines are not to be reached from the menu.
      ReleaseTemporaryHotKeys(p);
    }
  }
}

void FinishModule(program::Program& p, const std::function<void()>& close_tables) {
  if (close_tables) close_tables();
  SET_PROG(p.s.NEXT_PROG, program::VAL(p.s.NPRG_SEG), program::VAL(p.s.NPRG_OFF));
  p.con.ShowCursor(true);
  p.con.SetPos(24, 0);
  p.Unwind();
}

}  // namespace vm::forms

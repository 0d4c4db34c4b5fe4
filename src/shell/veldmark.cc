// VELDMARK, the main procedure, with its main loop and FINISH.
#include <cctype>

#include "data/share.h"
#include "data/work_areas.h"
#include "forms/primitives.h"
#include "forms/skeleton.h"
#include "program/helpers.h"
#include "shell/shell.h"
#include "shell/startup.h"

namespace vm::shell {
namespace {

// The function modules FINISH can run, compared exactly with NEXT_PROG.
constexpr const char* kModules[] = {"SUPP", "STOCK", "ORDER", "DELIV", "PEREND", "STOCKREP"};

// Where FINISH runs a module, reported as the line of an undefined module.
constexpr int kFinishRunLine = 2;

const char* ModuleNamed(const std::string& next_prog) {
  for (const char* m : kModules) {
    if (engine::ExactEqual(next_prog, m)) return m;
  }
  return nullptr;
}

// A single digit "0" to "9" (a request for that menu level); -1 otherwise.
int MenuLevel(const std::string& next_prog) {
  std::string_view t = engine::TrimRight(next_prog);
  if (t.size() == 1 && std::isdigit(static_cast<unsigned char>(t[0]))) return t[0] - '0';
  return -1;
}

}  // namespace

void RegisterShell(program::Program& p) {
  CreateSettings(p);
  // The message routines and the end of a module, which the layers below
  // call; when FINISH says the program is to end, nothing of the module runs on.
  forms::RegisterSkeleton(p, [&p] {
    FINISH(p);
    p.CheckUnwind();
  });
  static constexpr program::Routine kRoutines[] = {{"MENU_0", MENU_0}};
  DefRoutines(p, kRoutines);
}

void FINISH(program::Program& p) {
  program::Settings& s = p.s;
  forms::SET_PROG(s.NEXT_PROG, program::VAL(s.NPRG_SEG), program::VAL(s.NPRG_OFF));
  for (;;) {
    if (engine::ExactEqual(s.NEXT_PROG, "VELDMARK")) {
      s.NEXT_PROG = "";
      return;
    }
    const char* module = ModuleNamed(s.NEXT_PROG);
    if (module == nullptr) {
      p.con.ShowCursor(true);
      p.con.SetPos(24, 0);
      s.RET_MASTER = true;
      return;
    }
    p.Run(module, "FINISH", kFinishRunLine);
    s.RET_MASTER = false;
  }
}

int VELDMARK(program::Program& p, int argc_args, const std::vector<std::string>& args) {
  program::Settings& s = p.s;
  if (argc_args == 2 && args.size() == 2) {
    s.NPRG_SEG = args[0];
    s.NPRG_OFF = args[1];
  } else {
    s.NPRG_SEG = s.NPRG_OFF = "";
  }
  s.AUTO_REF = true;
  p.con.ShowCursor(false);
  p.con.ClearScreen();
  RegisterShell(p);

  // The shell's recovery point: a break from anywhere below ends the program.
  int status = 0;
  try {
    DCL_PUBL(p);
    p.CheckUnwind();
    s.NEXT_PROG = "";
    s.PROGRAM_ID = "";
    data::SetExclusiveOpening(p);
    BFO_STMT(p);
    p.CheckUnwind();
    s.LEVEL_NO = 0;
    s.MENU_NUM = 0;

    for (;;) {
      s.MENU_NAME = "menu_" + std::to_string(s.LEVEL_NO);
      s.MENU_NUM = 0;
      // Waiting at a menu, the program keeps no other out of a shared folder.
      data::LeaveFolder(p);
      p.RunMenu(s.MENU_NAME, s.MENU_NUM, "VELDMARK");
      p.CheckUnwind();
      if (int level = MenuLevel(s.NEXT_PROG); level >= 0) {
        s.LEVEL_NO = level;
        continue;
      }
      if (s.MENU_NUM == 0 && s.LEVEL_NO == 0) s.NEXT_PROG = "";
      FINISH(p);
      p.CheckUnwind();
    }
  } catch (const program::Break&) {
    if (!s.RET_MASTER) {
      // A run-time error's handler broke out: the program did not end as asked.
      status = kRunTimeErrorStatus;
      data::CloseAllTables(p);
      p.con.ShowCursor(true);
      // The program ends here: leave the cursor on the last row for whatever runs next.
      p.con.SetPos(24, 0);
    }
  }
  p.con.Refresh();
  return status;
}

}  // namespace vm::shell

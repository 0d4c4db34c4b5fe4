// MENU_0: the main menu screen.
//
//   row 0   "Date" at column 2, " STOCK CONTROL SYSTEM " (inverse) at column 28
//   row 1   today's date, MM/DD/YY
//   row 2   "MAIN MENU" at column 35
//   rows 5-13, columns 6-71: a frame split at column 39 (joined into ┬ and ┴);
//   options at columns 8 and 41 on rows 6, 8, 10 and 12, each 29 characters;
//   row 24: the help text of the highlighted option, centred in 79 columns.
#include "forms/primitives.h"
#include "program/helpers.h"
#include "shell/shell.h"

namespace vm::shell {
namespace {

struct MenuOption {
  int row, col;
  const char* text;
  const char* help;  // "" = none
  const char* next_prog;
};

constexpr int kOptionWidth = 29;
constexpr int kHelpWidth = 79;

constexpr MenuOption kOptions[] = {
    {6, 8, "A - Maintain Supplier Details", "Add, Amend, Delete and Recall Suppliers", "SUPP"},
    {8, 8, "B - Maintain Stock Details", "Add, Amend, Delete and Recall Stock Lines", "STOCK"},
    {10, 8, "C - Post Orders", "", "ORDER"},
    {12, 8, "D - Record Deliveries", "", "DELIV"},
    {6, 41, "E - Stock Report", "List stock items", "STOCKREP"},
    {8, 41, "F - Period End Routine", "Clear down turnovers at the end of year", "PEREND"},
    {10, 41, "X - Exit Stock Control System", "", "RETURN"},
};

}  // namespace

void MENU_0(program::Program& p, int& choice) {
  program::Settings& s = p.s;
  console::Console& con = p.con;

  con.SetColor(s.c_screen);
  con.ClearScreen();
  // A module ends with the cursor shown; the menu has no input to show it for.
  con.ShowCursor(false);

  con.Say(0, 2, "Date");
  con.SetColor(s.c_inverse);
  con.Say(0, 28, " STOCK CONTROL SYSTEM ");
  con.SetColor(s.c_screen);
  con.Say(1, 0, TodayText(p));
  con.SetColor(s.c_uline);
  con.Say(2, 35, "MAIN MENU");
  con.SetColor(s.c_screen);

  for (const MenuOption& o : kOptions) {
    std::string help = o.help[0] ? program::CENTRE(o.help, kHelpWidth) : std::string();
    con.MenuPrompt(o.row, o.col, program::JUSTL(o.text, kOptionWidth), help);
  }

  const uint8_t frame = program::SCN_CLR(s.c_screen);
  forms::DBOX(p, 5, 6, 13, 71, s.DOUBLE_BOX, frame);
  forms::DBOX(p, 5, 39, 13, 39, s.DOUBLE_BOX, frame);

  // The highlighted option shows in the inverse colour; the help texts go to
  // row MSG_ROW2 even when an option bar has since turned menu messages off.
  con.SetMessageRow(s.MSG_ROW2);
  con.SetColor(s.c_screen + "," + s.c_inverse);
  choice = con.MenuTo();
  con.SetColor(s.c_screen);

  const int count = static_cast<int>(std::size(kOptions));
  s.NEXT_PROG = choice >= 1 && choice <= count ? kOptions[choice - 1].next_prog : "";

  // "MENUn" asks for menu level n.
  if (s.NEXT_PROG.size() == 5 && s.NEXT_PROG.compare(0, 4, "MENU") == 0) {
    s.NEXT_PROG = s.NEXT_PROG.substr(4);
  }
}

}  // namespace vm::shell

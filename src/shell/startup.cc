// DCL_PUBL and BFO_STMT: every shared setting gets its start-up value here,
// in the order the later routines rely on.
#include "shell/startup.h"

#include <iterator>

#include "data/work_areas.h"
#include "forms/primitives.h"
#include "program/helpers.h"

namespace vm::shell {
void DCL_PUBL(program::Program& p) {
  program::Settings& s = p.s;
  s.FK_CODE.assign(20, 0);
  s.FK_USED.assign(20, 0);
  s.FK_PROC.assign(20, "");
  s.QT_HELP.assign(20, "");

  s.EXIT_REQ = s.CR_USED = s.ESC_USED = s.PGUP_USED = s.PGDN_USED = s.CURUP_USED = s.CURDN_USED =
      false;
  s.SKIP_ON = true;
  s.SKIP_REQ = s.RET_MASTER = s.DOUBLE_SCN = s.SY_POST = false;
  s.WARNING = 0;
  s.WARN_TIMER = 0;
  s.BELL_REQ = true;
  s.WIPE_CLEAN = false;
  s.MSG_LINE1 = s.MSG_LINE2 = s.QT_TEXT = s.REPLY_OUT = s.USER_PIC = "";
  s.POP_CHOICE = 0;
  s.POP_FIELD = false;
  s.BROWSE_FLD = "";
  s.SEEK_STAT = 0;
  s.NEXT_PROG = "";
  s.FLD_DELIM = "";
  // The version word holds the major number in its low byte, the minor in its high byte.
  const int version = forms::DOS_VER();
  s.DOS_MAJOR = version % 256;
  s.DOS_MINOR = version / 256;
}

void BFO_STMT(program::Program& p) {
  program::Settings& s = p.s;
  // The tables exist from CreateSettings on; make sure of their size all the same.
  s.FK_CODE.resize(20, 0);
  s.FK_PROC.resize(20);
  s.FK_USED.resize(20, 0);

  s.BLACK = 0;
  s.BLUE = 1;
  s.GREEN = 2;
  s.CYAN = 3;
  s.RED = 4;
  s.MAGENTA = 5;
  s.BROWN = 6;
  s.WHITE = 7;
  s.INTENSE = 8;
  s.UNDERLINE = 14;

  s.CHAR_PIC = "@K ";
  s.NUM_PIC = "@K ";
  s.DATE_PIC = "@DK ";
  s.LOGIC_PIC = "@K Y";
  s.BELL_CHR = std::string(1, '\a');

  s.ESCAPE_KEY = 27;
  s.CR_KEY = 13;
  s.PGUP_KEY = 18;
  s.PGDN_KEY = 3;
  s.CURUP_KEY = 5;
  s.CURDN_KEY = 24;
  s.CTRLW_KEY = 23;
  s.HOME_KEY = 1;
  s.END_KEY = 6;

  s.PESC_KEY = 31;   // Ctrl-PgUp
  s.PCR_KEY = 30;    // Ctrl-PgDn
  s.PHOME_KEY = 29;  // Ctrl-Home
  s.PEND_KEY = 23;   // Ctrl-End
  s.PINS_KEY = 2;    // Ctrl-Right
  s.PDEL_KEY = 26;   // Ctrl-Left

  // F1 is 28; F2..F10 and then Shift-F1..Shift-F10 run from -1 to -19.
  s.FK_CODE[0] = 28;
  for (int i = 2; i <= 20; ++i) s.FK_CODE[i - 1] = -(i - 1);
  s.FK_PROC[1] = "+SKIP_KEY";
  s.FK_PROC[9] = "+CTRL_W";
  FK_SET(p, 2, true);
  FK_SET(p, 10, true);

  s.FLD_DELIM = "";
  s.STD_DELAY = 3;
  s.MSG_ROW1 = 23;
  s.MSG_ROW2 = 24;

  // Exact comparison, confirm, delimiters off, the MM/DD/YY date without
  // century, no status line, menu wrap and read exit are how the console and
  // the field input always behave; the rest are set here.
  data::SetTableModes(p);
  p.con.SetMessageRow(s.MSG_ROW2);

  s.DOUBLE_BOX = false;
  s.MEMO_FUNC1 = "";
  s.MEMO_FUNC2 = "NOBROWSE";
  s.POP_ASK = false;
  s.POP_TLR = 0;
  s.POP_TLC = 0;

  s.c_screen = program::SET_CLR(s.WHITE, s.BLACK);
  s.c_inverse = program::SET_CLR(s.BLACK, s.WHITE);
  s.c_uline = program::SET_CLR(s.UNDERLINE, s.BLACK);
  s.c_qtext = program::SET_CLR(s.WHITE, s.BLACK) + "," + program::SET_CLR(s.BLACK, s.WHITE);
  s.f_get = program::SET_CLR(s.BLACK, s.WHITE);
  s.f_get1 = program::SET_CLR(s.WHITE + s.INTENSE, s.BLACK);
  s.f_get2 = program::SET_CLR(s.WHITE + s.INTENSE, s.BLACK);
  s.f_say = program::SET_CLR(s.WHITE, s.BLACK);
  s.f_say1 = program::SET_CLR(s.WHITE + s.INTENSE, s.BLACK);
  s.f_say2 = program::SET_CLR(s.WHITE + s.INTENSE, s.BLACK);
  DefaultColours(p);

  s.STD_TEXT.assign(std::begin(program::kStandardTexts), std::end(program::kStandardTexts));
}

}  // namespace vm::shell

// Settings: the program-wide settings record.
//
// One record of named fields that every routine reads and writes: program
// control, colours, message rows and pending messages, the question and its
// reply, field-input state and key flags, key codes, input pictures, the
// function-key table, the standard texts, and the record buffers and state of
// the four tables. Every field is also reachable by its name through the
// registry (registry.h), which is how names composed at run time find them.
// Field names are the program's own names and are kept exactly.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "console/screen.h"
#include "engine/value.h"

namespace vm {

struct Settings {
  // Program control.
  std::string NEXT_PROG, PROGRAM_ID;
  bool RET_MASTER = false;
  int LEVEL_NO = 0, MENU_NUM = 0;
  std::string MENU_NAME = "menu_0";
  std::string NPRG_SEG, NPRG_OFF;
  bool AUTO_REF = true;

  // Colours (colour texts) and colour numbers.
  std::string c_screen, c_inverse, c_uline, c_qtext, f_get, f_get1, f_get2, f_say, f_say1, f_say2;
  int BLACK = 0, BLUE = 0, GREEN = 0, CYAN = 0, RED = 0, MAGENTA = 0, BROWN = 0, WHITE = 0,
      INTENSE = 0, UNDERLINE = 0;

  // Message area.
  int MSG_ROW1 = 0, MSG_ROW2 = 0;
  std::string MSG_LINE1, MSG_LINE2;
  int WARNING = 0;
  double WARN_TIMER = 0;
  int STD_DELAY = 0;
  bool BELL_REQ = true;
  std::string BELL_CHR;
  bool WIPE_CLEAN = false;

  // Questions. QT_HELP has 20 entries, index 0 = entry 1.
  std::string QT_TEXT;
  std::vector<std::string> QT_HELP;
  std::string REPLY_OUT;
  bool POP_ASK = false;
  int POP_TLR = 0, POP_TLC = 0, POP_CHOICE = 0;

  // Field input.
  bool EXIT_REQ = false, ESC_USED = false, CR_USED = false, PGUP_USED = false, PGDN_USED = false,
       CURUP_USED = false, CURDN_USED = false;
  bool SKIP_ON = true, SKIP_REQ = false;
  std::string FLD_DELIM, USER_PIC;
  std::string CHAR_PIC, NUM_PIC, DATE_PIC, LOGIC_PIC;
  bool POP_FIELD = false;
  std::string BROWSE_FLD, MEMO_FUNC1, MEMO_FUNC2;
  Region IMAGE_1;

  bool DOUBLE_BOX = false, DOUBLE_SCN = false;
  int DOS_MAJOR = 0, DOS_MINOR = 0;
  int SEEK_STAT = 0;
  bool SY_POST = false;

  // Key codes.
  int ESCAPE_KEY = 0, CR_KEY = 0, PGUP_KEY = 0, PGDN_KEY = 0, CURUP_KEY = 0, CURDN_KEY = 0,
      CTRLW_KEY = 0, HOME_KEY = 0, END_KEY = 0;
  int PESC_KEY = 0, PCR_KEY = 0, PHOME_KEY = 0, PEND_KEY = 0, PINS_KEY = 0, PDEL_KEY = 0;

  // Function-key table, 20 entries each, index 0 = entry 1 (F1).
  std::vector<int> FK_CODE;
  std::vector<std::string> FK_PROC;
  std::vector<int> FK_USED;

  // The 72 standard texts, index 0 = entry 1. Use T(n) for entry n.
  std::vector<std::string> STD_TEXT;
  const std::string& T(int n) const { return STD_TEXT.at(n - 1); }

  // Record buffers. REF is shared by the supplier and the stock buffer.
  // SUPADD has 4 entries mirroring SUPADD1..SUPADD4.
  std::string REF, SNAME, TYPE;
  double SALES = 0;
  std::vector<std::string> SUPADD;
  std::string ORDNO, ORDSUP;
  Date ORDDATE;
  bool ORDSTATUS = false;
  double UNITSORD = 0, UNITSDEL = 0;
  std::string CODE, DESC, INFO;
  double PRICEP = 0, PRICES = 0, QTYIS = 0, QTYOO = 0;
  std::string TORDNO, TORDCODE;
  double TORDPRICE = 0, TORDQTY = 0, TORDQTYDEL = 0;

  // Per-table state.
  int R_SUPP = 0, R_ORHEAD = 0, R_STOCK = 0, R_ORTRAN = 0;
  bool D_SUPP = false, D_ORHEAD = false, D_STOCK = false, D_ORTRAN = false;
  bool U_SUPP = false, U_ORHEAD = false, U_STOCK = false, U_ORTRAN = false;
  int SUPP_SEQ = 0, ORHEAD_SEQ = 0, STOCK_SEQ = 0, ORTRAN_SEQ = 0;
  std::string SUPP_NTX, ORHEAD_NTX, STOCK_NTX, ORTRAN_NTX;

  // Browse-list control flags, set by a module's list procedures.
  bool STOP_LIST = false, IGNORE_REC = false;
};

}  // namespace vm

// CreateSettings: sizes the shared tables of the settings record and makes
// every field reachable by its name through the registry.
#include "program/helpers.h"

namespace vm {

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
#define VM_BIND(field) r.Bind(#field, &s.field)
#define VM_BIND_ARRAY(field) r.BindArray(#field, &s.field)
  // Program control.
  VM_BIND(NEXT_PROG);
  VM_BIND(PROGRAM_ID);
  VM_BIND(RET_MASTER);
  VM_BIND(LEVEL_NO);
  VM_BIND(MENU_NUM);
  VM_BIND(MENU_NAME);
  VM_BIND(NPRG_SEG);
  VM_BIND(NPRG_OFF);
  VM_BIND(AUTO_REF);
  // Colours.
  VM_BIND(c_screen);
  VM_BIND(c_inverse);
  VM_BIND(c_uline);
  VM_BIND(c_qtext);
  VM_BIND(f_get);
  VM_BIND(f_get1);
  VM_BIND(f_get2);
  VM_BIND(f_say);
  VM_BIND(f_say1);
  VM_BIND(f_say2);
  VM_BIND(BLACK);
  VM_BIND(BLUE);
  VM_BIND(GREEN);
  VM_BIND(CYAN);
  VM_BIND(RED);
  VM_BIND(MAGENTA);
  VM_BIND(BROWN);
  VM_BIND(WHITE);
  VM_BIND(INTENSE);
  VM_BIND(UNDERLINE);
  // Message area.
  VM_BIND(MSG_ROW1);
  VM_BIND(MSG_ROW2);
  VM_BIND(MSG_LINE1);
  VM_BIND(MSG_LINE2);
  VM_BIND(WARNING);
  VM_BIND(WARN_TIMER);
  VM_BIND(STD_DELAY);
  VM_BIND(BELL_REQ);
  VM_BIND(BELL_CHR);
  VM_BIND(WIPE_CLEAN);
  // Questions.
  VM_BIND(QT_TEXT);
  VM_BIND_ARRAY(QT_HELP);
  VM_BIND(REPLY_OUT);
  VM_BIND(POP_ASK);
  VM_BIND(POP_TLR);
  VM_BIND(POP_TLC);
  VM_BIND(POP_CHOICE);
  // Field input.
  VM_BIND(EXIT_REQ);
  VM_BIND(ESC_USED);
  VM_BIND(CR_USED);
  VM_BIND(PGUP_USED);
  VM_BIND(PGDN_USED);
  VM_BIND(CURUP_USED);
  VM_BIND(CURDN_USED);
  VM_BIND(SKIP_ON);
  VM_BIND(SKIP_REQ);
  VM_BIND(FLD_DELIM);
  VM_BIND(USER_PIC);
  VM_BIND(CHAR_PIC);
  VM_BIND(NUM_PIC);
  VM_BIND(DATE_PIC);
  VM_BIND(LOGIC_PIC);
  VM_BIND(POP_FIELD);
  VM_BIND(BROWSE_FLD);
  VM_BIND(MEMO_FUNC1);
  VM_BIND(MEMO_FUNC2);
  // IMAGE_1 is a screen image, not a value; modules use the field directly.
  VM_BIND(DOUBLE_BOX);
  VM_BIND(DOUBLE_SCN);
  VM_BIND(DOS_MAJOR);
  VM_BIND(DOS_MINOR);
  VM_BIND(SEEK_STAT);
  VM_BIND(SY_POST);
  // Key codes.
  VM_BIND(ESCAPE_KEY);
  VM_BIND(CR_KEY);
  VM_BIND(PGUP_KEY);
  VM_BIND(PGDN_KEY);
  VM_BIND(CURUP_KEY);
  VM_BIND(CURDN_KEY);
  VM_BIND(CTRLW_KEY);
  VM_BIND(HOME_KEY);
  VM_BIND(END_KEY);
  VM_BIND(PESC_KEY);
  VM_BIND(PCR_KEY);
  VM_BIND(PHOME_KEY);
  VM_BIND(PEND_KEY);
  VM_BIND(PINS_KEY);
  VM_BIND(PDEL_KEY);
  // Function-key table and standard texts.
  VM_BIND_ARRAY(FK_CODE);
  VM_BIND_ARRAY(FK_PROC);
  VM_BIND_ARRAY(FK_USED);
  VM_BIND_ARRAY(STD_TEXT);
  // Record buffers.
  VM_BIND(REF);
  VM_BIND(SNAME);
  VM_BIND(TYPE);
  VM_BIND(SALES);
  VM_BIND_ARRAY(SUPADD);
  VM_BIND(ORDNO);
  VM_BIND(ORDSUP);
  VM_BIND(ORDDATE);
  VM_BIND(ORDSTATUS);
  VM_BIND(UNITSORD);
  VM_BIND(UNITSDEL);
  VM_BIND(CODE);
  VM_BIND(DESC);
  VM_BIND(INFO);
  VM_BIND(PRICEP);
  VM_BIND(PRICES);
  VM_BIND(QTYIS);
  VM_BIND(QTYOO);
  VM_BIND(TORDNO);
  VM_BIND(TORDCODE);
  VM_BIND(TORDPRICE);
  VM_BIND(TORDQTY);
  VM_BIND(TORDQTYDEL);
  // Per-table state.
  VM_BIND(R_SUPP);
  VM_BIND(R_ORHEAD);
  VM_BIND(R_STOCK);
  VM_BIND(R_ORTRAN);
  VM_BIND(D_SUPP);
  VM_BIND(D_ORHEAD);
  VM_BIND(D_STOCK);
  VM_BIND(D_ORTRAN);
  VM_BIND(U_SUPP);
  VM_BIND(U_ORHEAD);
  VM_BIND(U_STOCK);
  VM_BIND(U_ORTRAN);
  VM_BIND(SUPP_SEQ);
  VM_BIND(ORHEAD_SEQ);
  VM_BIND(STOCK_SEQ);
  VM_BIND(ORTRAN_SEQ);
  VM_BIND(SUPP_NTX);
  VM_BIND(ORHEAD_NTX);
  VM_BIND(STOCK_NTX);
  VM_BIND(ORTRAN_NTX);
  // Browse-list control flags.
  VM_BIND(STOP_LIST);
  VM_BIND(IGNORE_REC);
#undef VM_BIND
#undef VM_BIND_ARRAY

  // The two permanent hot-key routines.
  r.DefProc("SKIP_KEY", [&p] { SKIP_KEY(p); });
  r.DefProc("CTRL_W", [&p] { CTRL_W(p); });
}

}  // namespace vm

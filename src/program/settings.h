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
#include "program/texts.h"

namespace vm::program {

// Every field of the record, once: X(type, name, start value). The record
// below declares them from this list, and CreateSettings binds each one into
// the registry under its own name from the same list, so the two cannot drift.
#define VM_SETTINGS_FIELDS(X)                                               \
  /* Program control. */                                                    \
  X(std::string, NEXT_PROG, )                                               \
  X(std::string, PROGRAM_ID, )                                              \
  X(bool, RET_MASTER, false)                                                \
  X(int, LEVEL_NO, 0)                                                       \
  X(int, MENU_NUM, 0)                                                       \
  X(std::string, MENU_NAME, "menu_0")                                       \
  X(std::string, NPRG_SEG, )                                                \
  X(std::string, NPRG_OFF, )                                                \
  X(bool, AUTO_REF, true)                                                   \
  /* Colours (colour texts) and colour numbers. */                          \
  X(std::string, c_screen, )                                                \
  X(std::string, c_inverse, )                                               \
  X(std::string, c_uline, )                                                 \
  X(std::string, c_qtext, )                                                 \
  X(std::string, f_get, )                                                   \
  X(std::string, f_get1, )                                                  \
  X(std::string, f_get2, )                                                  \
  X(std::string, f_say, )                                                   \
  X(std::string, f_say1, )                                                  \
  X(std::string, f_say2, )                                                  \
  X(int, BLACK, 0)                                                          \
  X(int, BLUE, 0)                                                           \
  X(int, GREEN, 0)                                                          \
  X(int, CYAN, 0)                                                           \
  X(int, RED, 0)                                                            \
  X(int, MAGENTA, 0)                                                        \
  X(int, BROWN, 0)                                                          \
  X(int, WHITE, 0)                                                          \
  X(int, INTENSE, 0)                                                        \
  X(int, UNDERLINE, 0)                                                      \
  /* Message area. */                                                       \
  X(int, MSG_ROW1, 0)                                                       \
  X(int, MSG_ROW2, 0)                                                       \
  X(std::string, MSG_LINE1, )                                               \
  X(std::string, MSG_LINE2, )                                               \
  X(int, WARNING, 0)                                                        \
  X(double, WARN_TIMER, 0)                                                  \
  X(int, STD_DELAY, 0)                                                      \
  X(bool, BELL_REQ, true)                                                   \
  X(std::string, BELL_CHR, )                                                \
  X(bool, WIPE_CLEAN, false)                                                \
  /* Questions. QT_HELP has 20 entries, index 0 = entry 1. */               \
  X(std::string, QT_TEXT, )                                                 \
  X(std::vector<std::string>, QT_HELP, )                                    \
  X(std::string, REPLY_OUT, )                                               \
  X(bool, POP_ASK, false)                                                   \
  X(int, POP_TLR, 0)                                                        \
  X(int, POP_TLC, 0)                                                        \
  X(int, POP_CHOICE, 0)                                                     \
  /* Field input. */                                                        \
  X(bool, EXIT_REQ, false)                                                  \
  X(bool, ESC_USED, false)                                                  \
  X(bool, CR_USED, false)                                                   \
  X(bool, PGUP_USED, false)                                                 \
  X(bool, PGDN_USED, false)                                                 \
  X(bool, CURUP_USED, false)                                                \
  X(bool, CURDN_USED, false)                                                \
  X(bool, SKIP_ON, true)                                                    \
  X(bool, SKIP_REQ, false)                                                  \
  X(std::string, FLD_DELIM, )                                               \
  X(std::string, USER_PIC, )                                                \
  X(std::string, CHAR_PIC, )                                                \
  X(std::string, NUM_PIC, )                                                 \
  X(std::string, DATE_PIC, )                                                \
  X(std::string, LOGIC_PIC, )                                               \
  X(bool, POP_FIELD, false)                                                 \
  X(std::string, BROWSE_FLD, )                                              \
  X(std::string, MEMO_FUNC1, )                                              \
  X(std::string, MEMO_FUNC2, )                                              \
  X(bool, DOUBLE_BOX, false)                                                \
  X(bool, DOUBLE_SCN, false)                                                \
  X(int, DOS_MAJOR, 0)                                                      \
  X(int, DOS_MINOR, 0)                                                      \
  X(int, SEEK_STAT, 0)                                                      \
  X(bool, SY_POST, false)                                                   \
  /* Key codes. */                                                          \
  X(int, ESCAPE_KEY, 0)                                                     \
  X(int, CR_KEY, 0)                                                         \
  X(int, PGUP_KEY, 0)                                                       \
  X(int, PGDN_KEY, 0)                                                       \
  X(int, CURUP_KEY, 0)                                                      \
  X(int, CURDN_KEY, 0)                                                      \
  X(int, CTRLW_KEY, 0)                                                      \
  X(int, HOME_KEY, 0)                                                       \
  X(int, END_KEY, 0)                                                        \
  X(int, PESC_KEY, 0)                                                       \
  X(int, PCR_KEY, 0)                                                        \
  X(int, PHOME_KEY, 0)                                                      \
  X(int, PEND_KEY, 0)                                                       \
  X(int, PINS_KEY, 0)                                                       \
  X(int, PDEL_KEY, 0)                                                       \
  /* Function-key table, 20 entries each, index 0 = entry 1 (F1). */        \
  X(std::vector<int>, FK_CODE, )                                            \
  X(std::vector<std::string>, FK_PROC, )                                    \
  X(std::vector<int>, FK_USED, )                                            \
  /* The 72 standard texts, index 0 = entry 1. Use T(n) for entry n. */     \
  X(std::vector<std::string>, STD_TEXT, )                                   \
  /* Record buffers. REF is shared by the supplier and the stock buffer. */ \
  /* SUPADD has 4 entries mirroring SUPADD1..SUPADD4. */                    \
  X(std::string, REF, )                                                     \
  X(std::string, SNAME, )                                                   \
  X(std::string, TYPE, )                                                    \
  X(double, SALES, 0)                                                       \
  X(std::vector<std::string>, SUPADD, )                                     \
  X(std::string, ORDNO, )                                                   \
  X(std::string, ORDSUP, )                                                  \
  X(engine::Date, ORDDATE, )                                                \
  X(bool, ORDSTATUS, false)                                                 \
  X(double, UNITSORD, 0)                                                    \
  X(double, UNITSDEL, 0)                                                    \
  X(std::string, CODE, )                                                    \
  X(std::string, DESC, )                                                    \
  X(std::string, INFO, )                                                    \
  X(double, PRICEP, 0)                                                      \
  X(double, PRICES, 0)                                                      \
  X(double, QTYIS, 0)                                                       \
  X(double, QTYOO, 0)                                                       \
  X(std::string, TORDNO, )                                                  \
  X(std::string, TORDCODE, )                                                \
  X(double, TORDPRICE, 0)                                                   \
  X(double, TORDQTY, 0)                                                     \
  X(double, TORDQTYDEL, 0)                                                  \
  /* Per-table state. */                                                    \
  X(int, R_SUPP, 0)                                                         \
  X(int, R_ORHEAD, 0)                                                       \
  X(int, R_STOCK, 0)                                                        \
  X(int, R_ORTRAN, 0)                                                       \
  X(bool, D_SUPP, false)                                                    \
  X(bool, D_ORHEAD, false)                                                  \
  X(bool, D_STOCK, false)                                                   \
  X(bool, D_ORTRAN, false)                                                  \
  X(bool, U_SUPP, false)                                                    \
  X(bool, U_ORHEAD, false)                                                  \
  X(bool, U_STOCK, false)                                                   \
  X(bool, U_ORTRAN, false)                                                  \
  X(int, SUPP_SEQ, 0)                                                       \
  X(int, ORHEAD_SEQ, 0)                                                     \
  X(int, STOCK_SEQ, 0)                                                      \
  X(int, ORTRAN_SEQ, 0)                                                     \
  X(std::string, SUPP_NTX, )                                                \
  X(std::string, ORHEAD_NTX, )                                              \
  X(std::string, STOCK_NTX, )                                               \
  X(std::string, ORTRAN_NTX, )                                              \
  /* Browse-list control flags, set by a module's list procedures. */       \
  X(bool, STOP_LIST, false)                                                 \
  X(bool, IGNORE_REC, false)

struct Settings {
#define VM_SETTINGS_DECLARE(type, name, start) type name{start};
  // Members are declared in list order, so moving an entry changes the layout and the order of
  // construction. The vectors start with no elements at all: the entry counts noted in the list
  // hold only once CreateSettings has made the tables. Code that indexes FK_CODE, QT_HELP, SUPADD
  // or STD_TEXT with plain brackets before then would read outside the vector. The helper macro is
  // dropped right after use, which keeps its name out of the files that include this header.
  VM_SETTINGS_FIELDS(VM_SETTINGS_DECLARE)
#undef VM_SETTINGS_DECLARE

  // A screen image, not a value: not reachable by name; modules use it directly.
  console::Region IMAGE_1;

  // The 72 standard texts are STD_TEXT, index 0 = entry 1; T reads one by name.
  const std::string& T(Text t) const { return STD_TEXT.at(static_cast<int>(t) - 1); }
  // Takes the 1-based entry number: T(1) reads element 0 and T(72) reads element 71. The access is
  // checked, so T(0), whose index -1 turns into a huge unsigned number, throws std::out_of_range,
  // as does a number past the end. Before the texts are created the vector is empty and even T(1)
  // throws. The result is a reference into STD_TEXT, so it shows later changes to that entry and
  // must not be kept across a resize of the vector; copy the string if it has to last.
  const std::string& T(int n) const { return STD_TEXT.at(n - 1); }
};

}  // namespace vm::program

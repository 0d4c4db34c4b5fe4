// Text and colour helpers, the function-key table routines and the two
// permanent hot-key routines.
//
// The text helpers are pure and always return exactly the width asked for
// (an empty text for a width of 0 or less). FK_SET and the release keep the
// console's hot-key bindings and the function-key table in step: a key is
// bound exactly while its slot says so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "program/program.h"

namespace vm::program {

std::string CENTRE(const std::string& text, int width);
std::string JUSTR(const std::string& text, int width, char fill = ' ');
std::string JUSTL(const std::string& text, int width, char fill = ' ');
int SET_COL(const Program& p, int column);
std::string SET_CLR(int foreground, int background);
uint8_t SCN_CLR(const std::string& colour);
// The console's default colours again: c_screen for text, f_get for fields.
void DefaultColours(Program& p);
template <class T>
void SWAP(T& a, T& b) {
  T t = std::move(a);
  a = std::move(b);
  b = std::move(t);
}

// Binds (mode true), unbinds (false) or, with slot 0, releases and empties
// every temporary binding of the function-key table.
void FK_SET(Program& p, int slot, bool mode);
// Unbinds every temporary hot key (FK_PROC keeps its text), as after an exit
// request. A permanent binding that a temporary one covered (F10 bound by a
// field for the time of its input) is in force again afterwards.
void ReleaseTemporaryHotKeys(Program& p);

void SKIP_KEY(Program& p);
void CTRL_W(Program& p);
// The communication text of the hand-over block at `segment`:`offset`, read
// into or written from `text` (made 1024 characters; no block when segment is 0).
void GET_COMM(Program& p, std::string& text, long segment, long offset);
void PUT_COMM(Program& p, std::string& text, long segment, long offset);

// Today's date as MM/DD/YY.
std::string TodayText(Program& p);

// Shows `text` as an error on the second message row (the first row cleared)
// through the message routine above, with the bell unless `bell` is false.
void ShowError(Program& p, const std::string& text, bool bell = true);

// The variable a designator names. An undefined name goes to UNDEF_ERRO
// ("undefined identifier", reported as arising in `caller` at `line`), which
// may ask for another try; nullopt when the access is to be skipped.
std::optional<VarRef> ResolveVar(Program& p, const std::string& designator,
                                 const std::string& caller, int line = 0);

// The numeric value of a text: the decimal integer after any leading blanks,
// 0 when the text does not begin with one ("" gives 0). Used for the two
// command-line arguments that locate the hand-over block.
long VAL(const std::string& text);

}  // namespace vm::program

/*
 * Gives order-entry grid modules a common life cycle and a few helpers. RunGridModule wraps a
 * module's body, which calls StartGridModule before touching the tables and ends through
 * FinishGridModule. State is shared through the program's settings (record buffers and key codes)
 * and its variable registry, so the helpers hand out references or overwrite fields in place.
 */
#include "orders/common.h"

#include <algorithm>

#include "data/data.h"
#include "data/tables.h"
#include "engine/field.h"
#include "engine/scope_guard.h"
#include "forms/form_helpers.h"
#include "forms/module.h"
#include "forms/primitives.h"
#include "forms/skeleton.h"
#include "program/helpers.h"

namespace vm::orders {

// An unknown table or field also gives an empty result, so both names must match the table
// definitions for the check to take effect.
std::string Exceeds(const std::string& what, std::string_view table, std::string_view field,
                    double value) {
  const data::TableDef* t = data::FindTable(table);
  const engine::FieldDef* f = t != nullptr ? t->field(field) : nullptr;
  if (f == nullptr || engine::FormatNumber(value, f->width, f->decimals)) return "";
  // The decimal point takes one place: width 8 with 2 decimals leaves 5 whole digits, giving
  // "99999.99".
  const int whole = f->width - (f->decimals > 0 ? f->decimals + 1 : 0);
  // Without the clamp, a negative count would become a huge size_t.
  std::string largest(static_cast<size_t>(std::max(whole, 0)), '9');
  if (f->decimals > 0) largest += "." + std::string(static_cast<size_t>(f->decimals), '9');
  return what + " would exceed " + largest;
}

std::vector<engine::Value>& DeclareArray(program::Program& p, const std::string& name, int size,
                                         const engine::Value& initial) {
  p.reg.DeclareArray(name, size, initial);
  return *p.reg.OwnedArray(name);
}

// Once the variable exists, `initial` is ignored and the current value stays; a caller wanting a
// fresh start must assign it.
engine::Value& Variable(program::Program& p, const std::string& name,
                        const engine::Value& initial) {
  if (p.reg.Owned(name) == nullptr) p.reg.Declare(name, initial);
  return *p.reg.Owned(name);
}

HeaderBuffer::HeaderBuffer(const program::Settings& s)
    : number(s.ORDNO),
      supplier(s.ORDSUP),
      date(s.ORDDATE),
      status(s.ORDSTATUS),
      deleted(s.D_ORHEAD),
      units_ordered(s.UNITSORD),
      units_delivered(s.UNITSDEL),
      record(s.R_ORHEAD) {}

// Must cover the same fields as the constructor, or one left out keeps the value of the order
// loaded meanwhile.
void HeaderBuffer::Restore(program::Settings& s) const {
  s.ORDNO = number;
  s.ORDSUP = supplier;
  s.ORDDATE = date;
  s.ORDSTATUS = status;
  s.D_ORHEAD = deleted;
  s.UNITSORD = units_ordered;
  s.UNITSDEL = units_delivered;
  s.R_ORHEAD = record;
}

void SetGridKeys(program::Program& p, int quit, int accept, int first, int last, int insert,
                 int remove) {
  program::Settings& s = p.s;
  s.PESC_KEY = quit;
  s.PCR_KEY = accept;
  s.PHOME_KEY = first;
  s.PEND_KEY = last;
  s.PINS_KEY = insert;
  s.PDEL_KEY = remove;
}

void DefaultGridKeys(program::Program& p) { SetGridKeys(p, 31, 30, 29, 23, 2, 26); }

void RunGridModule(program::Program& p, const char* program_id, const std::function<void()>& body) {
  forms::RunModule(p, program_id, /*auto_ref=*/true, [&p, &body] {
    // Declared before the body runs, so its destructor resets the keys on a normal return and on
    // an exception alike.
    const engine::ScopeGuard keys([&p] { DefaultGridKeys(p); });
    body();
  });
}

void StartGridModule(program::Program& p, const std::string& stock_open_key) {
  data::ORHEAD_I(p);
  data::ORTRAN_I(p);
  data::STOCK_I(p);
  data::SUPP_I(p);
  // A blank screen, and the grid keys F9, F10, F5, F6, F7, F8.
  p.con.SetColor(p.s.c_screen);
  p.con.ClearScreen();
  SetGridKeys(p, -8, -9, -4, -5, -6, -7);
  data::ORHEAD_U(p, false, "YYNNNNNNNNNNNN");
  data::ORTRAN_U(p, false, "YYNNNNNNNNNNNN");
  data::STOCK_U(p, false, stock_open_key);
  data::SUPP_U(p, false, "YNNNNNNNNNNNNN");
}

// Never returns to its caller, so the tables are closed first.
void FinishGridModule(program::Program& p) {
  data::ORHEAD_C(p);
  data::ORTRAN_C(p);
  data::STOCK_C(p);
  data::SUPP_C(p);
  DefaultGridKeys(p);
  if (!p.s.RET_MASTER) forms::FinishModule(p);
  p.Unwind();  // already ending (a table that failed its open): only the break remains
}

std::string RowDigits(int row) {
  // Clamping keeps the result at two characters, so the rest of a descriptor stays in position: 9
  // gives "09", 120 gives "99".
  const int r = std::clamp(row, 0, 99);
  return std::string{static_cast<char>('0' + r / 10), static_cast<char>('0' + r % 10)};
}

void SayTitleLine(program::Program& p, const std::string& title, int title_col) {
  p.con.SetColor(p.s.c_screen);
  forms::SayDateLine(p);
  forms::SayIn(p, p.s.c_inverse, 0, title_col, engine::Value(title));
}

void DrawHeaderFrame(program::Program& p) {
  const uint8_t attr = program::SCN_CLR(p.s.c_screen);
  forms::DBOX(p, 3, 14, 7, 70, p.s.DOUBLE_SCN, attr);
  // Equal left and right columns reduce this box to the vertical divider.
  forms::DBOX(p, 3, 26, 7, 26, p.s.DOUBLE_SCN, attr);
}

}  // namespace vm::orders

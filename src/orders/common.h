// What the order and delivery modules share: their start and finish, small
// screen helpers, and the line arrays they keep as variables of their
// own (so that designators such as "LCODE[ORDLINE]" reach them).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/value.h"
#include "program/program.h"

namespace vm::orders {

// The module's own array of `size` elements, each `initial`, declared anew.
std::vector<engine::Value>& DeclareArray(program::Program& p, const std::string& name, int size,
                                         const engine::Value& initial);
// The module's own variable, declared with `initial` when it does not exist.
engine::Value& Variable(program::Program& p, const std::string& name, const engine::Value& initial);

// The order header buffer (ORDNO, ORDSUP, ORDDATE, ORDSTATUS, UNITSORD,
// UNITSDEL, R_ORHEAD, D_ORHEAD), kept while a search or a list loads another
// order into it.
struct HeaderBuffer {
  explicit HeaderBuffer(const program::Settings& s);
  void Restore(program::Settings& s) const;
  std::string number, supplier;
  engine::Date date;
  bool status = false, deleted = false;
  double units_ordered = 0, units_delivered = 0;
  int record = 0;
};

// Sets the six grid keys: quit, accept, first, last, insert, delete.
void SetGridKeys(program::Program& p, int quit, int accept, int first, int last, int insert,
                 int remove);
// Puts the six grid keys back to their defaults.
void DefaultGridKeys(program::Program& p);

// The frame both modules run in: RunModule with the module's letter, the grid
// keys the module's while `body` runs and the defaults again however it ends.
void RunGridModule(program::Program& p, const char* program_id, const std::function<void()>& body);
// The start both modules share: the four record buffers blank, the screen
// cleared, the grid keys F9, F10, F5, F6, F7, F8, and the four tables open
// (ORHEAD and ORTRAN with their first two indexes, SUPP with its first, STOCK
// with `stock_open_key`).
void StartGridModule(program::Program& p, const std::string& stock_open_key);
// The finish routine both modules share: their four tables closed, the grid
// keys back to the defaults, and the module finished unless it is unwinding.
[[noreturn]] void FinishGridModule(program::Program& p);

// A total that a posting raises, checked when the line that raises it is
// entered: empty when `value` fits numeric field `field` of `table`, else
// the message "`what` would exceed 99999.99" with the field's largest value.
std::string Exceeds(const std::string& what, std::string_view table, std::string_view field,
                    double value);

// A screen row as the two digits that begin a field descriptor ("09").
std::string RowDigits(int row);

// The first line of a form: one blank and today's date, then `title` in
// c_inverse at `title_col`.
void SayTitleLine(program::Program& p, const std::string& title, int title_col);
// The header frame of both modules: rows 3-7, columns 14-70, a divider at 26.
void DrawHeaderFrame(program::Program& p);

}  // namespace vm::orders

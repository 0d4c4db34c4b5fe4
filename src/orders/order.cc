// ORDER: order posting. The operator raises a purchase order against one
// supplier: a header (supplier, date, order number), then up to 20 lines
// (stock code, quantity, unit price) in the line-entry grid. F10 in the grid
// writes the order: each item's quantity on order rises by its line's
// quantity, one order line per line, then the header with the units ordered.
// F9, or leaving the header backwards, writes nothing.
//
// The header screen (DPRT_1):
//
//   row 0    date at column 1; " POST ORDERS " at column 35 in c_inverse
//   rows 3-7, columns 14-70: frame, divider at column 26
//   row 4    Supplier (6) at column 30, its name (30) at column 38
//   row 5    Date at column 30
//   row 6    Order No. (8) at column 30
//   row 9    grid headings; rows 10-19 the lines: code at column 5,
//            description 13, quantity 47, price 58, value 69
//
// The F3 lists: suppliers (from the supplier field), the supplier's orders
// (from the date field, which takes only the chosen order's date) and the
// supplier's stock items (from a line's code field), each from the text
// typed so far.
#include <optional>
#include <string>
#include <vector>

#include "data/data.h"
#include "data/posting.h"
#include "data/tables.h"
#include "forms/display.h"
#include "forms/field.h"
#include "forms/form_helpers.h"
#include "forms/module.h"
#include "forms/primitives.h"
#include "forms/skeleton.h"
#include "orders/common.h"
#include "orders/orders.h"
#include "orders/post.h"
#include "program/helpers.h"

namespace vm::orders {

namespace {

constexpr int kLines = 20;
constexpr int kF3 = 3;  // slot of the function-key table

constexpr char kQuantityPicture[] = "999999";
constexpr char kPricePicture[] = "99999.99";
constexpr char kValuePicture[] = "999999.99";

constexpr char kSupplierHelp[] = "Enter Supplier Code, or partial code and F3 for a list";
constexpr char kDateHelp[] = "Press F3 for a list of orders against this supplier";
constexpr char kCodeHelp[] = "Enter stock code, or partial code and F3 for a list";
constexpr char kGridHelp[] =
    "F9 Quit Order   F10 Accept Order   F7 Insert a Line   F8 Delete a Line";
constexpr char kDuplicateCode[] = "Stock code already exists for this supplier in this order";
constexpr char kOtherSupplier[] = "The preferred supplier for this code is different to the header";
constexpr char kAboveZero[] = "Entry must be greater than zero";
constexpr char kNotNegative[] = "Entry must be greater than, or equal to, zero";
constexpr char kDateRequired[] = "An order date must be entered";
constexpr char kOrderNoRequired[] = "An order number must be entered";

// The module's own variables.
std::vector<engine::Value>& LCODE(program::Program& p) { return *p.reg.OwnedArray("LCODE"); }
std::vector<engine::Value>& LORDQTY(program::Program& p) { return *p.reg.OwnedArray("LORDQTY"); }
std::vector<engine::Value>& LPRICEP(program::Program& p) { return *p.reg.OwnedArray("LPRICEP"); }
engine::Value& ORDLINE(program::Program& p) {
  return orders::Variable(p, "ORDLINE", engine::Value(0));
}
engine::Value& ORDVAL(program::Program& p) {
  return orders::Variable(p, "ORDVAL", engine::Value(0.0));
}
int Line(program::Program& p) { return static_cast<int>(ORDLINE(p).number()); }
// The screen row of the line being read (set by the line read for its checks).
engine::Value& LineRow(program::Program& p) {
  return orders::Variable(p, "DLINE_ROW", engine::Value(10));
}
engine::Value& Elem(std::vector<engine::Value>& a, int line) {
  return a.at(static_cast<size_t>(line - 1));
}

// The lines blank, ORDVAL 0.
void DSFIELDS(program::Program& p) {
  orders::DeclareArray(p, "LCODE", kLines, engine::Value(std::string()));
  orders::DeclareArray(p, "LORDQTY", kLines, engine::Value(0.0));
  orders::DeclareArray(p, "LPRICEP", kLines, engine::Value(0.0));
  ORDVAL(p) = engine::Value(0.0);
}

// The text typed so far into the field whose list is opening.
std::string Typed(program::Program& p, const std::string& fallback) {
  const engine::Value* typed = p.field.working != nullptr ? p.field.working : p.con.ActiveInput();
  return typed != nullptr ? engine::TrimRightCopy(typed->text()) : engine::TrimRightCopy(fallback);
}

void ListWindow(program::Program& p, int frame_left, int outer_left, int inner_left, int right) {
  forms::DBOX(p, 10, frame_left, 22, right, true, program::SCN_CLR(p.s.c_screen));
  forms::COLOR(p, 10, outer_left, 22, 79, 78);
  forms::COLOR(p, 11, inner_left, 21, 78, 19);
}

// The header's check procedures.

void DGS_1_1(program::Program& p, int mode, bool& flag) {
  program::Settings& s = p.s;
  if (mode == 1) {
    s.MSG_LINE1 = kSupplierHelp;
    s.FK_PROC[kF3 - 1] = "DLIST_4";
    FK_SET(p, kF3, true);
    return;
  }
  if (s.FK_USED[kF3 - 1] == 2) {
    s.ORDSUP = s.REF;
    forms::SayTextIn(p, s.f_say, 4, SET_COL(p, 30), s.ORDSUP, data::kRefWidth);
  } else {
    s.REF = s.ORDSUP;
  }
  FK_SET(p, kF3, false);
}

void DGS_1_3(program::Program& p, int mode, bool& flag) {
  program::Settings& s = p.s;
  if (mode == 1) {
    s.ORDDATE = p.con.Today();
    s.MSG_LINE1 = kDateHelp;
    s.FK_PROC[kF3 - 1] = "DLIST_5";
    FK_SET(p, kF3, true);
    return;
  }
  FK_SET(p, kF3, false);
}

// The line's check procedures.

void DGS_2_5(program::Program& p, int mode, bool& flag) {
  program::Settings& s = p.s;
  const int line = Line(p);
  if (mode == 1) {
    s.MSG_LINE1 = kCodeHelp;
    s.MSG_LINE2 = kGridHelp;
    s.FK_PROC[kF3 - 1] = "DLIST_3";
    FK_SET(p, kF3, true);
    return;
  }
  if (s.FK_USED[kF3 - 1] == 2) {
    Elem(LCODE(p), line) = engine::Value(s.CODE);
    forms::SayTextIn(p, s.f_say2, static_cast<int>(LineRow(p).number()), SET_COL(p, 5), s.CODE,
                     data::kCodeWidth);
  } else {
    s.CODE = Elem(LCODE(p), line).text();
  }
  // A code on any other line is refused, on a line above it too: two lines
  // of one code would give the order two lines with the same key.
  const std::string code = Elem(LCODE(p), line).text();
  if (!engine::TrimRight(code).empty()) {
    for (int i = 1; i <= kLines; ++i) {
      if (i == line || !engine::ExactEqual(Elem(LCODE(p), i).text(), code)) continue;
      p.s.WIPE_CLEAN = true;  // the message goes again after the standard delay
      ShowError(p, kDuplicateCode);
      flag = true;
      return;
    }
  }
  FK_SET(p, kF3, false);
}

void DGS_2_7(program::Program& p, int mode, bool& flag) {
  program::Settings& s = p.s;
  if (mode == 1) {
    if (!engine::ExactEqual(s.REF, s.ORDSUP)) {
      ShowError(p, kOtherSupplier);
      s.EXIT_REQ = true;
      flag = true;
    }
    return;
  }
  const double qty = Elem(LORDQTY(p), Line(p)).number();
  if (qty <= 0) {
    ShowError(p, kAboveZero);
    flag = true;
    return;
  }
  // The item's quantity on order must still fit its field once the order
  // is posted (the look-up at the code loaded the item).
  const std::string over = orders::Exceeds("Quantity on order of " + engine::TrimRightCopy(s.CODE),
                                           "STOCK", "QTYOO", s.QTYOO + qty);
  if (!over.empty()) {
    ShowError(p, over);
    flag = true;
  }
}

void DGS_2_8(program::Program& p, int mode, bool& flag) {
  program::Settings& s = p.s;
  engine::Value& price = Elem(LPRICEP(p), Line(p));
  if (mode == 1) {
    if (price.number() == 0) price = engine::Value(s.PRICEP);
    return;
  }
  if (price.number() < 0) {
    ShowError(p, kNotNegative);
    flag = true;
  }
}

// The line's value, price x quantity.
void DSS_2_9(program::Program& p, int mode, bool& flag) {
  if (mode != 1) return;
  const int line = Line(p);
  ORDVAL(p) = engine::Value(Elem(LPRICEP(p), line).number() * Elem(LORDQTY(p), line).number());
}

// The grid's line routines.

void DPRT_2(program::Program& p) {
  program::Settings& s = p.s;
  forms::SayIn(p, s.c_screen, 9, 0, engine::Value("  "));
  forms::SayIn(p, s.c_inverse, 9, 2,
               engine::Value("   Code    Description" + std::string(21, ' ') + "Quantity" +
                             std::string(8, ' ') + "Price" + std::string(7, ' ') + "Value"));
}

// Looks the item of `code` up; shows the error when it is missing.
bool LookUpItem(program::Program& p, const std::string& code) {
  p.s.CODE = code;
  data::STOCK_S(p, 1, "RG");
  if (p.s.SEEK_STAT == 0) return true;
  ShowError(p, p.s.T(program::Text::kReferenceNotOnDatabase));
  return false;
}

void DLSAY_2(program::Program& p, int offset) {
  program::Settings& s = p.s;
  const int r = 10 + offset, line = Line(p);
  const std::string code = Elem(LCODE(p), line).text();
  forms::SayTextIn(p, s.f_say2, r, SET_COL(p, 5), code, 5);
  if (!LookUpItem(p, code)) s.DESC = "";
  forms::SayTextIn(p, s.f_say2, r, SET_COL(p, 13), s.DESC, data::kDescWidth);
  const double qty = Elem(LORDQTY(p), line).number(), price = Elem(LPRICEP(p), line).number();
  forms::SayIn(p, s.f_say2, r, SET_COL(p, 47), engine::Value(qty), kQuantityPicture);
  forms::SayIn(p, s.f_say2, r, SET_COL(p, 58), engine::Value(price), kPricePicture);
  forms::SayIn(p, s.f_say2, r, SET_COL(p, 69), engine::Value(qty * price), kValuePicture);
}

void DBLNK_2(program::Program& p, int offset) {
  program::Settings& s = p.s;
  const int r = 10 + offset, line = Line(p);
  Elem(LCODE(p), line) = engine::Value(std::string());
  Elem(LORDQTY(p), line) = engine::Value(0.0);
  Elem(LPRICEP(p), line) = engine::Value(0.0);
  s.DESC = "";
  ORDVAL(p) = engine::Value(0.0);
  forms::SayTextIn(p, s.f_say2, r, SET_COL(p, 5), "", 5);
  forms::SayTextIn(p, s.f_say2, r, SET_COL(p, 13), "", 30);
  forms::SayTextIn(p, s.f_say2, r, SET_COL(p, 47), "", 6);
  forms::SayTextIn(p, s.f_say2, r, SET_COL(p, 58), "", 8);
  forms::SayTextIn(p, s.f_say2, r, SET_COL(p, 69), "", 9);
}

// The line read: code, quantity, price (numbers 5, 7, 8; 6 and 9 have no field).
void DLRED_2(program::Program& p, int offset) {
  program::Settings& s = p.s;
  const int r = 10 + offset;
  const std::string rr = orders::RowDigits(r);
  LineRow(p) = engine::Value(r);
  forms::FieldSequence(p, 9, 5, [&](int n) {
    switch (n) {
      case 5: {
        forms::GET_FLD(p, "LCODE[ORDLINE]", rr + "0560500N.NY", "Dgs_2_5");
        if (s.RET_MASTER || s.EXIT_REQ) break;
        const bool skipping = s.SKIP_REQ;
        // A refused code shows no description (not that of the code before).
        const auto refuse = [&] {
          forms::SayTextIn(p, s.f_say2, r, SET_COL(p, 13), "", 30);
          return forms::FieldStep::kAgain;
        };
        if (!LookUpItem(p, s.CODE)) return refuse();
        // Nor does a stock line marked for deletion.
        if (s.D_STOCK) {
          ShowError(p, s.T(program::Text::kMarkedForDeletion));
          return refuse();
        }
        forms::SayTextIn(p, s.f_say2, r, SET_COL(p, 13), s.DESC, data::kDescWidth);
        // The skip key would pass over the quantity's supplier check: the
        // check is made here instead, so no order holds another supplier's item.
        if (skipping && !engine::ExactEqual(s.REF, s.ORDSUP)) {
          ShowError(p, kOtherSupplier);
          return forms::FieldStep::kAgain;
        }
        break;
      }
      case 7:
        forms::GET_FLD(p, "LORDQTY[ORDLINE]", rr + "4740600N.NY", "Dgs_2_7");
        break;
      case 8: {
        forms::GET_FLD(p, "LPRICEP[ORDLINE]", rr + "5840802N.NY", "Dgs_2_8");
        if (s.RET_MASTER || s.EXIT_REQ) break;
        bool unused = false;
        DSS_2_9(p, 1, unused);
        forms::SayIn(p, s.f_say2, r, SET_COL(p, 69), ORDVAL(p), kValuePicture);
        break;
      }
      default:
        if (n < 5) return forms::FieldStep::kDone;  // backwards out of the code
        break;                                      // numbers 6 and 9 have no field
    }
    return forms::FieldStep::kMove;
  });
}

// The F3 lists.

void DPRT_3(program::Program& p) { ListWindow(p, 37, 37, 38, 79); }
void DPRT_4(program::Program& p) { ListWindow(p, 37, 37, 38, 79); }
void DPRT_5(program::Program& p) { ListWindow(p, 58, 53, 54, 78); }

// The supplier's stock lines and orders are read through STOCK3 (supplier,
// then code) and ORHEAD2 (supplier, then number), from the supplier's first
// key at or after the text typed; the first record of another supplier ends
// the list, so a list reads only the records it shows (and one more), at any
// size of the table, an empty list included. The supplier is kept aside: the
// records read load the buffers the seeks compare.
constexpr char kListSupplier[] = "DLIST_SUP";
engine::Value& ListSupplier(program::Program& p) {
  return orders::Variable(p, kListSupplier, engine::Value(""));
}

// STOP_LIST at the first record of another supplier.
void StopAtOtherSupplier(program::Program& p, const std::string& supplier_of_record) {
  if (!engine::ExactEqual(supplier_of_record, ListSupplier(p).text())) p.s.STOP_LIST = true;
}

void DBLS_3(program::Program& p) {
  p.s.CODE = Typed(p, p.s.CODE);
  p.s.REF = p.s.ORDSUP;
  ListSupplier(p) = engine::Value(p.s.ORDSUP);
}

void DBLS_4(program::Program& p) { p.s.REF = Typed(p, p.s.ORDSUP); }

void DBLS_5(program::Program& p) {
  p.s.ORDDATE = engine::Date{};
  ListSupplier(p) = engine::Value(p.s.ORDSUP);
}

void DBLP_3(program::Program& p) { StopAtOtherSupplier(p, p.s.REF); }
void DBLP_5(program::Program& p) { StopAtOtherSupplier(p, p.s.ORDSUP); }

void DLSAY_3(program::Program& p, int offset) {
  forms::SayTextIn(p, p.s.f_say1, 11 + offset, 39, p.s.CODE, data::kCodeWidth);
  forms::SayTextIn(p, p.s.f_say1, 11 + offset, 47, p.s.DESC, data::kDescWidth);
}

void DLSAY_4(program::Program& p, int offset) {
  forms::SayTextIn(p, p.s.f_say1, 11 + offset, 39, p.s.REF, data::kRefWidth);
  forms::SayTextIn(p, p.s.f_say1, 11 + offset, 47, p.s.SNAME, data::kSnameWidth);
}

void DLSAY_5(program::Program& p, int offset) {
  forms::SayTextIn(p, p.s.f_say2, 11 + offset, 60, p.s.ORDNO, data::kOrdnoWidth);
  forms::SayIn(p, p.s.f_say1, 11 + offset, 69, engine::Value(p.s.ORDDATE), "@D");
}

void DLIST_3(program::Program& p) {
  forms::SYBROWSE(p, 3, "STOCK", 3, false, true, true, 37, 11, 39, 21, SET_COL(p, 76), 1);
}

void DLIST_4(program::Program& p) {
  forms::SYBROWSE(p, 4, "SUPP", 0, false, true, false, 37, 11, 39, 21, SET_COL(p, 76), 1);
}

// The list of the supplier's orders gives the date field the chosen order's
// date and changes nothing else of the new order's header.
void DLIST_5(program::Program& p) {
  program::Settings& s = p.s;
  const orders::HeaderBuffer kept(s);
  forms::SYBROWSE(p, 5, "ORHEAD", 2, false, true, true, 58, 11, 60, 21, SET_COL(p, 76), 1);
  const engine::Date chosen = s.ORDDATE;
  const bool picked = s.FK_USED[kF3 - 1] == 2;
  kept.Restore(s);
  if (picked) s.ORDDATE = chosen;
}

class OrderModule {
 public:
  explicit OrderModule(program::Program& p) : p_(p), s_(p.s) {}

  void Run() {
    // The line arrays, then the buffers, screen, grid keys and tables (STOCK3
    // too, for the list of the supplier's stock lines).
    DSFIELDS(p_);
    ORDLINE(p_) = engine::Value(0);
    orders::StartGridModule(p_, "YNYNNNNNNNNNNN");
    // The screen's frame, kept to start each order from.
    DPRT_1();
    s_.IMAGE_1 = p_.con.SaveAll();

    for (;;) {
      // Each order starts from blank buffers and the kept screen.
      data::ORHEAD_I(p_);
      data::SUPP_I(p_);
      DSFIELDS(p_);
      checked_ordno_.reset();
      p_.con.Restore(s_.IMAGE_1);
      // The header, then the lines and the order written on F10; the quit
      // key in the header ends the module.
      const bool goes_on = EnterHeader(false) && DBFU_STMT();
      if (!goes_on) {
        DFINISH(p_);
        return;
      }
    }
  }

 private:
  // The header, typed until the operator confirms it, from its first field
  // or (`last_field`) from the order number. False when the operator quit.
  bool EnterHeader(bool last_field) {
    for (;;) {
      DREAD_1(last_field);
      if (s_.EXIT_REQ) return false;
      forms::AskOptions(
          p_, s_.T(program::Text::kYesNoReenter),
          {s_.T(program::Text::kEntriesCorrect), s_.T(program::Text::kEntryIncorrectGoBack),
           s_.T(program::Text::kCancelEntries)});
      if (s_.EXIT_REQ || s_.REPLY_OUT == s_.T(program::Text::kNoLetter)) {
        last_field = true;
      } else if (s_.REPLY_OUT == s_.T(program::Text::kReenterLetter)) {
        last_field = false;
      } else if (s_.REPLY_OUT == s_.T(program::Text::kYesLetter)) {
        return true;
      }
    }
  }

  void DPRT_1() {
    console::Console& con = p_.con;
    con.SetColor(s_.c_screen);
    con.ClearScreen();
    orders::SayTitleLine(p_, " POST ORDERS ", 35);
    orders::DrawHeaderFrame(p_);
    con.Say(4, 16, engine::Value("Supplier"));
    con.Say(5, 16, engine::Value("Date"));
    con.Say(6, 16, engine::Value("Order No."));
  }

  // The header's field sequence: supplier (1), date (3), order number (4).
  // An order number is used only after it has been checked in this header
  // entry: when the skip key ends the sequence before that, it goes on at
  // the number (or at the date, when the skip passed over an empty one).
  void DREAD_1(bool last_field) {
    int start = last_field ? 4 : 1;
    for (;;) {
      forms::FieldSequence(p_, 4, start, [&](int n) { return HeaderField(n); });
      if (s_.RET_MASTER || s_.EXIT_REQ) return;
      if (s_.ORDDATE.empty()) {
        start = 3;
        continue;
      }
      if (checked_ordno_ && *checked_ordno_ == s_.ORDNO) return;
      start = 4;
    }
  }

  forms::FieldStep HeaderField(int n) {
    switch (n) {
      case 1:
        forms::GET_FLD(p_, "M->ORDSUP", "043060600N.NN", "Dgs_1_1");
        if (s_.RET_MASTER || s_.EXIT_REQ) break;
        data::SUPP_S(p_, 1, "RG");
        // A refused supplier shows no name (not that of the supplier before).
        if (s_.SEEK_STAT != 0 || s_.D_SUPP)
          forms::SayTextIn(p_, s_.f_say, 4, SET_COL(p_, 38), "", 30);
        if (s_.SEEK_STAT != 0) {
          ShowError(p_, s_.T(program::Text::kReferenceNotOnDatabase));
          return forms::FieldStep::kAgain;
        }
        // A supplier marked for deletion takes no new orders (its mark
        // promises that no order names it).
        if (s_.D_SUPP) {
          ShowError(p_, s_.T(program::Text::kMarkedForDeletion));
          return forms::FieldStep::kAgain;
        }
        forms::SayTextIn(p_, s_.f_say, 4, SET_COL(p_, 38), s_.SNAME, data::kSnameWidth);
        break;
      case 3:
        forms::GET_FLD(p_, "M->ORDDATE", "053050800N.NN", "Dgs_1_3");
        // A new order is dated.
        if (!s_.RET_MASTER && !s_.EXIT_REQ && s_.ORDDATE.empty()) {
          ShowError(p_, kDateRequired);
          return forms::FieldStep::kAgain;
        }
        break;
      case 4: {
        forms::GET_FLD(p_, "M->ORDNO", "063010800N.NN", "");
        if (s_.RET_MASTER || s_.EXIT_REQ) break;
        // A new order is numbered (an order without a number could only be
        // found again by an empty number).
        if (engine::TrimRight(s_.ORDNO).empty()) {
          ShowError(p_, kOrderNoRequired);
          return forms::FieldStep::kAgain;
        }
        // A number that is found loads that order into the header buffer;
        // the new order's header keeps what was entered.
        const orders::HeaderBuffer entered(s_);
        data::ORHEAD_S(p_, 1, "RG");
        const bool exists = s_.SEEK_STAT == 0;
        entered.Restore(s_);
        if (exists) {
          ShowError(p_, s_.T(program::Text::kAlreadyOnDatabase) + " order header");
          return forms::FieldStep::kAgain;
        }
        checked_ordno_ = s_.ORDNO;
        break;
      }
      default:
        break;  // number 2 has no field
    }
    return forms::FieldStep::kMove;
  }

  // What F10 came to.
  enum class Outcome { kPosted, kCancelled, kNumberTaken };

  // The lines in the grid; on F10 the order is written, all of it or none.
  // False when the operator quit the module while entering the number again.
  bool DBFU_STMT() {
    // The grid, where the lines are typed.
    engine::Value& line = ORDLINE(p_);
    line = engine::Value(0);
    PostWindow w;
    w.browse_number = 2;
    w.clear_left = 0;
    w.top = 10;
    w.left = 5;
    w.bottom = 19;
    w.right = SET_COL(p_, 77);
    w.rows_per_entry = 1;
    w.own_window = true;
    w.insert_delete = true;
    // Back to the grid when a shared folder's writer was waited for and the
    // operator cancelled, or when another operator took the order number
    // meanwhile and another was entered: the lines are still there to post.
    for (;;) {
      SYPOST(p_, w, line, {&LCODE(p_), &LORDQTY(p_), &LPRICEP(p_)});
      // Quit drops the order; the blank header is shown again.
      if (s_.EXIT_REQ) {
        s_.U_ORHEAD = true;
        return true;
      }
      const Outcome outcome = Post(line);
      if (outcome == Outcome::kPosted) return true;
      if (outcome == Outcome::kNumberTaken) {
        // Said once the posting has ended (nobody waits on the message).
        ShowError(p_, s_.T(program::Text::kAlreadyOnDatabase) + " order header");
        checked_ordno_.reset();
        if (!EnterHeader(true)) return false;
      }
    }
  }

  // F10: one posting (reported as line 3). Each line whose item exists
  // adds to the item's quantity on order and is appended.
  Outcome Post(engine::Value& line) {
    data::Posting posting(p_, "DBFU_STMT", 3);
    if (posting.cancelled()) return Outcome::kCancelled;
    // In a shared folder another operator may have taken the number since
    // it was checked: the order is refused, nothing written.
    if (p_.db.share() != nullptr) {
      const orders::HeaderBuffer entered(s_);
      data::ORHEAD_S(p_, 1, "RG");
      const bool taken = s_.SEEK_STAT == 0;
      entered.Restore(s_);
      if (taken) return Outcome::kNumberTaken;
    }
    for (int i = 1; i <= kLines; ++i) {
      line = engine::Value(i);
      const std::string code = Elem(LCODE(p_), i).text();
      if (engine::TrimRight(code).empty()) continue;
      const double qty = Elem(LORDQTY(p_), i).number();
      s_.CODE = code;
      data::STOCK_S(p_, 1, "RG");
      if (s_.SEEK_STAT != 0) continue;
      s_.QTYOO += qty;
      data::STOCK_A(p_, false);
      s_.UNITSORD += qty;
      s_.TORDCODE = code;
      s_.TORDNO = s_.ORDNO;
      s_.TORDPRICE = Elem(LPRICEP(p_), i).number();
      s_.TORDQTY = qty;
      s_.TORDQTYDEL = 0;
      data::ORTRAN_A(p_, true);
    }
    // The header after all its lines.
    if (!s_.U_ORHEAD) {
      s_.ORDSTATUS = false;
      s_.UNITSDEL = 0;
      data::ORHEAD_A(p_, true);
    }
    posting.Commit();
    return Outcome::kPosted;
  }

  program::Program& p_;
  program::Settings& s_;
  std::optional<std::string> checked_ordno_;
};

}  // namespace

void DFINISH(program::Program& p) { orders::FinishGridModule(p); }

void ORDER(program::Program& p) {
  orders::RunGridModule(p, "D", [&p] { OrderModule(p).Run(); });
}

namespace {

constexpr program::Routine kRoutines[] = {
    {"ORDER", ORDER},     {"DFINISH", DFINISH}, {"DSFIELDS", DSFIELDS}, {"DGS_1_1", DGS_1_1},
    {"DGS_1_3", DGS_1_3}, {"DGS_2_5", DGS_2_5}, {"DGS_2_7", DGS_2_7},   {"DGS_2_8", DGS_2_8},
    {"DSS_2_9", DSS_2_9}, {"DPRT_2", DPRT_2},   {"DLSAY_2", DLSAY_2},   {"DBLNK_2", DBLNK_2},
    {"DLRED_2", DLRED_2}, {"DLIST_3", DLIST_3}, {"DLIST_4", DLIST_4},   {"DLIST_5", DLIST_5},
    {"DPRT_3", DPRT_3},   {"DPRT_4", DPRT_4},   {"DPRT_5", DPRT_5},     {"DBLS_3", DBLS_3},
    {"DBLS_4", DBLS_4},   {"DBLS_5", DBLS_5},   {"DBLP_3", DBLP_3},     {"DBLP_5", DBLP_5},
    {"DLSAY_3", DLSAY_3}, {"DLSAY_4", DLSAY_4}, {"DLSAY_5", DLSAY_5},
};

}  // namespace

void RegisterOrder(program::Program& p) { DefRoutines(p, kRoutines); }

}  // namespace vm::orders

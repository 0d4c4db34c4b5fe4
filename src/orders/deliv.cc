// DELIV: delivery recording. The operator picks an order by its number (F3
// lists every order), sees its lines with the quantity ordered and the
// quantity still outstanding, and enters the quantity delivered now on each
// line in the line-entry grid. F10 writes the delivery: each item's quantity
// in stock rises and its quantity on order falls, each line records what it
// received, the header the units delivered (complete once all are), and the
// supplier's turnover grows by the value delivered at the lines' prices.
// F9 writes nothing.
//
// The header screen (EPRT_1):
//
//   row 0    date at column 1; " RECORD DELIVERIES " at column 32 in c_inverse
//   rows 3-7, columns 14-70: frame, divider at column 26
//   row 4    Order No. (8) at column 30
//   row 5    Supplier (6) at column 30, its name (30) at column 38
//   row 6    Date at column 30
//   row 8    grid headings; rows 9-18 the lines: code at column 4,
//            description 12, ordered 45, outstanding 56, delivery 69
#include <algorithm>
#include <string>
#include <vector>

#include "data/data.h"
#include "data/posting.h"
#include "data/tables.h"
#include "engine/database.h"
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

constexpr char kOrderHelp[] = "Enter order number or press F3 to list orders";
constexpr char kQuantityHelp[] = "Enter quantity for this delivery, F9 to quit, F10 finish";
constexpr char kNoLines[] = "No order lines for this order";
constexpr char kNotNegative[] = "Entry must be greater than, or equal to, zero";
constexpr char kOverDelivery[] = "Over Delivery";

// The module's own variables: arrays of one element per order line (the
// six of the grid, and LPRICE, the line's unit price), and the supplier's
// sales as the order was confirmed.
std::vector<engine::Value>& Array(program::Program& p, const char* name) {
  return *p.reg.OwnedArray(name);
}
engine::Value& ORDLINE(program::Program& p) {
  return orders::Variable(p, "ORDLINE", engine::Value(0));
}
int Line(program::Program& p) { return static_cast<int>(ORDLINE(p).number()); }
// The screen row of the line being read (set by the line read for its check).
engine::Value& LineRow(program::Program& p) {
  return orders::Variable(p, "ELINE_ROW", engine::Value(9));
}
engine::Value& At(program::Program& p, const char* array, int line) {
  return Array(p, array).at(static_cast<size_t>(line - 1));
}
double Num(program::Program& p, const char* array, int line) { return At(p, array, line).number(); }
engine::Value& SupplierSales(program::Program& p) {
  return orders::Variable(p, "ESUPP_SALES", engine::Value(0.0));
}

void ESFIELDS(program::Program& p) {
  orders::DeclareArray(p, "LCODE", kLines, engine::Value(std::string()));
  for (const char* name : {"LORDQTY", "LORDDEL", "LOUTSTAN", "LDELIVER", "LREC", "LPRICE"})
    orders::DeclareArray(p, name, kLines, engine::Value(0.0));
}

// Check procedures.

void EGS_1_1(program::Program& p, int mode, bool& flag) {
  if (mode == 1) {
    p.s.MSG_LINE1 = kOrderHelp;
    p.s.FK_PROC[kF3 - 1] = "ELIST_3";
    FK_SET(p, kF3, true);
    return;
  }
  FK_SET(p, kF3, false);
}

// The order's supplier, name and date, once the order is found.
void ESS_1_2(program::Program& p, int mode, bool& flag) {
  program::Settings& s = p.s;
  if (mode != 1) return;
  s.REF = s.ORDSUP;
  data::SUPP_S(p, 1, "RG");
  const std::string name = s.SEEK_STAT == 0 ? s.SNAME : "";
  forms::SayTextIn(p, s.f_say, 5, SET_COL(p, 30), s.ORDSUP, data::kRefWidth);
  forms::SayTextIn(p, s.f_say, 5, SET_COL(p, 38), name, 30);
  forms::SayIn(p, s.f_say, 6, SET_COL(p, 30), engine::Value(s.ORDDATE), "@D");
}

// The totals the delivery raises, checked at each line so that F10 can
// always write them: the line's item's quantity in stock (with every line of
// that item; the line read loaded the item) and the supplier's sales (with
// every line). Empty when both fit their fields.
std::string DeliveryOverflow(program::Program& p, int line) {
  const std::string code = At(p, "LCODE", line).text();
  double same_item = 0, value = 0;
  for (int i = 1; i <= kLines; ++i) {
    const double d = Num(p, "LDELIVER", i);
    if (engine::ExactEqual(At(p, "LCODE", i).text(), code)) same_item += d;
    value += d * Num(p, "LPRICE", i);
  }
  std::string over = orders::Exceeds("Quantity in stock of " + engine::TrimRightCopy(code), "STOCK",
                                     "QTYIS", p.s.QTYIS + same_item);
  if (over.empty()) {
    over = orders::Exceeds("Sales of supplier " + engine::TrimRightCopy(p.s.ORDSUP), "SUPP",
                           "SALES", SupplierSales(p).number() + value);
  }
  return over;
}

void EGS_2_9(program::Program& p, int mode, bool& flag) {
  program::Settings& s = p.s;
  if (mode == 1) {
    s.MSG_LINE1 = kQuantityHelp;
    return;
  }
  const int line = Line(p);
  const double now = Num(p, "LDELIVER", line);
  const double open = Num(p, "LORDQTY", line) - Num(p, "LORDDEL", line);
  if (now < 0) {
    ShowError(p, kNotNegative);
    flag = true;
  } else if (open - now < 0) {
    ShowError(p, kOverDelivery);
    At(p, "LDELIVER", line) = engine::Value(open);
    flag = true;
  } else if (const std::string over = DeliveryOverflow(p, line); !over.empty()) {
    ShowError(p, over);
    flag = true;
  } else {
    At(p, "LOUTSTAN", line) = engine::Value(open - now);
    forms::SayIn(p, s.f_say, static_cast<int>(LineRow(p).number()), SET_COL(p, 56),
                 engine::Value(open - now), kQuantityPicture);
  }
}

// The grid's line routines.

void EPRT_2(program::Program& p) {
  program::Settings& s = p.s;
  forms::SayIn(p, s.c_screen, 8, 0, engine::Value(" "));
  forms::SayIn(p, s.c_inverse, 8, 1,
               engine::Value("   Code    Description" + std::string(21, ' ') +
                             "Ordered   Outstanding   Delivery   "));
}

// Looks the line's item up and shows its description, ordered and
// outstanding quantities; a missing item is reported once and shows no
// description.
void ShowItem(program::Program& p, int r, int line) {
  program::Settings& s = p.s;
  s.CODE = At(p, "LCODE", line).text();
  forms::SayTextIn(p, s.f_say, r, SET_COL(p, 4), s.CODE, data::kCodeWidth);
  data::STOCK_S(p, 1, "RG");
  if (s.SEEK_STAT != 0) {
    ShowError(p, s.T(program::Text::kReferenceNotOnDatabase));
    s.DESC = "";
    s.QTYIS = 0;  // nothing is posted for a missing item
  }
  forms::SayTextIn(p, s.f_say, r, SET_COL(p, 12), s.DESC, data::kDescWidth);
  forms::SayIn(p, s.f_say, r, SET_COL(p, 45), engine::Value(Num(p, "LORDQTY", line)),
               kQuantityPicture);
  forms::SayIn(p, s.f_say, r, SET_COL(p, 56), engine::Value(Num(p, "LOUTSTAN", line)),
               kQuantityPicture);
}

void ELSAY_2(program::Program& p, int offset) {
  const int r = 9 + offset, line = Line(p);
  ShowItem(p, r, line);
  forms::SayIn(p, p.s.f_say, r, SET_COL(p, 69), engine::Value(Num(p, "LDELIVER", line)),
               kQuantityPicture);
}

void EBLNK_2(program::Program& p, int offset) {
  program::Settings& s = p.s;
  const int r = 9 + offset, line = Line(p);
  At(p, "LCODE", line) = engine::Value(std::string());
  for (const char* name : {"LORDQTY", "LOUTSTAN", "LDELIVER"})
    At(p, name, line) = engine::Value(0.0);
  s.DESC = "";
  forms::SayTextIn(p, s.f_say, r, SET_COL(p, 4), "", 5);
  forms::SayTextIn(p, s.f_say, r, SET_COL(p, 12), "", 30);
  for (int col : {45, 56, 69}) forms::SayTextIn(p, s.f_say, r, SET_COL(p, col), "", 6);
}

// The line read: number 5 shows the line, 9 is the delivery quantity.
void ELRED_2(program::Program& p, int offset) {
  program::Settings& s = p.s;
  const int r = 9 + offset;
  const std::string rr = orders::RowDigits(r);
  LineRow(p) = engine::Value(r);
  forms::FieldSequence(p, 9, 5, [&](int n) {
    if (n < 5) return forms::FieldStep::kDone;
    if (n == 5) {
      s.CODE = At(p, "LCODE", Line(p)).text();  // ESS_2_5
      forms::SayTextIn(p, s.f_say, r, SET_COL(p, 4), s.CODE, data::kCodeWidth);
      if (s.EXIT_REQ) return forms::FieldStep::kDone;
      ShowItem(p, r, Line(p));
    } else if (n == 9) {
      forms::GET_FLD(p, "LDELIVER[ORDLINE]", rr + "6940600N.NN", "Egs_2_9");
    }
    return forms::FieldStep::kMove;
  });
}

// The F3 list of orders.

void EPRT_3(program::Program& p) {
  forms::DBOX(p, 10, 58, 22, 78, true, program::SCN_CLR(p.s.c_screen));
  forms::COLOR(p, 10, 53, 22, 79, 78);
  forms::COLOR(p, 11, 54, 21, 78, 19);
}

void ELSAY_3(program::Program& p, int offset) {
  forms::SayTextIn(p, p.s.f_say2, 11 + offset, 60, p.s.ORDNO, data::kOrdnoWidth);
  forms::SayIn(p, p.s.f_say1, 11 + offset, 69, engine::Value(p.s.ORDDATE), "@D");
}

void ELIST_3(program::Program& p) {
  forms::SYBROWSE(p, 3, "ORHEAD", 0, false, false, false, 58, 11, 60, 20, SET_COL(p, 76), 1);
}

class DelivModule {
 public:
  explicit DelivModule(program::Program& p) : p_(p), s_(p.s) {}

  void Run() {
    // The line arrays, then the buffers, screen, grid keys and tables.
    ESFIELDS(p_);
    ORDLINE(p_) = engine::Value(0);
    orders::StartGridModule(p_, "YNNNNNNNNNNNNN");
    // The blank screen, kept to start each order from.
    EPRT_1();
    s_.IMAGE_1 = p_.con.SaveAll();

    for (;;) {
      // Each order starts from blank buffers and the kept screen.
      data::ORHEAD_I(p_);
      data::SUPP_I(p_);
      ESFIELDS(p_);
      p_.con.Restore(s_.IMAGE_1);
      // The order number, confirmed, until a supplier of it is found.
      int screen_num = 1;
      while (screen_num >= 1 && screen_num <= 3) {
        EREAD_1();
        if (s_.EXIT_REQ) {
          screen_num = 0;
          break;
        }
        forms::AskOptions(
            p_, s_.T(program::Text::kYesNoReenter),
            {s_.T(program::Text::kEntriesCorrect), s_.T(program::Text::kEntryIncorrectGoBack),
             s_.T(program::Text::kCancelEntries)});
        if (s_.EXIT_REQ || s_.REPLY_OUT != s_.T(program::Text::kYesLetter))
          continue;  // back to the number
        // Screens 2 and 3 have no fields; the supplier must exist.
        s_.REF = s_.ORDSUP;
        data::SUPP_S(p_, 1, "RG");
        if (s_.SEEK_STAT != 0) {
          ShowError(p_, s_.T(program::Text::kNotFoundOnDatabase) + " SUPP");
          continue;
        }
        supplier_recno_ = s_.R_SUPP;
        SupplierSales(p_) = engine::Value(s_.SALES);
        screen_num = 4;
      }
      // The quit key ends the module.
      if (screen_num == 0) {
        EFINISH(p_);
        return;
      }
      // The order's lines, and the delivery on F10.
      EBFU_STMT();
    }
  }

 private:
  void EPRT_1() {
    console::Console& con = p_.con;
    con.SetColor(s_.c_screen);
    con.ClearScreen();
    orders::SayTitleLine(p_, " RECORD DELIVERIES ", 32);
    orders::DrawHeaderFrame(p_);
    con.Say(4, 16, engine::Value("Order No."));
    con.Say(5, 16, engine::Value("Supplier"));
    con.Say(6, 16, engine::Value("Date"));
  }

  // The header's field sequence: the order number only.
  void EREAD_1() {
    forms::FieldSequence(p_, 4, 1, [&](int n) {
      if (n != 1) return forms::FieldStep::kMove;
      forms::GET_FLD(p_, "M->ORDNO", "043010800N.NN", "Egs_1_1");
      if (s_.RET_MASTER || s_.EXIT_REQ) return forms::FieldStep::kMove;
      data::ORHEAD_S(p_, 1, "RG");
      if (s_.SEEK_STAT != 0) {
        // Nothing is shown of the order found before.
        forms::SayTextIn(p_, s_.f_say, 5, SET_COL(p_, 30), "", 6);
        forms::SayTextIn(p_, s_.f_say, 5, SET_COL(p_, 38), "", 30);
        forms::SayTextIn(p_, s_.f_say, 6, SET_COL(p_, 30), "", 8);
        ShowError(p_, s_.T(program::Text::kNotFoundOnDatabase) + " order header");
        return forms::FieldStep::kAgain;
      }
      bool unused = false;
      ESS_1_2(p_, 1, unused);
      return forms::FieldStep::kMove;
    });
  }

  // Loads the order's lines, runs the grid, and on F10 writes the delivery,
  // all of it or none.
  void EBFU_STMT() {
    // Blank line arrays and the grid's headings.
    ESFIELDS(p_);
    EPRT_2(p_);
    // The order's first line.
    s_.TORDNO = s_.ORDNO;
    s_.TORDCODE = "";
    data::ORTRAN_S(p_, 1, "RG");
    if (s_.SEEK_STAT == 1) {
      data::ORTRAN_S(p_, 0, "RR");
    }
    // Its lines into the arrays, in code order, delivered lines too; at most 20.
    int count = 0;
    while (s_.SEEK_STAT != 4 && engine::ExactEqual(s_.TORDNO, s_.ORDNO) && count < kLines) {
      ++count;
      At(p_, "LCODE", count) = engine::Value(s_.TORDCODE);
      At(p_, "LORDQTY", count) = engine::Value(s_.TORDQTY);
      At(p_, "LORDDEL", count) = engine::Value(s_.TORDQTYDEL);
      At(p_, "LOUTSTAN", count) = engine::Value(s_.TORDQTY - s_.TORDQTYDEL);
      At(p_, "LREC", count) = engine::Value(s_.R_ORTRAN);
      At(p_, "LPRICE", count) = engine::Value(s_.TORDPRICE);
      data::ORTRAN_S(p_, 1, "RN");
    }
    // An order without lines has nothing to deliver.
    if (count == 0) {
      // It stands for the standard delay, then goes: the blank header is
      // put back at once after it.
      s_.WIPE_CLEAN = true;
      ShowError(p_, kNoLines);
      s_.U_ORHEAD = true;
      return;
    }
    // The grid of the lines, where the quantities delivered are typed.
    engine::Value& line = ORDLINE(p_);
    line = engine::Value(0);
    PostWindow w;
    w.browse_number = 2;
    w.clear_left = 0;
    w.top = 9;
    w.left = 4;
    w.bottom = 18;
    w.right = SET_COL(p_, 74);
    w.rows_per_entry = 1;
    w.own_window = true;
    w.insert_delete = false;
    // Back to the grid when a shared folder's writer was waited for and the
    // operator cancelled: the quantities are still there to post again.
    do {
      SYPOST(p_, w, line, {&Array(p_, "LCODE")});
      // Quit leaves the order as it was.
      if (s_.EXIT_REQ) return;
    } while (!Post(line, count));
  }

  // F10: one posting (reported as line 7). Each line whose item exists;
  // the supplier's turnover is added up here and written after the lines
  // (looking items up reloads REF). False when the posting was cancelled
  // before anything was written.
  bool Post(engine::Value& line, int count) {
    data::Posting posting(p_, "EBFU_STMT", 7);
    if (posting.cancelled()) return false;
    const int order_recno = s_.R_ORHEAD;
    // In a shared folder another operator may have delivered against the
    // order since its lines were shown: the header and each line are read
    // again, and a quantity is cut to what is outstanding now.
    const bool shared = p_.db.share() != nullptr;
    bool cut = false;
    if (shared) {
      data::ORHEAD_S(p_, 0, "RR");
    }
    double sales = 0;
    for (int i = 1; i <= count; ++i) {
      line = engine::Value(i);
      const std::string code = At(p_, "LCODE", i).text();
      if (engine::TrimRight(code).empty()) continue;
      double d = Num(p_, "LDELIVER", i);
      if (shared) {
        s_.R_ORTRAN = static_cast<int>(Num(p_, "LREC", i));
        data::ORTRAN_S(p_, 0, "RR");
        const double outstanding = std::max(0.0, s_.TORDQTY - s_.TORDQTYDEL);
        if (d > outstanding) {
          d = outstanding;
          cut = true;
        }
      }
      s_.CODE = code;
      data::STOCK_S(p_, 1, "RG");
      if (s_.SEEK_STAT != 0) continue;  // a missing item: nothing of the line is written
      s_.QTYIS += d;
      s_.QTYOO -= d;
      data::STOCK_A(p_, false);
      s_.UNITSDEL += d;
      if (s_.UNITSDEL == s_.UNITSORD) s_.ORDSTATUS = true;
      s_.R_ORTRAN = static_cast<int>(Num(p_, "LREC", i));
      data::ORTRAN_S(p_, 0, "RR");
      s_.TORDQTYDEL += d;
      data::ORTRAN_A(p_, false);
      sales += d * s_.TORDPRICE;
    }
    // The supplier as stored, with only SALES changed; then the header,
    // with only UNITSDEL and ORDSTATUS changed.
    s_.R_SUPP = supplier_recno_;
    data::SUPP_S(p_, 0, "RR");
    if (s_.SEEK_STAT == 0) {
      s_.SALES += sales;
      data::SUPP_A(p_, false);
    }
    s_.R_ORHEAD = order_recno;
    data::ORHEAD_A(p_, false);
    if (posting.Commit() == data::Committed::kWritten && cut) ShowError(p_, kOverDelivery);
    return true;
  }

  program::Program& p_;
  program::Settings& s_;
  int supplier_recno_ = 0;
};

}  // namespace

void EFINISH(program::Program& p) { orders::FinishGridModule(p); }

void DELIV(program::Program& p) {
  orders::RunGridModule(p, "E", [&p] { DelivModule(p).Run(); });
}

namespace {

constexpr program::Routine kRoutines[] = {
    {"DELIV", DELIV},     {"EFINISH", EFINISH}, {"ESFIELDS", ESFIELDS}, {"EGS_1_1", EGS_1_1},
    {"ESS_1_2", ESS_1_2}, {"EGS_2_9", EGS_2_9}, {"EPRT_2", EPRT_2},     {"ELSAY_2", ELSAY_2},
    {"EBLNK_2", EBLNK_2}, {"ELRED_2", ELRED_2}, {"ELIST_3", ELIST_3},   {"EPRT_3", EPRT_3},
    {"ELSAY_3", ELSAY_3},
};

}  // namespace

void RegisterDeliv(program::Program& p) { DefRoutines(p, kRoutines); }

}  // namespace vm::orders

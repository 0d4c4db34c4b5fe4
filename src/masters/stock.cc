// STOCK: stock maintenance. The operator looks stock lines up by code, steps
// through them in code order, and adds, amends, marks for deletion or
// recalls them. Each line names its supplier, which must exist and can be
// picked from a list on F3; the line's notes are a memo edited in a small
// window; quantities are shown, not edited; the value of the stock
// (purchase price x quantity in stock) is worked out for display.
//
// The form (CPRT_1), values at column 31 (and 61 on the right):
//
//   row 0    date at column 1; "Stock Details" at column 31
//   rows 2-19, columns 11-69: frame; rows 2-19, columns 9-72 yellow on blue
//   row 3    Code (5)                  row 5    Description (30)
//   rows 7-9   Information: memo window, columns 31-60
//   row 12   Supplier reference (6), its name at column 39 (30)
//   row 14   Qty in Stock (999999)     Qty on order at column 61
//   row 16   Purchase Price (99999.99) Sales Price at column 61
//   row 18   Value of Stock (999999.99)
//
// The supplier list (F3 at the supplier reference): a double frame over rows
// 10-22, columns 37-79, suppliers from the reference typed so far, one per
// row on rows 11-21.
#include <string>

#include "data/data.h"
#include "data/rules.h"
#include "data/tables.h"
#include "forms/display.h"
#include "forms/field.h"
#include "forms/form_helpers.h"
#include "forms/module.h"
#include "forms/primitives.h"
#include "forms/skeleton.h"
#include "masters/maintenance.h"
#include "masters/masters.h"
#include "program/helpers.h"

namespace vm::masters {

namespace {

using masters::SayText;
using masters::SayValue;

constexpr char kQuantityPicture[] = "999999";
constexpr char kPricePicture[] = "99999.99";
constexpr char kValuePicture[] = "999999.99";

constexpr char kCodeLength[] = "Stock code must be 5 characters long";
constexpr char kNotNegative[] = "Entry must be greater than, or equal to, zero";
constexpr char kLosingMoney[] = "Warning - You are losing money";
constexpr char kOrdersExist[] = "Orders Still exist - cannot delete";
constexpr char kSupplierMissing[] = "Supplier not on database - not recalled";
constexpr char kSupplierMarked[] = "Supplier marked for deletion - not recalled";
constexpr char kMemoHelp[] = "Edit using cursor keys. Press F10 to end";
constexpr char kSupplierHelp[] = "Enter Dupplier reference or press F3 to list suppliers";

constexpr int kF3 = 3, kF10 = 10;  // slots of the function-key table

// VALUE, the module's own shared variable (declared by CSFIELDS).
engine::Value* ValueVar(program::Program& p) {
  engine::Value* v = p.reg.Owned("VALUE");
  if (v == nullptr) {
    p.reg.Declare("VALUE", engine::Value(0.0));
    v = p.reg.Owned("VALUE");
  }
  return v;
}

void CSFIELDS(program::Program& p) { p.reg.Declare("VALUE", engine::Value(0.0)); }

// Works out the value of the stock (mode 1).
void CSS_1_10(program::Program& p, int mode, bool& flag) {
  if (mode == 1) *ValueVar(p) = engine::Value(p.s.PRICEP * p.s.QTYIS);
}

// Shows VALUE at row 18, under USER_PIC when one is set (it is used up).
void ShowStockValue(program::Program& p) {
  std::string picture = kValuePicture;
  if (!p.s.USER_PIC.empty()) {
    picture = p.s.USER_PIC;
    p.s.USER_PIC.clear();
  }
  SayValue(p, 18, SET_COL(p, 31), *ValueVar(p), picture);
}

// The supplier's name and the two quantities, once the supplier is found.
void ShowSupplierLine(program::Program& p) {
  SayText(p, 12, SET_COL(p, 39), p.s.SNAME, data::kSnameWidth);
  SayValue(p, 14, SET_COL(p, 31), engine::Value(p.s.QTYIS), kQuantityPicture);
  SayValue(p, 14, SET_COL(p, 61), engine::Value(p.s.QTYOO), kQuantityPicture);
}

// Check procedures of the form's fields.

// The code is exactly five characters (trailing blanks not counted); the
// field is five wide, so a shorter one is refused.
void CGS_1_1(program::Program& p, int mode, bool& flag) {
  if (mode != 2) return;
  if (!data::IsFullStockCode(p.s.CODE)) {
    ShowError(p, kCodeLength);
    flag = true;
  }
}

void CGS_1_2(program::Program& p, int mode, bool& flag) {
  if (mode == 2) masters::RequireEntry(p, p.s.DESC, flag);
}

// The memo: F10 ends the edit, as a temporary hot key that the next exit
// request releases.
void CGS_1_3(program::Program& p, int mode, bool& flag) {
  if (mode != 1) return;
  p.s.MSG_LINE1 = kMemoHelp;
  p.s.FK_PROC[kF10 - 1] = "CTRL_W";
  FK_SET(p, kF10, true);
}

// The supplier reference: F3 lists the suppliers while it is input.
void CGS_1_4(program::Program& p, int mode, bool& flag) {
  if (mode == 1) {
    p.s.MSG_LINE1 = kSupplierHelp;
    p.s.FK_PROC[kF3 - 1] = "Clist_2";
    FK_SET(p, kF3, true);
  } else {
    FK_SET(p, kF3, false);
  }
}

void CGS_1_8(program::Program& p, int mode, bool& flag) {
  if (mode == 2 && p.s.PRICEP < 0) {
    ShowError(p, kNotNegative);
    flag = true;
  }
}

// A sales price below the purchase price is accepted with a warning that
// clears itself.
void CGS_1_9(program::Program& p, int mode, bool& flag) {
  if (mode != 2) return;
  if (p.s.PRICES < 0) {
    ShowError(p, kNotNegative);
    flag = true;
  } else if (p.s.PRICES < p.s.PRICEP) {
    p.s.WIPE_CLEAN = true;
    ShowError(p, kLosingMoney);
  }
}

// The supplier list.

void CBLS_2(program::Program& p) {
  // The reference typed so far: the working copy of the field being input.
  const engine::Value* typed = p.field.working;
  p.s.REF =
      typed != nullptr ? engine::TrimRightCopy(typed->text()) : engine::TrimRightCopy(p.s.REF);
  data::SUPP_S(p, 1, "RG");
}

void CPRT_2(program::Program& p) {
  forms::DBOX(p, 10, 37, 22, 79, true, program::SCN_CLR(p.s.c_screen));
  forms::COLOR(p, 10, 37, 22, 79, 78);
  forms::COLOR(p, 11, 38, 21, 78, 19);
}

void CLSAY_2(program::Program& p, int offset) {
  console::Console& con = p.con;
  con.SetColor(p.s.f_say1);
  con.Say(11 + offset, 39, engine::Value(program::JUSTL(p.s.REF, data::kRefWidth)));
  con.Say(11 + offset, 47, engine::Value(program::JUSTL(p.s.SNAME, data::kSnameWidth)));
  DefaultColours(p);
}

void CLIST_2(program::Program& p) {
  forms::SYBROWSE(p, 2, "SUPP", 0, false, true, false, 37, 11, 39, 21, SET_COL(p, 76), 1);
}

class StockModule {
 public:
  explicit StockModule(program::Program& p) : p_(p), s_(p.s) {}

  // Start: open the tables, draw the form, then the code loop.
  void Run() {
    Clear();
    data::STOCK_U(p_, false, "YYYNNNNNNNNNNN");
    data::SUPP_U(p_, false, "YNNNNNNNNNNNNN");
    data::ORTRAN_U(p_, false, "NYNNNNNNNNNNNN");
    CPRT_1();
    s_.IMAGE_1 = p_.con.SaveAll();

    masters::MaintenanceForm form;
    form.clear = [this] { Clear(); };
    form.read = [this](bool last_field, const std::string& mode) { CREAD_1(last_field, mode); };
    form.seek = [this](const std::string& func) { data::STOCK_S(p_, 1, func); };
    form.say = [this] { CSAY_1(); };
    form.deleted = [this] { return s_.D_STOCK; };
    form.vetoed = [this] { return s_.U_STOCK; };
    form.before_update = [this](const std::string& fm_stat) { CBFU_STMT(fm_stat); };
    form.write = [this](bool new_rec) { data::STOCK_A(p_, new_rec); };
    form.mark = [this] { data::STOCK_D(p_); };
    form.recall = [this] { data::STOCK_R(p_); };
    form.finish = [this] { CFINISH(p_); };
    form.table = "STOCK";
    form.kept = {"QTYIS", "QTYOO"};
    // The entry has a second screen, the supplier list's window; it has no
    // fields and is passed over, so a confirmed entry is written at once.
    masters::Maintenance(p_, std::move(form)).Run();
  }

 private:
  void Clear() {
    data::STOCK_I(p_);
    data::SUPP_I(p_);
    data::ORTRAN_I(p_);
    CSFIELDS(p_);
  }

  void CPRT_1() {
    console::Console& con = p_.con;
    con.SetColor(s_.c_screen);
    con.ClearScreen();
    forms::SayDateLine(p_);
    con.Say(0, 31, engine::Value("Stock Details"));
    con.Say(3, 12, engine::Value("Code"));
    con.Say(5, 12, engine::Value("Description"));
    con.Say(7, 12, engine::Value("Information"));
    con.Say(12, 12, engine::Value("Supplier"));
    con.Say(14, 12, engine::Value("Qty in Stock"));
    con.Say(14, 46, engine::Value("Qty on order"));
    con.Say(16, 12, engine::Value("Purchase Price"));
    con.Say(16, 46, engine::Value("Sales Price"));
    con.Say(18, 12, engine::Value("Value of Stock"));
    forms::DBOX(p_, 2, 11, 19, 69, s_.DOUBLE_SCN, program::SCN_CLR(s_.c_screen));
    forms::COLOR(p_, 2, 9, 19, 72, 30);
  }

  // Looks the supplier in REF up; false (with the error shown) when the
  // supplier table does not hold it.
  bool LookUpSupplier() {
    data::SUPP_S(p_, 1, "RG");
    if (s_.SEEK_STAT == 0) return true;
    ShowError(p_, s_.T(program::Text::kReferenceNotOnDatabase));
    return false;
  }

  void CSAY_1() {
    console::Console& con = p_.con;
    const int col = SET_COL(p_, 31), right = SET_COL(p_, 61);
    SayText(p_, 3, col, s_.CODE, data::kCodeWidth);
    SayText(p_, 5, col, s_.DESC, data::kDescWidth);
    con.SetColor(s_.f_say);
    con.MemoEdit(s_.INFO, 7, col, 9, SET_COL(p_, 60), false, [this] { forms::NOBROWSE(p_); });
    con.ClearTypeahead();
    DefaultColours(p_);
    SayText(p_, 12, col, s_.REF, data::kRefWidth);
    // A reference the supplier table does not hold shows no name, rather
    // than the name of whichever supplier was looked up before.
    if (!LookUpSupplier()) s_.SNAME = "";
    ShowSupplierLine(p_);
    SayValue(p_, 16, col, engine::Value(s_.PRICEP), kPricePicture);
    SayValue(p_, 16, right, engine::Value(s_.PRICES), kPricePicture);
    bool unused = false;
    CSS_1_10(p_, 1, unused);
    ShowStockValue(p_);
  }

  // The field sequence, numbers 1 to 10: the code (only in mode "B", where
  // number 2 ends the sequence), then description, memo, supplier reference,
  // purchase and sales price; 5, 6, 7 and 10 have no field.
  void CREAD_1(bool last_field, const std::string& mode) {
    const bool by_code = mode == "B";
    forms::FieldSequence(p_, 10, last_field ? 9 : 1, [&](int n) {
      switch (n) {
        case 1:
          if (by_code) forms::GET_FLD(p_, "M->CODE", "033160500N.NN", "Cgs_1_1");
          break;
        case 2:
          if (by_code) return forms::FieldStep::kDone;
          forms::GET_FLD(p_, "M->DESC", "053113000N.NN", "Cgs_1_2");
          break;
        case 3:
          forms::GET_FLD(p_, "M->INFO", "073183003N.NN", "Cgs_1_3");
          break;
        case 4:
          forms::GET_FLD(p_, "M->REF", "123160600N.NN", "Cgs_1_4");
          if (s_.RET_MASTER || s_.EXIT_REQ) break;
          if (!LookUpSupplier()) return forms::FieldStep::kAgain;
          // A supplier marked for deletion is removed by the next period
          // end: a line naming it would be left naming no supplier.
          if (s_.D_SUPP) {
            ShowError(p_, s_.T(program::Text::kMarkedForDeletion));
            return forms::FieldStep::kAgain;
          }
          ShowSupplierLine(p_);
          break;
        case 8:
          forms::GET_FLD(p_, "M->PRICEP", "163140802N.NN", "Cgs_1_8");
          break;
        case 9: {
          forms::GET_FLD(p_, "M->PRICES", "166140802N.NN", "Cgs_1_9");
          if (s_.RET_MASTER || s_.EXIT_REQ) break;
          bool unused = false;
          CSS_1_10(p_, 1, unused);
          ShowStockValue(p_);
          break;
        }
        default:
          break;  // numbers 5, 6, 7 and 10 have no field
      }
      return forms::FieldStep::kMove;
    });
  }

  // Deletions: a stock line named by any order line stays unmarked.
  // Recalls: a line whose supplier is gone, or marked for deletion (the next
  // period end removes it), stays marked: it would name no supplier.
  void CBFU_STMT(const std::string& fm_stat) {
    if (fm_stat == s_.T(program::Text::kUndoLetter)) {
      data::SUPP_S(p_, 1, "RG");
      if (s_.SEEK_STAT != 0 || s_.D_SUPP) {
        ShowError(p_, s_.SEEK_STAT != 0 ? kSupplierMissing : kSupplierMarked);
        s_.U_STOCK = true;
      }
      return;
    }
    if (fm_stat != s_.T(program::Text::kDeleteLetter)) return;
    const std::string code = s_.CODE;
    s_.TORDCODE = code;
    s_.TORDNO = "";
    if (data::KeyedRecordExists(p_, data::ORTRAN_S, 2, s_.TORDCODE, code)) {
      ShowError(p_, kOrdersExist);
      s_.U_STOCK = true;
    }
  }

  program::Program& p_;
  program::Settings& s_;
};

}  // namespace

void CFINISH(program::Program& p) {
  forms::FinishModule(p, [&p] {
    data::STOCK_C(p);
    data::SUPP_C(p);
    data::ORTRAN_C(p);
  });
}

void STOCK(program::Program& p) {
  forms::RunModule(p, "C", /*auto_ref=*/true, [&p] { StockModule(p).Run(); });
}

namespace {

constexpr program::Routine kRoutines[] = {
    {"STOCK", STOCK},     {"CFINISH", CFINISH},   {"CSFIELDS", CSFIELDS}, {"CGS_1_1", CGS_1_1},
    {"CGS_1_2", CGS_1_2}, {"CGS_1_3", CGS_1_3},   {"CGS_1_4", CGS_1_4},   {"CGS_1_8", CGS_1_8},
    {"CGS_1_9", CGS_1_9}, {"CSS_1_10", CSS_1_10}, {"CLIST_2", CLIST_2},   {"CPRT_2", CPRT_2},
    {"CLSAY_2", CLSAY_2}, {"CBLS_2", CBLS_2},
};

}  // namespace

void RegisterStock(program::Program& p) { DefRoutines(p, kRoutines); }

}  // namespace vm::masters

// SUPP: supplier maintenance. The operator looks suppliers up by reference,
// steps through them in reference order, and adds, amends, marks for deletion
// or recalls them on one form.
//
// The form (BPRT_1), values at column 34:
//
//   row 0    date at column 1; "Supplier Maintenance" at column 30, columns
//            29-50 in black on white
//   rows 3-16, columns 15-67: frame, divider at column 31
//   row 4    Reference (6)       row 6    Name (30)
//   rows 8-11  Address, four lines of 30
//   row 13   Type (15, picked from a pop-up list)
//   row 15   Sales (99999.99, shown only)
#include <string>

#include "data/data.h"
#include "data/tables.h"
#include "forms/field.h"
#include "forms/form_helpers.h"
#include "forms/module.h"
#include "forms/primitives.h"
#include "forms/skeleton.h"
#include "masters/maintenance.h"
#include "masters/masters.h"
#include "program/helpers.h"

namespace vm {

namespace {

using masters::Blank;
using masters::SayText;
using masters::SayValue;

constexpr char kSalesPicture[] = "99999.99";
constexpr char kSupplierActive[] = "Supplier active - not deleted";
constexpr char kStockUnread[] = "Cannot check the stock lines: ";
constexpr char kNotDeleted[] = " - not deleted";

// Check procedures of the form's fields.

// Reference, name, first address line: required.
void BGS_1_1(Program& p, int mode, bool& flag) {
  if (mode == 2) masters::RequireEntry(p, p.s.REF, flag);
}

void BGS_1_2(Program& p, int mode, bool& flag) {
  if (mode == 2) masters::RequireEntry(p, p.s.SNAME, flag);
}

void BGS_1_3(Program& p, int mode, bool& flag) {
  if (mode == 2) masters::RequireEntry(p, p.s.SUPADD[0], flag);
}

// Address line 3 is offered only when line 2 or 3 holds something, line 4
// only when line 3 or 4 does.
void BGS_1_5(Program& p, int mode, bool& flag) {
  if (mode == 1 && Blank(p.s.SUPADD[1]) && Blank(p.s.SUPADD[2])) flag = true;
}

void BGS_1_6(Program& p, int mode, bool& flag) {
  if (mode == 1 && Blank(p.s.SUPADD[2]) && Blank(p.s.SUPADD[3])) flag = true;
}

// The type is picked from a pop-up list.
void BGS_1_7(Program& p, int mode, bool& flag) {
  if (mode != 1) return;
  // The options of the pop-up, separated by backslashes.
  std::string options;
  for (std::string_view type : data::kSupplierTypes) {
    if (!options.empty()) options += '\\';
    options += type;
  }
  p.s.QT_TEXT = options;
  p.s.POP_FIELD = true;
}

class SuppModule {
 public:
  explicit SuppModule(Program& p) : p_(p), s_(p.s) {}

  // Start: open the tables, draw the form, then the reference loop.
  void Run() {
    SUPP_I(p_);
    ORHEAD_I(p_);
    SUPP_U(p_, false, "YNNNNNNNNNNNNN");
    ORHEAD_U(p_, false, "NYNNNNNNNNNNNN");
    // STOCK is opened by the deletion check, the one step that reads it.
    BPRT_1();
    s_.IMAGE_1 = p_.con.SaveAll();

    masters::MaintenanceForm form;
    form.clear = [this] {
      SUPP_I(p_);
      ORHEAD_I(p_);
    };
    form.read = [this](bool last_field, const std::string& mode) { BREAD_1(last_field, mode); };
    form.seek = [this](const std::string& func) { SUPP_S(p_, 1, func); };
    form.say = [this] { BSAY_1(); };
    form.deleted = [this] { return s_.D_SUPP; };
    form.vetoed = [this] { return s_.U_SUPP; };
    form.before_update = [this](const std::string& fm_stat) { BBFU_STMT(fm_stat); };
    form.write = [this](bool new_rec) { SUPP_A(p_, new_rec); };
    form.mark = [this] { SUPP_D(p_); };
    form.recall = [this] { SUPP_R(p_); };
    form.finish = [this] { BFINISH(p_); };
    form.table = "SUPP";
    form.kept = {"SALES"};
    masters::Maintenance(p_, std::move(form)).Run();
  }

 private:
  void BPRT_1() {
    Console& con = p_.con;
    const uint8_t attr = SCN_CLR(s_.c_screen);
    con.SetColor(s_.c_screen);
    con.ClearScreen();
    SayDateLine(p_);
    con.Say(0, 30, Value("Supplier Maintenance"));
    COLOR(p_, 0, 29, 0, 50, 112);
    DBOX(p_, 3, 15, 16, 67, s_.DOUBLE_SCN, attr);
    DBOX(p_, 3, 31, 16, 31, s_.DOUBLE_SCN, attr);
    con.Say(4, 18, Value("Reference"));
    con.Say(6, 18, Value("Name"));
    con.Say(8, 18, Value("Address"));
    con.Say(13, 18, Value("Type"));
    con.Say(15, 18, Value("Sales"));
  }

  void BSAY_1() {
    const int col = SET_COL(p_, 34);
    SayText(p_, 4, col, s_.REF, data::kRefWidth);
    SayText(p_, 6, col, s_.SNAME, data::kSnameWidth);
    for (int i = 0; i < 4; ++i) SayText(p_, 8 + i, col, s_.SUPADD[i], 30);
    SayText(p_, 13, col, s_.TYPE, data::kTypeWidth);
    SayValue(p_, 15, col, Value(s_.SALES), kSalesPicture);
  }

  // The field sequence, numbers 1 to 8: the reference (only in mode "B",
  // where number 2 ends the sequence), then name, four address lines and type.
  void BREAD_1(bool last_field, const std::string& mode) {
    const bool by_ref = mode == "B";
    FieldSequence(p_, 8, last_field ? 7 : 1, [&](int n) {
      switch (n) {
        case 1:
          if (by_ref) GET_FLD(p_, "M->REF", "043460600N.NN", "Bgs_1_1");
          break;
        case 2:
          if (by_ref) return FieldStep::kDone;
          GET_FLD(p_, "M->SNAME", "063413000N.NN", "Bgs_1_2");
          break;
        case 3:
          GET_FLD(p_, "SUPADD[1]", "083413000N.NN", "Bgs_1_3");
          break;
        case 4:
          GET_FLD(p_, "SUPADD[2]", "093413000N.NN", "");
          break;
        case 5:
          GET_FLD(p_, "SUPADD[3]", "103413000N.NN", "Bgs_1_5");
          break;
        case 6:
          GET_FLD(p_, "SUPADD[4]", "113413000N.NN", "Bgs_1_6");
          break;
        case 7:
          GET_FLD(p_, "M->TYPE", "133411500N.NN", "Bgs_1_7");
          if (!s_.RET_MASTER && !s_.EXIT_REQ)
            SayValue(p_, 15, SET_COL(p_, 34), Value(s_.SALES), kSalesPicture);
          break;
        default:
          break;  // number 8 has no field
      }
      return FieldStep::kMove;
    });
  }

  // Deletions only: a supplier with any order header, or named by a stock
  // line not marked for deletion, stays unmarked: the period end would
  // remove it for good and leave its orders and stock lines naming no
  // supplier. (A marked stock line is recalled only while its supplier is
  // on file and unmarked.)
  void BBFU_STMT(const std::string& fm_stat) {
    if (fm_stat != s_.T(Text::kDeleteLetter)) return;
    const std::string ref = s_.REF;
    s_.ORDNO = "";
    s_.ORDSUP = ref;
    if (KeyedRecordExists(p_, ORHEAD_S, 2, s_.ORDSUP, ref)) {
      ShowError(p_, kSupplierActive);
      s_.U_SUPP = true;
      return;
    }
    // The stock lines by supplier, opened now; without them no deletion.
    const std::string why = OpenForCheck(p_, "STOCK", "NNYNNNNNNNNNNN");
    if (!why.empty()) {
      ShowError(p_, kStockUnread + why + kNotDeleted);
      s_.U_SUPP = true;
      return;
    }
    if (HasLiveStockLine(ref)) {
      ShowError(p_, kSupplierActive);
      s_.U_SUPP = true;
    }
  }

  // A stock line of supplier `ref` that is not marked for deletion, looked
  // for in the supplier-and-code index. REF is shared with the stock buffer:
  // the lines read may name other suppliers; the supplier's own reference is
  // put back.
  bool HasLiveStockLine(const std::string& ref) {
    s_.CODE = "";
    bool found = KeyedRecordExists(p_, STOCK_S, 3, s_.REF, ref);
    while (found && s_.D_STOCK) {
      STOCK_S(p_, 3, "RN");
      found = s_.SEEK_STAT == 0 && ExactEqual(s_.REF, ref);
    }
    s_.REF = ref;
    return found;
  }

  Program& p_;
  Settings& s_;
};

}  // namespace

void BFINISH(Program& p) {
  FinishModule(p, [&p] {
    SUPP_C(p);
    ORHEAD_C(p);
    STOCK_C(p);
  });
}

void SUPP(Program& p) {
  RunModule(p, "B", /*auto_ref=*/false, [&p] { SuppModule(p).Run(); });
}

namespace {

constexpr Routine kRoutines[] = {
    {"SUPP", SUPP},       {"BFINISH", BFINISH}, {"BGS_1_1", BGS_1_1}, {"BGS_1_2", BGS_1_2},
    {"BGS_1_3", BGS_1_3}, {"BGS_1_5", BGS_1_5}, {"BGS_1_6", BGS_1_6}, {"BGS_1_7", BGS_1_7},
};

}  // namespace

void RegisterSupp(Program& p) { DefRoutines(p, kRoutines); }

}  // namespace vm

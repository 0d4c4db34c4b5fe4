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

namespace vm::masters {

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
void BGS_1_1(program::Program& p, int mode, bool& flag) {
  if (mode == 2) masters::RequireEntry(p, p.s.REF, flag);
}

void BGS_1_2(program::Program& p, int mode, bool& flag) {
  if (mode == 2) masters::RequireEntry(p, p.s.SNAME, flag);
}

void BGS_1_3(program::Program& p, int mode, bool& flag) {
  if (mode == 2) masters::RequireEntry(p, p.s.SUPADD[0], flag);
}

// Address line 3 is offered only when line 2 or 3 holds something, line 4
// only when line 3 or 4 does.
void BGS_1_5(program::Program& p, int mode, bool& flag) {
  if (mode == 1 && Blank(p.s.SUPADD[1]) && Blank(p.s.SUPADD[2])) flag = true;
}

void BGS_1_6(program::Program& p, int mode, bool& flag) {
  if (mode == 1 && Blank(p.s.SUPADD[2]) && Blank(p.s.SUPADD[3])) flag = true;
}

// The type is picked from a pop-up list.
void BGS_1_7(program::Program& p, int mode, bool& flag) {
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
  explicit SuppModule(program::Program& p) : p_(p), s_(p.s) {}

  // Start: open the tables, draw the form, then the reference loop.
  void Run() {
    data::SUPP_I(p_);
    data::ORHEAD_I(p_);
    data::SUPP_U(p_, false, "YNNNNNNNNNNNNN");
    data::ORHEAD_U(p_, false, "NYNNNNNNNNNNNN");
    // STOCK is opened by the deletion check, the one step that reads it.
    BPRT_1();
    s_.IMAGE_1 = p_.con.SaveAll();

    masters::MaintenanceForm form;
    form.clear = [this] {
      data::SUPP_I(p_);
      data::ORHEAD_I(p_);
    };
    form.read = [this](bool last_field, const std::string& mode) { BREAD_1(last_field, mode); };
    form.seek = [this](const std::string& func) { data::SUPP_S(p_, 1, func); };
    form.say = [this] { BSAY_1(); };
    form.deleted = [this] { return s_.D_SUPP; };
    form.vetoed = [this] { return s_.U_SUPP; };
    form.before_update = [this](const std::string& fm_stat) { BBFU_STMT(fm_stat); };
    form.write = [this](bool new_rec) { data::SUPP_A(p_, new_rec); };
    form.mark = [this] { data::SUPP_D(p_); };
    form.recall = [this] { data::SUPP_R(p_); };
    form.finish = [this] { BFINISH(p_); };
    form.table = "SUPP";
    form.kept = {"SALES"};
    masters::Maintenance(p_, std::move(form)).Run();
  }

 private:
  void BPRT_1() {
    console::Console& con = p_.con;
    const uint8_t attr = program::SCN_CLR(s_.c_screen);
    con.SetColor(s_.c_screen);
    con.ClearScreen();
    forms::SayDateLine(p_);
    con.Say(0, 30, engine::Value("Supplier Maintenance"));
    forms::COLOR(p_, 0, 29, 0, 50, 112);
    forms::DBOX(p_, 3, 15, 16, 67, s_.DOUBLE_SCN, attr);
    forms::DBOX(p_, 3, 31, 16, 31, s_.DOUBLE_SCN, attr);
    con.Say(4, 18, engine::Value("Reference"));
    con.Say(6, 18, engine::Value("Name"));
    con.Say(8, 18, engine::Value("Address"));
    con.Say(13, 18, engine::Value("Type"));
    con.Say(15, 18, engine::Value("Sales"));
  }

  void BSAY_1() {
    const int col = SET_COL(p_, 34);
    SayText(p_, 4, col, s_.REF, data::kRefWidth);
    SayText(p_, 6, col, s_.SNAME, data::kSnameWidth);
    for (int i = 0; i < 4; ++i) SayText(p_, 8 + i, col, s_.SUPADD[i], 30);
    SayText(p_, 13, col, s_.TYPE, data::kTypeWidth);
    SayValue(p_, 15, col, engine::Value(s_.SALES), kSalesPicture);
  }

  // The field sequence, numbers 1 to 8: the reference (only in mode "B",
  // where number 2 ends the sequence), then name, four address lines and type.
  void BREAD_1(bool last_field, const std::string& mode) {
    const bool by_ref = mode == "B";
    forms::FieldSequence(p_, 8, last_field ? 7 : 1, [&](int n) {
      switch (n) {
        case 1:
          if (by_ref) forms::GET_FLD(p_, "M->REF", "043460600N.NN", "Bgs_1_1");
          break;
        case 2:
          if (by_ref) return forms::FieldStep::kDone;
          forms::GET_FLD(p_, "M->SNAME", "063413000N.NN", "Bgs_1_2");
          break;
        case 3:
          forms::GET_FLD(p_, "SUPADD[1]", "083413000N.NN", "Bgs_1_3");
          break;
        case 4:
          forms::GET_FLD(p_, "SUPADD[2]", "093413000N.NN", "");
          break;
        case 5:
          forms::GET_FLD(p_, "SUPADD[3]", "103413000N.NN", "Bgs_1_5");
          break;
        case 6:
          forms::GET_FLD(p_, "SUPADD[4]", "113413000N.NN", "Bgs_1_6");
          break;
        case 7:
          forms::GET_FLD(p_, "M->TYPE", "133411500N.NN", "Bgs_1_7");
          if (!s_.RET_MASTER && !s_.EXIT_REQ)
            SayValue(p_, 15, SET_COL(p_, 34), engine::Value(s_.SALES), kSalesPicture);
          break;
        default:
          break;  // number 8 has no field
      }
      return forms::FieldStep::kMove;
    });
  }

  // Deletions only: a supplier with any order header, or named by a stock
  // line not marked for deletion, stays unmarked: the period end would
  // remove it for good and leave its orders and stock lines naming no
  // supplier. (A marked stock line is recalled only while its supplier is
  // on file and unmarked.)
  void BBFU_STMT(const std::string& fm_stat) {
    if (fm_stat != s_.T(program::Text::kDeleteLetter)) return;
    const std::string ref = s_.REF;
    s_.ORDNO = "";
    s_.ORDSUP = ref;
    if (data::KeyedRecordExists(p_, data::ORHEAD_S, 2, s_.ORDSUP, ref)) {
      ShowError(p_, kSupplierActive);
      s_.U_SUPP = true;
      return;
    }
    // The stock lines by supplier, opened now; without them no deletion.
    const std::string why = data::OpenForCheck(p_, "STOCK", "NNYNNNNNNNNNNN");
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
    bool found = data::KeyedRecordExists(p_, data::STOCK_S, 3, s_.REF, ref);
    while (found && s_.D_STOCK) {
      data::STOCK_S(p_, 3, "RN");
      found = s_.SEEK_STAT == 0 && engine::ExactEqual(s_.REF, ref);
    }
    s_.REF = ref;
    return found;
  }

  program::Program& p_;
  program::Settings& s_;
};

}  // namespace

void BFINISH(program::Program& p) {
  forms::FinishModule(p, [&p] {
    data::SUPP_C(p);
    data::ORHEAD_C(p);
    data::STOCK_C(p);
  });
}

void SUPP(program::Program& p) {
  forms::RunModule(p, "B", /*auto_ref=*/false, [&p] { SuppModule(p).Run(); });
}

namespace {

constexpr program::Routine kRoutines[] = {
    {"SUPP", SUPP},       {"BFINISH", BFINISH}, {"BGS_1_1", BGS_1_1}, {"BGS_1_2", BGS_1_2},
    {"BGS_1_3", BGS_1_3}, {"BGS_1_5", BGS_1_5}, {"BGS_1_6", BGS_1_6}, {"BGS_1_7", BGS_1_7},
};

}  // namespace

void RegisterSupp(program::Program& p) { DefRoutines(p, kRoutines); }

}  // namespace vm::masters

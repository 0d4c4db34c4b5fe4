// PEREND: the period end. One question (zero the suppliers' turnover?), then
// without further input: the turnover zeroed when asked, every completely
// delivered order removed with exactly its own lines, and those of the
// supplier, order header and order line tables that hold marked records
// packed and re-indexed.
//
// Crash safety: the zeroing and the deletion marks are one Posting, so a
// stop in the middle leaves either all of them or none. Each pack writes the
// packed table beside the old one and renames it into place, and an index
// left stale by a stop is rebuilt when the table is next opened. Running the
// period end again after a stop completes the work: delivered orders still
// present are marked again, and marked records are removed by the packs.
#include <cstdint>
#include <optional>
#include <string>

#include "console/console.h"
#include "data/data.h"
#include "data/posting.h"
#include "data/share.h"
#include "data/store.h"
#include "forms/field.h"
#include "forms/form_helpers.h"
#include "forms/module.h"
#include "forms/primitives.h"
#include "forms/skeleton.h"
#include "program/helpers.h"
#include "reports/reports.h"

namespace vm::reports {
namespace {

void QuietError(program::Program& p, const std::string& line1, const std::string& line2) {
  p.s.MSG_LINE1 = line1;
  p.s.MSG_LINE2 = line2;
  p.s.BELL_REQ = false;
  forms::PRT_ERR(p);
}

// The question's check procedure: it starts at "N", with its two warnings.
void FGS_1_1(program::Program& p, int mode, bool& flag) {
  if (mode != 1) return;
  if (auto v = p.reg.Var("ZEROTURN")) v->Set(engine::Value(false));
  QuietError(p, "Enter Y to zeroise sales",
             "ENSURE PERIOD END REPORTS HAVE BEEN RUN BEFORE CONTINUING");
}

class PeriodEnd {
 public:
  explicit PeriodEnd(program::Program& p) : p_(p), s_(p.s) {}

  void Run() {
    // In a shared folder the run needs the folder alone: it packs the tables.
    data::FolderAlone alone(p_);
    if (!alone.ok()) {
      ShowError(p_, data::FolderAlone::message());
      FFINISH(p_);
      return;
    }
    // The record buffers and the question's variable.
    data::SUPP_I(p_);
    data::ORHEAD_I(p_);
    data::ORTRAN_I(p_);
    FSFIELDS();
    // The three tables open, each in its first index.
    data::SUPP_U(p_, false, "YNNNNNNNNNNNNN");
    data::ORHEAD_U(p_, false, "YYNNNNNNNNNNNN");
    data::ORTRAN_U(p_, false, "YYNNNNNNNNNNNN");
    // The screen, and the operator's answer to the question.
    FPRT_1();
    FREAD_1();
    // The quit key ends the run here, nothing changed.
    if (s_.EXIT_REQ) {
      FFINISH(p_);
    }
    {
      data::Posting posting(p_, "PEREND", 5);
      // One posting: the suppliers' turnovers zeroed when the operator said
      // so (line 5 to the handlers), then the completely delivered orders
      // and their lines marked for deletion (line 6).
      FPRT_2();
      if (ZeroTurn()) ZeroSales();
      FPRT_3();
      MarkDeliveredOrders();
      if (posting.Commit() != data::Committed::kWritten) return;
    }
    // The marked records removed and the indexes rebuilt, table by table.
    Pack("SUPP", "PACKing Supplier File. Please Wait...", data::SUPP_B);
    Pack("ORHEAD", "PACKing Order Header File. Please Wait...", data::ORHEAD_B);
    Pack("ORTRAN", "PACKing Order Line File. Please Wait...", data::ORTRAN_B);
    // The module's finish routine closes the tables.
    FFINISH(p_);
  }

 private:
  void FSFIELDS() { p_.reg.Declare("ZEROTURN", engine::Value(true)); }

  bool ZeroTurn() {
    auto v = p_.reg.Var("ZEROTURN");
    return v && v->Get().logical();
  }

  void Frame(int top) {
    forms::DBOX(p_, top, 19, top + 2, 60, s_.DOUBLE_SCN, program::SCN_CLR(s_.c_screen));
  }

  void Label(int row, const char* text) {
    p_.con.Say(row, 21, engine::Value(text));
    p_.con.Say(row, 48, engine::Value(":"));
  }

  // The record in hand at column 51 of its row, on the terminal as it goes,
  // in the display colour (f_say, taken once: this runs for every record),
  // the console's own colours left as they are.
  void Progress(int row, const std::string& value, int width) {
    if (!progress_attr_) {
      std::optional<uint8_t> say;
      (void)console::ParseColor(s_.f_say, &say, nullptr);
      progress_attr_ = say.value_or(p_.con.standard());
    }
    p_.con.SayAttr(row, SET_COL(p_, 51), program::JUSTL(value, width), *progress_attr_);
    p_.con.ProgressRefresh();
  }

  void FPRT_1() {
    console::Console& con = p_.con;
    con.SetColor(s_.c_screen);
    con.ClearScreen();
    forms::SayDateLine(p_);
    con.SetColor(s_.c_inverse);
    con.Say(0, 30, engine::Value(" STOCK PERIOD END "));
    DefaultColours(p_);
    Label(4, "Zeroise Supplier Sales");
    Frame(3);
  }

  void FPRT_2() {
    Label(7, "Processing Supplier");
    Frame(6);
    p_.con.Refresh();
  }

  void FPRT_3() {
    Label(10, "Processing Order");
    Frame(9);
    p_.con.Refresh();
  }

  void FREAD_1() { forms::GET_FLD(p_, "ZEROTURN", "045170100N.NN", "FGS_1_1"); }

  // The table's work area, in the order of its index `number`. The two
  // passes below read and change the records straight through the engine:
  // they visit every supplier and every order header of large tables.
  engine::WorkArea* Area(const char* table, int number) {
    engine::Database& db = p_.db;
    const data::TableDef& def = *data::FindTable(table);
    if (!data::RunDb(p_, "PEREND", 5, [&] { return db.Select(def.area); })) return nullptr;
    data::SORDER(p_, def.name, number);
    return &db.current();
  }

  template <class Op>
  bool Db(int line, Op op) {
    const bool ok = data::RunDb(p_, "PEREND", line, op);
    return ok;
  }

  std::string Text(engine::WorkArea& a, const char* field) {
    std::string t;
    Db(6, [&] {
      auto v = a.Get(field);
      if (!v.ok()) return v.status();
      t = engine::TrimRightCopy(v->text());
      return engine::Status::OK();
    });
    return t;
  }

  // Every supplier in reference order, marked ones too: SALES set to 0.
  void ZeroSales() {
    engine::WorkArea* supp = Area("SUPP", 1);
    if (supp == nullptr) return;
    Db(5, [&] { return supp->GoTop(); });
    while (!supp->eof()) {
      Progress(7, Text(*supp, "REF"), 6);
      Db(5, [&] { return supp->Replace("SALES", engine::Value(0)); });
      Db(5, [&] { return supp->Skip(1); });
    }
  }

  // Every order header in order-number order; a completely delivered one is
  // marked with exactly its own lines: those whose order number equals it
  // ('12' never takes the lines of '123').
  void MarkDeliveredOrders() {
    engine::WorkArea* lines = Area("ORTRAN", 1);
    engine::WorkArea* heads = Area("ORHEAD", 1);
    if (lines == nullptr || heads == nullptr) return;
    Db(6, [&] { return heads->GoTop(); });
    while (!heads->eof()) {
      const std::string ordno = Text(*heads, "ORDNO");
      Progress(10, ordno, 8);
      bool delivered = false;
      Db(6, [&] {
        auto v = heads->Get("ORDSTATUS");
        if (!v.ok()) return v.status();
        delivered = v->logical();
        return engine::Status::OK();
      });
      if (delivered) {
        std::string key;
        Db(6, [&] {
          auto k = lines->KeyFromValues({{"TORDNO", engine::Value(ordno)}});
          if (!k.ok()) return k.status();
          key = engine::TrimRightCopy(*k);
          return engine::Status::OK();
        });
        Db(6, [&] { return lines->Seek(key); });
        while (!lines->eof() && engine::ExactEqual(Text(*lines, "TORDNO"), ordno)) {
          Db(6, [&] { return lines->Delete(); });
          Db(6, [&] { return lines->Skip(1); });
        }
        Db(6, [&] { return heads->Delete(); });
      }
      Db(6, [&] { return heads->Skip(1); });
    }
  }

  // Removes the marked records of the table, then rebuilds all its indexes
  // (which shows its own message). The indexes are let go before the pack,
  // so that they are built once, by the rebuild. A table with no record
  // marked keeps its records and indexes as they are, which is what the pack
  // and rebuild would leave: only its date of last update is set.
  void Pack(const char* table, const char* message, void (*rebuild)(program::Program&, int)) {
    QuietError(p_, "", message);
    engine::Database& db = p_.db;
    const data::TableDef& def = *data::FindTable(table);
    bool marked = true;
    data::RunDb(p_, "PEREND", 7, [&] {
      VM_RETURN_IF_ERROR(db.Select(def.area));
      auto any = db.current().AnyDeleted();
      if (!any.ok()) return any.status();
      marked = *any;
      if (!marked) return db.current().TouchDate();
      VM_RETURN_IF_ERROR(db.current().SetIndexList({}));
      return db.current().Pack();
    });
    if (!marked) return;
    rebuild(p_, 0);
  }

  program::Program& p_;
  program::Settings& s_;
  std::optional<uint8_t> progress_attr_;
};

}  // namespace

void FFINISH(program::Program& p) {
  forms::FinishModule(p, [&p] {
    data::SUPP_C(p);
    data::ORHEAD_C(p);
    data::ORTRAN_C(p);
  });
}

void PEREND(program::Program& p) {
  forms::RunModule(p, "F", /*auto_ref=*/false, [&p] { PeriodEnd(p).Run(); });
}

namespace {

constexpr program::Routine kRoutines[] = {
    {"PEREND", PEREND},
    {"FFINISH", FFINISH},
    {"FGS_1_1", FGS_1_1},
};

}  // namespace

void RegisterPeriodEnd(program::Program& p) { DefRoutines(p, kRoutines); }

}  // namespace vm::reports

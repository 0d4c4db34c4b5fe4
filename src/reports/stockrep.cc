// STOCKREP: the stock report. Stock lines in code order between two codes,
// or in supplier order for the suppliers whose reference matches a wildcard
// pattern, with a sub-total per supplier; to the screen, the printer or a
// print file. Sequence menu, selection screen, destination and report repeat
// until the operator leaves the sequence menu.
//
// One stock line on paper (columns from 0; 127 characters):
//   0-4 code   6-35 description   38-43 supplier   45-74 supplier name
//   77-82 in stock   87-92 on order   96-103 selling   106-113 purchase
//   118-126 stock value (purchase price x quantity in stock)
// then 6 blanks and the first notes line (30 columns), the second notes line
// when the notes wrap into more, and an empty line.
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/data.h"
#include "data/store.h"
#include "data/tables.h"
#include "forms/field.h"
#include "forms/module.h"
#include "forms/primitives.h"
#include "forms/skeleton.h"
#include "program/helpers.h"
#include "reports/columns.h"
#include "reports/matcher.h"
#include "reports/report.h"
#include "reports/reports.h"

namespace vm::reports {
namespace {

constexpr char kCodeHelp[] = "Type RETURN to select first and last Stock codes";
constexpr char kPatternHelp[] = "Wild card (*,?) matching is allowed";
constexpr char kYesNoHelp[] = "Enter Y for yes or N for no";
constexpr int kNotesWidth = 30;
// The To code's start value, above every code of letters and digits. Left
// at it (as the upper-case field shows it), To sets no upper limit: codes
// that begin with [\]^_ or a code page 437 capital sort above it.
constexpr char kToStart[] = "zzzzz";

// Places `text` at column `col` of `line`, growing it with blanks as needed.
void Put(std::string& line, size_t col, const std::string& text) {
  if (line.size() < col + text.size()) line.resize(col + text.size(), ' ');
  line.replace(col, text.size(), text);
}

// Places at most `width` characters of `text` at column `col` of a line that
// is blank there already (the rest of the column stays blank).
void PutCut(std::string& line, size_t col, std::string_view text, size_t width) {
  std::memcpy(line.data() + col, text.data(), std::min(width, text.size()));
}

// A number as Num gives it at column `col` of a line that reaches past it.
void PutNum(std::string& line, size_t col, double v, int width, int decimals) {
  FormatNum(v, width, decimals, line.data() + col);
}

std::string Clock(double seconds) {
  const int t = static_cast<int>(seconds) % 86400;
  char b[16];
  std::snprintf(b, sizeof b, "%02d:%02d:%02d", t / 3600, t / 60 % 60, t % 60);
  return b;
}

class StockReport {
 public:
  explicit StockReport(program::Program& p) : p_(p), s_(p.s) {}

  void Run() {
    data::STOCK_I(p_);
    data::SUPP_I(p_);
    data::STOCK_U(p_, false, "YNYNNNNNNNNNNN");
    data::SUPP_U(p_, false, "YNNNNNNNNNNNNN");
    p_.reg.Declare("SEL_FLDF1", engine::Value(""));
    p_.reg.Declare("SEL_FLDT1", engine::Value(""));
    p_.reg.Declare("SEL_FLD1", engine::Value(""));
    p_.reg.Declare("SEL_FLD2", engine::Value(""));

    for (;;) {
      // Fresh buffers and totals, and the sequence the operator chooses.
      data::STOCK_I(p_);
      data::SUPP_I(p_);
      totals_ = {0, 0};
      buffer_.clear();
      Report report(p_, [this] { GHEADER(); });
      rep_ = &report;
      GRFIELDS();
      GSEQUENCE();
      if (rep_->r.aborted) {
        GFINISH(p_);
      }
      // The range of lines to report.
      GRANGES();
      if (s_.EXIT_REQ) continue;
      // Screen, printer or print file.
      rep_->ASK_DEST();
      if (rep_->r.aborted) continue;
      // The first stock line of the range, or the one after where it would be.
      data::STOCK_S(p_, order_index_, "RG");
      if (s_.SEEK_STAT == 1) {
        data::STOCK_S(p_, 0, "RR");
      }
      // Each stock line in range, with the totals that break before it.
      ReportSettings& r = rep_->r;
      while (s_.SEEK_STAT != 4 && !r.stopped && !r.aborted) {
        s_.IGNORE_REC = false;
        GRNG_CHK();
        if (!s_.IGNORE_REC && !r.stopped && !r.aborted) {
          GTOTAL_BRK();
          GBODY();
          r.any_printed = true;
        }
        NextStock();
      }
      // The totals of every level after the last line.
      if (r.any_printed && !r.aborted) {
        for (int level = 1; level <= total_levels_; ++level) GTOTALS(level);
      }
      // The report ended on its destination; where a print file went is
      // said over the sequence menu that follows.
      rep_->END_REP();
      if (!rep_->file_name().empty()) {
        notice_ = (r.aborted ? "Report abandoned; what was output is in " : "Report written to ") +
                  rep_->file_name();
      }
      rep_ = nullptr;
    }
  }

 private:
  // The next stock line in the report's order into the stock buffer, as
  // STOCK_S with "RN" does, reading the record's fields straight from the
  // engine: the report reads every line of a large table this way.
  void NextStock() {
    engine::Database& db = p_.db;
    const data::TableDef& def = stock_def_;
    db.SelectArea(def.area);
    engine::WorkArea& area = db.current();
    s_.SEEK_STAT = 0;
    data::RunDb(p_, "STOCK_S", 3, [&] { return area.Skip(1); });
    if (area.eof() || area.bof()) {
      s_.SEEK_STAT = 4;
      return;
    }
    // The buffer's variables and the fields' numbers in the table, found
    // once a report; each field is decoded into a value kept for it.
    if (buffer_.empty()) {
      for (const engine::FieldDef& f : def.fields) {
        if (auto var = data::ResolveBuffer(p_, "STOCK_S", 5, f.name))
          buffer_.push_back({f.name, area.table()->FieldIndex(f.name), *var, engine::Value()});
      }
    }
    data::RunDb(p_, "STOCK_S", 5, [&]() -> engine::Status {
      for (BufferField& f : buffer_) {
        if (f.index < 0) return area.Get(f.name).status();  // says which field is missing
        VM_RETURN_IF_ERROR(area.ReadField(f.index, &f.value));
        f.var.Set(f.value.blank() ? data::ToBuffer(f.value) : f.value);
      }
      return engine::Status::OK();
    });
    s_.R_STOCK = static_cast<int>(area.recno());
    s_.D_STOCK = area.deleted();
  }

  void GRFIELDS() {
    ReportSettings& r = rep_->r;
    r = ReportSettings{};
    r.page_length = 66;
    r.lines_per_page = 60;
    r.page_width = 8;
    r.width = 132;
    r.normal_cpi = 10;
    r.normal_pitch = std::string("\x1b\x4d\x12\x00", 4);
    r.condensed_pitch = std::string("\x1b\x4d\x0f\x00", 4);
    r.lines_printed = 0;
    line_value_ = 0;
    total_title_.clear();
    name_ref_.reset();
  }

  void SayHeading(int col, const std::string& title) {
    console::Console& con = p_.con;
    con.SetColor(s_.c_screen);
    con.ClearScreen();
    con.Say(0, 2, engine::Value("Date"));
    con.Say(1, 0, engine::Value(TodayText(p_)));
    con.SetColor(s_.c_inverse);
    con.Say(0, col, engine::Value(title));
    con.SetColor(s_.c_screen);
  }

  void GSEQUENCE() {
    console::Console& con = p_.con;
    SayHeading(33, " STOCK REPORT ");
    forms::DBOX(p_, 8, 20, 12, 58, s_.DOUBLE_BOX, program::SCN_CLR(s_.c_screen));
    con.SetColor(s_.c_screen + "," + s_.c_inverse);
    con.MenuPrompt(9, 22, program::JUSTL("A. Report in code order", 35));
    con.MenuPrompt(11, 22, program::JUSTL("B. Report in code order by supplier", 35));
    if (!notice_.empty()) {
      s_.MSG_LINE1 = std::move(notice_);
      notice_.clear();
      s_.BELL_REQ = false;
      forms::PRT_ERR(p_);
    }
    const int choice = con.MenuTo();
    DefaultColours(p_);
    if (choice == 1) {
      order_index_ = 1;
      total1_title_ = "Total for Report";
      total_levels_ = 1;
    } else if (choice == 2) {
      order_index_ = 3;
      group_ref_.clear();
      total1_title_ = "Sub-total for suplier";
      total2_title_ = "Total for Report";
      total_levels_ = 2;
    } else {
      rep_->r.aborted = true;
    }
  }

  std::string Var(const char* name) {
    auto v = p_.reg.Var(name);
    return v ? engine::TrimRightCopy(v->Get().text()) : std::string();
  }
  void SetVar(const char* name, const std::string& text) {
    if (auto v = p_.reg.Var(name)) v->Set(engine::Value(text));
  }

  void GRANGES() {
    const bool by_code = order_index_ == 1;
    SayHeading(34, "STOCK REPORT");
    console::Console& con = p_.con;
    const uint8_t attr = program::SCN_CLR(s_.c_screen);
    if (by_code) {
      con.Say(10, 17, engine::Value("From Stock code"));
      con.Say(12, 17, engine::Value("To   Stock code"));
      forms::DBOX(p_, 9, 16, 13, 64, s_.DOUBLE_SCN, attr);
      forms::DBOX(p_, 9, 33, 13, 33, s_.DOUBLE_SCN, attr);
      SetVar("SEL_FLDF1", "");
      SetVar("SEL_FLDT1", kToStart);
    } else {
      con.Say(10, 11, engine::Value("Value for supplier reference"));
      con.Say(12, 11, engine::Value("Print zero qty in stock"));
      forms::DBOX(p_, 9, 10, 13, 71, s_.DOUBLE_SCN, attr);
      forms::DBOX(p_, 9, 40, 13, 40, s_.DOUBLE_SCN, attr);
      SetVar("SEL_FLD1", "*");
      SetVar("SEL_FLD2", "Y");
    }
    for (;;) {
      forms::FieldSequence(p_, 2, 1, [&](int n) {
        if (by_code) {
          s_.MSG_LINE1 = kCodeHelp;
          if (n == 1) {
            forms::GET_FLD(p_, "SEL_FLDF1", "103560500N.NN", "");
          } else {
            forms::GET_FLD(p_, "SEL_FLDT1", "123560500N.NN", "");
            const std::string from = Var("SEL_FLDF1"), to = Var("SEL_FLDT1");
            if (!s_.EXIT_REQ && !s_.RET_MASTER && !to.empty() && !NoUpperLimit(to) && from > to) {
              ShowError(p_, s_.T(program::Text::kFromGreaterThanTo));
              return forms::FieldStep::kAgain;
            }
          }
        } else if (n == 1) {
          s_.MSG_LINE1 = kPatternHelp;
          forms::GET_FLD(p_, "SEL_FLD1", "104260600N.NN", "");
        } else {
          s_.MSG_LINE1 = kYesNoHelp;
          forms::GET_FLD(p_, "SEL_FLD2", "124260100N.NN", "");
          const std::string zero = Var("SEL_FLD2");
          if (!s_.EXIT_REQ && !s_.RET_MASTER && zero != "Y" && zero != "N") {
            ShowError(p_, s_.T(program::Text::kReplyYesOrNo));
            return forms::FieldStep::kAgain;
          }
        }
        return forms::FieldStep::kMove;
      });
      if (s_.RET_MASTER || s_.EXIT_REQ) return;
      forms::AskOptions(
          p_, s_.T(program::Text::kYesNo),
          {s_.T(program::Text::kEntriesCorrect), s_.T(program::Text::kEntryIncorrectReenter)});
      if (s_.RET_MASTER) return;
      if (!s_.EXIT_REQ && s_.REPLY_OUT == s_.T(program::Text::kYesLetter)) break;
    }
    s_.EXIT_REQ = false;
    if (by_code) {
      from_code_ = Var("SEL_FLDF1");
      to_code_ = Var("SEL_FLDT1");
      to_limit_ = !NoUpperLimit(to_code_);
      s_.CODE = from_code_;
    } else {
      pattern_ = Var("SEL_FLD1");
      zero_qty_ = Var("SEL_FLD2");
      s_.REF = MAT_SET(pattern_);
    }
  }

  static bool NoUpperLimit(const std::string& to) {
    return engine::Upper(to) == engine::Upper(kToStart);
  }

  void GRNG_CHK() {
    ReportSettings& r = rep_->r;
    if (order_index_ == 1) {
      // Codes compare as the 5-character field holds them, blank-filled.
      const std::string code = program::JUSTL(s_.CODE, data::kCodeWidth);
      if (code < program::JUSTL(from_code_, 5)) s_.IGNORE_REC = true;
      if (to_limit_ && code > program::JUSTL(to_code_, 5)) r.stopped = true;
    } else {
      const std::string ref = engine::TrimRightCopy(s_.REF);
      if (MAT_CMP(ref, pattern_)) r.stopped = true;
      if (MATCH(ref, pattern_)) s_.IGNORE_REC = true;
      if (s_.QTYIS == 0 && zero_qty_ == "N") s_.IGNORE_REC = true;
    }
  }

  void GTOTAL_BRK() {
    if (order_index_ != 3) return;
    if (rep_->r.any_printed && !engine::ExactEqual(s_.REF, group_ref_)) GTOTALS(1);
    group_ref_ = engine::TrimRightCopy(s_.REF);
  }

  // The supplier's name for the line's reference; blank when no supplier has it.
  const std::string& SupplierName() {
    const std::string_view ref = engine::TrimRight(s_.REF);
    if (name_ref_ && *name_ref_ == ref) return name_;
    const std::string trimmed(ref);
    data::SUPP_S(p_, 1, "RG");
    name_ = s_.SEEK_STAT == 0 ? s_.SNAME : "";
    name_ref_ = trimmed;
    s_.REF = trimmed;
    return name_;
  }

  void GBODY() {
    ReportSettings& r = rep_->r;
    // The stock line's columns and its value, added to the total.
    r.any_printed = true;
    // Copied from a blank line: filling a short string with blanks is slower.
    std::string& line = line_;
    line.assign(blanks_, 0, 127);
    PutCut(line, 0, s_.CODE, data::kCodeWidth);
    PutCut(line, 6, s_.DESC, data::kDescWidth);
    PutCut(line, 38, s_.REF, data::kRefWidth);
    PutCut(line, 45, SupplierName(), data::kSnameWidth);
    GRSTM_9(1);
    PutNum(line, 77, s_.QTYIS, 6, 0);
    PutNum(line, 87, s_.QTYOO, 6, 0);
    PutNum(line, 96, s_.PRICES, 8, 2);
    PutNum(line, 106, s_.PRICEP, 8, 2);
    PutNum(line, 118, line_value_, 9, 2);
    totals_[0] += line_value_;
    rep_->Line(line);
    if (r.aborted) return;
    // The first row of its notes, blank when it has none.
    std::string_view notes[2];
    const size_t rows = NoteRows(s_.INFO, kNotesWidth, notes, 2);
    auto notes_line = [&](std::string_view row) -> const std::string& {
      line.assign(blanks_, 0, 6 + kNotesWidth);
      PutCut(line, 6, row, kNotesWidth);
      return line;
    };
    rep_->Line(notes_line(rows == 0 ? std::string_view() : notes[0]));
    if (r.aborted) return;
    // The second row, only when there is one.
    if (rows >= 2) {
      rep_->Line(notes_line(notes[1]));
      if (r.stopped || r.aborted) return;
    }
    // An empty line between stock lines.
    rep_->Line("");
  }

  void GRSTM_9(int) { line_value_ = s_.PRICEP * s_.QTYIS; }
  void GRSTM_11(int level) { total_title_ = level == 1 ? total1_title_ : total2_title_; }

  void GHEADER() {
    Report& rep = *rep_;
    if (!rep.NEW_PAGE()) return;
    if (heading_.empty()) {
      const std::string rule(132, '-');
      std::string l4 = "Code   Description";
      Put(l4, 38, "Supplier");
      Put(l4, 78, "Qty");
      Put(l4, 88, "Qty");
      Put(l4, 96, "Selling");
      Put(l4, 106, "Purchase");
      Put(l4, 118, "Purchase");
      std::string l5(7, ' ');
      Put(l5, 7, "& Information");
      Put(l5, 38, "Code");
      Put(l5, 76, "in Stock");
      Put(l5, 86, "on Order");
      Put(l5, 97, "Price");
      Put(l5, 107, "Price");
      Put(l5, 119, "Value");
      heading_ = {rule, l4, l5, rule, ""};
    }
    std::string l1 = "Date  " + TodayText(p_);
    Put(l1, 125, "Page No");
    std::string l2 = "Time  " + Clock(p_.con.Seconds());
    Put(l2, 59, "Stock Report");
    Put(l2, 128, Num(rep.r.page, 4, 0));
    for (const std::string& l : {l1, l2}) {
      rep.Line(l);
      if (rep.r.aborted) return;
    }
    for (const std::string& l : heading_) {
      rep.Line(l);
      if (rep.r.aborted) return;
    }
  }

  void GTOTALS(int level) {
    ReportSettings& r = rep_->r;
    const std::string margin(88, ' ');
    rep_->Line(margin + std::string(44, '-'));
    if (r.aborted) return;
    GRSTM_11(level);
    const std::string line = margin + program::JUSTL(total_title_, 25) + std::string(4, ' ') +
                             Num(totals_[level - 1], 10, 2);
    if (level < total_levels_) totals_[level] += totals_[level - 1];
    totals_[level - 1] = 0;
    rep_->Line(line);
    if (r.aborted) return;
    rep_->Line(margin + std::string(44, '='));
  }

  program::Program& p_;
  program::Settings& s_;
  const data::TableDef& stock_def_ = *data::FindTable("STOCK");
  Report* rep_ = nullptr;
  // A stock buffer variable, the number of its field in the table (-1 when
  // the table has none of that name) and the value last read for it.
  struct BufferField {
    std::string name;
    int index;
    program::VarRef var;
    engine::Value value;
  };
  std::vector<BufferField> buffer_;
  std::string line_;                                  // the line being put together
  const std::string blanks_ = std::string(127, ' ');  // a stock line's width of blanks
  std::vector<std::string> heading_;  // heading lines 3 to 7, the same on every page
  std::string notice_;                // for the next sequence menu: where a report went
  // Module state: the index the report reads through (1 by code, 3 by
  // supplier), its levels of totals and their titles, the supplier of the
  // group being printed, the running totals, the current line's value and
  // the title of the total being printed.
  int order_index_ = 1, total_levels_ = 1;
  std::string total1_title_, total2_title_, group_ref_;
  std::array<double, 2> totals_{};
  double line_value_ = 0;
  std::string total_title_;
  // The selection as entered: codes, pattern and zero-quantity answer, trimmed.
  std::string from_code_, to_code_, pattern_, zero_qty_;
  bool to_limit_ = true;  // false: To was left at its start value
  // The supplier name last looked up, for the reference it was looked up for.
  std::optional<std::string> name_ref_;
  std::string name_;
};

}  // namespace

void GFINISH(program::Program& p) {
  forms::FinishModule(p, [&p] {
    data::STOCK_C(p);
    data::SUPP_C(p);
  });
}

void STOCKREP(program::Program& p) {
  forms::RunModule(p, "G", /*auto_ref=*/false, [&p] { StockReport(p).Run(); });
}

namespace {

constexpr program::Routine kRoutines[] = {
    {"STOCKREP", STOCKREP},
    {"GFINISH", GFINISH},
};

}  // namespace

void RegisterStockReport(program::Program& p) { DefRoutines(p, kRoutines); }

}  // namespace vm::reports

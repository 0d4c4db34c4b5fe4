#include "reports/report.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>

#include "console/keys.h"
#include "data/store.h"
#include "engine/dbf_file.h"
#include "engine/env.h"
#include "engine/scope_guard.h"
#include "forms/skeleton.h"
#include "program/helpers.h"
#include "reports/spooler.h"

namespace vm::reports {
namespace {

// Paper output goes out in pieces of about this size.
constexpr size_t kFlushBytes = size_t{256} * 1024;
// On paper the keyboard is looked at every this many lines (the first
// included): often enough for Esc to stop a report at once, rarely enough
// that a long report is not slowed by the terminal.
constexpr long kPaperPollLines = 256;
// Tab and Shift-Tab move a screen page sideways by this many columns.
constexpr int kSideStep = 26;
constexpr char kSidewaysProc[] = "REP_SIDEWAYS";
constexpr char kSidewaysHelp[] = "   (Tab, Shift-Tab: move the page sideways)";

std::string TwoDigits(int n) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", n % 100);
  return b;
}

}  // namespace

std::string PRT_NAME(program::Program& p) {
  const engine::Date today = p.con.Today();
  const int now = static_cast<int>(p.con.Seconds()) % 3600;  // minutes and seconds of the hour
  std::set<std::string> taken;
  if (auto names = p.env.ListDir(p.data_dir); names.ok()) {
    for (const std::string& n : *names) taken.insert(engine::Upper(n));
  }
  const std::string day = TwoDigits(today.month()) + TwoDigits(today.day());
  for (int i = 0; i < 3600; ++i) {
    const int t = (now + i) % 3600;
    std::string name = day + TwoDigits(t / 60) + TwoDigits(t % 60) + ".PRN";
    if (taken.count(name) == 0) return name;
  }
  return "";  // every name of the day is taken
}

Report::Report(program::Program& p, std::function<void()> header)
    : p_(p), header_(std::move(header)) {}

Report::~Report() {
  if (p_.output_to_screen) p_.output_to_screen = nullptr;
}

std::string Report::InView(const std::string& line, bool padded) const {
  std::string shown =
      static_cast<int>(line.size()) > side_ ? line.substr(side_, console::kCols) : "";
  if (padded) shown.resize(console::kCols, ' ');
  return shown;
}

void Report::MovePage(int direction) {
  int widest = std::max(r.width, console::kCols);
  for (const std::string& l : page_) widest = std::max(widest, static_cast<int>(l.size()));
  const int side = std::clamp(side_ + direction * kSideStep, 0, widest - console::kCols);
  if (side == side_) return;
  side_ = side;
  // The page's rows above the message rows again, from the new column.
  program::Settings& s = p_.s;
  p_.con.SetColor(s.c_screen);
  const int rows = std::min(static_cast<int>(page_.size()), s.MSG_ROW1);
  for (int row = 0; row < rows; ++row) p_.con.Say(row, 0, engine::Value(InView(page_[row], true)));
}

void Report::AskOverPage(const std::string& options, std::initializer_list<std::string> help) {
  console::Console& con = p_.con;
  p_.reg.DefProc(kSidewaysProc,
                 [this] { MovePage(p_.con.LastKey() == console::key::kBackTab ? -1 : 1); });
  // The keys' bindings before, back afterwards.
  struct Binding {
    int code;
    std::optional<std::string> proc;
  };
  std::vector<Binding> before;
  for (int code : {console::key::kTab, console::key::kBackTab}) {
    const std::string* proc = con.HotKey(code);
    before.push_back({code, proc ? std::optional<std::string>(*proc) : std::nullopt});
    con.BindHotKey(code, kSidewaysProc);
  }
  const engine::ScopeGuard restore([&con, &before] {
    for (const Binding& b : before) {
      if (b.proc) {
        con.BindHotKey(b.code, *b.proc);
      } else {
        con.UnbindHotKey(b.code);
      }
    }
  });
  forms::AskOptions(p_, options, help);
}

void Report::ASK_DEST() {
  program::Settings& s = p_.s;
  // The destination, asked for unless the caller chose it.
  if (r.destination.empty()) {
    forms::AskOptions(p_, s.T(program::Text::kScreenPrinterFile),
                      {s.T(program::Text::kToScreen), s.T(program::Text::kToPrinter),
                       s.T(program::Text::kToFile)});
    if (s.EXIT_REQ) {
      r.aborted = true;
      return;
    }
    r.destination = s.REPLY_OUT;
  }
  if (r.destination == s.T(program::Text::kScreenLetter)) {
    // The screen: pages of 24 rows, a new one after 23 lines.
    r.page_length = 24;
    r.lines_per_page = 23;
  } else {
    // Paper: a new print file (line 3 to the handlers) or a printer job.
    if (r.destination == s.T(program::Text::kFileLetter)) {
      const std::string name = PRT_NAME(p_);
      if (name.empty()) {
        // Said so, and the report goes no further.
        const std::string day = TwoDigits(p_.con.Today().month()) + TwoDigits(p_.con.Today().day());
        p_.con.Bell();
        forms::AskOptions(
            p_, s.T(program::Text::kContinue),
            {"Every print file name of today (" + day + "????.PRN) is taken: remove some"});
        r.aborted = true;
        return;
      }
      const std::string path = engine::JoinPath(p_.data_dir, name);
      const bool opened = data::RunOpen(p_, "ASK_DEST", 3, "SET PRINTER TO", path, [&] {
        // It holds the stock lines and the suppliers: readable by whom they are.
        uint32_t perm = engine::kDefaultPermissions | 0600;
        for (const char* table : {"STOCK.DBF", "SUPP.DBF"}) {
          if (auto found = engine::FindFileNoCase(p_.env, p_.data_dir, table); found.ok()) {
            perm &= engine::TablePermissions(p_.env, engine::JoinPath(p_.data_dir, *found));
          }
        }
        auto f = p_.env.Create(path, engine::OpenMode::kCreateNew, perm);
        if (!f.ok()) return f.status();
        file_ = std::move(*f);
        return engine::Status::OK();
      });
      if (!opened) {
        r.aborted = true;
        return;
      }
      file_name_ = name;
    } else {
      job_ = std::make_unique<PrintJob>();
    }
    // Printer output is on only while a line goes out; an error handler's
    // message needs nothing switched back.
    p_.output_to_screen = [] {};
    // The pitch that fits the report's width, set at the start.
    const bool fits = static_cast<int>(r.normal_cpi * r.page_width) >= r.width;
    Paper("\r\n" + (fits ? r.normal_pitch : r.condensed_pitch) + " ");
    // The printer waits while the operator aligns the stationery.
    if (r.destination == s.T(program::Text::kPrinterLetter)) {
      forms::AskOptions(p_, s.T(program::Text::kContinueAbandon),
                        {s.T(program::Text::kAlignStationery), s.T(program::Text::kAbandonReport)});
      if (s.EXIT_REQ || s.REPLY_OUT == s.T(program::Text::kAbandonLetter)) {
        r.aborted = true;
        return;
      }
    }
    // The notice that printing is in progress.
    s.MSG_LINE1.clear();
    s.MSG_LINE2 = s.T(program::Text::kPrintInProgress);
    s.BELL_REQ = false;
    forms::PRT_ERR(p_);
  }
  // The line count past the page, so the first line starts a page.
  r.lines_printed = r.page_length + 1;
  r.page = 0;
  r.any_printed = false;
}

void Report::PollKeys() {
  if (on_paper() && lines_out_ % kPaperPollLines != 0) return;
  for (;;) {
    const int key = p_.con.Inkey(0);
    if (key == 0) return;
    if (key == p_.s.ESCAPE_KEY) {
      r.aborted = true;
      return;
    }
  }
}

void Report::PRT_LINE() {
  // Esc typed meanwhile abandons the report.
  PollKeys();
  ++lines_out_;
  if (r.aborted) return;
  // A new page first when this one is full.
  LINE_COUNT();
  // The line out, to paper or to the next screen row.
  if (on_paper()) {
    Paper("\r\n");
    Paper(r.line);
  } else {
    if (screen_row_ < console::kRows) {
      page_.resize(static_cast<size_t>(screen_row_) + 1);
      page_[screen_row_] = r.line;
    }
    p_.con.Say(screen_row_, 0, engine::Value(InView(r.line, side_ != 0)));
    ++screen_row_;
    p_.con.SetPos(std::min(screen_row_, console::kRows - 1), 0);
  }
  // The line is used up and counted.
  r.line.clear();
  ++r.lines_printed;
}

void Report::LINE_COUNT() {
  if (r.lines_printed < r.lines_per_page) return;
  std::string kept = std::move(r.line);
  r.line.clear();
  if (header_) header_();
  r.line = std::move(kept);
}

bool Report::NEW_PAGE() {
  program::Settings& s = p_.s;
  const bool screen = r.destination == s.T(program::Text::kScreenLetter);
  // The first page on the screen starts on a clear screen.
  if (r.page == 0 && screen) {
    p_.con.SetColor(s.c_screen);
    p_.con.ClearScreen();
    screen_row_ = 0;
    page_.clear();
  }
  // A later page: the last one filled out with empty lines, and on the
  // screen the operator's choice of the next page or the end.
  if (r.page != 0) {
    const int last = r.page_length;
    for (int count = r.lines_printed + 1; count <= last; ++count) {
      r.lines_printed = 0;
      PRT_LINE();
      if (r.aborted) return false;
    }
    if (screen) {
      const std::vector<std::string> options =
          forms::SplitOptions(s.T(program::Text::kNextPageEndReport));
      AskOverPage(s.T(program::Text::kNextPageEndReport),
                  {options[0] + kSidewaysHelp, options.back() + kSidewaysHelp});
      if (s.EXIT_REQ || s.REPLY_OUT == s.T(program::Text::kEndLetter)) {
        r.stopped = true;
        return false;
      }
      p_.con.ClearScreen();
      screen_row_ = 0;
      page_.clear();
    }
  }
  // The page counted, its lines from zero.
  r.lines_printed = 0;
  ++r.page;
  return true;
}

void Report::END_REP() {
  program::Settings& s = p_.s;
  // The paper finished: the printer job spooled (or dropped when abandoned),
  // the print file synced; a failure reaches PRINT_ERRO as line 1.
  if (r.destination == s.T(program::Text::kPrinterLetter) && job_ != nullptr && r.aborted) {
    // Esc interrupted the print: the job has not reached the spooler yet, so
    // none of it is printed.
    job_.reset();
  } else if (r.destination == s.T(program::Text::kPrinterLetter) && job_ != nullptr) {
    if (r.page != 0 && r.page_length != 66) {
      const int last = r.page_length;
      for (int count = r.lines_printed + 2; count <= last; ++count) {
        r.lines_printed = 0;
        r.line = " ";
        PRT_LINE();
      }
    } else {
      Paper("\f\r");
    }
    FlushPaper();
    // The whole job goes to the spooler now; Quit at the printer error breaks.
    // Keys typed while the spooler takes it are dropped, as during printing.
    for (;;) {
      const bool taken = job_->Submit();
      p_.con.ClearTypeahead();
      if (taken) break;
      p_.printer_error = job_->error();
      if (!p_.handlers.PRINT_ERRO("END_REP", 1)) break;
    }
    job_.reset();
  } else if (file_ != nullptr) {
    FlushPaper();
    while (!file_->Sync().ok()) {
      if (!p_.handlers.PRINT_ERRO("END_REP", 1)) break;
    }
    file_.reset();
  }
  p_.output_to_screen = nullptr;
  // The closing word: nothing printed, or the end of a report on the screen.
  if (!r.aborted) {
    if (!r.any_printed) {
      forms::AskOptions(p_, s.T(program::Text::kContinue), {s.T(program::Text::kNoRecordsToPrint)});
    } else if (r.destination == s.T(program::Text::kScreenLetter)) {
      r.line.clear();
      PRT_LINE();
      AskOverPage(s.T(program::Text::kContinue),
                  {s.T(program::Text::kEndOfReport) + kSidewaysHelp});
    }
  }
}

void Report::Paper(std::string_view bytes) {
  pending_.append(bytes);
  if (pending_.size() >= kFlushBytes) FlushPaper();
}

void Report::FlushPaper() {
  if (pending_.empty()) return;
  for (;;) {
    bool ok = false;
    if (job_ != nullptr) {
      ok = job_->Write(pending_);
    } else if (file_ != nullptr) {
      ok = file_->WriteAt(file_offset_, pending_.data(), pending_.size()).ok();
      if (ok) file_offset_ += pending_.size();
    } else {
      ok = true;  // no paper destination: nothing to write to
    }
    if (ok) break;
    // Retry writes the same bytes again; a handler that skips drops them.
    if (job_ != nullptr) p_.printer_error = job_->error();
    if (!p_.handlers.PRINT_ERRO("PRT_LINE", 3)) {
      r.aborted = true;
      break;
    }
  }
  pending_.clear();
}

}  // namespace vm::reports

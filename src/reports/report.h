// The report output framework: where a report goes (the screen, the printer
// or a print file), one line at a time with page breaks, interruption by Esc,
// and the end of the report.
//
// A report module owns a Report for one run: it sets the report settings
// (`r`), calls ASK_DEST, stops if `r.aborted`; for each line appends its
// text to `r.line` and calls PRT_LINE, stopping as soon as `r.aborted` or
// `r.stopped` is set; and calls END_REP at the end, also after an abandoned
// report. At every page change PRT_LINE calls the module's header
// procedure, which starts with NEW_PAGE (the page-change duties) and then
// outputs its heading lines.
//
// Bytes on paper (the printer and a print file receive the same):
//   CR LF, the pitch string, one blank      when the destination is chosen
//   CR LF, then the line's text             for every line, empty ones too
//   FF CR                                   at the end, printer only
// A printed page is `page_length` lines: `lines_per_page` lines of headings
// and detail, then empty lines up to `page_length`.
//
// Guarantees:
//  1. The printer job is handed to the spooler whole, once, at END_REP; a
//     spooler that is missing or refuses it reaches the printer-error
//     handler, whose Retry sends the same job again and whose Quit breaks to
//     the module's recovery point (the job is then dropped).
//  2. A print file is created new: an existing file is never replaced
//     (PRT_NAME gives the next free name; when the day has none left the
//     operator is told and the report goes no further). A write that fails
//     reaches the printer-error handler; Retry writes the same bytes again.
//     The handler is given the printer's own reason (Program::printer_error).
//  3. While a printer or print file report runs, Program::output_to_screen
//     is set, so that an error handler's message goes to the screen; the
//     Report puts it back when it ends.
//  4. On the screen a page keeps its lines whole: while "Next Page\End
//     Report" or the closing "Continue" waits, Tab and Shift-Tab move the
//     page sideways, so that every column of a line wider than the screen
//     can be read; the next page is shown at the same place.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/env.h"
#include "program/program.h"

namespace vm::reports {

class PrintJob;

struct ReportSettings {
  std::string destination;  // "S", "P" or "F"; empty until chosen
  int page_length = 0;      // lines per page
  int lines_per_page = 0;   // lines on a page before the next starts a new one
  double page_width = 0;    // inches
  double normal_cpi = 0;    // characters per inch at normal pitch
  int width = 0;            // of the report's lines, in characters
  // The printer's pitch strings: normal when the width fits the page at
  // normal_cpi, condensed when not.
  std::string normal_pitch, condensed_pitch;
  std::string line;       // the line being built, output by PRT_LINE
  int lines_printed = 0;  // on the current page
  int page = 0;           // the current page's number
  // any_printed: the module has output a detail line; aborted: the report
  // cannot go on (Esc, no destination, the printer given up); stopped: it
  // ends early but whole (End Report at a page, the module's last line).
  bool any_printed = false, aborted = false, stopped = false;
};

class Report {
 public:
  // `header`: the module's header procedure (GHEADER for the stock report).
  Report(program::Program& p, std::function<void()> header);
  ~Report();
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;

  ReportSettings r;

  void ASK_DEST();
  void PRT_LINE();
  void LINE_COUNT();
  void END_REP();

  // The page-change duties a header procedure performs before its heading
  // lines: clear the first screen page; fill the page before with empty
  // lines and, on the screen, offer "Next Page\End Report". False when no
  // heading is to follow (`aborted` or `stopped` became set). On true,
  // `lines_printed` is 0 and `page` counts the new page.
  bool NEW_PAGE();

  // Appends `text` to `r.line` and outputs it.
  void Line(const std::string& text) {
    r.line += text;
    PRT_LINE();
  }
  bool stopped() const { return r.aborted || r.stopped; }
  // The print file's name once chosen ("" otherwise).
  const std::string& file_name() const { return file_name_; }

 private:
  bool on_paper() const { return r.destination == "P" || r.destination == "F"; }
  // Asks on the screen with Tab and Shift-Tab moving the page sideways.
  void AskOverPage(const std::string& options, std::initializer_list<std::string> help);
  void MovePage(int direction);
  // A screen line as it shows at the current sideways position.
  std::string InView(const std::string& line, bool padded) const;
  // Paper output: buffered, written out at `kFlushBytes` and at the end.
  void Paper(std::string_view bytes);
  void FlushPaper();
  void PollKeys();

  program::Program& p_;
  std::function<void()> header_;
  std::unique_ptr<PrintJob> job_;
  std::unique_ptr<engine::File> file_;
  std::string file_name_;
  uint64_t file_offset_ = 0;
  std::string pending_;
  int screen_row_ = 0;
  std::vector<std::string> page_;  // the screen page's lines, whole, by row
  int side_ = 0;                   // the first column in view
  long lines_out_ = 0;
};

// The name of a new print file in the data folder: the month, day, minutes
// and seconds of now, two digits each, then ".PRN" (15 March, 14:25:36 gives
// 03152536.PRN). When a file of that name exists (in any case), the next
// free name of the same form, counting the minutes and seconds on; "" when
// all 3600 names of the day are taken.
std::string PRT_NAME(program::Program& p);

}  // namespace vm::reports

// A report's printer bytes typeset as PostScript pages, for printers that
// do not take the bytes of a line printer (a PDF printer, a laser or an
// ink-jet behind the spooler's filters).
//
// The printer bytes are lines ended by CR LF with form feeds between the
// pages and the line printer's pitch codes (ESC and the byte after it, and
// the other control bytes) among them. The pages come out as the lines
// stand: 132 columns of Courier across a sheet that fits both A4 and Letter,
// 66 lines down it, a new sheet at each form feed (and when a page runs
// longer than a sheet). Characters are converted from code page 437 to the
// font's Latin-1; one it lacks prints as '?'.
//
// Guarantees: the output is whole PostScript with one %%Page per sheet,
// whatever the input (an empty report gives PostScript of no pages);
// no byte of the input reaches it except through a PostScript string.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace vm::reports {

class PostScriptPages {
 public:
  // Writes the PostScript to `out`, which the caller keeps open.
  explicit PostScriptPages(std::FILE* out);
  PostScriptPages(const PostScriptPages&) = delete;
  PostScriptPages& operator=(const PostScriptPages&) = delete;

  // Takes the next printer bytes.
  void Feed(std::string_view bytes);
  // Writes the trailer; false when a write to `out` failed.
  bool Finish();

  static constexpr int kColumns = 132;
  static constexpr int kLinesPerSheet = 66;

 private:
  void EndLine();
  void EndPage();
  void StartPage();
  void Emit(std::string_view text);

  std::FILE* out_;
  std::string line_;        // the line being collected, Latin-1
  bool skip_next_ = false;  // the byte after an ESC
  bool page_open_ = false;
  int line_on_sheet_ = 0;
  int pages_ = 0;
  bool failed_ = false;
};

// Reads printer bytes from `in` (from its current position to its end) and
// writes them to `out` as PostScript; false when reading or writing failed.
bool TypesetPostScript(std::FILE* in, std::FILE* out);

}  // namespace vm::reports

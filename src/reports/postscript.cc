/*
 * Turns a stream of line-printer bytes into PostScript, one character at a time. Feed collects
 * printable characters in a line buffer, EndLine writes that buffer as one show command, and
 * sheets are opened lazily by the first character or line that needs one. A write failure is
 * remembered and reported by Finish, which must come once, after the last Feed, because the page
 * count goes in the trailer.
 */
#include "reports/postscript.h"

#include <cstdint>

#include "engine/codepage.h"

namespace vm::reports {

namespace {

// The sheet fits A4 (595 x 842 points) and Letter (612 x 792).
constexpr double kSheetWidth = 595, kSheetHeight = 792, kMargin = 18;
// Courier's characters are 0.6 of its size wide.
constexpr double kFontSize = (kSheetWidth - 2 * kMargin) / PostScriptPages::kColumns / 0.6;
// 756 points over 66 lines is about 11.45, so the last baseline lies near 769.6 of 792, inside the
// bottom margin.
constexpr double kLinePitch = (kSheetHeight - 2 * kMargin) / PostScriptPages::kLinesPerSheet;

constexpr char kEsc = 0x1B, kFormFeed = 0x0C, kLineFeed = 0x0A;

// The range test also turns the control codes 0x7F to 0x9F into '?'.
char Latin1(uint8_t b) {
  const char32_t u = engine::Cp437ToUnicode(b);
  if (u >= 0x20 && u <= 0xFF && (u < 0x7F || u >= 0xA0)) return static_cast<char>(u);
  return '?';
}

}  // namespace

// The prolog defines R, Courier re-encoded to Latin-1, and L, which shows a string at a distance
// below the top of the current sheet.
PostScriptPages::PostScriptPages(std::FILE* out) : out_(out) {
  char head[512];
  std::snprintf(head, sizeof head,
                "%%!PS-Adobe-3.0\n%%%%Creator: VELDMARK\n%%%%Pages: (atend)\n"
                "%%%%DocumentMedia: Plain %.0f %.0f 0 () ()\n%%%%EndComments\n%%%%BeginProlog\n"
                "/R /Courier findfont dup length dict begin\n"
                "  { 1 index /FID ne { def } { pop pop } ifelse } forall\n"
                "  /Encoding ISOLatin1Encoding def currentdict end definefont pop\n"
                "/L { currentpagedevice /PageSize get 1 get exch sub %.0f exch moveto show } bind "
                "def\n%%%%EndProlog\n",
                kSheetWidth, kSheetHeight, kMargin);
  Emit(head);
}

// After the first failed write nothing more is written.
void PostScriptPages::Emit(std::string_view text) {
  if (!failed_ && std::fwrite(text.data(), 1, text.size(), out_) != text.size()) failed_ = true;
}

void PostScriptPages::StartPage() {
  ++pages_;
  char buf[160];
  std::snprintf(buf, sizeof buf, "%%%%Page: %d %d\n/R findfont %.3f scalefont setfont\n", pages_,
                pages_, kFontSize);
  Emit(buf);
  page_open_ = true;
  line_on_sheet_ = 0;
}

void PostScriptPages::EndPage() {
  if (!page_open_) return;
  Emit("showpage\n");
  page_open_ = false;
}

void PostScriptPages::EndLine() {
  if (!page_open_) StartPage();
  if (line_on_sheet_ == kLinesPerSheet) {
    EndPage();
    StartPage();
  }
  ++line_on_sheet_;
  // Trailing blanks print nothing.
  size_t end = line_.find_last_not_of(' ');
  if (end != std::string::npos) {
    std::string s = "(";
    for (size_t i = 0; i <= end; ++i) {
      const auto c = static_cast<unsigned char>(line_[i]);
      if (c == '(' || c == ')' || c == '\\') {
        s += '\\';
        s += static_cast<char>(c);
      } else if (c >= 0x80) {
        // Room for a backslash, three digits and the terminator: 0xE9 becomes \351.
        char oct[5];
        std::snprintf(oct, sizeof oct, "\\%03o", c);
        s += oct;
      } else {
        s += static_cast<char>(c);
      }
    }
    char y[32];
    // Measured down from the top of the sheet the printer has.
    std::snprintf(y, sizeof y, ") %.2f L\n",
                  kMargin + kFontSize + (line_on_sheet_ - 1) * kLinePitch);
    s += y;
    Emit(s);
  }
  line_.clear();
}

void PostScriptPages::Feed(std::string_view bytes) {
  for (char ch : bytes) {
    const auto b = static_cast<uint8_t>(ch);
    // The flag outlives the call, so an ESC may end one buffer and its code begin the next.
    if (skip_next_) {
      skip_next_ = false;
      continue;
    }
    if (ch == kEsc) {
      skip_next_ = true;
    } else if (ch == kLineFeed) {
      EndLine();
    } else if (ch == kFormFeed) {
      // Text not yet ended by a line feed still belongs to this sheet.
      if (!line_.empty()) EndLine();
      EndPage();
    } else if (b >= 0x20 && b != 0x7F) {
      if (!page_open_) StartPage();
      // Characters past column 132 are dropped, not wrapped.
      if (line_.size() < static_cast<size_t>(kColumns)) line_ += Latin1(b);
    }
    // Carriage returns and the pitch codes print nothing.
  }
}

bool PostScriptPages::Finish() {
  if (!line_.empty()) EndLine();
  EndPage();
  char tail[64];
  std::snprintf(tail, sizeof tail, "%%%%Trailer\n%%%%Pages: %d\n%%%%EOF\n", pages_);
  Emit(tail);
  // Flushing brings out write errors still hidden by buffering.
  return !failed_ && std::fflush(out_) == 0;
}

bool TypesetPostScript(std::FILE* in, std::FILE* out) {
  PostScriptPages pages(out);
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) pages.Feed(std::string_view(buf, n));
  const bool read_ok = std::ferror(in) == 0;
  // Finish runs first, so the trailer is written even after a read error.
  return pages.Finish() && read_ok;
}

}  // namespace vm::reports

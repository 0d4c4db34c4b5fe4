// The printer bytes of a report typeset as PostScript pages.
#include "reports/postscript.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string Typeset(const std::string& bytes) {
  char* buf = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&buf, &size);
  vm::reports::PostScriptPages pages(out);
  pages.Feed(bytes);
  EXPECT_TRUE(pages.Finish());
  std::fclose(out);
  std::string text(buf, size);
  std::free(buf);
  return text;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A line as the report writes it: CR LF, a pitch code, a space, the text.
std::string Line(const std::string& text) { return std::string("\r\n\x1bM\x0f\0 ", 7) + text; }

TEST(PostScriptPages, LinesAndPagesAsTheReportPrintsThem) {
  struct Case {
    const char* name;
    std::string bytes;
    int pages;
    std::string shown;  // a string the pages must show
  };
  std::string long_page;
  for (int i = 0; i < 70; ++i) long_page += Line("line " + std::to_string(i));
  const Case cases[] = {
      {"one page", Line("STOCK REPORT") + Line("Total 12.50") + "\f\r", 1, "( Total 12.50) "},
      {"a form feed per page", Line("page one") + "\f\r" + Line("page two") + "\f\r", 2,
       "( page two) "},
      {"a page longer than a sheet", long_page + "\f\r", 2, "( line 69) "},
      {"parentheses and backslashes", Line("a (b) \\c") + "\f\r", 1, "( a \\(b\\) \\\\c) "},
      {"code page 437 to Latin-1", Line("caf\x82 \xC4") + "\f\r", 1, "( caf\\351 ?) "},
      {"an empty report", "", 0, "%%Pages: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ps = Typeset(c.bytes);
    EXPECT_EQ(ps.rfind("%!PS-Adobe-3.0\n", 0), 0u);
    EXPECT_EQ(Count(ps, "%%Page: "), static_cast<size_t>(c.pages));
    EXPECT_EQ(Count(ps, "showpage"), static_cast<size_t>(c.pages));
    EXPECT_NE(ps.find("%%Pages: " + std::to_string(c.pages) + "\n"), std::string::npos);
    EXPECT_NE(ps.find(c.shown), std::string::npos) << ps;
    // No control byte of the line printer reaches the PostScript.
    for (char ch : ps) EXPECT_TRUE(ch == '\n' || static_cast<unsigned char>(ch) >= 0x20) << ps;
  }
}

TEST(PostScriptPages, ALineIsCutAtTheWidthOfTheSheet) {
  // The line's first column is the space after the pitch code.
  const std::string ps = Typeset(Line(std::string(200, 'x')) + "\f\r");
  EXPECT_NE(ps.find("( " + std::string(vm::reports::PostScriptPages::kColumns - 1, 'x') + ")"),
            std::string::npos)
      << ps;
}

}  // namespace

/*
 * Checks the column formatting of figures and the wrapping of notes text in the reports code.
 * Figures are held against a table of fixed strings, then swept over wide ranges against a
 * reference built on snprintf. Notes are split at a width of 6 and the rows compared with those
 * expected.
 */
#include "reports/columns.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace vm {
namespace {

// printf's figure, or asterisks when it is wider than `width`.
std::string Printf(double v, int width, int decimals) {
  char b[512];
  std::snprintf(b, sizeof b, "%*.*f", width, decimals, v);
  const std::string s = b;
  // The width given to printf is only a minimum, so longer output means the figure does not fit:
  // 100000.00 takes nine characters in a width of 8.
  return static_cast<int>(s.size()) > width ? std::string(width, '*') : s;
}

// The sign takes a column too: -99999 fills a width of 6, while -100000 needs seven and gives
// asterisks.
TEST(ColumnsTest, FiguresAsPrintfGivesThemOrAsterisks) {
  struct Case {
    double v;
    int width, decimals;
    std::string want;
  } cases[] = {
      {0, 6, 0, "     0"},
      {0, 8, 2, "    0.00"},
      {0.05, 8, 2, "    0.05"},
      {-0.05, 8, 2, "   -0.05"},
      {12.5, 6, 0, "    12"},  // halves to even
      {13.5, 6, 0, "    14"},
      {0.125, 8, 2, "    0.12"},
      {-2.5, 6, 0, "    -2"},
      {-0.004, 8, 2, "    0.00"},  // rounds to zero: no sign
      {999999, 6, 0, "999999"},
      {1000000, 6, 0, "******"},
      {-99999, 6, 0, "-99999"},
      {-100000, 6, 0, "******"},
      {99999.99, 8, 2, "99999.99"},
      {-9999.99, 8, 2, "-9999.99"},
      {-99999.99, 8, 2, "********"},
      {9999999.994, 10, 2, "9999999.99"},
      {9999999.996, 10, 2, "**********"},
      {1e15, 9, 2, "*********"},  // past the integers' range
      {1e300, 10, 2, "**********"},
      {std::numeric_limits<double>::quiet_NaN(), 6, 0, "   nan"},
      {-std::numeric_limits<double>::infinity(), 9, 2, "     -inf"},
      {3.25, 8, 1, "     3.2"},
      {7, 5, 3, "7.000"},  // more decimals than the integers take: printf's
      {7, 4, 3, "****"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reports::Num(c.v, c.width, c.decimals), c.want)
        << c.v << " " << c.width << "." << c.decimals;
  }
}

TEST(ColumnsTest, FiguresMatchPrintfOverTheFieldsRanges) {
  // Quantities, prices and stock values as the stock lines hold them.
  for (long long q = -99999; q <= 999999; q += 7) {
    ASSERT_EQ(reports::Num(static_cast<double>(q), 6, 0), Printf(static_cast<double>(q), 6, 0))
        << q;
  }
  for (long long cents = -999999; cents <= 9999999; cents += 13) {
    const double price = static_cast<double>(cents) / 100;
    ASSERT_EQ(reports::Num(price, 8, 2), Printf(price, 8, 2)) << cents;
    // The product also runs past the nine columns: a price near 30000.00 gives about 1110000.00,
    // ten characters, so asterisks are compared as well.
    const double value = price * 37;
    // For a negative value that rounds to zero printf keeps the minus sign and Num drops it, so
    // the two may differ below half a cent.
    if (std::fabs(value) >= 0.005) {
      ASSERT_EQ(reports::Num(value, 9, 2), Printf(value, 9, 2)) << value;
    }
  }
}

// At width 6, "ab cdefghij" breaks after its blank, which stays in the row "ab "; "cdefgh" has
// none and is cut hard, leaving "ij". Text beyond max_rows is dropped.
TEST(ColumnsTest, NotesRowsWrapAtTheLastBlankAndAtLineEnds) {
  struct Case {
    std::string text;
    size_t max_rows;
    std::vector<std::string> want;
  } cases[] = {
      {"", 2, {""}},
      {"short", 2, {"short"}},
      {"first\r\nsecond\r\nthird", 2, {"first", "second"}},
      {"a\nb", 2, {"a", "b"}},
      {"a\rb", 2, {"a", "b"}},
      {"a\x8d\nb", 2, {"a", "b"}},  // a soft return
      {"a\x8d"
       "b",
       2,
       {"a\x8d"
        "b"}},  // not before LF: a character of its own
      {"line\r\n", 2, {"line", ""}},
      {"\r\n\r\nx", 3, {"", "", "x"}},
      {"one two three", 1, {"one "}},
      {"aaaa bbbb cccc", 2, {"aaaa ", "bbbb "}},  // width 6
      {"abcdefghij", 2, {"abcdef", "ghij"}},      // hard at the width
      {"abcdef", 2, {"abcdef"}},
      {"ab cdefghij", 3, {"ab ", "cdefgh", "ij"}},
  };
  for (const Case& c : cases) {
    // Must hold the largest max_rows in the table, now 3.
    std::string_view rows[3];
    const size_t n = reports::NoteRows(c.text, 6, rows, c.max_rows);
    std::vector<std::string> got(rows, rows + n);
    EXPECT_EQ(got, c.want) << "\"" << c.text << "\"";
  }
}

}  // namespace
}  // namespace vm

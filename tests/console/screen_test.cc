// The cell grid and the code page 437 table.
#include "console/screen.h"

#include <gtest/gtest.h>

#include <set>

#include "../common/padded.h"

namespace vm {
namespace {

using vm::testing::Padded;

// Checks the grid of cells by writing, filling, saving and restoring across its edges, then the
// conversion between code page 437 bytes and Unicode. Rows and columns count from 0, and whatever
// falls outside the grid is cut off. The screen tests start from new Screen objects and compare
// text, attributes or whole screens. The conversion tests go there and back, so the two directions
// have to agree.
TEST(ScreenTest, WriteClipsAtTheEdges) {
  struct Case {
    int row, col;
    const char* text;
    std::string expected_row;  // the row's text afterwards
  } cases[] = {
      {3, 0, "hello", Padded("hello")}, {3, 77, "hello", Padded(std::string(77, ' ') + "hel")},
      {3, -2, "hello", Padded("llo")},  {3, 79, "xy", Padded(std::string(79, ' ') + "x")},
      {3, 80, "xy", Padded("")},        {3, -10, "hello", Padded("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "col " << c.col);
    console::Screen s;
    // A negative column drops the start of the text: at -2 "hello" loses two letters and "llo"
    // begins in column 0. At 77 only three columns are left, so "hel" remains.
    s.Write(c.row, c.col, c.text, 0x1E);
    EXPECT_EQ(s.RowText(c.row), c.expected_row);
  }
  console::Screen s;
  s.Write(-1, 0, "x", 0x70);
  s.Write(console::kRows, 0, "x", 0x70);
  // A row outside the grid drops the whole text, so the screen still equals a new one.
  EXPECT_EQ(s, console::Screen());
}

TEST(ScreenTest, RowsAsTextAttributesAndBytes) {
  console::Screen s;
  s.Write(0, 0, "\xC9\xCD\xBB", 0x1E);
  // The length is given because the zero byte would otherwise end the string after two characters.
  s.Write(0, 3, std::string("\x01\x07\x00", 3), 0x70);
  // RowText turns each byte into a visible character, and the zero byte becomes U+2007, a space
  // distinct from the ordinary one. Six written cells and 74 blanks make the 80 columns.
  EXPECT_EQ(s.RowText(0), "╔═╗☺•\u2007" + std::string(74, ' '));
  std::vector<uint8_t> attrs = s.RowAttrs(0);
  ASSERT_EQ(attrs.size(), 80u);
  EXPECT_EQ(attrs[0], 0x1E);
  EXPECT_EQ(attrs[2], 0x1E);
  EXPECT_EQ(attrs[3], 0x70);
  EXPECT_EQ(attrs[5], 0x70);
  EXPECT_EQ(attrs[6], 0x07);
  // RowBytes gives the cells' own bytes with no conversion, zero included.
  EXPECT_EQ(s.RowBytes(0).substr(0, 6), std::string("\xC9\xCD\xBB\x01\x07\x00", 6));
  EXPECT_EQ(s.at(0, 1), (console::Cell{0xCD, 0x1E}));
  EXPECT_EQ(s.at(-1, 0), console::Cell{});  // outside reads as a blank
}

TEST(ScreenTest, FillIsClipped) {
  console::Screen s;
  // The bounds are inclusive; of rows 23 to 30 and columns 78 to 90 only a two by two corner is on
  // the screen.
  s.Fill(23, 78, 30, 90, console::Cell{'#', 0x4F});
  EXPECT_EQ(s.RowText(23), Padded(std::string(78, ' ') + "##"));
  EXPECT_EQ(s.RowText(24), Padded(std::string(78, ' ') + "##"));
  EXPECT_EQ(s.RowAttrs(24)[79], 0x4F);
  EXPECT_EQ(s.RowAttrs(22)[79], 0x07);
  s.Fill(-5, -5, 0, 1, console::Cell{'*', 0x07});
  EXPECT_EQ(s.RowText(0).substr(0, 3), "** ");
}

TEST(ScreenTest, SaveAndRestoreRegions) {
  console::Screen s;
  s.Write(5, 10, "ABCDEF", 0x1E);
  s.Write(6, 10, "GHIJKL", 0x2F);
  console::Region r = SaveRegion(s, 5, 11, 6, 13);
  // Rows 5 to 6 and columns 11 to 13, both ends included, make 2 * 3 = 6 cells.
  EXPECT_EQ(r.cells.size(), 6u);
  console::Screen before = s;
  // Every cell gets another character and attribute, so a cell that matches the old screen can
  // only have come from the region.
  s.Fill(0, 0, console::kRows - 1, console::kCols - 1, console::Cell{'.', 0x70});
  RestoreRegion(s, r);
  for (int row = 5; row <= 6; ++row)
    for (int col = 11; col <= 13; ++col) EXPECT_EQ(s.at(row, col), before.at(row, col));
  EXPECT_EQ(s.at(5, 10), (console::Cell{'.', 0x70}));  // only the rectangle comes back
  EXPECT_EQ(s.at(5, 14), (console::Cell{'.', 0x70}));

  // A rectangle partly off the screen saves and restores its visible part.
  console::Screen t;
  t.Write(24, 78, "xy", 0x4E);
  console::Region edge = SaveRegion(t, 23, 78, 26, 85);
  // The region keeps the clipped bounds, 24 for 26 and 79 for 85, so its cells and its rectangle
  // still match on restoring.
  EXPECT_EQ(edge.bottom, 24);
  EXPECT_EQ(edge.right, 79);
  t.Clear(0x07);
  RestoreRegion(t, edge);
  EXPECT_EQ(t.at(24, 79), (console::Cell{'y', 0x4E}));

  // Wholly off the screen: nothing saved, nothing changed.
  console::Region none = SaveRegion(t, 30, 0, 40, 10);
  EXPECT_TRUE(none.cells.empty());
  console::Screen copy = t;
  RestoreRegion(t, none);
  EXPECT_EQ(t, copy);

  // A region holding fewer cells than its rectangle restores only those.
  console::Region short_region{0, 0, 1, 1, {console::Cell{'q', 0x07}}};
  RestoreRegion(t, short_region);
  EXPECT_EQ(t.at(0, 0).ch, 'q');
  EXPECT_EQ(t.at(0, 1).ch, ' ');
}

TEST(Cp437Test, EveryByteHasItsOwnCharacterAndComesBack) {
  std::set<char32_t> seen;
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    char32_t u = console::Cp437ToUnicode(static_cast<uint8_t>(b));
    // The second member of insert's result is false when the character was already in the set.
    EXPECT_TRUE(seen.insert(u).second) << "character used twice";
    EXPECT_EQ(console::UnicodeToCp437(u), b);
    // No control character ever goes to a terminal.
    EXPECT_FALSE(u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0));
  }
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // The string holds a zero byte too, so the conversions must go by length and not stop at it.
  EXPECT_EQ(console::Utf8ToCp437(console::Cp437ToUtf8(all)), all);
}

TEST(Cp437Test, KnownCharacters) {
  struct Case {
    uint8_t byte;
    char32_t unicode;
  } cases[] = {
      {0x01, U'☺'}, {0x07, U'•'}, {0x0D, U'♪'}, {0x1B, U'←'},      {0x1F, U'▼'}, {0x20, U' '},
      {0x41, U'A'}, {0x7F, U'⌂'}, {0x80, U'Ç'}, {0x81, U'ü'},      {0x9E, U'₧'}, {0xB3, U'│'},
      {0xC4, U'─'}, {0xC9, U'╔'}, {0xDA, U'┌'}, {0xDB, U'█'},      {0xE1, U'ß'}, {0xE6, U'µ'},
      {0xF9, U'∙'}, {0xFA, U'·'}, {0xFE, U'■'}, {0xFF, U'\u00A0'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.byte));
    EXPECT_EQ(console::Cp437ToUnicode(c.byte), c.unicode);
  }
  // The result for no match is -1 because 0 to 255 are all valid bytes.
  EXPECT_EQ(console::UnicodeToCp437(U'€'), -1);
  EXPECT_EQ(console::UnicodeToCp437(U'\n'), '\n');  // control characters keep their byte
  EXPECT_EQ(console::Utf8ToCp437("a€b"), "a?b");
  EXPECT_EQ(console::Utf8ToCp437("a€b", '_'), "a_b");
  EXPECT_EQ(console::Utf8ToCp437("\xC3"), "?");         // cut-off sequence
  // The lead byte 0xC3 needs a continuation byte, and x is not one. It becomes one question mark,
  // x is kept, and the stray 0xA9 becomes another.
  EXPECT_EQ(console::Utf8ToCp437("\xC3x\xA9"), "?x?");  // malformed bytes
  // The expected literal is split because e is a hex digit and would be read as part of the escape
  // \xE1.
  EXPECT_EQ(console::Utf8ToCp437("Grüße"),
            "Gr\x81\xE1"
            "e");
}

}  // namespace
}  // namespace vm

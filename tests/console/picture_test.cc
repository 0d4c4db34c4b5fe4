// Output under pictures, dates and colour texts.
#include <gtest/gtest.h>

#include "console/console.h"

namespace vm {
namespace {

// Compares the results of FormatPicture, FormatDate and ParseColor with literal values, mostly
// from tables of cases. No terminal or console is set up, as the functions are called directly. A
// number too wide for its picture comes out as stars with the point kept: 99999.995 rounds to
// 100000.00, one digit more than 99999.99 can hold.
TEST(PictureTest, NumbersUnderTemplates) {
  struct Case {
    double n;
    const char* picture;
    const char* out;
  } cases[] = {
      {1234.5, "99999.99", " 1234.50"},
      {0, "99999.99", "    0.00"},
      {-12.345, "99999.99", "  -12.35"},
      {2.675, "99999.99", "    2.68"},  // rounds as the decimal text reads
      {99999.994, "99999.99", "99999.99"},
      {99999.995, "99999.99", "*****.**"},  // rounding makes it too wide
      {123456, "99999.99", "*****.**"},
      {-9999.99, "99999.99", "-9999.99"},
      {-99999, "99999.99", "*****.**"},  // the sign needs a slot
      {42, "999999", "    42"},
      {999999, "999999", "999999"},
      {1000000, "999999", "******"},
      {12.6, "999999", "    13"},
      {-0.4, "999999", "     0"},  // no sign on a rounded zero
      {1234.5, "999999.99", "  1234.50"},
      {7, "@K 999999", "     7"},
      {0.5, ".99", ".50"},
      {1234567, "9,999,999", "1,234,567"},
      {1234, "9,999,999", "    1,234"},
      {12, "###", " 12"},
  };
  for (const Case& c : cases) {
    // Names the number and the picture, since a failure in the loop would otherwise not say which
    // case it belongs to.
    SCOPED_TRACE(testing::Message() << c.n << " under " << c.picture);
    EXPECT_EQ(console::FormatPicture(engine::Value(c.n), c.picture), c.out);
  }
}

// The picture sets the width of a text: it is padded or cut. A character such as the dash in XX-X
// replaces the one in its place, so "abcd" becomes "ab-d" and the c is lost. Upper case also
// covers code page 437 letters: 0x81 becomes 0x9A.
TEST(PictureTest, TextsDatesAndLogicals) {
  struct Case {
    engine::Value v;
    const char* picture;
    const char* out;
  } cases[] = {
      {"abc", "XXXXX", "abc  "},
      {"abcdefg", "XXXXX", "abcde"},
      {"abc", "!!!!", "ABC "},
      {"ab\x81", "!!!", "AB\x9A"},
      {"abc", "@! XXX", "ABC"},
      {"abc", "@!", "ABC"},
      {"hello", "@K XXXXXXX", "hello  "},
      {"hello", "@K ", "hello"},
      {"hello", "", "hello"},
      {"a1b2", "A9A9", "a1b2"},
      {"abcd", "XX-X", "ab-d"},
      {engine::Date::From(2024, 3, 7), "@D", "03/07/24"},
      {engine::Date::From(1999, 12, 31), "@DK ", "12/31/99"},
      {engine::Date{}, "@D", "  /  /  "},
      {engine::Date::From(2024, 3, 7), "", "03/07/24"},
      {true, "Y", "Y"},
      {false, "@K Y", "N"},
      {true, "", "T"},
      {false, "L", "F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "picture " << c.picture);
    EXPECT_EQ(console::FormatPicture(c.v, c.picture), c.out);
  }
}

TEST(PictureTest, NumbersWithoutPictureUseTenColumns) {
  EXPECT_EQ(console::FormatPicture(engine::Value(42), ""), "        42");
  // Only the whole part is set in ten columns; the decimals follow it, so this result is twelve
  // characters wide.
  EXPECT_EQ(console::FormatPicture(engine::Value(-1.5), ""), "        -1.5");
  // Eleven digits do not fit ten columns, so the result is ten stars.
  EXPECT_EQ(console::FormatPicture(engine::Value(12345678901.0), ""), "**********");
}

TEST(PictureTest, FormatDateIsEightCharacters) {
  EXPECT_EQ(console::FormatDate(engine::Date::From(2024, 3, 7)), "03/07/24");
  EXPECT_EQ(console::FormatDate(engine::Date::From(2000, 1, 1)), "01/01/00");
  // An empty date keeps its slashes, so it is as wide as a real one.
  EXPECT_EQ(console::FormatDate(engine::Date{}), "  /  /  ");
}

// A pair is foreground/background, and the attribute is background * 16 + foreground: 14/1 gives
// 16 + 14 = 0x1E. A foreground alone, as in "7", gets background 0.
TEST(ColorTest, ParseColor) {
  struct Case {
    const char* text;
    bool ok;
    // Empty where the text is accepted but has no such pair, as the enhanced colour is for "7/0".
    std::optional<uint8_t> standard, enhanced;
  } cases[] = {
      {"7/0", true, 0x07, std::nullopt},           {"7/0,0/7", true, 0x07, 0x70},
      {",0/7", true, std::nullopt, 0x70},          {"15/0", true, 0x0F, std::nullopt},
      {"14/1", true, 0x1E, std::nullopt},          {"0/7", true, 0x70, std::nullopt},
      {" 7 / 0 , 0 / 7 ", true, 0x07, 0x70},       {"7", true, 0x07, std::nullopt},
      {"7/0,0/7,4/4", true, 0x07, 0x70},  // further pairs are ignored
      {"", false, std::nullopt, std::nullopt},     {",", false, std::nullopt, std::nullopt},
      {"W/N", false, std::nullopt, std::nullopt},  {"16/0", false, std::nullopt, std::nullopt},
      {"7/", false, std::nullopt, std::nullopt},   {"7/0,x", false, std::nullopt, std::nullopt},
      {"-1/0", false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    std::optional<uint8_t> st = 0xAA, en = 0xAA;  // must be overwritten on success
    bool ok = console::ParseColor(c.text, &st, &en);
    EXPECT_EQ(ok, c.ok);
    // After a failure the two outputs are not compared, so the test promises nothing about them.
    if (ok) {
      EXPECT_EQ(st, c.standard);
      EXPECT_EQ(en, c.enhanced);
    }
  }
}

}  // namespace
}  // namespace vm

// The one Value: its accessors and types, exact equality, the valid dates,
// and the two upper-casings: the program's text (code page 437 letters
// included) and names (a-z only, every other byte kept).
#include "engine/value.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/dbf_file.h"
#include "engine/env.h"
#include "test_util.h"

namespace vm {
namespace {

TEST(UpperCase, TextAndNamesDifferOnlyAboveAscii) {
  struct Case {
    const char* in;
    const char* text;  // Upper
    const char* name;  // AsciiUpper
  };
  const Case cases[] = {
      {"abc xyz 09_", "ABC XYZ 09_", "ABC XYZ 09_"},
      {"ABC", "ABC", "ABC"},
      {"\x81"
       "ber",
       "\x9A"
       "BER",
       "\x81"
       "BER"},                                           // u umlaut has a capital in 437
      {"caf\x82", "CAF\x90", "CAF\x82"},                 // e acute
      {"\x85\xE1\xE3", "\x85\xE1\xE3", "\x85\xE1\xE3"},  // no capital: kept by both
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(engine::Upper(c.in), c.text);
    EXPECT_EQ(engine::AsciiUpper(c.in), c.name);
  }
}

TEST(UpperCase, NamesEqualApartFromTheCaseOfAsciiLetters) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"Stock.dbf", "STOCK.DBF", true},
      {"stock.ntx", "STOCK.NTX", true},
      {"STOCK", "STOCKS", false},
      {"\x81.DBF", "\x81.dbf", true},
      {"\x81.DBF", "\x9A.DBF", false},  // bytes of the file system, never case-folded
      {"", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(engine::AsciiEqualNoCase(c.a, c.b), c.equal);
  }
}

// A blank field's value reads as the type's zero but stays told apart from it,
// so that writing it back gives blanks again.
// The trims differ in what they drop at the ends: blanks, the blanks and
// NULs that pad stored fields, or any white space; none drops inner bytes.
TEST(Trims, EachDropsOnlyItsOwnCharactersAtTheEnds) {
  using namespace std::string_literals;
  struct Case {
    std::string in, right, padding, padding_right, space;
  };
  const Case cases[] = {
      {"", "", "", "", ""},
      {"   ", "", "", "", ""},
      {"  a b  ", "  a b", "a b", "  a b", "a b"},
      {"\0 ab\0 \0"s, "\0 ab\0 \0"s, "ab", "\0 ab"s, "\0 ab\0 \0"s},
      {"\tab\n ", "\tab\n", "\tab\n", "\tab\n", "ab"},
      {"a\0b"s, "a\0b"s, "a\0b"s, "a\0b"s, "a\0b"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(engine::TrimRight(c.in), c.right);
    EXPECT_EQ(engine::TrimPadding(c.in), c.padding);
    EXPECT_EQ(engine::TrimPaddingRight(c.in), c.padding_right);
    EXPECT_EQ(engine::TrimSpace(c.in), c.space);
  }
}

TEST(BlankValue, ReadsAsZeroButIsNotZero) {
  struct Case {
    engine::Value::Type type;
    engine::Value ordinary;  // the ordinary value a blank one reads as
    bool told_apart;
  };
  const Case cases[] = {
      {engine::Value::Type::kNumber, engine::Value(0), true},
      {engine::Value::Type::kLogical, engine::Value(false), true},
      {engine::Value::Type::kText, engine::Value(""), false},
      {engine::Value::Type::kDate, engine::Value(engine::Date{}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    const engine::Value b = engine::Value::Blank(c.type);
    EXPECT_EQ(b.type(), c.type);
    EXPECT_EQ(b.blank(), c.told_apart);
    EXPECT_EQ(b == c.ordinary, !c.told_apart);
    EXPECT_EQ(b.number(), c.ordinary.number());
    EXPECT_EQ(b.logical(), c.ordinary.logical());
    EXPECT_EQ(b.text(), c.ordinary.text());
    EXPECT_EQ(b.date(), c.ordinary.date());
    EXPECT_FALSE(c.ordinary.blank());
  }
}

TEST(UpperCase, FileLookupKeepsBytesAboveAscii) {
  auto env = engine::NewMemEnv();
  engine::testing::WriteAll(*env, "d/\x81X.DBF", "x");
  EXPECT_EQ(*engine::FindFileNoCase(*env, "d", "\x81x.dbf"), "\x81X.DBF");
  EXPECT_FALSE(engine::FindFileNoCase(*env, "d", "\x9AX.DBF").ok());
}

TEST(ValueTest, AccessorsConvertWithoutThrowing) {
  EXPECT_EQ(engine::Value("").number(), 0);
  EXPECT_EQ(engine::Value("  12.50").number(), 12.5);
  EXPECT_EQ(engine::Value("-3x").number(), -3);
  EXPECT_EQ(engine::Value("abc").number(), 0);
  EXPECT_EQ(engine::Value(4.25).text(), "");
  EXPECT_TRUE(engine::Value(engine::Date{}).date().empty());
  EXPECT_TRUE(engine::Value("abc").date().empty());
  EXPECT_EQ(engine::Value(engine::Date::From(2024, 3, 7)).date(), engine::Date::From(2024, 3, 7));
  EXPECT_TRUE(engine::Value("Y").logical());
  EXPECT_TRUE(engine::Value(" t").logical());
  EXPECT_FALSE(engine::Value("N").logical());
  EXPECT_FALSE(engine::Value("").logical());
  EXPECT_TRUE(engine::Value(true).logical());
  EXPECT_EQ(engine::Value(true).number(), 1);
}

TEST(ValueTest, TypesFollowTheConstructor) {
  EXPECT_TRUE(engine::Value("x").is_text());
  EXPECT_TRUE(engine::Value(std::string("x")).is_text());
  EXPECT_TRUE(engine::Value(3).is_number());
  EXPECT_TRUE(engine::Value(3.5).is_number());
  EXPECT_TRUE(engine::Value(false).is_logical());
  EXPECT_TRUE(engine::Value(engine::Date{}).is_date());
  EXPECT_TRUE(engine::Value().is_text());
  EXPECT_EQ(engine::Value(3), engine::Value(3.0));
  EXPECT_FALSE(engine::Value("3") == engine::Value(3));
}

TEST(ValueTest, ExactEqualIgnoresOnlyTrailingBlanks) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"SUPP  ", "SUPP", true},     {"SUPP", "SUPP", true},   {"STOCKREP", "STOCK", false},
      {"STOCK", "STOCKREP", false}, {" SUPP", "SUPP", false}, {"", "   ", true},
      {"supp", "SUPP", false},      {"A B", "A  B", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.a + "' vs '" + c.b + "'");
    EXPECT_EQ(engine::ExactEqual(c.a, c.b), c.equal);
  }
  EXPECT_EQ(engine::TrimRight("ab  "), "ab");
  EXPECT_EQ(engine::TrimRight("   "), "");
  EXPECT_EQ(engine::TrimRightCopy(" a b "), " a b");
}

TEST(ValueTest, UpperCoversCodePage437Letters) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"abc xyz", "ABC XYZ"},
      {"Mixed 123!", "MIXED 123!"},
      {"\x81", "\x9A"},                  // ü Ü
      {"\x82", "\x90"},                  // é É
      {"\x84", "\x8E"},                  // ä Ä
      {"\x86", "\x8F"},                  // å Å
      {"\x87", "\x80"},                  // ç Ç
      {"\x91", "\x92"},                  // æ Æ
      {"\x94", "\x99"},                  // ö Ö
      {"\xA4", "\xA5"},                  // ñ Ñ
      {"\x83\x85\xA0", "\x83\x85\xA0"},  // â à á: no capital in the code page
      {"\xE1\xE5", "\xE1\xE5"},          // ß σ stay
      {"\x9A\x90", "\x9A\x90"},          // capitals stay capitals
      {std::string("a\0b", 3), std::string("A\0B", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(engine::Upper(c.in), c.out);
  }
}

TEST(ValueTest, IsValidDate) {
  struct Case {
    int y, m, d;
    bool valid;
  } cases[] = {
      {2024, 2, 29, true},  {2023, 2, 29, false}, {1900, 2, 29, false}, {2000, 2, 29, true},
      {2024, 4, 31, false}, {2024, 12, 31, true}, {2024, 13, 1, false}, {2024, 0, 1, false},
      {2024, 1, 0, false},  {0, 1, 1, false},     {9999, 12, 31, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.y << "-" << c.m << "-" << c.d);
    EXPECT_EQ(engine::IsValidDate(c.y, c.m, c.d), c.valid);
  }
}

}  // namespace
}  // namespace vm

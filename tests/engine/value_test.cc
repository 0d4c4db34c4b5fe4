// The two upper-casings: the program's text (code page 437 letters included)
// and names (a-z only, every other byte kept).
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
    EXPECT_EQ(Upper(c.in), c.text);
    EXPECT_EQ(AsciiUpper(c.in), c.name);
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
    EXPECT_EQ(AsciiEqualNoCase(c.a, c.b), c.equal);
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
    EXPECT_EQ(TrimRight(c.in), c.right);
    EXPECT_EQ(TrimPadding(c.in), c.padding);
    EXPECT_EQ(TrimPaddingRight(c.in), c.padding_right);
    EXPECT_EQ(TrimSpace(c.in), c.space);
  }
}

TEST(BlankValue, ReadsAsZeroButIsNotZero) {
  struct Case {
    Value::Type type;
    Value ordinary;  // the ordinary value a blank one reads as
    bool told_apart;
  };
  const Case cases[] = {
      {Value::Type::kNumber, Value(0), true},
      {Value::Type::kLogical, Value(false), true},
      {Value::Type::kText, Value(""), false},
      {Value::Type::kDate, Value(Date{}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    const Value b = Value::Blank(c.type);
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

}  // namespace
}  // namespace vm

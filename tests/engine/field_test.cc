// Field values in record bytes: number formatting and parsing, dates,
// logicals, memo pointers, and the refusal of values that do not fit.
#include "engine/field.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "test_util.h"

namespace vm::engine {
namespace {

using testing::C;
using testing::D;
using testing::L;
using testing::N;

TEST(FormatNumber, RightAlignedExactDecimalsRounded) {
  struct Case {
    double v;
    int w, d;
    std::optional<std::string> want;
  } cases[] = {
      {-250.5, 10, 2, "   -250.50"},
      {0.5, 8, 2, "    0.50"},
      {100, 6, 0, "   100"},
      {2.675, 8, 2, "    2.68"},  // the digits shown round up, whatever binary says
      {1.005, 8, 2, "    1.01"},
      {-2.675, 8, 2, "   -2.68"},  // half away from zero
      {0.125, 5, 2, " 0.13"},
      {99.995, 6, 2, "100.00"},      // rounding carries into a new digit
      {99.995, 5, 2, std::nullopt},  // ... which then does not fit
      {-0.001, 6, 2, "  0.00"},      // no negative zero
      {12345.67, 8, 2, "12345.67"},
      {123456.7, 8, 2, std::nullopt},
      {-99999.99, 8, 2, std::nullopt},  // the sign needs a place too
      {-9999.99, 8, 2, "-9999.99"},
      {1e20, 19, 0, std::nullopt},
      {7, 1, 0, "7"},
      {0, 6, 0, "     0"},
      {12.5, 4, 0, "  13"},
      {1.0 / 0.0, 8, 2, std::nullopt},
      {0.999, 4, 2, "1.00"},  // a carry out of a zero integer part
      {-0.995, 5, 2, "-1.00"},
      {9.5, 2, 0, "10"},
      {-0.0, 4, 1, " 0.0"},  // whole numbers
      {-5, 3, 0, " -5"},
      {-5, 1, 0, std::nullopt},
      {42, 6, 2, " 42.00"},
      {-42, 5, 2, std::nullopt},
      {999999999999999.0, 15, 0, "999999999999999"},
      {1e15, 20, 1, "  1000000000000000.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.v << " as " << c.w << "." << c.d);
    EXPECT_EQ(FormatNumber(c.v, c.w, c.d), c.want);
    // Written in place: the same bytes, or none at all.
    std::string field(c.w, '#');
    // The in-place form reports by its return value whether the number fitted. The '#' filling
    // shows that a refused number leaves the field untouched, with no half-written digits.
    EXPECT_EQ(FormatNumberInto(c.v, c.w, c.d, field.data()), c.want.has_value());
    EXPECT_EQ(field, c.want.value_or(std::string(c.w, '#')));
  }
  // Numbers of exactly as many decimals as shown (prices) as printf writes
  // them: the nearest double of k / 10^d is within far less than half a unit
  // of the last decimal, so printf's rounding of it gives k's digits.
  std::mt19937_64 rng(11);
  for (int d : {1, 2, 3, 6}) {
    const double scale = std::pow(10.0, d);
    for (int i = 0; i < 2000; ++i) {
      // k runs from -1000000000 to 999999999. With one decimal the longest text is -100000000.0,
      // 12 characters, so width 20 holds every number and this loop tests digits, not overflow.
      const int64_t k = static_cast<int64_t>(rng() % 2000000000) - 1000000000;
      const double v = static_cast<double>(k) / scale;
      char want[64];
      std::snprintf(want, sizeof want, "%*.*f", 20, d, v);
      SCOPED_TRACE(want);
      EXPECT_EQ(FormatNumber(v, 20, d), std::optional<std::string>(want));
    }
  }
  // Whole numbers as printf writes them, at every width and some decimals.
  for (double v : {0.0, 1.0, -1.0, 7.0, 10.0, -99.0, 1234567.0, -9007199254740991.0, 4e14}) {
    for (int d : {0, 1, 2, 5}) {
      for (int w = 1; w <= 24; ++w) {
        SCOPED_TRACE(::testing::Message() << v << " as " << w << "." << d);
        char want[64];
        // The width given to printf is only a minimum, so a longer number is written in full and
        // its length returned. A length above w therefore means that it does not fit: -99.0 with
        // one decimal is five characters, so widths 1 to 4 must give no value.
        const int len = std::snprintf(want, sizeof want, "%*.*f", w, d, v);
        EXPECT_EQ(FormatNumber(v, w, d),
                  len <= w ? std::optional<std::string>(want) : std::nullopt);
      }
    }
  }
}

// There are three outcomes: a number, success without a value for a field of blanks or stars, and
// failure for text that is no number. Padding may stand on either side, but not inside: "- 5" is
// refused, and stars count as empty only when nothing else is mixed in.
TEST(ParseNumber, AcceptsTheSpellingsOfOtherWriters) {
  struct Case {
    std::string bytes;
    bool ok;
    std::optional<double> want;
  } cases[] = {
      {"   -250.50", true, -250.5},
      {"120     ", true, 120},
      {"00000120", true, 120},
      {"        ", true, std::nullopt},
      {"********", true, std::nullopt},
      {"  +7", true, 7},
      {" 0.5", true, 0.5},
      {"5.", true, 5},
      {".5", true, 0.5},
      {"1,5", false, {}},
      {"12a", false, {}},
      {"-", false, {}},
      {"1e5", false, {}},
      {"- 5", false, {}},
      {"**1*", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.bytes + "\"");
    // Starting from 42 shows that a blank or starred field really clears the result and does not
    // just leave it alone.
    std::optional<double> got = 42;
    EXPECT_EQ(ParseNumber(c.bytes, &got), c.ok);
    if (c.ok) {
      EXPECT_EQ(got, c.want);
    }
  }
}

// Numbers of up to 15 digits take a shorter road than longer ones: both give
// the double a full decimal conversion gives, to the last bit.
TEST(ParseNumber, EveryLengthGivesTheNearestDouble) {
  std::mt19937_64 rng(11);
  for (int n = 0; n < 20000; ++n) {
    // Lengths from 1 to 19 digits fall on both sides of the 15-digit limit, so both roads are
    // taken.
    const int digits = 1 + static_cast<int>(rng() % 19);
    const int decimals = static_cast<int>(rng() % (digits + 1));
    std::string s = rng() % 4 == 0 ? "-" : "";
    for (int d = 0; d < digits; ++d) {
      // The point goes in before the first decimal digit: 5 digits with 2 decimals give "123.45".
      // With no decimals the loop ends before the point is due, and with decimals only the text
      // starts with it, as in ".123".
      if (d == digits - decimals) s += '.';
      s += static_cast<char>('0' + rng() % 10);
    }
    SCOPED_TRACE(s);
    std::optional<double> got;
    ASSERT_TRUE(ParseNumber("  " + s, &got));
    ASSERT_TRUE(got.has_value());
    const double want = std::strtod(s.c_str(), nullptr);
    // Comparing bytes is stricter than ==, which takes 0.0 and -0.0 as equal and would miss a lost
    // sign.
    EXPECT_EQ(std::memcmp(&*got, &want, sizeof want), 0) << *got << " against " << want;
  }
  std::optional<double> zero;
  ASSERT_TRUE(ParseNumber("   -0.00", &zero));
  EXPECT_TRUE(std::signbit(*zero)) << "the sign of a negative zero is kept";
}

// 123456.00 needs nine characters and the field has eight. The old bytes must survive the refusal,
// so a caller can encode straight into a live record without losing the value that was there.
TEST(EncodeField, OverflowLeavesTheBytesAlone) {
  FieldDef f = N("SALES", 8, 2);
  char out[8];
  std::memcpy(out, "ABCDEFGH", 8);
  Status s = EncodeField(f, Value(123456.0), out);
  EXPECT_EQ(s.code(), Status::Code::kOverflow);
  EXPECT_NE(s.message().find("field numeric overflow"), std::string::npos);
  EXPECT_EQ(std::string(out, 8), "ABCDEFGH");
}

// Text is padded on the right or cut without an error, unlike a number, which is refused when too
// long. An empty date is written as eight blanks, never as zeros, and a blank logical as one
// blank, which keeps it apart from false.
TEST(EncodeField, EveryTypeInItsStrictForm) {
  struct Case {
    FieldDef f;
    Value v;
    std::string want;
  } cases[] = {
      {C("REF", 6), Value("AB"), "AB    "},
      {C("REF", 6), Value("ABCDEFGH"), "ABCDEF"},  // cut to the width
      {N("Q", 6, 0), Value::Blank(Value::Type::kNumber), "      "},
      {D("DT"), Value(Date(20240315)), "20240315"},
      {D("DT"), Value(Date(0)), "        "},
      {L("OK"), Value(true), "T"},
      {L("OK"), Value(false), "F"},
      {L("OK"), Value::Blank(Value::Type::kLogical), " "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.f.name + " <- " + c.want);
    // The '#' filling makes any byte that EncodeField leaves unwritten show up in the comparison.
    std::string out(c.f.width, '#');
    ASSERT_TRUE(EncodeField(c.f, c.v, out.data()).ok());
    EXPECT_EQ(out, c.want);
  }
}

TEST(EncodeField, RefusesWrongTypesNulsAndImpossibleDates) {
  std::string out(8, '#');
  EXPECT_EQ(EncodeField(C("REF", 6), Value(1), out.data()).code(), Status::Code::kTypeMismatch);
  // The length 3 is needed: without it the string would end at the NUL and hold a plain "A". The
  // date below is refused because 2023 is no leap year. The shared buffer is checked once at the
  // end, since none of the three refusals may write to it.
  EXPECT_EQ(EncodeField(C("REF", 6), Value(std::string("A\0B", 3)), out.data()).code(),
            Status::Code::kInvalidArgument);
  EXPECT_EQ(EncodeField(D("DT"), Value(Date(20230229)), out.data()).code(),
            Status::Code::kInvalidArgument);
  EXPECT_EQ(out, "########");
}

// Reading accepts more spellings than writing produces. Trailing blanks and NULs fall away from
// text, zeros and blanks both mean an empty date, and logicals may be lower case or Y and N. A '?'
// is a blank logical, not false.
TEST(DecodeField, LenientForms) {
  struct Case {
    FieldDef f;
    std::string bytes;
    Value want;
  } cases[] = {
      {C("REF", 6), "AB  \0\0", Value("AB")},
      {D("DT"), "00000000", Value(Date(0))},
      {D("DT"), "        ", Value(Date(0))},
      {D("DT"), "20000229", Value(Date(20000229))},
      {L("OK"), "t", Value(true)},
      {L("OK"), "Y", Value(true)},
      {L("OK"), "n", Value(false)},
      {L("OK"), "?", Value::Blank(Value::Type::kLogical)},
      {L("OK"), " ", Value::Blank(Value::Type::kLogical)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.f.name + " from \"" + c.bytes + "\"");
    Value v;
    ASSERT_TRUE(DecodeField(c.f, c.bytes, &v).ok());
    EXPECT_EQ(v, c.want);
  }
  Value v;
  // Month 13 is an error of the stored data and gives kCorruption, where writing an impossible
  // date gives kInvalidArgument.
  EXPECT_EQ(DecodeField(D("DT"), "20241345", &v).code(), Status::Code::kCorruption);
  EXPECT_EQ(DecodeField(N("Q", 4, 0), "12x4", &v).code(), Status::Code::kCorruption);
}

// A memo pointer is a block number in ten characters, and block 0 means no memo: it is written as
// blanks, and both blanks and a written 0 read back as 0. 9999999999 is all digits but above
// 4294967295, the most a uint32_t holds, so it is refused.
TEST(MemoPointer, WrittenRightAlignedReadInAnyPadding) {
  char out[10];
  EncodeMemoPointer(1, out);
  EXPECT_EQ(std::string(out, 10), "         1");
  EncodeMemoPointer(0, out);
  EXPECT_EQ(std::string(out, 10), "          ");
  struct Case {
    std::string bytes;
    bool ok;
    uint32_t block;
  } cases[] = {{"         1", true, 1}, {"0000000001", true, 1}, {"1         ", true, 1},
               {"          ", true, 0}, {"         0", true, 0}, {"   12x    ", false, 0},
               {"9999999999", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Starting from 99 shows that blanks really set the block to 0.
    uint32_t b = 99;
    EXPECT_EQ(DecodeMemoPointer(c.bytes, &b), c.ok);
    if (c.ok) {
      EXPECT_EQ(b, c.block);
    }
  }
}

// An eleven-letter name, a leading digit and a hyphen are refused. Character widths of 0 and 255
// and a numeric width of 20 fall outside the limits. Decimals must leave room for the point and a
// digit before it: width 4 takes 2 decimals (9.99) but not 3. A date must have its full width, so
// 6 is refused.
TEST(ValidateFieldDef, NamesTypesAndWidths) {
  struct Case {
    FieldDef f;
    bool ok;
  } cases[] = {
      {C("REF", 6), true},          {C("1REF", 6), false},  {C("REF-X", 6), false},
      {C("ABCDEFGHIJK", 6), false}, {C("REF", 0), false},   {C("REF", 255), false},
      {N("P", 19, 2), true},        {N("P", 20, 0), false}, {N("P", 4, 3), false},
      {N("P", 4, 2), true},         {D("DT"), true},        {{"DT", FieldType::kDate, 6, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.f.name + " " + std::to_string(c.f.width) + "." + std::to_string(c.f.decimals));
    EXPECT_EQ(ValidateFieldDef(c.f).ok(), c.ok);
  }
}

}  // namespace
}  // namespace vm::engine

// The wildcard matcher: every worked case, as one table per routine.
#include "reports/matcher.h"

#include <gtest/gtest.h>

namespace vm {
namespace {

TEST(Match, WorkedCases) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      // A fixed beginning.
      {"AB*", "AB", true},
      {"AB*", "AB1", true},
      {"AB*", "A", false},
      {"AB*", "XAB", false},
      // A fixed end.
      {"*01", "01", true},
      {"*01", "A01", true},
      {"*01", "1", false},
      // No "*": the lengths must agree; case is ignored.
      {"A?", "A", false},
      {"A?", "AB", true},
      {"A?", "ABC", false},
      {"a?", "AB", true},
      {"SMITH", "smith", true},
      {"SMITH", "SMITHS", false},
      {"\x81*",
       "\x9A"
       "BER",
       true},  // code page 437 letters too
      {"\x85*", "A", false},
      // Empty patterns and texts.
      {"", "", true},
      {"", "ANY", true},
      {"*", "", true},
      {"*", "ANY", true},
      {"**", "", false},
      {"**", "X", true},
      {"A*", "", false},
      {"?", "", false},
      // Middle segments at their leftmost fit.
      {"*B*", "ABC", true},
      {"*B*", "AC", false},
      {"A*C*D", "ABCD", true},
      {"A*C*D", "ABD", false},
      {"J*S", "JS", true},
      {"J*S", "JONES", true},
      {"J*S", "J", false},
      // Two "*" together.
      {"A**C", "ABC", true},
      {"A**", "A", true},
      // "?" beyond either end of the text is not compared.
      {"A?*", "A", true},
      {"A*C?", "ABC", true},
      {"*?A", "A", true},
      // A single segment after a leading "*" is tried only at the end.
      {"*C?", "ABC", false},
      {"*A?", "A", false},
      // The last segment may overlap what came before the "*".
      {"A*AA", "AA", true},
      {"AB*BC", "ABC", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("pattern '") + c.pattern + "', text '" + c.text + "'");
    // MATCH answers true when the text does not match.
    EXPECT_EQ(reports::MATCH(c.text, c.pattern), !c.matches);
  }
}

TEST(Match, SubMatchTestsOnePieceAtOnePosition) {
  struct Case {
    const char* segment;
    int position;
    const char* text;
    bool fits;
  };
  const Case cases[] = {
      {"BC", 2, "ABC", true},  {"BC", 1, "ABC", false}, {"", 9, "ABC", true},
      {"?C", 2, "ABC", true},  {"C?", 3, "ABC", true},  {"?A", 0, "A", true},
      {"CD", 3, "ABC", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.segment) + " at " + std::to_string(c.position));
    EXPECT_EQ(reports::SUB_MATCH(c.segment, c.position, c.text), !c.fits);
  }
}

TEST(Match, FixedBeginningAndEndOfScan) {
  struct SetCase {
    const char* pattern;
    const char* beginning;
  };
  const SetCase sets[] = {{"SM*", "SM"},  {"J?NES", "J"}, {"*01", ""},
                          {"ABC", "ABC"}, {"ab?", "ab"},  {"", ""}};
  for (const SetCase& c : sets) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(reports::MAT_SET(c.pattern), c.beginning);
  }
  struct CmpCase {
    const char* text;
    const char* pattern;
    bool past;
  };
  const CmpCase cmps[] = {
      {"SN1", "SM*", true}, {"SM9", "SM*", false}, {"A", "*01", false},
      {"S", "SM*", false},  {"SL", "SM*", false},  {"sm", "SM*", true},  // no change of case
      {"T", "SM*", true},
  };
  for (const CmpCase& c : cmps) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.pattern);
    EXPECT_EQ(reports::MAT_CMP(c.text, c.pattern), c.past);
  }
}

}  // namespace
}  // namespace vm

// Key expressions: the keys of the program's indexes, the grammar's corners,
// and the errors a bad text gives.
#include "engine/expression.h"

#include <gtest/gtest.h>

#include <cstring>

#include "test_util.h"

namespace vm::engine {
namespace {

using testing::StockFields;

// A STOCK record with the given field bytes (others blank).
std::string StockRecord(const std::string& code, const std::string& ref, const std::string& pricep,
                        const std::string& prices) {
  // Offsets: flag 0, CODE 1(5), DESC 6(30), INFO 36(10), REF 46(6), PRICEP 52(8), PRICES 60(8)...
  std::string r(1 + 5 + 30 + 10 + 6 + 8 + 8 + 6 + 6, ' ');
  r.replace(1, code.size(), code);
  r.replace(46, ref.size(), ref);
  r.replace(52, pricep.size(), pricep);
  r.replace(60, prices.size(), prices);
  return r;
}

TEST(Expression, KeysOfTheProgramsIndexes) {
  struct Case {
    std::string expr;
    std::string record;
    std::string key;
  } cases[] = {
      {"LEFT(CODE+SPACE(5),5)", StockRecord("AB", "", "", ""), "AB   "},
      {"STR(PRICES-PRICEP,8,2)", StockRecord("A", "", "   20.00", "   12.50"), "   -7.50"},
      {"STR(PRICES-PRICEP,8,2)", StockRecord("A", "", "        ", "    2.50"), "    2.50"},
      {"STR(PRICES-PRICEP,8,2)", StockRecord("A", "", "    0.00", "99999.99"), "99999.99"},
      {"STR(PRICES-PRICEP,8,2)", StockRecord("A", "", "99999.99", "    0.00"), "********"},
      {"LEFT(REF+SPACE(6),6)+LEFT(CODE+SPACE(5),5)", StockRecord("A0001", "S1", "", ""),
       "S1    A0001"},
      {"left(ref + space(6), 6)", StockRecord("", "XYZ", "", ""), "XYZ   "},
      {"REF-CODE", StockRecord("AB", "S1", "", ""), "S1AB       "},  // blanks moved to the end
      {"'<'+CODE+\">\"", StockRecord("AB", "", "", ""), "<AB   >"},
      {"LEFT(CODE,2)", StockRecord("ABCDE", "", "", ""), "AB"},
      {"STR(QTYIS)", StockRecord("", "", "", ""), "         0"},
      {"STR(-(PRICEP+1.5),6,1)", StockRecord("", "", "    2.00", ""), "  -3.5"},
      {"(SPACE(2))+LEFT(CODE,1)", StockRecord("Q", "", "", ""), "  Q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    auto e = Expression::Compile(c.expr, StockFields());
    ASSERT_TRUE(e.ok()) << e.status().ToString();
    EXPECT_EQ(e->key_length(), static_cast<int>(c.key.size()));
    EXPECT_EQ(e->Evaluate(c.record), c.key);
  }
}

TEST(Expression, ReportsTheFieldsItReads) {
  auto e = Expression::Parse("LEFT(REF+SPACE(6),6)+LEFT(code+SPACE(5),5)+REF");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->fields_read(), (std::vector<std::string>{"REF", "CODE"}));
  auto s = Expression::Parse("STR(PRICES-PRICEP,8,2)");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->fields_read(), (std::vector<std::string>{"PRICES", "PRICEP"}));
}

TEST(Expression, DatesAndLogicalsAreText) {
  auto e = Expression::Compile("ORDNO+DTOSX", {testing::C("ORDNO", 8)});
  EXPECT_FALSE(e.ok());
  auto d = Expression::Compile("ORDDATE+ORDSTATUS", testing::OrheadFields());
  ASSERT_TRUE(d.ok()) << d.status().ToString();
  std::string rec(40, ' ');
  rec.replace(15, 8, "20240315");
  rec[23] = 't';
  EXPECT_EQ(d->Evaluate(rec), "20240315T");
  rec.replace(15, 8, "00000000");  // another writer's empty date reads as blanks
  rec[23] = ' ';
  EXPECT_EQ(d->Evaluate(rec), "        F");
}

TEST(Expression, BadTextsAreErrorsWithTheirPlace) {
  struct Case {
    std::string expr;
    std::string message_part;
  } cases[] = {
      {"LEFT(CODE+SPACE(5),5", "')' expected"},
      {"LEFT(CODE+SPACE(5))", "',' expected"},
      {"CODE+", "a term expected"},
      {"CODE PRICES", "unexpected text"},
      {"UPPERX(CODE)", "unknown function"},
      {"NOSUCH", "no field NOSUCH"},
      {"INFO", "memo field"},
      {"CODE+PRICEP", "type mismatch"},
      {"STR(CODE,8,2)", "type mismatch"},
      {"LEFT(PRICEP,3)", "type mismatch"},
      {"PRICES-PRICEP", "a key must be text"},
      {"SPACE(0)", "key of 0"},
      {"SPACE(251)", "SPACE too long"},
      {"STR(PRICEP,8,8)", "decimals"},
      {"'open", "unterminated"},
      {"CODE # 1", "unexpected"},
      {std::string(100, '(') + "CODE" + std::string(100, ')'), "nested too deeply"},
      {std::string(300, 'A'), "longer than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr.substr(0, 40));
    auto e = Expression::Compile(c.expr, StockFields());
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.status().code(), Status::Code::kInvalidArgument);
    EXPECT_NE(e.status().message().find(c.message_part), std::string::npos) << e.status().message();
  }
}

}  // namespace
}  // namespace vm::engine

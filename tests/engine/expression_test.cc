// Key expressions: the keys of the program's indexes, the grammar's corners,
// and the errors a bad text gives.
#include "engine/expression.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <random>

#include "test_util.h"

namespace vm::engine {
namespace {

using testing::StockFields;

// A STOCK record with the given field bytes (others blank).
std::string StockRecord(const std::string& code, const std::string& ref, const std::string& pricep,
                        const std::string& prices) {
  // Offsets: flag 0, CODE 1(5), DESC 6(30), INFO 36(10), REF 46(6), PRICEP 52(8), PRICES 60(8)...
  std::string r(1 + 5 + 30 + 10 + 6 + 8 + 8 + 6 + 6, ' ');
  // Equal lengths are taken out and put in, so the record stays 80 bytes long and the later
  // offsets hold. A text longer than its field would run into the next field.
  r.replace(1, code.size(), code);
  r.replace(46, ref.size(), ref);
  r.replace(52, pricep.size(), pricep);
  r.replace(60, prices.size(), prices);
  return r;
}

// In the STR cases 12.50 - 20.00 gives "-7.50", padded on the left to 8, and a blank PRICEP counts
// as 0, so 2.50 stays 2.50. 0.00 - 99999.99 needs 9 characters and turns into 8 stars, so a value
// that does not fit still keeps the key's length. REF-CODE joins "S1" and "AB" and puts their 4 +
// 3 blanks behind them, 11 bytes in all.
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
    // The length is fixed by compiling, before a record is seen, and must agree with the bytes
    // evaluated, also for blank fields and stars.
    EXPECT_EQ(e->key_length(), static_cast<int>(c.key.size()));
    EXPECT_EQ(e->Evaluate(c.record), c.key);
  }
}

// Parse takes no field list, so names are reported as the text gives them: in upper case, in the
// order of first use and without repeats. REF stands twice in the first text and comes back once,
// before CODE.
TEST(Expression, ReportsTheFieldsItReads) {
  auto e = Expression::Parse("LEFT(REF+SPACE(6),6)+LEFT(code+SPACE(5),5)+REF");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->fields_read(), (std::vector<std::string>{"REF", "CODE"}));
  auto s = Expression::Parse("STR(PRICES-PRICEP,8,2)");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->fields_read(), (std::vector<std::string>{"PRICES", "PRICEP"}));
}

TEST(Expression, DatesAndLogicalsAreText) {
  // The text is well formed, but DTOSX is not in the list handed to Compile, so the name cannot be
  // resolved and compiling has to fail.
  auto e = Expression::Compile("ORDNO+DTOSX", {testing::C("ORDNO", 8)});
  EXPECT_FALSE(e.ok());
  auto d = Expression::Compile("ORDDATE+ORDSTATUS", testing::OrheadFields());
  ASSERT_TRUE(d.ok()) << d.status().ToString();
  // The date lies in bytes 15 to 22 and the logical in byte 23, which makes a key of 8 + 1 bytes.
  // A lower-case t comes out as T and a blank logical as F.
  std::string rec(40, ' ');
  rec.replace(15, 8, "20240315");
  rec[23] = 't';
  EXPECT_EQ(d->Evaluate(rec), "20240315T");
  rec.replace(15, 8, "00000000");  // another writer's empty date reads as blanks
  rec[23] = ' ';
  EXPECT_EQ(d->Evaluate(rec), "        F");
}

// Errors of grammar, names and types come out of the same call with the same code, so the message
// is what tells them apart. It is searched for a part, which leaves the wording around it free to
// change.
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
    // The trace is cut to 40 characters because two of the texts are 204 and 300 characters long.
    SCOPED_TRACE(c.expr.substr(0, 40));
    auto e = Expression::Compile(c.expr, StockFields());
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.status().code(), Status::Code::kInvalidArgument);
    EXPECT_NE(e.status().message().find(c.message_part), std::string::npos) << e.status().message();
  }
}

}  // namespace
}  // namespace vm::engine

namespace vm::engine {
namespace {

// The plan of an expression gives the bytes the tree gives, record by record:
// the program's key expressions and other planned forms, over numeric field
// texts of every kind a table can hold (other writers' too: more decimals
// than declared, signs, stars, blanks, NUL padding, text that is no number).
TEST(Expression, PlanGivesTheTreesBytes) {
  const std::vector<FieldDef> fields = {
      testing::C("CODE", 5),  testing::C("REF", 6), testing::N("A", 8, 2), testing::N("B", 8, 2),
      testing::N("W", 19, 0), testing::D("DAY"),    testing::L("OK")};
  // Offsets: flag 0, CODE 1, REF 6, A 12, B 20, W 28, DAY 47, OK 55; length 56.
  struct Planned {
    // The forms marked as not planned run through the same comparison: Evaluate must give the
    // tree's bytes for them too.
    const char* expr;
    bool planned;
  } exprs[] = {
      {"LEFT(CODE+SPACE(5),5)", true},
      {"STR(B-A,8,2)", true},
      {"LEFT(REF+SPACE(6),6)+LEFT(CODE+SPACE(5),5)", true},
      {"STR(A)", true},
      {"STR(A+B+1.25,9,2)", true},
      {"STR(-(A-0.5),7,1)", true},
      {"STR(W,19)", true},
      {"STR(W+A,20,3)", true},
      {"LEFT(STR(A,8,2),4)+CODE", true},
      {"LEFT(STR(A,24,2),4)", true},
      {"CODE+LEFT(STR(W+A,24),3)", true},
      {"DAY+OK+'x'", true},
      {"LEFT(REF,3)+SPACE(2)", true},
      {"REF-CODE", false},
      {"LEFT(DAY,4)", false},
      {"STR(A,30,20)", false},
      {"STR(A+0.125,8,2)", false},
  };
  const char* numbers[] = {"",
                           "0",
                           "-0",
                           "5",
                           "-5",
                           "12.5",
                           "0.10",
                           "-0.01",
                           "99999.99",
                           "-9999.99",
                           "1.005",
                           "1.050",
                           ".5",
                           "5.",
                           "-.25",
                           "+3",
                           "1e3",
                           "1-2",
                           "-",
                           ".",
                           "***",
                           "*1",
                           "1 2",
                           "0000012",
                           "12.34567",
                           "123456789012.5",
                           "9999999999999",
                           "99999999999999",
                           "-0.000"};
  std::mt19937 rng(3);
  // Lays a number text at the left or right edge of a field and pads with blanks or, one time in
  // five, with NUL bytes. "123456789012.5" stays whole in the 19 bytes of W but is cut to
  // "12345678" in A and B.
  auto field_text = [&](int width) {
    std::string t = numbers[rng() % std::size(numbers)];
    // Cutting must come first: width - t.size() below is unsigned and would wrap round to a huge
    // offset for a text longer than the field.
    if (t.size() > static_cast<size_t>(width)) t.resize(width);
    std::string f(width, rng() % 5 == 0 ? '\0' : ' ');
    const size_t at = rng() % 2 ? width - t.size() : 0;  // right-aligned or not
    f.replace(at, t.size(), t);
    return f;
  };
  for (const Planned& p : exprs) {
    SCOPED_TRACE(p.expr);
    auto e = Expression::Compile(p.expr, fields);
    ASSERT_TRUE(e.ok()) << e.status().ToString();
    EXPECT_EQ(e->planned(), p.planned);
    for (int i = 0; i < 3000; ++i) {
      std::string rec(56, ' ');
      // The text is exactly 5 bytes, so the record keeps its 56. REF is not set and stays blank in
      // these records.
      rec.replace(1, 5, std::string("AB") + static_cast<char>('A' + rng() % 26) + "  ");
      rec.replace(12, 8, field_text(8));
      rec.replace(20, 8, field_text(8));
      rec.replace(28, 19, field_text(19));
      rec.replace(47, 8, rng() % 3 ? "20261222" : "00000000");
      // The index runs from 0 to 4, so the literal's closing NUL is not drawn.
      rec[55] = "TFYN?"[rng() % 5];
      std::string tree, plan;
      // The tree's result is the reference; Evaluate and EvaluateInto are both measured against it
      // on the same record.
      e->EvaluateTree(rec, &tree);
      e->Evaluate(rec, &plan);
      ASSERT_EQ(plan, tree) << "record [" << rec << "]";
      // EvaluateInto gets a bare pointer without a size, so the buffer must hold key_length()
      // bytes before the call.
      std::string into(e->key_length(), '\0');
      e->EvaluateInto(rec, into.data());
      ASSERT_EQ(into, tree);
    }
  }
}

}  // namespace
}  // namespace vm::engine

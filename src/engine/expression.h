// Expression: a key expression, parsed from its text and evaluated against
// records to give index keys.
//
// Grammar (names and function names in any case, blanks between tokens ignored):
//   expr    := term { ('+' | '-') term }
//   term    := FIELD | "text" | 'text' | number | '(' expr ')'
//            | LEFT '(' expr ',' number ')' | SPACE '(' number ')'
//            | STR '(' expr [ ',' number [ ',' number ] ] ')'
// Types: C, D (as YYYYMMDD) and L (T/F) fields are text of their full width,
// blanks included; N fields are numbers (blank = 0); M fields cannot be used.
// text + text joins; text - text joins with the first text's trailing blanks
// moved to the end; number +/- number computes. LEFT(x,n) is the first n
// characters of x (all of x when shorter); SPACE(n) n blanks; STR(x,w,d) x
// right-aligned in w characters (default 10) with d decimals (default 0),
// rounded, and w '*' when it does not fit.
//
// Guarantees: once bound to a table's fields, an expression always gives a
// key of exactly key_length() bytes; parsing and binding report every
// problem as kInvalidArgument with the offending text, never a crash; the
// depth of nesting and the length of the text are bounded.
//
// Extraction. Bind also compiles the forms tables use into a plan of byte
// segments: a C field is a copy of its bytes, a literal or SPACE a constant,
// LEFT a cut, and STR of a sum of N fields and numbers is computed on the
// fields' digits in integer arithmetic and formatted from them. The plan gives
// the same bytes as the general evaluation of the tree (which works through
// doubles); where it could not be sure to (a text '-', a value with more
// decimals than STR shows or too many digits for exact doubles) it evaluates
// the tree instead, for that expression or that record.
//
// Example: "STR(PRICES-PRICEP,8,2)" on PRICES 12.50, PRICEP 20.00 gives "   -7.50";
// "LEFT(REF+SPACE(6),6)" on REF "AB" gives "AB    ".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/field.h"
#include "engine/status.h"

namespace vm::engine {

class Expression {
 public:
  static constexpr size_t kMaxTextLength = 255;
  static constexpr int kMaxKeyLength = 250;

  // Syntax only: the fields are not yet known.
  static Result<Expression> Parse(std::string_view text);
  // Parse, then Bind.
  static Result<Expression> Compile(std::string_view text, const std::vector<FieldDef>& fields);

  Expression(Expression&&) noexcept;
  Expression& operator=(Expression&&) noexcept;
  ~Expression();

  const std::string& text() const { return text_; }
  // Upper-case names of the fields the expression reads, each once, in order of appearance.
  const std::vector<std::string>& fields_read() const { return fields_read_; }

  // Resolves field names against a table's fields (with their offsets in a
  // record, the deleted flag being byte 0) and checks types. The result must
  // be text of a length known from the expression, at most kMaxKeyLength.
  Status Bind(const std::vector<FieldDef>& fields);
  bool bound() const { return key_length_ > 0; }
  int key_length() const { return key_length_; }

  // REQUIRES: bound(). The key of a record (code page 437 bytes, deleted flag first).
  void Evaluate(std::string_view record, std::string* key) const;
  // The same into key_length() bytes at `out`.
  void EvaluateInto(std::string_view record, char* out) const;
  // The key by the general evaluation of the tree, never by the plan (for
  // tests that compare the two).
  void EvaluateTree(std::string_view record, std::string* key) const;
  // Bind found a plan for this expression.
  bool planned() const { return plan_ != nullptr; }
  std::string Evaluate(std::string_view record) const {
    std::string k;
    Evaluate(record, &k);
    return k;
  }

  struct Node;
  struct Plan;

 private:
  Expression() = default;
  std::string text_;
  std::vector<std::string> fields_read_;
  std::unique_ptr<Node> root_;
  std::unique_ptr<Plan> plan_;
  int key_length_ = 0;
};

}  // namespace vm::engine

// Key expressions: a recursive-descent parser into a small tree, a binding
// pass that resolves fields and checks types, and an evaluator that appends
// into one string (no allocation per node).
#include "engine/expression.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/value.h"

namespace vm::engine {

// Turns the text of a key expression into a fixed-length key for each record. Parser builds a tree
// of nodes from the text; BindNode then fills in record offsets, types and exact text lengths; and
// Bind tries to flatten the bound tree into a Plan of byte segments. Evaluation runs the plan if
// there is one and walks the tree when there is none or when a value does not fit the plan's
// integer arithmetic, so both paths must give the same bytes. Bind must succeed before a key is
// evaluated, since offsets and key_length_ are set there.
struct Expression::Node {
  enum class Kind { kField, kText, kNumber, kNegate, kPlus, kMinus, kLeft, kSpace, kStr };
  Kind kind;
  std::string text;   // field name or text literal
  double number = 0;  // number literal
  int n = 0, d = 0;   // LEFT n, SPACE n, STR width and decimals
  std::unique_ptr<Node> a, b;
  size_t pos = 0;  // where in the text, for messages
  // Filled by Bind.
  bool is_text = false;
  int length = 0;  // text nodes: the exact length of their value
  // A field's place in the record, where byte 0 comes before the first field.
  int offset = 0, width = 0;
  FieldType field_type = FieldType::kCharacter;
};

namespace {

using Node = Expression::Node;
using Kind = Node::Kind;

// Bounds the parser's recursion. A parenthesis costs two levels (ParseExpr and ParseTerm) and a
// unary minus one, so a name inside 31 parentheses still parses and inside 32 does not. A chain
// such as A+B+C stays at one level here but deepens the tree to the left; the text length limit in
// Parse bounds that.
constexpr int kMaxDepth = 64;

// The one piece of moving state is p_, the next unread character; each Parse method leaves it just
// after what it consumed, and Error reports it as a position counted from 1. t_ is only a view, so
// the text must outlive the parser, while nodes keep their own copies of names and literals.
class Parser {
 public:
  explicit Parser(std::string_view text) : t_(text) {}

  Result<std::unique_ptr<Node>> ParseAll() {
    auto e = ParseExpr(0);
    if (!e.ok()) return e;
    SkipBlanks();
    // A complete expression may be followed by blanks only: "A B" stops here, at position 3.
    if (p_ != t_.size()) return Error("unexpected text");
    return e;
  }

 private:
  Status Error(const std::string& what) const {
    return Status::InvalidArgument("expression error: " + what + " at position " +
                                   std::to_string(p_ + 1) + " of \"" + std::string(t_) + "\"");
  }
  void SkipBlanks() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t')) ++p_;
  }
  // Blanks are skipped even when c is not there, so a failed Take may move p_, but only over
  // blanks.
  bool Take(char c) {
    SkipBlanks();
    if (p_ < t_.size() && t_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }
  static std::unique_ptr<Node> Make(Kind k, size_t pos) {
    auto n = std::make_unique<Node>();
    n->kind = k;
    n->pos = pos;
    return n;
  }

  // '+' and '-' have the same rank and group from the left: A-B+C becomes (A-B)+C, with acc
  // holding the tree so far. The grouping matters for text too, because a text '-' moves trailing
  // blanks.
  Result<std::unique_ptr<Node>> ParseExpr(int depth) {
    if (depth > kMaxDepth) return Error("expression nested too deeply");
    auto left = ParseTerm(depth + 1);
    if (!left.ok()) return left;
    std::unique_ptr<Node> acc = std::move(*left);
    while (true) {
      SkipBlanks();
      // Taken after the blanks, so that the node's position is that of the operator itself.
      size_t at = p_;
      Kind k;
      if (Take('+')) {
        k = Kind::kPlus;
      } else if (Take('-')) {
        k = Kind::kMinus;
      } else {
        break;
      }
      auto right = ParseTerm(depth + 1);
      if (!right.ok()) return right;
      auto n = Make(k, at);
      n->a = std::move(acc);
      n->b = std::move(*right);
      acc = std::move(n);
    }
    return acc;
  }

  Result<int> ParseInteger() {
    SkipBlanks();
    size_t start = p_;
    int64_t v = 0;
    while (p_ < t_.size() && std::isdigit(static_cast<unsigned char>(t_[p_]))) {
      v = v * 10 + (t_[p_++] - '0');
      // Tested after each digit, so v never exceeds 1000009 and neither the multiplication nor the
      // cast to int can overflow. 100000 itself is accepted.
      if (v > 100000) return Error("number too large");
    }
    // Also reached for a sign: LEFT(A,-1) fails here, as counts and widths are digits only.
    if (p_ == start) return Error("a whole number expected");
    return static_cast<int>(v);
  }

  Result<std::unique_ptr<Node>> ParseTerm(int depth) {
    if (depth > kMaxDepth) return Error("expression nested too deeply");
    SkipBlanks();
    if (p_ >= t_.size()) return Error("a term expected");
    size_t at = p_;
    char c = t_[p_];
    if (c == '(') {
      ++p_;
      auto e = ParseExpr(depth + 1);
      if (!e.ok()) return e;
      if (!Take(')')) return Error("')' expected");
      // Parentheses leave no node behind; the shape of the tree keeps the grouping.
      return e;
    }
    if (c == '-') {
      ++p_;
      // The minus applies to one term only, so -A+B is (-A)+B.
      auto e = ParseTerm(depth + 1);
      if (!e.ok()) return e;
      auto n = Make(Kind::kNegate, at);
      n->a = std::move(*e);
      return n;
    }
    if (c == '"' || c == '\'') {
      // The text ends at the next quote of the same kind, with no escapes; the other kind may
      // stand inside, as in "it's". Two quotes in a row give an empty text.
      size_t end = t_.find(c, p_ + 1);
      if (end == std::string_view::npos) return Error("unterminated text");
      auto n = Make(Kind::kText, at);
      n->text = std::string(t_.substr(p_ + 1, end - p_ - 1));
      p_ = end + 1;
      return n;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') return ParseNumberTerm(at);
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') return ParseName(depth, at);
    return Error(std::string("unexpected character '") + c + "'");
  }

  // Digits with at most one '.' among them.
  Result<std::unique_ptr<Node>> ParseNumberTerm(size_t at) {
    size_t start = p_;
    while (p_ < t_.size() && std::isdigit(static_cast<unsigned char>(t_[p_]))) ++p_;
    if (p_ < t_.size() && t_[p_] == '.') {
      ++p_;
      while (p_ < t_.size() && std::isdigit(static_cast<unsigned char>(t_[p_]))) ++p_;
    }
    std::optional<double> v;
    if (!ParseNumber(t_.substr(start, p_ - start), &v) || !v) return Error("bad number");
    auto n = Make(Kind::kNumber, at);
    n->number = *v;
    return n;
  }

  // A field's name, or a function's followed by its arguments.
  Result<std::unique_ptr<Node>> ParseName(int depth, size_t at) {
    size_t start = p_;
    while (p_ < t_.size() && (std::isalnum(static_cast<unsigned char>(t_[p_])) || t_[p_] == '_')) {
      ++p_;
    }
    // Names are kept in upper case, which is what BindNode compares with the upper-cased field
    // names.
    std::string name = AsciiUpper(t_.substr(start, p_ - start));
    // The parenthesis alone decides between function and field: LEFT without one is a field named
    // LEFT. Blanks may stand before it.
    if (!Take('(')) {
      auto n = Make(Kind::kField, at);
      n->text = std::move(name);
      return n;
    }
    if (name == "LEFT") return ParseLeft(depth, at);
    if (name == "SPACE") return ParseSpace(at);
    if (name == "STR") return ParseStr(depth, at);
    // Back to the name, so that the message points at it and not past the parenthesis.
    p_ = start;
    return Error("unknown function " + name);
  }

  // LEFT(expr, n), after its '('.
  Result<std::unique_ptr<Node>> ParseLeft(int depth, size_t at) {
    auto x = ParseExpr(depth + 1);
    if (!x.ok()) return x;
    if (!Take(',')) return Error("',' expected in LEFT");
    // A literal, not an expression: the length of the key must be known when binding, before there
    // is a record.
    auto len = ParseInteger();
    if (!len.ok()) return len.status();
    if (!Take(')')) return Error("')' expected after LEFT");
    auto n = Make(Kind::kLeft, at);
    n->a = std::move(*x);
    n->n = *len;
    return n;
  }

  // SPACE(n), after its '('.
  Result<std::unique_ptr<Node>> ParseSpace(size_t at) {
    auto len = ParseInteger();
    if (!len.ok()) return len.status();
    if (!Take(')')) return Error("')' expected after SPACE");
    auto n = Make(Kind::kSpace, at);
    n->n = *len;
    return n;
  }

  // STR(expr[, width[, decimals]]), after its '('.
  Result<std::unique_ptr<Node>> ParseStr(int depth, size_t at) {
    auto x = ParseExpr(depth + 1);
    if (!x.ok()) return x;
    auto n = Make(Kind::kStr, at);
    n->a = std::move(*x);
    // The width and decimals used when the arguments are left out. Their ranges are checked in
    // BindNode, not here.
    n->n = 10;
    n->d = 0;
    if (Take(',')) {
      auto w = ParseInteger();
      if (!w.ok()) return w.status();
      n->n = *w;
      if (Take(',')) {
        auto d = ParseInteger();
        if (!d.ok()) return d.status();
        n->d = *d;
      }
    }
    if (!Take(')')) return Error("')' expected after STR");
    return n;
  }

  std::string_view t_;
  size_t p_ = 0;
};

// Lists each field name once, in order of first appearance: A+B+A gives A, B. It needs no binding,
// so the names may not exist in any table.
void CollectFields(const Node* n, std::vector<std::string>* out) {
  if (n == nullptr) return;
  if (n->kind == Kind::kField) {
    for (const std::string& s : *out) {
      if (s == n->text) return;
    }
    out->push_back(n->text);
  }
  CollectFields(n->a.get(), out);
  CollectFields(n->b.get(), out);
}

// Binds the operands first, because a node's type and length are worked out from theirs. Messages
// use the position stored in the node, as the parser is gone by now.
Status BindNode(Node* n, const std::vector<FieldDef>& fields, const std::string& text) {
  auto error = [&](const std::string& what) {
    return Status::InvalidArgument("expression error: " + what + " at position " +
                                   std::to_string(n->pos + 1) + " of \"" + text + "\"");
  };
  if (n->a) VM_RETURN_IF_ERROR(BindNode(n->a.get(), fields, text));
  if (n->b) VM_RETURN_IF_ERROR(BindNode(n->b.get(), fields, text));
  switch (n->kind) {
    case Kind::kField: {
      // Fields lie one after another from byte 1, so `fields` must be in record order: after a
      // first field of width 5, the second starts at 1 + 5 = 6. If a name occurs twice, the first
      // one is taken.
      int offset = 1;
      const FieldDef* f = nullptr;
      for (const FieldDef& fd : fields) {
        if (AsciiUpper(fd.name) == n->text) {
          f = &fd;
          break;
        }
        offset += fd.width;
      }
      if (f == nullptr) return error("no field " + n->text);
      if (f->type == FieldType::kMemo) return error("memo field " + n->text + " in a key");
      n->offset = offset;
      n->width = f->width;
      n->field_type = f->type;
      n->is_text = f->type != FieldType::kNumeric;
      // Numbers have no text length; they become text only through STR.
      n->length = n->is_text ? f->width : 0;
      return Status::OK();
    }
    case Kind::kText:
      n->is_text = true;
      n->length = static_cast<int>(n->text.size());
      return Status::OK();
    case Kind::kNumber:
      n->is_text = false;
      return Status::OK();
    case Kind::kNegate:
      if (n->a->is_text) return error("type mismatch: '-' before text");
      n->is_text = false;
      return Status::OK();
    case Kind::kPlus:
    case Kind::kMinus:
      if (n->a->is_text != n->b->is_text) return error("type mismatch: text and number");
      n->is_text = n->a->is_text;
      // The same for '-' as for '+': the blanks that '-' takes from the left text come back at the
      // end.
      n->length = n->is_text ? n->a->length + n->b->length : 0;
      // Checked at every sum, since a LEFT further up could hide a long text from the key length
      // check in Bind.
      if (n->length > 4096) return error("text too long");
      return Status::OK();
    case Kind::kLeft:
      if (!n->a->is_text) return error("type mismatch: LEFT of a number");
      n->is_text = true;
      // LEFT does not pad: of a 5-byte text, LEFT(x, 8) is 5 bytes long. A count of 0 passes here,
      // but Bind refuses it if it makes the whole key empty.
      n->length = std::min(n->a->length, n->n);
      return Status::OK();
    case Kind::kSpace:
      if (n->n > Expression::kMaxKeyLength) return error("SPACE too long");
      n->is_text = true;
      n->length = n->n;
      return Status::OK();
    case Kind::kStr:
      if (n->a->is_text) return error("type mismatch: STR of text");
      if (n->n < 1 || n->n > Expression::kMaxKeyLength) return error("STR width out of range");
      if (n->d > 30 || n->d >= n->n) return error("STR decimals out of range");
      n->is_text = true;
      n->length = n->n;
      return Status::OK();
  }
  return error("unknown term");
}

// Computes in double. PlanNumber and FieldUnits do the same sums in integers, so a change in how a
// value is read here must be made there as well.
double EvalNumber(const Node* n, std::string_view rec) {
  switch (n->kind) {
    case Kind::kField: {
      std::optional<double> v;
      // A blank or unreadable field counts as 0 and is no error, so every record gets a key.
      if (!ParseNumber(rec.substr(n->offset, n->width), &v) || !v) return 0;
      return *v;
    }
    case Kind::kNumber:
      return n->number;
    case Kind::kNegate:
      return -EvalNumber(n->a.get(), rec);
    case Kind::kPlus:
      return EvalNumber(n->a.get(), rec) + EvalNumber(n->b.get(), rec);
    case Kind::kMinus:
      return EvalNumber(n->a.get(), rec) - EvalNumber(n->b.get(), rec);
    default:
      return 0;
  }
}

// Appends to `out` without clearing it, so the parts of a sum follow each other in one string. A
// case that looks back at its own output must therefore remember where it started.
void EvalText(const Node* n, std::string_view rec, std::string* out) {
  switch (n->kind) {
    case Kind::kField:
      if (n->field_type == FieldType::kLogical) {
        char c = rec[n->offset];
        // Yes and true share one key byte; anything else, a blank included, becomes F.
        out->push_back(c == 'T' || c == 't' || c == 'Y' || c == 'y' ? 'T' : 'F');
      } else if (n->field_type == FieldType::kDate &&
                 rec.substr(n->offset, 8) == std::string_view("00000000")) {
        // A date of all zeros gets the same key as a blank one.
        out->append(8, ' ');
      } else {
        out->append(rec.data() + n->offset, n->width);
      }
      return;
    case Kind::kText:
      out->append(n->text);
      return;
    case Kind::kPlus:
      EvalText(n->a.get(), rec, out);
      EvalText(n->b.get(), rec, out);
      return;
    case Kind::kMinus: {
      // Moves the left text's trailing blanks behind the right text: "AB  " - "C " gives "ABC" and
      // three blanks, one from the right text and two moved. Trimming stops at `start`, so blanks
      // of an earlier part of the key stay where they are.
      size_t start = out->size();
      EvalText(n->a.get(), rec, out);
      size_t end = out->size();
      while (end > start && (*out)[end - 1] == ' ') --end;
      size_t blanks = out->size() - end;
      out->resize(end);
      EvalText(n->b.get(), rec, out);
      out->append(blanks, ' ');
      return;
    }
    case Kind::kLeft: {
      size_t start = out->size();
      EvalText(n->a.get(), rec, out);
      // Counted from `start`, not from the beginning of `out`, which may already hold other parts.
      if (out->size() - start > static_cast<size_t>(n->n)) out->resize(start + n->n);
      return;
    }
    case Kind::kSpace:
      out->append(n->n, ' ');
      return;
    case Kind::kStr: {
      auto s = FormatNumber(EvalNumber(n->a.get(), rec), n->n, n->d);
      if (s) {
        out->append(*s);
      } else {
        // A number that does not fit is shown as stars over the full width, which keeps the key's
        // length.
        out->append(n->n, '*');
      }
      return;
    }
    default:
      return;
  }
}

// ---- The plan: the key as a row of byte segments ----

// STR of a sum of numeric fields and numbers, in units of 10^-decimals.
struct StrPlan {
  // One field of the sum with its final sign: A-(B-C) is stored as +A, -B, +C.
  struct Term {
    int offset, width;
    bool negate;
  };
  std::vector<Term> terms;
  // The literals of the sum, signs applied, in the same units: with 2 decimals, 1.5 is 150.
  int64_t constant = 0;
  int width = 10, decimals = 0;
};

// Segments are written one after another in key order, each giving exactly `length` bytes.
struct Segment {
  enum class Kind { kCopy, kLiteral, kLogical, kDate, kStr };
  Kind kind;
  int offset = 0;     // in the record (kCopy, kLogical, kDate)
  int length = 0;     // bytes this segment gives
  std::string bytes;  // kLiteral
  int str = 0;        // kStr: index into Plan::strs; the first `length` of its width bytes
};

// A value of up to 13 significant digits in units of 10^-13 or coarser sums
// exactly in an int64, and its double (which the tree uses) lies so close to
// it that rounding to the shown decimals gives the same digits.
constexpr int kMaxExactDigits = 13;
// FieldUnits keeps each field below 10^13, so eight of them stay below 8 * 10^13, far inside an
// int64.
constexpr size_t kMaxTerms = 8;

// An int64 holds powers up to 10^18; callers ask for at most kMaxExactDigits.
int64_t Pow10(int n) {
  int64_t p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

// Flattens a numeric tree into signed terms, carrying the sign down to the leaves. It adds to `p`
// as it goes, so after a false return `p` is half filled and must be dropped.
bool PlanNumber(const Node* n, bool negate, StrPlan* p) {
  switch (n->kind) {
    case Kind::kField:
      if (n->field_type != FieldType::kNumeric || p->terms.size() >= kMaxTerms) return false;
      p->terms.push_back({n->offset, n->width, negate});
      return true;
    case Kind::kNumber: {
      // Only a literal that is a whole number of the shown units.
      const double scaled = n->number * static_cast<double>(Pow10(p->decimals));
      // With 2 decimals, 1.25 becomes 125 and divides back to 1.25, so it is taken; 1.255 has no
      // whole number of hundredths that divides back to it and is refused. The size test is
      // written as a negation so that NaN fails it too, and it comes before the cast to int64.
      const double whole = std::nearbyint(scaled);
      if (!(std::fabs(whole) < 1e13) ||
          whole / static_cast<double>(Pow10(p->decimals)) != n->number) {
        return false;
      }
      const int64_t v = static_cast<int64_t>(whole);
      p->constant += negate ? -v : v;
      return true;
    }
    case Kind::kNegate:
      return PlanNumber(n->a.get(), !negate, p);
    case Kind::kPlus:
      return PlanNumber(n->a.get(), negate, p) && PlanNumber(n->b.get(), negate, p);
    case Kind::kMinus:
      return PlanNumber(n->a.get(), negate, p) && PlanNumber(n->b.get(), !negate, p);
    default:
      return false;
  }
}

}  // namespace

// Segments refer to `strs` by index, not by pointer, because the vector may move its elements
// while the plan is being built.
struct Expression::Plan {
  std::vector<Segment> segments;
  std::vector<StrPlan> strs;
};

namespace {

// Appends the segments for a text node, or returns false if the plan could not match EvalText.
// Segments go to `out`, so that LEFT can gather its operand's segments aside and cut them, while
// STR plans go straight into `plan`. After a false return the whole plan is to be dropped.
bool PlanText(const Node* n, Expression::Plan* plan, std::vector<Segment>* out) {
  switch (n->kind) {
    case Kind::kField: {
      Segment s;
      s.offset = n->offset;
      s.length = n->width;
      s.kind = n->field_type == FieldType::kLogical ? Segment::Kind::kLogical
               : n->field_type == FieldType::kDate  ? Segment::Kind::kDate
                                                    : Segment::Kind::kCopy;
      if (n->field_type == FieldType::kNumeric || n->field_type == FieldType::kMemo) return false;
      // EvalText writes a single T or F for a logical field, whatever its width.
      if (s.kind == Segment::Kind::kLogical) s.length = 1;
      out->push_back(std::move(s));
      return true;
    }
    case Kind::kText:
    case Kind::kSpace: {
      Segment s;
      s.kind = Segment::Kind::kLiteral;
      s.bytes = n->kind == Kind::kText ? n->text : std::string(n->n, ' ');
      s.length = static_cast<int>(s.bytes.size());
      out->push_back(std::move(s));
      return true;
    }
    case Kind::kPlus:
      return PlanText(n->a.get(), plan, out) && PlanText(n->b.get(), plan, out);
    case Kind::kLeft: {
      std::vector<Segment> inner;
      if (!PlanText(n->a.get(), plan, &inner)) return false;
      // Hands out the bytes LEFT may keep. With segments of 5 and 4 bytes and LEFT 7, the first
      // stays whole, the second is cut to 2, and any after that are dropped.
      int room = n->n;
      for (Segment& s : inner) {
        if (room <= 0) break;
        if (s.length > room) {
          if (s.kind == Segment::Kind::kDate) return false;  // a cut date: left to the tree
          s.length = room;
          if (s.kind == Segment::Kind::kLiteral) s.bytes.resize(room);
        }
        room -= s.length;
        out->push_back(std::move(s));
      }
      return true;
    }
    case Kind::kStr: {
      StrPlan p;
      p.width = n->n;
      p.decimals = n->d;
      // The decimals test must come first: PlanNumber calls Pow10 with them, and BindNode allows
      // up to 30, which would overflow.
      if (p.decimals > kMaxExactDigits || !PlanNumber(n->a.get(), false, &p)) return false;
      Segment s;
      s.kind = Segment::Kind::kStr;
      s.length = n->n;
      s.str = static_cast<int>(plan->strs.size());
      plan->strs.push_back(std::move(p));
      out->push_back(std::move(s));
      return true;
    }
    default:
      return false;  // a text '-' moves blanks: left to the tree
  }
}

// A numeric field's value in units of 10^-decimals, read as ParseNumber reads
// it (blank, all '*' or not a number: 0). False when it cannot be exact: more
// decimals than shown (other than zeros) or too many digits.
bool FieldUnits(std::string_view bytes, int decimals, int64_t* units) {
  const char* p = bytes.data();
  const char* e = p + bytes.size();
  *units = 0;
  while (p < e && (*p == ' ' || *p == '\0')) ++p;
  // Blank; or '*' first: all stars, or else not a number (0 either way).
  if (p == e || *p == '*') return true;
  while (e[-1] == ' ' || e[-1] == '\0') --e;  // stops at *p at the latest
  bool negative = false;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  int64_t v = 0;
  int significant = 0, digits = 0, fraction = 0;
  for (; p < e && static_cast<unsigned char>(*p - '0') < 10; ++p, ++digits) {
    // Leading zeros do not use up the 13 digits, but they do count in `digits`, so "000" is a
    // number and not an empty field.
    if (v == 0 && *p == '0') continue;
    if (++significant > kMaxExactDigits) return false;
    v = v * 10 + (*p - '0');
  }
  if (p < e && *p == '.') {
    for (++p; p < e && static_cast<unsigned char>(*p - '0') < 10; ++p, ++digits) {
      // With 2 decimals shown, "1.500" gives 150 because the extra digit is a zero, while "1.505"
      // would need rounding and goes to the tree.
      if (fraction >= decimals) {
        if (*p != '0') return false;
        continue;
      }
      ++fraction;
      // Zeros right after the point are not significant while v is still 0: "0.05" has one
      // significant digit.
      if (v != 0 || *p != '0') ++significant;
      if (significant > kMaxExactDigits) return false;
      v = v * 10 + (*p - '0');
    }
  }
  if (p != e || digits == 0) return true;  // not a number: 0, as the tree reads it
  // Tested before scaling, so the product stays below 10^13. "12.5" with 3 decimals has v = 125
  // and one fraction digit; 3 + 2 digits are within the limit, and 125 * 100 gives 12500.
  if (significant + (decimals - fraction) > kMaxExactDigits) return false;
  v *= Pow10(decimals - fraction);
  *units = negative ? -v : v;
  return true;
}

// The key by the plan; false when a value needs the tree.
bool RunPlan(const Expression::Plan& plan, std::string_view rec, char* out) {
  // Writes as many bytes as the segment lengths add up to, which Bind has matched to key_length_.
  // The record must reach to the end of every bound field, since the copies use its pointer
  // without looking at its size. On a false return, `out` may be partly written.
  for (const Segment& s : plan.segments) {
    switch (s.kind) {
      case Segment::Kind::kCopy:
        std::memcpy(out, rec.data() + s.offset, s.length);
        break;
      case Segment::Kind::kLiteral:
        std::memcpy(out, s.bytes.data(), s.length);
        break;
      case Segment::Kind::kLogical: {
        const char c = rec[s.offset];
        *out = c == 'T' || c == 't' || c == 'Y' || c == 'y' ? 'T' : 'F';
        break;
      }
      case Segment::Kind::kDate:
        if (std::memcmp(rec.data() + s.offset, "00000000", 8) == 0) {
          std::memset(out, ' ', s.length);
        } else {
          std::memcpy(out, rec.data() + s.offset, s.length);
        }
        break;
      case Segment::Kind::kStr: {
        const StrPlan& p = plan.strs[s.str];
        int64_t sum = p.constant;
        for (const StrPlan::Term& t : p.terms) {
          int64_t v = 0;
          if (!FieldUnits(std::string_view(rec.data() + t.offset, t.width), p.decimals, &v)) {
            return false;
          }
          sum += t.negate ? -v : v;
        }
        // STR's text ('*' when it does not fit); under a LEFT only its first
        // `length` bytes are the key's, so the whole text is made aside.
        char cut[Expression::kMaxKeyLength];
        // A STR kept whole is formatted straight into the key. BindNode limits the width to
        // kMaxKeyLength, so `cut` can hold the uncut text.
        char* text = s.length < p.width ? cut : out;
        if (!FormatUnitsInto(sum, p.width, p.decimals, text)) std::memset(text, '*', p.width);
        if (text == cut) std::memcpy(out, cut, s.length);
        break;
      }
    }
    out += s.length;
  }
  return true;
}

}  // namespace

// Defined here and not in the header, because destroying the owned Node and Plan needs their full
// definitions.
Expression::Expression(Expression&&) noexcept = default;
Expression& Expression::operator=(Expression&&) noexcept = default;
Expression::~Expression() = default;

// Gives an unbound expression: the syntax is checked and fields_read_ filled, but it cannot be
// evaluated until Bind. The length limit is applied first, as it also bounds the depth of the
// tree.
Result<Expression> Expression::Parse(std::string_view text) {
  if (text.size() > kMaxTextLength) {
    return Status::InvalidArgument("expression error: text longer than " +
                                   std::to_string(kMaxTextLength) + " characters");
  }
  Parser p(text);
  auto root = p.ParseAll();
  if (!root.ok()) return root.status();
  Expression e;
  // Kept because Bind quotes the text in its messages.
  e.text_ = std::string(text);
  e.root_ = std::move(*root);
  CollectFields(e.root_.get(), &e.fields_read_);
  return e;
}

Result<Expression> Expression::Compile(std::string_view text, const std::vector<FieldDef>& fields) {
  auto e = Parse(text);
  if (!e.ok()) return e;
  VM_RETURN_IF_ERROR(e->Bind(fields));
  return e;
}

Status Expression::Bind(const std::vector<FieldDef>& fields) {
  // Stays 0 if any of the checks below fails.
  key_length_ = 0;
  VM_RETURN_IF_ERROR(BindNode(root_.get(), fields, text_));
  if (!root_->is_text) {
    return Status::InvalidArgument("expression error: \"" + text_ +
                                   "\" gives a number; a key must be text");
  }
  if (root_->length < 1 || root_->length > kMaxKeyLength) {
    return Status::InvalidArgument("expression error: \"" + text_ + "\" gives a key of " +
                                   std::to_string(root_->length) + " characters (1 to " +
                                   std::to_string(kMaxKeyLength) + " allowed)");
  }
  key_length_ = root_->length;
  // The plan, when every part of the expression has one and it gives the
  // key's whole length.
  plan_.reset();
  // Built aside and moved into plan_ only when complete, so a half-made plan is never run.
  auto plan = std::make_unique<Plan>();
  if (PlanText(root_.get(), plan.get(), &plan->segments)) {
    int total = 0;
    for (const Segment& seg : plan->segments) total += seg.length;
    // The sum can differ from the key's length: a logical field gives one segment byte but counts
    // with its full width in BindNode. The tree is used then, and EvaluateTree pads the key.
    if (total == key_length_) plan_ = std::move(plan);
  }
  return Status::OK();
}

void Expression::EvaluateTree(std::string_view record, std::string* key) const {
  key->clear();
  EvalText(root_.get(), record, key);
  // Every key gets exactly key_length_ bytes, even where the parts gave fewer.
  key->resize(key_length_, ' ');
}

void Expression::Evaluate(std::string_view record, std::string* key) const {
  if (plan_ != nullptr) {
    key->resize(key_length_);
    // If the plan gives up halfway, EvaluateTree clears the key and starts over.
    if (RunPlan(*plan_, record, key->data())) return;
  }
  EvaluateTree(record, key);
}

// `out` needs room for key_length_ bytes, and no terminating zero is written. Only the fallback
// makes a temporary string, and its copy overwrites whatever a plan that gave up had written.
void Expression::EvaluateInto(std::string_view record, char* out) const {
  if (plan_ != nullptr && RunPlan(*plan_, record, out)) return;
  std::string key;
  EvaluateTree(record, &key);
  std::memcpy(out, key.data(), key_length_);
}

}  // namespace vm::engine

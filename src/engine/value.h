// Value: one datum of the program and of the table engine — a text, a
// number, a logical or a date.
//
// Texts are strings of code page 437 bytes. Numbers are doubles (stored
// values carry at most the decimals of their field). A Date is a calendar day
// or empty. Comparison of texts follows the program's exact rule: equal when
// identical apart from trailing blanks, a prefix is not equal.
//
// A field's value is a Value of the field's type: character and memo fields
// give texts (a character field's without trailing blanks, a memo's "" when
// it has none), numeric fields numbers, date fields dates (an empty field the
// empty date), logical fields logicals. Two fields can hold what no ordinary
// value says: a numeric field of blanks and a logical field that is neither
// true nor false. They decode to a blank value (Value::Blank): a number or a
// logical that reads as 0 or false, so arithmetic and conditions need no
// special case, but that says blank(), compares unequal to every value that
// is not blank, and writes back as blanks. The program's own values are never blank:
// the record buffers take a field's value with ToBuffer, which reads a blank
// as 0 or false.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace vm::engine {

// A calendar day as YYYYMMDD, 0 = empty date. The one date type of every
// layer: field values, today's date from the Env and from the terminal, and
// the date stamp of a table header.
struct Date {
  int32_t ymd = 0;
  constexpr Date() = default;
  constexpr explicit Date(int32_t yyyymmdd) : ymd(yyyymmdd) {}
  constexpr Date(int y, int m, int d) : ymd(y * 10000 + m * 100 + d) {}
  bool empty() const { return ymd == 0; }
  int year() const { return ymd / 10000; }
  int month() const { return ymd / 100 % 100; }
  int day() const { return ymd % 100; }
  static Date From(int y, int m, int d) { return Date(y, m, d); }
  bool operator==(const Date&) const = default;
};

bool IsValidDate(int y, int m, int d);
// The year a two-digit year `yy` (0-99) stands for: the one in the window of
// 100 years that ends 20 years after `current_year` (in 2026: 1947 to 2046).
int FullYear(int yy, int current_year);

class Value {
 public:
  enum class Type { kText, kNumber, kLogical, kDate };

  Value() : v_(std::string()) {}
  Value(std::string s) : v_(std::move(s)) {}    // NOLINT: values convert freely
  Value(const char* s) : v_(std::string(s)) {}  // NOLINT
  Value(double n) : v_(n) {}                    // NOLINT
  Value(int n) : v_(static_cast<double>(n)) {}  // NOLINT
  Value(bool b) : v_(b) {}                      // NOLINT
  Value(Date d) : v_(d) {}                      // NOLINT

  // The blank value of type t: a blank number (0) or an unknown logical
  // (false) that says blank(); for a text or a date the empty one.
  static Value Blank(Type t);
  bool blank() const { return blank_; }

  // Makes this value the text s, in the storage of the text it holds if it
  // holds one (so that decoding field after field into one value does not
  // allocate each time).
  void SetText(std::string_view s);

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_text() const { return type() == Type::kText; }
  bool is_number() const { return type() == Type::kNumber; }
  bool is_logical() const { return type() == Type::kLogical; }
  bool is_date() const { return type() == Type::kDate; }

  // Accessors convert where a conversion is obvious (a number from an empty
  // text is 0); they never throw.
  const std::string& text() const;
  double number() const;
  bool logical() const;
  Date date() const;

  // This value converted to type t, as an assignment to a variable of that type makes it.
  Value As(Type t) const;

  bool operator==(const Value& o) const { return v_ == o.v_ && blank_ == o.blank_; }

 private:
  std::variant<std::string, double, bool, Date> v_;
  bool blank_ = false;
};

// Text helpers used throughout.
std::string_view TrimRight(std::string_view s);  // trailing blanks removed
std::string TrimRightCopy(std::string_view s);
// Blanks and NULs (the padding of stored fields) removed from both ends, or
// from the end only.
std::string_view TrimPadding(std::string_view s);
std::string_view TrimPaddingRight(std::string_view s);
// White space (blanks, tabs, line ends) removed from both ends.
std::string_view TrimSpace(std::string_view s);
bool ExactEqual(std::string_view a, std::string_view b);  // equal apart from trailing blanks

// Upper case of the program's text (what UPPER() and the upper-case input
// fields give): a-z and the code page 437 letters that have a capital there.
char Upper(char c);
std::string Upper(std::string_view s);

// Upper case of names: file names (bytes of the file system, never to be
// changed by a code page 437 upper-casing), and table, field and alias names
// (ASCII by validation). Only a-z change; every other byte stays as it is,
// whatever the locale.
char AsciiUpper(char c);
std::string AsciiUpper(std::string_view s);
// Names equal apart from the case of a-z (the comparison AsciiUpper makes).
bool AsciiEqualNoCase(std::string_view a, std::string_view b);

}  // namespace vm::engine

#include "engine/value.h"

#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>

namespace vm::engine {

namespace {

const std::string& EmptyText() {
  static const std::string kEmpty;
  return kEmpty;
}

// Reads a number from the start of a text the way the program reads typed
// numbers: leading blanks, an optional sign, digits with at most one point.
// Anything after that ends the number; a text without digits is 0.
double NumberFromText(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  std::string digits;
  bool point = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      digits += c;
    } else if (c == '.' && !point) {
      point = true;
      digits += c;
    } else {
      break;
    }
  }
  if (digits.empty() || digits == ".") return 0;
  double n = std::strtod(digits.c_str(), nullptr);
  return negative ? -n : n;
}

// Code page 437 lower-case letters whose capital code page 437 also holds.
// The accented letters without a capital here (â à ê ë è ï î ì ô ò û ù ÿ á í
// ó ú) and the Greek signs (α ß π σ µ τ δ φ ε) stay as they are, as on the
// machines that wrote the data.
constexpr std::array<std::pair<uint8_t, uint8_t>, 8> kAccentedCapitals = {{
    {0x81, 0x9A},  // ü Ü
    {0x82, 0x90},  // é É
    {0x84, 0x8E},  // ä Ä
    {0x86, 0x8F},  // å Å
    {0x87, 0x80},  // ç Ç
    {0x91, 0x92},  // æ Æ
    {0x94, 0x99},  // ö Ö
    {0xA4, 0xA5},  // ñ Ñ
}};

// Every byte's upper case: a-z and the letters above.
constexpr std::array<uint8_t, 256> kUpperTable = [] {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(i);
  for (int l = 'a'; l <= 'z'; ++l) t[l] = static_cast<uint8_t>(l - 'a' + 'A');
  for (auto [lower, upper] : kAccentedCapitals) t[lower] = upper;
  return t;
}();

}  // namespace

bool IsValidDate(int y, int m, int d) {
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1) return false;
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  int days = kDays[m - 1] + (m == 2 && leap ? 1 : 0);
  return d <= days;
}

int FullYear(int yy, int current_year) {
  const int end = current_year + 20;
  int year = end / 100 * 100 + yy;
  if (year > end) year -= 100;
  return year;
}

const std::string& Value::text() const {
  if (const auto* s = std::get_if<std::string>(&v_)) return *s;
  return EmptyText();
}

double Value::number() const {
  switch (type()) {
    case Type::kNumber:
      return std::get<double>(v_);
    case Type::kText:
      return NumberFromText(std::get<std::string>(v_));
    case Type::kLogical:
      return std::get<bool>(v_) ? 1 : 0;
    case Type::kDate:
      return 0;
  }
  return 0;
}

bool Value::logical() const {
  switch (type()) {
    case Type::kLogical:
      return std::get<bool>(v_);
    case Type::kNumber:
      return std::get<double>(v_) != 0;
    case Type::kText: {
      std::string_view s = TrimRight(std::get<std::string>(v_));
      size_t i = s.find_first_not_of(' ');
      if (i == std::string_view::npos) return false;
      char c = s[i];
      return c == 'T' || c == 't' || c == 'Y' || c == 'y';
    }
    case Type::kDate:
      return false;
  }
  return false;
}

Date Value::date() const {
  if (const auto* d = std::get_if<Date>(&v_)) return *d;
  return Date{};
}

std::string_view TrimRight(std::string_view s) {
  size_t end = s.size();
  while (end > 0 && s[end - 1] == ' ') --end;
  return s.substr(0, end);
}

std::string TrimRightCopy(std::string_view s) { return std::string(TrimRight(s)); }

namespace {
bool IsPadding(char c) { return c == ' ' || c == '\0'; }
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

template <typename Drop>
std::string_view TrimBoth(std::string_view s, Drop drop) {
  while (!s.empty() && drop(s.front())) s.remove_prefix(1);
  while (!s.empty() && drop(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

std::string_view TrimPadding(std::string_view s) { return TrimBoth(s, IsPadding); }

std::string_view TrimPaddingRight(std::string_view s) {
  while (!s.empty() && IsPadding(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimSpace(std::string_view s) { return TrimBoth(s, IsSpace); }

bool ExactEqual(std::string_view a, std::string_view b) { return TrimRight(a) == TrimRight(b); }

char Upper(char c) { return static_cast<char>(kUpperTable[static_cast<uint8_t>(c)]); }

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Upper(c);
  return out;
}

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

bool AsciiEqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

void Value::SetText(std::string_view s) {
  blank_ = false;
  if (auto* text = std::get_if<std::string>(&v_)) {
    text->assign(s);
  } else {
    v_ = std::string(s);
  }
}

Value Value::Blank(Type t) {
  Value v = Value(std::string()).As(t);
  v.blank_ = t == Type::kNumber || t == Type::kLogical;
  return v;
}

Value Value::As(Type t) const {
  if (type() == t) return *this;
  switch (t) {
    case Type::kText:
      return Value(text());
    case Type::kNumber:
      return Value(number());
    case Type::kLogical:
      return Value(logical());
    case Type::kDate:
      return Value(date());
  }
  return *this;
}

}  // namespace vm::engine

// Encoding and decoding of field values in record bytes.
#include "engine/field.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace vm::engine {
namespace {

// Blanks and NUL bytes both count as blank, so a record area that was only zero-filled reads as
// empty. An empty string is blank too.
bool IsBlank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\0') return false;
  }
  return true;
}

// True for an empty string, so callers have to rule that out themselves: the date decoder asks for
// 8 bytes first, and DecodeMemoPointer returns early on empty text.
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string TypeName(FieldType t) { return std::string(1, static_cast<char>(t)); }

// The letter of the field type whose values have v's type.
std::string TypeName(const Value& v) {
  // Indexed by the numeric value of Value::Type, so the letters must stay in the order in which
  // that enum declares its types.
  static constexpr char kLetters[] = {'C', 'N', 'L', 'D'};
  return std::string(1, kLetters[static_cast<int>(v.type())]);
}

Status Mismatch(const FieldDef& f, const Value& v) {
  return Status::TypeMismatch("type mismatch: field " + f.name + " is " + TypeName(f.type) +
                              ", value is " + TypeName(v));
}

}  // namespace

// Memo fields share the text type with character fields. A type value outside the enum also ends
// up as text, because there is no default case.
Value::Type ValueTypeOf(FieldType t) {
  switch (t) {
    case FieldType::kNumeric:
      return Value::Type::kNumber;
    case FieldType::kDate:
      return Value::Type::kDate;
    case FieldType::kLogical:
      return Value::Type::kLogical;
    case FieldType::kCharacter:
    case FieldType::kMemo:
      break;
  }
  return Value::Type::kText;
}

Value EmptyValue(FieldType t) { return Value::Blank(ValueTypeOf(t)); }

Status ValidateFieldDef(const FieldDef& f) {
  const std::string& n = f.name;
  if (n.empty() || n.size() > 10) {
    return Status::InvalidArgument("field name must have 1 to 10 characters: \"" + n + "\"");
  }
  // n[0] is read only after the empty name has been refused above. Lower-case letters are refused
  // here, not folded.
  if (!(n[0] >= 'A' && n[0] <= 'Z')) {
    return Status::InvalidArgument("field name must start with a letter A-Z: " + n);
  }
  for (char c : n) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
      return Status::InvalidArgument("field name may hold only A-Z, 0-9 and _: " + n);
    }
  }
  switch (f.type) {
    case FieldType::kCharacter:
      if (f.width < 1 || f.width > 254 || f.decimals != 0) {
        return Status::InvalidArgument("character field " + n + " needs a width of 1 to 254");
      }
      break;
    case FieldType::kNumeric:
      if (f.width < 1 || f.width > 19) {
        return Status::InvalidArgument("numeric field " + n + " needs a width of 1 to 19");
      }
      // A field with decimals needs room for the point and one integer digit: width 8 allows up to
      // 6 decimals, and width 1 or 2 allows none. A minus sign gets no extra room, so it uses up a
      // digit's place.
      if (f.decimals < 0 || (f.decimals > 0 && f.decimals > f.width - 2)) {
        return Status::InvalidArgument("numeric field " + n + " may have at most width-2 decimals");
      }
      break;
    case FieldType::kDate:
      if (f.width != 8 || f.decimals != 0) {
        return Status::InvalidArgument("date field " + n + " has width 8");
      }
      break;
    case FieldType::kLogical:
      if (f.width != 1 || f.decimals != 0) {
        return Status::InvalidArgument("logical field " + n + " has width 1");
      }
      break;
    case FieldType::kMemo:
      if (f.width != 10 || f.decimals != 0) {
        return Status::InvalidArgument("memo field " + n + " has width 10");
      }
      break;
    default:
      return Status::InvalidArgument("field " + n + " has an unknown type");
  }
  return Status::OK();
}

// Right-aligns [-]int_digits[.frac_digits] in `width` bytes at out; false when
// it does not fit.
static bool PlaceNumber(bool minus, const char* d, size_t int_len, size_t dec, int width,
                        char* out) {
  // The point takes a byte only when there are decimals: "-7.50" is 1 + 1 + (1 + 2) = 5 bytes.
  const size_t len = (minus ? 1 : 0) + int_len + (dec > 0 ? 1 + dec : 0);
  // Nothing has been written yet at this point, so a number that does not fit leaves the bytes at
  // out as they were.
  if (len > static_cast<size_t>(width)) return false;
  char* o = out;
  std::memset(o, ' ', width - len);
  o += width - len;
  if (minus) *o++ = '-';
  std::memcpy(o, d, int_len);
  o += int_len;
  if (dec > 0) {
    *o++ = '.';
    std::memcpy(o, d + int_len, dec);
  }
  return true;
}

// Formats a count of units of 10^-decimals without going through a double: -750 with width 8 and
// decimals 2 gives "   -7.50". False, with out untouched, when the number does not fit or the
// arguments are out of range.
bool FormatUnitsInto(int64_t units, int width, int decimals, char* out) {
  if (width < 1 || decimals < 0 || decimals > 24) return false;
  const bool minus = units < 0;
  // The sign is removed in unsigned arithmetic because the smallest int64_t has no positive
  // counterpart and negating it as a signed number would overflow.
  uint64_t v = minus ? 0 - static_cast<uint64_t>(units) : static_cast<uint64_t>(units);
  // From the right: the decimals, then one integer digit at least.
  char digits[48];
  char* e = digits + sizeof digits;
  char* b = e;
  // Runs once for each decimal even after v reaches 0, which supplies the zeros after the point: 5
  // units with 2 decimals give "05" here, then the loop below adds the integer digit for "0.05".
  for (int i = 0; i < decimals; ++i, v /= 10) *--b = static_cast<char>('0' + v % 10);
  do {
    *--b = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  const size_t int_len = static_cast<size_t>(e - b - decimals);
  return PlaceNumber(minus, b, int_len, static_cast<size_t>(decimals), width, out);
}

// Tries three ways, from the cheapest to the most general: whole numbers, values that are exact at
// this many decimals, then rounding of the decimal text. The first two are shortcuts and must give
// the same bytes as the last. NaN and infinity return false.
bool FormatNumberInto(double value, int width, int decimals, char* out) {
  if (!std::isfinite(value) || width < 1 || decimals < 0 || decimals > 30) return false;
  if (std::fabs(value) < 1e15 && value == std::trunc(value)) {
    // A whole number (quantities, most prices): its digits, then zeros.
    char digits[48];
    // The integer digits grow leftwards from offset 16 and the zeros go rightwards from it. Below
    // 1e15 there are at most 15 digits, and 30 decimals still end inside the 48 bytes, so raising
    // either limit means resizing the buffer.
    char* e = digits + 16;
    char* b = e;
    uint64_t v = static_cast<uint64_t>(std::fabs(value));
    do {
      *--b = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    const size_t int_len = static_cast<size_t>(e - b);
    std::memset(e, '0', static_cast<size_t>(decimals));
    return PlaceNumber(value < 0, b, int_len, static_cast<size_t>(decimals), width, out);
  }
  if (decimals <= 6) {
    // A value that is exactly what its decimals show (most prices): the
    // digits of value * 10^decimals. They are the shortest form below too:
    // under 2^51 units, two numbers of that many decimals never read back as
    // one double.
    static constexpr double kScale[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6};
    const double units = std::round(value * kScale[decimals]);
    // Dividing back proves that nothing was rounded away: 12.5 with 2 decimals gives 1250 units,
    // and 1250 / 100 is 12.5 again. 2.675 does not come back from a whole number of hundredths, so
    // it goes on to the decimal rounding below. The limit also keeps the cast to int64_t in range.
    if (std::fabs(units) < 2e15 && units / kScale[decimals] == value) {
      return FormatUnitsInto(static_cast<int64_t>(units), width, decimals, out);
    }
  }
  // The shortest decimal form that reads back as `value`: the digits the user
  // sees, which are then rounded in decimal (binary rounding would give 2.67
  // for 2.675).
  char buf[400];
  // The fixed format never uses an exponent, so all digits before the point are integer digits.
  // The buffer has to hold the longest such form, more than 300 characters for very large or very
  // small doubles.
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (r.ec != std::errc()) return false;
  const char* s = buf;
  const char* end = r.ptr;
  const bool negative = s < end && *s == '-';
  if (negative) ++s;
  // Whole numbers from 1e15 up are printed without a point. Then dot equals end and the fraction
  // is empty.
  const char* dot = std::find(s, end, '.');
  const size_t int_n = static_cast<size_t>(dot - s);
  const char* frac = dot < end ? dot + 1 : end;
  const size_t frac_n = static_cast<size_t>(end - frac);
  const size_t dec = static_cast<size_t>(decimals);
  // digits = integer digits followed by exactly `decimals` fraction digits,
  // rounded; one place is kept in front for a carry.
  char digits[sizeof buf + 32];
  char* d = digits + 1;
  const size_t take = std::min(frac_n, dec);
  std::memcpy(d, s, int_n);
  std::memcpy(d + int_n, frac, take);
  std::memset(d + int_n + take, '0', dec - take);
  size_t n = int_n + dec;
  // Only the first dropped digit decides, and halves go away from zero: 2.675 with 2 decimals
  // keeps "267", sees the 5 and becomes "268". A carry turns trailing nines into zeros; 9.996
  // keeps "999", which becomes "000" with a 1 placed in the spare byte in front, giving "10.00".
  if (frac_n > dec && frac[dec] >= '5') {
    size_t i = n;
    while (i > 0 && d[i - 1] == '9') d[--i] = '0';
    if (i == 0) {
      *--d = '1';
      ++n;
    } else {
      ++d[i - 1];
    }
  }
  // Strip leading zeros of the integer part, keeping one.
  size_t int_len = n - dec;
  size_t lead = 0;
  while (lead + 1 < int_len && d[lead] == '0') ++lead;
  d += lead;
  n -= lead;
  int_len -= lead;
  // A negative value that rounds to nothing loses its sign: -0.001 with 2 decimals gives "0.00",
  // not "-0.00".
  const bool zero = std::all_of(d, d + n, [](char c) { return c == '0'; });
  return PlaceNumber(negative && !zero, d, int_len, dec, width, out);
}

std::optional<std::string> FormatNumber(double value, int width, int decimals) {
  // Checked before the string is made, since a negative width would turn into a huge size.
  if (width < 1) return std::nullopt;
  std::string out(width, ' ');
  if (!FormatNumberInto(value, width, decimals, out.data())) return std::nullopt;
  return out;
}

// Returns false for text that is not a number and leaves *out alone. An empty value is a success
// with nullopt, which callers must keep apart from 0.
bool ParseNumber(std::string_view bytes, std::optional<double>* out) {
  std::string_view t = TrimPadding(bytes);
  if (t.empty() || t[0] == '*') {
    // Blank or all '*' (a number too wide for its field): empty. A '*'
    // before anything else is not a number.
    if (t.find_first_not_of('*') != std::string_view::npos) return false;
    *out = std::nullopt;
    return true;
  }
  // sign, digits, optional point and digits: nothing else.
  size_t i = 0;
  bool negative = false;
  if (t[i] == '-' || t[i] == '+') negative = t[i++] == '-';
  size_t digits = 0, decimals = 0;
  size_t start = i;
  uint64_t mantissa = 0;  // the digits as one integer, while it stays exact
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
    // A long run of digits can wrap this around. That does no harm, because mantissa is used only
    // when there are at most 15 digits.
    mantissa = mantissa * 10 + static_cast<uint64_t>(t[i++] - '0');
    ++digits;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      mantissa = mantissa * 10 + static_cast<uint64_t>(t[i++] - '0');
      ++digits, ++decimals;
    }
  }
  // At least one digit is needed on either side of the point: ".5" and "5." pass, while "-" and
  // "." do not. Leftover characters, such as an exponent, also fail.
  if (i != t.size() || digits == 0) return false;
  // Up to 15 digits the integer and the power of ten are exact doubles, and
  // one division rounds their quotient just as a full conversion does.
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  if (digits <= 15) {
    const double q = static_cast<double>(mantissa) / kPow10[decimals];
    *out = negative ? -q : q;
    return true;
  }
  double v = 0;
  // Starts after the sign because from_chars does not accept a leading '+'. The sign is applied
  // afterwards.
  auto r = std::from_chars(t.data() + start, t.data() + t.size(), v, std::chars_format::fixed);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return false;
  *out = negative ? -v : v;
  return true;
}

// Splits YYYYMMDD by division: 20240229 gives 2024, 2 and 29. Zero and negative numbers fail on
// the year, so callers that treat 0 as the empty date must test for it first.
bool IsValidDate(int32_t d) {
  int y = d / 10000, m = d / 100 % 100, day = d % 100;
  if (y < 1 || y > 9999 || m < 1 || m > 12 || day < 1) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int max = kDays[m - 1];
  // Century years are leap years only when divisible by 400: 2000 has a 29 February, 1900 has not.
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) max = 29;
  return day <= max;
}

// Writes the field's full width at out on success and nothing on an error, so a failed call leaves
// the record's bytes unchanged. Dates write 8 bytes and logicals 1 whatever f.width says, which
// relies on the widths ValidateFieldDef enforces.
Status EncodeField(const FieldDef& f, const Value& v, char* out) {
  if (v.type() != ValueTypeOf(f.type)) return Mismatch(f, v);
  switch (f.type) {
    case FieldType::kCharacter: {
      const std::string& text = v.text();
      // Decoding strips trailing NULs as padding, so text ending in one would not read back the
      // same.
      if (text.find('\0') != std::string::npos) {
        return Status::InvalidArgument("text for field " + f.name + " holds a NUL byte");
      }
      // Text longer than the field is cut without an error; shorter text is padded with blanks.
      size_t n = std::min<size_t>(text.size(), f.width);
      std::memcpy(out, text.data(), n);
      std::memset(out + n, ' ', f.width - n);
      return Status::OK();
    }
    case FieldType::kNumeric: {
      // An empty number is stored as blanks, not as 0, so that it decodes as empty again.
      if (v.blank()) {
        std::memset(out, ' ', f.width);
        return Status::OK();
      }
      if (!FormatNumberInto(v.number(), f.width, f.decimals, out)) {
        return Status::Overflow("field numeric overflow: " + f.name);
      }
      return Status::OK();
    }
    case FieldType::kDate: {
      const int32_t ymd = v.date().ymd;
      if (ymd == 0) {
        std::memset(out, ' ', 8);
        return Status::OK();
      }
      if (!IsValidDate(ymd)) {
        return Status::InvalidArgument("not a date for field " + f.name + ": " +
                                       std::to_string(ymd));
      }
      // A valid date has exactly eight digits (years 1 to 9999).
      int32_t d = ymd;
      // Fills from the right, so early years get leading zeros: 990101 is stored as "00990101".
      for (int i = 7; i >= 0; --i, d /= 10) out[i] = static_cast<char>('0' + d % 10);
      return Status::OK();
    }
    case FieldType::kLogical:
      out[0] = v.blank() ? ' ' : (v.logical() ? 'T' : 'F');
      return Status::OK();
    case FieldType::kMemo:
      return Status::InvalidArgument("memo field " + f.name + " is written through its memo file");
  }
  return Mismatch(f, v);
}

Status DecodeFieldView(const FieldDef& f, std::string_view bytes, FieldView* out) {
  *out = FieldView{};
  switch (f.type) {
    case FieldType::kCharacter: {
      // Only trailing padding goes; leading blanks belong to the text. An all-blank field gives
      // empty text.
      size_t e = bytes.size();
      while (e > 0 && (bytes[e - 1] == ' ' || bytes[e - 1] == '\0')) --e;
      out->text = bytes.substr(0, e);
      return Status::OK();
    }
    case FieldType::kNumeric: {
      std::optional<double> n;
      if (!ParseNumber(bytes, &n)) {
        // Marked blank along with the error, so a caller that carries on sees an empty number, not
        // a 0.
        out->blank = true;
        return Status::Corruption("not a number in field " + f.name + ": \"" + std::string(bytes) +
                                  "\"");
      }
      out->blank = !n;
      out->number = n.value_or(0);
      return Status::OK();
    }
    case FieldType::kDate: {
      // Eight zeros are accepted as an empty date, just like blanks.
      if (IsBlank(bytes) || bytes == "00000000") return Status::OK();
      int32_t d = 0;
      // The digit test matters because from_chars stops quietly at the first other character. When
      // it fails, d stays 0 and IsValidDate below refuses it, so "2024-1-1" and "20230230" end in
      // the same error.
      if (bytes.size() == 8 && AllDigits(bytes)) {
        std::from_chars(bytes.data(), bytes.data() + 8, d);
      }
      if (!IsValidDate(d)) {
        return Status::Corruption("not a date in field " + f.name + ": \"" + std::string(bytes) +
                                  "\"");
      }
      out->date = Date(d);
      return Status::OK();
    }
    case FieldType::kLogical: {
      char c = bytes.empty() ? ' ' : bytes[0];
      if (c == 'T' || c == 't' || c == 'Y' || c == 'y') {
        out->logical = true;
      } else if (c != 'F' && c != 'f' && c != 'N' && c != 'n') {
        out->blank = true;
      }
      return Status::OK();
    }
    case FieldType::kMemo:
      return Status::OK();
  }
  return Status::Corruption("field " + f.name + " has an unknown type");
}

// Sets *out even when the status is an error: "12x4" in an N field gives an empty number together
// with Corruption. Callers must therefore look at the status to tell damaged bytes from an empty
// field.
Status DecodeField(const FieldDef& f, std::string_view bytes, Value* out) {
  FieldView v;
  Status s = DecodeFieldView(f, bytes, &v);
  switch (f.type) {
    case FieldType::kCharacter:
    case FieldType::kMemo:
      out->SetText(v.text);
      break;
    case FieldType::kNumeric:
      *out = v.blank ? EmptyValue(f.type) : Value(v.number);
      break;
    case FieldType::kDate:
      *out = Value(v.date);
      break;
    case FieldType::kLogical:
      *out = v.blank ? EmptyValue(f.type) : Value(v.logical);
      break;
    default:
      *out = EmptyValue(f.type);
      break;
  }
  return s;
}

// Right-aligns the block number in 10 bytes: 42 becomes eight blanks and "42". Block 0 stands for
// no memo and is left all blank. The largest uint32_t has exactly 10 digits, so the offset below
// cannot go negative.
void EncodeMemoPointer(uint32_t block, char* out10) {
  std::memset(out10, ' ', 10);
  if (block == 0) return;
  // Printed here first because snprintf adds a terminating NUL, which would land past the 10 bytes
  // of the field.
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, "%u", block);
  std::memcpy(out10 + 10 - n, buf, n);
}

// The reverse of EncodeMemoPointer: blank bytes give block 0. On failure *block is 0 as well, so
// only the return value tells the two apart.
bool DecodeMemoPointer(std::string_view bytes, uint32_t* block) {
  std::string_view t = TrimPadding(bytes);
  *block = 0;
  if (t.empty()) return true;
  if (!AllDigits(t)) return false;
  uint64_t v = 0;
  for (char c : t) {
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Tested after each digit, so v is at most 32 bits wide before the next multiplication and
    // cannot overflow 64 bits, however long the text is.
    if (v > 0xFFFFFFFFu) return false;
  }
  *block = static_cast<uint32_t>(v);
  return true;
}

}  // namespace vm::engine

// Fields of a record file and the values they hold, with the rules that turn
// a value into the bytes of a record and back.
//
// Guarantees: encoding either fills the whole field or fails without touching
// it (a number that does not fit its width is kOverflow, never a row of '*');
// decoding accepts every spelling other writers use (see DecodeField) and
// reports anything else as kCorruption. Text is code page 437 bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/status.h"
#include "engine/value.h"

namespace vm::engine {

enum class FieldType : char {
  kCharacter = 'C',
  kNumeric = 'N',
  kDate = 'D',
  kLogical = 'L',
  kMemo = 'M',
};

struct FieldDef {
  std::string name;  // upper case, at most 10 characters
  FieldType type = FieldType::kCharacter;
  int width = 0;     // bytes in the record; D 8, L 1, M 10
  int decimals = 0;  // N only
};

// The type of the values a field of type t holds (value.h): memo fields hold texts.
Value::Type ValueTypeOf(FieldType t);
// What a field of type t whose bytes are all blanks holds: "", a blank
// number, the empty date, an unknown logical.
Value EmptyValue(FieldType t);

// Checks a field definition for a table to be created: name (letter first,
// then letters, digits, '_', at most 10), type, width and decimals.
Status ValidateFieldDef(const FieldDef& f);

// `value` written right-aligned in `width` characters with exactly `decimals`
// decimals, rounded half away from zero on the decimal digits the value shows
// (2.675 gives 2.68). nullopt when it does not fit, or is not finite.
std::optional<std::string> FormatNumber(double value, int width, int decimals);
// The same into out[0..width) without allocating; false (nothing written)
// where FormatNumber gives nullopt.
bool FormatNumberInto(double value, int width, int decimals, char* out);
// `units` counted in the last decimal shown (10^-decimals each) written as
// FormatNumberInto writes the value they stand for; false (nothing written)
// when it does not fit.
bool FormatUnitsInto(int64_t units, int width, int decimals, char* out);

// Parses a number as records hold it: blanks around it, leading zeros, a sign.
// An all-blank or all-'*' field is empty (nullopt in *out). false for anything else.
bool ParseNumber(std::string_view bytes, std::optional<double>* out);

// True for a real calendar date YYYYMMDD (years 1 to 9999).
bool IsValidDate(int32_t yyyymmdd);

// Writes `v` into `out` (exactly f.width bytes, code page 437). Memo fields are
// not handled here: their bytes are a block number (EncodeMemoPointer).
// kInvalidArgument for a value of another type or a text with a NUL byte,
// kOverflow for a number too wide. `out` is unchanged on failure. Text longer
// than the field is cut to its width.
Status EncodeField(const FieldDef& f, const Value& v, char* out);

// Reads a field's bytes. C: trailing blanks and NULs removed. N: see
// ParseNumber; a blank field gives Value::Blank. D: YYYYMMDD, blank or
// 00000000 = the empty date. L: T t Y y / F f N n / anything else unknown
// (Value::Blank). For M the text is empty and the block number is
// DecodeMemoPointer's business.
Status DecodeField(const FieldDef& f, std::string_view bytes, Value* out);

// The same reading without making a Value, for readers of many records: a
// character field's text is a view of `bytes`, trailing blanks and NULs removed.
struct FieldView {
  std::string_view text;  // C (M: empty)
  double number = 0;      // N: 0 when blank or not a number
  Date date;              // D: the empty date when blank or not a date
  bool logical = false;   // L: false when unknown
  bool blank = false;     // N blank or not a number, L unknown
};
Status DecodeFieldView(const FieldDef& f, std::string_view bytes, FieldView* out);

// A memo field's 10 bytes: block number right-aligned, blank-padded; 0 = blanks.
void EncodeMemoPointer(uint32_t block, char* out10);
// Accepts right- or left-aligned, blank- or zero-padded numbers; blank or 0 = no memo (0).
bool DecodeMemoPointer(std::string_view bytes, uint32_t* block);

}  // namespace vm::engine

// FieldEditor: one value edited in place at a screen position under a
// picture; behind Console::ReadField.
//
// A picture is an optional function part ("@" followed by letters, ended by
// a blank) and a template. Functions: K clears the field when the first key
// is not a cursor key, D asks for a date, ! upper-cases every position. The
// template has one character per screen column:
//
//   X  any character          9  a digit (numbers: also the sign)
//   A  a letter               N  a letter or a digit
//   !  any, upper-cased       #  a digit, a blank or a sign
//   Y  Y or N                 L  Y, N, T or F
//   .  the decimal point of a number; any other character is shown as is
//
// The type of the value decides the kind of input: a text is edited column by
// column; a number is edited in its picture's columns and read back when the
// input ends, the decimal point key moving to the decimals; a date is
// MM/DD/YY with fixed slashes, two-digit years in the 100-year window that
// ends 20 years after today; a logical is one column, Y or N.
//
// Guarantees: typing past the last column rings the bell and changes
// nothing (the field is never left by typing); a number that does not fit its
// picture and a date that is not a calendar day are refused with the bell and
// the input stays in the field; Esc leaves the value exactly as it was. A hot
// key finds the text typed so far in the value before its procedure runs and
// may end the input (Console::EndInput) or change the value.
//
// It runs in the console's key loop (Console::NextKey) and uses only the
// console's public interface.
#pragma once

#include <string>

#include "console/console.h"

namespace vm::console {

class FieldEditor : private KeyLoopClient {
 public:
  FieldEditor(Console& con, int row, int col, engine::Value& v, const std::string& picture)
      : con_(con), row_(row), col_(col), v_(v) {
    ParsePicture(picture);
  }

  // Edits the value in place; returns the key that ended the input (also
  // LastKey), or the last key a hot-key procedure left when it ended it.
  int Run();

 private:
  enum class Kind { kText, kNumber, kDate, kLogical };

  void ParsePicture(const std::string& picture);
  void Load(const engine::Value& v);
  // The buffer read back as a value of the field's kind; false when it holds
  // no valid value (a malformed number, an impossible date).
  bool Parse(engine::Value* out) const;
  // Stores the buffer into the value if it changed; false when it is invalid.
  bool Commit();
  void Draw(uint8_t attr);

  bool Editable(int i) const;
  int First() const;
  int Last() const;
  int Next(int i) const;
  int Prev(int i) const;
  int SegmentEnd(int i) const;
  void ClearBuffer();
  void DeleteAt(int i);
  int WordLeft(int i) const;
  int WordRight(int i) const;
  int EndPosition() const;

  int TextChar(int k, char t) const;
  static int LogicalChar(int k);
  bool Accepts(int k) const;
  void Type(int k);
  void TypeNumberKey(int k);
  void Place(char ch);
  // The key loop's hooks: draw before each wait; store the text typed so
  // far before a hot-key procedure, and take up what it changed after it.
  void BeforeWait() override { Draw(con_.enhanced()); }
  void BeforeHotKey() override;
  void AfterHotKey() override;
  // A key that is neither a hot key nor an ending key.
  void EditKey(int k);

  Console& con_;
  const int row_, col_;
  engine::Value& v_;
  Kind kind_ = Kind::kText;
  std::string tmpl_;  // one character per column
  bool clear_first_ = false;
  bool upper_all_ = false;
  int point_ = -1;  // the decimal point's column in a number, -1 when none
  std::string buf_;
  std::string loaded_;  // the buffer as Load made it, to tell an edit
  int pos_ = 0;
  bool full_ = false;     // the last column was just typed: more typing is refused
  engine::Value stored_;  // the value as it stood when the last hot-key procedure began
};

}  // namespace vm::console

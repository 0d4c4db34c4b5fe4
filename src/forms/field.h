// Field input: GET_FLD, the one routine through which every editable field
// of every screen is entered, with PAD_FLD, the field descriptor, the picture
// each field type gets, and the field-sequence loop of the screens'
// field-reading procedures.
//
// GET_FLD reads the field's variable through its designator before the
// input and assigns through it after, and nowhere else. It reports the way
// out in EXIT_REQ and the six key flags; a value the check procedure rejects
// is never kept: leaving a repeated input backwards gives the variable back
// the value it had when the call began (or the replacement the check
// procedure put in).
//
// Field descriptor: 13 characters, fixed columns (1-based), numbers decimal.
//
//   cols   meaning
//   1-2    screen row (00-24)
//   3-4    screen column (00-79)
//   5      type 1-8: 1 any text, 2 digits, 3 letters, 4 number, 5 date,
//          6 upper-case text, 7 logical, 8 memo
//   6-7    width (for a memo, its window's width)
//   8-9    decimals of a number; a memo's window height; else 00
//   10-11  "N." no justification, or "Y" and a fill character: the value is
//          right-justified in the width, filled on the left
//   12     "Y": emphasised colours (f_get1 for input, f_say1 for display)
//   13     "Y": underlined colours (f_get2, f_say2); emphasis wins
//
// Example: "163140802N.NN" is a number at row 16, column 31, width 8 with 2
// decimals, whose picture is NUM_PIC followed by "99999.99".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "program/program.h"

namespace vm::forms {

struct FieldDescriptor {
  int row = 0, col = 0;
  int type = 0;  // 1-8
  int width = 0;
  int decimals = 0;     // a memo's window height
  std::string justify;  // "N", or "Y" followed by the fill character
  bool emphasis = false, underline = false;
};

// Decodes a descriptor; nullopt when it is not 13 characters of the form above.
std::optional<FieldDescriptor> DecodeDescriptor(std::string_view descriptor);

// The input picture of a field of types 1-7 from CHAR_PIC, NUM_PIC,
// DATE_PIC and LOGIC_PIC (USER_PIC not applied); "" for a memo.
std::string FieldPicture(const program::Settings& s, const FieldDescriptor& d);

// Makes `value` exactly `width` characters: right-justified and filled on
// the left with the justification's last character when it begins with "Y"
// (an over-long value loses its left part), else cut or blank-filled on the
// right.
void PAD_FLD(std::string& value, int width, const std::string& justify);

// Inputs the field whose variable `name` designates ("M->REF", "SUPADD[1]",
// "LCODE[ORDLINE]"), as `descriptor` describes it, checked by the check
// procedure named `check` ("" for none).
void GET_FLD(program::Program& p, const std::string& name, const std::string& descriptor,
             const std::string& check);

// How a screen's field sequence goes on after one field number.
enum class FieldStep {
  kMove,   // to the number before when EXIT_REQ is set, else to the next
  kAgain,  // the same number again
  kDone,   // the sequence ends here, EXIT_REQ as the field left it
};

// The field sequence of a screen's field-reading procedure: numbers 1 to
// `count`, starting at `start`; `field` inputs number n (usually one GET_FLD,
// or nothing for a number without a field in this mode). The sequence
// returns at once when RET_MASTER is set, ends the screen when SKIP_REQ is
// set, and otherwise moves by EXIT_REQ, until the number leaves 1..count.
// EXIT_REQ then says whether the operator left backwards.
void FieldSequence(program::Program& p, int count, int start,
                   const std::function<FieldStep(int)>& field);

}  // namespace vm::forms

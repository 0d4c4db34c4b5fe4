// What the screens of the function modules share: a value written in a
// colour of its own, the date line and the names of a module's list routines.
#pragma once

#include <string>
#include <string_view>

#include "engine/value.h"
#include "program/program.h"

namespace vm::forms {

// Writes a value at (row, col) in `colour`, under `picture` when given; the
// console colours are the default ones afterwards.
void SayIn(program::Program& p, const std::string& colour, int row, int col, const engine::Value& v,
           const std::string& picture = "");
// A text filled with blanks (or cut) to exactly `width`, in `colour`.
void SayTextIn(program::Program& p, const std::string& colour, int row, int col,
               const std::string& text, int width);

// The first line of a form: one blank, then today's date (MM/DD/YY), in the
// current colour.
void SayDateLine(program::Program& p);

// The name of the running module's routine `kind` ("lsay_", "prt_", ...) for
// list `number`: PROGRAM_ID, the kind, the number.
std::string ModuleRoutine(const program::Program& p, std::string_view kind,
                          std::string_view number);

}  // namespace vm::forms

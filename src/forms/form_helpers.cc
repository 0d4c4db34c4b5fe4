/*
 * Writes form values in a colour of their own and builds routine names; SayTextIn fits its text to
 * the width and goes through SayIn, whose last step resets the colours, so a caller using another
 * colour must set it again.
 */
#include "forms/form_helpers.h"

#include "program/helpers.h"

namespace vm::forms {

void SayIn(program::Program& p, const std::string& colour, int row, int col, const engine::Value& v,
           const std::string& picture) {
  p.con.SetColor(colour);
  p.con.Say(row, col, v, picture);
  DefaultColours(p);
}

void SayTextIn(program::Program& p, const std::string& colour, int row, int col,
               const std::string& text, int width) {
  SayIn(p, colour, row, col, engine::Value(program::JUSTL(text, width)));
}

void SayDateLine(program::Program& p) { p.con.Say(0, 0, engine::Value(" " + TodayText(p))); }

std::string ModuleRoutine(const program::Program& p, std::string_view kind,
                          std::string_view number) {
  std::string name = p.s.PROGRAM_ID;
  name += kind;
  name += number;
  return name;
}

}  // namespace vm::forms

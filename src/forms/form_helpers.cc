#include "forms/form_helpers.h"

#include "program/helpers.h"

namespace vm {

void SayIn(Program& p, const std::string& colour, int row, int col, const Value& v,
           const std::string& picture) {
  p.con.SetColor(colour);
  p.con.Say(row, col, v, picture);
  DefaultColours(p);
}

void SayTextIn(Program& p, const std::string& colour, int row, int col, const std::string& text,
               int width) {
  SayIn(p, colour, row, col, Value(JUSTL(text, width)));
}

void SayDateLine(Program& p) { p.con.Say(0, 0, Value(" " + TodayText(p))); }

std::string ModuleRoutine(const Program& p, std::string_view kind, std::string_view number) {
  std::string name = p.s.PROGRAM_ID;
  name += kind;
  name += number;
  return name;
}

}  // namespace vm

// GET_COMM and PUT_COMM: the communication text of the hand-over block.
#include "forms/primitives.h"
#include "program/helpers.h"

// Declared with the program layer's helpers (program/helpers.h), which the layers
// below call; the shell supplies the bodies.
namespace vm::program {
namespace {
constexpr size_t kCommLength = 1024;
}  // namespace

void GET_COMM(Program& p, std::string& text, long segment, long offset) {
  text.resize(kCommLength, ' ');
  if (segment == 0) return;
  forms::G_COMM(text, segment, offset);
}

void PUT_COMM(Program& p, std::string& text, long segment, long offset) {
  text.resize(kCommLength, ' ');
  if (segment == 0) return;
  forms::P_COMM(text, segment, offset);
}

}  // namespace vm::program

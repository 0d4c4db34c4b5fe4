// GET_COMM and PUT_COMM: the communication text of the hand-over block.
#include "forms/primitives.h"
#include "program/helpers.h"

namespace vm {
namespace {
constexpr size_t kCommLength = 1024;
}  // namespace

void GET_COMM(Program& p, std::string& text, long segment, long offset) {
  text.resize(kCommLength, ' ');
  if (segment == 0) return;
  G_COMM(text, segment, offset);
}

void PUT_COMM(Program& p, std::string& text, long segment, long offset) {
  text.resize(kCommLength, ' ');
  if (segment == 0) return;
  P_COMM(text, segment, offset);
}

}  // namespace vm

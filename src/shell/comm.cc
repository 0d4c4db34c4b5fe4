// GET_COMM and PUT_COMM: the communication text of the hand-over block.
#include "forms/primitives.h"
#include "program/helpers.h"

namespace vm {
namespace {
constexpr size_t kCommLength = 1024;
}  // namespace

void GET_COMM(Program& p, std::string& COMM_STR, long NSEG, long NOFF) {
  COMM_STR.resize(kCommLength, ' ');
  if (NSEG == 0) return;
  G_COMM(COMM_STR, NSEG, NOFF);
}

void PUT_COMM(Program& p, std::string& COMM_STR, long NSEG, long NOFF) {
  COMM_STR.resize(kCommLength, ' ');
  if (NSEG == 0) return;
  P_COMM(COMM_STR, NSEG, NOFF);
}

}  // namespace vm

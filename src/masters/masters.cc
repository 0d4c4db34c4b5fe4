/*
 * Fills the program's registry for both maintenance modules, whose registered names do not
 * overlap.
 */
#include "masters/masters.h"

namespace vm {

void RegisterMasters(Program& p) {
  RegisterSupp(p);
  RegisterStock(p);
}

}  // namespace vm

/*
 * Makes the supplier and stock modules' routines callable by name through the program.
 */
#include "masters/masters.h"

namespace vm::masters {

void RegisterMasters(program::Program& p) {
  RegisterSupp(p);
  RegisterStock(p);
}

}  // namespace vm::masters

// RegisterModules: makes the function modules known to the program by name
// (SUPP, STOCK, ORDER, DELIV, STOCKREP, PEREND) together with every routine
// they reach by a composed name. The program calls it once, before VELDMARK.
#pragma once

#include "program/program.h"

namespace vm::shell {

void RegisterModules(program::Program& p);

}  // namespace vm::shell

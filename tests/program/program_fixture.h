// The program rig over an in-memory file environment with the shell's error
// handlers, for the tests of the program layer and of the shell.
#pragma once

#include "../common/program_rig.h"

namespace vm::testing {

struct Rig : ProgramRig<> {
  Rig() : ProgramRig(kInMemoryFiles) {}
};

}  // namespace vm::testing

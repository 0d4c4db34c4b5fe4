// The start-up routines that give every shared setting its value.
//
// Run in this order: CreateSettings (the tables sized, every field reachable
// by name), DCL_PUBL (program-control and input state cleared, the
// function-key table emptied, the system version), BFO_STMT (colours,
// pictures, key codes, the function-key table with F2 and F10 bound as
// permanent hot keys, message rows, the table-engine modes, the console
// colour and the 72 standard texts). After them every field of the record
// holds its start value.
#pragma once

#include "program/program.h"

namespace vm::shell {

void DCL_PUBL(program::Program& p);
void BFO_STMT(program::Program& p);

}  // namespace vm::shell

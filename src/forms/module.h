// The frame every function module runs in, and its normal way out.
//
// RunModule gives a module its own AUTO_REF for as long as it runs (the
// caller's value is in force again afterwards, however the module ends),
// hides the cursor, sets NEXT_PROG to "VELDMARK" and PROGRAM_ID to the
// module's letter, switches to exclusive opening and runs the body inside
// the module's recovery point: a Break from anywhere below ends the body;
// when RET_MASTER is false (the break came from an error handler) every
// table is closed, the cursor shown and the temporary hot keys released.
// Control then returns to the caller (FINISH), which decides what comes next
// from NEXT_PROG.
//
// FinishModule is the common part of every module finish routine: it closes
// the module's tables, leaves NEXT_PROG in the hand-over block, shows the
// cursor at row 24, column 0, sets RET_MASTER and breaks to the module's
// recovery point.
#pragma once

#include <functional>

#include "program/program.h"

namespace vm::forms {

void RunModule(program::Program& p, const char* letter, bool auto_ref,
               const std::function<void()>& body);

// close_tables: the module's own close routines (SUPP_C and its kin).
[[noreturn]] void FinishModule(program::Program& p, const std::function<void()>& close_tables = {});

}  // namespace vm::forms

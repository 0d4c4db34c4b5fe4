// The master-file maintenance modules: SUPP (suppliers, module letter B) and
// STOCK (stock lines, module letter C).
//
// RegisterMasters makes them known to the program by their module names, so
// that FINISH runs them, together with every routine they are reached by
// through a composed name: their finish routines (BFINISH, CFINISH, run by
// the open routines on a failure), their check procedures ("Bgs_1_1" names
// BGS_1_1; names compare without regard to case) and the procedures of the
// stock form's supplier list (CLIST_2, CPRT_2, CLSAY_2, CBLS_2).
//
// Each module follows the function-module contract: it runs inside its own
// recovery point, opens its tables when it starts, and closes them when it
// ends, by its finish routine or at the recovery point after a run-time error.
#pragma once

#include "program/program.h"

namespace vm::masters {

void RegisterMasters(program::Program& p);
// Its two halves, one per module.
void RegisterSupp(program::Program& p);
void RegisterStock(program::Program& p);

// The two modules, as FINISH runs them.
void SUPP(program::Program& p);
void STOCK(program::Program& p);

// Their finish routines: close the module's tables, leave NEXT_PROG in the
// hand-over block, show the cursor at row 24, column 0, set RET_MASTER and
// break to the module's recovery point.
void BFINISH(program::Program& p);
void CFINISH(program::Program& p);

}  // namespace vm::masters

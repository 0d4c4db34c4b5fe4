// The reporting modules: STOCKREP (the stock report, module letter G) and
// PEREND (the period end, module letter F).
//
// RegisterReports makes them known by their module names, so that FINISH
// runs them, together with their finish routines (GFINISH, FFINISH, run by
// the open routines on a failure) and the period end's check procedure
// (FGS_1_1).
#pragma once

#include "program/program.h"

namespace vm::reports {

void RegisterReports(program::Program& p);
// Its two halves, one per module.
void RegisterStockReport(program::Program& p);
void RegisterPeriodEnd(program::Program& p);

void STOCKREP(program::Program& p);
void PEREND(program::Program& p);

// Close the module's tables, leave NEXT_PROG in the hand-over block, show
// the cursor at row 24, column 0, set RET_MASTER and break to the module's
// recovery point.
void GFINISH(program::Program& p);
void FFINISH(program::Program& p);

}  // namespace vm::reports

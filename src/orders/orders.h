// The order and delivery modules: ORDER (order posting, module letter D) and
// DELIV (delivery recording, module letter E), with the line-entry grid they
// share (post.h).
//
// RegisterOrders makes them known by their module names, so that FINISH runs
// them, together with every routine they are reached by through a composed
// name: their finish routines (DFINISH, EFINISH, run by the open routines on
// a failure), their check procedures, the grid's line routines (DLSAY_2,
// DBLNK_2, DLRED_2, DPRT_2 and the E kin) and the procedures of their F3
// lists, and the grid's hot-key handler POST_KEY.
//
// Each module follows the function-module contract: it runs inside its own
// recovery point, opens its four tables when it starts and closes them when
// it ends. Every accepted order or delivery is written through one
// data::Posting, so that it reaches the tables whole or not at all; nothing
// is written for an order or delivery that is not accepted.
#pragma once

#include "program/program.h"

namespace vm::orders {

void RegisterOrders(program::Program& p);
// Its halves, one per module.
void RegisterOrder(program::Program& p);
void RegisterDeliv(program::Program& p);

// The two modules, as FINISH runs them.
void ORDER(program::Program& p);
void DELIV(program::Program& p);

// Their finish routines: close the four tables, put the grid keys back to
// their defaults and, unless RET_MASTER is already set, leave NEXT_PROG in
// the hand-over block, show the cursor at row 24, column 0 and set RET_MASTER;
// then break to the module's recovery point.
void DFINISH(program::Program& p);
void EFINISH(program::Program& p);

}  // namespace vm::orders

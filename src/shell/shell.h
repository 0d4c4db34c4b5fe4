// The shell: the program's main procedure, its main menu and FINISH.
//
// VELDMARK runs the start-up, then shows the main menu and runs the chosen
// function module until the operator leaves the menu; it returns when the
// program is to end, with the cursor visible at row 24, column 0. Function
// modules are routines registered under their names (SUPP, STOCK, ORDER,
// DELIV, STOCKREP, PEREND); FINISH runs them by name, so an unregistered
// module reaches the undefined-name handler.
//
// Hand-over block: when started with exactly two arguments, they are kept in
// NPRG_SEG and NPRG_OFF and their numeric values locate the calling shell's
// block; FINISH leaves NEXT_PROG in its name slot.
#pragma once

#include <string>
#include <vector>

#include "program/program.h"

namespace vm::shell {

// The exit status after a run-time error that ended the program (its
// handler broke back to the shell's own recovery point).
constexpr int kRunTimeErrorStatus = 70;

// The main procedure. args are the command-line arguments after the program
// name, argc_args their number. Returns the exit status: 0 when the operator
// ended the program, kRunTimeErrorStatus when a run-time error did.
int VELDMARK(program::Program& p, int argc_args, const std::vector<std::string>& args);

// Makes the shell's own routines known: MENU_0 by name, FINISH as the end of
// a module that the layers below call (with the forms' message routines),
// and the settings record bound (CreateSettings). VELDMARK calls it first.
void RegisterShell(program::Program& p);

// Shows the main menu; choice receives the chosen option 1-7 or 0 (Esc),
// NEXT_PROG the module name or control word of that option.
void MENU_0(program::Program& p, int& choice);

// Leaves NEXT_PROG in the hand-over block, then runs the module it names
// until the shell is to show its menu again ("VELDMARK": NEXT_PROG becomes
// "") or the program is to end (anything else: cursor at 24,0, RET_MASTER set).
void FINISH(program::Program& p);

}  // namespace vm::shell

// The shell's few calls on the table engine: the modes chosen at start-up,
// exclusive opening, and closing every work area at a recovery point. All of
// them do nothing while the program has no engine (Program::db is null).
#pragma once

#include "program/program.h"

namespace vm::data {

// Unique indexes off, soft seek on.
void SetTableModes(program::Program& p);
// Every table is opened for exclusive use.
void SetExclusiveOpening(program::Program& p);
// Closes the table in every work area; failures to close are not reported
// (this runs while work is being abandoned).
void CloseAllTables(program::Program& p);

}  // namespace vm::data

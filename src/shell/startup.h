// The start-up routines that give every shared setting its value.
#pragma once

#include "shell/program.h"

namespace vm {

// Creates the shared tables (SUPADD, the function-key table, QT_HELP,
// STD_TEXT) and binds every settings field into the registry by name.
void CreateSettings(Program& p);
void DCL_PUBL(Program& p);
void BFO_STMT(Program& p);

}  // namespace vm

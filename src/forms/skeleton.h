// Messages on the two message rows, option bars and pop-up lists.
//
// Errors are shown in inverse colour with the bell and stand at least
// STD_DELAY seconds before the next message may replace them on their row.
// Questions are asked on an option bar on row MSG_ROW1 (or as a pop-up list
// when POP_ASK is set); the first letter of the chosen option comes back in
// REPLY_OUT, the way out in EXIT_REQ and the key flags.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "program/program.h"

namespace vm::forms {

void DELAY(program::Program& p);
void PRT_HELP(program::Program& p);
void PRT_ERR(program::Program& p);
void ASK(program::Program& p);
// Asks the question whose options are `options` (backslash-separated), with
// `help` as the help texts of the first options and the others empty.
void AskOptions(program::Program& p, const std::string& options,
                std::initializer_list<std::string> help = {});
void POP_UP(program::Program& p, int& top, int& left, std::string& colour);
void NOBROWSE(program::Program& p);

// QT_TEXT split at backslashes, first characters upper-cased.
std::vector<std::string> SplitOptions(const std::string& qt_text);

// The starting column of each option of an option bar: the bar is centred
// in 80 columns as if the options stood 3 apart, and each option begins 2
// columns after the one before it ends.
std::vector<int> OptionColumns(const std::vector<std::string>& options);

// Where a pop-up list of n options of at most `width` characters (title
// included) stands when asked for at (top, left): moved up or left to end on
// the screen's last row or column, or cut there when even a move cannot fit it.
struct PopUpBox {
  int top, left, bottom, right;
};
PopUpBox PlacePopUp(int top, int left, int n, int width, bool title);

// Registers the routines that are called by name (NOBROWSE as the memo idle
// procedure, DELAY, PRT_HELP) in the program's registry, and gives the
// program the forms' calls upward: the message rows and the question
// through PRT_ERR and ASK, the end of a module through `end_module` (the
// shell's FINISH; without one it is reported as a missing routine).
void RegisterSkeleton(program::Program& p, std::function<void()> end_module = {});

}  // namespace vm::forms

// Menu: the light-bar menu, behind the option bar of a question and the main
// menu.
//
// Prompts stand at their own row and column; the highlighted prompt shows in
// the console's enhanced colour, the others in its standard colour, and the
// highlighted prompt's message shows from column 0 of the console's message
// row (row 0: no messages; a prompt without one leaves that row blank).
// Up/Left and Down/Right move, wrapping at both ends; Home and End go to the
// first and last prompt; Enter, PgUp, PgDn and Ctrl-W choose the highlighted
// prompt; a printable key chooses the first prompt beginning with it (either
// case); Esc chooses none. Hot keys run; an end request from one does not end
// the menu. The first prompt starts highlighted.
#pragma once

#include <string>
#include <vector>

#include "console/console.h"

namespace vm::console {

class Menu : private KeyLoopClient {
 public:
  explicit Menu(Console& con) : con_(con) {}

  void AddPrompt(int row, int col, const std::string& text, const std::string& message = "");
  bool empty() const { return prompts_.empty(); }
  // Runs the menu: the chosen prompt's number (1-based), 0 for Esc (and for
  // a menu without prompts). LastKey is the key that ended it.
  int Run();

 private:
  struct Prompt {
    int row, col;
    std::string text, message;
  };
  void BeforeWait() override { Draw(); }
  void Draw();
  // The prompt a printable key chooses, or -1.
  int PromptFor(int key) const;

  Console& con_;
  std::vector<Prompt> prompts_;
  int current_ = 0;
};

}  // namespace vm::console

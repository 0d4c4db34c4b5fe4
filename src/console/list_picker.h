// ListPicker: texts in a window, one of them highlighted, to choose from.
//
// Items are cut or padded to the window's width; the highlight bar is in the
// console's enhanced colour, the other items in its standard colour. Up,
// Down, Home, End, PgUp, PgDn, Ctrl-PgUp and Ctrl-PgDn move without
// wrapping, scrolling the window to keep the highlight in view; Enter
// chooses; Esc chooses none; a printable key moves to the next item
// (round the end of the list) that begins with it. Hot keys run; an end
// request from one does not end the list.
#pragma once

#include <string>
#include <vector>

#include "console/console.h"

namespace vm::console {

class ListPicker : private KeyLoopClient {
 public:
  // The window is clipped to the screen.
  ListPicker(Console& con, int top, int left, int bottom, int right,
             const std::vector<std::string>& items);

  // Runs the list with item `initial` (1-based) highlighted first: the
  // chosen position (1-based), 0 for Esc and for a list without items or
  // room. LastKey is the key that ended it.
  int Run(int initial);

 private:
  void BeforeWait() override { Draw(); }
  void Draw();
  void KeepVisible();
  void MoveToLetter(int key);

  Console& con_;
  const std::vector<std::string>& items_;
  int top_, left_, height_, width_;
  int n_;
  int current_ = 0, first_ = 0;
};

}  // namespace vm::console

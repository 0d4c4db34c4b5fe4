// NcursesTerminal: the real terminal, on wide-character ncurses.
//
// It takes over the process's terminal (standard input and output) for as
// long as it lives and gives it back as it was found, with the cursor
// visible, when destroyed or restored. It shows the 25 x 80 cell grid with
// Unicode characters from the code page 437 table and the attribute byte's
// colours (16 colours where the terminal has them, else 8 with bright
// foregrounds shown bold), draws only the cells that changed since the last
// Show, and turns every key the program knows into its key code, whatever
// the terminal type (xterm-256color, tmux-256color, screen, ...). A window
// smaller than 80 x 25 shows a request to enlarge it and ignores keys until
// it is large enough. A hang-up, a termination signal or a read error makes
// the key reader return kClosed.
//
// Only one may exist at a time (it owns the process's terminal and its
// SIGTERM and SIGHUP handling).
#pragma once

#include <memory>
#include <string>

#include "console/terminal.h"

namespace vm::console {

class NcursesTerminal : public Terminal {
 public:
  // Starts the terminal. Returns null, with the reason in *error, when
  // standard input or output is not a terminal, the terminal type is
  // unknown, or a terminal is already open.
  static std::unique_ptr<NcursesTerminal> Open(std::string* error);
  ~NcursesTerminal() override;

  // Ends curses and restores the terminal, the cursor visible; safe to call
  // more than once. Afterwards Show does nothing and ReadKey returns kClosed.
  void Restore();

  void Show(const Screen& screen, const CursorState& cursor) override;
  KeyRead ReadKey(int timeout_ms) override;
  void DiscardPendingKeys() override;
  void Bell() override;
  double Clock() override;
  engine::Date Today() override;
  bool Sleep(double seconds) override;

  struct Impl;

 private:
  explicit NcursesTerminal(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vm::console

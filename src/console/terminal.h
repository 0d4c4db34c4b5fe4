// Terminal: what the console needs of a real or simulated display and keyboard.
//
// A Terminal shows a Screen with a cursor, reads one key with a timeout,
// rings the bell and tells the time. Key codes are the program's own (see
// keys.h): ordinary characters arrive as their code page 437 byte, special
// keys as the fixed codes. Two implementations: the ncurses terminal
// (ncurses_terminal.h, the only file that includes ncurses) and the
// in-memory terminal for tests (memory_terminal.h).
#pragma once

#include <cstdint>

#include "console/screen.h"
#include "engine/value.h"

namespace vm::console {

struct CursorState {
  int row = 0, col = 0;
  bool visible = false;
  bool insert_shape = false;  // block cursor while inserting
};

struct KeyRead {
  // kRefused: a character was typed that the program cannot take (one
  // outside code page 437); the console rings the bell for it.
  enum class Kind { kKey, kTimeout, kClosed, kRefused };
  Kind kind = Kind::kTimeout;
  int code = 0;
};

class Terminal {
 public:
  virtual ~Terminal() = default;
  // Makes the terminal show `screen` and the cursor.
  virtual void Show(const Screen& screen, const CursorState& cursor) = 0;
  // Waits for a key: timeout_ms < 0 waits without limit, 0 only polls.
  // kClosed: the terminal went away (hang-up, read error, termination signal).
  virtual KeyRead ReadKey(int timeout_ms) = 0;
  // Discards the keys typed that no ReadKey has returned yet.
  virtual void DiscardPendingKeys() = 0;
  virtual void Bell() = 0;
  // Seconds since midnight (with fractions) and today's date, local time.
  virtual double Clock() = 0;
  virtual engine::Date Today() = 0;
  // Waits without reading keys (virtual time in the in-memory terminal).
  // Returns false, at once, when the terminal has gone away (hang-up,
  // termination signal) before or during the wait.
  virtual bool Sleep(double seconds) = 0;
};

}  // namespace vm::console

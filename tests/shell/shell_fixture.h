// A program on an in-memory terminal, for the shell's tests: the program
// rig over an in-memory file environment with the shell's error handlers,
// and the screen expected of the main menu.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../common/program_rig.h"
#include "../program/program_fixture.h"

namespace vm::testing {

// A whole program: VELDMARK on its own thread, driven key by key.
class Session {
 public:
  Session() = default;
  // Lets the test register routines (modules) before the program starts.
  program::Program& p() { return rig_.p; }
  program::Settings& s() { return rig_.p.s; }
  console::MemoryTerminal& term() { return rig_.term; }
  Rig& rig() { return rig_; }

  // Starts VELDMARK with these arguments and waits for its first key wait.
  void Start(std::vector<std::string> args = {}) { rig_.Start(std::move(args)); }
  // Types keys and waits until the program waits again (or has ended).
  void Keys(const std::vector<int>& codes) { rig_.Keys(codes); }
  bool Ended() const { return rig_.term.Ended(); }
  // Joins the program thread; call once the program has ended.
  void Join() { rig_.Finish(); }
  std::optional<int> exit_status() const { return rig_.exit_status(); }

 private:
  Rig rig_;
};

// A screen given as code page 437 rows and attribute rows.
struct ExpectedScreen {
  std::array<std::string, console::kRows> text;
  std::array<std::vector<uint8_t>, console::kRows> attrs;

  ExpectedScreen() {
    for (int r = 0; r < console::kRows; ++r) {
      text[r] = std::string(console::kCols, ' ');
      attrs[r] = std::vector<uint8_t>(console::kCols, 0x07);
    }
  }
  void Put(int row, int col, const std::string& cp437, uint8_t attr) {
    for (size_t i = 0; i < cp437.size() && col + static_cast<int>(i) < console::kCols; ++i) {
      text[row][col + i] = cp437[i];
      attrs[row][col + i] = attr;
    }
  }
};

// Hex of an attribute row, for readable failures.
inline std::string AttrText(const std::vector<uint8_t>& a) {
  static const char* kHex = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : a) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
    s += ' ';
  }
  return s;
}

// Every row of `shown`, text and attributes, against `want`.
inline void ExpectScreen(const console::Screen& shown, const ExpectedScreen& want) {
  for (int r = 0; r < console::kRows; ++r) {
    SCOPED_TRACE("row " + std::to_string(r));
    EXPECT_EQ(shown.RowText(r), console::Cp437ToUtf8(want.text[r]));
    EXPECT_EQ(AttrText(shown.RowAttrs(r)), AttrText(want.attrs[r]));
  }
}

// The main menu as it is first drawn on 7 March 2024, option `highlighted`
// (1-7) in inverse.
inline ExpectedScreen MainMenuScreen(int highlighted = 1) {
  ExpectedScreen e;
  e.Put(0, 2, "Date", 0x07);
  e.Put(0, 28, " STOCK CONTROL SYSTEM ", 0x70);
  e.Put(1, 0, "03/07/24", 0x07);
  e.Put(2, 35, "MAIN MENU", 0x0E);
  // The frame and its divider, joined at the top and bottom rows.
  e.Put(5, 6, "\xDA" + std::string(64, '\xC4') + "\xBF", 0x07);
  e.Put(13, 6, "\xC0" + std::string(64, '\xC4') + "\xD9", 0x07);
  e.Put(5, 39, "\xC2", 0x07);
  e.Put(13, 39, "\xC1", 0x07);
  for (int r = 6; r <= 12; ++r) {
    e.Put(r, 6, "\xB3", 0x07);
    e.Put(r, 39, "\xB3", 0x07);
    e.Put(r, 71, "\xB3", 0x07);
  }
  struct Option {
    int row, col;
    const char* text;
    const char* help;
  };
  const Option options[] = {
      {6, 8, "A - Maintain Supplier Details", "Add, Amend, Delete and Recall Suppliers"},
      {8, 8, "B - Maintain Stock Details", "Add, Amend, Delete and Recall Stock Lines"},
      {10, 8, "C - Post Orders", ""},
      {12, 8, "D - Record Deliveries", ""},
      {6, 41, "E - Stock Report", "List stock items"},
      {8, 41, "F - Period End Routine", "Clear down turnovers at the end of year"},
      {10, 41, "X - Exit Stock Control System", ""},
  };
  for (int i = 0; i < 7; ++i) {
    std::string t = options[i].text;
    t.resize(29, ' ');
    e.Put(options[i].row, options[i].col, t, i + 1 == highlighted ? 0x70 : 0x07);
  }
  // The help text, centred in 79 columns by hand: (79 - length) / 2 blanks first.
  std::string help = options[highlighted - 1].help;
  if (!help.empty()) e.Put(24, static_cast<int>((79 - help.size()) / 2), help, 0x07);
  return e;
}

}  // namespace vm::testing

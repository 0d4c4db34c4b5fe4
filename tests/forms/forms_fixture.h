// A program on an in-memory terminal, with the start-up values the screen
// framework reads, for the tests of the forms library.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../common/program_rig.h"
#include "console/keys.h"

namespace vm::testing {

// The start-up values of the settings the message, option-bar and pop-up
// routines read; the rest keep their defaults.
inline void InitFormSettings(program::Program& p) {
  program::Settings& s = p.s;
  s.c_screen = "7/0";
  s.c_inverse = "0/7";
  s.c_qtext = "7/0,0/7";
  s.f_get = "0/7";
  s.MSG_ROW1 = 23;
  s.MSG_ROW2 = 24;
  s.STD_DELAY = 3;
  s.BELL_REQ = true;
  s.BELL_CHR = "\a";
  s.WIPE_CLEAN = false;
  s.WARNING = 0;
  s.WARN_TIMER = 0;
  s.QT_HELP.assign(20, "");
  s.FK_CODE.assign(20, 0);
  s.FK_CODE[0] = console::key::kF1;
  for (int i = 2; i <= 20; ++i) s.FK_CODE[i - 1] = -(i - 1);
  s.FK_PROC.assign(20, "");
  s.FK_USED.assign(20, 0);
  s.ESCAPE_KEY = 27;
  s.CR_KEY = 13;
  s.PGUP_KEY = 18;
  s.PGDN_KEY = 3;
  s.CURUP_KEY = 5;
  s.CURDN_KEY = 24;
  s.CTRLW_KEY = 23;
  s.HOME_KEY = 1;
  s.END_KEY = 6;
  p.con.SetColor("7/0,0/7");
  p.con.SetMessageRow(24);
}

// One program on its own in-memory terminal, with no error handlers. A
// terminal serves one run of a program thread, so a test that runs several
// makes a fresh rig for each.
struct Rig : ProgramRig<NoHandlers> {
  Rig() : ProgramRig(kInMemoryFiles) { InitFormSettings(p); }
};

class FormsTest : public ::testing::Test {
 protected:
  FormsTest() { Reset(); }

  // A fresh terminal, console and program with start-up settings.
  void Reset() {
    rig_.reset();
    rig_ = std::make_unique<Rig>();
  }
  console::MemoryTerminal& term() { return rig_->term; }
  console::Console& con() { return rig_->con; }
  const console::Console& con() const { return rig_->con; }
  program::Program& p() { return rig_->p; }
  RelayHandlers& relay() { return rig_->relay; }

  // Runs `body` against the keys queued so far; a body left waiting for a
  // key that never comes ends with the terminal closed instead of hanging.
  template <class Body>
  void Run(Body body) {
    console::ProgramThread t(term(), [&] { body(); });
    t.Finish();
  }

  // Writes UTF-8 text (box characters included) at (row, col) without
  // touching the attributes.
  void Paint(int row, int col, const std::string& utf8) {
    std::string bytes = console::Utf8ToCp437(utf8);
    for (size_t i = 0; i < bytes.size(); ++i) {
      console::Cell c = con().GetCell(row, col + static_cast<int>(i));
      c.ch = static_cast<uint8_t>(bytes[i]);
      con().PutCell(row, col + static_cast<int>(i), c);
    }
  }
  // `width` cells of a row as UTF-8.
  std::string Text(int row, int col, int width) const {
    return console::Cp437ToUtf8(con().screen().RowBytes(row).substr(col, width));
  }
  std::string RowText(int row) const { return con().screen().RowText(row); }
  uint8_t Attr(int row, int col) const { return con().GetCell(row, col).attr; }

 private:
  std::unique_ptr<Rig> rig_;
};

}  // namespace vm::testing

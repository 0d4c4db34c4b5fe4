// The program's key codes, as the console's key reader returns them.
#pragma once

namespace vm::console::key {

constexpr int kHome = 1, kCtrlRight = 2, kPgDn = 3, kRight = 4, kUp = 5, kEnd = 6, kDel = 7,
              kBackspace = 8, kTab = 9, kEnter = 13, kLeft = 19, kIns = 22, kCtrlW = 23, kDown = 24,
              kCtrlLeft = 26, kEsc = 27, kF1 = 28, kCtrlHome = 29, kCtrlPgDn = 30, kCtrlPgUp = 31,
              kPgUp = 18, kCtrlEnd = 23, kBackTab = 271;
// F2..F10 are -1..-9; Shift-F1..F10 -10..-19; Ctrl-F1..F10 -20..-29; Alt-F1..F10 -30..-39.
constexpr int F(int n) { return n == 1 ? kF1 : -(n - 1); }
constexpr int ShiftF(int n) { return -(9 + n); }
constexpr int CtrlF(int n) { return -(19 + n); }
constexpr int AltF(int n) { return -(29 + n); }

}  // namespace vm::console::key

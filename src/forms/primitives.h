// Native screen primitives: box drawing that joins lines already on the
// screen, recolouring, window scroll, the operating-system version, and the
// hand-over block of a calling shell.
//
// The hand-over block is a System V shared memory segment: the segment
// number passed on the command line is its key, the offset a byte offset
// into it. A key with no segment, or a block that does not lie wholly inside
// the segment, is treated as no block: nothing is written.
#pragma once

#include <cstdint>
#include <string>

#include "program/program.h"

namespace vm::forms {

void DBOX(program::Program& p, int top, int left, int bottom, int right, uint8_t attr);
void DBOX(program::Program& p, int top, int left, int bottom, int right, bool dbl, uint8_t attr);
void COLOR(program::Program& p, int top, int left, int bottom, int right, uint8_t attr);
void SYSCROLL(program::Program& p, int top, int left, int bottom, int right, int lines,
              uint8_t attr);
int DOS_VER();
void SET_PROG(const std::string& name, long segment, long offset);
void G_COMM(std::string& text, long segment, long offset);
void P_COMM(const std::string& text, long segment, long offset);

// The arms of a line character, as a mask for JoinLine's only_arms.
constexpr unsigned kArmUp = 1, kArmDown = 2, kArmLeft = 4, kArmRight = 8;
constexpr unsigned kAllArms = kArmUp | kArmDown | kArmLeft | kArmRight;

// The junction rule on its own: the character drawn over `existing` when a
// shape contributes `drawn`'s arms (only_arms masks the arms at a line's end).
// Over a blank the result is `drawn` itself; over any character that is not a
// line character (B3h-DAh) it is `existing`, so text under a frame stays.
uint8_t JoinLine(uint8_t drawn, uint8_t existing, unsigned only_arms = kAllArms);

// The line character with exactly these arm weights (0 none, 1 single,
// 2 double; up, down, left, right), or 0 when no character has them.
uint8_t LineCharFor(int up, int down, int left, int right);

}  // namespace vm::forms

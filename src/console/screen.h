// Screen: the 25 x 80 cell grid that is the program's display.
//
// Each cell holds a code page 437 character byte and an attribute byte
// (bits 0-3 foreground with bit 3 intensity, bits 4-6 background, bit 7
// blink). All console output and the native primitives read and write this
// grid; a Terminal only shows it. Writes outside the grid are clipped. A
// Screen is a plain value: copying it saves it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/codepage.h"

namespace vm::console {

constexpr int kRows = 25;
constexpr int kCols = 80;

struct Cell {
  uint8_t ch = ' ';
  uint8_t attr = 0x07;
  bool operator==(const Cell&) const = default;
};

class Screen {
 public:
  Screen() { Clear(0x07); }

  static bool Inside(int row, int col) {
    return row >= 0 && row < kRows && col >= 0 && col < kCols;
  }
  Cell at(int row, int col) const { return Inside(row, col) ? cells_[row * kCols + col] : Cell{}; }
  void set(int row, int col, Cell c) {
    if (Inside(row, col)) cells_[row * kCols + col] = c;
  }
  // Writes bytes from (row, col) rightwards in one attribute, clipped at the row's end.
  void Write(int row, int col, std::string_view cp437, uint8_t attr);
  void Fill(int top, int left, int bottom, int right, Cell c);  // clipped rectangle
  void Clear(uint8_t attr) { cells_.fill(Cell{' ', attr}); }

  // A row as Unicode text (UTF-8, 80 characters) and as attribute bytes.
  std::string RowText(int row) const;
  std::vector<uint8_t> RowAttrs(int row) const;
  // The row's code page 437 bytes.
  std::string RowBytes(int row) const;

  bool operator==(const Screen&) const = default;

 private:
  std::array<Cell, size_t{kRows} * kCols> cells_;
};

// A saved rectangle of a screen, put back with Restore.
struct Region {
  int top = 0, left = 0, bottom = -1, right = -1;
  std::vector<Cell> cells;
};
Region SaveRegion(const Screen& s, int top, int left, int bottom, int right);
void RestoreRegion(Screen& s, const Region& r);

// Code page 437 <-> Unicode: the one table of the program, in the engine.
using engine::Cp437ToUnicode;
using engine::Cp437ToUtf8;
using engine::UnicodeToCp437;
using engine::Utf8ToCp437;

}  // namespace vm::console

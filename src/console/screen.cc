/*
 * Writes to and reads from the character grid, held row by row in one array, so that a cell sits
 * at row * kCols + column. Writes are clipped to the grid, and a row outside it reads as blanks
 * with attribute 0x07. SaveRegion and RestoreRegion work as a pair: the cells copied out row by
 * row go back in the same order.
 */
#include "console/screen.h"

#include <algorithm>

namespace vm::console {

void Screen::Write(int row, int col, std::string_view cp437, uint8_t attr) {
  if (row < 0 || row >= kRows) return;
  for (size_t i = 0; i < cp437.size(); ++i) {
    // Text may start left of the screen: with col -2 the first two bytes are skipped and the third
    // lands in column 0.
    long c = static_cast<long>(col) + static_cast<long>(i);
    if (c >= kCols) break;
    if (c < 0) continue;
    cells_[static_cast<long>(row) * kCols + c] = Cell{static_cast<uint8_t>(cp437[i]), attr};
  }
}

void Screen::Fill(int top, int left, int bottom, int right, Cell c) {
  top = std::max(top, 0);
  left = std::max(left, 0);
  bottom = std::min(bottom, kRows - 1);
  right = std::min(right, kCols - 1);
  // For a rectangle wholly outside the grid, clipping leaves an end before its start, and the
  // loops write nothing.
  for (int r = top; r <= bottom; ++r)
    for (int col = left; col <= right; ++col) cells_[r * kCols + col] = c;
}

std::string Screen::RowBytes(int row) const {
  std::string out(kCols, ' ');
  if (row < 0 || row >= kRows) return out;
  for (int c = 0; c < kCols; ++c) out[c] = static_cast<char>(cells_[row * kCols + c].ch);
  return out;
}

std::string Screen::RowText(int row) const { return Cp437ToUtf8(RowBytes(row)); }

std::vector<uint8_t> Screen::RowAttrs(int row) const {
  std::vector<uint8_t> out(kCols, 0x07);
  if (row < 0 || row >= kRows) return out;
  for (int c = 0; c < kCols; ++c) out[c] = cells_[row * kCols + c].attr;
  return out;
}

Region SaveRegion(const Screen& s, int top, int left, int bottom, int right) {
  Region r;
  r.top = std::max(top, 0);
  r.left = std::max(left, 0);
  r.bottom = std::min(bottom, kRows - 1);
  r.right = std::min(right, kCols - 1);
  if (r.bottom < r.top || r.right < r.left) {
    // Nothing of the rectangle lies on the screen: an empty region.
    r.bottom = r.top - 1;
    // Width and height both come out as 0, which RestoreRegion takes as nothing to put back.
    r.right = r.left - 1;
    return r;
  }
  r.cells.reserve(static_cast<size_t>(r.bottom - r.top + 1) * (r.right - r.left + 1));
  for (int row = r.top; row <= r.bottom; ++row)
    for (int col = r.left; col <= r.right; ++col) r.cells.push_back(s.at(row, col));
  return r;
}

void RestoreRegion(Screen& s, const Region& r) {
  int width = r.right - r.left + 1;
  int height = r.bottom - r.top + 1;
  if (width <= 0 || height <= 0) return;
  // A region not made by SaveRegion may hold fewer cells than its rectangle:
  // put back what it has.
  size_t i = 0;
  for (int row = r.top; row <= r.bottom; ++row)
    for (int col = r.left; col <= r.right; ++col, ++i) {
      if (i >= r.cells.size()) return;
      s.set(row, col, r.cells[i]);
    }
}

}  // namespace vm::console

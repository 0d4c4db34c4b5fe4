#include "console/screen.h"

#include <algorithm>
#include <unordered_map>

namespace vm {

namespace {

// The code page 437 character set, one Unicode character per byte.
//
//   0x00       U+2007 FIGURE SPACE: shows as a blank, yet stays distinct from 0x20
//   0x01-0x1F  the display glyphs of the control bytes ☺ ☻ ♥ ... ▲ ▼
//   0x20-0x7E  ASCII
//   0x7F       ⌂
//   0x80-0xFF  accented letters, box drawing, blocks, Greek and mathematical signs;
//              0xFF is the no-break space U+00A0
//
// Every byte has its own character, so the table can be read both ways, and no
// control byte ever reaches a terminal: a cell holding 0x07 shows •, it does
// not ring. Worked example: 0xC9 0xCD 0xBB is "╔═╗", 0x81 is "ü".
constexpr std::u32string_view kLowGlyphs = U"\u2007☺☻♥♦♣♠•◘○◙♂♀♪♫☼►◄↕‼¶§▬↨↑↓→←∟↔▲▼";
constexpr std::u32string_view kHighGlyphs =
    U"ÇüéâäàåçêëèïîìÄÅ"
    U"ÉæÆôöòûùÿÖÜ¢£¥₧ƒ"
    U"áíóúñÑªº¿⌐¬½¼¡«»"
    U"░▒▓│┤╡╢╖╕╣║╗╝╜╛┐"
    U"└┴┬├─┼╞╟╚╔╩╦╠═╬╧"
    U"╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀"
    U"αßΓπΣσµτΦΘΩδ∞φε∩"
    U"≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00A0";
static_assert(kLowGlyphs.size() == 32);
static_assert(kHighGlyphs.size() == 128);

const std::unordered_map<char32_t, uint8_t>& ReverseTable() {
  static const std::unordered_map<char32_t, uint8_t> kReverse = [] {
    std::unordered_map<char32_t, uint8_t> m;
    for (int b = 0; b < 256; ++b) m.emplace(Cp437ToUnicode(static_cast<uint8_t>(b)), b);
    return m;
  }();
  return kReverse;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes one UTF-8 character at s[i], advancing i; a malformed or cut-off
// sequence decodes as U+FFFD and only its first byte is consumed.
char32_t NextUtf8(std::string_view s, size_t& i) {
  auto b = static_cast<uint8_t>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  size_t extra = (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : 0;
  if (extra == 0 || i + extra >= s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = b & (0x3F >> extra);
  for (size_t k = 1; k <= extra; ++k) {
    auto cont = static_cast<uint8_t>(s[i + k]);
    if ((cont & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (cont & 0x3F);
  }
  i += extra + 1;
  return c;
}

}  // namespace

char32_t Cp437ToUnicode(uint8_t b) {
  if (b < 0x20) return kLowGlyphs[b];
  if (b < 0x7F) return b;
  if (b == 0x7F) return U'⌂';
  return kHighGlyphs[b - 0x80];
}

int UnicodeToCp437(char32_t c) {
  // Control characters are their own byte: a text of the program that holds
  // them converts back unchanged.
  if (c < 0x20 || c == 0x7F) return static_cast<int>(c);
  if (c < 0x7F) return static_cast<int>(c);
  const auto& m = ReverseTable();
  auto it = m.find(c);
  return it == m.end() ? -1 : it->second;
}

std::string Cp437ToUtf8(std::string_view cp437) {
  std::string out;
  out.reserve(cp437.size() * 2);
  for (char ch : cp437) AppendUtf8(out, Cp437ToUnicode(static_cast<uint8_t>(ch)));
  return out;
}

std::string Utf8ToCp437(std::string_view utf8, char replacement) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    int b = UnicodeToCp437(NextUtf8(utf8, i));
    out += b < 0 ? replacement : static_cast<char>(b);
  }
  return out;
}

void Screen::Write(int row, int col, std::string_view cp437, uint8_t attr) {
  if (row < 0 || row >= kRows) return;
  for (size_t i = 0; i < cp437.size(); ++i) {
    long c = static_cast<long>(col) + static_cast<long>(i);
    if (c >= kCols) break;
    if (c < 0) continue;
    cells_[row * kCols + c] = Cell{static_cast<uint8_t>(cp437[i]), attr};
  }
}

void Screen::Fill(int top, int left, int bottom, int right, Cell c) {
  top = std::max(top, 0);
  left = std::max(left, 0);
  bottom = std::min(bottom, kRows - 1);
  right = std::min(right, kCols - 1);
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

}  // namespace vm

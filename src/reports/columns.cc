#include "reports/columns.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace vm::reports {
namespace {

// x rounded to a whole number, halves to even as printf rounds, for
// |x| < 2^52: adding and taking away 2^52 leaves no bits below the point
// (quicker than std::nearbyint, which guards the floating-point state).
double RoundHalfEven(double x) {
  constexpr double k = 4503599627370496.0;  // 2^52
  return x >= 0 ? (x + k) - k : (x - k) + k;
}

}  // namespace

void FormatNum(double v, int width, int decimals, char* out) {
  static constexpr double kScale[] = {1, 10, 100};
  const auto too_wide = [out, width] { std::memset(out, '*', static_cast<size_t>(width)); };
  const bool small = decimals >= 0 && decimals <= 2;
  const double scaled = small ? v * kScale[decimals] : 0;
  if (small && std::fabs(scaled) < 1e15) {
    const auto n = static_cast<long long>(RoundHalfEven(scaled));
    const bool negative = n < 0;
    unsigned long long u = negative ? 0ULL - static_cast<unsigned long long>(n) : n;
    int at = width;  // characters left to the left of the last one written
    for (int d = 0; d < decimals || u > 0 || d <= decimals; ++d) {
      const bool point = d == decimals && decimals > 0;
      if (at < 1 + static_cast<int>(point)) return too_wide();
      if (point) out[--at] = '.';
      out[--at] = static_cast<char>('0' + u % 10);
      u /= 10;
    }
    if (negative) {
      if (at < 1) return too_wide();
      out[--at] = '-';
    }
    std::memset(out, ' ', static_cast<size_t>(at));
    return;
  }
  char b[64];
  // Longer than any width when cut at the buffer's end: asterisks then.
  const int len =
      std::min(std::snprintf(b, sizeof b, "%.*f", decimals, v), static_cast<int>(sizeof b) - 1);
  if (len > width) return too_wide();
  std::memset(out, ' ', static_cast<size_t>(width - len));
  std::memcpy(out + (width - len), b, static_cast<size_t>(len));
}

std::string Num(double v, int width, int decimals) {
  std::string s(static_cast<size_t>(std::max(0, width)), ' ');
  FormatNum(v, width, decimals, s.data());
  return s;
}

size_t NoteRows(std::string_view text, int width, std::string_view* rows, size_t max_rows) {
  size_t count = 0;
  size_t begin = 0;  // of the line being cut into rows
  for (size_t i = 0;; ++i) {
    const bool end = i == text.size();
    size_t next = i + 1;  // where the line after this one begins
    if (!end) {
      const char c = text[i];
      const bool cr_lf = (c == '\r' || c == '\x8d') && i + 1 < text.size() && text[i + 1] == '\n';
      if (!cr_lf && c != '\n' && c != '\r') continue;
      if (cr_lf) next = i + 2;
    }
    const std::string_view s = text.substr(begin, i - begin);
    const int n = static_cast<int>(s.size());
    int start = 0;
    for (;;) {
      if (count >= max_rows) return count;
      const int rest = n - start;
      if (rest <= width) {
        rows[count++] = s.substr(start, rest);
        break;
      }
      int len = width;
      for (int b = start + width - 1; b > start; --b) {
        if (s[b] == ' ') {
          len = b - start + 1;
          break;
        }
      }
      rows[count++] = s.substr(start, len);
      start += len;
    }
    if (end) return count;
    begin = next;
    i = next - 1;
  }
}

}  // namespace vm::reports

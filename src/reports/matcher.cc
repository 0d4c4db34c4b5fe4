#include "reports/matcher.h"

#include "engine/value.h"

namespace vm::reports {
namespace {

// Whether `segment` fits `s` at 1-based position k (the rule SUB_MATCH negates).
bool Fits(const std::string& segment, long k, const std::string& s) {
  const long len = static_cast<long>(s.size());
  for (long j = 1; j <= static_cast<long>(segment.size()); ++j) {
    const char g = segment[j - 1];
    if (g == '?') continue;
    const long at = k + j - 1;
    if (at < 1 || at > len || s[at - 1] != g) return false;
  }
  return true;
}

// 1-based position of the first c at or after 1-based `from`; 0 when none.
long Find(const std::string& p, char c, long from) {
  if (from < 1) from = 1;
  if (from > static_cast<long>(p.size())) return 0;
  const size_t at = p.find(c, from - 1);
  return at == std::string::npos ? 0 : static_cast<long>(at) + 1;
}

// 1-based position of the first character other than "*" at or after `from`; 0 when none.
long FirstNonStar(const std::string& p, long from) {
  for (long i = from < 1 ? 1 : from; i <= static_cast<long>(p.size()); ++i) {
    if (p[i - 1] != '*') return i;
  }
  return 0;
}

// Characters from..to of p (1-based, inclusive); empty when from > to.
std::string Piece(const std::string& p, long from, long to) {
  if (from > to) return "";
  return p.substr(from - 1, to - from + 1);
}

}  // namespace

bool SUB_MATCH(const std::string& segment, int position, const std::string& upper_text) {
  return !Fits(segment, position, upper_text);
}

bool MATCH(const std::string& text, const std::string& pattern) {
  if (pattern.empty() || pattern == "*") return false;
  if (text.empty()) return true;
  const std::string S = engine::Upper(text);
  const std::string P = engine::Upper(pattern);
  const long L = static_cast<long>(S.size());
  const long plen = static_cast<long>(P.size());

  const long first_star = Find(P, '*', 1);
  if (first_star == 0) return !(plen == L && !SUB_MATCH(P, 1, S));
  if (first_star > 1 && SUB_MATCH(Piece(P, 1, first_star - 1), 1, S)) return true;

  long m = FirstNonStar(P, 1);
  if (m == 0) return false;
  long n = Find(P, '*', m);
  if (n == 0) {
    const std::string last = Piece(P, m, plen);
    return SUB_MATCH(last, static_cast<int>(L - static_cast<long>(last.size()) + 1), S);
  }
  long o = 1;
  for (;;) {
    const std::string segment = Piece(P, m, n - 1);
    long k = o;
    while (k <= L && SUB_MATCH(segment, static_cast<int>(k), S)) ++k;
    if (k > L) return true;
    o = k + static_cast<long>(segment.size());
    if (n == plen) return false;
    m = FirstNonStar(P, n + 1);
    if (m == 0) return false;
    const long next = Find(P, '*', n + 1);
    if (next == 0) {
      if (o - 1 == L) return true;
      const std::string last = Piece(P, m, plen);
      for (long at = L - static_cast<long>(last.size()) + 1; at <= L; ++at) {
        if (!SUB_MATCH(last, static_cast<int>(at), S)) return false;
      }
      return true;
    }
    n = next;
  }
}

std::string MAT_SET(const std::string& pattern) {
  const size_t at = pattern.find_first_of("?*");
  return at == std::string::npos ? pattern : pattern.substr(0, at);
}

bool MAT_CMP(const std::string& text, const std::string& pattern) {
  const std::string b = MAT_SET(pattern);
  if (b.empty()) return false;
  const std::string head = text.substr(0, b.size());
  // Character-code order: compare as unsigned bytes.
  for (size_t i = 0; i < head.size(); ++i) {
    const auto x = static_cast<unsigned char>(head[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y) return x > y;
  }
  return false;  // equal, or a beginning of b
}

}  // namespace vm::reports

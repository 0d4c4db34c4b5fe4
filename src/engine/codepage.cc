// Code page tables (the upper 128 bytes of each page as Unicode) and the
// conversions between them.
#include "engine/codepage.h"

#include <array>
#include <cctype>
#include <unordered_map>

#include "engine/value.h"

namespace vm::engine {
namespace {

// 0 marks a byte the page leaves undefined.
constexpr uint16_t kCp437Upper[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Indexed by byte minus 0x80, as are the other two tables, so an entry's place matters as much as
// its value. Byte 0x9B is index 27: U+00F8 here, but U+00A2 in code page 437. This page has no
// zero entry, so each upper byte stands for a character.
constexpr uint16_t kCp850Upper[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0, 0x00A9, 0x2563, 0x2551, 0x2557,
    0x255D, 0x00A2, 0x00A5, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4, 0x00F0, 0x00D0, 0x00CA, 0x00CB,
    0x00C8, 0x0131, 0x00CD, 0x00CE, 0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE, 0x00DE, 0x00DA, 0x00DB, 0x00D9,
    0x00FD, 0x00DD, 0x00AF, 0x00B4, 0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};

// Five bytes have no character here: 0x81, 0x8D, 0x8F, 0x90 and 0x9D. From 0xA0 on, each entry
// equals its own byte value.
constexpr uint16_t kCp1252Upper[128] = {
    0x20AC, 0x0000, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039,
    0x0152, 0x0000, 0x017D, 0x0000, 0x0000, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x0000, 0x017E, 0x0178, 0x00A0, 0x00A1, 0x00A2, 0x00A3,
    0x00A4, 0x00A5, 0x00A6, 0x00A7, 0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF,
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7, 0x00B8, 0x00B9, 0x00BA, 0x00BB,
    0x00BC, 0x00BD, 0x00BE, 0x00BF, 0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7,
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF, 0x00D0, 0x00D1, 0x00D2, 0x00D3,
    0x00D4, 0x00D5, 0x00D6, 0x00D7, 0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF,
    0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7, 0x00E8, 0x00E9, 0x00EA, 0x00EB,
    0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x00F7,
    0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF,
};

// The result points at 128 entries without a length, so callers index it with byte minus 0x80 and
// stay below 128. A page added to the enum needs a case here, or it is taken for code page 437.
const uint16_t* UpperTable(CodePage cp) {
  switch (cp) {
    case CodePage::kCp437:
      return kCp437Upper;
    case CodePage::kCp850:
      return kCp850Upper;
    case CodePage::kCp1252:
      return kCp1252Upper;
  }
  return kCp437Upper;
}

// byte of `from` -> byte of code page 437 (or '?'), built once per page.
std::array<uint8_t, 256> BuildToCp437(CodePage from) {
  std::array<uint8_t, 256> map{};
  for (int b = 0; b < 128; ++b) map[b] = static_cast<uint8_t>(b);
  const uint16_t* src = UpperTable(from);
  for (int b = 0; b < 128; ++b) {
    // The mark stays in place both for a byte that `from` leaves undefined and for a character
    // that code page 437 lacks.
    map[128 + b] = '?';
    if (src[b] == 0) continue;
    // A plain search is enough because each map is built only once. For code page 850, byte 0xBD
    // holds U+00A2, which is entry 27 of the 437 table, so map[0xBD] becomes 0x9B.
    for (int c = 0; c < 128; ++c) {
      if (kCp437Upper[c] == src[b]) {
        map[128 + b] = static_cast<uint8_t>(128 + c);
        break;
      }
    }
  }
  return map;
}

// byte of code page 437 -> byte of `to`, or 0 for none (0 is never a result for bytes >= 0x80).
std::array<uint8_t, 256> BuildFromCp437(CodePage to) {
  // The zero fill matters: an upper byte that finds no match below keeps its 0, which FromCp437
  // reads as a refusal. Going to code page 1252, 0x9B (U+00A2) becomes 0xA2, while 0xC9 (U+2554)
  // stays 0.
  std::array<uint8_t, 256> map{};
  for (int b = 0; b < 128; ++b) map[b] = static_cast<uint8_t>(b);
  const uint16_t* dst = UpperTable(to);
  for (int c = 0; c < 128; ++c) {
    for (int b = 0; b < 128; ++b) {
      if (dst[b] != 0 && dst[b] == kCp437Upper[c]) {
        map[128 + c] = static_cast<uint8_t>(128 + b);
        break;
      }
    }
  }
  return map;
}

// The first call builds both maps, and the language makes that initialization thread-safe. Any
// page other than 850 gets the 1252 map, code page 437 included, so ToCp437 must return early for
// 437 before it asks.
const std::array<uint8_t, 256>& ToMap(CodePage cp) {
  static const std::array<uint8_t, 256> m850 = BuildToCp437(CodePage::kCp850);
  static const std::array<uint8_t, 256> m1252 = BuildToCp437(CodePage::kCp1252);
  return cp == CodePage::kCp850 ? m850 : m1252;
}

// The same arrangement for writing; FromCp437 deals with code page 437 before it calls this.
const std::array<uint8_t, 256>& FromMap(CodePage cp) {
  static const std::array<uint8_t, 256> m850 = BuildFromCp437(CodePage::kCp850);
  static const std::array<uint8_t, 256> m1252 = BuildFromCp437(CodePage::kCp1252);
  return cp == CodePage::kCp850 ? m850 : m1252;
}

}  // namespace

const char* CodePageName(CodePage cp) {
  switch (cp) {
    case CodePage::kCp437:
      return "CP437";
    case CodePage::kCp850:
      return "CP850";
    case CodePage::kCp1252:
      return "CP1252";
  }
  return "CP437";
}

std::optional<CodePage> CodePageFromDriverByte(uint8_t b) {
  switch (b) {
    case 0x01:
      return CodePage::kCp437;
    case 0x02:
      return CodePage::kCp850;
    case 0x03:
    case 0x57:
      return CodePage::kCp1252;
    default:
      return std::nullopt;
  }
}

// Only letters and digits are compared, in upper case, so punctuation, blanks and a trailing line
// break do not matter: "iso-8859-1" is compared as "ISO88591". The whole remaining text must
// match; an empty one gives nullopt.
std::optional<CodePage> CodePageFromName(std::string_view name) {
  std::string n;
  for (char c : name) {
    // The cast is needed because isalnum is undefined for negative values other than EOF, which a
    // plain char may hold.
    if (std::isalnum(static_cast<unsigned char>(c))) {
      n += AsciiUpper(c);
    }
  }
  if (n == "CP437" || n == "437" || n == "IBM437" || n == "OEM") return CodePage::kCp437;
  if (n == "CP850" || n == "850" || n == "IBM850") return CodePage::kCp850;
  // Latin-1 names share this page because the two agree from 0xA0 up.
  if (n == "CP1252" || n == "1252" || n == "WINDOWS1252" || n == "ANSI1252" || n == "ISO88591" ||
      n == "LATIN1" || n == "88591") {
    return CodePage::kCp1252;
  }
  return std::nullopt;
}

// Each byte becomes exactly one byte, so lengths and offsets within the buffer stay valid.
void ToCp437(CodePage from, char* data, size_t n) {
  if (from == CodePage::kCp437) return;
  const auto& map = ToMap(from);
  for (size_t i = 0; i < n; ++i) {
    // Without the uint8_t cast, a byte of 0x80 or more would be a negative index where char is
    // signed.
    data[i] = static_cast<char>(map[static_cast<uint8_t>(data[i])]);
  }
}

void ToCp437(CodePage from, std::string* text) { ToCp437(from, text->data(), text->size()); }

bool FromCp437(CodePage to, std::string* text) {
  if (to == CodePage::kCp437) return true;
  const auto& map = FromMap(to);
  // The whole text is checked before the first byte is changed; converting in the same pass would
  // leave a refused text half converted.
  for (char c : *text) {
    // Byte 0 properly maps to 0, so a 0 in the map means "no such character" only for the other
    // bytes.
    if (map[static_cast<uint8_t>(c)] == 0 && c != 0) return false;
  }
  for (char& c : *text) c = static_cast<char>(map[static_cast<uint8_t>(c)]);
  return true;
}

namespace {

// The display glyphs of the control bytes 0x00-0x1F.
constexpr char32_t kLowGlyphs[32] = {
    0x2007, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9,
    0x2642, 0x2640, 0x266A, 0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7,
    0x25AC, 0x21A8, 0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
};

// Filled from Cp437ToUnicode itself, so the two directions cannot drift apart when a glyph
// changes. Should two bytes ever share a character, emplace would keep the lower byte.
const std::unordered_map<char32_t, uint8_t>& ReverseTable() {
  static const std::unordered_map<char32_t, uint8_t> kReverse = [] {
    std::unordered_map<char32_t, uint8_t> m;
    for (int b = 0; b < 256; ++b) m.emplace(Cp437ToUnicode(static_cast<uint8_t>(b)), b);
    return m;
  }();
  return kReverse;
}

// Six bits go into each continuation byte and the rest into the lead byte: U+2554 becomes E2 95
// 94.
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
  // The lead byte's high bits tell how many continuation bytes follow. A stray continuation byte
  // (0x80-0xBF) or one from 0xF8 up gives 0 and is treated as malformed.
  size_t extra = (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : 0;
  // i + extra is the index of the sequence's last byte, so it must lie inside the text. With only
  // E2 95 left, this yields U+FFFD twice, once for each byte.
  if (extra == 0 || i + extra >= s.size()) {
    ++i;
    return 0xFFFD;
  }
  // Keeps the lead byte's payload: the mask is 0x1F, 0x0F or 0x07 for one, two or three
  // continuation bytes.
  char32_t c = b & (0x3F >> extra);
  for (size_t k = 1; k <= extra; ++k) {
    auto cont = static_cast<uint8_t>(s[i + k]);
    if ((cont & 0xC0) != 0x80) {
      // Moving by one only lets the byte that broke the sequence be read afresh: E2 41 42 gives
      // U+FFFD, then "A" and "B".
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
  if (b == 0x7F) return 0x2302;
  return kCp437Upper[b - 0x80];
}

// Two characters can give one byte: U+0007 and its glyph U+2022 both give 0x07, and U+007F and
// U+2302 both give 0x7F. The control characters are absent from the reverse table, so they must be
// handled before the lookup.
int UnicodeToCp437(char32_t c) {
  if (c < 0x7F) return static_cast<int>(c);  // ASCII, and control characters as their own byte
  if (c == 0x7F) return 0x7F;
  const auto& m = ReverseTable();
  auto it = m.find(c);
  return it == m.end() ? -1 : it->second;
}

std::string Cp437ToUtf8(std::string_view cp437, bool keep_line_breaks) {
  std::string out;
  out.reserve(cp437.size() * 2);
  for (char ch : cp437) {
    // Without the flag, CR and LF come out as their glyphs, U+266A and U+25D9.
    if (keep_line_breaks && (ch == '\r' || ch == '\n')) {
      out += ch;
    } else {
      AppendUtf8(out, Cp437ToUnicode(static_cast<uint8_t>(ch)));
    }
  }
  return out;
}

std::string Utf8ToCp437(std::string_view utf8, char replacement) {
  std::string out;
  out.reserve(utf8.size());
  // The loop has no increment of its own: NextUtf8 moves i on by at least one byte, so the loop
  // ends on malformed text too.
  for (size_t i = 0; i < utf8.size();) {
    int b = UnicodeToCp437(NextUtf8(utf8, i));
    // U+FFFD has no byte in code page 437, so malformed input arrives here as -1, just like a
    // character the page lacks.
    out += b < 0 ? replacement : static_cast<char>(b);
  }
  return out;
}

}  // namespace vm::engine

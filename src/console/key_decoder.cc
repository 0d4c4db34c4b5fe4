#include "console/key_decoder.h"

#include <array>
#include <string>
#include <vector>

#include "console/keys.h"
#include "console/screen.h"

namespace vm::console {

namespace {

constexpr int kShift = 2, kAlt = 3, kCtrl = 5;  // xterm modifier parameters

// F1-F10 with a modifier parameter.
int ModifiedF(int n, int modifier) {
  // Modifier values outside these four, such as 6 for Ctrl with Shift, give 0, so the sequence
  // ends up as kUnknown instead of passing for a plain function key.
  switch (modifier) {
    case 1:
      return key::F(n);
    case kShift:
      return key::ShiftF(n);
    case kCtrl:
      return key::CtrlF(n);
    case kAlt:
      return key::AltF(n);
    default:
      return 0;
  }
}

// Cursor keys, Home, End, F1-F4 and keypad keys by their final character.
int ByFinal(char final, int modifier) {
  switch (final) {
    case 'A':
      return modifier == 1 ? key::kUp : 0;
    case 'B':
      return modifier == 1 ? key::kDown : 0;
    case 'C':
      return modifier == 1 ? key::kRight : modifier == kCtrl ? key::kCtrlRight : 0;
    case 'D':
      return modifier == 1 ? key::kLeft : modifier == kCtrl ? key::kCtrlLeft : 0;
    case 'H':
      return modifier == 1 ? key::kHome : modifier == kCtrl ? key::kCtrlHome : 0;
    case 'F':
      return modifier == 1 ? key::kEnd : modifier == kCtrl ? key::kCtrlEnd : 0;
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      // P to S are consecutive, so the letter gives the number: 'R' - 'P' + 1 is F3.
      return ModifiedF(final - 'P' + 1, modifier);
    default:
      return 0;
  }
}

// The "CSI n;m ~" keys.
int ByNumber(int n, int modifier) {
  switch (n) {
    case 1:
    case 7:
      return modifier == 1 ? key::kHome : modifier == kCtrl ? key::kCtrlHome : 0;
    case 4:
    case 8:
      return modifier == 1 ? key::kEnd : modifier == kCtrl ? key::kCtrlEnd : 0;
    case 2:
      return modifier == 1 ? key::kIns : 0;
    case 3:
      return modifier == 1 ? key::kDel : 0;
    case 5:
      return modifier == 1 ? key::kPgUp : modifier == kCtrl ? key::kCtrlPgUp : 0;
    case 6:
      return modifier == 1 ? key::kPgDn : modifier == kCtrl ? key::kCtrlPgDn : 0;
    default:
      break;
  }
  // The numbering has a gap at 16, hence two ranges with different offsets: 15 gives F5, 17 gives
  // F6 and 21 gives F10, while 16 falls through to 0.
  if (n >= 11 && n <= 15) return ModifiedF(n - 10, modifier);
  if (n >= 17 && n <= 21) return ModifiedF(n - 11, modifier);
  return 0;
}

// The application keypad's SS3 keys: Enter and the characters it types.
int KeypadKey(char final) {
  if (final == 'M') return key::kEnter;
  // The letters p to y run parallel to the digits, so 'r' becomes '2'. The result is the character
  // code itself, as if the digit had been typed on the main keys.
  if (final >= 'p' && final <= 'y') return '0' + (final - 'p');
  switch (final) {
    case 'j':
      return '*';
    case 'k':
      return '+';
    case 'l':
      return ',';
    case 'm':
      return '-';
    case 'n':
      return '.';
    case 'o':
      return '/';
    case 'X':
      return '=';
    default:
      return 0;
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A well-formed sequence that names no key still reports its length, so it can be told apart from
// text that is no sequence at all.
EscapeParse Result(int code, size_t length) {
  return code != 0 ? EscapeParse{EscapeParse::Kind::kKey, code, length}
                   : EscapeParse{EscapeParse::Kind::kUnknown, 0, length};
}

// Bounds how long an unfinished CSI sequence may keep asking for more input; beyond it the text
// counts as no sequence.
constexpr size_t kLongestSequence = 32;

EscapeParse ParseCsi(std::string_view s) {
  // s[0] == '['
  if (s.size() < 2) return {EscapeParse::Kind::kIncomplete, 0, 0};
  // This must come before the general scan: '[' is itself a valid final byte, so "[[A" would
  // otherwise end after two characters and leave the A behind as typed text.
  if (s[1] == '[') {  // the Linux console's F1-F5: Esc [ [ A .. E
    if (s.size() < 3) return {EscapeParse::Kind::kIncomplete, 0, 0};
    if (s[2] >= 'A' && s[2] <= 'E') return Result(key::F(s[2] - 'A' + 1), 3);
    return {EscapeParse::Kind::kNone, 0, 0};
  }
  // Parameter bytes 0x30-0x3F, intermediate bytes 0x20-0x2F, a final byte 0x40-0x7E.
  size_t i = 1;
  while (i < s.size() && s[i] >= 0x30 && s[i] <= 0x3F) ++i;
  size_t params_end = i;
  while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2F) ++i;
  if (i == s.size())
    return {s.size() > kLongestSequence ? EscapeParse::Kind::kNone : EscapeParse::Kind::kIncomplete,
            0, 0};
  char final = s[i];
  if (final < 0x40 || final > 0x7E) return {EscapeParse::Kind::kNone, 0, 0};
  size_t length = i + 1;
  std::string_view params = s.substr(1, params_end - 1);
  if (params_end != i) return Result(0, length);  // intermediates: none of our keys
  // Only plain numeric parameters name our keys; private ones (mouse, focus) do not.
  std::vector<int> numbers;
  // -1 marks a parameter left empty, which later takes its default: "[;5H" yields -1 and 5 and
  // reads as Ctrl-Home.
  int current = -1;
  for (char c : params) {
    if (IsDigit(c)) {
      current = (current < 0 ? 0 : current * 10) + (c - '0');
      // Checked after each digit, so the value never passes 99999 and a long run of digits cannot
      // overflow the int.
      if (current > 9999) return Result(0, length);
    } else if (c == ';') {
      numbers.push_back(current);
      current = -1;
    } else {
      return Result(0, length);
    }
  }
  // The last parameter has no ';' after it and is added here. With no parameter text at all the
  // list stays empty, which the '~' and 'Z' cases below rely on.
  if (!params.empty()) numbers.push_back(current);
  auto param = [&](size_t k, int fallback) {
    return k < numbers.size() && numbers[k] >= 0 ? numbers[k] : fallback;
  };
  if (numbers.size() > 2) return Result(0, length);
  int modifier = param(1, 1);
  if (final == '~') return Result(numbers.empty() ? 0 : ByNumber(param(0, 0), modifier), length);
  if (final == 'Z') return Result(numbers.empty() ? key::kBackTab : 0, length);
  // Letter-final keys carry a modifier only behind a first parameter of 1, as in "[1;5C" for
  // Ctrl-Right; "[C" gets 1 by default. Another first number names no key here.
  if (param(0, 1) != 1) return Result(0, length);
  return Result(ByFinal(final, modifier), length);
}

// At most two modifier digits are taken, which keeps the std::stoi call within range; a third
// digit lands in the final position and is rejected as kNone. "O5P" gives modifier 5 and Ctrl-F1,
// with length 3.
EscapeParse ParseSs3(std::string_view s) {
  // s[0] == 'O'; an optional modifier digit, then the final character.
  size_t i = 1;
  while (i < s.size() && IsDigit(s[i]) && i < 3) ++i;
  if (i == s.size()) return {EscapeParse::Kind::kIncomplete, 0, 0};
  char final = s[i];
  if (final < 0x40 || final > 0x7E) return {EscapeParse::Kind::kNone, 0, 0};
  int modifier = i > 1 ? std::stoi(std::string(s.substr(1, i - 1))) : 1;
  int code = ByFinal(final, modifier);
  // Keypad characters are tried only without a modifier, after the cursor and function letters
  // found nothing.
  if (code == 0 && modifier == 1) code = KeypadKey(final);
  return Result(code, i + 1);
}

}  // namespace

int ProgramCode(CursesKey k) {
  switch (k) {
    case CursesKey::kUp:
      return key::kUp;
    case CursesKey::kDown:
      return key::kDown;
    case CursesKey::kLeft:
      return key::kLeft;
    case CursesKey::kRight:
      return key::kRight;
    case CursesKey::kHome:
    case CursesKey::kKeypadHome:
    case CursesKey::kFind:
      return key::kHome;
    case CursesKey::kEnd:
    case CursesKey::kKeypadEnd:
    case CursesKey::kSelect:
      return key::kEnd;
    case CursesKey::kPgUp:
    case CursesKey::kKeypadPgUp:
      return key::kPgUp;
    case CursesKey::kPgDn:
    case CursesKey::kKeypadPgDn:
      return key::kPgDn;
    case CursesKey::kIns:
      return key::kIns;
    case CursesKey::kDel:
      return key::kDel;
    case CursesKey::kBackspace:
      return key::kBackspace;
    case CursesKey::kEnter:
      return key::kEnter;
    case CursesKey::kBackTab:
      return key::kBackTab;
  }
  // Curses keys not listed above have no program code.
  return 0;
}

// Curses numbers modified function keys in blocks of twelve, so 27 is Ctrl-F3 (27 - 24). The last
// two of each block, F11 and F12, have no code here and give 0, as does the block from 37 to 48.
int FunctionKeyCode(int n) {
  if (n >= 1 && n <= 10) return key::F(n);
  if (n >= 13 && n <= 22) return key::ShiftF(n - 12);
  if (n >= 25 && n <= 34) return key::CtrlF(n - 24);
  if (n >= 49 && n <= 58) return key::AltF(n - 48);
  return 0;
}

std::span<const NamedKey> ExtendedCapabilities() {
  static constexpr std::array<NamedKey, 6> kCaps = {{
      {"kPRV5", key::kCtrlPgUp},
      {"kNXT5", key::kCtrlPgDn},
      {"kHOM5", key::kCtrlHome},
      {"kEND5", key::kCtrlEnd},
      {"kLFT5", key::kCtrlLeft},
      {"kRIT5", key::kCtrlRight},
  }};
  return kCaps;
}

std::span<const NamedKey> ExtraSequences() {
  static const std::vector<NamedKey> kSequences = [] {
    std::vector<NamedKey> v = {
        {"\x1b[1~", key::kHome},       {"\x1bOH", key::kHome},
        {"\x1b[H", key::kHome},        {"\x1b[7~", key::kHome},
        {"\x1b[4~", key::kEnd},        {"\x1bOF", key::kEnd},
        {"\x1b[F", key::kEnd},         {"\x1b[8~", key::kEnd},
        {"\x1b[5;5~", key::kCtrlPgUp}, {"\x1b[6;5~", key::kCtrlPgDn},
        {"\x1b[1;5H", key::kCtrlHome}, {"\x1b[1;5F", key::kCtrlEnd},
        {"\x1b[1;5D", key::kCtrlLeft}, {"\x1b[1;5C", key::kCtrlRight},
    };
    // F1-F10 with Shift (2), Alt (3) and Ctrl (5): F1-F4 as CSI 1;m P..S,
    // F5-F10 as CSI 15;m ~, 17;m ~ .. 21;m ~.
    static const std::array<std::string, 30> kModified = [] {
      std::array<std::string, 30> s;
      const char mods[3] = {'2', '3', '5'};
      static constexpr int kTilde[6] = {15, 17, 18, 19, 20, 21};
      for (int m = 0; m < 3; ++m)
        for (int n = 1; n <= 10; ++n)
          s[m * 10 + n - 1] =
              n <= 4 ? std::string("\x1b[1;") + mods[m] + static_cast<char>('P' + n - 1)
                     : "\x1b[" + std::to_string(kTilde[n - 5]) + ";" + mods[m] + "~";
      return s;
    }();
    for (int m = 0; m < 3; ++m)
      for (int n = 1; n <= 10; ++n) {
        int code = m == 0 ? key::ShiftF(n) : m == 1 ? key::AltF(n) : key::CtrlF(n);
        v.push_back({kModified[m * 10 + n - 1], code});
      }
    return v;
  }();
  return kSequences;
}

// Expects the text after the Esc, and the length in the result likewise leaves the Esc out.
EscapeParse ParseEscapeSequence(std::string_view s) {
  if (s.empty()) return {EscapeParse::Kind::kNone, 0, 0};
  if (s[0] == '[') return ParseCsi(s);
  if (s[0] == 'O') return ParseSs3(s);
  return {EscapeParse::Kind::kNone, 0, 0};
}

DecodedKey DecodeCharacter(char32_t c) {
  using K = DecodedKey::Kind;
  if (c == 10 || c == 13) return {K::kKey, key::kEnter};
  if (c == 127 || c == 8) return {K::kKey, key::kBackspace};
  if (c == 0) return {K::kIgnore, 0};  // Ctrl-Space: 0 is no key to the program
  // Ctrl-C means "get me out" at a terminal: Esc, not the key code 3 (PgDn),
  // which only the terminal's PgDn key gives.
  if (c == 3) return {K::kKey, key::kEsc};
  if (c < 0x80) return {K::kKey, static_cast<int>(c)};
  int b = UnicodeToCp437(c);
  if (b < 0x20 || b == 0x7F) return {K::kRefuse, 0};
  return {K::kKey, b};
}

// Binding to 0 removes the entry, since Lookup uses 0 to report an unbound key. A second binding
// of the same curses code replaces the first.
void KeyDecoder::Bind(int curses_code, int program_code) {
  if (program_code == 0)
    map_.erase(curses_code);
  else
    map_[curses_code] = program_code;
}

int KeyDecoder::Lookup(int curses_code) const {
  auto it = map_.find(curses_code);
  return it == map_.end() ? 0 : it->second;
}

DecodedKey KeyDecoder::FunctionKey(int curses_code) const {
  int code = Lookup(curses_code);
  if (code == 0) return {DecodedKey::Kind::kIgnore, 0};
  return {DecodedKey::Kind::kKey, code};
}

// Anything but plain digits, a sign or blank included, gives the default, and so does a value
// above 10000: "10000" is accepted, "10001" is not. Testing the limit inside the loop also
// prevents overflow. "0" is valid and returns 0.
int EscDelayMs(const char* env) {
  if (env == nullptr || *env == '\0') return kDefaultEscDelayMs;
  int ms = 0;
  for (const char* c = env; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return kDefaultEscDelayMs;
    ms = ms * 10 + (*c - '0');
    if (ms > 10000) return kDefaultEscDelayMs;
  }
  return ms;
}

}  // namespace vm::console

// Key decoding for the real terminal, kept apart from ncurses so that it can
// be tested on its own.
//
// The ncurses terminal reads keys with get_wch, which gives either a typed
// character or a function-key code. This file turns both into the program's
// key codes (keys.h): typed characters through code page 437 (a character
// the code page lacks is refused, so the terminal rings the bell), function
// keys through a table that the terminal fills at start-up from ncurses'
// fixed codes, from terminfo capabilities looked up by name, and from the
// escape sequences that terminals send but terminfo entries may lack. It
// also reads escape sequences by xterm's rules, for a sequence that still
// arrives as Esc followed by its characters.
//
// xterm's rules: CSI is Esc '['; SS3 is Esc 'O'. Cursor keys, Home, End and
// F1-F4 are CSI 1;m X (or SS3 X unmodified), the other keys CSI n;m ~, with
// the modifier m = 1 + Shift(1) + Alt(2) + Ctrl(4). Examples: Esc [ 1 ; 5 D
// is Ctrl-Left; Esc [ 1 5 ; 2 ~ is Shift-F5; Esc O P is F1.
#pragma once

#include <span>
#include <string_view>
#include <unordered_map>

namespace vm::console {

// The keys ncurses reports with fixed codes, named without ncurses.
enum class CursesKey {
  kUp,
  kDown,
  kLeft,
  kRight,
  kHome,
  kEnd,
  kPgUp,
  kPgDn,
  kIns,
  kDel,
  kBackspace,
  kEnter,
  kBackTab,
  kKeypadHome,  // KEY_A1, keypad upper left
  kKeypadPgUp,  // KEY_A3
  kKeypadEnd,   // KEY_C1
  kKeypadPgDn,  // KEY_C3
  kFind,        // KEY_FIND: what some entries call the Home key's \E[1~
  kSelect,      // KEY_SELECT: likewise the End key's \E[4~
};
// The program code of a fixed key (0 for none).
int ProgramCode(CursesKey k);
// The program code of ncurses' function key n (KEY_F(n)) by xterm's
// numbering: 1-10 F1-F10, 13-22 Shift-F1..F10, 25-34 Ctrl-F1..F10, 49-58
// Alt-F1..F10; 0 for F11, F12 and the other combinations.
int FunctionKeyCode(int n);

struct NamedKey {
  std::string_view name;  // a terminfo capability name, or an escape sequence
  int code;               // its program code
};
// The extended keys, by terminfo capability name (kPRV5 Ctrl-PgUp, ...).
std::span<const NamedKey> ExtendedCapabilities();
// Sequences (starting with Esc) that terminals send for our keys and that a
// terminfo entry may not know; the terminal defines each one it lacks.
std::span<const NamedKey> ExtraSequences();

// What the characters after an Esc are.
struct EscapeParse {
  enum class Kind {
    kKey,         // a sequence of one of our keys: `code`, `length` characters long
    kUnknown,     // a complete sequence of some other key or report: drop `length` characters
    kIncomplete,  // the start of a sequence: more characters may follow
    kNone,        // not a sequence: the Esc was a key of its own
  };
  Kind kind = Kind::kNone;
  int code = 0;
  size_t length = 0;
};
EscapeParse ParseEscapeSequence(std::string_view after_esc);

struct DecodedKey {
  enum class Kind { kKey, kIgnore, kRefuse };
  Kind kind = Kind::kIgnore;
  int code = 0;
};
// A typed character: Enter arrives as 10 or 13 and gives 13, Backspace as
// 127 or 8 and gives 8, Ctrl-C (3) gives Esc, other control characters are
// their own code, and
// any other character its code page 437 byte; a character the code page
// lacks (or whose byte there is a control byte) is refused.
DecodedKey DecodeCharacter(char32_t c);

// How long, in milliseconds, a lone Esc waits for the rest of a sequence:
// the value of the ESCDELAY environment variable (`env`, null when unset),
// as ncurses programs honour it, or 25 when it is unset or not a whole
// number from 0 to 10000.
constexpr int kDefaultEscDelayMs = 25;
int EscDelayMs(const char* env);

// The table from ncurses' function-key codes to program codes.
class KeyDecoder {
 public:
  // Binds a code; program code 0 removes it.
  void Bind(int curses_code, int program_code);
  // The program key of a function-key code; unbound codes are ignored.
  DecodedKey FunctionKey(int curses_code) const;
  int Lookup(int curses_code) const;  // 0 when unbound

 private:
  std::unordered_map<int, int> map_;
};

}  // namespace vm::console

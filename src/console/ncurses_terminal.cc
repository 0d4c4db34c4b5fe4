// The only file of the program that includes ncurses.
#include "console/ncurses_terminal.h"

#ifndef _XOPEN_SOURCE_EXTENDED
#define _XOPEN_SOURCE_EXTENDED 1
#endif
#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#include <ncursesw/curses.h>

#include <poll.h>
#include <unistd.h>

#include <langinfo.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <deque>
#include <optional>
#include <string_view>
#include <thread>

#include "console/key_decoder.h"
#include "console/keys.h"

namespace vm::console {

namespace {

// The signals that end the program. Each is only noted by the handler; the
// key reader looks at the note between slices, so a change being written
// when one arrives ends whole, and the program then ends with the terminal
// restored. (ncurses' own handler for SIGINT and SIGQUIT would end the
// process inside the handler, in the middle of a commit.)
constexpr int kCloseSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
constexpr size_t kCloseSignalCount = sizeof kCloseSignals / sizeof kCloseSignals[0];

// Set by the signals above; the key reader looks at it between slices.
volatile std::sig_atomic_t g_close_requested = 0;
std::atomic<bool> g_open{false};

extern "C" void OnCloseSignal(int) { g_close_requested = 1; }

using SteadyClock = std::chrono::steady_clock;
constexpr int kSliceMs = 100;             // longest single wait, so signals are seen promptly
constexpr int kFirstPrivateKey = 0x2000;  // key codes given to sequences we define
constexpr int kEarlyErrorsToClose = 3;    // read errors in a row that mean the terminal is gone
constexpr wint_t kCtrlC = 3;              // ends the program while the window is too small
constexpr const char* kTooSmallWayOut = "Ctrl-C ends the program.";
constexpr int kRefusedCharacter = -1000;  // Decode: a character the program cannot take

// PC colour numbers (1 blue, 4 red, 6 brown) to the terminal's ANSI order
// (1 red, 4 blue, 3 yellow).
constexpr std::array<short, 8> kPcToAnsi = {0, 4, 2, 6, 1, 5, 3, 7};

// The box and block characters as plain ASCII, for a terminal that cannot
// show Unicode, and the accented letters of code page 437 as their base
// letters.
wchar_t AsciiFallback(uint8_t b) {
  static constexpr char kBaseLetters[] = "CueaaaaceeeiiiAAEaAooouuyOUcLYPfaiounN";  // 0x80-0xA5
  if (b >= 0x20 && b < 0x7F) return b;
  if (b >= 0x80 && b <= 0xA5) return static_cast<wchar_t>(kBaseLetters[b - 0x80]);
  if (b == 0xB3 || b == 0xBA) return L'|';
  if (b == 0xC4 || b == 0xCD) return L'-';
  if (b >= 0xB3 && b <= 0xDA) return L'+';
  if ((b >= 0xB0 && b <= 0xB2) || (b >= 0xDB && b <= 0xDF)) return L'#';
  if (b == 0x00 || b == 0xFF) return L' ';
  return L'?';
}

// The line-drawing character of the terminal's alternate set (the letter
// ncurses' acs_map is indexed by) that stands for a code page 437 box,
// block or arrow character, or 0. Double lines come out single: the
// alternate set has only single ones.
char AlternateSetLetter(uint8_t b) {
  struct Group {
    const char* bytes;
    char letter;
  };
  static constexpr Group kGroups[] = {
      {"\xC4\xCD", 'q'},              // horizontal
      {"\xB3\xBA", 'x'},              // vertical
      {"\xDA\xC9\xD5\xD6", 'l'},      // top left
      {"\xBF\xBB\xB8\xB7", 'k'},      // top right
      {"\xC0\xC8\xD4\xD3", 'm'},      // bottom left
      {"\xD9\xBC\xBE\xBD", 'j'},      // bottom right
      {"\xC3\xCC\xC6\xC7", 't'},      // tee to the right
      {"\xB4\xB9\xB5\xB6", 'u'},      // tee to the left
      {"\xC2\xCB\xD1\xD2", 'w'},      // tee down
      {"\xC1\xCA\xCF\xD0", 'v'},      // tee up
      {"\xC5\xCE\xD8\xD7", 'n'},      // cross
      {"\xB0\xB1\xB2", 'a'},          // shades
      {"\xDB\xDC\xDD\xDE\xDF", '0'},  // blocks
      {"\x18\x1E", '-'},              // up arrows
      {"\x19\x1F", '.'},              // down arrows
      {"\x1A\x10", '+'},              // right arrows
      {"\x1B\x11", ','},              // left arrows
      {"\xF8", 'f'},                  // degree
      {"\xF1", 'g'},                  // plus-minus
      {"\xF9\xFA", '~'},              // bullet
      {"\x04", '`'},                  // diamond
      {"\xF3", 'y'},                  // less or equal
      {"\xF2", 'z'},                  // greater or equal
      {"\xE3", '{'},                  // pi
      {"\x9C", '}'},                  // pound sign
  };
  for (const Group& g : kGroups)
    if (std::strchr(g.bytes, static_cast<char>(b)) != nullptr && b != 0) return g.letter;
  return 0;
}

struct PendingInput {
  bool function_key;
  wint_t value;
};

}  // namespace

struct NcursesTerminal::Impl {
  SCREEN* screen = nullptr;
  bool ended = false;
  KeyDecoder decoder;
  std::deque<PendingInput> pending;  // input read ahead while looking at an Esc
  int resize_code = KEY_RESIZE;

  // Display state.
  Screen wanted;
  CursorState wanted_cursor;
  std::optional<Screen> drawn;  // what the terminal shows, when it shows the grid
  bool too_small = false;
  int cursor_mode = -1;  // as last given to curs_set
  std::array<wchar_t, 256> glyph{};
  std::array<chtype, 256> alternate{};  // line drawing of the alternate set, or 0
  bool utf8 = true;                     // the locale's character set is UTF-8
  std::array<attr_t, 256> attrs{};
  std::array<short, 256> pairs{};
  int early_errors = 0;

  // The handlers of kCloseSignals from before ncurses, given back at the end.
  std::array<struct sigaction, kCloseSignalCount> old_close{};

  void SetUpKeys();
  void SetUpColours();
  void SetUpGlyphs();
  bool Fits() const { return LINES >= kRows && COLS >= kCols; }
  void Draw();
  void DrawTooSmall();
  void OnResize();
  void PlaceCursor();
  bool ReadInput(int timeout_ms, PendingInput* in);
  // The program key of the input, kRefusedCharacter for a character the
  // program cannot take, nullopt for none.
  std::optional<int> Decode(const PendingInput& in);
  bool Gone();
};

void NcursesTerminal::Impl::SetUpKeys() {
  struct Fixed {
    int curses;
    CursesKey key;
  };
  const Fixed fixed[] = {
      {KEY_UP, CursesKey::kUp},
      {KEY_DOWN, CursesKey::kDown},
      {KEY_LEFT, CursesKey::kLeft},
      {KEY_RIGHT, CursesKey::kRight},
      {KEY_HOME, CursesKey::kHome},
      {KEY_END, CursesKey::kEnd},
      {KEY_PPAGE, CursesKey::kPgUp},
      {KEY_NPAGE, CursesKey::kPgDn},
      {KEY_IC, CursesKey::kIns},
      {KEY_DC, CursesKey::kDel},
      {KEY_BACKSPACE, CursesKey::kBackspace},
      {KEY_ENTER, CursesKey::kEnter},
      {KEY_BTAB, CursesKey::kBackTab},
      {KEY_A1, CursesKey::kKeypadHome},
      {KEY_A3, CursesKey::kKeypadPgUp},
      {KEY_C1, CursesKey::kKeypadEnd},
      {KEY_C3, CursesKey::kKeypadPgDn},
      {KEY_FIND, CursesKey::kFind},
      {KEY_SELECT, CursesKey::kSelect},
  };
  for (const Fixed& f : fixed) decoder.Bind(f.curses, ProgramCode(f.key));
  for (int n = 1; n <= 63; ++n) decoder.Bind(KEY_F(n), FunctionKeyCode(n));

  // The extended keys by capability name: their numbers differ between entries.
  for (const NamedKey& cap : ExtendedCapabilities()) {
    std::string name(cap.name);
    const char* seq = tigetstr(name.c_str());
    if (seq == nullptr || seq == reinterpret_cast<char*>(-1)) continue;
    int code = key_defined(seq);
    if (code > 0) decoder.Bind(code, cap.code);
  }
  // Sequences the entry may lack: use the entry's code where it has one,
  // else teach ncurses the sequence under a code of our own.
  int next_private = kFirstPrivateKey;
  for (const NamedKey& extra : ExtraSequences()) {
    std::string seq(extra.name);
    int code = key_defined(seq.c_str());
    if (code < 0) continue;  // it clashes with a longer or shorter sequence
    if (code == 0) {
      code = next_private++;
      if (define_key(seq.c_str(), code) != OK) continue;
    }
    decoder.Bind(code, extra.code);
  }
}

void NcursesTerminal::Impl::SetUpColours() {
  enum class Mode { kMono, kEight, kSixteen } mode = Mode::kMono;
  if (has_colors() && start_color() == OK) {
    if (COLORS >= 16 && COLOR_PAIRS > 128)
      mode = Mode::kSixteen;
    else if (COLORS >= 8 && COLOR_PAIRS >= 64)
      mode = Mode::kEight;
  }
  for (int a = 0; a < 256; ++a) {
    int fg = a & 0x0F, bg = (a >> 4) & 0x07;
    bool blink = (a & 0x80) != 0;
    attr_t at = blink ? A_BLINK : A_NORMAL;
    short pair = 0;
    switch (mode) {
      case Mode::kSixteen:
        // Pairs 1..128: background 0-7 by foreground 0-15.
        pair = static_cast<short>(1 + bg * 16 + fg);
        break;
      case Mode::kEight:
        // Pairs 0..63; white on black lands on pair 0, which is white on
        // black already. Bright foregrounds show bold.
        pair = static_cast<short>(bg * 8 + ((fg & 7) ^ 7));
        if (fg & 8) at |= A_BOLD;
        break;
      case Mode::kMono:
        if (bg != 0 && (fg & 7) != 7) at |= A_REVERSE;
        if (fg & 8) at |= A_BOLD;
        break;
    }
    attrs[a] = at;
    pairs[a] = pair;
  }
  if (mode == Mode::kSixteen) {
    for (int bg = 0; bg < 8; ++bg)
      for (int fg = 0; fg < 16; ++fg)
        init_pair(static_cast<short>(1 + bg * 16 + fg),
                  static_cast<short>(kPcToAnsi[fg & 7] + (fg & 8)), kPcToAnsi[bg]);
  } else if (mode == Mode::kEight) {
    for (int bg = 0; bg < 8; ++bg)
      for (int fg = 0; fg < 8; ++fg) {
        short pair = static_cast<short>(bg * 8 + (fg ^ 7));
        if (pair != 0) init_pair(pair, kPcToAnsi[fg], kPcToAnsi[bg]);
      }
  }
}

void NcursesTerminal::Impl::SetUpGlyphs() {
  for (int b = 0; b < 256; ++b) {
    const auto byte = static_cast<uint8_t>(b);
    auto wc = static_cast<wchar_t>(Cp437ToUnicode(byte));
    // A character the locale cannot show in one column would shift the row.
    glyph[b] = wcwidth(wc) == 1 ? wc : AsciiFallback(byte);
    // Outside UTF-8 the terminal's own line-drawing set draws the frames.
    const char letter = utf8 ? '\0' : AlternateSetLetter(byte);
    alternate[b] = letter != 0 ? NCURSES_ACS(letter) : 0;
  }
}

void NcursesTerminal::Impl::Draw() {
  if (too_small) return;
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kCols; ++c) {
      Cell cell = wanted.at(r, c);
      if (drawn && drawn->at(r, c) == cell) continue;
      // The bottom right cell is inserted, so that writing it cannot scroll.
      const bool last = r == kRows - 1 && c == kCols - 1;
      if (alternate[cell.ch] != 0) {
        const chtype ch = alternate[cell.ch] | attrs[cell.attr] | COLOR_PAIR(pairs[cell.attr]);
        if (last)
          mvwinsch(stdscr, r, c, ch);
        else
          mvwaddch(stdscr, r, c, ch);
        continue;
      }
      wchar_t wc[2] = {glyph[cell.ch], L'\0'};
      cchar_t cc;
      setcchar(&cc, wc, attrs[cell.attr], pairs[cell.attr], nullptr);
      if (last)
        mvwins_wch(stdscr, r, c, &cc);
      else
        mvwadd_wch(stdscr, r, c, &cc);
    }
  }
  drawn = wanted;
  PlaceCursor();
}

void NcursesTerminal::Impl::PlaceCursor() {
  int mode = wanted_cursor.visible ? (wanted_cursor.insert_shape ? 2 : 1) : 0;
  if (mode != cursor_mode) {
    if (curs_set(mode) == ERR && mode == 2) curs_set(1);
    cursor_mode = mode;
  }
  leaveok(stdscr, mode == 0 ? TRUE : FALSE);
  wmove(stdscr, std::clamp(wanted_cursor.row, 0, kRows - 1),
        std::clamp(wanted_cursor.col, 0, kCols - 1));
}

void NcursesTerminal::Impl::DrawTooSmall() {
  werase(stdscr);
  char first[64], second[64];
  std::snprintf(first, sizeof first, "VELDMARK needs a window of %d x %d.", kCols, kRows);
  std::snprintf(second, sizeof second, "This one is %d x %d: please enlarge it.", COLS, LINES);
  const char* lines[3] = {first, second, kTooSmallWayOut};
  int top = std::max(0, LINES / 2 - 1);
  for (int i = 0; i < 3 && top + i < LINES; ++i) {
    int len = static_cast<int>(std::strlen(lines[i]));
    int shown = std::min(len, COLS);
    mvwaddnstr(stdscr, top + i, std::max(0, (COLS - shown) / 2), lines[i], shown);
  }
  if (cursor_mode != 0) {
    curs_set(0);
    cursor_mode = 0;
  }
  wnoutrefresh(stdscr);
  doupdate();
}

void NcursesTerminal::Impl::OnResize() {
  bool was_small = too_small;
  too_small = !Fits();
  if (too_small) {
    DrawTooSmall();
    return;
  }
  // Large enough (again): draw the whole grid afresh.
  (void)was_small;
  werase(stdscr);
  clearok(curscr, TRUE);
  drawn.reset();
  Draw();
  wnoutrefresh(stdscr);
  doupdate();
}

bool NcursesTerminal::Impl::ReadInput(int timeout_ms, PendingInput* in) {
  if (!pending.empty()) {
    *in = pending.front();
    pending.pop_front();
    return true;
  }
  wtimeout(stdscr, timeout_ms);
  wint_t wch = 0;
  int rc = wget_wch(stdscr, &wch);
  if (rc == ERR) return false;
  *in = PendingInput{rc == KEY_CODE_YES, wch};
  return true;
}

// A read that failed: true when the terminal has gone (hang-up, a closed or
// failing input), so the reader stops instead of spinning.
bool NcursesTerminal::Impl::Gone() {
  struct pollfd p {};
  p.fd = STDIN_FILENO;
  p.events = POLLIN;
  int rc = poll(&p, 1, 0);
  if (rc < 0) return errno != EINTR;
  if (rc > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return true;
  // Readable, yet ncurses read nothing: end of input or an error.
  if (rc > 0 && (p.revents & POLLIN)) return ++early_errors >= kEarlyErrorsToClose;
  early_errors = 0;
  return false;
}

std::optional<int> NcursesTerminal::Impl::Decode(const PendingInput& in) {
  DecodedKey d = in.function_key ? decoder.FunctionKey(static_cast<int>(in.value))
                                 : DecodeCharacter(static_cast<char32_t>(in.value));
  if (d.kind == DecodedKey::Kind::kRefuse) return kRefusedCharacter;
  if (d.kind == DecodedKey::Kind::kIgnore) return std::nullopt;
  // Only a typed Esc may begin a sequence (Ctrl-C also gives Esc).
  if (in.function_key || in.value != 27) return d.code;

  // An Esc: a sequence ncurses did not know arrives as Esc and its
  // characters, already read. Look at what follows without waiting.
  std::string rest;
  std::deque<PendingInput> taken;
  EscapeParse parse;
  for (;;) {
    PendingInput next{};
    if (!ReadInput(0, &next)) break;
    taken.push_back(next);
    if (next.function_key || next.value >= 0x80) break;
    rest += static_cast<char>(next.value);
    parse = ParseEscapeSequence(rest);
    if (parse.kind != EscapeParse::Kind::kIncomplete) break;
  }
  if (parse.kind == EscapeParse::Kind::kKey || parse.kind == EscapeParse::Kind::kUnknown) {
    // The sequence is consumed; whatever came after it waits its turn.
    for (size_t i = taken.size(); i > parse.length; --i) pending.push_front(taken[i - 1]);
    if (parse.kind == EscapeParse::Kind::kKey) return parse.code;
    return std::nullopt;
  }
  // A lone Esc (or Esc and typed characters): all of them are keys.
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) pending.push_front(*it);
  return key::kEsc;
}

namespace {

// The terminal type as a message may show it: control characters as '?'.
std::string Printable(const char* text) {
  std::string out = text != nullptr ? text : "";
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return out;
}

// Whether the terminal type of TERM can show the screen, read from its
// description without writing anything to the terminal (defined at the end).
enum class TerminalFit { kFits, kUnknownType, kNoCursorAddressing };
TerminalFit ProbeTerminal();

}  // namespace

std::unique_ptr<NcursesTerminal> NcursesTerminal::Open(std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return std::unique_ptr<NcursesTerminal>();
  };
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO))
    return fail("standard input and output must be a terminal");
  if (g_open.exchange(true)) return fail("the terminal is already open");

  // A terminal that cannot place the cursor (TERM=dumb, a printing terminal)
  // would show the screen as one stream of characters: it is refused before
  // anything is written to it.
  const char* term = std::getenv("TERM");
  switch (ProbeTerminal()) {
    case TerminalFit::kFits:
      break;
    case TerminalFit::kUnknownType:
      g_open = false;
      return fail("cannot use the terminal type \"" + Printable(term) + "\"");
    case TerminalFit::kNoCursorAddressing:
      g_open = false;
      return fail("the terminal type \"" + Printable(term) +
                  "\" cannot place the cursor, so the screen cannot be shown; run veldmark in a "
                  "terminal such as xterm, the Linux console, tmux or screen");
  }

  // The terminal speaks the locale's character set: under UTF-8 every glyph
  // of code page 437 is shown, under another set (an 8-bit terminal, LANG=C)
  // the frames come from the terminal's line-drawing set and a letter the set
  // lacks from a stand-in.
  std::setlocale(LC_ALL, "");
  const char* codeset = nl_langinfo(CODESET);
  auto impl = std::make_unique<Impl>();
  impl->utf8 = codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
  for (size_t i = 0; i < kCloseSignalCount; ++i) {
    sigaction(kCloseSignals[i], nullptr, &impl->old_close[i]);
  }

  impl->screen = newterm(nullptr, stdout, stdin);
  if (impl->screen == nullptr) {
    g_open = false;
    return fail("cannot use the terminal type \"" + Printable(term) + "\"");
  }
  set_term(impl->screen);
  raw();
  noecho();
  nonl();
  keypad(stdscr, TRUE);
  intrflush(stdscr, FALSE);
  set_escdelay(EscDelayMs(std::getenv("ESCDELAY")));
  impl->SetUpKeys();
  impl->SetUpColours();
  impl->SetUpGlyphs();

  // Our handlers replace the ones ncurses installed; the ones from before
  // ncurses come back when the terminal is restored.
  g_close_requested = 0;
  struct sigaction sa {};
  sa.sa_handler = OnCloseSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  for (size_t i = 0; i < kCloseSignalCount; ++i) {
    // An interrupt or quit the program was started to ignore (run in the
    // background) stays ignored, as ncurses leaves it.
    const int sig = kCloseSignals[i];
    const bool ignored = impl->old_close[i].sa_handler == SIG_IGN;
    if (ignored && (sig == SIGINT || sig == SIGQUIT)) {
      sigaction(sig, &impl->old_close[i], nullptr);
      continue;
    }
    sigaction(sig, &sa, nullptr);
  }

  curs_set(0);
  impl->cursor_mode = 0;
  impl->wanted.Clear(0x07);
  impl->too_small = !impl->Fits();
  if (impl->too_small) impl->DrawTooSmall();
  return std::unique_ptr<NcursesTerminal>(new NcursesTerminal(std::move(impl)));
}

NcursesTerminal::NcursesTerminal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NcursesTerminal::~NcursesTerminal() { Restore(); }

void NcursesTerminal::Restore() {
  if (!impl_ || impl_->ended) return;
  impl_->ended = true;
  curs_set(1);
  endwin();
  delscreen(impl_->screen);
  impl_->screen = nullptr;
  for (size_t i = 0; i < kCloseSignalCount; ++i) {
    sigaction(kCloseSignals[i], &impl_->old_close[i], nullptr);
  }
  std::fflush(stdout);
  g_open = false;
}

void NcursesTerminal::Show(const Screen& screen, const CursorState& cursor) {
  if (impl_->ended) return;
  impl_->wanted = screen;
  impl_->wanted_cursor = cursor;
  if (impl_->too_small) return;
  impl_->Draw();
  wnoutrefresh(stdscr);
  doupdate();
}

KeyRead NcursesTerminal::ReadKey(int timeout_ms) {
  Impl& m = *impl_;
  if (m.ended) return KeyRead{KeyRead::Kind::kClosed, 0};
  const bool forever = timeout_ms < 0;
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(forever ? 0 : timeout_ms);
  for (;;) {
    if (g_close_requested) return KeyRead{KeyRead::Kind::kClosed, 0};
    int slice = kSliceMs;
    if (!forever) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      slice = static_cast<int>(std::clamp<long long>(left.count(), 0, kSliceMs));
    }
    PendingInput in{};
    if (!m.ReadInput(slice, &in)) {
      if (g_close_requested) return KeyRead{KeyRead::Kind::kClosed, 0};
      if (m.Gone()) return KeyRead{KeyRead::Kind::kClosed, 0};
      if (!forever && SteadyClock::now() >= deadline) return KeyRead{KeyRead::Kind::kTimeout, 0};
      continue;
    }
    m.early_errors = 0;
    if (in.function_key && static_cast<int>(in.value) == m.resize_code) {
      m.OnResize();
      continue;
    }
    // A window that cannot be enlarged (a terminal fixed at 80 x 24) leaves
    // no other way out: Ctrl-C there ends the program as a hang-up does.
    if (m.too_small && !in.function_key && in.value == kCtrlC) {
      return KeyRead{KeyRead::Kind::kClosed, 0};
    }
    std::optional<int> code = m.Decode(in);
    // While the window is too small the program waits: keys are dropped.
    if (code && !m.too_small) {
      if (*code == kRefusedCharacter) return KeyRead{KeyRead::Kind::kRefused, 0};
      return KeyRead{KeyRead::Kind::kKey, *code};
    }
    if (!forever && SteadyClock::now() >= deadline) return KeyRead{KeyRead::Kind::kTimeout, 0};
  }
}

void NcursesTerminal::DiscardPendingKeys() {
  if (impl_->ended) return;
  impl_->pending.clear();
  flushinp();
}

void NcursesTerminal::Bell() {
  if (!impl_->ended) beep();
}

double NcursesTerminal::Clock() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  double fraction =
      std::chrono::duration<double>(now - std::chrono::system_clock::from_time_t(t)).count();
  return tm.tm_hour * 3600.0 + tm.tm_min * 60.0 + tm.tm_sec + fraction;
}

engine::Date NcursesTerminal::Today() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return engine::Date{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

bool NcursesTerminal::Sleep(double seconds) {
  // In slices, so that a termination signal ends the wait.
  const auto until =
      SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                               std::chrono::duration<double>(std::max(seconds, 0.0)));
  while (!g_close_requested && !impl_->ended) {
    auto left = until - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) return true;
    std::this_thread::sleep_for(
        std::min<SteadyClock::duration>(left, std::chrono::milliseconds(kSliceMs)));
  }
  return false;
}

}  // namespace vm::console

// term.h names every capability by a macro (lines, columns, ...): it comes
// last, so that none of them reaches the code above.
#include <ncursesw/term.h>

namespace vm::console {
namespace {

TerminalFit ProbeTerminal() {
  int status = 0;
  if (setupterm(nullptr, STDOUT_FILENO, &status) != OK) return TerminalFit::kUnknownType;
  const char* cup = tigetstr("cup");
  const bool has_cup = cup != nullptr && cup != reinterpret_cast<char*>(-1) && *cup != '\0';
  // A printing terminal or a generic type cannot show a screen either.
  const bool fits = has_cup && tigetflag("hc") <= 0 && tigetflag("gn") <= 0;
  del_curterm(cur_term);
  return fits ? TerminalFit::kFits : TerminalFit::kNoCursorAddressing;
}

}  // namespace
}  // namespace vm::console

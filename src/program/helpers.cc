/*
 * Fits text to a width, turns colour texts into attribute bytes, reads numbers from text and ties
 * hot keys to the function-key table. That table is three parallel arrays, FK_CODE, FK_PROC and
 * FK_USED, which FK_SET and ReleaseTemporaryHotKeys index only after ValidSlot has passed the
 * slot. ShowError and ResolveVar hand trouble on, to the message routine and to UNDEF_ERRO.
 */
#include "program/helpers.h"

#include <cctype>
#include <climits>
#include <cstdlib>

namespace vm::program {
namespace {

// The decimal number at the start of s, after leading blanks; 0 when there is none.
int LeadingNumber(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  long n = 0;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    n = n * 10 + (s[i] - '0');
    if (n > 1'000'000) break;  // far beyond any colour number; stop before overflow
  }
  return static_cast<int>(negative ? -n : n);
}

// A leading '+' in FK_PROC marks a permanent binding; the routine's name is what follows it.
bool Permanent(const std::string& proc) { return !proc.empty() && proc[0] == '+'; }

// Slots count from 1, the arrays from 0. The shortest of the three arrays sets the limit, so a
// loop that runs until this fails stays inside them all.
bool ValidSlot(const Program& p, int slot) {
  return slot >= 1 && slot <= static_cast<int>(p.s.FK_CODE.size()) &&
         slot <= static_cast<int>(p.s.FK_PROC.size()) &&
         slot <= static_cast<int>(p.s.FK_USED.size());
}

// Drops a slot's temporary binding and empties its name. A permanent
// binding the temporary one covered comes back, and the slot names it again.
void ReleaseSlot(Program& p, int slot) {
  const int code = p.s.FK_CODE[slot - 1];
  p.con.ReleaseHotKey(code);
  const std::string* permanent = p.con.PermanentHotKey(code);
  // The '+' goes back on so that later calls treat the slot as permanent again.
  p.s.FK_PROC[slot - 1] = permanent != nullptr ? "+" + *permanent : std::string();
}

}  // namespace

// An odd blank goes to the right: "ab" in width 5 gets (5 - 2) / 2 = 1 blank before it and two
// after. Text that is too long loses its end.
std::string CENTRE(const std::string& text, int width) {
  if (width <= 0) return "";
  std::string t = text.substr(0, static_cast<size_t>(width));
  size_t before = (static_cast<size_t>(width) - t.size()) / 2;
  std::string out(before, ' ');
  out += t;
  out.resize(static_cast<size_t>(width), ' ');
  return out;
}

std::string JUSTR(const std::string& text, int width, char fill) {
  if (width <= 0) return "";
  std::string t = text.substr(0, static_cast<size_t>(width));
  return std::string(static_cast<size_t>(width) - t.size(), fill) + t;
}

std::string JUSTL(const std::string& text, int width, char fill) {
  if (width <= 0) return "";
  std::string t = text.substr(0, static_cast<size_t>(width));
  t.resize(static_cast<size_t>(width), fill);
  return t;
}

int SET_COL(const Program& p, int column) { return p.s.FLD_DELIM.empty() ? column : column + 1; }

std::string SET_CLR(int foreground, int background) {
  return std::to_string(foreground) + "/" + std::to_string(background);
}

// A missing background counts as 0. "7/1,0/7" gives 1 * 16 + 7 = 23. The foreground must stay
// within 0 to 15, or it spills into the background's half of the byte.
uint8_t SCN_CLR(const std::string& colour) {
  std::string_view c = colour;
  size_t slash = c.find('/');
  int foreground = 0, background = 0;
  if (slash == std::string_view::npos) {
    foreground = LeadingNumber(c.substr(0, c.find(',')));
  } else {
    foreground = LeadingNumber(c.substr(0, slash));
    std::string_view rest = c.substr(slash + 1);
    background = LeadingNumber(rest.substr(0, rest.find(',')));
  }
  return static_cast<uint8_t>(background * 16 + foreground);
}

void DefaultColours(Program& p) { p.con.SetColor(p.s.c_screen + "," + p.s.f_get); }

void FK_SET(Program& p, int slot, bool mode) {
  Settings& s = p.s;
  if (slot == 0) {
    for (int i = 1; ValidSlot(p, i); ++i) {
      if (Permanent(s.FK_PROC[i - 1])) continue;
      ReleaseSlot(p, i);
      s.FK_USED[i - 1] = 0;
    }
    return;
  }
  if (!ValidSlot(p, slot)) return;
  std::string& proc = s.FK_PROC[slot - 1];
  const int code = s.FK_CODE[slot - 1];
  if (mode) {
    std::string name = Permanent(proc) ? proc.substr(1) : proc;
    // A slot without a name binds nothing: its key would only reach an undefined routine.
    if (name.empty()) {
      p.con.ReleaseHotKey(code);
    } else {
      p.con.BindHotKey(code, name, Permanent(proc));
    }
  } else if (Permanent(proc)) {
    // The slot keeps its name, so a later call with mode true can bind the key again.
    p.con.UnbindHotKey(code);
  } else {
    ReleaseSlot(p, slot);
  }
  s.FK_USED[slot - 1] = 0;
}

// Unlike ReleaseSlot, this leaves the names in place, so FK_SET can bind the same slots again.
void ReleaseTemporaryHotKeys(Program& p) {
  Settings& s = p.s;
  for (int i = 1; ValidSlot(p, i); ++i) {
    const std::string& proc = s.FK_PROC[i - 1];
    if (proc.empty() || Permanent(proc)) continue;
    p.con.ReleaseHotKey(s.FK_CODE[i - 1]);
    s.FK_USED[i - 1] = 0;
  }
}

void SKIP_KEY(Program& p) {
  if (!p.s.SKIP_ON) return;
  p.s.SKIP_REQ = true;
  // Only an input (field or memo) is ended; in a menu the key just leaves its mark.
  if (p.con.ActiveInput() != nullptr) p.con.EndInput();
}

void CTRL_W(Program& p) {
  p.con.ClearTypeahead();
  p.con.PushKey(p.s.CTRLW_KEY);
}

std::string TodayText(Program& p) { return console::FormatDate(p.con.Today()); }

long VAL(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  long n = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    // The limit leaves room for one more digit, so n * 10 + 9 cannot overflow. A number beyond it
    // gives 0, not a clipped value.
    if (n > (LONG_MAX - 9) / 10) return 0;  // too large to locate anything
    n = n * 10 + (text[i] - '0');
  }
  return negative ? -n : n;
}

void ShowError(Program& p, const std::string& text, bool bell) {
  p.s.MSG_LINE1.clear();
  p.s.MSG_LINE2 = text;
  // With bell true, BELL_REQ is left as it stands, not switched on.
  if (!bell) p.s.BELL_REQ = false;
  p.upcalls().ShowMessage();
}

std::optional<VarRef> ResolveVar(Program& p, const std::string& designator,
                                 const std::string& caller, int line) {
  for (;;) {
    if (std::optional<VarRef> v = p.reg.Var(designator)) return v;
    if (!p.handlers.UNDEF_ERRO(caller, line, "undefined identifier", designator, designator))
      return std::nullopt;
  }
}

}  // namespace vm::program

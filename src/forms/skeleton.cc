// Messages, option bars and pop-up lists.
#include "forms/skeleton.h"

#include <algorithm>
#include <cstdlib>

#include "console/keys.h"
#include "forms/primitives.h"
#include "program/helpers.h"

namespace vm::forms {
namespace {

constexpr int kHelpEntries = 20;
constexpr double kDayEnd = 24 * 60 * 60;

// Field type codes of the field input in progress.
constexpr int kNumericField = 4, kDateField = 5, kUpperField = 6, kLogicalField = 7;

// An entry outside the list gives a static empty string, so the returned reference is valid either
// way. A reference into QT_HELP lasts only until that text is cleared or the list resized.
const std::string& Help(const program::Program& p, int entry) {  // entry is 1-based
  static const std::string kEmpty;
  const auto& h = p.s.QT_HELP;
  return entry >= 1 && entry <= static_cast<int>(h.size()) ? h[entry - 1] : kEmpty;
}

// Clears the texts in place and grows a short list to 20 entries; a longer list keeps its size.
void EmptyHelp(program::Program& p) {
  for (auto& h : p.s.QT_HELP) h.clear();
  if (p.s.QT_HELP.size() < kHelpEntries) p.s.QT_HELP.resize(kHelpEntries);
}

void ClearKeyFlags(program::Settings& s) {
  s.EXIT_REQ = s.ESC_USED = s.PGUP_USED = s.CR_USED = s.PGDN_USED = s.CURUP_USED = s.CURDN_USED =
      false;
}

void ClearMessageRows(program::Program& p) {
  p.con.ClearEol(p.s.MSG_ROW1, 0);
  p.con.ClearEol(p.s.MSG_ROW2, 0);
}

// What an exit request leaves behind: no skip, no temporary hot keys.
void EndOnExit(program::Program& p) {
  p.s.SKIP_ON = false;
  p.s.SKIP_REQ = false;
  ReleaseTemporaryHotKeys(p);
}

std::string FirstLetter(const std::string& option) { return option.substr(0, 1); }

// A date typed as MM/DD/YY or MM/DD/YYYY; a two-digit year is read as the
// field editor reads it (FullYear). Anything else is the empty date.
engine::Date ParseDate(const std::string& text, int current_year) {
  // Only trailing blanks are dropped; a leading blank fails the digit test below and gives the
  // empty date. For "3/7/24" the slashes are at 1 and 3, so the parts are "3", "7" and "24".
  std::string t = engine::TrimRightCopy(text);
  size_t a = t.find('/');
  size_t b = a == std::string::npos ? a : t.find('/', a + 1);
  if (b == std::string::npos) return engine::Date{};
  auto number = [](const std::string& s, int* out) {
    // At most four digits, so atoi cannot overflow. A third slash ends up in the year part and is
    // refused as a non-digit.
    if (s.empty() || s.size() > 4) return false;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
    }
    *out = std::atoi(s.c_str());
    return true;
  };
  int m = 0, d = 0, y = 0;
  std::string ys = t.substr(b + 1);
  if (!number(t.substr(0, a), &m) || !number(t.substr(a + 1, b - a - 1), &d) || !number(ys, &y)) {
    return engine::Date{};
  }
  if (ys.size() <= 2) y = engine::FullYear(y, current_year);
  return engine::IsValidDate(y, m, d) ? engine::Date::From(y, m, d) : engine::Date{};
}

// The option of a pop-up field list to highlight first, from the field's value.
int InitialFromField(const program::Program& p, const std::vector<std::string>& options) {
  const console::ActiveField& f = p.field;
  // Without a working value there is nothing to compare, and the first option is highlighted.
  if (!f.working) return 1;
  for (size_t i = 0; i < options.size(); ++i) {
    const std::string& opt = options[i];
    // An empty option ends the search; options after it are not compared.
    if (opt.empty()) break;
    bool match = false;
    switch (f.type) {
      // A number is matched by position, not by the option's text: value 3 highlights the third
      // option. StoreFieldChoice stores the same 1-based position.
      case kNumericField:
        match = f.working->number() == static_cast<double>(i + 1);
        break;
      case kLogicalField:
        match = opt[0] == (f.working->logical() ? 'Y' : 'N');
        break;
      case kDateField:
        break;  // no pre-selection for dates
      // The option is cut to the field width first, just as StoreFieldChoice cuts it, so a long
      // option still matches the value it stored earlier.
      default:
        // Equal apart from trailing blanks; a prefix does not match.
        match = engine::ExactEqual(std::string_view(opt).substr(0, std::max(f.width, 0)),
                                   f.working->text());
        break;
    }
    if (match) return static_cast<int>(i) + 1;
  }
  return 1;
}

// The field's new value from the chosen option.
void StoreFieldChoice(program::Program& p, const std::string& option, int choice) {
  const console::ActiveField& f = p.field;
  if (!f.working) return;
  switch (f.type) {
    case kNumericField:
      *f.working = engine::Value(choice);
      break;
    case kDateField:
      *f.working = engine::Value(ParseDate(option, p.con.Today().year()));
      break;
    case kLogicalField:
      *f.working = engine::Value(!option.empty() && (option[0] == 'Y' || option[0] == 'T'));
      break;
    default:
      *f.working = engine::Value(option.substr(0, std::max(f.width, 0)));
      break;
  }
}

}  // namespace

// Splits at each backslash and capitalises the first letter of each part: "yes\no" gives "Yes" and
// "No". The result is never empty: an empty text gives one empty option, and two backslashes in a
// row give an empty option between them.
std::vector<std::string> SplitOptions(const std::string& qt_text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t end = qt_text.find('\\', start);
    std::string opt = qt_text.substr(start, end == std::string::npos ? end : end - start);
    if (!opt.empty()) opt = engine::Upper(opt.substr(0, 1)) + opt.substr(1);
    out.push_back(std::move(opt));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// The wait runs from WARN_TIMER, not from the call, so time already spent counts: with a start of
// 100, a delay of 3 and a clock at 101, it sleeps 2 seconds. A zero timer means no wait. The loop
// reads the clock again after each sleep, in case one ends early.
void DELAY(program::Program& p) {
  const double start = p.s.WARN_TIMER;
  if (start <= 0) return;
  const double until = start + p.s.STD_DELAY;
  while (true) {
    double now = p.con.Seconds();
    // A clock reading below the start means midnight has passed: no wait is owed.
    if (now < start || now >= until || now >= kDayEnd) return;
    // Never sleep past midnight, so the wait ends there at the latest.
    p.con.Sleep(std::min(until, kDayEnd) - now);
  }
}

void PRT_HELP(program::Program& p) {
  program::Settings& s = p.s;
  // Wait only when a new text is about to replace a warning on its own row: bit 1 of WARNING
  // stands for the first row, bit 2 for the second. This must come before WARN_TIMER is zeroed.
  // When both rows apply, the second call finds the time already used up.
  if (!s.MSG_LINE1.empty() && (s.WARNING & 1)) DELAY(p);
  if (!s.MSG_LINE2.empty() && (s.WARNING & 2)) DELAY(p);
  s.WARNING = 0;
  s.WARN_TIMER = 0;
  if (!s.MSG_LINE1.empty()) p.con.Say(s.MSG_ROW1, 0, program::CENTRE(s.MSG_LINE1, console::kCols));
  if (!s.MSG_LINE2.empty()) p.con.Say(s.MSG_ROW2, 0, program::CENTRE(s.MSG_LINE2, console::kCols));
  s.MSG_LINE1.clear();
  s.MSG_LINE2.clear();
  p.con.Refresh();  // on the terminal now, not at the next key wait
}

void PRT_ERR(program::Program& p) {
  program::Settings& s = p.s;
  // An earlier error gets its full display time before this one overwrites it; the flags are then
  // rebuilt for the rows written below.
  if (!s.MSG_LINE1.empty() && (s.WARNING & 1)) DELAY(p);
  if (!s.MSG_LINE2.empty() && (s.WARNING & 2)) DELAY(p);
  s.WARNING = 0;
  s.WARN_TIMER = 0;
  if (!s.MSG_LINE1.empty()) {
    p.con.SetColor(s.c_inverse);
    p.con.Say(s.MSG_ROW1, 0, program::CENTRE(s.MSG_LINE1, console::kCols));
    p.con.SetColor(s.c_screen);
    s.WARNING = 1;
    s.WARN_TIMER = p.con.Seconds();
  }
  if (!s.MSG_LINE2.empty()) {
    p.con.SetColor(s.c_inverse);
    p.con.Say(s.MSG_ROW2, 0, program::CENTRE(s.MSG_LINE2, console::kCols));
    p.con.SetColor(s.c_screen);
    // WARNING is 0 or 1 here, so adding 2 sets the second row's bit: both rows written give 3.
    s.WARNING += 2;
    s.WARN_TIMER = p.con.Seconds();
  }
  // A false BELL_REQ silences one call only, since the other branch sets it again.
  if (s.BELL_REQ) {
    p.con.Bell();
  } else {
    // A quiet notice owes no wait (unless it is to wipe itself after the delay).
    s.BELL_REQ = true;
    if (!s.WIPE_CLEAN) s.WARN_TIMER = 0;
  }
  p.con.Refresh();  // on the terminal now, not at the next key wait
  // WIPE_CLEAN also serves one call. The wait needs the timer set above, so the timer is reset
  // only after DELAY. As the rows are blank by then, no later message has to wait for them.
  if (s.WIPE_CLEAN) {
    DELAY(p);
    ClearMessageRows(p);
    s.WARNING = 0;
    s.WARN_TIMER = 0;
    s.WIPE_CLEAN = false;
  }
  s.MSG_LINE1.clear();
  s.MSG_LINE2.clear();
}

std::vector<int> OptionColumns(const std::vector<std::string>& options) {
  const int n = static_cast<int>(options.size());
  int total = 0;
  for (const auto& o : options) total += static_cast<int>(o.size());
  std::vector<int> cols;
  // A bar wider than the screen would give a negative start, so it begins at column 0.
  int col = std::max(0, (console::kCols - (total + 3 * (n - 1))) / 2);
  for (const auto& o : options) {
    cols.push_back(col);
    col += static_cast<int>(o.size()) + 2;
  }
  return cols;
}

void ASK(program::Program& p) {
  program::Settings& s = p.s;
  // The pop-up form of the question replaces the bar entirely and sets the reply and key flags
  // itself. The locals are there because POP_UP takes non-const references.
  if (s.POP_ASK) {
    int top = s.POP_TLR, left = s.POP_TLC;
    std::string colour = s.c_qtext;
    POP_UP(p, top, left, colour);
    return;
  }
  // Only the first row's warning is waited for here, because the bar is about to overwrite that
  // row.
  if (s.WARNING & 1) DELAY(p);
  // Without help texts an error on the second row stays in view: no menu messages.
  p.con.SetMessageRow(Help(p, 1).empty() && (s.WARNING & 2) ? 0 : s.MSG_ROW2);
  s.WARNING = 0;
  s.WARN_TIMER = 0;
  p.con.ClearEol(s.MSG_ROW1, 0);

  std::vector<std::string> options = SplitOptions(s.QT_TEXT);
  p.con.SetColor(s.c_qtext);
  std::vector<int> cols = OptionColumns(options);
  for (size_t i = 0; i < options.size(); ++i) {
    const std::string& help = Help(p, static_cast<int>(i) + 1);
    p.con.MenuPrompt(s.MSG_ROW1, cols[i], options[i],
                     help.empty() ? "" : program::CENTRE(help, console::kCols));
  }
  int choice = p.con.MenuTo();

  // All flags are cleared first, so they describe this answer alone. Esc, PgUp and cursor up also
  // set EXIT_REQ; Enter, PgDn and cursor down count as a choice.
  ClearKeyFlags(s);
  int last = p.con.LastKey();
  if (last == s.ESCAPE_KEY) {
    s.EXIT_REQ = s.ESC_USED = true;
  } else if (last == s.PGUP_KEY) {
    s.EXIT_REQ = s.PGUP_USED = true;
  } else if (last == s.CURUP_KEY) {
    s.EXIT_REQ = s.CURUP_USED = true;
  } else if (last == s.CR_KEY) {
    s.CR_USED = true;
  } else if (last == s.PGDN_KEY) {
    s.PGDN_USED = true;
  } else if (last == s.CURDN_KEY) {
    s.CURDN_USED = true;
  }
  // Only Esc leaves the menu without a choice; treat any such end as an exit.
  if (choice < 1 || choice > static_cast<int>(options.size())) s.EXIT_REQ = true;

  p.con.SetColor(s.c_screen);
  p.con.SetColor("," + s.f_get);
  ClearMessageRows(p);
  EmptyHelp(p);

  // On an exit REPLY_OUT keeps its former value, so callers must test EXIT_REQ first. Otherwise
  // the choice is in range, because the check above turned any other value into an exit.
  if (s.EXIT_REQ) {
    EndOnExit(p);
  } else {
    s.REPLY_OUT = FirstLetter(options[choice - 1]);
  }
}

// The box has a frame line and a blank on each side of the text, and a row more for a title. If it
// would pass the bottom or right edge it is moved back: on 25 rows, 5 options at row 20 without a
// title would end at row 26, so the box takes rows 18-24. If it is too large even then, it keeps
// its asked-for corner and is cut at the edge.
PopUpBox PlacePopUp(int top, int left, int n, int width, bool title) {
  const int h = title ? 1 : 0;
  PopUpBox b{top, left, top + n + 1 + h, left + width + 3};
  if (b.bottom > console::kRows - 1) {
    b.top = console::kRows - 1 - n - 1 - h;
    if (b.top < 0) b.top = top;
    b.bottom = console::kRows - 1;
  }
  if (b.right > console::kCols - 1) {
    b.left = console::kCols - 1 - width - 3;
    if (b.left < 0) b.left = left;
    b.right = console::kCols - 1;
  }
  return b;
}

void POP_UP(program::Program& p, int& top_in, int& left_in, std::string& colour_in) {
  program::Settings& s = p.s;
  const std::string colour = colour_in;
  // The first help text serves as the title, and its added blank counts towards the width. It is
  // copied, as EmptyHelp clears the original below.
  std::string title = Help(p, 1);
  if (!title.empty()) title += ' ';
  const int h = title.empty() ? 0 : 1;

  std::vector<std::string> options = SplitOptions(s.QT_TEXT);
  int width = static_cast<int>(title.size());
  int initial = 1;
  // Called for a field, the list starts at the option matching the field's value and leaves
  // pending messages alone; otherwise they are shown first. Options for an upper-case field are
  // converted before the comparison, so what is matched is also what gets stored.
  if (s.POP_FIELD) {
    if (p.field.type == kUpperField) {
      for (auto& o : options) o = engine::Upper(o);
    }
    initial = InitialFromField(p, options);
  } else if (!s.MSG_LINE1.empty() || !s.MSG_LINE2.empty()) {
    PRT_HELP(p);
  }
  for (const auto& o : options) width = std::max(width, static_cast<int>(o.size()));

  PopUpBox box = PlacePopUp(top_in, left_in, static_cast<int>(options.size()), width, h == 1);
  // The screen under the box is saved before anything is drawn, and put back once the choice is
  // made.
  console::Region saved = p.con.Save(box.top, box.left, box.bottom, box.right);
  p.con.SetColor(colour);
  uint8_t attr = program::SCN_CLR(colour);
  p.con.ClearRectAttr(box.top, box.left, box.bottom, box.right, attr);
  DBOX(p, box.top, box.left, box.bottom, box.right, s.DOUBLE_BOX, attr);
  if (h) p.con.Say(box.top + 1, box.left + 2, title);
  s.POP_CHOICE = p.con.AChoice(box.top + 1 + h, box.left + 1 + h, box.bottom - 1, box.right - 1,
                               options, initial);
  // An out-of-range result becomes 0, which is handled as Esc below; this keeps the later indexing
  // of options within bounds.
  if (s.POP_CHOICE < 0 || s.POP_CHOICE > static_cast<int>(options.size())) s.POP_CHOICE = 0;

  p.con.Restore(saved);
  p.con.SetColor(s.c_screen);
  ClearKeyFlags(s);
  if (!s.POP_FIELD) {
    ClearMessageRows(p);
    s.MSG_LINE1.clear();
    s.MSG_LINE2.clear();
  }
  // Both branches clear POP_FIELD, so field mode lasts for one list. Leaving without a choice does
  // not touch the field's value.
  if (s.POP_CHOICE == 0) {
    s.EXIT_REQ = s.ESC_USED = true;
    s.POP_FIELD = false;
  } else if (s.POP_FIELD) {
    s.POP_FIELD = false;
    StoreFieldChoice(p, options[s.POP_CHOICE - 1], s.POP_CHOICE);
  }
  EmptyHelp(p);
  if (s.EXIT_REQ) {
    EndOnExit(p);
  } else {
    s.REPLY_OUT = FirstLetter(options[s.POP_CHOICE - 1]);
  }
}

void NOBROWSE(program::Program& p) {
  // The order matters: clearing after the push would discard the Esc as well. Keys typed ahead are
  // dropped so that Esc is the next one read.
  p.con.ClearTypeahead();
  p.con.PushKey(console::key::kEsc);
}

void AskOptions(program::Program& p, const std::string& options,
                std::initializer_list<std::string> help) {
  program::Settings& s = p.s;
  s.QT_TEXT = options;
  if (s.QT_HELP.size() < 20) s.QT_HELP.resize(20);
  // Old texts are wiped first, so an option given no help does not show one from an earlier
  // question.
  std::fill(s.QT_HELP.begin(), s.QT_HELP.end(), std::string());
  size_t i = 0;
  // Help texts go to options by position. The index is not checked, so the list must not be longer
  // than QT_HELP.
  for (const std::string& h : help) s.QT_HELP[i++] = h;
  ASK(p);
}

namespace {

// The calls upward of the layers below: the message rows and the question
// are the forms' own; the end of a module is the caller's.
class FormUpcalls : public program::Upcalls {
 public:
  // Keeps a reference to the program, which must outlive this object.
  FormUpcalls(program::Program& p, std::function<void()> end_module)
      : p_(p), end_module_(std::move(end_module)) {}
  void ShowMessage() override { PRT_ERR(p_); }
  void Ask() override { ASK(p_); }
  void EndModule() override {
    // Without a callback, the request is reported through UNDEF_ERRO as a missing routine.
    if (end_module_) {
      end_module_();
    } else {
      (void)p_.handlers.UNDEF_ERRO("", 0, "missing EXTERNAL", "", "FINISH");
    }
  }

 private:
  program::Program& p_;
  std::function<void()> end_module_;
};

constexpr program::Routine kRoutines[] = {
    {"NOBROWSE", NOBROWSE},
    {"DELAY", DELAY},
    {"PRT_HELP", PRT_HELP},
};

}  // namespace

void RegisterSkeleton(program::Program& p, std::function<void()> end_module) {
  DefRoutines(p, kRoutines);
  // The program takes ownership of the upcalls object, which refers back to it.
  p.SetUpcalls(std::make_unique<FormUpcalls>(p, std::move(end_module)));
}

}  // namespace vm::forms

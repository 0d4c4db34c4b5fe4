#include "forms/field.h"

#include <algorithm>

#include "engine/scope_guard.h"
#include "forms/skeleton.h"
#include "program/helpers.h"

namespace vm::forms {

namespace {

bool IsTextType(int type) { return type == 1 || type == 2 || type == 3 || type == 6; }

// Two decimal digits at `at`; -1 when they are not digits.
int TwoDigits(std::string_view s, size_t at) {
  char a = s[at], b = s[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
  return (a - '0') * 10 + (b - '0');
}

// The working copy of a field of the given type, from the variable's value.
engine::Value AsFieldType(const engine::Value& v, int type) {
  switch (type) {
    case 4:
      return engine::Value(v.number());
    case 5:
      return engine::Value(v.date());
    case 7:
      return engine::Value(v.logical());
    default:
      return engine::Value(v.text());
  }
}

const std::string& InputColour(const program::Settings& s, const FieldDescriptor& d) {
  return d.emphasis ? s.f_get1 : d.underline ? s.f_get2 : s.f_get;
}

const std::string& DisplayColour(const program::Settings& s, const FieldDescriptor& d) {
  return d.emphasis ? s.f_say1 : d.underline ? s.f_say2 : s.f_say;
}

// Runs a memo idle procedure by name. NOBROWSE is the skeleton's own and is
// found even when no module registered it.
void RunIdle(program::Program& p, const std::string& name) {
  if (p.reg.FindProc(name) == nullptr && program::Registry::Key(name) == "NOBROWSE") {
    NOBROWSE(p);
    return;
  }
  p.Run(name, "GET_FLD");
}

void SetKeyFlags(program::Settings& s, int last_key) {
  s.EXIT_REQ = s.ESC_USED = s.CR_USED = s.PGUP_USED = s.PGDN_USED = s.CURUP_USED = s.CURDN_USED =
      false;
  if (last_key == s.ESCAPE_KEY) {
    s.EXIT_REQ = s.ESC_USED = true;
  } else if (last_key == s.PGUP_KEY) {
    s.EXIT_REQ = s.PGUP_USED = true;
  } else if (last_key == s.CURUP_KEY) {
    s.EXIT_REQ = s.CURUP_USED = true;
  } else if (last_key == s.CR_KEY) {
    s.CR_USED = true;
  } else if (last_key == s.PGDN_KEY) {
    s.PGDN_USED = true;
  } else if (last_key == s.CURDN_KEY) {
    s.CURDN_USED = true;
  }
}

}  // namespace

std::optional<FieldDescriptor> DecodeDescriptor(std::string_view s) {
  if (s.size() != 13) return std::nullopt;
  FieldDescriptor d;
  d.row = TwoDigits(s, 0);
  d.col = TwoDigits(s, 2);
  d.type = s[4] - '0';
  d.width = TwoDigits(s, 5);
  d.decimals = TwoDigits(s, 7);
  if (d.row < 0 || d.row >= console::kRows || d.col < 0 || d.col >= console::kCols || d.type < 1 ||
      d.type > 8 || d.width < 0 || d.decimals < 0)
    return std::nullopt;
  d.justify = std::string(s.substr(9, 2));
  if (d.justify[0] == 'N' || d.justify[0] == 'n') d.justify = "N";
  d.emphasis = s[11] == 'Y' || s[11] == 'y';
  d.underline = s[12] == 'Y' || s[12] == 'y';
  return d;
}

std::string FieldPicture(const program::Settings& s, const FieldDescriptor& d) {
  switch (d.type) {
    case 1:
      return s.CHAR_PIC + std::string(d.width, 'X');
    case 2:
      return s.CHAR_PIC + std::string(d.width, '9');
    case 3:
      return s.CHAR_PIC + std::string(d.width, 'A');
    case 4:
      if (d.decimals > 0)
        return s.NUM_PIC + std::string(std::max(d.width - 1 - d.decimals, 0), '9') + "." +
               std::string(d.decimals, '9');
      return s.NUM_PIC + std::string(d.width, '9');
    case 5:
      return s.DATE_PIC;
    case 6:
      return s.CHAR_PIC + std::string(d.width, '!');
    case 7:
      return s.LOGIC_PIC;
    default:
      return "";
  }
}

void PAD_FLD(std::string& value, int width, const std::string& justify) {
  width = std::max(width, 0);
  if (!justify.empty() && justify[0] == 'Y') {
    std::string v = std::string(width, justify.back()) + engine::TrimRightCopy(value);
    value = v.substr(v.size() - width);
  } else {
    value = (value.substr(0, std::min<size_t>(value.size(), width)) + std::string(width, ' '))
                .substr(0, width);
  }
}

namespace {

// One call of GET_FLD: the field's inputs, repeated until the check
// procedure accepts the value or the operator leaves the field. The numbers
// passed to ResolveVar and the handlers are the LINE they report: 1 the
// descriptor, 3 the read of the variable, 8 the read after a browse
// procedure, 13 the assignment.
class FieldInput {
 public:
  FieldInput(program::Program& p, const std::string& name, const FieldDescriptor& d,
             const std::string& check)
      : p_(p),
        s_(p.s),
        con_(p.con),
        name_(name),
        d_(d),
        check_(check),
        has_check_(!engine::TrimRight(check).empty()),
        show_col_(SET_COL(p, d.col)) {}

  void Run() {
    s_.SKIP_REQ = false;
    bool redo = true;
    while (redo) {
      if (!Attempt(&redo)) return;
    }
    s_.MSG_LINE1.clear();
    s_.MSG_LINE2.clear();
  }

 private:
  // One input of the field; false when GET_FLD is to return at once (the
  // field is skipped, the variable is gone, or the program unwinds).
  bool Attempt(bool* redo) {
    *redo = false;
    if (!PrepareByCheck()) return false;
    std::optional<program::VarRef> var = ResolveVar(p_, name_, "GET_FLD", 3);
    if (!var) return false;
    const engine::Value old = TakeEntryValue(var->Get());
    engine::Value working = old;
    const std::string picture = StartInput(&working);
    InputValue(&working, picture);
    EndInput(&working, old, picture);
    StoreValue(working);
    DefaultColours(p_);
    con_.ClearEol(s_.MSG_ROW1, 0);
    con_.ClearEol(s_.MSG_ROW2, 0);
    if (!s_.EXIT_REQ && has_check_) {
      p_.RunCheck(check_, 2, *redo, "GET_FLD");
      if (s_.RET_MASTER) return false;
    }
    if (!*redo) rejected_.reset();
    if (s_.EXIT_REQ) {
      s_.SKIP_ON = false;
      s_.SKIP_REQ = false;
      ReleaseTemporaryHotKeys(p_);
    }
    return true;
  }

  // Mode 1 of the check procedure: help, hot keys, a pop-up list, or the
  // field skipped. False when the field is skipped or the program unwinds.
  bool PrepareByCheck() {
    if (!has_check_) return true;
    bool skip = false;
    p_.RunCheck(check_, 1, skip, "GET_FLD");
    return !s_.RET_MASTER && !skip;
  }

  // Remembers the entry value (the variable's value when the call began, or
  // the replacement a check procedure put in after a rejection) and whether
  // the variable still holds the value mode 2 last rejected. Returns the
  // old value of this input, as the field's type holds it.
  engine::Value TakeEntryValue(const engine::Value& current) {
    holds_rejected_ = false;
    if (!entry_) {
      entry_ = current;
    } else if (rejected_) {
      holds_rejected_ = current == *rejected_;
      if (!holds_rejected_) entry_ = current;  // the check procedure's replacement
    }
    rejected_.reset();
    return AsFieldType(current, d_.type);
  }

  // Clears the exit request and key flags, builds the picture (USER_PIC
  // applies to this one input), pads a text to the field's width, shows the
  // help mode 1 left and the cursor unless the input is a list. Returns the picture.
  std::string StartInput(engine::Value* working) {
    s_.EXIT_REQ = s_.ESC_USED = s_.CR_USED = s_.PGUP_USED = s_.PGDN_USED = s_.CURUP_USED =
        s_.CURDN_USED = false;
    std::string picture = FieldPicture(s_, d_);
    if (d_.type <= 7 && !s_.USER_PIC.empty()) picture = s_.USER_PIC;
    s_.USER_PIC.clear();
    if (IsTextType(d_.type)) {
      std::string t = working->text();
      PAD_FLD(t, d_.width, "N");
      *working = engine::Value(t);
    }
    con_.ShowCursor(false);
    PRT_HELP(p_);
    if (!Browse() && !Popup()) con_.ShowCursor(true);
    return picture;
  }

  bool Browse() const { return d_.type != 8 && !s_.BROWSE_FLD.empty(); }
  bool Popup() const { return d_.type != 8 && !Browse() && s_.POP_FIELD; }

  // The input itself: the memo editor, the BROWSE_FLD procedure, the pop-up
  // list or the field editor, with the field recorded as the input in progress.
  void InputValue(engine::Value* working, const std::string& picture) {
    // Program::field comes back when the input ends, also when a break unwinds it.
    const engine::ScopeGuard restore([this, saved = p_.field] { p_.field = saved; });
    p_.field = console::ActiveField{d_.type, d_.width, working, name_};
    if (d_.type == 8) {
      con_.SetColor(InputColour(s_, d_));
      *working = engine::Value(con_.MemoEdit(working->text(), d_.row, show_col_, MemoBottom(),
                                             MemoRight(), true, Idle(s_.MEMO_FUNC1)));
    } else if (Browse()) {
      const std::string proc = s_.BROWSE_FLD;
      p_.Run(proc, "GET_FLD");
      s_.BROWSE_FLD.clear();
      if (con_.LastKey() == s_.CR_KEY) {
        if (std::optional<program::VarRef> v = ResolveVar(p_, name_, "GET_FLD", 8))
          *working = AsFieldType(v->Get(), d_.type);
      }
    } else {
      con_.SetColor("," + InputColour(s_, d_));
      if (Popup()) {
        int top = d_.row, left = d_.col;
        std::string colour = s_.c_screen;
        POP_UP(p_, top, left, colour);
      } else {
        con_.ReadField(d_.row, d_.col, *working, picture);
      }
    }
  }

  // The exit request and key flags from the key that ended the input; a field
  // left backwards gets its old value back (the entry value after a
  // rejection, never the rejected one). Then the result is shown in the
  // field's display colour.
  void EndInput(engine::Value* working, const engine::Value& old, const std::string& picture) {
    con_.ShowCursor(false);
    SetKeyFlags(s_, con_.LastKey());
    con_.SetColor(DisplayColour(s_, d_));
    if (s_.EXIT_REQ) *working = holds_rejected_ ? AsFieldType(*entry_, d_.type) : old;
    if (IsTextType(d_.type)) {
      std::string t = working->text();
      PAD_FLD(t, d_.width, d_.justify);
      con_.Say(d_.row, show_col_, engine::Value(t), picture);
      *working = engine::Value(engine::TrimRightCopy(t));
    } else if (d_.type == 8) {
      con_.MemoEdit(working->text(), d_.row, show_col_, MemoBottom(), MemoRight(), false,
                    Idle(s_.MEMO_FUNC2));
      con_.ClearTypeahead();
    } else {
      con_.Say(d_.row, show_col_, *working, picture);
    }
  }

  // The second access point: assigns the variable. Leaving backwards from a
  // repeated input gives back the entry value instead of keeping the
  // rejected one.
  void StoreValue(const engine::Value& working) {
    if (s_.EXIT_REQ && !holds_rejected_) return;
    if (std::optional<program::VarRef> v = ResolveVar(p_, name_, "GET_FLD", 13)) {
      v->Set(s_.EXIT_REQ ? *entry_ : working);
      if (!s_.EXIT_REQ) rejected_ = v->Get();  // as stored, for telling a replacement
    }
  }

  int MemoBottom() const { return d_.row + d_.decimals - 1; }
  int MemoRight() const { return SET_COL(p_, d_.col + d_.width - 1); }

  // The memo editor's idle procedure named by a setting; none when empty.
  std::function<void()> Idle(const std::string& setting) {
    const std::string idle_name = setting;
    if (engine::TrimRight(idle_name).empty()) return {};
    program::Program& p = p_;
    return [&p, idle_name] { RunIdle(p, idle_name); };
  }

  program::Program& p_;
  program::Settings& s_;
  console::Console& con_;
  const std::string& name_;
  const FieldDescriptor& d_;
  const std::string& check_;
  const bool has_check_;
  const int show_col_;
  std::optional<engine::Value> entry_;     // the entry value
  std::optional<engine::Value> rejected_;  // the value mode 2 last rejected
  bool holds_rejected_ = false;            // this input began from the rejected value
};

}  // namespace

void GET_FLD(program::Program& p, const std::string& name, const std::string& descriptor,
             const std::string& check) {
  const std::optional<FieldDescriptor> decoded = DecodeDescriptor(descriptor);
  if (!decoded) {
    p.handlers.MISC_ERROR("GET_FLD", 1, "expression error (in field descriptor)", descriptor);
    return;
  }
  FieldInput(p, name, *decoded, check).Run();
}

void FieldSequence(program::Program& p, int count, int start,
                   const std::function<FieldStep(int)>& field) {
  program::Settings& s = p.s;
  s.EXIT_REQ = false;
  int n = start;
  while (n >= 1 && n <= count) {
    FieldStep step = field(n);
    if (s.RET_MASTER) return;
    if (step == FieldStep::kDone) return;
    if (step == FieldStep::kAgain) continue;
    if (s.SKIP_REQ) return;
    n += s.EXIT_REQ ? -1 : 1;
  }
}

}  // namespace vm::forms

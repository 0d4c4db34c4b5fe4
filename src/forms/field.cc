#include "forms/field.h"

#include <algorithm>

#include "forms/skeleton.h"
#include "program/helpers.h"

namespace vm {

namespace {

bool IsTextType(int type) { return type == 1 || type == 2 || type == 3 || type == 6; }

// Two decimal digits at `at`; -1 when they are not digits.
int TwoDigits(std::string_view s, size_t at) {
  char a = s[at], b = s[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
  return (a - '0') * 10 + (b - '0');
}

// The working copy of a field of the given type, from the variable's value.
Value AsFieldType(const Value& v, int type) {
  switch (type) {
    case 4:
      return Value(v.number());
    case 5:
      return Value(v.date());
    case 7:
      return Value(v.logical());
    default:
      return Value(v.text());
  }
}

const std::string& InputColour(const Settings& s, const FieldDescriptor& d) {
  return d.emphasis ? s.f_get1 : d.underline ? s.f_get2 : s.f_get;
}

const std::string& DisplayColour(const Settings& s, const FieldDescriptor& d) {
  return d.emphasis ? s.f_say1 : d.underline ? s.f_say2 : s.f_say;
}

// Runs a memo idle procedure by name. NOBROWSE is the skeleton's own and is
// found even when no module registered it.
void RunIdle(Program& p, const std::string& name) {
  if (p.reg.FindProc(name) == nullptr && Registry::Key(name) == "NOBROWSE") {
    NOBROWSE(p);
    return;
  }
  p.Run(name, "GET_FLD");
}

void SetKeyFlags(Settings& s, int last_key) {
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

// Restores Program::field when the input ends, also when a break unwinds it.
class ActiveFieldScope {
 public:
  ActiveFieldScope(Program& p, ActiveField f) : p_(p), saved_(p.field) { p.field = std::move(f); }
  ~ActiveFieldScope() { p_.field = saved_; }

 private:
  Program& p_;
  ActiveField saved_;
};

}  // namespace

std::optional<FieldDescriptor> DecodeDescriptor(std::string_view s) {
  if (s.size() != 13) return std::nullopt;
  FieldDescriptor d;
  d.row = TwoDigits(s, 0);
  d.col = TwoDigits(s, 2);
  d.type = s[4] - '0';
  d.width = TwoDigits(s, 5);
  d.decimals = TwoDigits(s, 7);
  if (d.row < 0 || d.row >= kRows || d.col < 0 || d.col >= kCols || d.type < 1 || d.type > 8 ||
      d.width < 0 || d.decimals < 0)
    return std::nullopt;
  d.justify = std::string(s.substr(9, 2));
  if (d.justify[0] == 'N' || d.justify[0] == 'n') d.justify = "N";
  d.emphasis = s[11] == 'Y' || s[11] == 'y';
  d.underline = s[12] == 'Y' || s[12] == 'y';
  return d;
}

std::string FieldPicture(const Settings& s, const FieldDescriptor& d) {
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
    std::string v = std::string(width, justify.back()) + TrimRightCopy(value);
    value = v.substr(v.size() - width);
  } else {
    value = (value.substr(0, std::min<size_t>(value.size(), width)) + std::string(width, ' '))
                .substr(0, width);
  }
}

std::optional<VarRef> ResolveVar(Program& p, const std::string& designator,
                                 const std::string& caller, int line) {
  for (;;) {
    if (std::optional<VarRef> v = p.reg.Var(designator)) return v;
    if (p.handlers == nullptr) return std::nullopt;
    if (!p.handlers->UNDEF_ERRO(caller, line, "undefined identifier", designator, designator))
      return std::nullopt;
  }
}

void GET_FLD(Program& p, const std::string& name, const std::string& descriptor,
             const std::string& check) {
  Settings& s = p.s;
  Console& con = p.con;

  // 1. Decode the descriptor.
  const std::optional<FieldDescriptor> decoded = DecodeDescriptor(descriptor);
  if (!decoded) {
    if (p.handlers)
      p.handlers->MISC_ERROR("GET_FLD", 1, "expression error (in field descriptor)", descriptor);
    return;
  }
  const FieldDescriptor& d = *decoded;
  const bool has_check = !TrimRight(check).empty();
  const int show_col = SET_COL(p, d.col);

  // 2.
  s.SKIP_REQ = false;
  bool redo = true;
  // The variable's value when the call began, or the replacement a check
  // procedure put in after a rejection; and the value mode 2 last rejected.
  std::optional<Value> entry, rejected;

  // 3.
  while (redo) {
    redo = false;
    if (has_check) {
      bool skip = false;
      p.RunCheck(check, 1, skip, "GET_FLD");
      if (s.RET_MASTER || skip) return;
    }

    // 3.3 The first access point: read the variable.
    std::optional<VarRef> var = ResolveVar(p, name, "GET_FLD", 3);
    if (!var) return;
    const Value current = var->Get();
    bool holds_rejected = false;
    if (!entry) {
      entry = current;
    } else if (rejected) {
      holds_rejected = current == *rejected;
      if (!holds_rejected) entry = current;  // the check procedure's replacement
    }
    rejected.reset();
    const Value old = AsFieldType(current, d.type);
    Value working = old;

    // 3.4 - 3.6
    s.EXIT_REQ = s.ESC_USED = s.CR_USED = s.PGUP_USED = s.PGDN_USED = s.CURUP_USED = s.CURDN_USED =
        false;
    std::string picture = FieldPicture(s, d);
    if (d.type <= 7 && !s.USER_PIC.empty()) picture = s.USER_PIC;
    s.USER_PIC.clear();
    if (IsTextType(d.type)) {
      std::string t = working.text();
      PAD_FLD(t, d.width, "N");
      working = Value(t);
    }

    // 3.7
    con.ShowCursor(false);
    PRT_HELP(p);
    const bool browse = d.type != 8 && !s.BROWSE_FLD.empty();
    const bool popup = d.type != 8 && !browse && s.POP_FIELD;
    if (!browse && !popup) con.ShowCursor(true);

    // 3.8 The input.
    {
      ActiveFieldScope active(p, ActiveField{d.type, d.width, &working, name});
      if (d.type == 8) {
        con.SetColor(InputColour(s, d));
        const std::string idle_name = s.MEMO_FUNC1;
        std::function<void()> idle;
        if (!TrimRight(idle_name).empty()) idle = [&p, idle_name] { RunIdle(p, idle_name); };
        working = Value(con.MemoEdit(working.text(), d.row, show_col, d.row + d.decimals - 1,
                                     SET_COL(p, d.col + d.width - 1), true, idle));
      } else if (browse) {
        const std::string proc = s.BROWSE_FLD;
        p.Run(proc, "GET_FLD");
        s.BROWSE_FLD.clear();
        if (con.LastKey() == s.CR_KEY) {
          if (std::optional<VarRef> v = ResolveVar(p, name, "GET_FLD", 8))
            working = AsFieldType(v->Get(), d.type);
        }
      } else {
        con.SetColor("," + InputColour(s, d));
        if (popup) {
          int top = d.row, left = d.col;
          std::string colour = s.c_screen;
          POP_UP(p, top, left, colour);
        } else {
          con.ReadField(d.row, d.col, working, picture);
        }
      }
    }

    // 3.9 - 3.11
    con.ShowCursor(false);
    SetKeyFlags(s, con.LastKey());
    con.SetColor(DisplayColour(s, d));
    if (s.EXIT_REQ) working = holds_rejected ? AsFieldType(*entry, d.type) : old;

    // 3.12 Show the result.
    if (IsTextType(d.type)) {
      std::string t = working.text();
      PAD_FLD(t, d.width, d.justify);
      con.Say(d.row, show_col, Value(t), picture);
      working = Value(TrimRightCopy(t));
    } else if (d.type == 8) {
      const std::string idle_name = s.MEMO_FUNC2;
      std::function<void()> idle;
      if (!TrimRight(idle_name).empty()) idle = [&p, idle_name] { RunIdle(p, idle_name); };
      con.MemoEdit(working.text(), d.row, show_col, d.row + d.decimals - 1,
                   SET_COL(p, d.col + d.width - 1), false, idle);
      con.ClearTypeahead();
    } else {
      con.Say(d.row, show_col, working, picture);
    }

    // 3.13 The second access point: assign the variable. Leaving backwards
    // from a repeated input gives back the entry value instead of keeping the
    // rejected one.
    if (!s.EXIT_REQ || holds_rejected) {
      if (std::optional<VarRef> v = ResolveVar(p, name, "GET_FLD", 13)) {
        v->Set(s.EXIT_REQ ? *entry : working);
        if (!s.EXIT_REQ) rejected = v->Get();  // as stored, for telling a replacement
      }
    }

    // 3.14
    con.SetColor(s.c_screen + "," + s.f_get);
    con.ClearEol(s.MSG_ROW1, 0);
    con.ClearEol(s.MSG_ROW2, 0);

    // 3.15
    if (!s.EXIT_REQ && has_check) {
      p.RunCheck(check, 2, redo, "GET_FLD");
      if (s.RET_MASTER) return;
    }
    if (!redo) rejected.reset();

    // 3.16
    if (s.EXIT_REQ) {
      s.SKIP_ON = false;
      s.SKIP_REQ = false;
      ReleaseTemporaryHotKeys(p);
    }
  }

  // 4.
  s.MSG_LINE1.clear();
  s.MSG_LINE2.clear();
}

void FieldSequence(Program& p, int count, int start, const std::function<FieldStep(int)>& field) {
  Settings& s = p.s;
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

}  // namespace vm

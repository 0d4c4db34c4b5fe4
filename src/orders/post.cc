#include "orders/post.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "engine/scope_guard.h"
#include "forms/form_helpers.h"
#include "forms/primitives.h"
#include "program/helpers.h"

namespace vm {

namespace {

constexpr char kCaller[] = "SYPOST";
constexpr char kListKey[] = "LIST_KEY";

bool IsBlank(const Value& v) {
  switch (v.type()) {
    case Value::Type::kText:
      return TrimRight(v.text()).empty();
    case Value::Type::kNumber:
      return v.number() == 0;
    case Value::Type::kLogical:
      return !v.logical();
    case Value::Type::kDate:
      return v.date().empty();
  }
  return true;
}

Value BlankOf(const Value& v) {
  switch (v.type()) {
    case Value::Type::kText:
      return Value(std::string());
    case Value::Type::kNumber:
      return Value(0.0);
    case Value::Type::kLogical:
      return Value(false);
    case Value::Type::kDate:
      return Value(Date{});
  }
  return Value();
}

class Grid {
 public:
  Grid(Program& p, const PostWindow& w, Value& cnt, const std::vector<std::vector<Value>*>& arrays)
      : p_(p), s_(p.s), w_(w), cnt_var_(cnt), arrays_(arrays) {}

  void Run();

 private:
  // The entry index, kept in the caller's variable so that its routines see it.
  int cnt() const { return static_cast<int>(cnt_var_.number()); }
  void set_cnt(int n) { cnt_var_ = Value(n); }

  int list_key() const {
    const Value* v = p_.reg.Owned(kListKey);
    return v != nullptr ? static_cast<int>(v->number()) : 0;
  }
  void set_list_key(int k) { p_.reg.Declare(kListKey, Value(k)); }

  bool Filled(int entry) const {
    return entry >= 1 && entry <= ARRAY_MAX && !IsBlank((*arrays_[0])[entry - 1]);
  }
  bool Empty(int entry) const { return !Filled(entry); }
  // The entry after the current one can be reached by Down.
  bool NextReachable() const {
    if (cnt() >= ARRAY_MAX) return false;
    return w_.INS_DEL ? Filled(cnt()) : Filled(cnt() + 1);
  }
  int RowOf(int position) const { return w_.LIST_TOP + position * w_.LIST_LINE; }

  // Paints entry `entry` at visible position `position` with the display or
  // the blank routine; ARRAY_CNT names the entry while the routine runs.
  void Paint(int entry, int position);
  void ScrollUp(int from_row);
  void ScrollDown();
  void PaintingPass();
  // Removes entry ARRAY_CNT from every array, the freed last element blank.
  void RemoveCurrent();
  // After a removal: the rows from the cursor's move up one entry and the last
  // visible position is painted again.
  void CloseGap();
  void MoveDown();
  void Bind(bool on);

  void NameRoutines();
  void MakeKeyTable();
  bool SetUpAllows();
  std::optional<Region> OpenWindow();
  void ResetCounters();
  int EditCurrent();
  // Runs the handler of `key`; false when the key ends the grid.
  bool Dispatch(int key);
  bool OnQuit();
  bool OnAccept();
  bool OnDown();
  bool OnUp();
  bool OnPageDown();
  bool OnPageUp();
  bool OnHome();
  bool OnEnd();
  bool OnInsert();
  bool OnDelete();
  bool OnOtherKey();

  struct KeyHandler {
    int key;
    bool (Grid::*handle)();
  };

  Program& p_;
  Settings& s_;
  const PostWindow& w_;
  Value& cnt_var_;
  const std::vector<std::vector<Value>*>& arrays_;

  std::string lsay_, blnk_, lred_, prt_, bls_, blp_;
  int LIST_MAX = 0, ARRAY_MAX = 0, TOP_OF_PGE = 1, DISP_LINE = 0, NEXT_PREV = 1, PAGE_LINES = 0;
  bool FIRST_PRT = true;
  std::vector<KeyHandler> handlers_;
  std::vector<int> keys_;
  std::vector<std::pair<size_t, std::string>> slots_;  // FK_PROC texts kept while bound
};

void Grid::Paint(int entry, int position) {
  const int saved = cnt();
  set_cnt(entry);
  if (Filled(entry)) {
    p_.RunLine(lsay_, position * w_.LIST_LINE, kCaller);
  } else {
    p_.RunLine(blnk_, position * w_.LIST_LINE, kCaller);
  }
  set_cnt(saved);
}

// The area from `from_row` to the bottom moves up one entry; the rows the
// scroll uncovers keep their text and colours until an entry covers them.
void Grid::ScrollUp(int from_row) {
  const Region keep =
      p_.con.Save(w_.LIST_BOTT - (w_.LIST_LINE - 1), w_.LIST_LEFT,
                  std::min(w_.LIST_BOTT + std::max(w_.LIST_LINE - 1, 1), kRows - 1), w_.LIST_RIGHT);
  SYSCROLL(p_, from_row, w_.LIST_LEFT, w_.LIST_BOTT, w_.LIST_RIGHT, w_.LIST_LINE, 0);
  p_.con.Restore(keep);
}

void Grid::ScrollDown() {
  const Region keep = p_.con.Save(std::max(w_.LIST_TOP - 1, 0), w_.LIST_LEFT,
                                  w_.LIST_TOP + w_.LIST_LINE - 1, w_.LIST_RIGHT);
  SYSCROLL(p_, w_.LIST_TOP, w_.LIST_LEFT, w_.LIST_BOTT, w_.LIST_RIGHT, -w_.LIST_LINE, 0);
  p_.con.Restore(keep);
}

void Grid::PaintingPass() {
  s_.STOP_LIST = false;
  // An entry left out by the before-line routine still advances the pass,
  // so it cannot be offered again without end.
  while (!s_.STOP_LIST && DISP_LINE >= 0 && DISP_LINE < LIST_MAX && cnt() >= 1 &&
         cnt() <= ARRAY_MAX) {
    bool ignore = false;
    if (w_.BLP_REQ) {
      s_.IGNORE_REC = false;
      p_.Run(blp_, kCaller);
      p_.CheckUnwind();
      if (s_.STOP_LIST) break;
      ignore = s_.IGNORE_REC;
    }
    if (NEXT_PREV == 1) {
      if (!ignore) {
        if (DISP_LINE == LIST_MAX - 1 && !FIRST_PRT) {
          ScrollUp(w_.LIST_TOP);
          ++TOP_OF_PGE;
        }
        Paint(cnt(), DISP_LINE);
        p_.CheckUnwind();
      }
      if (PAGE_LINES > 1) {
        --PAGE_LINES;
      } else {
        ++DISP_LINE;
      }
      set_cnt(cnt() + 1);
      if (cnt() <= ARRAY_MAX) {
        if (w_.INS_DEL ? Empty(cnt() - 1) : Empty(cnt())) break;
      }
    } else {
      if (!ignore) {
        ScrollDown();
        Paint(cnt(), 0);
        p_.CheckUnwind();
      }
      if (PAGE_LINES > 1) {
        --PAGE_LINES;
      } else {
        --DISP_LINE;
      }
      --TOP_OF_PGE;
      set_cnt(cnt() - 1);
    }
  }
  FIRST_PRT = false;
  PAGE_LINES = 0;
  DISP_LINE = list_key() == s_.CURDN_KEY ? std::min(LIST_MAX - 1, ARRAY_MAX - TOP_OF_PGE) : 0;
  set_cnt(TOP_OF_PGE + DISP_LINE);
}

void Grid::RemoveCurrent() {
  const size_t at = static_cast<size_t>(cnt() - 1);
  for (std::vector<Value>* a : arrays_) {
    if (at >= a->size() || static_cast<int>(a->size()) < ARRAY_MAX) continue;
    const size_t last = static_cast<size_t>(ARRAY_MAX - 1);
    const Value blank = BlankOf((*a)[last]);
    a->erase(a->begin() + static_cast<std::ptrdiff_t>(at));
    a->insert(a->begin() + static_cast<std::ptrdiff_t>(last), blank);
  }
}

void Grid::CloseGap() {
  ScrollUp(RowOf(DISP_LINE));
  Paint(std::min(TOP_OF_PGE + LIST_MAX - 1, ARRAY_MAX), LIST_MAX - 1);
  p_.CheckUnwind();
}

void Grid::MoveDown() {
  if (DISP_LINE == LIST_MAX - 1) {
    set_cnt(cnt() + 1);
    NEXT_PREV = 1;
    PaintingPass();
  } else {
    ++DISP_LINE;
    set_cnt(cnt() + 1);
  }
}

void Grid::Bind(bool on) {
  for (int k : keys_) {
    if (on) {
      p_.con.BindHotKey(k, "POST_KEY");
    } else {
      p_.con.UnbindHotKey(k);
    }
  }
  // A slot of the function-key table that holds a grid key (F5 to F10) is
  // marked permanent while the line is read: a field left backwards releases
  // the temporary hot keys, and must not take a grid key away with them
  // (F10 stays a temporary Ctrl-W after a stock line's notes were edited).
  Settings& s = s_;
  if (on) {
    slots_.clear();
    for (size_t i = 0; i < s.FK_CODE.size() && i < s.FK_PROC.size(); ++i) {
      if (std::find(keys_.begin(), keys_.end(), s.FK_CODE[i]) == keys_.end()) continue;
      slots_.emplace_back(i, s.FK_PROC[i]);
      s.FK_PROC[i] = "+POST_KEY";
    }
  } else {
    for (const auto& [i, proc] : slots_) {
      if (i < s.FK_PROC.size()) s.FK_PROC[i] = proc;
    }
    slots_.clear();
  }
}

// The names of the module's grid routines, from its prefix and the grid's number.
void Grid::NameRoutines() {
  const std::string n = std::to_string(w_.BROWSE_NO);
  const std::string d = n.substr(n.size() - 1);
  lsay_ = ModuleRoutine(p_, "lsay_", n);
  blnk_ = ModuleRoutine(p_, "blnk_", d);
  lred_ = ModuleRoutine(p_, "lred_", d);
  prt_ = ModuleRoutine(p_, "prt_", d);
  bls_ = ModuleRoutine(p_, "bls_", d);
  blp_ = ModuleRoutine(p_, "blp_", d);
}

// The grid keys in the order they are tested, each with its handler.
void Grid::MakeKeyTable() {
  handlers_ = {
      {s_.PESC_KEY, &Grid::OnQuit},     {s_.PCR_KEY, &Grid::OnAccept},
      {s_.CURDN_KEY, &Grid::OnDown},    {s_.CURUP_KEY, &Grid::OnUp},
      {s_.PGDN_KEY, &Grid::OnPageDown}, {s_.PGUP_KEY, &Grid::OnPageUp},
      {s_.PHOME_KEY, &Grid::OnHome},    {s_.PEND_KEY, &Grid::OnEnd},
  };
  if (w_.INS_DEL) {
    handlers_.push_back({s_.PINS_KEY, &Grid::OnInsert});
    handlers_.push_back({s_.PDEL_KEY, &Grid::OnDelete});
  }
  keys_.clear();
  for (const KeyHandler& h : handlers_) keys_.push_back(h.key);
}

// The module's set-up routine may stop the grid before it shows.
bool Grid::SetUpAllows() {
  if (!w_.BLS_REQ) return true;
  s_.STOP_LIST = false;
  p_.Run(bls_, kCaller);
  p_.CheckUnwind();
  return !s_.STOP_LIST;
}

// A window of its own: the area under it kept, cleared, and headed by the module.
std::optional<Region> Grid::OpenWindow() {
  if (!w_.POST_WIND) return std::nullopt;
  Region screen = p_.con.SaveAll();
  const Region messages = p_.con.Save(s_.MSG_ROW1, 0, s_.MSG_ROW2, kCols - 1);
  SYSCROLL(p_, std::max(w_.LIST_TOP - 1, 0), w_.LIST_COL, std::min(w_.LIST_BOTT + 1, kRows - 1),
           std::min(w_.LIST_RIGHT + 3, kCols - 1), 0, SCN_CLR(s_.c_screen));
  p_.con.Restore(messages);
  p_.Run(prt_, kCaller);
  p_.CheckUnwind();
  return screen;
}

// The counters: entries in view, entries in all, the first one current.
void Grid::ResetCounters() {
  LIST_MAX = std::max((w_.LIST_BOTT - w_.LIST_TOP + 1) / std::max(w_.LIST_LINE, 1), 1);
  ARRAY_MAX = static_cast<int>(arrays_[0]->size());
  set_cnt(1);
  DISP_LINE = 0;
  NEXT_PREV = 1;
  set_list_key(0);
  PAGE_LINES = 0;
  TOP_OF_PGE = 1;
  FIRST_PRT = true;
}

// The current entry edited with the grid keys bound; returns the key that
// decides what follows.
int Grid::EditCurrent() {
  Bind(true);
  set_list_key(0);
  {
    const ScopeGuard release([this] { Bind(false); });
    p_.RunLine(lred_, DISP_LINE * w_.LIST_LINE, kCaller);
  }
  p_.CheckUnwind();
  // A grid key pressed in a later field only stepped back a field; once
  // the operator completes the entry forward after it, the entry goes on
  // as after Enter. It acts only when the edit ends backwards.
  if (!s_.EXIT_REQ) set_list_key(0);
  if (list_key() == 0) set_list_key(p_.con.LastKey());
  return list_key();
}

bool Grid::Dispatch(int key) {
  for (const KeyHandler& h : handlers_) {
    if (h.key == key) return (this->*h.handle)();
  }
  return OnOtherKey();
}

bool Grid::OnQuit() {
  s_.EXIT_REQ = s_.ESC_USED = true;
  s_.CR_USED = false;
  return false;
}

bool Grid::OnAccept() {
  s_.EXIT_REQ = s_.ESC_USED = false;
  s_.CR_USED = true;
  return false;
}

bool Grid::OnDown() {
  if (NextReachable()) MoveDown();
  return true;
}

bool Grid::OnUp() {
  if (cnt() <= 1) return true;
  if (DISP_LINE == 0) {
    set_cnt(cnt() - 1);
    NEXT_PREV = -1;
    PaintingPass();
  } else {
    --DISP_LINE;
    set_cnt(cnt() - 1);
  }
  return true;
}

bool Grid::OnPageDown() {
  const int below = TOP_OF_PGE + LIST_MAX;
  if (below - 1 < ARRAY_MAX && (w_.INS_DEL ? Filled(below - 1) : Filled(below))) {
    NEXT_PREV = 1;
    set_cnt(below);
    DISP_LINE = LIST_MAX - 1;
    PAGE_LINES = LIST_MAX;
    PaintingPass();
  }
  return true;
}

bool Grid::OnPageUp() {
  if (TOP_OF_PGE > 1) {
    NEXT_PREV = -1;
    DISP_LINE = 0;
    PAGE_LINES = LIST_MAX;
    set_cnt(TOP_OF_PGE - 1);
    PaintingPass();
  }
  return true;
}

bool Grid::OnHome() {
  DISP_LINE = 0;
  set_cnt(TOP_OF_PGE);
  return true;
}

bool Grid::OnEnd() {
  int pos = 0;
  while (pos < LIST_MAX && TOP_OF_PGE + pos < ARRAY_MAX) {
    if (w_.INS_DEL ? Empty(TOP_OF_PGE + pos) : Empty(TOP_OF_PGE + pos + 1)) break;
    ++pos;
  }
  DISP_LINE = std::min(pos, LIST_MAX - 1);
  set_cnt(TOP_OF_PGE + DISP_LINE);
  return true;
}

// A blank entry opens at the cursor when the last one is free to fall off.
bool Grid::OnInsert() {
  if (Empty(cnt()) || Filled(ARRAY_MAX)) return true;
  const size_t at = static_cast<size_t>(cnt() - 1);
  for (std::vector<Value>* a : arrays_) {
    if (static_cast<int>(a->size()) < ARRAY_MAX) continue;
    const Value blank = BlankOf((*a)[at]);
    a->erase(a->begin() + (ARRAY_MAX - 1));
    a->insert(a->begin() + static_cast<std::ptrdiff_t>(at), blank);
  }
  const int r = RowOf(DISP_LINE);
  const Region keep = w_.LIST_LINE == 1
                          ? p_.con.Save(std::max(r - 1, 0), w_.LIST_LEFT, r, w_.LIST_RIGHT)
                          : p_.con.Save(r, w_.LIST_LEFT, r, w_.LIST_RIGHT);
  SYSCROLL(p_, r, w_.LIST_LEFT, w_.LIST_BOTT, w_.LIST_RIGHT, -w_.LIST_LINE, 0);
  p_.con.Restore(keep);
  p_.RunLine(blnk_, DISP_LINE * w_.LIST_LINE, kCaller);
  p_.CheckUnwind();
  return true;
}

bool Grid::OnDelete() {
  RemoveCurrent();
  CloseGap();
  return true;
}

bool Grid::OnOtherKey() {
  if (Empty(cnt())) {
    // Any other key on an empty entry takes the entry out.
    RemoveCurrent();
    if (Filled(cnt())) CloseGap();
  } else if (!s_.EXIT_REQ && NextReachable()) {
    // The entry was completed: on to the next one, as Down goes.
    set_list_key(s_.CURDN_KEY);
    MoveDown();
  }
  return true;
}

void Grid::Run() {
  NameRoutines();
  MakeKeyTable();
  // The bindings the grid keys have now come back when the grid ends (F10
  // is the permanent Ctrl-W key elsewhere).
  std::map<int, std::optional<std::string>> before;
  for (int k : keys_) {
    const std::string* proc = p_.con.HotKey(k);
    before[k] = proc != nullptr ? std::optional<std::string>(*proc) : std::nullopt;
  }
  const ScopeGuard closing([&] {
    for (const auto& [code, proc] : before) {
      if (proc) {
        p_.con.BindHotKey(code, *proc);
      } else {
        p_.con.UnbindHotKey(code);
      }
    }
    s_.SY_POST = false;
  });
  s_.SY_POST = true;

  if (!SetUpAllows()) return;
  const std::optional<Region> screen = OpenWindow();
  ResetCounters();
  // The entries painted, then edited one at a time until a key ends the grid.
  PaintingPass();
  while (Dispatch(EditCurrent())) {
  }
  if (screen) p_.con.Restore(*screen);
}

}  // namespace

void SYPOST(Program& p, const PostWindow& w, Value& ARRAY_CNT,
            const std::vector<std::vector<Value>*>& arrays) {
  if (arrays.empty() || arrays[0] == nullptr || arrays[0]->empty()) return;
  Grid(p, w, ARRAY_CNT, arrays).Run();
}

void POST_KEY(Program& p) {
  p.reg.Declare(kListKey, Value(p.con.LastKey()));
  // The field edit ends exactly as Esc ends it: what was typed is dropped.
  p.con.SetLastKey(p.s.ESCAPE_KEY);
  p.con.EndInput();
}

void RegisterPost(Program& p) {
  p.reg.DefProc("POST_KEY", [&p] { POST_KEY(p); });
}

}  // namespace vm

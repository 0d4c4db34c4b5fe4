#include "orders/post.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "engine/scope_guard.h"
#include "forms/form_helpers.h"
#include "forms/primitives.h"
#include "program/helpers.h"

namespace vm::orders {

namespace {

constexpr char kCaller[] = "SYPOST";
constexpr char kListKey[] = "LIST_KEY";

bool IsBlank(const engine::Value& v) {
  switch (v.type()) {
    case engine::Value::Type::kText:
      return engine::TrimRight(v.text()).empty();
    case engine::Value::Type::kNumber:
      return v.number() == 0;
    case engine::Value::Type::kLogical:
      return !v.logical();
    case engine::Value::Type::kDate:
      return v.date().empty();
  }
  return true;
}

engine::Value BlankOf(const engine::Value& v) {
  switch (v.type()) {
    case engine::Value::Type::kText:
      return engine::Value(std::string());
    case engine::Value::Type::kNumber:
      return engine::Value(0.0);
    case engine::Value::Type::kLogical:
      return engine::Value(false);
    case engine::Value::Type::kDate:
      return engine::Value(engine::Date{});
  }
  return engine::Value();
}

class Grid {
 public:
  Grid(program::Program& p, const PostWindow& w, engine::Value& cnt,
       const std::vector<std::vector<engine::Value>*>& arrays)
      : p_(p), s_(p.s), w_(w), cnt_var_(cnt), arrays_(arrays) {}

  void Run();

 private:
  // The entry index, kept in the caller's variable so that its routines see it.
  int cnt() const { return static_cast<int>(cnt_var_.number()); }
  void set_cnt(int n) { cnt_var_ = engine::Value(n); }

  int list_key() const {
    const engine::Value* v = p_.reg.Owned(kListKey);
    return v != nullptr ? static_cast<int>(v->number()) : 0;
  }
  void set_list_key(int k) { p_.reg.Declare(kListKey, engine::Value(k)); }

  bool Filled(int entry) const {
    return entry >= 1 && entry <= entries_ && !IsBlank((*arrays_[0])[entry - 1]);
  }
  bool Empty(int entry) const { return !Filled(entry); }
  // The entry after the current one can be reached by Down.
  bool NextReachable() const {
    if (cnt() >= entries_) return false;
    return w_.insert_delete ? Filled(cnt()) : Filled(cnt() + 1);
  }
  int RowOf(int position) const { return w_.top + position * w_.rows_per_entry; }

  // Paints entry `entry` at visible position `position` with the display or
  // the blank routine; the caller's index names the entry while the routine runs.
  void Paint(int entry, int position);
  void ScrollUp(int from_row);
  void ScrollDown();
  void PaintingPass();
  // Removes the current entry from every array, the freed last element blank.
  void RemoveCurrent();
  // After a removal: the rows from the cursor's move up one entry and the last
  // visible position is painted again.
  void CloseGap();
  void MoveDown();
  void Bind(bool on);

  void NameRoutines();
  void MakeKeyTable();
  bool SetUpAllows();
  std::optional<console::Region> OpenWindow();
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

  program::Program& p_;
  program::Settings& s_;
  const PostWindow& w_;
  engine::Value& cnt_var_;
  const std::vector<std::vector<engine::Value>*>& arrays_;

  std::string lsay_, blnk_, lred_, prt_, bls_, blp_;
  // Entries the window shows and entries the arrays hold; the entry at the
  // window's first row and the current entry's position in the window (from
  // 0); the way a painting pass goes (1 down, -1 up) and the entries a page
  // move still has to paint; whether the pass under way is the opening paint.
  int visible_ = 0, entries_ = 0, top_entry_ = 1, position_ = 0, direction_ = 1, page_left_ = 0;
  bool first_pass_ = true;
  std::vector<KeyHandler> handlers_;
  std::vector<int> keys_;
  std::vector<std::pair<size_t, std::string>> slots_;  // FK_PROC texts kept while bound
};

void Grid::Paint(int entry, int position) {
  const int saved = cnt();
  set_cnt(entry);
  if (Filled(entry)) {
    p_.RunLine(lsay_, position * w_.rows_per_entry, kCaller);
  } else {
    p_.RunLine(blnk_, position * w_.rows_per_entry, kCaller);
  }
  set_cnt(saved);
}

// The area from `from_row` to the bottom moves up one entry; the rows the
// scroll uncovers keep their text and colours until an entry covers them.
void Grid::ScrollUp(int from_row) {
  const console::Region keep = p_.con.Save(
      w_.bottom - (w_.rows_per_entry - 1), w_.left,
      std::min(w_.bottom + std::max(w_.rows_per_entry - 1, 1), console::kRows - 1), w_.right);
  forms::SYSCROLL(p_, from_row, w_.left, w_.bottom, w_.right, w_.rows_per_entry, 0);
  p_.con.Restore(keep);
}

void Grid::ScrollDown() {
  const console::Region keep =
      p_.con.Save(std::max(w_.top - 1, 0), w_.left, w_.top + w_.rows_per_entry - 1, w_.right);
  forms::SYSCROLL(p_, w_.top, w_.left, w_.bottom, w_.right, -w_.rows_per_entry, 0);
  p_.con.Restore(keep);
}

void Grid::PaintingPass() {
  s_.STOP_LIST = false;
  // An entry left out by the before-line routine still advances the pass,
  // so it cannot be offered again without end.
  while (!s_.STOP_LIST && position_ >= 0 && position_ < visible_ && cnt() >= 1 &&
         cnt() <= entries_) {
    bool ignore = false;
    if (w_.call_before_line) {
      s_.IGNORE_REC = false;
      p_.Run(blp_, kCaller);
      if (s_.STOP_LIST) break;
      ignore = s_.IGNORE_REC;
    }
    if (direction_ == 1) {
      if (!ignore) {
        if (position_ == visible_ - 1 && !first_pass_) {
          ScrollUp(w_.top);
          ++top_entry_;
        }
        Paint(cnt(), position_);
      }
      if (page_left_ > 1) {
        --page_left_;
      } else {
        ++position_;
      }
      set_cnt(cnt() + 1);
      if (cnt() <= entries_) {
        if (w_.insert_delete ? Empty(cnt() - 1) : Empty(cnt())) break;
      }
    } else {
      if (!ignore) {
        ScrollDown();
        Paint(cnt(), 0);
      }
      if (page_left_ > 1) {
        --page_left_;
      } else {
        --position_;
      }
      --top_entry_;
      set_cnt(cnt() - 1);
    }
  }
  first_pass_ = false;
  page_left_ = 0;
  position_ = list_key() == s_.CURDN_KEY ? std::min(visible_ - 1, entries_ - top_entry_) : 0;
  set_cnt(top_entry_ + position_);
}

void Grid::RemoveCurrent() {
  const size_t at = static_cast<size_t>(cnt() - 1);
  for (std::vector<engine::Value>* a : arrays_) {
    if (at >= a->size() || static_cast<int>(a->size()) < entries_) continue;
    const size_t last = static_cast<size_t>(entries_ - 1);
    const engine::Value blank = BlankOf((*a)[last]);
    a->erase(a->begin() + static_cast<std::ptrdiff_t>(at));
    a->insert(a->begin() + static_cast<std::ptrdiff_t>(last), blank);
  }
}

void Grid::CloseGap() {
  ScrollUp(RowOf(position_));
  Paint(std::min(top_entry_ + visible_ - 1, entries_), visible_ - 1);
}

void Grid::MoveDown() {
  if (position_ == visible_ - 1) {
    set_cnt(cnt() + 1);
    direction_ = 1;
    PaintingPass();
  } else {
    ++position_;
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
  program::Settings& s = s_;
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
  const std::string n = std::to_string(w_.browse_number);
  const std::string d = n.substr(n.size() - 1);
  lsay_ = forms::ModuleRoutine(p_, "lsay_", n);
  blnk_ = forms::ModuleRoutine(p_, "blnk_", d);
  lred_ = forms::ModuleRoutine(p_, "lred_", d);
  prt_ = forms::ModuleRoutine(p_, "prt_", d);
  bls_ = forms::ModuleRoutine(p_, "bls_", d);
  blp_ = forms::ModuleRoutine(p_, "blp_", d);
}

// The grid keys in the order they are tested, each with its handler.
void Grid::MakeKeyTable() {
  handlers_ = {
      {s_.PESC_KEY, &Grid::OnQuit},     {s_.PCR_KEY, &Grid::OnAccept},
      {s_.CURDN_KEY, &Grid::OnDown},    {s_.CURUP_KEY, &Grid::OnUp},
      {s_.PGDN_KEY, &Grid::OnPageDown}, {s_.PGUP_KEY, &Grid::OnPageUp},
      {s_.PHOME_KEY, &Grid::OnHome},    {s_.PEND_KEY, &Grid::OnEnd},
  };
  if (w_.insert_delete) {
    handlers_.push_back({s_.PINS_KEY, &Grid::OnInsert});
    handlers_.push_back({s_.PDEL_KEY, &Grid::OnDelete});
  }
  keys_.clear();
  for (const KeyHandler& h : handlers_) keys_.push_back(h.key);
}

// The module's set-up routine may stop the grid before it shows.
bool Grid::SetUpAllows() {
  if (!w_.call_before_start) return true;
  s_.STOP_LIST = false;
  p_.Run(bls_, kCaller);
  return !s_.STOP_LIST;
}

// A window of its own: the area under it kept, cleared, and headed by the module.
std::optional<console::Region> Grid::OpenWindow() {
  if (!w_.own_window) return std::nullopt;
  console::Region screen = p_.con.SaveAll();
  const console::Region messages = p_.con.Save(s_.MSG_ROW1, 0, s_.MSG_ROW2, console::kCols - 1);
  forms::SYSCROLL(p_, std::max(w_.top - 1, 0), w_.clear_left,
                  std::min(w_.bottom + 1, console::kRows - 1),
                  std::min(w_.right + 3, console::kCols - 1), 0, program::SCN_CLR(s_.c_screen));
  p_.con.Restore(messages);
  p_.Run(prt_, kCaller);
  return screen;
}

// The counters: entries in view, entries in all, the first one current.
void Grid::ResetCounters() {
  visible_ = std::max((w_.bottom - w_.top + 1) / std::max(w_.rows_per_entry, 1), 1);
  entries_ = static_cast<int>(arrays_[0]->size());
  set_cnt(1);
  position_ = 0;
  direction_ = 1;
  set_list_key(0);
  page_left_ = 0;
  top_entry_ = 1;
  first_pass_ = true;
}

// The current entry edited with the grid keys bound; returns the key that
// decides what follows.
int Grid::EditCurrent() {
  Bind(true);
  set_list_key(0);
  {
    const engine::ScopeGuard release([this] { Bind(false); });
    p_.RunLine(lred_, position_ * w_.rows_per_entry, kCaller);
  }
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
  if (position_ == 0) {
    set_cnt(cnt() - 1);
    direction_ = -1;
    PaintingPass();
  } else {
    --position_;
    set_cnt(cnt() - 1);
  }
  return true;
}

bool Grid::OnPageDown() {
  const int below = top_entry_ + visible_;
  if (below - 1 < entries_ && (w_.insert_delete ? Filled(below - 1) : Filled(below))) {
    direction_ = 1;
    set_cnt(below);
    position_ = visible_ - 1;
    page_left_ = visible_;
    PaintingPass();
  }
  return true;
}

bool Grid::OnPageUp() {
  if (top_entry_ > 1) {
    direction_ = -1;
    position_ = 0;
    page_left_ = visible_;
    set_cnt(top_entry_ - 1);
    PaintingPass();
  }
  return true;
}

bool Grid::OnHome() {
  position_ = 0;
  set_cnt(top_entry_);
  return true;
}

bool Grid::OnEnd() {
  int pos = 0;
  while (pos < visible_ && top_entry_ + pos < entries_) {
    if (w_.insert_delete ? Empty(top_entry_ + pos) : Empty(top_entry_ + pos + 1)) break;
    ++pos;
  }
  position_ = std::min(pos, visible_ - 1);
  set_cnt(top_entry_ + position_);
  return true;
}

// A blank entry opens at the cursor when the last one is free to fall off.
bool Grid::OnInsert() {
  if (Empty(cnt()) || Filled(entries_)) return true;
  const size_t at = static_cast<size_t>(cnt() - 1);
  for (std::vector<engine::Value>* a : arrays_) {
    if (static_cast<int>(a->size()) < entries_) continue;
    const engine::Value blank = BlankOf((*a)[at]);
    a->erase(a->begin() + (entries_ - 1));
    a->insert(a->begin() + static_cast<std::ptrdiff_t>(at), blank);
  }
  const int r = RowOf(position_);
  const console::Region keep = w_.rows_per_entry == 1
                                   ? p_.con.Save(std::max(r - 1, 0), w_.left, r, w_.right)
                                   : p_.con.Save(r, w_.left, r, w_.right);
  forms::SYSCROLL(p_, r, w_.left, w_.bottom, w_.right, -w_.rows_per_entry, 0);
  p_.con.Restore(keep);
  p_.RunLine(blnk_, position_ * w_.rows_per_entry, kCaller);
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
  const engine::ScopeGuard closing([&] {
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
  const std::optional<console::Region> screen = OpenWindow();
  ResetCounters();
  // The entries painted, then edited one at a time until a key ends the grid.
  PaintingPass();
  while (Dispatch(EditCurrent())) {
  }
  if (screen) p_.con.Restore(*screen);
}

}  // namespace

void SYPOST(program::Program& p, const PostWindow& w, engine::Value& index,
            const std::vector<std::vector<engine::Value>*>& arrays) {
  if (arrays.empty() || arrays[0] == nullptr || arrays[0]->empty()) return;
  Grid(p, w, index, arrays).Run();
}

void POST_KEY(program::Program& p) {
  p.reg.Declare(kListKey, engine::Value(p.con.LastKey()));
  // The field edit ends exactly as Esc ends it: what was typed is dropped.
  p.con.SetLastKey(p.s.ESCAPE_KEY);
  p.con.EndInput();
}

void RegisterPost(program::Program& p) {
  static constexpr program::Routine kRoutines[] = {{"POST_KEY", POST_KEY}};
  DefRoutines(p, kRoutines);
}

}  // namespace vm::orders

#include "forms/display.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "data/store.h"
#include "data/tables.h"
#include "forms/field.h"
#include "forms/form_helpers.h"
#include "forms/primitives.h"
#include "forms/skeleton.h"
#include "program/helpers.h"

namespace vm::forms {

namespace {

constexpr char kCaller[] = "SYBROWSE";

// The table's filter belongs to the data layer, which registers
// table+"_filter_save" and table+"_filter_restore": each selects the table,
// the first remembers its filter and the second re-applies it, so that the
// filter is as it was after the list. Without them these steps do nothing.
void SaveTableFilter(program::Program& p, const std::string& table) {
  const std::string name = table + "_filter_save";
  if (p.reg.FindProc(name) != nullptr) p.Run(name, kCaller);
}

void RestoreTableFilter(program::Program& p, const std::string& table) {
  const std::string name = table + "_filter_restore";
  if (p.reg.FindProc(name) != nullptr) p.Run(name, kCaller);
}

// The table's record buffer (the memory variables of its fields), as it was
// before the list: the records the list reads ahead load into it, and Esc
// gives it back untouched.
class BufferSnapshot {
 public:
  BufferSnapshot(program::Program& p, const std::string& table) {
    const data::TableDef* def = data::FindTable(table);
    if (def == nullptr) return;
    for (const engine::FieldDef& f : def->fields) {
      std::optional<std::string> designator = data::BufferDesignator(p.reg, f.name);
      if (!designator) continue;
      if (std::optional<program::VarRef> v = p.reg.Var(*designator))
        saved_.push_back({*designator, v->Get()});
    }
  }
  void Restore(program::Program& p) const {
    for (const auto& [designator, value] : saved_)
      if (std::optional<program::VarRef> v = p.reg.Var(designator)) v->Set(value);
  }

 private:
  std::vector<std::pair<std::string, engine::Value>> saved_;
};

void SetFlags(program::Settings& s, bool enter) {
  s.EXIT_REQ = s.ESC_USED = s.CR_USED = s.PGUP_USED = s.PGDN_USED = s.CURUP_USED = s.CURDN_USED =
      false;
  if (enter) {
    s.CR_USED = true;
  } else {
    s.EXIT_REQ = s.ESC_USED = true;
  }
}

}  // namespace

namespace {

// One list, for the time of one SYBROWSE call. The numbers passed to
// ResolveVar are the LINE it reports: 1 the lock variable, 2 the table's
// record-number variable, 9 the variable of the field being input.
class BrowseList {
 public:
  BrowseList(program::Program& p, int browse_no, const std::string& table, int index_no, bool lock,
             int top, int left, int bottom, int right, int lines_per_record)
      : p_(p),
        s_(p.s),
        con_(p.con),
        table_(table),
        index_no_(index_no),
        lock_(lock),
        top_(top),
        left_(left),
        bottom_(bottom),
        right_(right),
        lpr_(std::max(lines_per_record, 1)),
        size_(std::max((bottom - top + 1) / lpr_, 1)),
        screen_attr_(program::SCN_CLR(s_.c_screen)),
        page_(size_, 0) {
    const std::string n = std::to_string(browse_no);
    window_proc_ = ModuleRoutine(p_, "prt_", n);
    line_proc_ = ModuleRoutine(p_, "lsay_", n);
    start_proc_ = ModuleRoutine(p_, "bls_", n);
    filter_proc_ = ModuleRoutine(p_, "blp_", n);
    list_proc_ = ModuleRoutine(p_, "LIST_", n);
    seek_proc_ = table + "_s";
  }

  void Run(bool start_wanted, bool filter_wanted, int clear_col) {
    filter_wanted_ = filter_wanted;
    SetLock(false);
    rec_var_ = ResolveVar(p_, "r_" + table_, kCaller, 2);
    if (!rec_var_) {
      SetLock(true);
      return;
    }
    // What the table stood on, its record buffer and filter, the screen.
    saved_rec_ = rec_var_->Get();
    const BufferSnapshot saved_buffer(p_, table_);
    SaveTableFilter(p_, table_);
    const console::Region saved_screen = con_.SaveAll();

    if (start_wanted && !RunStartProcedure()) return;
    if (!DrawWindow(clear_col)) return;
    if (!SeekFirstRecord()) return;
    if (!Browse()) return;

    // The table back on the chosen (or the earlier) record; the screen as it was.
    RestoreTableFilter(p_, table_);
    if (rec_var_->Get().number() != 0) Seek(0, "RR");
    // Esc leaves the buffer as it was before the list, as Esc leaves a field
    // with its value from before the input; going back to the earlier record
    // does not do that when the buffer held values not yet stored, or when the
    // table stood on no record (a new line, a missing supplier).
    if (s_.ESC_USED) saved_buffer.Restore(p_);
    SetLock(true);
    con_.Restore(saved_screen);
    HandToTheField();
  }

 private:
  void SetLock(bool value) {
    if (!lock_) return;
    if (std::optional<program::VarRef> v = ResolveVar(p_, "l_" + table_, kCaller, 1))
      v->Set(engine::Value(value));
  }

  void Seek(int index, const char* func) { p_.RunSeek(seek_proc_, index, func, kCaller); }
  void GoTo(int record) {
    rec_var_->Set(engine::Value(record));
    Seek(0, "RR");
  }

  // The module's start procedure; false when it stopped the list before
  // anything was shown (or the program unwinds).
  bool RunStartProcedure() {
    s_.STOP_LIST = false;
    p_.Run(start_proc_, kCaller);
    if (s_.RET_MASTER) return false;
    if (!s_.STOP_LIST) return true;
    SetLock(true);
    RestoreTableFilter(p_, table_);
    return false;
  }

  // Blanks the area and has the module draw the window, the message rows
  // kept as they are.
  bool DrawWindow(int clear_col) {
    con_.ShowCursor(false);
    const console::Region messages = con_.Save(23, 0, 24, console::kCols - 1);
    SYSCROLL(p_, std::max(top_ - 1, 0), clear_col, std::min(bottom_ + 1, console::kRows - 1),
             std::min(right_ + 3, console::kCols - 1), 0, screen_attr_);
    p_.Run(window_proc_, kCaller);
    if (s_.RET_MASTER) return false;
    con_.Restore(messages);
    return true;
  }

  // The first record at or after the start key in the memory variables.
  bool SeekFirstRecord() {
    Seek(index_no_, "RG");
    if (s_.RET_MASTER) return false;
    if (s_.SEEK_STAT == 1) Seek(0, "RR");
    return true;
  }

  // Fills and refills the page around the key loop until a key ends the
  // list; false when the program unwinds.
  bool Browse() {
    for (;;) {
      if (!Fill()) return false;
      if (page_[0] == 0) return EndOfList();
      page_step_ = 0;
      highlight_ = last_key_ == s_.CURDN_KEY ? size_ - 1 : 0;
      bool done = false;
      if (!KeyLoop(&done)) return false;
      if (done) return true;
    }
  }

  // Brings records into the page, one at a time, from the fill position in
  // the fill direction, until the page is full, the table ends or the
  // filter procedure stops the listing.
  bool Fill() {
    s_.STOP_LIST = false;
    while (!s_.STOP_LIST && s_.SEEK_STAT != 4 && fill_pos_ >= 0 && fill_pos_ < size_) {
      s_.IGNORE_REC = false;
      if (filter_wanted_) {
        p_.Run(filter_proc_, kCaller);
        if (s_.RET_MASTER) return false;
      }
      if (s_.STOP_LIST) break;
      if (!s_.IGNORE_REC) {
        ListCurrentRecord();
        if (s_.RET_MASTER) return false;
        if (page_step_ > 1)
          --page_step_;
        else
          fill_pos_ += direction_;
      }
      Seek(index_no_, direction_ > 0 ? "RN" : "RP");
      if (s_.RET_MASTER) return false;
    }
    fill_stopped_ = s_.STOP_LIST;
    return true;
  }

  // Writes the current record into the page: at the fill position going
  // forward, at the top going backward, scrolling the list by one entry when
  // the page is full at that end.
  void ListCurrentRecord() {
    const int record = static_cast<int>(rec_var_->Get().number());
    if (direction_ > 0) {
      if (page_[size_ - 1] != 0) {
        page_.erase(page_.begin());
        page_.push_back(0);
        ScrollUp();
      }
      p_.RunLine(line_proc_, fill_pos_ * lpr_, kCaller);
      page_[fill_pos_] = record;
    } else {
      if (page_[0] != 0) {
        page_.insert(page_.begin(), 0);
        page_.pop_back();
        ScrollDown();
      }
      p_.RunLine(line_proc_, 0, kCaller);
      page_[0] = record;
    }
  }

  // The list area scrolls by one entry; the rows the scroll uncovers keep
  // their text and colours until the entry written there covers them.
  void ScrollUp() {
    const console::Region keep =
        con_.Save(bottom_ - lpr_ + 1, left_, bottom_ + std::max(lpr_ - 1, 1), right_);
    SYSCROLL(p_, top_, left_, bottom_, right_, lpr_, screen_attr_);
    con_.Restore(keep);
  }
  void ScrollDown() {
    const console::Region keep = con_.Save(std::max(top_ - 1, 0), left_, top_ + lpr_ - 1, right_);
    SYSCROLL(p_, top_, left_, bottom_, right_, -lpr_, screen_attr_);
    con_.Restore(keep);
  }

  // Nothing to list: "Continue" with "End of List", then the list ends as
  // if Esc had been pressed.
  bool EndOfList() {
    s_.QT_TEXT = s_.T(program::Text::kContinue);
    if (s_.QT_HELP.size() < 20) s_.QT_HELP.resize(20);
    std::fill(s_.QT_HELP.begin(), s_.QT_HELP.end(), std::string());
    s_.QT_HELP[0] = s_.T(program::Text::kEndOfList);
    ASK(p_);
    con_.ClearTypeahead();
    con_.PushKey(s_.ESCAPE_KEY);
    last_key_ = con_.WaitKey();
    con_.SetLastKey(last_key_);
    rec_var_->Set(saved_rec_);
    SetFlags(s_, false);
    return true;
  }

  // Keys on the page until one brings records in (*done false) or ends the
  // list (*done true); false when the program unwinds.
  bool KeyLoop(bool* done) {
    for (;;) {
      const int k = WaitOnHighlight();
      bool refill = false;
      if (k == s_.CURDN_KEY) {
        if (page_[highlight_] != 0) {
          if (highlight_ + 1 >= size_) {
            ForwardFromLast();
            highlight_ = fill_pos_ = size_ - 1;
            refill = true;
          } else if (page_[highlight_ + 1] != 0) {
            ++highlight_;
          }
        }
      } else if (k == s_.CURUP_KEY) {
        if (highlight_ == 0) {
          BackwardFromFirst();
          fill_pos_ = 0;
          refill = true;
        } else {
          --highlight_;
        }
      } else if (k == s_.PGDN_KEY) {
        if (page_[size_ - 1] != 0) {
          ForwardFromLast();
          highlight_ = fill_pos_ = size_ - 1;
          page_step_ = size_;
          refill = true;
        }
      } else if (k == s_.PGUP_KEY) {
        BackwardFromFirst();
        highlight_ = fill_pos_ = 0;
        page_step_ = size_;
        refill = true;
      } else if (k == s_.HOME_KEY) {
        highlight_ = 0;
      } else if (k == s_.END_KEY) {
        highlight_ = LastUsed();
      } else if (k == s_.ESCAPE_KEY) {
        rec_var_->Set(saved_rec_);
        SetFlags(s_, false);
        *done = true;
      } else if (k == s_.CR_KEY && page_[highlight_] != 0) {
        rec_var_->Set(engine::Value(page_[highlight_]));
        SetFlags(s_, true);
        *done = true;
      }
      if (s_.RET_MASTER) return false;
      if (refill || *done) return true;
    }
  }

  // Shows the highlight (the entry's rows inverted), waits for a key and
  // takes the highlight off again.
  int WaitOnHighlight() {
    const int row = top_ + highlight_ * lpr_;
    const console::Region under = con_.Save(row, left_, row + std::max(lpr_ - 1, 1), right_);
    COLOR(p_, row, left_, row + lpr_ - 1, right_, 255);
    last_key_ = con_.WaitKey();
    con_.SetLastKey(last_key_);
    con_.Restore(under);
    return last_key_;
  }

  // Moving the other way than the last fill first puts the table back on
  // the entry at the page's edge.
  void ForwardFromLast() {
    if (direction_ > 0 && !fill_stopped_) return;
    GoTo(page_[size_ - 1]);
    Seek(index_no_, "RN");
    direction_ = 1;
  }
  void BackwardFromFirst() {
    if (direction_ < 0 && !fill_stopped_) return;
    GoTo(page_[0]);
    Seek(index_no_, "RP");
    direction_ = -1;
  }

  int LastUsed() const {
    int last = 0;
    for (int i = 0; i < size_; ++i)
      if (page_[i] != 0) last = i;
    return last;
  }

  // The field input that opened the list through a function key takes the
  // chosen record's value and ends (Enter); the cursor shows again.
  void HandToTheField() {
    const std::string list_key = engine::Upper(list_proc_);
    for (size_t i = 0; i < s_.FK_PROC.size(); ++i) {
      if (engine::Upper(s_.FK_PROC[i]) != list_key) continue;
      if (con_.LastKey() == s_.CR_KEY) {
        if (i < s_.FK_USED.size()) s_.FK_USED[i] = 2;
        if (p_.field.working != nullptr) {
          if (std::optional<program::VarRef> v = ResolveVar(p_, p_.field.variable, kCaller, 9))
            *p_.field.working = v->Get().As(p_.field.working->type());
        }
        con_.EndInput();
      }
      con_.ShowCursor(true);
    }
  }

  program::Program& p_;
  program::Settings& s_;
  console::Console& con_;
  const std::string& table_;
  const int index_no_;
  const bool lock_;
  const int top_, left_, bottom_, right_;
  const int lpr_;   // screen rows per record
  const int size_;  // entries per page
  std::string window_proc_, line_proc_, start_proc_, filter_proc_, list_proc_, seek_proc_;
  bool filter_wanted_ = false;
  std::optional<program::VarRef> rec_var_;
  engine::Value saved_rec_;
  const uint8_t screen_attr_;
  std::vector<int> page_;  // record numbers, 0 for an empty entry
  int highlight_ = 0, fill_pos_ = 0, direction_ = 1, page_step_ = 0, last_key_ = 0;
  bool fill_stopped_ = false;
};

}  // namespace

void SYBROWSE(program::Program& p, int browse_no, const std::string& table, int index_no, bool lock,
              bool start_wanted, bool filter_wanted, int clear_col, int top, int left, int bottom,
              int right, int lines_per_record) {
  BrowseList(p, browse_no, table, index_no, lock, top, left, bottom, right, lines_per_record)
      .Run(start_wanted, filter_wanted, clear_col);
}

}  // namespace vm::forms

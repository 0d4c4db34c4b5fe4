#include "forms/display.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "data/store.h"
#include "data/tables.h"
#include "forms/field.h"
#include "forms/primitives.h"
#include "forms/skeleton.h"
#include "program/helpers.h"

namespace vm {

namespace {

constexpr char kCaller[] = "SYBROWSE";

// The table's filter belongs to the data layer, which registers
// table+"_filter_save" and table+"_filter_restore": each selects the table,
// the first remembers its filter and the second re-applies it, so that the
// filter is as it was after the list. Without them these steps do nothing.
void SaveTableFilter(Program& p, const std::string& table) {
  const std::string name = table + "_filter_save";
  if (p.reg.FindProc(name) != nullptr) p.Run(name, kCaller);
}

void RestoreTableFilter(Program& p, const std::string& table) {
  const std::string name = table + "_filter_restore";
  if (p.reg.FindProc(name) != nullptr) p.Run(name, kCaller);
}

// The table's record buffer (the memory variables of its fields), as it was
// before the list: the records the list reads ahead load into it, and Esc
// gives it back untouched.
class BufferSnapshot {
 public:
  BufferSnapshot(Program& p, const std::string& table) {
    const data::TableDef* def = data::FindTable(table);
    if (def == nullptr) return;
    for (const engine::FieldDef& f : def->fields) {
      std::optional<std::string> designator = data::BufferDesignator(p.reg, f.name);
      if (!designator) continue;
      if (std::optional<VarRef> v = p.reg.Var(*designator))
        saved_.push_back({*designator, v->Get()});
    }
  }
  void Restore(Program& p) const {
    for (const auto& [designator, value] : saved_)
      if (std::optional<VarRef> v = p.reg.Var(designator)) v->Set(value);
  }

 private:
  std::vector<std::pair<std::string, Value>> saved_;
};

void SetFlags(Settings& s, bool enter) {
  s.EXIT_REQ = s.ESC_USED = s.CR_USED = s.PGUP_USED = s.PGDN_USED = s.CURUP_USED = s.CURDN_USED =
      false;
  if (enter) {
    s.CR_USED = true;
  } else {
    s.EXIT_REQ = s.ESC_USED = true;
  }
}

}  // namespace

void SYBROWSE(Program& p, int browse_no, const std::string& table, int index_no, bool lock,
              bool start_wanted, bool filter_wanted, int clear_col, int top, int left, int bottom,
              int right, int lines_per_record) {
  Settings& s = p.s;
  Console& con = p.con;
  const int lpr = std::max(lines_per_record, 1);

  // 1. The callback names; the lock.
  const std::string n = std::to_string(browse_no);
  const std::string& module = s.PROGRAM_ID;
  const std::string window_proc = module + "prt_" + n;
  const std::string line_proc = module + "lsay_" + n;
  const std::string start_proc = module + "bls_" + n;
  const std::string filter_proc = module + "blp_" + n;
  const std::string list_proc = module + "LIST_" + n;
  const std::string seek_proc = table + "_s";
  auto set_lock = [&](bool value) {
    if (!lock) return;
    if (std::optional<VarRef> v = ResolveVar(p, "l_" + table, kCaller, 1)) v->Set(Value(value));
  };
  set_lock(false);

  // 2. What the table stood on, its filter, the screen.
  const std::optional<VarRef> rec_var = ResolveVar(p, "r_" + table, kCaller, 2);
  if (!rec_var) {
    set_lock(true);
    return;
  }
  const Value saved_rec = rec_var->Get();
  const BufferSnapshot saved_buffer(p, table);
  SaveTableFilter(p, table);
  const Region saved_screen = con.SaveAll();

  // 3. The start procedure.
  if (start_wanted) {
    s.STOP_LIST = false;
    p.Run(start_proc, kCaller);
    if (s.RET_MASTER) return;
    if (s.STOP_LIST) {
      set_lock(true);
      RestoreTableFilter(p, table);
      return;
    }
  }

  // 4. The window, with the message rows kept as they are.
  const uint8_t screen_attr = SCN_CLR(s.c_screen);
  con.ShowCursor(false);
  const Region messages = con.Save(23, 0, 24, kCols - 1);
  SYSCROLL(p, std::max(top - 1, 0), clear_col, std::min(bottom + 1, kRows - 1),
           std::min(right + 3, kCols - 1), 0, screen_attr);
  p.Run(window_proc, kCaller);
  if (s.RET_MASTER) return;
  con.Restore(messages);

  // 5. The page, and the first record at or after the start key.
  const int size = std::max((bottom - top + 1) / lpr, 1);
  std::vector<int> page(size, 0);
  auto seek = [&](int index, const char* func) { p.RunSeek(seek_proc, index, func, kCaller); };
  auto go_to = [&](int record) {
    rec_var->Set(Value(record));
    seek(0, "RR");
  };
  seek(index_no, "RG");
  if (s.RET_MASTER) return;
  if (s.SEEK_STAT == 1) seek(0, "RR");

  // 6.
  int highlight = 0, fill_pos = 0, direction = 1, page_step = 0, last_key = 0;
  bool fill_stopped = false;

  // The list area scrolls by one entry; the rows the scroll uncovers keep
  // their text and colours until the entry written there covers them.
  auto scroll_up = [&] {
    const Region keep = con.Save(bottom - lpr + 1, left, bottom + std::max(lpr - 1, 1), right);
    SYSCROLL(p, top, left, bottom, right, lpr, screen_attr);
    con.Restore(keep);
  };
  auto scroll_down = [&] {
    const Region keep = con.Save(std::max(top - 1, 0), left, top + lpr - 1, right);
    SYSCROLL(p, top, left, bottom, right, -lpr, screen_attr);
    con.Restore(keep);
  };
  auto last_used = [&] {
    int last = 0;
    for (int i = 0; i < size; ++i)
      if (page[i] != 0) last = i;
    return last;
  };

  // 7.
  for (;;) {
    // 7.1 Fill, one record at a time.
    s.STOP_LIST = false;
    while (!s.STOP_LIST && s.SEEK_STAT != 4 && fill_pos >= 0 && fill_pos < size) {
      s.IGNORE_REC = false;
      if (filter_wanted) {
        p.Run(filter_proc, kCaller);
        if (s.RET_MASTER) return;
      }
      if (s.STOP_LIST) break;
      if (!s.IGNORE_REC) {
        const int record = static_cast<int>(rec_var->Get().number());
        if (direction > 0) {
          if (page[size - 1] != 0) {
            page.erase(page.begin());
            page.push_back(0);
            scroll_up();
          }
          p.RunLine(line_proc, fill_pos * lpr, kCaller);
          page[fill_pos] = record;
        } else {
          if (page[0] != 0) {
            page.insert(page.begin(), 0);
            page.pop_back();
            scroll_down();
          }
          p.RunLine(line_proc, 0, kCaller);
          page[0] = record;
        }
        if (s.RET_MASTER) return;
        if (page_step > 1)
          --page_step;
        else
          fill_pos += direction;
      }
      seek(index_no, direction > 0 ? "RN" : "RP");
      if (s.RET_MASTER) return;
    }
    fill_stopped = s.STOP_LIST;

    // 7.2 Nothing to list.
    if (page[0] == 0) {
      s.QT_TEXT = s.T(56);
      if (s.QT_HELP.size() < 20) s.QT_HELP.resize(20);
      std::fill(s.QT_HELP.begin(), s.QT_HELP.end(), std::string());
      s.QT_HELP[0] = s.T(62);
      ASK(p);
      con.ClearTypeahead();
      con.PushKey(s.ESCAPE_KEY);
      last_key = con.WaitKey();
      con.SetLastKey(last_key);
      rec_var->Set(saved_rec);
      SetFlags(s, false);
      break;
    }

    // 7.3
    page_step = 0;
    highlight = last_key == s.CURDN_KEY ? size - 1 : 0;

    // 7.4 The key loop, until a key brings records in or ends the list.
    bool refill = false, done = false;
    while (!refill && !done) {
      const int row = top + highlight * lpr;
      const Region under = con.Save(row, left, row + std::max(lpr - 1, 1), right);
      COLOR(p, row, left, row + lpr - 1, right, 255);
      last_key = con.WaitKey();
      con.SetLastKey(last_key);
      con.Restore(under);

      const int k = last_key;
      // Moving the other way than the last fill first puts the table back on
      // the entry at the page's edge.
      auto forward_from_last = [&] {
        if (!(direction > 0 && !fill_stopped)) {
          go_to(page[size - 1]);
          seek(index_no, "RN");
          direction = 1;
        }
      };
      auto backward_from_first = [&] {
        if (!(direction < 0 && !fill_stopped)) {
          go_to(page[0]);
          seek(index_no, "RP");
          direction = -1;
        }
      };
      if (k == s.CURDN_KEY) {
        if (page[highlight] != 0) {
          if (highlight + 1 >= size) {
            forward_from_last();
            highlight = fill_pos = size - 1;
            refill = true;
          } else if (page[highlight + 1] != 0) {
            ++highlight;
          }
        }
      } else if (k == s.CURUP_KEY) {
        if (highlight == 0) {
          backward_from_first();
          fill_pos = 0;
          refill = true;
        } else {
          --highlight;
        }
      } else if (k == s.PGDN_KEY) {
        if (page[size - 1] != 0) {
          forward_from_last();
          highlight = fill_pos = size - 1;
          page_step = size;
          refill = true;
        }
      } else if (k == s.PGUP_KEY) {
        backward_from_first();
        highlight = fill_pos = 0;
        page_step = size;
        refill = true;
      } else if (k == s.HOME_KEY) {
        highlight = 0;
      } else if (k == s.END_KEY) {
        highlight = last_used();
      } else if (k == s.ESCAPE_KEY) {
        rec_var->Set(saved_rec);
        SetFlags(s, false);
        done = true;
      } else if (k == s.CR_KEY && page[highlight] != 0) {
        rec_var->Set(Value(page[highlight]));
        SetFlags(s, true);
        done = true;
      }
      if (s.RET_MASTER) return;
    }
    if (done) break;
  }

  // 8. The table back on the chosen (or the earlier) record; the screen as it was.
  RestoreTableFilter(p, table);
  if (rec_var->Get().number() != 0) seek(0, "RR");
  // Esc leaves the buffer as it was before the list, as Esc leaves a field
  // with its value from before the input; going back to the earlier record
  // does not do that when the buffer held values not yet stored, or when the
  // table stood on no record (a new line, a missing supplier).
  if (s.ESC_USED) saved_buffer.Restore(p);
  set_lock(true);
  con.Restore(saved_screen);

  // 9. The field input that opened the list takes the chosen record's value.
  const std::string list_key = Upper(list_proc);
  for (size_t i = 0; i < s.FK_PROC.size(); ++i) {
    if (Upper(s.FK_PROC[i]) != list_key) continue;
    if (con.LastKey() == s.CR_KEY) {
      if (i < s.FK_USED.size()) s.FK_USED[i] = 2;
      if (p.field.working != nullptr) {
        if (std::optional<VarRef> v = ResolveVar(p, p.field.variable, kCaller, 9))
          *p.field.working = v->Get().As(p.field.working->type());
      }
      con.EndInput();
    }
    con.ShowCursor(true);
  }
}

}  // namespace vm

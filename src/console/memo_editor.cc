// MemoEditor (memo_editor.h).
#include "console/memo_editor.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "console/keys.h"
#include "engine/scope_guard.h"

namespace vm::console {

// The editor lives only for this call, which is why it can keep a reference to the idle function.
std::string Console::MemoEdit(const std::string& text, int top, int left, int bottom, int right,
                              bool edit, const std::function<void()>& idle) {
  return MemoEditor(*this, text, top, left, bottom, right, edit, idle).Run();
}

// Splits the text into lines_, which holds at least one line even for empty text, so lines_[line_]
// is valid. A break at the very end yields an empty last line. The cursor is kept where it was as
// far as the new text allows.
void MemoEditor::SetText(std::string_view text) {
  lines_.assign(1, std::string());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // The 8Dh byte counts as a break only with a LF after it; alone it stays in the line as an
    // ordinary character.
    bool cr_lf = (c == '\r' || c == '\x8d') && i + 1 < text.size() && text[i + 1] == '\n';
    if (cr_lf || c == '\n' || c == '\r') {
      if (cr_lf) ++i;
      lines_.emplace_back();
    } else {
      lines_.back() += c;
    }
  }
  // The line is clamped before the column, because the column's limit is the length of the line
  // finally chosen.
  line_ = std::min<int>(line_, static_cast<int>(lines_.size()) - 1);
  col_ = std::min<int>(col_, static_cast<int>(lines_[line_].size()));
}

// Joins the lines with CR LF and adds none after the last. Since SetText accepts other breaks as
// well, the result can differ from the given text even when no key changed it.
std::string MemoEditor::Text() const {
  std::string out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) out += "\r\n";
    out += lines_[i];
  }
  return out;
}

// Cuts each line into display rows without touching the text. With width 10, "hello wonderful"
// gives a row from column 0 of length 6, blank included, and a row from column 6 of length 9. Rows
// cover a line without gaps, so a row's start plus a display column is a text column.
std::vector<MemoEditor::Row> MemoEditor::Layout() const {
  std::vector<Row> rows;
  for (int l = 0; l < static_cast<int>(lines_.size()); ++l) {
    const std::string& s = lines_[l];
    const int n = static_cast<int>(s.size());
    int start = 0;
    for (;;) {
      int rest = n - start;
      // An empty line passes here too and gets a row of length 0, so the layout has at least one
      // row.
      if (rest < width_) {
        rows.push_back({l, start, rest});
        break;
      }
      if (rest == width_) {
        rows.push_back({l, start, rest});
        // A full last row: the cursor after its end gets a row of its own.
        if (edit_ && l == line_ && col_ == n) rows.push_back({l, n, 0});
        break;
      }
      int len = width_;
      // The search looks backwards for the last blank that fits. If it finds none, len stays at
      // the full width, which is at least 1, so start moves forward on each pass and the loop
      // ends.
      for (int b = start + width_ - 1; b > start; --b) {
        if (s[b] == ' ') {
          len = b - start + 1;
          break;
        }
      }
      rows.push_back({l, start, len});
      start += len;
    }
  }
  return rows;
}

// A column on a wrap boundary belongs to the following row: in the "hello wonderful" layout,
// column 6 is the start of the second row, not the end of the first.
int MemoEditor::CursorRow(const std::vector<Row>& rows) const {
  int found = 0;
  for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
    const Row& row = rows[r];
    if (row.line != line_) continue;
    found = r;
    if (col_ < row.start + row.len) return r;
  }
  return found;  // the end of the line: its last row
}

// The last cursor column in display row r that stays on that row.
int MemoEditor::MaxCol(const std::vector<Row>& rows, int r) const {
  const Row& row = rows[r];
  // Only a line's last row, when shorter than the window, has room for the cursor after its final
  // character. On a wrapped row that position would already be the start of the next row.
  bool last_of_line = r + 1 == static_cast<int>(rows.size()) || rows[r + 1].line != row.line;
  if (last_of_line && row.len < width_) return row.len;
  return std::max(row.len - 1, 0);
}

// The row is clamped, so page moves may pass one beyond either end. want_col_ must be set by then,
// which EditKey does for the vertical keys.
void MemoEditor::MoveToRow(const std::vector<Row>& rows, int r) {
  r = std::clamp(r, 0, static_cast<int>(rows.size()) - 1);
  line_ = rows[r].line;
  col_ = rows[r].start + std::min(want_col_, MaxCol(rows, r));
}

void MemoEditor::Draw() {
  std::vector<Row> rows = Layout();
  int cr = CursorRow(rows);
  // Only editing makes the window follow the cursor; in show mode ShowKey alone scrolls it.
  if (edit_) {
    if (cr < first_row_) first_row_ = cr;
    if (cr >= first_row_ + height_) first_row_ = cr - height_ + 1;
  }
  // PgDn adds a full height to first_row_ unchecked; this bound and the cursor test above bring it
  // back within the layout.
  first_row_ = std::clamp(first_row_, 0, std::max(static_cast<int>(rows.size()) - 1, 0));
  const uint8_t attr = con_.standard();
  for (int i = 0; i < height_; ++i) {
    std::string text(width_, ' ');
    int r = first_row_ + i;
    if (r < static_cast<int>(rows.size())) {
      const Row& row = rows[r];
      text.replace(0, row.len, lines_[row.line], row.start, row.len);
    }
    con_.screen().Write(top_ + i, left_, text, attr);
  }
  if (edit_)
    con_.SetPos(top_ + (cr - first_row_), left_ + (col_ - rows[cr].start));
  else
    con_.SetPos(top_, left_);
}

void MemoEditor::EditKey(int k) {
  const std::vector<Row> rows = Layout();
  const int cr = CursorRow(rows);
  // Vertical moves keep the display column they started from.
  const bool vertical = k == key::kUp || k == key::kDown || k == key::kPgUp || k == key::kPgDn;
  // Only the first of a series of vertical moves records the column. Going from column 8 through a
  // row of length 3 to a longer row thus returns to column 8. Any other key ends the series.
  if (vertical && want_col_ < 0) want_col_ = col_ - rows[cr].start;
  if (!vertical) want_col_ = -1;
  // The layout and cursor row describe the text before the key. MoveKey can rely on them because
  // it changes only the cursor and scroll position; ChangeKey alters lines and does not take them.
  if (!MoveKey(k, rows, cr)) ChangeKey(k);
}

// The cursor keys: false for a key that is not one.
bool MemoEditor::MoveKey(int k, const std::vector<Row>& rows, int cr) {
  const int n = static_cast<int>(lines_[line_].size());
  const int last_line = static_cast<int>(lines_.size()) - 1;
  switch (k) {
    case key::kUp:
      if (cr > 0) MoveToRow(rows, cr - 1);
      return true;
    case key::kDown:
      if (cr + 1 < static_cast<int>(rows.size())) MoveToRow(rows, cr + 1);
      return true;
    case key::kPgUp:
      // The window scrolls along with the cursor, so the cursor tends to keep its screen row. Draw
      // corrects the top row if the two drift apart near an end.
      first_row_ = std::max(first_row_ - height_, 0);
      MoveToRow(rows, cr - height_);
      return true;
    case key::kPgDn:
      first_row_ += height_;
      MoveToRow(rows, cr + height_);
      return true;
    case key::kHome:
      col_ = rows[cr].start;
      return true;
    case key::kEnd:
      col_ = rows[cr].start + MaxCol(rows, cr);
      return true;
    case key::kCtrlPgUp:
      line_ = col_ = 0;
      return true;
    case key::kCtrlPgDn:
      line_ = last_line;
      col_ = static_cast<int>(lines_[line_].size());
      return true;
    case key::kLeft:
      if (col_ > 0) {
        --col_;
      } else if (line_ > 0) {
        --line_;
        col_ = static_cast<int>(lines_[line_].size());
      }
      return true;
    case key::kRight:
      if (col_ < n) {
        ++col_;
      } else if (line_ < last_line) {
        ++line_;
        col_ = 0;
      }
      return true;
    case key::kCtrlLeft: {
      // From the start of a line the move continues at the end of the previous one, so s is bound
      // only after line_ has changed. Blanks are skipped first, then the word: in "one two",
      // column 7 goes to 4.
      if (col_ == 0 && line_ > 0) {
        --line_;
        col_ = static_cast<int>(lines_[line_].size());
      }
      const std::string& s = lines_[line_];
      while (col_ > 0 && s[col_ - 1] == ' ') --col_;
      while (col_ > 0 && s[col_ - 1] != ' ') --col_;
      return true;
    }
    case key::kCtrlRight: {
      // At the end of a line the key only steps to the start of the next line, without skipping
      // blanks there.
      if (col_ >= n && line_ < last_line) {
        ++line_;
        col_ = 0;
        return true;
      }
      const std::string& s = lines_[line_];
      while (col_ < n && s[col_] != ' ') ++col_;
      while (col_ < n && s[col_] == ' ') ++col_;
      return true;
    }
    default:
      return false;
  }
}

// The keys that change the text: Ins, Enter, Backspace, Del and characters.
void MemoEditor::ChangeKey(int k) {
  std::string& line = lines_[line_];
  const int n = static_cast<int>(line.size());
  switch (k) {
    case key::kIns:
      con_.SetInsertMode(!con_.InsertMode());
      return;
    case key::kEnter: {
      std::string tail = line.substr(col_);
      line.erase(col_);
      // Inserting can relocate the strings in the vector, so the reference in line must not be
      // used after this.
      lines_.insert(lines_.begin() + line_ + 1, tail);
      ++line_;
      col_ = 0;
      return;
    }
    case key::kBackspace:
      if (col_ > 0) {
        line.erase(col_ - 1, 1);
        --col_;
      } else if (line_ > 0) {
        // The old length of the previous line is taken before the join, so the cursor lands on the
        // seam: joining "ab" and "cd" leaves it at column 2.
        col_ = static_cast<int>(lines_[line_ - 1].size());
        lines_[line_ - 1] += line;
        lines_.erase(lines_.begin() + line_);
        --line_;
      }
      return;
    case key::kDel:
      if (col_ < n) {
        line.erase(col_, 1);
      } else if (line_ + 1 < static_cast<int>(lines_.size())) {
        line += lines_[line_ + 1];
        lines_.erase(lines_.begin() + line_ + 1);
      }
      return;
    default:
      break;
  }
  if (k >= 32 && k <= 255 && k != 127) {
    if (!con_.TakesChar(static_cast<unsigned char>(k))) {
      con_.Bell();  // a character the table cannot store
      return;
    }
    const char c = static_cast<char>(k);
    // In overtype mode a character typed at the end of a line is appended, as there is nothing to
    // replace.
    if (con_.InsertMode() || col_ >= n)
      line.insert(line.begin() + col_, c);
    else
      line[col_] = c;
    ++col_;
  }
}

void MemoEditor::ShowKey(int k) {
  const int rows = static_cast<int>(Layout().size());
  // The largest top row that still fills the window: 30 rows in a height of 10 give 20. A text
  // shorter than the window gives 0 and does not scroll.
  const int last_top = std::max(rows - height_, 0);
  switch (k) {
    case key::kUp:
      first_row_ = std::max(first_row_ - 1, 0);
      break;
    case key::kDown:
      first_row_ = std::min(first_row_ + 1, last_top);
      break;
    case key::kPgUp:
      first_row_ = std::max(first_row_ - height_, 0);
      break;
    case key::kPgDn:
      first_row_ = std::min(first_row_ + height_, last_top);
      break;
    case key::kCtrlPgUp:
    case key::kHome:
      first_row_ = 0;
      break;
    case key::kCtrlPgDn:
    case key::kEnd:
      first_row_ = last_top;
      break;
    default:
      break;
  }
}

// While Run is active the console's working pointer is set, either by an outer input or by Run
// itself to own_.
engine::Value& MemoEditor::Shared() {
  engine::Value* working = con_.active_field().working;
  return working != nullptr ? *working : own_;
}

void MemoEditor::BeforeWait() {
  Draw();
  // The first drawing shows the text before the idle procedure runs; the second restores the
  // window and cursor position after it.
  if (idle_ && con_.TypeaheadEmpty()) {
    idle_();
    Draw();
  }
}

void MemoEditor::BeforeHotKey() {
  Shared() = engine::Value(Text());
  // Keeps a copy to compare with afterwards, since the procedure may write to the shared value
  // itself.
  stored_ = Shared();
}

void MemoEditor::AfterHotKey() {
  // Lines are rebuilt only if the value differs, so a procedure that left it alone costs nothing
  // and the cursor stays put. In show mode changes are ignored.
  if (edit_ && !(Shared() == stored_)) SetText(Shared().text());
}

std::string MemoEditor::Run() {
  // An editor run on its own is the input in progress.
  ActiveField& active = con_.active_field();
  engine::Value* const outer = active.working;
  if (outer == nullptr) active.working = &own_;
  // The pointer may refer to own_, a member of this editor, so it has to be put back on each way
  // out, exceptions included.
  const engine::ScopeGuard restore([&active, outer] { active.working = outer; });
  // Notes are prose: typing inserts until Ins switches to overtype. The
  // fields keep their own mode.
  const engine::ScopeGuard mode([this, insert = con_.InsertMode()] { con_.SetInsertMode(insert); });
  // The guard above captured the caller's mode when it was created, so this switch must come after
  // it.
  if (edit_) con_.SetInsertMode(true);

  for (;;) {
    const int k = con_.NextKey(*this);
    if (k == 0) {
      // A hot-key procedure ended the edit: the text as it left it, unless
      // it ended it as Esc or the memo is only shown.
      return !edit_ || con_.LastKey() == key::kEsc ? original_ : Shared().text();
    }
    // A 0 does not reach this line, so it is not recorded as the last key and the Esc test above
    // sees what was there before.
    con_.SetLastKey(k);
    if (k == key::kEsc) return original_;
    if (k == key::kCtrlW) return edit_ ? Text() : original_;
    if (edit_)
      EditKey(k);
    else
      ShowKey(k);
  }
}

}  // namespace vm::console

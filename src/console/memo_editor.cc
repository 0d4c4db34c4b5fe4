// The memo editor behind Console::MemoEdit: a text edited in a window.
//
// The text is kept as the lines the operator typed. Lines are wrapped at the
// window's width for display only (after the last blank that fits, or hard
// at the width when a word is longer than the window); the window scrolls to
// keep the cursor in view. The stored form separates lines with CR LF; a
// soft return (8Dh 0Ah) or a lone LF or CR in a text read from older files is
// taken as a line break too.
//
// Keys: characters insert (or overwrite, after Ins), Enter splits the line,
// Backspace and Del join lines at their ends, the cursor keys, Home and End
// (of the display row), PgUp and PgDn (a window's height), Ctrl-PgUp and
// Ctrl-PgDn (start and end of the text), Ctrl-Left and Ctrl-Right (by word).
// Ctrl-W returns the edited text, Esc the text as it was given. In show-only
// mode the keys only scroll, and the text always comes back unchanged.
//
// Before each key wait with nothing in the type-ahead the idle procedure (if
// any) runs; a show-only display with an idle procedure that places Esc in
// the type-ahead just shows the text and returns. Hot keys run as in field
// input: the procedure finds the text so far in ActiveInput(), may change it
// and may end the edit.
#include <algorithm>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "console/keys.h"

namespace vm {

class MemoEditor {
 public:
  MemoEditor(Console& con, const std::string& text, int top, int left, int bottom, int right,
             bool edit, const std::function<void()>& idle)
      : con_(con),
        original_(text),
        top_(top),
        left_(left),
        height_(std::max(bottom - top + 1, 1)),
        width_(std::max(right - left + 1, 1)),
        edit_(edit),
        idle_(idle) {
    SetText(text);
  }

  std::string Run();

 private:
  // One display row: `len` characters of line `line` from column `start`.
  struct Row {
    int line, start, len;
  };

  void SetText(std::string_view text);
  std::string Text() const;
  std::vector<Row> Layout() const;
  int CursorRow(const std::vector<Row>& rows) const;
  int MaxCol(const std::vector<Row>& rows, int r) const;
  void MoveToRow(const std::vector<Row>& rows, int r);
  void Draw();
  void EditKey(int k);
  void ShowKey(int k);
  // Runs the hot-key procedure bound to `k`; true when it ended the edit.
  bool HotKey(int k, const std::string& proc, std::string* result);

  Console& con_;
  const std::string original_;
  const int top_, left_, height_, width_;
  const bool edit_;
  const std::function<void()>& idle_;
  std::vector<std::string> lines_;
  int line_ = 0, col_ = 0;  // the cursor in the text
  int first_row_ = 0;       // the display row at the top of the window
  int want_col_ = -1;       // the display column kept by vertical moves
};

std::string Console::MemoEdit(const std::string& text, int top, int left, int bottom, int right,
                              bool edit, const std::function<void()>& idle) {
  return MemoEditor(*this, text, top, left, bottom, right, edit, idle).Run();
}

void MemoEditor::SetText(std::string_view text) {
  lines_.assign(1, std::string());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool cr_lf = (c == '\r' || c == '\x8d') && i + 1 < text.size() && text[i + 1] == '\n';
    if (cr_lf || c == '\n' || c == '\r') {
      if (cr_lf) ++i;
      lines_.emplace_back();
    } else {
      lines_.back() += c;
    }
  }
  line_ = std::min<int>(line_, static_cast<int>(lines_.size()) - 1);
  col_ = std::min<int>(col_, static_cast<int>(lines_[line_].size()));
}

std::string MemoEditor::Text() const {
  std::string out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) out += "\r\n";
    out += lines_[i];
  }
  return out;
}

std::vector<MemoEditor::Row> MemoEditor::Layout() const {
  std::vector<Row> rows;
  for (int l = 0; l < static_cast<int>(lines_.size()); ++l) {
    const std::string& s = lines_[l];
    const int n = static_cast<int>(s.size());
    int start = 0;
    for (;;) {
      int rest = n - start;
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
  bool last_of_line = r + 1 == static_cast<int>(rows.size()) || rows[r + 1].line != row.line;
  if (last_of_line && row.len < width_) return row.len;
  return std::max(row.len - 1, 0);
}

void MemoEditor::MoveToRow(const std::vector<Row>& rows, int r) {
  r = std::clamp(r, 0, static_cast<int>(rows.size()) - 1);
  line_ = rows[r].line;
  col_ = rows[r].start + std::min(want_col_, MaxCol(rows, r));
}

void MemoEditor::Draw() {
  std::vector<Row> rows = Layout();
  int cr = CursorRow(rows);
  if (edit_) {
    if (cr < first_row_) first_row_ = cr;
    if (cr >= first_row_ + height_) first_row_ = cr - height_ + 1;
  }
  first_row_ = std::clamp(first_row_, 0, std::max(static_cast<int>(rows.size()) - 1, 0));
  const uint8_t attr = con_.standard_;
  for (int i = 0; i < height_; ++i) {
    std::string text(width_, ' ');
    int r = first_row_ + i;
    if (r < static_cast<int>(rows.size())) {
      const Row& row = rows[r];
      text.replace(0, row.len, lines_[row.line], row.start, row.len);
    }
    con_.screen_.Write(top_ + i, left_, text, attr);
  }
  if (edit_) {
    con_.cursor_.row = top_ + (cr - first_row_);
    con_.cursor_.col = std::min(left_ + (col_ - rows[cr].start), kCols - 1);
  } else {
    con_.cursor_.row = top_;
    con_.cursor_.col = left_;
  }
}

void MemoEditor::EditKey(int k) {
  std::vector<Row> rows = Layout();
  const int cr = CursorRow(rows);
  const bool vertical = k == key::kUp || k == key::kDown || k == key::kPgUp || k == key::kPgDn;
  if (vertical && want_col_ < 0) want_col_ = col_ - rows[cr].start;
  if (!vertical) want_col_ = -1;
  std::string& line = lines_[line_];
  const int n = static_cast<int>(line.size());
  switch (k) {
    case key::kUp:
      if (cr > 0) MoveToRow(rows, cr - 1);
      return;
    case key::kDown:
      if (cr + 1 < static_cast<int>(rows.size())) MoveToRow(rows, cr + 1);
      return;
    case key::kPgUp:
      first_row_ = std::max(first_row_ - height_, 0);
      MoveToRow(rows, cr - height_);
      return;
    case key::kPgDn:
      first_row_ += height_;
      MoveToRow(rows, cr + height_);
      return;
    case key::kHome:
      col_ = rows[cr].start;
      return;
    case key::kEnd:
      col_ = rows[cr].start + MaxCol(rows, cr);
      return;
    case key::kCtrlPgUp:
      line_ = col_ = 0;
      return;
    case key::kCtrlPgDn:
      line_ = static_cast<int>(lines_.size()) - 1;
      col_ = static_cast<int>(lines_[line_].size());
      return;
    case key::kLeft:
      if (col_ > 0) {
        --col_;
      } else if (line_ > 0) {
        --line_;
        col_ = static_cast<int>(lines_[line_].size());
      }
      return;
    case key::kRight:
      if (col_ < n) {
        ++col_;
      } else if (line_ + 1 < static_cast<int>(lines_.size())) {
        ++line_;
        col_ = 0;
      }
      return;
    case key::kCtrlLeft: {
      if (col_ == 0 && line_ > 0) {
        --line_;
        col_ = static_cast<int>(lines_[line_].size());
      }
      const std::string& s = lines_[line_];
      while (col_ > 0 && s[col_ - 1] == ' ') --col_;
      while (col_ > 0 && s[col_ - 1] != ' ') --col_;
      return;
    }
    case key::kCtrlRight: {
      if (col_ >= n && line_ + 1 < static_cast<int>(lines_.size())) {
        ++line_;
        col_ = 0;
        return;
      }
      while (col_ < n && line[col_] != ' ') ++col_;
      while (col_ < n && line[col_] == ' ') ++col_;
      return;
    }
    case key::kIns:
      con_.cursor_.insert_shape = !con_.cursor_.insert_shape;
      return;
    case key::kEnter: {
      std::string tail = line.substr(col_);
      line.erase(col_);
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
    char c = static_cast<char>(k);
    if (con_.cursor_.insert_shape || col_ >= n)
      line.insert(line.begin() + col_, c);
    else
      line[col_] = c;
    ++col_;
  }
}

void MemoEditor::ShowKey(int k) {
  const int rows = static_cast<int>(Layout().size());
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

bool MemoEditor::HotKey(int k, const std::string& proc, std::string* result) {
  Value text(Text());
  const Value stored = text;
  const std::string name = proc;  // the procedure may rebind the key
  Value* const outer = con_.active_input_;
  con_.last_key_ = k;
  con_.active_input_ = &text;
  con_.end_input_ = false;
  if (con_.hot_key_handler_) con_.hot_key_handler_(name);
  con_.active_input_ = outer;
  const bool ended = con_.end_input_;
  con_.end_input_ = false;
  if (ended) {
    *result = !edit_ || con_.last_key_ == key::kEsc ? original_ : text.text();
    return true;
  }
  if (edit_ && !(text == stored)) SetText(text.text());
  return false;
}

std::string MemoEditor::Run() {
  struct Restore {
    Console& con;
    Value* input;
    bool end;
    ~Restore() {
      con.active_input_ = input;
      con.end_input_ = end;
    }
  } restore{con_, con_.active_input_, con_.end_input_};

  for (;;) {
    Draw();
    if (idle_ && con_.typeahead_.empty()) {
      idle_();
      Draw();
    }
    const int k = con_.ReadRaw(-1);
    if (k == 0) continue;
    if (const std::string* proc = con_.HotKey(k)) {
      std::string result;
      if (HotKey(k, *proc, &result)) return result;
      continue;
    }
    con_.last_key_ = k;
    if (k == key::kEsc) return original_;
    if (k == key::kCtrlW) return edit_ ? Text() : original_;
    if (edit_)
      EditKey(k);
    else
      ShowKey(k);
  }
}

}  // namespace vm

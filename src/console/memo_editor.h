// MemoEditor: a text edited in a window; behind Console::MemoEdit.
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
//
// It runs in the console's key loop (Console::NextKey) and uses only the
// console's public interface.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"

namespace vm::console {

class MemoEditor : private KeyLoopClient {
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

  // Edits (or shows) the text; returns the edited text after Ctrl-W, the
  // text as given after Esc and whenever it was only shown.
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
  // Editing keys, grouped: the cursor keys and the keys that change the text.
  void EditKey(int k);
  bool MoveKey(int k, const std::vector<Row>& rows, int cr);
  void ChangeKey(int k);
  void ShowKey(int k);
  // The key loop's hooks: draw and run the idle procedure before each wait;
  // store the text so far before a hot-key procedure, take up its changes after.
  void BeforeWait() override;
  void BeforeHotKey() override;
  void AfterHotKey() override;
  // The value hot-key procedures see: the field engine's, or the editor's own.
  engine::Value& Shared();

  Console& con_;
  const std::string original_;
  const int top_, left_, height_, width_;
  const bool edit_;
  const std::function<void()>& idle_;
  std::vector<std::string> lines_;
  int line_ = 0, col_ = 0;  // the cursor in the text
  int first_row_ = 0;       // the display row at the top of the window
  int want_col_ = -1;       // the display column kept by vertical moves
  engine::Value own_;       // the shared value when the editor runs on its own
  engine::Value stored_;    // the text as the last hot-key procedure found it
};

}  // namespace vm::console

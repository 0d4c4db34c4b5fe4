// Console: the console services every screen of the program is built on.
//
// It owns the cell grid and the cursor, the current colours (a standard and
// an enhanced attribute, set from colour texts such as "7/0,0/7"), the
// keyboard with its type-ahead buffer and hot keys, the one key loop of every
// wait state, and the record of the field input in progress. It offers
// formatted output under pictures and, through the input parts built on its
// public interface, single-field input under a picture (FieldEditor), the
// light-bar menu (Menu), the memo editor (MemoEditor) and the list picker
// (ListPicker). It draws into its Screen and hands the Screen to the Terminal
// whenever it waits for a key, so a Terminal only ever shows complete states.
//
// Hot keys are bound to procedure names; when such a key is pressed during a
// wait state (field input, menu, memo editor, list picker) the key loop
// calls the hot-key handler with the name and the wait goes on; the
// procedure may end the current input with EndInput() and may change the
// value being edited through ActiveInput().
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console/screen.h"
#include "console/terminal.h"
#include "engine/value.h"

namespace vm::console {

class Menu;

// Thrown when the terminal went away while a key was awaited; caught only by
// the program's outermost frame, which restores the terminal and exits.
struct TerminalLost {};

// Parses a colour text: "fg/bg" optionally followed by ",fg/bg"; a leading
// comma sets only the enhanced pair. Returns false for a malformed text.
bool ParseColor(const std::string& text, std::optional<uint8_t>* standard,
                std::optional<uint8_t>* enhanced);

// Formats a value under a picture for output: "99999.99", "999999", "@D",
// "@K XXXX", "!!!!!!", ... Numbers that do not fit show as asterisks.
std::string FormatPicture(const engine::Value& v, const std::string& picture);
// Today's or any date as MM/DD/YY; an empty date as "  /  /  ".
std::string FormatDate(engine::Date d);

// The field input in progress: what a hot-key procedure, or a routine the
// input calls (a pop-up list, a browse list), may need of it. The field
// engine fills all of it; an editor run on its own fills only `working`.
struct ActiveField {
  int type = 0;  // field type code 1-8, 0 when no field input is running
  int width = 0;
  engine::Value* working = nullptr;  // the value being edited, holding what was typed so far
  std::string variable;              // the designator of the field's variable
};

// What an input does around the console's key loop (Console::NextKey).
class KeyLoopClient {
 public:
  virtual ~KeyLoopClient() = default;
  // Before each wait for a key: draw, run an idle procedure.
  virtual void BeforeWait() {}
  // Before a hot-key procedure runs: store what was typed so far.
  virtual void BeforeHotKey() {}
  // After a hot-key procedure that did not end the input: take up what it
  // changed in the value.
  virtual void AfterHotKey() {}
};

class Console {
 public:
  explicit Console(Terminal& terminal);
  ~Console();

  Terminal& terminal() { return terminal_; }
  Screen& screen() { return screen_; }
  const Screen& screen() const { return screen_; }

  // Colours.
  void SetColor(const std::string& text);  // as ParseColor; a bad text changes nothing
  uint8_t standard() const { return standard_; }
  uint8_t enhanced() const { return enhanced_; }

  // Output. Say writes in the standard colour, the cursor ends after the text
  // (kept on the screen). Every byte of the text takes a cell and shows as
  // its code page 437 character, a control byte (a BEL) too: only Bell()
  // rings. Numbers without a picture take ten columns.
  void Say(int row, int col, const engine::Value& v, const std::string& picture = "");
  void SayAttr(int row, int col, std::string_view cp437, uint8_t attr);
  void SetPos(int row, int col);
  int Row() const { return cursor_.row; }
  int Col() const { return cursor_.col; }
  void ClearEol(int row, int col);                           // in the standard colour
  void ClearRect(int top, int left, int bottom, int right);  // in the standard colour
  void ClearRectAttr(int top, int left, int bottom, int right, uint8_t attr);
  void ClearScreen();
  void ShowCursor(bool visible);
  bool CursorVisible() const { return cursor_.visible; }
  // The insert mode of the editors, shown by the cursor's shape.
  bool InsertMode() const { return cursor_.insert_shape; }
  void SetInsertMode(bool on) { cursor_.insert_shape = on; }

  // Save and restore of rectangles (characters and attributes).
  Region Save(int top, int left, int bottom, int right) const;
  Region SaveAll() const { return Save(0, 0, kRows - 1, kCols - 1); }
  void Restore(const Region& r);

  // Cells and window scroll, for the native primitives. lines > 0 scrolls up,
  // < 0 down, 0 blanks the window; uncovered rows get blanks in `attr`.
  Cell GetCell(int row, int col) const { return screen_.at(row, col); }
  void PutCell(int row, int col, Cell c) { screen_.set(row, col, c); }
  void Scroll(int top, int left, int bottom, int right, int lines, uint8_t attr);

  // Keyboard. WaitKey waits without limit; Inkey waits at most `seconds`
  // (0 polls) and returns 0 when no key came. Neither runs hot keys.
  int WaitKey();
  int Inkey(double seconds);
  // Empties the type-ahead: the keys placed in it and the keys typed ahead
  // that the terminal still holds.
  void ClearTypeahead() {
    typeahead_.clear();
    terminal_.DiscardPendingKeys();
  }
  void PushKey(int code) { typeahead_.push_back(code); }
  int LastKey() const { return last_key_; }
  void SetLastKey(int code) { last_key_ = code; }
  bool TypeaheadEmpty() const { return typeahead_.empty(); }
  // Reads one key: the type-ahead first, else the terminal (after showing
  // the screen). timeout < 0: without limit; returns 0 on timeout. Runs no
  // hot keys and leaves LastKey alone. Throws TerminalLost.
  int ReadRaw(double timeout_seconds);

  // The key loop of every wait state: reads keys without limit, runs the
  // procedure of each hot key (LastKey is that key while it runs) and
  // returns the first key that is not one, or 0 when a procedure asked to
  // end the input. The procedure may rebind keys or start a wait of its own,
  // which has its own end request; only what it asks of this wait counts.
  int NextKey(KeyLoopClient& client);

  // Hot keys.
  using HotKeyHandler = std::function<void(const std::string& proc)>;
  void SetHotKeyHandler(HotKeyHandler h) { hot_key_handler_ = std::move(h); }
  // A permanent binding lies under any temporary one of the same key:
  // ReleaseHotKey drops the temporary binding and brings the permanent one
  // back; UnbindHotKey drops both.
  void BindHotKey(int code, const std::string& proc, bool permanent = false);
  void ReleaseHotKey(int code);
  void UnbindHotKey(int code);
  const std::string* HotKey(int code) const;
  const std::string* PermanentHotKey(int code) const;

  // Field input under a picture at (row, col), shown in the enhanced colour.
  // Edits `v` in place (its type decides the kind of input: text, number,
  // date, logical) and returns the key that ended it (also LastKey()). Esc
  // leaves `v` unchanged. Pictures: X 9 A ! Y . and the functions @K, @D.
  int ReadField(int row, int col, engine::Value& v, const std::string& picture);
  // The field input in progress (one record, shared with the Program).
  ActiveField& active_field() { return active_field_; }
  // For hot-key procedures running during ReadField/MemoEdit: the value being
  // edited (the text typed so far has been stored in it), or null.
  engine::Value* ActiveInput() { return active_field_.working; }
  void EndInput() { end_input_ = true; }

  // Light-bar menu: prompts are collected with MenuPrompt and run by MenuTo,
  // which returns the chosen prompt's number (1-based), 0 for Esc. The
  // highlighted prompt shows in the enhanced colour, the others in the
  // standard colour; its message shows from column 0 of the message row
  // (row 0 = no messages), a prompt without one leaves that row blank.
  // Up/Left and Down/Right move, wrapping at both ends; Home, End; Enter,
  // PgUp, PgDn and Ctrl-W choose; a printable key chooses the first prompt
  // beginning with it (either case). MenuTo uses up the prompts. Hot keys
  // run; an end request from one does not end the menu (nor the list picker).
  void MenuPrompt(int row, int col, const std::string& text, const std::string& message = "");
  int MenuTo();
  void SetMessageRow(int row) { message_row_ = row; }
  int MessageRow() const { return message_row_; }

  // Memo editor over rows top..bottom, columns left..right. With `edit`
  // false it shows the text and runs `idle` (if given) before each key wait;
  // the idle procedure typically places Esc in the type-ahead. Returns the
  // edited text (Ctrl-W) or `text` unchanged (Esc). Lines are separated by
  // CR LF; wrapping is for display only.
  std::string MemoEdit(const std::string& text, int top, int left, int bottom, int right, bool edit,
                       const std::function<void()>& idle = {});

  // List picker: items in the window, `initial` (1-based) highlighted first;
  // returns the chosen position (1-based), 0 for Esc (and for no items).
  // Items are cut or padded to the window's width; the highlight bar is in
  // the enhanced colour. Up, Down, Home, End, PgUp, PgDn, Ctrl-PgUp and
  // Ctrl-PgDn move without wrapping, scrolling the window; Enter chooses; a
  // printable key moves to the next item beginning with it.
  int AChoice(int top, int left, int bottom, int right, const std::vector<std::string>& items,
              int initial = 1);

  // The characters field input and the memo editor take: a character the
  // filter refuses is not placed and rings the bell (the open tables' code
  // pages cannot all hold it). No filter: every character is taken.
  void SetCharFilter(std::function<bool(unsigned char)> filter) {
    char_filter_ = std::move(filter);
  }
  bool TakesChar(unsigned char c) const { return !char_filter_ || char_filter_(c); }

  // The bell and the clock.
  void Bell();
  int bells() const { return bells_; }
  double Seconds() { return terminal_.Clock(); }
  engine::Date Today();
  // Throws TerminalLost when the terminal goes away before or during the wait.
  void Sleep(double seconds) {
    Refresh();
    if (!terminal_.Sleep(seconds)) throw TerminalLost{};
  }

  // Hands the screen to the terminal now.
  void Refresh();
  // For long work that shows its progress (a counter on the screen) without
  // waiting for keys: hands the screen to the terminal when at least the
  // progress interval has passed since this last did, so that the progress
  // is seen as it happens (20 times a second by default). The clock is read
  // at every 16th call only, so a call costs next to nothing. An interval of
  // 0 turns it off.
  void ProgressRefresh();
  void set_progress_interval(double seconds) { progress_interval_ = seconds; }

 private:
  Terminal& terminal_;
  Screen screen_;
  CursorState cursor_;
  uint8_t standard_ = 0x07, enhanced_ = 0x70;
  std::deque<int> typeahead_;
  int last_key_ = 0;
  std::map<int, std::string> hot_keys_;        // in force now
  std::map<int, std::string> permanent_keys_;  // under a temporary binding
  HotKeyHandler hot_key_handler_;
  ActiveField active_field_;
  std::function<bool(unsigned char)> char_filter_;
  bool end_input_ = false;
  std::unique_ptr<Menu> menu_;  // the prompts collected for the next MenuTo
  int message_row_ = 24;
  int bells_ = 0;
  double progress_interval_ = 0.05;
  double last_progress_ = -1;  // clock reading of the last progress refresh
  unsigned progress_calls_ = 0;
};

}  // namespace vm::console

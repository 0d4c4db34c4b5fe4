// The memo editor (Console::MemoEdit) on the in-memory terminal: display
// wrapping, editing and joining lines, scrolling, Esc and Ctrl-W, hot keys,
// show-only mode and the stored form of the text.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "../common/padded.h"
#include "console/console.h"
#include "console/keys.h"
#include "console/memory_terminal.h"

namespace vm {
namespace {

using vm::testing::Padded;

// The window of the program's memo fields: rows 7-9, columns 31-60.
constexpr int kWinTop = 7, kWinLeft = 31, kWinBottom = 9, kWinRight = 60;

// A script of key presses. Texts, single codes and nested lists all convert to it, so a test can
// write {"abc", kEnter, kCtrlW} and get five codes in that order.
struct Keys {
  // Joins the parts in order. An empty pair of braces also lands here and gives a script without
  // keys.
  Keys(std::initializer_list<Keys> parts) {
    for (const Keys& p : parts) codes.insert(codes.end(), p.codes.begin(), p.codes.end());
  }
  // The cast keeps bytes from 80h up positive. As plain char they could turn negative and collide
  // with key codes, since F2 for instance is -1.
  Keys(const char* text) {  // NOLINT: keys convert from texts
    for (const char* c = text; *c; ++c) codes.push_back(static_cast<unsigned char>(*c));
  }
  Keys(int code) : codes{code} {}  // NOLINT
  std::vector<int> codes;
};

// The console is built on the terminal, so term must stay declared before con: members are
// constructed in that order and destroyed in reverse.
struct Rig {
  console::MemoryTerminal term;
  console::Console con{term};
  // A marker that tells an editor that did not return from one that returned an empty text.
  std::string result = "(not returned)";
  int idle_calls = 0;

  // Runs the editor over the window top..bottom, left..left+width-1.
  void Run(const std::string& text, const Keys& keys, int width = kWinRight - kWinLeft + 1,
           bool edit = true, std::function<void()> idle = {}, int top = kWinTop,
           int bottom = kWinBottom) {
    // The whole script is queued before the editor starts, so the outcome does not depend on how
    // fast the two threads run.
    for (int k : keys.codes) term.Push(k);
    console::ProgramThread t(term, [&] {
      // The right column is inclusive, hence the - 1: the default width of 30 gives 31 + 30 - 1 =
      // 60, a width of 10 ends at column 40.
      result = con.MemoEdit(text, top, kWinLeft, bottom, kWinLeft + width - 1, edit, idle);
    });
    t.Finish();
  }
  // Row r of the window as shown last, `width` columns.
  std::string Shown(int r, int width = kWinRight - kWinLeft + 1) const {
    return term.Shown().RowBytes(kWinTop + r).substr(kWinLeft, width);
  }
  // Reads the console's own screen instead of what the terminal was last shown. The tests use it
  // once the editor has returned; Shown serves the script that ends without a closing key.
  std::string Now(int r, int width = kWinRight - kWinLeft + 1) const {
    return con.screen().RowBytes(kWinTop + r).substr(kWinLeft, width);
  }
};

// Rows broken at the window width must leave no trace in the stored text, while real line breaks
// come back as CR LF whichever form they had. In the first case "The quick " fills its 10 columns,
// blank included, so "brown" opens the next row.
TEST(MemoEditorTest, WrapsAtTheWindowWidthForDisplayOnly) {
  struct Case {
    const char* name;
    std::string text;
    int width;
    std::vector<std::string> rows;
    std::string stored;  // after Ctrl-W with nothing typed
  };
  const Case cases[] = {
      {"after the last blank that fits",
       "The quick brown fox jumps",
       10,
       {"The quick ", "brown fox ", "jumps"},
       "The quick brown fox jumps"},
      {"a word longer than the window is cut",
       "abcdefghij",
       4,
       {"abcd", "efgh", "ij"},
       "abcdefghij"},
      {"line breaks are kept",
       "one\r\ntwo\r\nthree",
       10,
       {"one", "two", "three"},
       "one\r\ntwo\r\nthree"},
      {"a soft return is a line break", "ab\x8d\ncd", 10, {"ab", "cd", ""}, "ab\r\ncd"},
      {"a lone LF is a line break", "ab\ncd", 10, {"ab", "cd", ""}, "ab\r\ncd"},
      {"8Dh alone is a letter",
       "a\x8d"
       "b",
       10,
       {"a\x8d"
        "b",
        "", ""},
       "a\x8d"
       "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.Run(c.text, {console::key::kCtrlW}, c.width);
    // Rows are compared at full width, padded with blanks, so leftovers behind a short line would
    // show. The empty entries check that unused rows are blank.
    for (size_t r = 0; r < c.rows.size(); ++r)
      EXPECT_EQ(rig.Now(static_cast<int>(r), c.width), Padded(c.rows[r], c.width)) << r;
    EXPECT_EQ(rig.result, c.stored);
  }
}

TEST(MemoEditorTest, EditingKeys) {
  using namespace console::key;
  struct Case {
    const char* name;
    std::string text;
    // Each script ends with the key that closes the editor, Ctrl-W to keep the edit or Esc to drop
    // it; the check of LastKey relies on that.
    Keys keys;
    std::string expected;
  };
  // A line break counts as one step for the cursor. In ab, cd three Rights lead to the start of
  // cd, where X goes in; two Lefts then lead back to the end of ab for the Y. Vertical moves
  // remember the column: from column 4, Down passes the two-character line xy and is at column 4
  // again below, giving uvwx!yz.
  const Case cases[] = {
      {"typing and Enter store CR LF", "", {"abc", kEnter, "def", kCtrlW}, "abc\r\ndef"},
      {"Enter splits a line", "abcdef", {kRight, kRight, kRight, kEnter, kCtrlW}, "abc\r\ndef"},
      {"Backspace at a line start joins",
       "abc\r\ndef",
       {kDown, kHome, kBackspace, kCtrlW},
       "abcdef"},
      {"Del at a line end joins", "abc\r\ndef", {kEnd, kDel, kCtrlW}, "abcdef"},
      {"Backspace deletes the character before", "abc", {kEnd, kBackspace, kCtrlW}, "ab"},
      {"Del deletes the character under", "abc", {kDel, kCtrlW}, "bc"},
      {"insert, then overwrite after Ins", "abc", {"X", kIns, "Y", kCtrlW}, "XYbc"},
      {"Left and Right cross line ends",
       "ab\r\ncd",
       {kRight, kRight, kRight, "X", kLeft, kLeft, "Y", kCtrlW},
       "abY\r\nXcd"},
      {"Up and Down keep the column",
       "abcdef\r\nxy\r\nuvwxyz",
       {kRight, kRight, kRight, kRight, kDown, kDown, "!", kCtrlW},
       "abcdef\r\nxy\r\nuvwx!yz"},
      {"Ctrl-PgDn to the end of the text", "ab\r\ncd", {kCtrlPgDn, "!", kCtrlW}, "ab\r\ncd!"},
      {"Ctrl-Right by word", "ab cd", {kCtrlRight, "X", kCtrlW}, "ab Xcd"},
      {"Esc returns the text unchanged", "abc", {"xyz", kEnter, kEsc}, "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.Run(c.text, c.keys);
    EXPECT_EQ(rig.result, c.expected);
    EXPECT_EQ(rig.con.LastKey(), c.keys.codes.back());
  }
}

// Notes are prose: the editor starts inserting, whatever mode the fields
// were in, and hands the fields their mode back (also after Ins).
TEST(MemoEditorTest, StartsInInsertModeAndLeavesTheFieldsTheirs) {
  // Both field modes must give the same text. If the editor took over the overwrite mode of the
  // fields, the first result would be "Xade by".
  for (const bool fields_insert : {false, true}) {
    SCOPED_TRACE(fields_insert);
    Rig rig;
    rig.con.SetInsertMode(fields_insert);
    rig.Run("Made by", {"X", console::key::kCtrlW});
    EXPECT_EQ(rig.result, "XMade by");
    EXPECT_EQ(rig.con.InsertMode(), fields_insert);
    // Here Ins switches the editor to overwriting, so X replaces the M. That switch must not reach
    // the mode of the fields.
    Rig ins;
    ins.con.SetInsertMode(fields_insert);
    ins.Run("Made by", {console::key::kIns, "X", console::key::kCtrlW});
    EXPECT_EQ(ins.result, "Xade by");
    EXPECT_EQ(ins.con.InsertMode(), fields_insert);
  }
}

TEST(MemoEditorTest, TypingPastTheWidthWrapsTheWordToTheNextRow) {
  Rig rig;
  // "hello wo" fills the 8 columns; the next letter no longer fits, so the whole word moves down
  // and not just its tail.
  rig.Run("", {"hello world", console::key::kCtrlW}, 8);
  EXPECT_EQ(rig.result, "hello world");  // stored as typed, one line
  EXPECT_EQ(rig.Now(0, 8), "hello   ");
  EXPECT_EQ(rig.Now(1, 8), "world   ");
}

TEST(MemoEditorTest, LongTextScrollsToKeepTheCursorInView) {
  const std::string text = "line1\r\nline2\r\nline3\r\nline4\r\nline5";
  Rig rig;
  rig.Run(text, {console::key::kDown, console::key::kDown, console::key::kDown, console::key::kDown,
                 console::key::kEnd, "!"});
  // Blocked after typing: the window shows lines 3 to 5, the cursor on line 5.
  EXPECT_EQ(rig.Shown(0, 6), "line3 ");
  EXPECT_EQ(rig.Shown(2, 6), "line5!");
  EXPECT_EQ(rig.term.Cursor().row, kWinTop + 2);
  // The cursor stands behind the six characters of "line5!", at column 31 + 6 = 37.
  EXPECT_EQ(rig.term.Cursor().col, kWinLeft + 6);

  Rig back;
  back.Run(text, {console::key::kCtrlPgDn, console::key::kUp, console::key::kUp, console::key::kUp,
                  console::key::kUp, console::key::kHome, "#", console::key::kCtrlW});
  EXPECT_EQ(back.result, "#line1\r\nline2\r\nline3\r\nline4\r\nline5");
  EXPECT_EQ(back.Now(0, 6), "#line1");
}

TEST(MemoEditorTest, PgDnAndPgUpMoveByTheWindowHeight) {
  const std::string text = "l1\r\nl2\r\nl3\r\nl4\r\nl5\r\nl6\r\nl7";
  Rig rig;
  rig.Run(text,
          {console::key::kPgDn, console::key::kHome, "a", console::key::kPgDn, console::key::kHome,
           "b", console::key::kPgUp, console::key::kHome, "c", console::key::kCtrlW});
  // PgDn: l1 -> l4 -> l7; PgUp: back to l4.
  EXPECT_EQ(rig.result, "l1\r\nl2\r\nl3\r\ncal4\r\nl5\r\nl6\r\nbl7");
}

TEST(MemoEditorTest, F10ThroughAHotKeyThatPushesCtrlWKeepsTheEdit) {
  Rig rig;
  rig.con.BindHotKey(console::key::F(10), "CTRL_W");
  std::vector<engine::Value> seen;
  rig.con.SetHotKeyHandler([&](const std::string& proc) {
    EXPECT_EQ(proc, "CTRL_W");
    // The value is dereferenced next, so a missing input has to end the handler here.
    ASSERT_NE(rig.con.ActiveInput(), nullptr);
    // Takes a copy, because the input itself goes on changing and is gone once the editor returns.
    seen.push_back(*rig.con.ActiveInput());
    // Clear first, then push: the other way round the Ctrl-W would be thrown away too. The
    // clearing also keeps "never read" out of the text.
    rig.con.ClearTypeahead();
    rig.con.PushKey(console::key::kCtrlW);
  });
  rig.Run("old", {console::key::kCtrlPgDn, " text", console::key::F(10), "never read"});
  EXPECT_EQ(rig.result, "old text");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text(), "old text");  // the text so far, for the procedure
  // The last key is the Ctrl-W that closed the editor, not the F10 that started the procedure.
  EXPECT_EQ(rig.con.LastKey(), console::key::kCtrlW);
}

TEST(MemoEditorTest, HotKeyThatEndsTheEditReturnsWhatItLeft) {
  Rig rig;
  rig.con.BindHotKey(console::key::F(2), "SKIP");
  // The handler writes through ActiveInput and then ends the input, so the editor must take its
  // result from that value and not from its own earlier state. The typed c makes "abc", the
  // handler adds the plus sign, and no closing key is needed.
  rig.con.SetHotKeyHandler([&](const std::string&) {
    *rig.con.ActiveInput() = engine::Value(rig.con.ActiveInput()->text() + "+");
    rig.con.EndInput();
  });
  rig.Run("ab", {console::key::kCtrlPgDn, "c", console::key::F(2)});
  EXPECT_EQ(rig.result, "abc+");
  EXPECT_EQ(rig.con.ActiveInput(), nullptr);
}

TEST(MemoEditorTest, ShowOnlyWithAnIdleProcedureThatPushesEscJustShows) {
  Rig rig;
  // Works like a procedure that only wants the text displayed: the Esc it pushes ends the editor
  // at the first idle call, which is why the count below is exactly 1.
  auto nobrowse = [&] {
    ++rig.idle_calls;
    rig.con.ClearTypeahead();
    rig.con.PushKey(console::key::kEsc);
  };
  rig.Run("The quick brown fox", {}, 10, /*edit=*/false, nobrowse);
  EXPECT_EQ(rig.result, "The quick brown fox");
  EXPECT_EQ(rig.idle_calls, 1);
  EXPECT_EQ(rig.Now(0, 10), "The quick ");
  EXPECT_EQ(rig.Now(1, 10), "brown fox ");
  EXPECT_EQ(rig.Now(2, 10), "          ");
  EXPECT_EQ(rig.term.ReadCount(), 0);  // the Esc came from the type-ahead
}

TEST(MemoEditorTest, ShowOnlyScrollsButNeverChangesTheText) {
  Rig rig;
  rig.Run("l1\r\nl2\r\nl3\r\nl4",
          {"xy", console::key::kDown, console::key::kEnter, console::key::kCtrlW}, 10, false);
  EXPECT_EQ(rig.result, "l1\r\nl2\r\nl3\r\nl4");
  EXPECT_EQ(rig.Now(0, 2), "l2");
  EXPECT_EQ(rig.Now(2, 2), "l4");
}

TEST(MemoEditorTest, DrawsInTheStandardColour) {
  Rig rig;
  // The foreground goes into the low four bits of the attribute and the background above them, so
  // "15/0" becomes 0x0F.
  rig.con.SetColor("15/0");
  rig.Run("ab", {console::key::kCtrlW});
  // Covers all 3 x 30 cells, because rows and columns without text must take the colour too.
  // ASSERT stops at the first wrong cell instead of reporting up to 90.
  for (int r = kWinTop; r <= kWinBottom; ++r)
    for (int c = kWinLeft; c <= kWinRight; ++c)
      ASSERT_EQ(rig.con.GetCell(r, c).attr, 0x0F) << r << c;
  // The column just right of the window, 61, must keep its old attribute: the editor paints
  // nothing outside its bounds there.
  EXPECT_EQ(rig.con.GetCell(kWinTop, kWinRight + 1).attr, 0x07);
}

}  // namespace
}  // namespace vm

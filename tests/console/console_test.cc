// Console output, colours, save and restore, scrolling, the keyboard and the clock.
#include "console/console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/keys.h"
#include "console/memory_terminal.h"

namespace vm {
namespace {

class ConsoleTest : public testing::Test {
 protected:
  console::MemoryTerminal term;
  console::Console con{term};

  std::string Text(int row) const { return con.screen().RowText(row); }
  std::string Bytes(int row, int col, int n) const {
    return con.screen().RowBytes(row).substr(col, n);
  }
};

TEST_F(ConsoleTest, SayWritesInTheStandardColourAndMovesTheCursor) {
  con.SetColor("14/1,0/7");
  con.Say(3, 10, engine::Value(1234.5), "99999.99");
  EXPECT_EQ(Bytes(3, 10, 8), " 1234.50");
  EXPECT_EQ(con.screen().RowAttrs(3)[10], 0x1E);
  EXPECT_EQ(con.screen().RowAttrs(3)[17], 0x1E);
  EXPECT_EQ(con.screen().RowAttrs(3)[18], 0x07);
  EXPECT_EQ(con.Row(), 3);
  EXPECT_EQ(con.Col(), 18);
  con.Say(4, 0, engine::Value("plain"));
  EXPECT_EQ(con.Col(), 5);
  con.Say(5, 75, engine::Value("toolong"));  // clipped; the cursor stays on the screen
  EXPECT_EQ(Bytes(5, 75, 5), "toolo");
  EXPECT_EQ(con.Col(), console::kCols - 1);
}

// Control bytes in text (a BEL stored in a field) are drawn as characters,
// each in its cell, and never ring; the program's own bell still does.
TEST_F(ConsoleTest, ControlBytesInTextAreDrawnNotSent) {
  con.Say(2, 0, engine::Value("ab\acd\x1B[2J\x0E"));
  EXPECT_EQ(Bytes(2, 0, 10), "ab\acd\x1B[2J\x0E");
  EXPECT_EQ(con.Col(), 10);
  EXPECT_EQ(con.bells(), 0);
  EXPECT_EQ(term.bells(), 0);
  con.Bell();
  EXPECT_EQ(con.bells(), 1);
  EXPECT_EQ(term.bells(), 1);
}

TEST_F(ConsoleTest, BadColourTextChangesNothing) {
  con.SetColor("7/0,0/7");
  con.SetColor("purple");
  EXPECT_EQ(con.standard(), 0x07);
  EXPECT_EQ(con.enhanced(), 0x70);
  con.SetColor(",15/1");
  EXPECT_EQ(con.standard(), 0x07);
  EXPECT_EQ(con.enhanced(), 0x1F);
  con.SetColor("0/7");
  EXPECT_EQ(con.standard(), 0x70);
  EXPECT_EQ(con.enhanced(), 0x1F);
}

TEST_F(ConsoleTest, ClearingUsesTheStandardColour) {
  con.Say(1, 0, engine::Value(std::string(80, 'x')));
  con.SetColor("7/1");
  con.ClearEol(1, 70);
  EXPECT_EQ(Text(1), std::string(70, 'x') + std::string(10, ' '));
  EXPECT_EQ(con.screen().RowAttrs(1)[69], 0x07);
  EXPECT_EQ(con.screen().RowAttrs(1)[70], 0x17);
  con.ClearRectAttr(10, 10, 11, 12, 0x4E);
  EXPECT_EQ(con.GetCell(11, 12), (console::Cell{' ', 0x4E}));
  EXPECT_EQ(con.GetCell(11, 13), (console::Cell{' ', 0x07}));
  con.ClearScreen();
  EXPECT_EQ(con.GetCell(24, 79), (console::Cell{' ', 0x17}));
  EXPECT_EQ(con.Row(), 0);
  EXPECT_EQ(con.Col(), 0);
}

TEST_F(ConsoleTest, SaveAndRestoreKeepCharactersAndAttributes) {
  con.SayAttr(0, 0, "title", 0x70);
  con.SayAttr(12, 30, "middle", 0x1E);
  console::Region all = con.SaveAll();
  console::Region part = con.Save(12, 30, 12, 32);
  console::Screen before = con.screen();
  con.ClearRectAttr(0, 0, 24, 79, 0x4F);
  con.Restore(part);
  EXPECT_EQ(con.GetCell(12, 30), (console::Cell{'m', 0x1E}));
  EXPECT_EQ(con.GetCell(12, 33), (console::Cell{' ', 0x4F}));
  con.Restore(all);
  EXPECT_EQ(con.screen(), before);
}

// Scroll: rows of a window written with their row number, scrolled, then read back.
TEST_F(ConsoleTest, ScrollUpDownAndBlank) {
  struct Case {
    int lines;
    std::vector<std::string> rows;  // window rows 2-6 afterwards, columns 5-7
  } cases[] = {
      {1, {"333", "444", "555", "666", "   "}},  {2, {"444", "555", "666", "   ", "   "}},
      {-1, {"   ", "222", "333", "444", "555"}}, {-3, {"   ", "   ", "   ", "222", "333"}},
      {0, {"   ", "   ", "   ", "   ", "   "}},  {5, {"   ", "   ", "   ", "   ", "   "}},
      {-9, {"   ", "   ", "   ", "   ", "   "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "lines " << c.lines);
    con.ClearScreen();
    for (int r = 0; r < console::kRows; ++r)
      con.SayAttr(r, 0, std::string(10, static_cast<char>('0' + r % 10)), 0x07);
    con.Scroll(2, 5, 6, 7, c.lines, 0x1F);
    for (int r = 2; r <= 6; ++r) {
      EXPECT_EQ(Bytes(r, 5, 3), c.rows[r - 2]) << "row " << r;
      // Outside the window nothing moves.
      EXPECT_EQ(Bytes(r, 4, 1), std::string(1, static_cast<char>('0' + r)));
      EXPECT_EQ(Bytes(r, 8, 1), std::string(1, static_cast<char>('0' + r)));
    }
    EXPECT_EQ(Bytes(1, 5, 3), "111");
    EXPECT_EQ(Bytes(7, 5, 3), "777");
  }
  // Uncovered rows take the fill attribute, moved rows keep theirs.
  con.ClearScreen();
  con.SayAttr(3, 0, "abc", 0x4E);
  con.Scroll(2, 0, 4, 2, 1, 0x1F);
  EXPECT_EQ(con.GetCell(2, 0), (console::Cell{'a', 0x4E}));
  EXPECT_EQ(con.GetCell(4, 0), (console::Cell{' ', 0x1F}));
  // A window reaching past the screen is clipped to it.
  con.Scroll(20, 70, 40, 100, 1, 0x1F);
  EXPECT_EQ(con.GetCell(24, 79), (console::Cell{' ', 0x1F}));
}

TEST_F(ConsoleTest, TypeaheadComesBeforeTheTerminal) {
  term.Push('t');
  con.PushKey('a');
  con.PushKey('b');
  EXPECT_EQ(con.WaitKey(), 'a');
  EXPECT_EQ(con.Inkey(0), 'b');
  EXPECT_EQ(con.LastKey(), 'b');
  EXPECT_EQ(term.ReadCount(), 0);  // the terminal was not asked yet
  EXPECT_EQ(con.WaitKey(), 't');
  EXPECT_EQ(term.ReadCount(), 1);
  con.PushKey('x');
  con.ClearTypeahead();
  EXPECT_EQ(con.Inkey(0), 0);
  EXPECT_EQ(con.LastKey(), 't');  // a wait that timed out leaves the last key
}

TEST_F(ConsoleTest, InkeyWaitsOnTheVirtualClock) {
  term.SetTime(3600);
  EXPECT_EQ(con.Inkey(0), 0);
  EXPECT_DOUBLE_EQ(con.Seconds(), 3600);  // a poll takes no time
  EXPECT_EQ(con.Inkey(2.5), 0);
  EXPECT_DOUBLE_EQ(con.Seconds(), 3602.5);
  term.Push(console::key::kF1);
  EXPECT_EQ(con.Inkey(10), console::key::kF1);
  EXPECT_DOUBLE_EQ(con.Seconds(), 3602.5);  // the key was there: no wait
  con.Sleep(3);
  EXPECT_DOUBLE_EQ(con.Seconds(), 3605.5);
}

TEST_F(ConsoleTest, ReadingShowsTheScreenFirst) {
  con.Say(0, 0, engine::Value("before the wait"));
  con.SetPos(7, 9);
  con.ShowCursor(true);
  EXPECT_EQ(term.ShowCount(), 0);
  con.Inkey(0);
  EXPECT_EQ(term.Row(0).substr(0, 15), "before the wait");
  EXPECT_EQ(term.Cursor().row, 7);
  EXPECT_EQ(term.Cursor().col, 9);
  EXPECT_TRUE(term.Cursor().visible);
}

TEST_F(ConsoleTest, TodayAndTheClockComeFromTheTerminal) {
  term.SetToday({2024, 12, 31});
  term.SetTime(86399);
  EXPECT_EQ(con.Today(), engine::Date::From(2024, 12, 31));
  con.Sleep(2);
  EXPECT_EQ(con.Today(), engine::Date::From(2025, 1, 1));
  EXPECT_DOUBLE_EQ(con.Seconds(), 1);
}

TEST_F(ConsoleTest, AClosedTerminalThrowsTerminalLost) {
  term.Close();
  EXPECT_THROW(con.WaitKey(), console::TerminalLost);
  EXPECT_THROW(con.Inkey(1), console::TerminalLost);
  con.PushKey('k');
  EXPECT_EQ(con.WaitKey(), 'k');  // the type-ahead is still there
}

// A wait that shows a message for its seconds ends at once, without time
// passing, when the terminal has gone away.
TEST_F(ConsoleTest, ASleepOnAClosedTerminalEndsAtOnce) {
  term.SetTime(3600);
  term.Close();
  EXPECT_THROW(con.Sleep(3), console::TerminalLost);
  EXPECT_DOUBLE_EQ(con.Seconds(), 3600);
}

// Emptying the type-ahead also drops what was typed and not read yet; a key
// typed afterwards is read.
TEST_F(ConsoleTest, ClearTypeaheadDropsTheKeysTypedAhead) {
  term.PushText("ab");
  con.PushKey('c');
  term.PushWhenWaiting('d');
  con.ClearTypeahead();
  EXPECT_EQ(term.DiscardCount(), 1);
  EXPECT_EQ(con.WaitKey(), 'd');
  EXPECT_EQ(term.Pending(), 0);
}

// The key loop of every wait state: the client's hooks around each wait and
// each hot key, LastKey while a procedure runs, and end requests that count
// only for the wait they were made in (a menu opened by a hot key ends on its
// own keys, and an end request made inside it does not end the outer input).
TEST_F(ConsoleTest, TheKeyLoopRunsHotKeysAndEndRequests) {
  struct Recorder : console::KeyLoopClient {
    std::vector<std::string> log;
    void BeforeWait() override { log.push_back("wait"); }
    void BeforeHotKey() override { log.push_back("store"); }
    void AfterHotKey() override { log.push_back("reload"); }
  } client;
  std::vector<int> last_keys;
  con.SetHotKeyHandler([&](const std::string& proc) {
    last_keys.push_back(con.LastKey());
    if (proc == "NOTE") return;
    if (proc == "END") con.EndInput();
    if (proc == "MENU") {
      con.MenuPrompt(1, 1, "One");
      EXPECT_EQ(con.MenuTo(), 1);  // F4 inside ends nothing; Enter chooses
    }
  });
  con.BindHotKey(console::key::F(3), "NOTE");
  con.BindHotKey(console::key::F(4), "END");
  con.BindHotKey(console::key::F(5), "MENU");

  for (int k : {console::key::F(3), int{'x'}}) term.Push(k);
  EXPECT_EQ(con.NextKey(client), 'x');
  EXPECT_EQ(client.log, (std::vector<std::string>{"wait", "store", "reload", "wait"}));

  client.log.clear();
  for (int k : {console::key::F(5), console::key::F(4), console::key::kEnter, int{'y'}})
    term.Push(k);
  EXPECT_EQ(con.NextKey(client), 'y');
  EXPECT_EQ(last_keys,
            (std::vector<int>{console::key::F(3), console::key::F(5), console::key::F(4)}));

  term.Push(console::key::F(4));
  EXPECT_EQ(con.NextKey(client), 0);  // ended by the procedure
  EXPECT_EQ(con.LastKey(), console::key::F(4));
}

}  // namespace
}  // namespace vm

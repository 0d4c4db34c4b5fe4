// The light-bar menu and the list picker.
#include <gtest/gtest.h>

#include "console/console.h"
#include "console/keys.h"
#include "console/memory_terminal.h"

namespace vm {
namespace {

// The main menu's layout: seven prompts in two columns, some with messages.
class MenuTest : public testing::Test {
 protected:
  // Must stay above con, which is built on it and has to be destroyed before it.
  console::MemoryTerminal term;
  console::Console con{term};
  // The bound names the handler was called with, in order, so a test can tell whether a key ran
  // its procedure or reached the menu.
  std::vector<std::string> procs_called;

  void SetUp() override {
    // The standard pair 7/0 gives attribute 0x07 and the enhanced pair 0/7 gives 0x70, the two
    // values the highlight checks look for.
    con.SetColor("7/0,0/7");
    // Stands in for running a procedure: it notes the name and then acts on the console from
    // inside the key wait, as a bound procedure could.
    con.SetHotKeyHandler([this](const std::string& proc) {
      procs_called.push_back(proc);
      if (proc == "CTRL_W") {
        // Keys still queued are dropped first, so the Ctrl-W pushed next is the key the menu reads
        // next.
        con.ClearTypeahead();
        con.PushKey(console::key::kCtrlW);
      } else if (proc == "SKIP_KEY") {
        con.EndInput();
      }
    });
  }

  // A prompt's number is its place in this order, not its place on the screen: E, at the top of
  // the second column, is 5 and the x prompt is 7.
  void DefinePrompts() {
    con.MenuPrompt(6, 8, "A - Maintain Supplier Details", Message("Suppliers"));
    con.MenuPrompt(8, 8, "B - Maintain Stock Details", Message("Stock Lines"));
    con.MenuPrompt(10, 8, "C - Post Orders");
    con.MenuPrompt(12, 8, "D - Record Deliveries");
    con.MenuPrompt(6, 41, "E - Stock Report", Message("List stock items"));
    con.MenuPrompt(8, 41, "F - Period End Routine", Message("Clear down turnovers"));
    con.MenuPrompt(10, 41, "x - Exit Stock Control System");
  }
  // Centres the text in 79 columns, an odd space going to the right: "Suppliers" has 9 letters, so
  // (79 - 9) / 2 = 35 spaces go before it and 35 after. The text must not be longer than 79,
  // because the subtraction is unsigned. The tests also use it to build the row they expect.
  static std::string Message(const std::string& text) {
    std::string m(static_cast<size_t>((79 - text.size()) / 2), ' ');
    m += text;
    m.resize(79, ' ');
    return m;
  }
  // Defines the prompts anew on every call, since MenuTo uses them up. The keys are queued before
  // the menu starts, so it runs on the test's own thread; they must include one that ends the
  // menu, or MenuTo is left waiting for more.
  int RunMenu(std::initializer_list<int> keys) {
    DefinePrompts();
    for (int k : keys) con.PushKey(k);
    return con.MenuTo();
  }
};

// Arrows move the bar and wrap at both ends, while a letter chooses its prompt at once, without
// Enter and in either case. For example End goes to 7, Up to 6, and Ctrl-W then chooses 6.
TEST_F(MenuTest, Keys) {
  using namespace console::key;
  struct Case {
    const char* name;
    std::initializer_list<int> keys;
    // The prompt's number counted from 1, or 0 when Esc leaves the menu.
    int chosen;
    // The key that ended the menu, by which a caller can tell PgUp or Ctrl-W from Enter.
    int last_key;
  } cases[] = {
      {"enter on the first", {kEnter}, 1, kEnter},
      {"down", {kDown, kEnter}, 2, kEnter},
      {"right", {kRight, kRight, kEnter}, 3, kEnter},
      {"up wraps to the last", {kUp, kEnter}, 7, kEnter},
      {"left wraps to the last", {kLeft, kEnter}, 7, kEnter},
      {"down wraps to the first", {kEnd, kDown, kEnter}, 1, kEnter},
      {"home", {kDown, kDown, kHome, kEnter}, 1, kEnter},
      {"end", {kEnd, kEnter}, 7, kEnter},
      {"pgup chooses", {kDown, kPgUp}, 2, kPgUp},
      {"pgdn chooses", {kDown, kDown, kPgDn}, 3, kPgDn},
      {"ctrl-w chooses", {kEnd, kUp, kCtrlW}, 6, kCtrlW},
      {"letter", {'e'}, 5, 'e'},
      {"capital letter", {'C'}, 3, 'C'},
      {"letter of a lower-case prompt", {'X'}, 7, 'X'},
      {"lower case of it", {'x'}, 7, 'x'},
      {"letter without a prompt is ignored", {'z', '1', kDown, kEnter}, 2, kEnter},
      {"unbound function key is ignored", {F(5), kDown, kEnter}, 2, kEnter},
      {"esc", {kDown, kEsc}, 0, kEsc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunMenu(c.keys), c.chosen);
    EXPECT_EQ(con.LastKey(), c.last_key);
    // Keys a failed case left unread would otherwise drive the next one.
    con.ClearTypeahead();
  }
}

TEST_F(MenuTest, HotKeysRunAndTheMenuGoesOn) {
  con.BindHotKey(console::key::F(10), "CTRL_W");
  con.BindHotKey(console::key::F(2), "SKIP_KEY");
  // F10 pushes Ctrl-W, which chooses the highlighted prompt.
  EXPECT_EQ(RunMenu({console::key::kDown, console::key::kDown, console::key::F(10)}), 3);
  // The last key is the Ctrl-W pushed by the handler, not the F10 that was typed.
  EXPECT_EQ(con.LastKey(), console::key::kCtrlW);
  EXPECT_EQ(procs_called, std::vector<std::string>{"CTRL_W"});
  // A procedure that ends input does not end a menu.
  procs_called.clear();
  EXPECT_EQ(RunMenu({console::key::F(2), console::key::kDown, console::key::kEnter}), 2);
  EXPECT_EQ(procs_called, std::vector<std::string>{"SKIP_KEY"});
  // Unbound, the key is an ordinary key again.
  procs_called.clear();
  con.UnbindHotKey(console::key::F(10));
  // An unbound key gives a null pointer, which is why the F2 entry is asserted before it is
  // dereferenced.
  EXPECT_EQ(con.HotKey(console::key::F(10)), nullptr);
  ASSERT_NE(con.HotKey(console::key::F(2)), nullptr);
  EXPECT_EQ(*con.HotKey(console::key::F(2)), "SKIP_KEY");
  EXPECT_EQ(RunMenu({console::key::F(10), console::key::kEnter}), 1);
  EXPECT_TRUE(procs_called.empty());
}

TEST_F(MenuTest, ThePromptsAreUsedOnce) {
  EXPECT_EQ(RunMenu({console::key::kEnter}), 1);
  // No key is queued here, so the 0 must come back without a wait.
  EXPECT_EQ(con.MenuTo(), 0);  // nothing defined since
}

// Watches the menu as the operator sees it, one key at a time.
TEST_F(MenuTest, HighlightAndMessageRowFollowTheBar) {
  // Done before the thread starts, so that the test and the program do not use con at the same
  // time.
  DefinePrompts();
  int result = -1;
  // The program thread writes result, so the test reads it only after Finish.
  console::ProgramThread program(term, [&] { result = con.MenuTo(); });
  // Reads the terminal, not con.screen(), because con is in use by the program thread.
  auto attr_at = [&](int row, int col) { return term.Attrs(row)[col]; };
  auto message = [&] { return term.Row(24); };

  ASSERT_TRUE(term.WaitIdle());
  EXPECT_EQ(term.Row(6).substr(8, 29), "A - Maintain Supplier Details");
  EXPECT_EQ(attr_at(6, 8), 0x70);
  // The prompt has 29 characters from column 8, so column 36 is the last one under the bar.
  EXPECT_EQ(attr_at(6, 36), 0x70);
  EXPECT_EQ(attr_at(8, 8), 0x07);
  EXPECT_EQ(attr_at(10, 41), 0x07);
  // The message fills 79 columns and the row has 80, hence the extra space.
  EXPECT_EQ(message(), Message("Suppliers") + " ");
  EXPECT_EQ(term.Cursor().row, 6);
  EXPECT_EQ(term.Cursor().col, 8);

  term.Push(console::key::kDown);
  ASSERT_TRUE(term.WaitIdle());
  // The prompt the bar has left must go back to the standard attribute, or two would look chosen.
  EXPECT_EQ(attr_at(6, 8), 0x07);
  EXPECT_EQ(attr_at(8, 8), 0x70);
  EXPECT_EQ(message(), Message("Stock Lines") + " ");

  term.Push(console::key::kDown);  // a prompt without a message clears the row
  ASSERT_TRUE(term.WaitIdle());
  EXPECT_EQ(attr_at(10, 8), 0x70);
  EXPECT_EQ(message(), std::string(80, ' '));

  term.Push(console::key::kEnter);
  program.Finish();
  EXPECT_EQ(result, 3);
}

TEST_F(MenuTest, MessageRowZeroLeavesTheScreenAlone) {
  // Written in 0x70 so that a repaint of the row in the standard colour would show as well as a
  // change of its text.
  con.SayAttr(24, 0, "an error stays", 0x70);
  con.SetMessageRow(0);
  EXPECT_EQ(RunMenu({console::key::kDown, console::key::kEnter}), 2);
  EXPECT_EQ(con.screen().RowText(24).substr(0, 14), "an error stays");
  EXPECT_EQ(con.screen().RowAttrs(24)[0], 0x70);
  // Another message row.
  con.SetMessageRow(23);
  EXPECT_EQ(RunMenu({console::key::kEnter}), 1);
  EXPECT_EQ(con.screen().RowText(23).substr(0, 79), Message("Suppliers"));
}

class AChoiceTest : public testing::Test {
 protected:
  console::MemoryTerminal term;
  console::Console con{term};
  // Ten items for a window of four rows, so the list has to scroll. Cherry (3) and Cress (8) share
  // a first letter for the repeated letter search.
  const std::vector<std::string> items = {"Apple", "Banana", "Cherry", "Damson", "Elder",
                                          "Fig",   "Grape",  "Cress",  "Ivy",    "Juniper"};
  void SetUp() override { con.SetColor("7/0,15/1"); }
  // Queues the keys and runs the picker in rows 5 to 8 and columns 10 to 17, both ends included.
  // As with the menu, the keys must include one that ends it.
  int Run(std::initializer_list<int> keys, int initial = 1) {
    for (int k : keys) con.PushKey(k);
    return con.AChoice(5, 10, 8, 17, items, initial);  // four rows, eight columns
  }
  // The substring counts bytes, which matches columns as long as the row holds plain ASCII.
  std::string WindowRow(int r) const { return con.screen().RowText(5 + r).substr(10, 8); }
};

// Unlike in the menu, the bar stops at both ends and a letter only moves it. PgDn goes on by the
// four rows of the window: 1, 5, 9, then 10, the last item. A repeated c goes from 1 to 3, then 8,
// then round to 3.
TEST_F(AChoiceTest, Keys) {
  using namespace console::key;
  struct Case {
    const char* name;
    std::initializer_list<int> keys;
    // Counted from 1 and brought into range by the picker: 99 starts on item 10 and -4 on item 1.
    int initial;
    int chosen;
  } cases[] = {
      {"enter", {kEnter}, 1, 1},
      {"initial", {kEnter}, 3, 3},
      {"initial beyond the end", {kEnter}, 99, 10},
      {"initial before the start", {kEnter}, -4, 1},
      {"down", {kDown, kDown, kDown, kDown, kDown, kEnter}, 1, 6},
      {"up stops at the first", {kUp, kEnter}, 1, 1},
      {"down stops at the last", {kDown, kEnter}, 10, 10},
      {"end", {kEnd, kEnter}, 1, 10},
      {"home", {kHome, kEnter}, 7, 1},
      {"pgdn", {kPgDn, kEnter}, 1, 5},
      {"pgdn to the end", {kPgDn, kPgDn, kPgDn, kEnter}, 1, 10},
      {"pgup", {kPgUp, kEnter}, 10, 6},
      {"ctrl-pgdn", {kCtrlPgDn, kEnter}, 1, 10},
      {"ctrl-pgup", {kCtrlPgUp, kEnter}, 8, 1},
      {"letter moves to the next item with it", {'c', kEnter}, 1, 3},
      {"again to the one after", {'c', 'c', kEnter}, 1, 8},
      {"and round the end", {'C', 'c', 'c', kEnter}, 1, 3},
      {"letter of no item", {'z', kEnter}, 2, 2},
      {"esc", {kDown, kEsc}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(c.keys, c.initial), c.chosen);
    con.ClearTypeahead();
  }
}

TEST_F(AChoiceTest, ScrollsAndHighlightsInTheEnhancedColour) {
  EXPECT_EQ(Run({console::key::kDown, console::key::kDown, console::key::kDown, console::key::kDown,
                 console::key::kEnter}),
            5);
  // The window shows items 2-5, the fifth highlighted on the last row.
  EXPECT_EQ(WindowRow(0), "Banana  ");
  EXPECT_EQ(WindowRow(3), "Elder   ");
  // 15 on 1 is 1 * 16 + 15 = 0x1F; the window's last row is screen row 5 + 3 = 8.
  EXPECT_EQ(con.screen().RowAttrs(8)[10], 0x1F);
  EXPECT_EQ(con.screen().RowAttrs(8)[17], 0x1F);  // the bar spans the window
  EXPECT_EQ(con.screen().RowAttrs(7)[10], 0x07);
  EXPECT_EQ(con.screen().RowAttrs(8)[18], 0x07);  // nothing beyond it
  EXPECT_EQ(con.LastKey(), console::key::kEnter);

  EXPECT_EQ(Run({console::key::kEnd, console::key::kEnter}), 10);
  // At the end the window stays full and shows items 7 to 10.
  EXPECT_EQ(WindowRow(0), "Grape   ");
  EXPECT_EQ(WindowRow(3), "Juniper ");
  EXPECT_EQ(Run({console::key::kHome, console::key::kEnter}, 10), 1);
  EXPECT_EQ(WindowRow(0), "Apple   ");
}

TEST_F(AChoiceTest, ShortListsLongItemsAndNoItems) {
  std::vector<std::string> two = {"Hardware", "Software-and-more"};
  con.PushKey(console::key::kDown);
  con.PushKey(console::key::kEnter);
  EXPECT_EQ(con.AChoice(5, 10, 8, 17, two, 1), 2);
  EXPECT_EQ(WindowRow(0), "Hardware");
  EXPECT_EQ(WindowRow(1), "Software");  // cut to the window
  EXPECT_EQ(WindowRow(2), "        ");
  // An empty list gives 0, the same result as Esc, with no key queued for it.
  EXPECT_EQ(con.AChoice(5, 10, 8, 17, {}, 1), 0);
}

}  // namespace
}  // namespace vm

/*
 * Drives the message rows, option bar, pop-up list and type-ahead clearing of the forms library
 * through an in-memory terminal, with waits measured on that terminal's clock. A test either
 * queues its keys before the routine runs, or starts the routine on a program thread, waits until
 * it is idle, looks at what is shown and then pushes the key that ends it. Requests and results
 * travel through the shared settings in p().s, so they are set before the call and read after the
 * thread has finished. Loops that start a thread for each case call Reset first.
 */
#include "forms/skeleton.h"

#include <functional>

#include "forms/primitives.h"
#include "forms_fixture.h"
#include "program/helpers.h"

namespace vm {
namespace {

using testing::FormsTest;

// The fixture's colours as attribute bytes: the foreground is the low digit and the background the
// high one, so 0/7 is 70h and 7/0 is 07h.
constexpr uint8_t kInverse = 0x70, kNormal = 0x07;

// Adds clock access and shortcuts for showing messages to the forms fixture. MSG_LINE1 goes to row
// 23 and MSG_LINE2 to row 24; the shortcuts set both on each call, so that no text is left from an
// earlier step.
class SkeletonTest : public FormsTest {
 protected:
  // Seconds since midnight, so 86399 is the last second of the day.
  void SetTime(double t) { term().SetTime(t); }
  double Now() { return term().Clock(); }
  // Reads the console's own screen, which can be ahead of what the terminal has been given. Tests
  // that care about what the operator sees read term().Row instead.
  std::string Trimmed(int row) const { return engine::TrimRightCopy(RowText(row)); }
  // A text as it stands centred on a message row.
  static std::string Centred(const std::string& s) {
    // Leading blanks are kept, so a comparison with this also checks the column where the text
    // starts.
    return engine::TrimRightCopy(program::CENTRE(s, 80));
  }
  void Error(const std::string& line1, const std::string& line2 = "") {
    p().s.MSG_LINE1 = line1;
    p().s.MSG_LINE2 = line2;
    forms::PRT_ERR(p());
  }
  void Help(const std::string& line1, const std::string& line2 = "") {
    p().s.MSG_LINE1 = line1;
    p().s.MSG_LINE2 = line2;
    forms::PRT_HELP(p());
  }
};

// ---------------------------------------------------------------- options

TEST(SplitOptionsTest, SplitsAtBackslashesAndRaisesFirstLetters) {
  EXPECT_EQ(forms::SplitOptions("yes\\no"), (std::vector<std::string>{"Yes", "No"}));
  EXPECT_EQ(forms::SplitOptions("Continue"), (std::vector<std::string>{"Continue"}));
  // Two backslashes in a row give an empty option that keeps its place; the positions of later
  // options do not shift.
  EXPECT_EQ(forms::SplitOptions("a\\\\c"), (std::vector<std::string>{"A", "", "C"}));
  // The x ends the hex escape. A letter from a to f in its place would be read as another digit.
  EXPECT_EQ(forms::SplitOptions("\x84x"), (std::vector<std::string>{"\x8Ex"}));  // ä -> Ä
}

// ---------------------------------------------------------------- PRT_ERR / PRT_HELP

TEST_F(SkeletonTest, ErrorIsCentredInInverseWithBell) {
  Error("", "Bad value");
  EXPECT_EQ(Trimmed(24), Centred("Bad value"));
  // The message colours the full 80 cells of the row, not only those under the text.
  EXPECT_EQ(con().screen().RowAttrs(24), std::vector<uint8_t>(80, kInverse));
  // An error on row 24 alone leaves 2 here; the one on both rows below leaves 3.
  EXPECT_EQ(p().s.WARNING, 2);
  EXPECT_EQ(p().s.WARN_TIMER, Now());
  EXPECT_EQ(term().bells(), 1);
  EXPECT_TRUE(p().s.MSG_LINE2.empty());
  EXPECT_EQ(con().standard(), program::SCN_CLR(p().s.c_screen));  // the colour goes back

  Error("First", "Second");
  EXPECT_EQ(p().s.WARNING, 3);
  EXPECT_EQ(Trimmed(23), Centred("First"));
  // Two lines shown by one call ring once, so the count goes from 1 to 2.
  EXPECT_EQ(term().bells(), 2);
}

// Checks which messages owe a wait. An error that rings must stand for STD_DELAY, 3 seconds here,
// before something else is written on its row. Help and quiet errors owe nothing, and a message
// for the other row goes up at once.
TEST_F(SkeletonTest, MessageTiming) {
  struct Step {
    enum Kind { kError, kHelp } kind;
    int row;  // 1 or 2
    // False asks for a quiet error, which also takes away the wait it would have owed.
    bool bell = true;
    double waited;  // seconds the call stood still
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int bells;
  };
  // The third case shows that the wait belongs to a row: the error on row 24 goes up at once
  // beside the one on row 23, and the help that follows on row 24 then waits 3 seconds for it.
  const Case cases[] = {
      {"second error on the same row waits 3 s",
       {{Step::kError, 2, true, 0}, {Step::kError, 2, true, 3}},
       2},
      {"help after an error on the same row waits",
       {{Step::kError, 1, true, 0}, {Step::kHelp, 1, true, 3}},
       1},
      {"a message on the other row does not wait",
       {{Step::kError, 1, true, 0}, {Step::kError, 2, true, 0}, {Step::kHelp, 2, true, 3}},
       2},
      {"help owes no wait", {{Step::kHelp, 2, true, 0}, {Step::kError, 2, true, 0}}, 1},
      {"a quiet error owes no wait and the next one rings",
       {{Step::kError, 2, false, 0}, {Step::kError, 2, true, 0}, {Step::kError, 2, true, 3}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is not rebuilt between cases, so a warning left by the last step would make the
    // first step of the next case wait.
    p().s.WARNING = 0;
    p().s.WARN_TIMER = 0;
    SetTime(1000);
    // The terminal's bell count runs on across the cases, so only the difference belongs to this
    // one.
    const int bells_before = term().bells();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& st = c.steps[i];
      SCOPED_TRACE(::testing::Message() << "step " << i);
      // Set again for each step because PRT_ERR turns the request back on after use.
      p().s.BELL_REQ = st.bell;
      double before = Now();
      std::string l1 = st.row == 1 ? "message" : "", l2 = st.row == 2 ? "message" : "";
      if (st.kind == Step::kError) {
        Error(l1, l2);
      } else {
        Help(l1, l2);
      }
      EXPECT_DOUBLE_EQ(Now() - before, st.waited);
      EXPECT_TRUE(p().s.BELL_REQ);  // one-shot
    }
    EXPECT_EQ(term().bells() - bells_before, c.bells);
  }
}

TEST_F(SkeletonTest, ErrorStandsItsDelayFromWhenItWasShown) {
  SetTime(500);
  Error("", "one");
  term().Advance(2);  // the operator took 2 seconds
  double before = Now();
  Error("", "two");
  // The delay is counted from 500, when the first error went up, so at 502 only the second up to
  // 503 is left. Time the operator has already spent is not charged twice.
  EXPECT_DOUBLE_EQ(Now() - before, 1);
  EXPECT_EQ(Trimmed(24), Centred("two"));
}

// A message is on the terminal when the routine that shows it returns, also
// one that neither rings nor waits: work that follows it may take long.
TEST_F(SkeletonTest, MessagesAreOnTheTerminalWhenTheyAreShown) {
  struct Case {
    const char* name;
    std::function<void(program::Program&)> show;
  };
  const Case cases[] = {
      {"help", forms::PRT_HELP},
      {"quiet error",
       [](program::Program& prog) {
         prog.s.BELL_REQ = false;
         forms::PRT_ERR(prog);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The text differs from case to case, so the row left by the first cannot pass for the second.
    const std::string text = std::string("Working on it: ") + c.name;
    p().s.MSG_LINE2 = text;
    c.show(p());
    // Read from the terminal and not from the console's screen: text that was only written into
    // the screen buffer would not satisfy this.
    EXPECT_EQ(engine::TrimRightCopy(term().Row(24)), Centred(text));
  }
}

TEST_F(SkeletonTest, WipeCleanShowsThenClearsAfterTheDelay) {
  // WIPE_CLEAN has to hold the message for its delay in both cases; a quiet error would otherwise
  // owe no wait and be gone before it was read.
  for (bool bell : {true, false}) {
    SCOPED_TRACE(bell ? "with bell" : "quiet");
    SetTime(2000);
    p().s.WARNING = 0;
    p().s.WARN_TIMER = 0;
    const int bells = term().bells();
    const int shows = term().ShowCount();
    p().s.BELL_REQ = bell;
    p().s.WIPE_CLEAN = true;
    Error("Saved", "Record written");
    EXPECT_DOUBLE_EQ(Now(), 2003);  // stood its 3 seconds even without the bell
    EXPECT_GT(term().ShowCount(), shows);
    // The terminal still holds the text while the console's screen, checked next, is already
    // blank. The clearing has not yet been sent to the terminal when the call returns.
    EXPECT_EQ(engine::TrimRight(term().Row(24)),
              Centred("Record written"));  // shown during the wait
    EXPECT_EQ(Trimmed(23), "");
    EXPECT_EQ(Trimmed(24), "");
    // Warning and timer are both taken back, because the delay has been served; otherwise the next
    // error would wait a second time.
    EXPECT_EQ(p().s.WARNING, 0);
    EXPECT_EQ(p().s.WARN_TIMER, 0);
    EXPECT_FALSE(p().s.WIPE_CLEAN);
    EXPECT_TRUE(p().s.BELL_REQ);
    EXPECT_EQ(term().bells() - bells, bell ? 1 : 0);
    // Nothing owed afterwards.
    double before = Now();
    Error("", "next");
    EXPECT_DOUBLE_EQ(Now(), before);
  }
}

TEST_F(SkeletonTest, DelayEndsAtMidnight) {
  SetTime(86399);  // 23:59:59
  // Shown one second before midnight, this error would stand until two seconds past it. The clock
  // starts again at 0 there, so the wait is cut off after one second.
  Error("", "late");
  engine::Date day = term().Today();
  forms::DELAY(p());
  EXPECT_LT(Now(), 1.0);  // midnight, not 00:00:02
  EXPECT_NE(term().Today().day(), day.day());
  // And a timer left from before midnight owes nothing.
  p().s.WARN_TIMER = 86399;
  // The timer is now far ahead of the clock, which happens when the day has changed. The elapsed
  // time would come out negative, and waiting on it could take nearly a day.
  double before = Now();
  forms::DELAY(p());
  EXPECT_DOUBLE_EQ(Now(), before);
}

TEST_F(SkeletonTest, HelpIsCentredInTheCurrentColourAndEmptyTextsLeaveRows) {
  con().Say(23, 0, "old row 23");
  con().SetColor("2/1");
  Help("", "Enter the code");
  // An empty MSG_LINE1 means leave the row alone, not blank it.
  EXPECT_EQ(Trimmed(23), "old row 23");
  EXPECT_EQ(Trimmed(24), Centred("Enter the code"));
  // 2/1 is foreground 2 on background 1, hence 12h. Column 0 lies left of the centred text, so
  // this also shows that the row is coloured beyond the message.
  EXPECT_EQ(Attr(24, 0), 0x12);
  EXPECT_EQ(term().bells(), 0);
  EXPECT_TRUE(p().s.MSG_LINE2.empty());
}

// ---------------------------------------------------------------- ASK

TEST(OptionColumnsTest, WorkedLayouts) {
  struct Case {
    const char* qt_text;
    std::vector<int> columns;
  };
  // Options stand two blanks apart, while the starting column is that of a centred line with three
  // per gap. For Yes, No and Re-enter: 13 letters + 2 * 3 = 19, and (80 - 19) / 2 gives 30. Then
  // 30 + 3 + 2 = 35 and 35 + 2 + 2 = 39.
  const Case cases[] = {
      {"Amend Record\\Delete Record\\Next Record\\Previous Record\\Re-enter", {4, 18, 33, 46, 63}},
      {"Yes\\No", {36, 41}},
      {"Yes\\No\\Re-enter", {30, 35, 39}},
      {"Insert Record\\Re-enter", {28, 43}},
      {"Continue", {36}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.qt_text);
    EXPECT_EQ(forms::OptionColumns(forms::SplitOptions(c.qt_text)), c.columns);
  }
}

TEST_F(SkeletonTest, OptionBarStandsOnRow23AtTheWorkedColumns) {
  struct Case {
    const char* qt_text;
    std::vector<int> columns;
  };
  // The same layouts as above, now read from the screen. The first text starts with a small letter
  // to show that the bar displays the raised one.
  const Case cases[] = {
      {"amend Record\\Delete Record\\Next Record\\Previous Record\\Re-enter", {4, 18, 33, 46, 63}},
      {"Yes\\No", {36, 41}},
      {"Yes\\No\\Re-enter", {30, 35, 39}},
      {"Insert Record\\Re-enter", {28, 43}},
      {"Continue", {36}},
  };
  for (const Case& c : cases) {
    Reset();
    SCOPED_TRACE(c.qt_text);
    p().s.QT_TEXT = c.qt_text;
    std::vector<std::string> options = forms::SplitOptions(c.qt_text);
    console::ProgramThread t(term(), [&] { forms::ASK(p()); });
    // Returns once ASK is waiting for a key, so the bar is complete and still standing when it is
    // read.
    ASSERT_TRUE(term().WaitIdle());
    // Converted to CP437 so that a byte position is a screen column.
    std::string row = console::Utf8ToCp437(term().Row(23));
    std::vector<uint8_t> attrs = term().Attrs(23);
    for (size_t i = 0; i < options.size(); ++i) {
      SCOPED_TRACE(options[i]);
      EXPECT_EQ(row.substr(c.columns[i], options[i].size()), options[i]);
      EXPECT_EQ(row[c.columns[i] - 1], ' ');
      // The first option starts highlighted in the enhanced colour of c_qtext.
      EXPECT_EQ(attrs[c.columns[i]], i == 0 ? kInverse : kNormal);
    }
    term().Push(console::key::kEnter);
    t.Finish();
    // Enter without moving takes the first option, and the reply is only its first letter.
    EXPECT_EQ(p().s.REPLY_OUT, options[0].substr(0, 1));
    EXPECT_EQ(Trimmed(23), "");  // both rows cleared afterwards
  }
}

// Runs one five-option bar with different keys and checks the reply and the flags that tell the
// caller how the bar was left.
TEST_F(SkeletonTest, AskKeysAndFlags) {
  struct Case {
    const char* name;
    std::vector<int> keys;
    const char* reply;  // REPLY_OUT afterwards ("Z" = kept)
    // Expected values of EXIT_REQ, ESC_USED, PGUP_USED, CR_USED and PGDN_USED, in that order. Esc
    // and PgUp are ways out and set exit; PgDn is a choice like Enter and only has its own flag. A
    // letter sets none of them.
    bool exit, esc, pgup, cr, pgdn;
  };
  // The highlight starts on the first option. Right twice reaches the third, Next Record, hence N;
  // Left from the first goes round to Re-enter, hence R.
  const Case cases[] = {
      {"Esc keeps the reply", {console::key::kEsc}, "Z", true, true, false, false, false},
      {"a letter chooses at once", {'D'}, "D", false, false, false, false, false},
      {"a lower-case letter too", {'p'}, "P", false, false, false, false, false},
      {"the first option with that letter", {'R'}, "R", false, false, false, false, false},
      {"Enter takes the highlighted option",
       {console::key::kEnter},
       "A",
       false,
       false,
       false,
       true,
       false},
      {"arrows move",
       {console::key::kRight, console::key::kRight, console::key::kEnter},
       "N",
       false,
       false,
       false,
       true,
       false},
      {"Left wraps to the end",
       {console::key::kLeft, console::key::kEnter},
       "R",
       false,
       false,
       false,
       true,
       false},
      {"PgUp is a way back", {console::key::kPgUp}, "Z", true, false, true, false, false},
      {"PgDn chooses", {console::key::kPgDn}, "A", false, false, false, false, true},
  };
  for (const Case& c : cases) {
    Reset();
    SCOPED_TRACE(c.name);
    p().s.QT_TEXT = "Amend Record\\Delete Record\\Next Record\\Previous Record\\Re-enter";
    p().s.REPLY_OUT = "Z";
    p().s.ESC_USED = p().s.CR_USED = p().s.PGUP_USED = p().s.PGDN_USED = true;  // stale flags
    p().s.CURUP_USED = p().s.CURDN_USED = true;
    // Both skip settings start on, so the test can see that a way out switches them off and a
    // choice leaves them on.
    p().s.SKIP_ON = true;
    p().s.SKIP_REQ = true;
    for (int k : c.keys) term().Push(k);
    Run([&] { forms::ASK(p()); });
    EXPECT_EQ(p().s.REPLY_OUT, c.reply);
    EXPECT_EQ(p().s.EXIT_REQ, c.exit);
    EXPECT_EQ(p().s.ESC_USED, c.esc);
    EXPECT_EQ(p().s.PGUP_USED, c.pgup);
    EXPECT_EQ(p().s.CR_USED, c.cr);
    EXPECT_EQ(p().s.PGDN_USED, c.pgdn);
    EXPECT_FALSE(p().s.CURUP_USED);
    EXPECT_FALSE(p().s.CURDN_USED);
    EXPECT_EQ(p().s.SKIP_ON, !c.exit);
    EXPECT_EQ(p().s.SKIP_REQ, !c.exit);
    // Nothing may stay queued: a key left over would answer the next question.
    EXPECT_EQ(term().Pending(), 0);
  }
}

TEST_F(SkeletonTest, AskExitReleasesTemporaryHotKeysAndEmptiesHelp) {
  for (bool esc : {true, false}) {
    SCOPED_TRACE(esc ? "Esc" : "choice");
    Reset();
    // Slot i of FK_PROC belongs to key i + 1, so this is F2. The leading plus marks a binding that
    // survives a way out; the one on F3 has no plus and is temporary.
    p().s.FK_PROC[1] = "+SKIP_KEY";
    p().s.FK_PROC[2] = "CLIST_2";
    p().s.FK_USED[2] = 2;
    con().BindHotKey(console::key::F(2), "SKIP_KEY");
    con().BindHotKey(console::key::F(3), "CLIST_2");
    p().s.QT_TEXT = "Yes\\No";
    p().s.QT_HELP[0] = "Proceed";
    p().s.QT_HELP[1] = "Cancel";
    term().Push(esc ? console::key::kEsc : 'Y');
    Run([&] { forms::ASK(p()); });
    // Released after Esc, kept after a choice. The comparison with esc covers both runs in one
    // line.
    EXPECT_EQ(con().HotKey(console::key::F(3)) == nullptr, esc);
    EXPECT_EQ(p().s.FK_USED[2], esc ? 0 : 2);
    EXPECT_EQ(p().s.FK_PROC[2], "CLIST_2");  // the slot keeps its text
    EXPECT_NE(con().HotKey(console::key::F(2)), nullptr);
    EXPECT_EQ(p().s.QT_HELP, std::vector<std::string>(20, ""));
    EXPECT_EQ(con().standard(), program::SCN_CLR(p().s.c_screen));
    // Asking changes the colours while the bar stands. Afterwards the enhanced colour is that of
    // field input, not that of the bar.
    EXPECT_EQ(con().enhanced(), program::SCN_CLR(p().s.f_get));
  }
}

TEST_F(SkeletonTest, OptionHelpIsTheMenuMessageCentredOnRow24) {
  p().s.QT_TEXT = "Yes\\No";
  p().s.QT_HELP[0] = "Proceed to mark record for deletion";
  console::ProgramThread t(term(), [&] { forms::ASK(p()); });
  ASSERT_TRUE(term().WaitIdle());
  // The help belongs to the highlighted option, so the first one's text stands here before a key
  // has been pressed.
  EXPECT_EQ(engine::TrimRight(term().Row(24)), Centred("Proceed to mark record for deletion"));
  term().Push(console::key::kRight);  // "No" has no help: the row goes blank
  // Waiting again is needed after each pushed key; without it the row could be read before the
  // highlight has moved.
  ASSERT_TRUE(term().WaitIdle());
  EXPECT_EQ(engine::TrimRight(term().Row(24)), "");
  term().Push(console::key::kEsc);
  t.Finish();
  EXPECT_EQ(con().MessageRow(), 24);
}

// With no option help set, the bar must leave row 24 to the message that is already there. Compare
// the test above, where moving to an option without help blanks the row because another option has
// one.
TEST_F(SkeletonTest, ErrorOnRow24StaysUnderABarWithoutHelp) {
  Error("", "REFERENCE NOT ON DATABASE");
  p().s.QT_TEXT = "Insert Record\\Re-enter";
  double before = Now();
  console::ProgramThread t(term(), [&] { forms::ASK(p()); });
  ASSERT_TRUE(term().WaitIdle());
  EXPECT_EQ(engine::TrimRight(term().Row(24)), Centred("REFERENCE NOT ON DATABASE"));
  // Column 40 lies inside the centred text, so the message has kept its colour as well as its
  // characters.
  EXPECT_EQ(term().Attrs(24)[40], kInverse);
  EXPECT_EQ(console::Utf8ToCp437(term().Row(23)).substr(28, 13), "Insert Record");
  term().Push(console::key::kRight);  // moving does not bring a message up either
  ASSERT_TRUE(term().WaitIdle());
  EXPECT_EQ(engine::TrimRight(term().Row(24)), Centred("REFERENCE NOT ON DATABASE"));
  term().Push(console::key::kEnter);
  t.Finish();
  EXPECT_DOUBLE_EQ(Now(), before);  // an error on row 24 does not hold up the bar
  // Right moved the highlight to Re-enter before Enter was pressed.
  EXPECT_EQ(p().s.REPLY_OUT, "R");
  EXPECT_EQ(con().MessageRow(), 0);  // and the setting stays for later menus
  // The answered bar clears both message rows, and the error's claim to a wait goes with them.
  EXPECT_EQ(p().s.WARNING, 0);
  EXPECT_EQ(Trimmed(24), "");
}

TEST_F(SkeletonTest, ErrorOnRow23IsWaitedOutBeforeTheBar) {
  SetTime(100);
  Error("Over Delivery");
  p().s.QT_TEXT = "Continue";
  term().Push(console::key::kEnter);
  Run([&] { forms::ASK(p()); });
  // The bar needs row 23 itself, so the error has to stand its 3 seconds first: 100 + 3.
  EXPECT_DOUBLE_EQ(Now(), 103);
  EXPECT_EQ(p().s.REPLY_OUT, "C");
}

TEST_F(SkeletonTest, AskAsPopUpWhenPopAsk) {
  p().s.POP_ASK = true;
  // Row and column of the box's top left corner. The options start one row down and one column in,
  // so Screen is on row 6 and Printer on row 7, from column 11.
  p().s.POP_TLR = 5;
  p().s.POP_TLC = 10;
  p().s.QT_TEXT = "Screen\\Printer\\File";
  console::ProgramThread t(term(), [&] { forms::ASK(p()); });
  ASSERT_TRUE(term().WaitIdle());
  EXPECT_EQ(console::Cp437ToUtf8(console::Utf8ToCp437(term().Row(5)).substr(10, 1)), "┌");
  EXPECT_EQ(console::Utf8ToCp437(term().Row(7)).substr(11, 7), "Printer");
  term().Push(console::key::kDown);
  term().Push(console::key::kEnter);
  t.Finish();
  EXPECT_EQ(p().s.REPLY_OUT, "P");
  // Positions count from 1; 0 is left for a list that was abandoned with Esc.
  EXPECT_EQ(p().s.POP_CHOICE, 2);
  EXPECT_EQ(p().s.POP_TLR, 5);
}

// ---------------------------------------------------------------- POP_UP

TEST(PlacePopUpTest, MovedOrCutAtTheEdges) {
  struct Case {
    const char* name;
    int top, left, n, width;
    bool title;
    forms::PopUpBox expected;
  };
  // Without a title, bottom is top + n + 1 and right is left + width + 3: three options of width
  // 13 at (13, 34) end at 17 and 50. A box past the edge is moved back by the excess, so 26
  // against 24 lifts the top from 23 to 21. One that could not fit even when moved stays in place
  // and is cut.
  const Case cases[] = {
      {"fits", 13, 34, 3, 13, false, {13, 34, 17, 50}},
      {"moved up to end on row 24", 22, 34, 3, 13, false, {20, 34, 24, 50}},
      {"a title takes a row", 22, 34, 3, 13, true, {19, 34, 24, 50}},
      {"moved left to end on column 79", 5, 70, 3, 13, false, {5, 63, 9, 79}},
      {"both", 23, 75, 2, 4, false, {21, 72, 24, 79}},
      {"too tall: cut", 2, 0, 30, 10, false, {2, 0, 24, 13}},
      {"too wide: cut", 0, 5, 1, 90, false, {0, 5, 2, 79}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forms::PopUpBox b = forms::PlacePopUp(c.top, c.left, c.n, c.width, c.title);
    EXPECT_EQ(b.top, c.expected.top);
    EXPECT_EQ(b.left, c.expected.left);
    EXPECT_EQ(b.bottom, c.expected.bottom);
    EXPECT_EQ(b.right, c.expected.right);
  }
}

// Opens the list near the screen edges and with a title, checks the box while it waits, then
// checks that the covered screen is restored.
TEST_F(SkeletonTest, PopUpDrawsItsBoxAndPutsTheScreenBack) {
  struct Case {
    const char* name;
    int top, left;
    const char* title;
    int box_top, box_left, box_bottom, box_right;
  };
  const Case cases[] = {
      {"at (13,34)", 13, 34, "", 13, 34, 17, 50},
      {"at row 22: moved up", 22, 34, "", 20, 34, 24, 50},
      {"at column 70: moved left", 2, 70, "", 2, 63, 6, 79},
      {"with a title", 2, 0, "Destination", 2, 0, 7, 16},
  };
  for (const Case& c : cases) {
    Reset();
    SCOPED_TRACE(c.name);
    con().ClearScreen();
    // Each row gets its own letter, so text put back on the wrong row is noticed.
    for (int r = 0; r < 25; ++r) con().Say(r, 0, std::string(80, static_cast<char>('a' + r % 26)));
    console::Screen before = con().screen();
    p().s.QT_TEXT = "supplier code\\Stock\\Order";
    p().s.QT_HELP[0] = c.title;
    // Passed as variables so that the end of the test can check they still hold the requested
    // position, even when the box itself was moved.
    int top = c.top, left = c.left;
    std::string colour = "7/1";
    console::ProgramThread t(term(), [&] { forms::POP_UP(p(), top, left, colour); });
    ASSERT_TRUE(term().WaitIdle());
    // A copy of what the terminal shows while the list is open; the checks on the box use it, as
    // the console's screen changes again when the list closes.
    console::Screen shown = term().Shown();
    auto ch = [&](int r, int col) {
      return console::Cp437ToUtf8(std::string(1, static_cast<char>(shown.at(r, col).ch)));
    };
    EXPECT_EQ(ch(c.box_top, c.box_left), "┌");
    EXPECT_EQ(ch(c.box_top, c.box_right), "┐");
    EXPECT_EQ(ch(c.box_bottom, c.box_left), "└");
    EXPECT_EQ(ch(c.box_bottom, c.box_right), "┘");
    EXPECT_EQ(shown.at(c.box_top, c.box_left).attr, 0x17);
    EXPECT_EQ(shown.at(c.box_top, c.box_right + 1), before.at(c.box_top, c.box_right + 1));
    // A title in QT_HELP[0] takes the first line inside the frame, and the options move one row
    // down and one column to the right.
    const int h = c.title[0] ? 1 : 0;
    std::string first_row = shown.RowBytes(c.box_top + 1 + h);
    EXPECT_EQ(first_row.substr(c.box_left + 1 + h, 13), "Supplier code");
    if (h) {
      EXPECT_EQ(shown.RowBytes(c.box_top + 1).substr(c.box_left + 2, 11), "Destination");
    }
    // End goes straight to the last option, the third, which gives choice 3 and reply O.
    term().Push(console::key::kEnd);
    term().Push(console::key::kEnter);
    t.Finish();
    // The screen under the box is back; the message rows are cleared.
    for (int r = 0; r < 23; ++r) {
      EXPECT_EQ(con().screen().RowBytes(r), before.RowBytes(r)) << "row " << r;
      EXPECT_EQ(con().screen().RowAttrs(r), before.RowAttrs(r)) << "row " << r;
    }
    EXPECT_EQ(Trimmed(23), "");
    EXPECT_EQ(Trimmed(24), "");
    EXPECT_EQ(top, c.top);  // the caller's position is not changed
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(p().s.POP_CHOICE, 3);
    EXPECT_EQ(p().s.REPLY_OUT, "O");
    EXPECT_EQ(p().s.QT_HELP[0], "");
  }
}

TEST_F(SkeletonTest, PopUpDoubleFrameWhenDoubleBox) {
  p().s.DOUBLE_BOX = true;
  p().s.QT_TEXT = "One\\Two";
  int top = 3, left = 3;
  std::string colour = "7/0";
  console::ProgramThread t(term(), [&] { forms::POP_UP(p(), top, left, colour); });
  ASSERT_TRUE(term().WaitIdle());
  // Three letters wide from column 3: the right edge is 3 + 3 + 3 = 9, so the frame is seven cells
  // long. Two options put its bottom on row 6.
  EXPECT_EQ(console::Cp437ToUtf8(console::Utf8ToCp437(term().Row(3)).substr(3, 7)), "╔═════╗");
  EXPECT_EQ(console::Cp437ToUtf8(console::Utf8ToCp437(term().Row(6)).substr(3, 7)), "╚═════╝");
  term().Push(console::key::kEnter);
  t.Finish();
}

// Leaves a free-standing list with Esc: the choice is 0, the reply keeps its old value, the exit
// flags are set and the temporary hot key is released.
TEST_F(SkeletonTest, PopUpEscAndMessages) {
  con().BindHotKey(console::key::F(3), "CLIST_2");
  p().s.FK_PROC[2] = "CLIST_2";
  p().s.QT_TEXT = "Yes\\No";
  p().s.MSG_LINE2 = "Choose one";
  p().s.REPLY_OUT = "Z";
  p().s.POP_FIELD = false;
  int top = 5, left = 5;
  std::string colour = "7/0";
  console::ProgramThread t(term(), [&] { forms::POP_UP(p(), top, left, colour); });
  ASSERT_TRUE(term().WaitIdle());
  // The list shows a text waiting in MSG_LINE2 by itself; the caller does not have to call
  // PRT_HELP first.
  EXPECT_EQ(engine::TrimRight(term().Row(24)), Centred("Choose one"));  // waiting help is shown
  term().Push(console::key::kEsc);
  t.Finish();
  EXPECT_EQ(p().s.POP_CHOICE, 0);
  EXPECT_TRUE(p().s.EXIT_REQ);
  EXPECT_TRUE(p().s.ESC_USED);
  EXPECT_EQ(p().s.REPLY_OUT, "Z");
  EXPECT_FALSE(p().s.SKIP_ON);
  EXPECT_EQ(con().HotKey(console::key::F(3)), nullptr);
  EXPECT_EQ(Trimmed(24), "");
  EXPECT_TRUE(p().s.MSG_LINE2.empty());
}

// With POP_FIELD on, the list works on the value of the active field: the value decides which
// option is highlighted first, and the chosen option is turned back into a value of the field's
// type.
TEST_F(SkeletonTest, PopUpFieldSelectsFromAndSetsTheFieldsValue) {
  struct Case {
    const char* name;
    int type, width;
    engine::Value before;
    const char* qt_text;
    std::vector<int> keys;
    int choice;
    engine::Value after;
  };
  // A value that matches no option starts the highlight on the first. For the empty option the
  // search for position 3 ends at position 2, so Enter stores 1 over the old 3. Character fields
  // compare whole values cut to the field width: DEF Ltd at width 3 equals DEF, but DE does not
  // match DEF. Case counts there, so GHI passes over Ghi.
  const Case cases[] = {
      {"numeric: the value's position",
       4,
       1,
       engine::Value(2),
       "One\\Two\\Three",
       {console::key::kEnter},
       2,
       engine::Value(2)},
      {"numeric: the chosen position",
       4,
       1,
       engine::Value(2),
       "One\\Two\\Three",
       {console::key::kDown, console::key::kEnter},
       3,
       engine::Value(3)},
      {"numeric: the search stops at an empty option",
       4,
       1,
       engine::Value(3),
       "One\\\\Three",
       {console::key::kEnter},
       1,
       engine::Value(1)},
      {"logical true is Y",
       7,
       1,
       engine::Value(true),
       "No\\Yes",
       {console::key::kEnter},
       2,
       engine::Value(true)},
      {"logical false is N",
       7,
       1,
       engine::Value(false),
       "Yes\\No",
       {console::key::kEnter},
       2,
       engine::Value(false)},
      {"logical from T",
       7,
       1,
       engine::Value(false),
       "False\\True",
       {console::key::kDown, console::key::kEnter},
       2,
       engine::Value(true)},
      {"character: first width characters",
       1,
       3,
       engine::Value("DEF"),
       "ABC Corp\\DEF Ltd\\GHI",
       {console::key::kEnter},
       2,
       engine::Value("DEF")},
      {"character: a prefix does not match",
       1,
       3,
       engine::Value("DE"),
       "DEF\\DE",
       {console::key::kEnter},
       2,
       engine::Value("DE")},
      {"character: trailing blanks do not count",
       1,
       5,
       engine::Value("GHI  "),
       "Abc\\Ghi\\GHI",
       {console::key::kEnter},
       3,
       engine::Value("GHI")},
      {"upper-case field: options upper-cased",
       6,
       4,
       engine::Value("BETA"),
       "alpha\\beta",
       {console::key::kEnter},
       2,
       engine::Value("BETA")},
      {"date: read from the option",
       5,
       8,
       engine::Value(engine::Date{}),
       "01/15/24\\12/31/99",
       {console::key::kDown, console::key::kEnter},
       2,
       engine::Value(engine::Date::From(1999, 12, 31))},
  };
  for (const Case& c : cases) {
    Reset();
    SCOPED_TRACE(c.name);
    // A copy, because the routine writes the result through the pointer in ActiveField. It has to
    // live until Run returns.
    engine::Value working = c.before;
    p().field = console::ActiveField{c.type, c.width, &working, "M->X"};
    p().s.POP_FIELD = true;
    p().s.QT_TEXT = c.qt_text;
    p().s.MSG_LINE2 = "kept for the field";
    con().Say(24, 0, "row 24 stays");
    for (int k : c.keys) term().Push(k);
    int top = 10, left = 10;
    std::string colour = "7/0";
    Run([&] { forms::POP_UP(p(), top, left, colour); });
    EXPECT_EQ(p().s.POP_CHOICE, c.choice);
    EXPECT_TRUE(working == c.after) << working.text() << " " << working.number();
    // Taken off by the call itself, so the next list is a free-standing one again unless the
    // caller asks.
    EXPECT_FALSE(p().s.POP_FIELD);
    EXPECT_FALSE(p().s.EXIT_REQ);
    // A field's list leaves the message rows and texts to the field input.
    EXPECT_EQ(p().s.MSG_LINE2, "kept for the field");
    EXPECT_EQ(Trimmed(24), "row 24 stays");
    p().s.MSG_LINE2.clear();
  }
}

// Esc must leave the field's value alone and still take POP_FIELD off, otherwise a later list
// would write into this field.
TEST_F(SkeletonTest, PopUpFieldEscKeepsTheValue) {
  engine::Value working("DEF");
  p().field = console::ActiveField{1, 3, &working, "M->X"};
  p().s.POP_FIELD = true;
  p().s.QT_TEXT = "ABC\\DEF";
  term().Push(console::key::kEsc);
  int top = 0, left = 0;
  std::string colour = "7/0";
  Run([&] { forms::POP_UP(p(), top, left, colour); });
  EXPECT_TRUE(working == engine::Value("DEF"));
  EXPECT_FALSE(p().s.POP_FIELD);
  EXPECT_TRUE(p().s.EXIT_REQ);
  EXPECT_TRUE(p().s.ESC_USED);
}

TEST_F(SkeletonTest, PopUpDateOptionReadsTwoDigitYearsAsTheFieldEditorDoes) {
  // The window of 100 years that ends 20 years after today.
  struct Case {
    engine::Date today;
    const char* option;
    engine::Date expected;
  };
  // With today in 2026 the window ends in 2046, so 46 is 2046 and 48 falls back to 1948. Five
  // years later it ends in 2051, and 50 becomes 2050. A year of four digits is taken as written,
  // even though that option is longer than the field's width of 8.
  const Case cases[] = {
      {{2026, 5, 1}, "01/01/46", engine::Date::From(2046, 1, 1)},
      {{2026, 5, 1}, "01/01/48", engine::Date::From(1948, 1, 1)},
      {{2031, 5, 1}, "01/01/50", engine::Date::From(2050, 1, 1)},
      {{2026, 5, 1}, "01/01/1948", engine::Date::From(1948, 1, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    Reset();
    // Has to follow Reset, which replaces the terminal and with it the date.
    term().SetToday(c.today);
    engine::Value working{engine::Date{}};
    p().field = console::ActiveField{5, 8, &working, "M->X"};
    p().s.POP_FIELD = true;
    p().s.QT_TEXT = c.option;
    term().Push(console::key::kEnter);
    int top = 10, left = 10;
    std::string colour = "7/0";
    Run([&] { forms::POP_UP(p(), top, left, colour); });
    EXPECT_EQ(working.date(), c.expected);
  }
}

// ---------------------------------------------------------------- NOBROWSE

TEST_F(SkeletonTest, NobrowseLeavesOnlyEscInTheTypeAhead) {
  con().PushKey('a');
  con().PushKey('b');
  // Registration comes first, because the program finds the routine by its name.
  forms::RegisterSkeleton(p());
  p().Run("nobrowse");  // found by name, whatever the case
  EXPECT_EQ(con().Inkey(0), console::key::kEsc);
  // Zero means the type-ahead is empty: the two letters are gone and a single Esc was put in their
  // place.
  EXPECT_EQ(con().Inkey(0), 0);
}

// Uses NOBROWSE as the callback of a memo display. The Esc it leaves in the type-ahead ends the
// display, so no key from the operator is needed and the text comes back unchanged.
TEST_F(SkeletonTest, NobrowseEndsAShowOnlyMemoAtOnce) {
  forms::RegisterSkeleton(p());
  std::string shown;
  Run([&] {
    shown =
        con().MemoEdit("line one\r\nline two", 5, 5, 7, 30, false, [&] { p().Run("NOBROWSE"); });
  });
  EXPECT_EQ(shown, "line one\r\nline two");
  EXPECT_EQ(term().Pending(), 0);
}

}  // namespace
}  // namespace vm

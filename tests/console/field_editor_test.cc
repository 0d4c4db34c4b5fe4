// The field editor (Console::ReadField) on the in-memory terminal: pictures,
// numeric and date entry, @K, confirm mode, editing keys, hot keys.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/keys.h"
#include "console/memory_terminal.h"

namespace vm {
namespace {

// Feeds scripted keys to Console::ReadField and checks the value left behind, the key that ended
// the input, the columns drawn and the bells rung. The table tests send each row through Edit,
// which builds a new terminal and console, so no row sees another's keys or screen. The hot-key
// tests use HotKeyRig instead, because their procedures need the console while the input is open.
// In both, the keys are queued before the program's thread starts and results are read only after
// Finish, so the outcome does not depend on timing.
constexpr int kRow = 5, kCol = 10;

// A key sequence written as texts (typed byte by byte) and key codes.
struct Keys {
  // Joins the parts in order; each element has already been turned into Keys by one of the
  // constructors below. {"ab", kEnter} becomes three codes: 'a', 'b', Enter.
  Keys(std::initializer_list<Keys> parts) {
    for (const Keys& p : parts) codes.insert(codes.end(), p.codes.begin(), p.codes.end());
  }
  // The cast keeps bytes above 0x7F positive: "\x84" must arrive as 132, not as a negative number
  // where char is signed. The text ends at its first zero byte.
  Keys(const char* text) {  // NOLINT: keys convert from texts
    for (const char* c = text; *c; ++c) codes.push_back(static_cast<unsigned char>(*c));
  }
  // Implicit, so that key codes can stand beside texts in one braced list. The braces in
  // codes{code} make one element holding the code, where parentheses would make that many zeros.
  Keys(int code) : codes{code} {}  // NOLINT
  std::vector<int> codes;
};

// What one run of Edit leaves. The key starts at -1000 and is replaced only when ReadField
// returns, so an input that never ended cannot pass for one that ended with a real key.
struct Outcome {
  int key = -1000;
  engine::Value value;
  std::string shown;  // the field's columns after the input
  int bells = 0;
};

// Edits `start` under `picture` with `keys` on a fresh terminal whose date is
// `today`. A body still waiting for keys ends with the terminal closed.
Outcome Edit(const engine::Value& start, const std::string& picture, const Keys& keys,
             engine::Date today = {2026, 5, 1}) {
  // Declared before the console that refers to it, so it is destroyed after it.
  console::MemoryTerminal term;
  term.SetToday(today);
  console::Console con(term);
  for (int k : keys.codes) term.Push(k);
  Outcome out;
  // ReadField edits its argument in place, so it works on this copy and the case's start value
  // stays as it was.
  out.value = start;
  {
    // The body uses out and con by reference. The inner block ends the thread object before the
    // screen and bells are read below.
    console::ProgramThread t(term,
                             [&] { out.key = con.ReadField(kRow, kCol, out.value, picture); });
    t.Finish();
  }
  // Columns 10 to 21, which cover the widest field given to Edit (eight columns). Callers cut the
  // text to their own field's width before comparing.
  out.shown = con.screen().RowBytes(kRow).substr(kCol, 12);
  out.bells = term.bells();
  return out;
}

std::string Cut(const std::string& s, size_t n) { return s.substr(0, n); }

// One row of the text table. It has no field for the ending key: the test takes the last code of
// `keys`, so a row must finish with a key that ends the input.
struct TextCase {
  const char* name;
  engine::Value start;
  const char* picture;
  Keys keys;
  std::string expected;
  int bells;
};

TEST(FieldEditorTest, TextPicturesAndEditingKeys) {
  using namespace console::key;
  // A character the template refuses is dropped silently, as the 'a' of "1a2" under 999; one with
  // no room left rings, as the 'd' of "abcd" under XXX. Expected texts are padded to the picture's
  // width. In the two shifting rows the cursor differs but the result agrees: after two Rights it
  // is on C and Backspace removes B; after one Right it is on B and Del removes B.
  const TextCase cases[] = {
      {"upper-case as typed", "", "@K !!!!!!", {"ab", kEnter}, "AB    ", 0},
      {"upper-case code page 437", "", "@K !!!", {"\x84\x81", kEnter}, "\x8E\x9A ", 0},
      {"@K clears on the first character", "HELLO ", "@K XXXXXX", {"J", kEnter}, "J     ", 0},
      {"@K kept after a cursor key", "HELLO ", "@K XXXXXX", {kEnd, "!", kEnter}, "HELLO!", 0},
      {"@K cleared by Del", "HELLO ", "@K XXXXXX", {kDel, kEnter}, "      ", 0},
      {"@K ignores a refused character", "123", "@K 999", {"x", kEnter}, "123", 0},
      {"Enter keeps the value", "HELLO ", "@K XXXXXX", {kEnter}, "HELLO ", 0},
      {"confirm: typing past the end", "", "@K XXX", {"abcd", kEnter}, "abc", 1},
      {"Backspace at the end of a full field",
       "",
       "XXX",
       {"abc", kBackspace, "d", kEnter},
       "abd",
       0},
      {"Backspace shifts left",
       "ABCDEF",
       "XXXXXX",
       {kRight, kRight, kBackspace, kEnter},
       "ACDEF ",
       0},
      {"Del shifts left", "ABCDEF", "XXXXXX", {kRight, kDel, kEnter}, "ACDEF ", 0},
      {"Ins inserts", "ABCD  ", "XXXXXX", {kRight, kIns, "x", kEnter}, "AxBCD ", 0},
      {"Ins refused when full", "ABCDEF", "XXXXXX", {kIns, "x", kEnter}, "ABCDEF", 1},
      {"overwrite by default", "ABCDEF", "XXXXXX", {kRight, "x", kEnter}, "AxCDEF", 0},
      {"Home and End", "ABC   ", "XXXXXX", {kEnd, "d", kHome, "z", kEnter}, "zBCd  ", 0},
      {"Left at the start stays", "ABC", "XXX", {kLeft, "z", kEnter}, "zBC", 0},
      {"Ctrl-Right to the next word",
       "AB CD   ",
       "XXXXXXXX",
       {kCtrlRight, "x", kEnter},
       "AB xD   ",
       0},
      {"Ctrl-Left to the word before",
       "AB CD   ",
       "XXXXXXXX",
       {kEnd, kCtrlLeft, "x", kEnter},
       "AB xD   ",
       0},
      {"digits only", "", "@K 999", {"1a2", kEnter}, "12 ", 0},
      {"letters only", "", "@K AAA", {"a1b", kEnter}, "ab ", 0},
      {"Y template", "", "YY", {"ynx", kEnter}, "YN", 0},
      {"@! upper-cases any template", "", "@!K XXX", {"ab", kEnter}, "AB ", 0},
      {"Esc keeps the value", "HELLO ", "@K XXXXXX", {"xyz", kEsc}, "HELLO ", 0},
  };
  for (const TextCase& c : cases) {
    // The checks below are shared by all rows, so a failure needs the row's name to be traced to
    // its case.
    SCOPED_TRACE(c.name);
    Outcome out = Edit(c.start, c.picture, c.keys);
    EXPECT_EQ(out.value.text(), c.expected);
    EXPECT_EQ(out.bells, c.bells);
    EXPECT_EQ(out.key, c.keys.codes.back());
    EXPECT_EQ(Cut(out.shown, c.expected.size()), c.expected);
  }
}

// One row of the numeric table. The length of `shown` also sets how many columns are compared, so
// it must be as wide as the picture, leading blanks included.
struct NumberCase {
  const char* name;
  double start;
  const char* picture;
  Keys keys;
  double expected;
  int bells;
  int key;
  const char* shown;
};

TEST(FieldEditorTest, NumericEntry) {
  using namespace console::key;
  // Under 99999.99 five whole digits fit, so the 6 of "123456" rings and 12345 remains. "5-" is
  // taken while typing; Enter then refuses it with a bell and the input stays open until Esc,
  // while Up leaves without a bell and keeps the old number. In an integer picture the point of
  // "4.2" rings and the digits join to 42.
  const NumberCase cases[] = {
      {"decimal point moves to the decimals",
       0,
       "@K 99999.99",
       {"12.5", kEnter},
       12.5,
       0,
       kEnter,
       "   12.50"},
      {"whole number", 0, "@K 99999.99", {"12", kEnter}, 12, 0, kEnter, "   12.00"},
      {"point then decimals", 0, "@K 99999.99", {"1.05", kEnter}, 1.05, 0, kEnter, "    1.05"},
      {"negative", 0, "@K 99999.99", {"-5", kEnter}, -5, 0, kEnter, "   -5.00"},
      {"negative fraction", 0, "@K 99999.99", {"-.5", kEnter}, -0.5, 0, kEnter, "   -0.50"},
      {"one sign only", 0, "@K 99999.99", {"--5", kEnter}, -5, 1, kEnter, "   -5.00"},
      {"too many whole digits refused",
       0,
       "@K 99999.99",
       {"123456", kEnter},
       12345,
       1,
       kEnter,
       "12345.00"},
      {"too many decimals refused",
       0,
       "@K 99999.99",
       {"1.234", kEnter},
       1.23,
       1,
       kEnter,
       "    1.23"},
      {"a sign after digits is refused",
       7,
       "@K 99999.99",
       {"5-", kEnter, kEsc},
       7,
       1,
       kEsc,
       "    7.00"},
      {"@K clears the old value", 12.5, "@K 99999.99", {"7", kEnter}, 7, 0, kEnter, "    7.00"},
      {"Enter keeps the value", 12.5, "@K 99999.99", {kEnter}, 12.5, 0, kEnter, "   12.50"},
      {"integer picture", 0, "@K 999999", {"42", kEnter}, 42, 0, kEnter, "    42"},
      {"no decimal point in an integer picture",
       0,
       "@K 999999",
       {"4.2", kEnter},
       42,
       1,
       kEnter,
       "    42"},
      {"a value too wide is kept, not cut", 123456, "@K 9999", {kEnter}, 123456, 0, kEnter, "****"},
      {"Up with an unreadable value leaves it",
       3,
       "@K 99999.99",
       {"5-", kUp},
       3,
       0,
       kUp,
       "    3.00"},
      {"Up stores a good value", 3, "@K 99999.99", {"8", kUp}, 8, 0, kUp, "    8.00"},
      {"Esc keeps the value", 3, "@K 99999.99", {"99", kEsc}, 3, 0, kEsc, "    3.00"},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = Edit(engine::Value(c.start), c.picture, c.keys);
    EXPECT_TRUE(out.value.is_number());
    EXPECT_DOUBLE_EQ(out.value.number(), c.expected);
    EXPECT_EQ(out.bells, c.bells);
    EXPECT_EQ(out.key, c.key);
    EXPECT_EQ(Cut(out.shown, std::string(c.shown).size()), c.shown);
  }
}

// One row of the date table. `today` belongs to the case because a two-digit year gets its century
// from the current date.
struct DateCase {
  const char* name;
  engine::Date start;
  Keys keys;
  engine::Date today;
  engine::Date expected;
  int bells;
  int key;
};

TEST(FieldEditorTest, DateEntry) {
  using namespace console::key;
  const engine::Date y2026{2026, 5, 1}, y2024{2024, 3, 7};
  const engine::Date none{};
  // The year rows pin both sides of the century limit, twenty years ahead of today: in 2026, 46
  // gives 2046 and 47 gives 1947; in 2024 the limit lies between 44 and 45. In the corrected row,
  // three Lefts after the refused Enter reach the 3 of day 30, and typing 1 makes it 10. A wholly
  // blank date is accepted, a partly filled one is not.
  const DateCase cases[] = {
      {"a day", none, {"122524", kEnter}, y2026, engine::Date::From(2024, 12, 25), 0, kEnter},
      {"Feb 30 is refused", none, {"023025", kEnter, kEsc}, y2026, none, 1, kEsc},
      {"month 13 is refused", none, {"130125", kEnter, kEsc}, y2026, none, 1, kEsc},
      {"refused, corrected, accepted",
       none,
       {"023025", kEnter, kLeft, kLeft, kLeft, "1", kEnter},
       y2026,
       engine::Date::From(2025, 2, 10),
       1,
       kEnter},
      {"part of a date is refused", none, {"12", kEnter, kEsc}, y2026, none, 1, kEsc},
      {"year 46 in 2026 is 2046",
       none,
       {"010146", kEnter},
       y2026,
       engine::Date::From(2046, 1, 1),
       0,
       kEnter},
      {"year 47 in 2026 is 1947",
       none,
       {"010147", kEnter},
       y2026,
       engine::Date::From(1947, 1, 1),
       0,
       kEnter},
      {"year 44 in 2024 is 2044",
       none,
       {"010144", kEnter},
       y2024,
       engine::Date::From(2044, 1, 1),
       0,
       kEnter},
      {"year 45 in 2024 is 1945",
       none,
       {"010145", kEnter},
       y2024,
       engine::Date::From(1945, 1, 1),
       0,
       kEnter},
      {"29 Feb in a leap year",
       none,
       {"022924", kEnter},
       y2026,
       engine::Date::From(2024, 2, 29),
       0,
       kEnter},
      {"emptied date is allowed",
       engine::Date::From(2024, 3, 7),
       {kDel, kEnter},
       y2026,
       none,
       0,
       kEnter},
      {"letters are not typed",
       none,
       {"1a2x2524", kEnter},
       y2026,
       engine::Date::From(2024, 12, 25),
       0,
       kEnter},
      {"Enter keeps the date",
       engine::Date::From(2024, 3, 7),
       {kEnter},
       y2026,
       engine::Date::From(2024, 3, 7),
       0,
       kEnter},
  };
  for (const DateCase& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = Edit(engine::Value(c.start), "@DK ", c.keys, c.today);
    EXPECT_TRUE(out.value.is_date());
    EXPECT_EQ(out.value.date(), c.expected);
    EXPECT_EQ(out.bells, c.bells);
    EXPECT_EQ(out.key, c.key);
  }
}

TEST(FieldEditorTest, WideNumberPictureShowsTheWholeNumber) {
  // Wider than any number's digits: the value is right-aligned in all columns.
  for (const char* decimals : {"", ".99"}) {
    SCOPED_TRACE(decimals);
    // 66 or 69 columns; from column 10 the longer one ends at column 78, still on the screen.
    const std::string tmpl = std::string(66, '9') + decimals;
    // Edit is not used here because its Outcome keeps only twelve columns of the row.
    console::MemoryTerminal term;
    console::Console con(term);
    term.Push(console::key::kEnter);
    engine::Value v(5.0);
    {
      console::ProgramThread t(term, [&] { con.ReadField(kRow, kCol, v, "@K " + tmpl); });
      t.Finish();
    }
    // Both pictures leave 65 blanks in front: 66 - 1 for "5" and 69 - 4 for "5.00".
    const std::string expected = std::string(decimals).empty() ? "5" : "5.00";
    EXPECT_EQ(con.screen().RowBytes(kRow).substr(kCol, tmpl.size()),
              std::string(tmpl.size() - expected.size(), ' ') + expected);
    EXPECT_DOUBLE_EQ(v.number(), 5);
  }
}

TEST(FieldEditorTest, DateShowsFixedSlashes) {
  // Four digits are typed and then dropped by Esc, so only the slashes remain.
  Outcome out = Edit(engine::Value(engine::Date{}), "@DK ", {"0307", console::key::kEsc});
  EXPECT_EQ(Cut(out.shown, 8), "  /  /  ");  // Esc: shown as it was
  out = Edit(engine::Value(engine::Date{}), "@DK ", {"030724", console::key::kEnter});
  EXPECT_EQ(Cut(out.shown, 8), "03/07/24");
}

TEST(FieldEditorTest, LogicalEntry) {
  struct Case {
    const char* name;
    bool start;
    Keys keys;
    bool expected;
    const char* shown;
  };
  const Case cases[] = {
      {"y", false, {"y", console::key::kEnter}, true, "Y"},
      {"T is accepted as Y", false, {"T", console::key::kEnter}, true, "Y"},
      {"f is accepted as N", true, {"f", console::key::kEnter}, false, "N"},
      {"another letter changes nothing", true, {"x", console::key::kEnter}, true, "Y"},
      {"Esc", true, {"n", console::key::kEsc}, true, "Y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = Edit(engine::Value(c.start), "@K Y", c.keys);
    EXPECT_TRUE(out.value.is_logical());
    EXPECT_EQ(out.value.logical(), c.expected);
    EXPECT_EQ(Cut(out.shown, 1), c.shown);
  }
}

TEST(FieldEditorTest, EveryEndingKeyEndsAndIsReturned) {
  for (int k : {console::key::kEnter, console::key::kEsc, console::key::kPgUp, console::key::kPgDn,
                console::key::kCtrlW, console::key::kUp, console::key::kDown}) {
    SCOPED_TRACE(k);
    // No character is typed before the ending key, so the value must come back unchanged whichever
    // key it is.
    Outcome out = Edit(engine::Value("AB"), "@K XX", {k});
    EXPECT_EQ(out.key, k);
    EXPECT_EQ(out.value.text(), "AB");
  }
}

// A console with a hot-key handler, for the tests of hot keys.
struct HotKeyRig {
  console::MemoryTerminal term;
  console::Console con{term};
  std::vector<std::string> calls;
  // Copies, since ActiveInput() is null again once the input has ended.
  std::vector<engine::Value> seen;  // ActiveInput() when each procedure ran

  // Queues the keys, runs one input on a thread of its own and returns its ending key, or -1000 if
  // ReadField did not return. Set the handler and bindings first. Procedures run on that thread,
  // so read `calls` and `seen` only after this returns. Keys the input did not read stay in
  // `term`.
  int Run(engine::Value& v, const std::string& picture, const Keys& keys) {
    for (int k : keys.codes) term.Push(k);
    int result = -1000;
    console::ProgramThread t(term, [&] { result = con.ReadField(kRow, kCol, v, picture); });
    t.Finish();
    return result;
  }
};

TEST(FieldEditorTest, HotKeySeesTheTypedTextAndInputGoesOn) {
  HotKeyRig rig;
  rig.con.BindHotKey(console::key::F(3), "LOOK");
  rig.con.SetHotKeyHandler([&](const std::string& proc) {
    rig.calls.push_back(proc);
    // Guards the dereference below; a failure here leaves only the procedure, not the test.
    ASSERT_NE(rig.con.ActiveInput(), nullptr);
    rig.seen.push_back(*rig.con.ActiveInput());
    EXPECT_EQ(rig.con.LastKey(), console::key::F(3));
  });
  engine::Value v("OLD   ");
  // The 'c' lands after "ab", giving "abc": coming back from the procedure does not make @K clear
  // the field again.
  EXPECT_EQ(rig.Run(v, "@K XXXXXX", {"ab", console::key::F(3), "c", console::key::kEnter}),
            console::key::kEnter);
  ASSERT_EQ(rig.calls.size(), 1u);
  EXPECT_EQ(rig.seen[0].text(), "ab    ");
  EXPECT_EQ(v.text(), "abc   ");
  EXPECT_EQ(rig.con.ActiveInput(), nullptr);  // no input once it has ended
}

TEST(FieldEditorTest, HotKeySeesTheNumberTypedSoFar) {
  HotKeyRig rig;
  rig.con.BindHotKey(console::key::F(3), "LOOK");
  rig.con.SetHotKeyHandler([&](const std::string&) { rig.seen.push_back(*rig.con.ActiveInput()); });
  engine::Value v(0.0);
  // F3 comes before Enter, so the typed "12.5" must already have been turned into a number when
  // the procedure looks.
  rig.Run(v, "@K 99999.99", {"12.5", console::key::F(3), console::key::kEnter});
  ASSERT_EQ(rig.seen.size(), 1u);
  EXPECT_DOUBLE_EQ(rig.seen[0].number(), 12.5);
  EXPECT_DOUBLE_EQ(v.number(), 12.5);
}

TEST(FieldEditorTest, HotKeyChangesTheValueAndEditingGoesOnFromIt) {
  HotKeyRig rig;
  rig.con.BindHotKey(console::key::F(3), "FILL");
  rig.con.SetHotKeyHandler(
      [&](const std::string&) { *rig.con.ActiveInput() = engine::Value("XYZ"); });
  engine::Value v("");
  EXPECT_EQ(rig.Run(v, "@K XXXXXX", {"ab", console::key::F(3), console::key::kEnter}),
            console::key::kEnter);
  // The procedure left three characters; the field pads them to the picture's six.
  EXPECT_EQ(v.text(), "XYZ   ");
  EXPECT_EQ(rig.con.screen().RowBytes(kRow).substr(kCol, 6), "XYZ   ");
}

TEST(FieldEditorTest, HotKeyEndsTheInput) {
  struct Case {
    const char* name;
    int last_key;  // what the procedure leaves as the last key
    const char* expected;
  };
  const Case cases[] = {
      {"ended as Enter, with the value the procedure left", console::key::kEnter, "PICKED"},
      {"ended with the hot key itself", console::key::F(2), "PICKED"},
      {"ended as Esc drops what was typed", console::key::kEsc, "OLD   "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HotKeyRig rig;
    rig.con.BindHotKey(console::key::F(2), "END");
    rig.con.SetHotKeyHandler([&](const std::string&) {
      *rig.con.ActiveInput() = engine::Value("PICKED");
      // For the F2 case nothing is set, because the hot key is already the last key while its
      // procedure runs.
      if (c.last_key != console::key::F(2)) rig.con.SetLastKey(c.last_key);
      rig.con.EndInput();
    });
    engine::Value v("OLD   ");
    // The keys after F2 are never read: the input has ended.
    EXPECT_EQ(rig.Run(v, "@K XXXXXX", {"ab", console::key::F(2), "zz", console::key::kEnter}),
              c.last_key);
    EXPECT_EQ(rig.con.LastKey(), c.last_key);
    // With Esc even the procedure's own "PICKED" is discarded and the starting value returns.
    EXPECT_EQ(v.text(), c.expected);
    // Of the six keys, 'a', 'b' and F2 were read; both 'z' and Enter remain.
    EXPECT_EQ(rig.term.Pending(), 3);
  }
}

TEST(FieldEditorTest, CtrlWPushedByAHotKeyKeepsTheTypedText) {
  HotKeyRig rig;
  rig.con.BindHotKey(console::key::F(10), "CTRL_W");
  rig.con.SetHotKeyHandler([&](const std::string&) {
    // Must come before PushKey, as it would otherwise throw away the Ctrl-W too. The script has no
    // ending key of its own; the pushed one ends the input.
    rig.con.ClearTypeahead();
    rig.con.PushKey(console::key::kCtrlW);
  });
  engine::Value v("OLD   ");
  EXPECT_EQ(rig.Run(v, "@K XXXXXX", {"ab", console::key::F(10)}), console::key::kCtrlW);
  EXPECT_EQ(v.text(), "ab    ");
}

TEST(FieldEditorTest, ShownInTheEnhancedColourWhileEditedThenStandard) {
  console::MemoryTerminal term;
  console::Console con(term);
  con.SetColor("7/0,0/7");
  // No ending key follows, so the field is still open when the terminal is closed.
  term.PushText("ab");
  engine::Value v("");
  {
    // The keys run out while the field is being edited.
    console::ProgramThread t(term, [&] { con.ReadField(kRow, kCol, v, "@K XXXX"); });
    t.Finish();
  }
  // The screen as last sent to the terminal, which is the one of the unfinished key wait.
  console::Screen during = term.Shown();
  for (int c = kCol; c < kCol + 4; ++c) EXPECT_EQ(during.at(kRow, c).attr, 0x70) << c;
  EXPECT_EQ(during.at(kRow, kCol + 4).attr, 0x07);
  EXPECT_EQ(during.RowBytes(kRow).substr(kCol, 4), "ab  ");
  EXPECT_EQ(term.Cursor().row, kRow);
  // Two letters typed from column 10 put the cursor on column 12.
  EXPECT_EQ(term.Cursor().col, kCol + 2);

  console::MemoryTerminal term2;
  console::Console con2(term2);
  con2.SetColor("7/0,0/7");
  term2.PushText("ab\r");
  engine::Value w("");
  {
    console::ProgramThread t(term2, [&] { con2.ReadField(kRow, kCol, w, "@K XXXX"); });
    t.Finish();
  }
  // Read from the console, not the terminal: the screen is sent at a key wait, and none follows
  // the end of this input.
  for (int c = kCol; c < kCol + 4; ++c) EXPECT_EQ(con2.GetCell(kRow, c).attr, 0x07) << c;
}

TEST(FieldEditorTest, InsShowsTheInsertCursor) {
  console::MemoryTerminal term;
  console::Console con(term);
  // The only key, so the cursor checked below is the one of the wait after it.
  term.Push(console::key::kIns);
  engine::Value v("AB");
  {
    console::ProgramThread t(term, [&] { con.ReadField(kRow, kCol, v, "XX"); });
    t.Finish();
  }
  EXPECT_TRUE(term.Cursor().insert_shape);
}

}  // namespace
}  // namespace vm

namespace vm {
namespace {

// A character the open tables cannot store is refused at input with the
// bell, in field input and in the memo editor; the others are taken.
TEST(CharFilter, RefusedCharactersRingAndAreNotPlaced) {
  console::MemoryTerminal term;
  console::Console con(term);
  con.SetCharFilter([](unsigned char c) { return c != 0xE0; });  // no alpha
  // The int{...} forms give the braced list a single element type. Both scripts are queued at
  // once: Enter ends the field, leaving the second four keys for the memo editor.
  for (int k : {int{'a'}, 0xE0, int{'b'}, int{console::key::kEnter}}) term.Push(k);
  engine::Value v(std::string(""));
  std::string memo;
  for (int k : {int{'x'}, 0xE0, int{'y'}, int{console::key::kCtrlW}}) term.Push(k);
  {
    console::ProgramThread t(term, [&] {
      con.ReadField(kRow, kCol, v, "XXXXX");
      memo = con.MemoEdit("", 10, 10, 12, 40, true);
    });
    t.Finish();
  }
  // The field's text is padded to its five columns, while the memo comes back without padding.
  EXPECT_EQ(v.text(), "ab   ");
  EXPECT_EQ(memo, "xy");
  // One for the refused 0xE0 in each of the two editors.
  EXPECT_EQ(term.bells(), 2);
}

}  // namespace
}  // namespace vm

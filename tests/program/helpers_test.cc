// The text and colour helpers, the function-key table and the two permanent
// hot-key routines.
#include "program/helpers.h"

#include <gtest/gtest.h>

#include <functional>

#include "console/keys.h"
#include "program_fixture.h"

namespace vm::testing {
namespace {

// When the blanks cannot be split evenly the extra one goes to the right: "ab" in 5 gets INT(3 /
// 2) = 1 before and 2 after. Text that is too long keeps its left end even in JUSTR, where
// "abcdef" in 3 gives "abc" and not "def". A negative width gives an empty text.
TEST(TextHelpers, CentreJustifyAndColourTexts) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {program::CENTRE("abc", 8), "  abc   "},  // INT((8 - 3) / 2) blanks before
      {program::CENTRE("ab", 5), " ab  "},
      {program::CENTRE("abcd", 4), "abcd"},
      {program::CENTRE("abcdefghij", 4), "abcd"},  // cut to the width
      {program::CENTRE("", 3), "   "},
      {program::CENTRE("abc", 0), ""},
      {program::CENTRE("Press any key to end program", 80),
       std::string(26, ' ') + "Press any key to end program" + std::string(26, ' ')},
      {program::JUSTR("12", 5, '0'), "00012"},
      {program::JUSTR("abc", 5), "  abc"},
      {program::JUSTR("abcdef", 3), "abc"},
      {program::JUSTL("ab", 4, '.'), "ab.."},
      {program::JUSTL("abcdef", 3, '.'), "abc"},
      {program::JUSTL("C - Post Orders", 29), "C - Post Orders              "},
      {program::JUSTL("x", -1), ""},
      {program::SET_CLR(7, 0), "7/0"},
      {program::SET_CLR(15, 1), "15/1"},
      {program::SET_CLR(0, 7), "0/7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("want \"" + c.want + "\"");
    EXPECT_EQ(c.got, c.want);
  }
}

// The result is the first number plus 16 times the second: "1/14" gives 1 + 14 * 16 = 225 and
// "0/7" gives 112. A missing second number counts as 0, blanks around the numbers are skipped, and
// whatever follows the comma has no effect.
TEST(TextHelpers, ScnClrTakesTheFirstPair) {
  struct Case {
    const char* colour;
    int want;
  };
  const Case cases[] = {
      {"7/0,0/7", 7}, {"15/0", 15}, {"0/7", 112},     {"14/0", 14},  {"1/14", 225},
      {"7", 7},       {"", 0},      {"0/7,7/0", 112}, {" 1/ 2", 33},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.colour);
    EXPECT_EQ(program::SCN_CLR(c.colour), c.want);
  }
}

// VAL skips leading blanks, takes a sign and digits, and stops at the first other character, so
// "5x" is 5 while "x5" has no number to start with and is 0.
TEST(TextHelpers, ValAndSetCol) {
  struct Case {
    const char* text;
    long want;
  };
  const Case cases[] = {{"", 0}, {"12", 12}, {"  34", 34}, {"5x", 5}, {"x5", 0}, {"-3", -3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(program::VAL(c.text), c.want);
  }
  Rig rig;
  rig.p.s.FLD_DELIM = "";
  EXPECT_EQ(SET_COL(rig.p, 10), 10);
  // A field drawn with a delimiter starts one column further right, so 10 becomes 11.
  rig.p.s.FLD_DELIM = ":";
  EXPECT_EQ(SET_COL(rig.p, 10), 11);
}

TEST(TextHelpers, SwapExchangesValues) {
  std::string a = "one", b = "two";
  program::SWAP(a, b);
  EXPECT_EQ(a, "two");
  EXPECT_EQ(b, "one");
}

// Each test gets its own rig that has been through StartUp, so the permanent keys are already
// bound when the test body begins. Slots are numbered from 1 in FK_SET but from 0 in the FK_
// arrays: slot 3 is FK_PROC[2].
class FunctionKeys : public ::testing::Test {
 protected:
  void SetUp() override { rig_.StartUp(); }
  // Null when the key has no binding, which is why the tests assert on the pointer before they
  // read the name.
  const std::string* Bound(int code) { return rig_.con.HotKey(code); }
  program::Settings& s() { return rig_.p.s; }
  Rig rig_;
};

// Slots 1 to 10 are F1 to F10 and slots 11 to 20 are Shift-F1 to Shift-F10. F1 has the code 28,
// apart from the run that ends at -9 for F10 and goes on from -10 to -19. The "+" that marks a
// permanent name in FK_PROC is not part of the name bound to the key.
TEST_F(FunctionKeys, StartUpBindsF2AndF10Permanently) {
  EXPECT_EQ(s().FK_CODE[0], 28);
  EXPECT_EQ(s().FK_CODE[9], -9);
  EXPECT_EQ(s().FK_CODE[10], -10);
  EXPECT_EQ(s().FK_CODE[19], -19);
  ASSERT_NE(Bound(console::key::F(2)), nullptr);
  EXPECT_EQ(*Bound(console::key::F(2)), "SKIP_KEY");
  ASSERT_NE(Bound(console::key::F(10)), nullptr);
  EXPECT_EQ(*Bound(console::key::F(10)), "CTRL_W");
  for (int i = 1; i <= 20; ++i) {
    if (i == 2 || i == 10) continue;
    SCOPED_TRACE("slot " + std::to_string(i));
    EXPECT_EQ(Bound(s().FK_CODE[i - 1]), nullptr);
  }
}

TEST_F(FunctionKeys, BindAndUnbindATemporaryKey) {
  s().FK_PROC[2] = "CLIST_2";
  // A nonzero value first, so that the 0 expected after FK_SET proves a reset. The same is done
  // again before the unbinding.
  s().FK_USED[2] = 2;
  FK_SET(rig_.p, 3, true);
  ASSERT_NE(Bound(console::key::F(3)), nullptr);
  EXPECT_EQ(*Bound(console::key::F(3)), "CLIST_2");
  EXPECT_EQ(s().FK_USED[2], 0);

  s().FK_USED[2] = 2;
  FK_SET(rig_.p, 3, false);
  EXPECT_EQ(Bound(console::key::F(3)), nullptr);
  EXPECT_EQ(s().FK_PROC[2], "");
  EXPECT_EQ(s().FK_USED[2], 0);
}

TEST_F(FunctionKeys, UnbindingAPermanentKeyKeepsItsName) {
  FK_SET(rig_.p, 10, false);
  EXPECT_EQ(Bound(console::key::F(10)), nullptr);
  EXPECT_EQ(s().FK_PROC[9], "+CTRL_W");
  // Bound again without the mark it becomes temporary.
  s().FK_PROC[9] = "CTRL_W";
  FK_SET(rig_.p, 10, true);
  // CTRL_W does not come back here, because FK_SET had already unbound the permanent key before
  // the unmarked name was bound. A temporary binding laid over a live permanent one is replaced by
  // it on release.
  ReleaseTemporaryHotKeys(rig_.p);
  EXPECT_EQ(Bound(console::key::F(10)), nullptr);
  EXPECT_EQ(s().FK_PROC[9], "CTRL_W");
}

TEST_F(FunctionKeys, SlotZeroReleasesAndEmptiesEveryTemporaryBinding) {
  s().FK_PROC[2] = "CLIST_2";
  s().FK_PROC[10] = "BLIST";  // Shift-F1
  FK_SET(rig_.p, 3, true);
  FK_SET(rig_.p, 11, true);
  s().FK_USED[2] = 2;
  // Slot 0 stands for the whole table. The second argument does not turn this into a binding: true
  // releases here just as false does in a later test.
  FK_SET(rig_.p, 0, true);
  EXPECT_EQ(Bound(console::key::F(3)), nullptr);
  EXPECT_EQ(Bound(console::key::ShiftF(1)), nullptr);
  EXPECT_EQ(s().FK_PROC[2], "");
  EXPECT_EQ(s().FK_PROC[10], "");
  EXPECT_EQ(s().FK_USED[2], 0);
  // The permanent keys stay bound and keep their names.
  ASSERT_NE(Bound(console::key::F(2)), nullptr);
  ASSERT_NE(Bound(console::key::F(10)), nullptr);
  EXPECT_EQ(s().FK_PROC[1], "+SKIP_KEY");
  EXPECT_EQ(s().FK_PROC[9], "+CTRL_W");
}

// Unlike FK_SET with slot 0, this release leaves the names in FK_PROC, so FK_SET can bind them
// again later.
TEST_F(FunctionKeys, ReleaseUnbindsTemporaryKeysButKeepsTheirNames) {
  s().FK_PROC[2] = "CLIST_2";
  FK_SET(rig_.p, 3, true);
  s().FK_USED[2] = 2;
  ReleaseTemporaryHotKeys(rig_.p);
  EXPECT_EQ(Bound(console::key::F(3)), nullptr);
  EXPECT_EQ(s().FK_PROC[2], "CLIST_2");
  EXPECT_EQ(s().FK_USED[2], 0);
  EXPECT_NE(Bound(console::key::F(2)), nullptr);
  EXPECT_NE(Bound(console::key::F(10)), nullptr);
}

// A field may bind a permanent key for the time of its input; every way of
// releasing that binding gives the key its permanent procedure back.
TEST_F(FunctionKeys, ReleasingATemporaryBindingOfAPermanentKeyBringsItBack) {
  struct Case {
    const char* name;
    std::function<void(program::Program&)> release;
    // The two ways of releasing differ here: ReleaseTemporaryHotKeys leaves the temporary name in
    // the slot, while FK_SET also writes the marked permanent name back.
    const char* name_after;  // FK_PROC[10] afterwards
  };
  const Case cases[] = {
      {"release after an exit request", program::ReleaseTemporaryHotKeys, "MEMO_END"},
      {"FK_SET (10, false)", [](program::Program& p) { FK_SET(p, 10, false); }, "+CTRL_W"},
      {"FK_SET (0, ...)", [](program::Program& p) { FK_SET(p, 0, false); }, "+CTRL_W"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No "+" in front, so this counts as a temporary binding although slot 10 belongs to a
    // permanent key.
    s().FK_PROC[9] = "MEMO_END";
    FK_SET(rig_.p, 10, true);
    ASSERT_NE(Bound(console::key::F(10)), nullptr);
    EXPECT_EQ(*Bound(console::key::F(10)), "MEMO_END");
    c.release(rig_.p);
    ASSERT_NE(Bound(console::key::F(10)), nullptr);
    EXPECT_EQ(*Bound(console::key::F(10)), "CTRL_W");
    EXPECT_EQ(s().FK_PROC[9], c.name_after);
    s().FK_PROC[9] = "+CTRL_W";
  }
}

// Slot 4 has no procedure name after start-up, so there is nothing to bind. Numbers outside 0 to
// 20 must leave the table and the existing bindings as they are.
TEST_F(FunctionKeys, BindingAnEmptySlotBindsNothing) {
  FK_SET(rig_.p, 4, true);
  EXPECT_EQ(Bound(console::key::F(4)), nullptr);
  FK_SET(rig_.p, 21, true);  // outside the table: ignored
  FK_SET(rig_.p, -1, false);
  EXPECT_NE(Bound(console::key::F(2)), nullptr);
}

// The waiting "a" and "b" are dropped before Ctrl-W is queued, so the field being edited ends at
// once. The second Inkey returns 0 because nothing is left.
TEST_F(FunctionKeys, CtrlWLeavesOnlyCtrlWInTheTypeahead) {
  rig_.con.PushKey('a');
  rig_.con.PushKey('b');
  CTRL_W(rig_.p);
  EXPECT_EQ(rig_.con.Inkey(0), console::key::kCtrlW);
  EXPECT_EQ(rig_.con.Inkey(0), 0);
}

TEST_F(FunctionKeys, SkipKeyHonoursSkipOn) {
  s().SKIP_ON = false;
  s().SKIP_REQ = false;
  SKIP_KEY(rig_.p);
  EXPECT_FALSE(s().SKIP_REQ);
  s().SKIP_ON = true;
  SKIP_KEY(rig_.p);
  EXPECT_TRUE(s().SKIP_REQ);
}

// F2 and F10 while a field is edited, through the console's hot keys.
TEST_F(FunctionKeys, F10EndsAFieldKeepingTheTextAndF2SkipsIt) {
  struct Case {
    const char* name;
    std::vector<int> keys;
    bool skip_on;
    // 0 means that the key ReadField returns is not checked, as for the field that F2 skips.
    int want_end_key;
    bool want_skip_req;
  };
  const Case cases[] = {
      {"F10 accepts like Ctrl-W",
       {'a', 'b', console::key::F(10)},
       true,
       console::key::kCtrlW,
       false},
      {"F2 skips", {'a', 'b', console::key::F(2)}, true, 0, true},
      {"F2 without SKIP_ON is ignored",
       {'a', 'b', console::key::F(2), console::key::kEnter},
       false,
       console::key::kEnter,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A rig for each case, so that a SKIP_REQ or a key left by one case cannot reach the next.
    Rig rig;
    rig.StartUp();
    rig.p.s.SKIP_ON = c.skip_on;
    engine::Value v("    ");
    int ended = -1;
    {
      // ReadField waits for keys, so it runs on a thread of its own while the test pushes them.
      // The lambda writes to v and ended by reference, so both are read only after Finish.
      console::ProgramThread t(rig.term, [&] { ended = rig.con.ReadField(5, 5, v, "XXXX"); });
      for (int k : c.keys) rig.term.Push(k);
      ASSERT_TRUE(rig.term.WaitIdle());
      EXPECT_TRUE(rig.term.Ended());
      t.Finish();
    }
    EXPECT_EQ(engine::TrimRightCopy(v.text()), "ab");
    if (c.want_end_key != 0) {
      EXPECT_EQ(ended, c.want_end_key);
    }
    EXPECT_EQ(rig.p.s.SKIP_REQ, c.want_skip_req);
  }
}

}  // namespace
}  // namespace vm::testing

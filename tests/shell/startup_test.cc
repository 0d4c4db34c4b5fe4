// DCL_PUBL and BFO_STMT: the values every routine relies on after start-up.
#include "shell/startup.h"

#include <gtest/gtest.h>

#include "engine/value.h"
#include "forms/primitives.h"
#include "program/helpers.h"
#include "shell_fixture.h"

namespace vm::testing {
namespace {

// Builds a Rig, runs start-up on it and compares the settings left behind with literal values, so
// a change to a start value checked here has to be made in both places. StartUp has to run before
// the settings are read; the date test goes without it, since it needs just the terminal's date.
// Each test makes its own Rig, and nothing carries over from one to the next.
TEST(StartUp, SettingsHaveTheirStartValues) {
  Rig rig;
  // Leftovers that DCL_PUBL must clear.
  rig.p.s.RET_MASTER = true;
  // These values differ from the expected ones, so a start-up that left them alone would fail the
  // cases below.
  rig.p.s.REPLY_OUT = "Y";
  rig.p.s.WARNING = 3;
  rig.StartUp();

  struct Case {
    const char* name;
    engine::Value want;
  };
  // The FK_CODE entries sampled from 2 upwards follow 1 - n: entry 10 gives -9 and entry 20 gives
  // -19. Entry 1, with 28, is outside that rule.
  const Case cases[] = {
      {"NEXT_PROG", engine::Value("")},
      {"RET_MASTER", engine::Value(false)},
      {"REPLY_OUT", engine::Value("")},
      {"WARNING", engine::Value(0)},
      {"WARN_TIMER", engine::Value(0)},
      {"SKIP_ON", engine::Value(true)},
      {"SKIP_REQ", engine::Value(false)},
      {"BELL_REQ", engine::Value(true)},
      {"WIPE_CLEAN", engine::Value(false)},
      {"POP_FIELD", engine::Value(false)},
      {"SEEK_STAT", engine::Value(0)},
      {"AUTO_REF", engine::Value(true)},
      {"BLACK", engine::Value(0)},
      {"BLUE", engine::Value(1)},
      {"BROWN", engine::Value(6)},
      {"WHITE", engine::Value(7)},
      {"INTENSE", engine::Value(8)},
      {"UNDERLINE", engine::Value(14)},
      {"CHAR_PIC", engine::Value("@K ")},
      {"NUM_PIC", engine::Value("@K ")},
      {"DATE_PIC", engine::Value("@DK ")},
      {"LOGIC_PIC", engine::Value("@K Y")},
      {"BELL_CHR", engine::Value("\a")},
      {"ESCAPE_KEY", engine::Value(27)},
      {"CR_KEY", engine::Value(13)},
      {"PGUP_KEY", engine::Value(18)},
      {"PGDN_KEY", engine::Value(3)},
      {"CURUP_KEY", engine::Value(5)},
      {"CURDN_KEY", engine::Value(24)},
      {"CTRLW_KEY", engine::Value(23)},
      {"HOME_KEY", engine::Value(1)},
      {"END_KEY", engine::Value(6)},
      {"PESC_KEY", engine::Value(31)},
      {"PCR_KEY", engine::Value(30)},
      {"PHOME_KEY", engine::Value(29)},
      {"PEND_KEY", engine::Value(23)},
      {"PINS_KEY", engine::Value(2)},
      {"PDEL_KEY", engine::Value(26)},
      {"FK_CODE[1]", engine::Value(28)},
      {"FK_CODE[2]", engine::Value(-1)},
      {"FK_CODE[10]", engine::Value(-9)},
      {"FK_CODE[11]", engine::Value(-10)},
      {"FK_CODE[20]", engine::Value(-19)},
      {"FK_PROC[2]", engine::Value("+SKIP_KEY")},
      {"FK_PROC[10]", engine::Value("+CTRL_W")},
      {"FK_PROC[3]", engine::Value("")},
      {"FK_USED[2]", engine::Value(0)},
      {"QT_HELP[20]", engine::Value("")},
      {"FLD_DELIM", engine::Value("")},
      {"STD_DELAY", engine::Value(3)},
      {"MSG_ROW1", engine::Value(23)},
      {"MSG_ROW2", engine::Value(24)},
      {"DOUBLE_BOX", engine::Value(false)},
      {"DOUBLE_SCN", engine::Value(false)},
      {"MEMO_FUNC1", engine::Value("")},
      {"MEMO_FUNC2", engine::Value("NOBROWSE")},
      {"POP_ASK", engine::Value(false)},
      {"POP_TLR", engine::Value(0)},
      {"POP_TLC", engine::Value(0)},
      {"c_screen", engine::Value("7/0")},
      {"c_inverse", engine::Value("0/7")},
      {"c_uline", engine::Value("14/0")},
      {"c_qtext", engine::Value("7/0,0/7")},
      {"f_get", engine::Value("0/7")},
      {"f_get1", engine::Value("15/0")},
      {"f_get2", engine::Value("15/0")},
      {"f_say", engine::Value("7/0")},
      {"f_say1", engine::Value("15/0")},
      {"f_say2", engine::Value("15/0")},
      {"MENU_NAME", engine::Value("menu_0")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The name goes to the registry as text, subscript included, so this also checks that the
    // settings can be reached by name. ASSERT stops the test at an unknown name, because the
    // comparison reads through ref.
    auto ref = rig.p.reg.Var(c.name);
    ASSERT_TRUE(ref.has_value());
    EXPECT_EQ(ref->Get(), c.want);
  }
  EXPECT_EQ(rig.p.s.SUPADD.size(), 4u);
  EXPECT_EQ(rig.p.s.QT_HELP.size(), 20u);
  // The console: c_screen standard, f_get enhanced, help on row 24.
  EXPECT_EQ(rig.con.standard(), 0x07);
  // An attribute byte has the background in its high half: "0/7" is foreground 0 on background 7,
  // hence 0x70, while "7/0" gives 0x07.
  EXPECT_EQ(rig.con.enhanced(), 0x70);
  EXPECT_EQ(rig.con.MessageRow(), 24);
}

TEST(StartUp, StandardTexts) {
  Rig rig;
  rig.StartUp();
  // Asserted first, because the loops below read entries up to 72.
  ASSERT_EQ(rig.p.s.STD_TEXT.size(), 72u);
  struct Case {
    int entry;
    const char* want;
  };
  // Entries count from 1. The doubled backslash is one character in the text and parts the choices
  // of an option bar, so entry 23 offers Yes and No.
  const Case cases[] = {
      {1, "Record already on database"},
      {2, "Record not found on database"},
      {3, "REFERENCE NOT ON DATABASE"},
      {4, "P"},
      {9, "U"},
      {10, "Index rebuild for file"},
      {11, "in progress. Please wait..."},
      {13, "not found on disk"},
      {14, "End Program"},
      {15, "Unable to get exclusive use of Database"},
      {16, "Next Page\\End Report"},
      {23, "Yes\\No"},
      {27, "Amend Record\\Delete Record\\Next Record\\Previous Record\\Re-enter"},
      {29, "Insert Record\\Re-enter"},
      {32, "Yes\\No\\Re-enter"},
      {33, "Are your entries correct?"},
      {43, "Y"},
      {46, "P"},
      {47, "N"},
      {48, "Screen\\Printer\\File"},
      {52, "Align Stationery, then press <return> to continue"},
      {55, "Print in progress. Press ESC to interrupt print"},
      {56, "Continue"},
      {59, "File"},
      {60, "Unable to open file"},
      {62, "End of List"},
      {65, "[R]etry Lock  or  [C]ancel Lock Request"},
      {68, " - Repeating Lock Request"},
      {69, "F"},
      {70, "Direct printout to file"},
      {71, "Amend Record\\Insert\\Delete Record\\Next Record\\Previous Record\\Re-enter"},
      {72, "Undo Record\\Insert Duplicate\\Next Record\\Previous Record\\Re-enter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("entry " + std::to_string(c.entry));
    EXPECT_EQ(rig.p.s.T(c.entry), c.want);
  }
  // Entries without a case above still have to hold some text.
  for (int i = 1; i <= 72; ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    EXPECT_FALSE(rig.p.s.T(i).empty());
  }
}

TEST(StartUp, OperatingSystemVersionIsSplit) {
  Rig rig;
  rig.StartUp();
  // The low byte is the major version and the rest the minor: 7685 is 30 * 256 + 5, which would
  // split into 5 and 30.
  const int v = forms::DOS_VER();
  EXPECT_EQ(rig.p.s.DOS_MAJOR, v % 256);
  EXPECT_EQ(rig.p.s.DOS_MINOR, v / 256);
  // Rules out a version of 0, which would satisfy the two comparisons above with nothing set.
  EXPECT_GT(rig.p.s.DOS_MAJOR, 0);
}

TEST(StartUp, TodayIsEightCharacters) {
  Rig rig;
  // The month comes first, and one-digit parts get a leading zero: 7 March 2024 becomes 03/07/24.
  rig.term.SetToday({2024, 3, 7});
  EXPECT_EQ(TodayText(rig.p), "03/07/24");
  // A second date on the same rig shows that the text is worked out at each call and not kept from
  // the first.
  rig.term.SetToday({2031, 12, 25});
  EXPECT_EQ(TodayText(rig.p), "12/25/31");
}

}  // namespace
}  // namespace vm::testing

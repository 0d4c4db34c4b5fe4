// DCL_PUBL and BFO_STMT: the values every routine relies on after start-up.
#include "shell/startup.h"

#include <gtest/gtest.h>

#include "engine/value.h"
#include "forms/primitives.h"
#include "program/helpers.h"
#include "shell_fixture.h"

namespace vm::testing {
namespace {

// The values are fetched by name through the registry, so a setting must be registered as well as
// set to pass. Subscripts in the table count from 1, which makes FK_CODE[1] the first element of
// the vector.
TEST(StartUp, SettingsHaveTheirStartValues) {
  Rig rig;
  // Leftovers that DCL_PUBL must clear.
  rig.p.s.RET_MASTER = true;
  rig.p.s.REPLY_OUT = "Y";
  rig.p.s.WARNING = 3;
  // Runs after the three settings above were changed, so their expected values prove a reset and
  // not just the defaults of a new object.
  rig.StartUp();

  struct Case {
    const char* name;
    Value want;
  };
  const Case cases[] = {
      {"NEXT_PROG", Value("")},
      {"RET_MASTER", Value(false)},
      {"REPLY_OUT", Value("")},
      {"WARNING", Value(0)},
      {"WARN_TIMER", Value(0)},
      {"SKIP_ON", Value(true)},
      {"SKIP_REQ", Value(false)},
      {"BELL_REQ", Value(true)},
      {"WIPE_CLEAN", Value(false)},
      {"POP_FIELD", Value(false)},
      {"SEEK_STAT", Value(0)},
      {"AUTO_REF", Value(true)},
      {"BLACK", Value(0)},
      {"BLUE", Value(1)},
      {"BROWN", Value(6)},
      {"WHITE", Value(7)},
      {"INTENSE", Value(8)},
      {"UNDERLINE", Value(14)},
      {"CHAR_PIC", Value("@K ")},
      {"NUM_PIC", Value("@K ")},
      {"DATE_PIC", Value("@DK ")},
      {"LOGIC_PIC", Value("@K Y")},
      {"BELL_CHR", Value("\a")},
      {"ESCAPE_KEY", Value(27)},
      {"CR_KEY", Value(13)},
      {"PGUP_KEY", Value(18)},
      {"PGDN_KEY", Value(3)},
      {"CURUP_KEY", Value(5)},
      {"CURDN_KEY", Value(24)},
      {"CTRLW_KEY", Value(23)},
      {"HOME_KEY", Value(1)},
      {"END_KEY", Value(6)},
      {"PESC_KEY", Value(31)},
      {"PCR_KEY", Value(30)},
      {"PHOME_KEY", Value(29)},
      {"PEND_KEY", Value(23)},
      {"PINS_KEY", Value(2)},
      {"PDEL_KEY", Value(26)},
      {"FK_CODE[1]", Value(28)},
      {"FK_CODE[2]", Value(-1)},
      {"FK_CODE[10]", Value(-9)},
      {"FK_CODE[11]", Value(-10)},
      {"FK_CODE[20]", Value(-19)},
      {"FK_PROC[2]", Value("+SKIP_KEY")},
      {"FK_PROC[10]", Value("+CTRL_W")},
      {"FK_PROC[3]", Value("")},
      {"FK_USED[2]", Value(0)},
      {"QT_HELP[20]", Value("")},
      {"FLD_DELIM", Value("")},
      {"STD_DELAY", Value(3)},
      {"MSG_ROW1", Value(23)},
      {"MSG_ROW2", Value(24)},
      {"DOUBLE_BOX", Value(false)},
      {"DOUBLE_SCN", Value(false)},
      {"MEMO_FUNC1", Value("")},
      {"MEMO_FUNC2", Value("NOBROWSE")},
      {"POP_ASK", Value(false)},
      {"POP_TLR", Value(0)},
      {"POP_TLC", Value(0)},
      {"c_screen", Value("7/0")},
      {"c_inverse", Value("0/7")},
      {"c_uline", Value("14/0")},
      {"c_qtext", Value("7/0,0/7")},
      {"f_get", Value("0/7")},
      {"f_get1", Value("15/0")},
      {"f_get2", Value("15/0")},
      {"f_say", Value("7/0")},
      {"f_say1", Value("15/0")},
      {"f_say2", Value("15/0")},
      {"MENU_NAME", Value("menu_0")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ref = rig.p.reg.Var(c.name);
    // Stops the test at the first name that is not registered, since the next line needs a
    // reference to read from.
    ASSERT_TRUE(ref.has_value());
    EXPECT_EQ(ref->Get(), c.want);
  }
  // Routines index these lists without adding to them first, so start-up must already have given
  // them their full length.
  EXPECT_EQ(rig.p.s.SUPADD.size(), 4u);
  EXPECT_EQ(rig.p.s.QT_HELP.size(), 20u);
  // The console: c_screen standard, f_get enhanced, help on row 24.
  EXPECT_EQ(rig.con.standard(), 0x07);
  // The second number of a colour pair is the high half of the attribute: f_get is 0/7, so 7 * 16
  // + 0 = 0x70, while c_screen 7/0 gives 0x07.
  EXPECT_EQ(rig.con.enhanced(), 0x70);
  EXPECT_EQ(rig.con.MessageRow(), 24);
}

// T counts entries from 1. Option lists are one text with a backslash between the options, written
// double in the source, so a changed separator or order shows here as a difference.
TEST(StartUp, StandardTexts) {
  Rig rig;
  rig.StartUp();
  // Asserted before the loops, because both go on to read entries up to number 72.
  ASSERT_EQ(rig.p.s.STD_TEXT.size(), 72u);
  struct Case {
    int entry;
    const char* want;
  };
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
  // The table above spells out only part of the entries. This loop covers the rest, so that no
  // message or option list is left blank.
  for (int i = 1; i <= 72; ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    EXPECT_FALSE(rig.p.s.T(i).empty());
  }
}

// DOS_VER packs the major number into the low byte and the minor number above it: a value of 773 =
// 3 * 256 + 5 would split into major 5 and minor 3. The expected parts come from a live call, so
// the test does not depend on one particular system.
TEST(StartUp, OperatingSystemVersionIsSplit) {
  Rig rig;
  rig.StartUp();
  const int v = DOS_VER();
  EXPECT_EQ(rig.p.s.DOS_MAJOR, v % 256);
  EXPECT_EQ(rig.p.s.DOS_MINOR, v / 256);
  EXPECT_GT(rig.p.s.DOS_MAJOR, 0);
}

// The order is month, day and the last two digits of the year, with a leading zero for single
// digits. The day comes from the terminal and not from the system clock, which lets a test fix it,
// and no start-up is needed before the call.
TEST(StartUp, TodayIsEightCharacters) {
  Rig rig;
  rig.term.SetToday({2024, 3, 7});
  EXPECT_EQ(TodayText(rig.p), "03/07/24");
  rig.term.SetToday({2031, 12, 25});
  EXPECT_EQ(TodayText(rig.p), "12/25/31");
}

}  // namespace
}  // namespace vm::testing

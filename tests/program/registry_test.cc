// The registry of names and the program's calls by name.
#include "program/registry.h"

#include <gtest/gtest.h>

#include "../common/recording_handlers.h"
#include "program/helpers.h"
#include "program_fixture.h"

namespace vm::testing {
namespace {

// Looks variables up by designator, the text form of a name with an optional M-> and subscript.
// Two kinds of storage stand behind them: fields of Settings such as REF and SUPADD, and values
// the registry owns, here LCODE and ORDLINE. ORDLINE is 2 and the second LCODE element is filled,
// so LCODE[ORDLINE] has a known answer, "STK002".
class Designators : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_.StartUp();
    s().REF = "ACME";
    s().SUPADD = {"1 High St", "Leeds", "", "LS1"};
    rig_.p.reg.DeclareArray("LCODE", 3, engine::Value(""));
    (*rig_.p.reg.OwnedArray("LCODE"))[1] = engine::Value("STK002");
    rig_.p.reg.Declare("ORDLINE", engine::Value(2));
  }
  program::Settings& s() { return rig_.p.s; }
  Rig rig_;
};

// Case, outer blanks and the M-> prefix make no difference. Subscripts count from 1, so
// FK_CODE[10] reads the C++ element 9, which is -9, and a subscript may itself be the name of a
// variable.
TEST_F(Designators, ResolveToTheRightStorage) {
  struct Case {
    const char* designator;
    engine::Value want;
  };
  const Case cases[] = {
      {"NEXT_PROG", engine::Value("")},
      {"M->REF", engine::Value("ACME")},
      {"m->ref", engine::Value("ACME")},
      {"  ref  ", engine::Value("ACME")},
      {"SUPADD[1]", engine::Value("1 High St")},
      {"supadd[4]", engine::Value("LS1")},
      {"LCODE[ORDLINE]", engine::Value("STK002")},
      {"lcode[ 2 ]", engine::Value("STK002")},
      {"FK_CODE[10]", engine::Value(-9)},
      {"FK_PROC[2]", engine::Value("+SKIP_KEY")},
      {"STD_TEXT[14]", engine::Value("End Program")},
      {"MSG_ROW1", engine::Value(23)},
      {"BELL_REQ", engine::Value(true)},
      {"c_inverse", engine::Value("0/7")},
      {"C_INVERSE", engine::Value("0/7")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.designator);
    auto ref = rig_.p.reg.Var(c.designator);
    ASSERT_TRUE(ref.has_value());
    EXPECT_EQ(ref->Get(), c.want);
  }
}

// SUPADD has four elements and LCODE three, so 0, 5 and 4 fall just outside. The long subscript
// does not fit in 32 bits and must not wrap round to a valid element. A subscript on a single
// value is refused as well, and so is one that names no variable.
TEST_F(Designators, NamesThatNameNothing) {
  const char* cases[] = {"NOPE",     "SUPADD[0]",    "SUPADD[5]",  "SUPADD[]",
                         "SUPADD[1", "NEXT_PROG[1]", "ORDLINE[1]", "LCODE[NOPE]",
                         "LCODE[4]", "M->",          "",           "SUPADD[99999999999]"};
  for (const char* d : cases) {
    SCOPED_TRACE(d);
    EXPECT_FALSE(rig_.p.reg.Var(d).has_value());
  }
  EXPECT_FALSE(rig_.p.reg.HasVar("NOPE"));
  EXPECT_TRUE(rig_.p.reg.HasVar("m->next_prog"));
}

TEST_F(Designators, SetWritesThroughInTheVariablesOwnType) {
  rig_.p.reg.Var("M->REF")->Set(engine::Value("BETA"));
  EXPECT_EQ(s().REF, "BETA");
  rig_.p.reg.Var("SUPADD[2]")->Set(engine::Value("York"));
  EXPECT_EQ(s().SUPADD[1], "York");
  // LEVEL_NO holds a whole number, so 2.6 is rounded to 3 and not cut to 2.
  rig_.p.reg.Var("LEVEL_NO")->Set(engine::Value(2.6));
  EXPECT_EQ(s().LEVEL_NO, 3);
  rig_.p.reg.Var("SALES")->Set(engine::Value(12.5));
  EXPECT_DOUBLE_EQ(s().SALES, 12.5);
  rig_.p.reg.Var("ORDSTATUS")->Set(engine::Value(true));
  EXPECT_TRUE(s().ORDSTATUS);
  rig_.p.reg.Var("ORDDATE")->Set(engine::Value(engine::Date::From(2024, 3, 7)));
  EXPECT_EQ(s().ORDDATE, engine::Date::From(2024, 3, 7));
  // An owned number stays a number.
  rig_.p.reg.Var("ORDLINE")->Set(engine::Value(3));
  // The subscript is evaluated at the time of the call: ORDLINE has just become 3, so this writes
  // the third element, index 2 in C++.
  rig_.p.reg.Var("LCODE[ORDLINE]")->Set(engine::Value("STK003"));
  EXPECT_EQ((*rig_.p.reg.OwnedArray("LCODE"))[2], engine::Value("STK003"));
  EXPECT_TRUE(rig_.p.reg.Owned("ORDLINE")->is_number());
}

// Declaring a name again overwrites its value unless reset is false: 5 survives the second call
// and gives way to 7 in the third. Owned returns a pointer to the stored value itself, so the 9
// written through it is what M->COUNT then reads.
TEST_F(Designators, DeclareKeepsOrResets) {
  program::Registry& r = rig_.p.reg;
  r.Declare("COUNT", engine::Value(5));
  r.Declare("count", engine::Value(7), /*reset=*/false);
  EXPECT_EQ(r.Var("COUNT")->Get(), engine::Value(5));
  r.Declare("Count", engine::Value(7));
  EXPECT_EQ(r.Var("COUNT")->Get(), engine::Value(7));
  *r.Owned("COUNT") = engine::Value(9);
  EXPECT_EQ(r.Var("M->COUNT")->Get(), engine::Value(9));
  EXPECT_EQ(r.Owned("REF"), nullptr);  // a bound field is not owned
}

// Each kind has its own table, so a name defined as a procedure is not found as a check or a menu.
// A lookup that fails gives null, hence the assertions before the pointers are called.
TEST(Routines, KindsAreSeparateAndNamesIgnoreCase) {
  program::Registry r;
  int calls = 0;
  r.DefProc("BPrt_1", [&] { ++calls; });
  ASSERT_NE(r.FindProc("BPRT_1"), nullptr);
  ASSERT_NE(r.FindProc("bprt_1"), nullptr);
  EXPECT_EQ(r.FindCheck("BPRT_1"), nullptr);
  EXPECT_EQ(r.FindMenu("BPRT_1"), nullptr);
  (*r.FindProc("bprt_1"))();
  EXPECT_EQ(calls, 1);
  r.DefCheck("BGS_1_1", [](int mode, bool& flag) { flag = mode == 2; });
  bool flag = false;
  (*r.FindCheck("bgs_1_1"))(2, flag);
  EXPECT_TRUE(flag);
  EXPECT_EQ(r.FindProc("NONE"), nullptr);
}

TEST(ProgramRun, AnUndefinedNameReachesUndefErroAsMissingExternal) {
  Rig rig;
  RecordingHandlers h;
  // A second Program on the same console, files and database, but with handlers that record the
  // calls they get, so the test can compare the texts.
  program::Program p{rig.con, rig.env, ".", rig.db, h};
  p.Run("SUPP", "FINISH", 2);
  int choice = 5;
  p.RunMenu("menu_1", choice, "VELDMARK");
  bool flag = true;
  // The last two arguments name the caller and its number and come first in the recorded text.
  // RunMenu above gives no number and is recorded with 0. The missing name keeps the spelling it
  // was called with, and choice and flag keep their values.
  p.RunCheck("BGS_1_9", 1, flag, "GET_FLD", 7);
  ASSERT_EQ(h.calls.size(), 3u);
  EXPECT_EQ(h.calls[0], "UNDEF_ERRO FINISH 2 missing EXTERNAL  SUPP");
  EXPECT_EQ(h.calls[1], "UNDEF_ERRO VELDMARK 0 missing EXTERNAL  menu_1");
  EXPECT_EQ(h.calls[2], "UNDEF_ERRO GET_FLD 7 missing EXTERNAL  BGS_1_9");
  EXPECT_EQ(choice, 5);
  EXPECT_TRUE(flag);
}

TEST(ProgramRun, ARetryLooksTheNameUpAgain) {
  Rig rig;
  RecordingHandlers h;
  program::Program p{rig.con, rig.env, ".", rig.db, h};
  int ran = 0;
  h.on_undef = [&] {
    p.reg.DefLine("CLSAY_2", [&](int offset) { ran = offset; });
    // True asks for another lookup, which now finds the routine defined just above. One recorded
    // call and ran == 4 show that the retry succeeded with the original argument.
    return true;
  };
  p.RunLine("CLSAY_2", 4);
  EXPECT_EQ(h.calls.size(), 1u);
  EXPECT_EQ(ran, 4);
}

TEST(ProgramRun, ArgumentsReachTheRoutine) {
  Rig rig;
  rig.p.reg.DefMenu("menu_0", [](int& c) { c = 6; });
  rig.p.reg.DefSeek("SUPP_S", [&](int key, const std::string& func) {
    // Mixes both arguments into one number: key 1 and the three letters of "GET" give 1 * 10 + 3 =
    // 13.
    rig.p.s.SEEK_STAT = key * 10 + static_cast<int>(func.size());
  });
  int choice = 0;
  rig.p.RunMenu("MENU_0", choice);
  EXPECT_EQ(choice, 6);
  rig.p.RunSeek("supp_s", 1, "GET");
  EXPECT_EQ(rig.p.s.SEEK_STAT, 13);
}

// The calls upward reach what the program was given: nothing before the forms
// set theirs (each a missing routine), then the message rows and the question
// of the forms and the shell's end of a module.
TEST(Upcalls, GoToTheLayerAboveOnceItIsSet) {
  Rig rig;
  RecordingHandlers h;
  program::Program p{rig.con, rig.env, ".", rig.db, h};
  ShowError(p, "No such record");
  p.upcalls().Ask();
  p.upcalls().EndModule();
  EXPECT_EQ(h.calls, (std::vector<std::string>{"UNDEF_ERRO  0 missing EXTERNAL  PRT_ERR",
                                               "UNDEF_ERRO  0 missing EXTERNAL  ASK",
                                               "UNDEF_ERRO  0 missing EXTERNAL  FINISH"}));

  // Emptied so that the last check covers only the calls made after the shell is registered: none
  // of them may end as a missing routine.
  h.calls.clear();
  shell::RegisterShell(p);
  shell::DCL_PUBL(p);
  shell::BFO_STMT(p);
  p.s.NEXT_PROG = "VELDMARK";
  p.upcalls().EndModule();  // the shell's FINISH: back to its menu
  EXPECT_EQ(p.s.NEXT_PROG, "");
  EXPECT_FALSE(p.s.RET_MASTER);
  p.s.STD_DELAY = 0;
  ShowError(p, "No such record", false);
  EXPECT_NE(rig.con.screen().RowText(p.s.MSG_ROW2).find("No such record"), std::string::npos);
  EXPECT_TRUE(h.calls.empty());
}

// A module's table of routines: each entry under its name, as its own kind,
// called with the Program it was registered for and the caller's arguments.
namespace table {
// The routines in the table are plain functions and cannot capture a local, so they report here.
// The list outlives a test, which therefore clears it first.
std::vector<std::string> ran;
// Records data_dir to show which Program was handed over; the rig's is ".".
void Proc(program::Program& p) { ran.push_back("proc " + p.data_dir); }
void Check(program::Program&, int mode, bool& flag) {
  ran.push_back("check " + std::to_string(mode));
  flag = false;
}
void Menu(program::Program&, int& choice) { choice = 7; }
void Line(program::Program&, int offset) { ran.push_back("line " + std::to_string(offset)); }
void Seek(program::Program& p, int key, const std::string& func) {
  ran.push_back("seek " + std::to_string(key) + " " + func);
}
// An entry states no kind. The function's parameters decide it: (Program&, int, bool&) makes a
// check and (Program&, int) a line routine, so changing a signature moves the name to another
// table.
constexpr program::Routine kRoutines[] = {
    {"XPRT_1", Proc}, {"XGS_1_1", Check}, {"MENU_9", Menu}, {"XLSAY_1", Line}, {"X_S", Seek}};
}  // namespace table

// The three lookups ask for each name under a wrong kind and must find nothing. The calls then go
// by name through the Program, one for each kind, and "xprt_1" shows that case is ignored for
// these entries too.
TEST(ProgramRun, ATableOfRoutinesRegistersEachUnderItsNameAndKind) {
  Rig rig;
  table::ran.clear();
  DefRoutines(rig.p, table::kRoutines);
  EXPECT_EQ(rig.p.reg.FindCheck("XPRT_1"), nullptr);
  EXPECT_EQ(rig.p.reg.FindProc("XLSAY_1"), nullptr);
  EXPECT_EQ(rig.p.reg.FindLine("MENU_9"), nullptr);
  rig.p.Run("xprt_1");
  bool flag = true;
  rig.p.RunCheck("XGS_1_1", 2, flag);
  int choice = 0;
  rig.p.RunMenu("MENU_9", choice);
  rig.p.RunLine("XLSAY_1", 3);
  rig.p.RunSeek("X_S", 2, "RG");
  EXPECT_FALSE(flag);
  EXPECT_EQ(choice, 7);
  EXPECT_EQ(table::ran, (std::vector<std::string>{"proc .", "check 2", "line 3", "seek 2 RG"}));
}

TEST(ProgramRun, AHotKeyRunsTheProcedureOfItsName) {
  Rig rig;
  rig.StartUp();
  int ran = 0;
  rig.p.reg.DefProc("CLIST_2", [&] { ++ran; });
  // Slot 3, the F3 key. FK_SET binds only the name; the procedure behind it is found in the
  // registry when the key is pressed during the read.
  rig.p.s.FK_PROC[2] = "CLIST_2";
  FK_SET(rig.p, 3, true);
  engine::Value v("    ");
  {
    console::ProgramThread t(rig.term, [&] { rig.con.ReadField(5, 5, v, "XXXX"); });
    rig.term.Push(-2);  // F3
    // Enter ends the field, which the hot key leaves open; without it ReadField would go on
    // waiting and the thread could not finish.
    rig.term.Push(13);
    ASSERT_TRUE(rig.term.WaitIdle());
    t.Finish();
  }
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace vm::testing

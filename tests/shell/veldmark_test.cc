// The whole shell on an in-memory terminal: start-up, the main menu, its
// keys, FINISH and the function-module contract.
#include "shell/shell.h"

#include <gtest/gtest.h>

#include "console/keys.h"
#include "forms/module.h"
#include "forms/skeleton.h"
#include "program/helpers.h"
#include "shell_fixture.h"

namespace vm::testing {
namespace {

// Checks the shell both as a running program and routine by routine. The Session tests register
// their modules first, start the program on its own thread, type keys, and look at screen and
// settings once Keys has returned, when the program is waiting or has ended. The Rig tests call
// FINISH or RunModule directly. Control passes through two settings: NEXT_PROG names what runs
// next, and RET_MASTER is left true when FINISH ends the program. The names listed here are
// registered as small recording modules in both kinds of test.
constexpr const char* kModuleNames[] = {"SUPP", "STOCK", "ORDER", "DELIV", "STOCKREP", "PEREND"};

// Registers every module name as a module that records its run and ends
// normally at once.
void RegisterRecordingModules(Session& session, std::vector<std::string>* ran) {
  program::Program& p = session.p();
  for (const char* name : kModuleNames) {
    // The lambdas run long after this function has returned. p refers to the session's own program
    // and ran to the caller's vector, so both must outlive the run; name is copied because the
    // loop variable is gone by then.
    p.reg.DefProc(name, [&p, ran, name] {
      forms::RunModule(p, "Z", false, [&p, ran, name] {
        // Recorded before FinishModule, which leaves the body by a break and does not return here.
        ran->push_back(name);
        forms::FinishModule(p);
      });
    });
  }
}

TEST(MainMenu, FirstScreenTextAndAttributes) {
  Session session;
  session.Start();
  ExpectScreen(session.term().Shown(), MainMenuScreen(1));
  EXPECT_FALSE(session.term().Cursor().visible);
  EXPECT_EQ(session.s().LEVEL_NO, 0);
  EXPECT_EQ(session.s().MENU_NAME, "menu_0");
  EXPECT_EQ(session.s().NEXT_PROG, "");
  EXPECT_EQ(session.s().PROGRAM_ID, "");
  EXPECT_TRUE(session.s().AUTO_REF);
}

TEST(MainMenu, MovingTheLightBar) {
  struct Case {
    const char* name;
    std::vector<int> keys;
    int want;
  };
  // Options count down the left column, 1 to 4, then down the right, 5 to 7. Right and Down both
  // step to the next number, so Right from option 1 gives 2 and not its neighbour 5; seven steps
  // down from 1 come back to 1.
  const Case cases[] = {
      {"Down", {console::key::kDown}, 2},
      {"Right", {console::key::kRight}, 2},
      {"Up wraps to the last", {console::key::kUp}, 7},
      {"Left wraps to the last", {console::key::kLeft}, 7},
      {"Down past the last wraps to the first",
       {console::key::kDown, console::key::kDown, console::key::kDown, console::key::kDown,
        console::key::kDown, console::key::kDown, console::key::kDown},
       1},
      {"End", {console::key::kEnd}, 7},
      {"End then Home", {console::key::kEnd, console::key::kHome}, 1},
      {"Down four times reaches the right column",
       {console::key::kDown, console::key::kDown, console::key::kDown, console::key::kDown},
       5},
      {"Down five times",
       {console::key::kDown, console::key::kDown, console::key::kDown, console::key::kDown,
        console::key::kDown},
       6},
      {"F2 only marks a skip", {console::key::kDown, console::key::F(2)}, 2},
      {"a key no option begins with", {console::key::kDown, 'Q', '7'}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session session;
    session.Start();
    session.Keys(c.keys);
    ASSERT_FALSE(session.Ended());
    // The whole screen is compared, so the help text has to follow the bar and the old option has
    // to lose its inverse.
    ExpectScreen(session.term().Shown(), MainMenuScreen(c.want));
  }
}

TEST(MainMenu, F2AtTheMenuSetsSkipReqOnly) {
  Session session;
  session.Start();
  session.Keys({console::key::F(2)});
  EXPECT_FALSE(session.Ended());
  EXPECT_TRUE(session.s().SKIP_REQ);
}

TEST(MainMenu, ChoosingRunsTheModuleNamedByTheOption) {
  struct Case {
    const char* name;
    std::vector<int> keys;
    const char* want;
  };
  // Letters count in either case. The other keys work on the highlighted option: End goes to 7 and
  // Up to 6, which is PEREND; three steps down from 1 reach 4, DELIV. PgUp, PgDn, Ctrl-W and F10
  // choose just as Enter does.
  const Case cases[] = {
      {"a", {'a'}, "SUPP"},
      {"A", {'A'}, "SUPP"},
      {"b", {'b'}, "STOCK"},
      {"C", {'C'}, "ORDER"},
      {"d", {'d'}, "DELIV"},
      {"E is STOCKREP, not STOCK", {'E'}, "STOCKREP"},
      {"f", {'f'}, "PEREND"},
      {"Enter", {console::key::kEnter}, "SUPP"},
      {"Down, PgDn", {console::key::kDown, console::key::kPgDn}, "STOCK"},
      {"End, Up, PgUp", {console::key::kEnd, console::key::kUp, console::key::kPgUp}, "PEREND"},
      {"Down x3, Ctrl-W",
       {console::key::kDown, console::key::kDown, console::key::kDown, console::key::kCtrlW},
       "DELIV"},
      {"F10 chooses the highlighted option",
       {console::key::kDown, console::key::kDown, console::key::F(10)},
       "ORDER"},
      {"Down x4, F10",
       {console::key::kDown, console::key::kDown, console::key::kDown, console::key::kDown,
        console::key::F(10)},
       "STOCKREP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session session;
    std::vector<std::string> ran;
    RegisterRecordingModules(session, &ran);
    session.Start();
    session.Keys(c.keys);
    ASSERT_FALSE(session.Ended());
    // One run exactly: the module has ended normally, and FINISH must not start it again. The
    // check also guards the read of ran[0].
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0], c.want);
    // Back at a freshly drawn menu.
    ExpectScreen(session.term().Shown(), MainMenuScreen(1));
  }
}

TEST(MainMenu, ExitEscAndLowerCaseXEndTheProgram) {
  struct Case {
    const char* name;
    std::vector<int> keys;
  };
  // Option 7 is the exit, so End with Enter and Up with F10 leave through the highlighted option:
  // Up from 1 wraps to 7.
  const Case cases[] = {
      {"X", {'X'}},
      {"x", {'x'}},
      {"Esc", {console::key::kEsc}},
      {"End, Enter", {console::key::kEnd, console::key::kEnter}},
      {"Up, F10", {console::key::kUp, console::key::F(10)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session session;
    std::vector<std::string> ran;
    RegisterRecordingModules(session, &ran);
    session.Start();
    session.Keys(c.keys);
    ASSERT_TRUE(session.Ended());
    session.Join();
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(session.exit_status(), 0);
    const console::CursorState cursor = session.term().Cursor();
    // The menu hides the cursor, so the program must show it again on its way out and park it at
    // the start of the bottom row.
    EXPECT_TRUE(cursor.visible);
    EXPECT_EQ(cursor.row, 24);
    EXPECT_EQ(cursor.col, 0);
    EXPECT_TRUE(session.s().RET_MASTER);
  }
}

TEST(MainMenu, AnUnregisteredModuleIsReportedAndEndsTheProgram) {
  Session session;
  session.Start();
  session.Keys({'A'});
  ASSERT_FALSE(session.Ended());
  // The name is looked up when FINISH tries to run the module, so the message names FINISH and the
  // missing routine.
  EXPECT_EQ(session.term().Row(23),
            program::CENTRE("UNDEF ERROR in FINISH, line 2. missing EXTERNAL SUPP", 80));
  EXPECT_EQ(session.term().Attrs(23), std::vector<uint8_t>(80, 0x70));
  EXPECT_EQ(session.term().Row(24), program::CENTRE("Press any key to end program", 80));
  EXPECT_EQ(session.term().Attrs(24), std::vector<uint8_t>(80, 0x70));
  session.Keys({' '});
  ASSERT_TRUE(session.Ended());
  session.Join();
  EXPECT_EQ(session.exit_status(), shell::kRunTimeErrorStatus);  // not the operator's end
  const console::CursorState cursor = session.term().Cursor();
  EXPECT_TRUE(cursor.visible);
  EXPECT_EQ(cursor.row, 24);
  EXPECT_EQ(cursor.col, 0);
}

TEST(MainMenu, AfterAModuleTheMenuIsDrawnFromScratch) {
  Session session;
  program::Program& p = session.p();
  bool auto_ref_inside = true;
  std::string id_inside, next_inside;
  p.reg.DefProc("STOCK", [&] {
    forms::RunModule(p, "C", false, [&] {
      auto_ref_inside = p.s.AUTO_REF;
      id_inside = p.s.PROGRAM_ID;
      next_inside = p.s.NEXT_PROG;
      p.con.ClearScreen();
      p.con.Say(3, 3, "STOCK SCREEN");
      // Holds the module at a key wait, so that Keys returns to the test while the module's screen
      // is up.
      p.con.WaitKey();
      forms::FinishModule(p);
      p.con.Say(4, 4, "never shown");
    });
  });
  session.Start();
  session.Keys({console::key::kDown, console::key::kEnter});
  EXPECT_EQ(session.term().Row(3).substr(3, 12), "STOCK SCREEN");
  EXPECT_FALSE(session.term().Cursor().visible);
  EXPECT_FALSE(auto_ref_inside);
  EXPECT_EQ(id_inside, "C");
  // NEXT_PROG names the shell before the body starts, so a module that leaves it alone goes back
  // to the menu.
  EXPECT_EQ(next_inside, "VELDMARK");
  session.Keys({' '});
  ASSERT_FALSE(session.Ended());
  ExpectScreen(session.term().Shown(), MainMenuScreen(1));
  EXPECT_EQ(session.s().LEVEL_NO, 0);
  EXPECT_TRUE(session.s().AUTO_REF);
  EXPECT_EQ(session.s().PROGRAM_ID, "");
  EXPECT_FALSE(session.s().RET_MASTER);
  EXPECT_EQ(session.s().NEXT_PROG, "");
  session.Keys({'X'});
  EXPECT_TRUE(session.Ended());
  session.Join();
}

TEST(MainMenu, AnErrorInsideAModuleReturnsToTheMenu) {
  Session session;
  program::Program& p = session.p();
  int runs = 0;
  p.reg.DefProc("PEREND", [&] {
    forms::RunModule(p, "F", false, [&] {
      ++runs;
      if (runs == 1) p.handlers.MISC_ERROR("FPRT_1", 3, "RUN error", "RUN");
      forms::FinishModule(p);
    });
  });
  session.Start();
  session.Keys({'F'});
  EXPECT_EQ(session.term().Row(23), program::CENTRE("MISC ERROR in FPRT_1, line 3. RUN error", 80));
  session.Keys({' '});
  // An error inside a module costs the operator that module alone; an error raised from FINISH
  // itself, with no module around it, ends the program after the key.
  ASSERT_FALSE(session.Ended());
  // The module's recovery point showed the cursor; the menu is back and
  // hides it again.
  ExpectScreen(session.term().Shown(), MainMenuScreen(1));
  EXPECT_FALSE(session.term().Cursor().visible);
  EXPECT_TRUE(session.s().AUTO_REF);
  // The next run of a module starts afresh.
  session.Keys({'F'});
  EXPECT_EQ(runs, 2);
  ASSERT_FALSE(session.Ended());
  ExpectScreen(session.term().Shown(), MainMenuScreen(1));
}

// An option bar without help under an error on row 24 turns the menu
// messages off; the main menu still shows its help texts on row 24 afterwards.
TEST(MainMenu, HelpTextsAreBackAfterABarThatKeptAnErrorInView) {
  Session session;
  program::Program& p = session.p();
  p.reg.DefProc("SUPP", [&] {
    forms::RunModule(p, "B", false, [&] {
      p.s.MSG_LINE2 = "Record not found on database";
      forms::PRT_ERR(p);
      p.s.QT_TEXT = "Insert Record\\Re-enter";
      // ASK waits for a choice from the bar, so the first Keys call returns with the error still
      // in view. R then takes Re-enter by its first letter.
      forms::ASK(p);
      forms::FinishModule(p);
    });
  });
  session.Start();
  session.Keys({'A'});
  EXPECT_EQ(session.term().Row(24), program::CENTRE("Record not found on database", 80));
  session.Keys({'R'});
  ASSERT_FALSE(session.Ended());
  ExpectScreen(session.term().Shown(), MainMenuScreen(1));
  session.Keys({console::key::kDown});
  ExpectScreen(session.term().Shown(), MainMenuScreen(2));
}

// A module abandoned after an error leaves none of its temporary hot keys
// bound: F3 at the main menu no longer reaches the module's list.
TEST(MainMenu, AnErrorInsideAModuleReleasesItsTemporaryHotKeys) {
  Session session;
  program::Program& p = session.p();
  int lists = 0;
  p.reg.DefProc("CLIST_2", [&] { ++lists; });
  p.reg.DefProc("STOCK", [&] {
    forms::RunModule(p, "C", true, [&] {
      // The C++ array counts from 0, so index 2 belongs to F3, the key given to FK_SET; the
      // registry name FK_PROC[2] counts from 1 and means F2.
      p.s.FK_PROC[2] = "CLIST_2";
      FK_SET(p, 3, true);
      p.con.WaitKey();
      // The error leaves the body with F3 still bound, so releasing it falls to the recovery and
      // not to the module.
      p.handlers.DB_ERROR("CLIST_2", 4, "index file corrupted");
    });
  });
  session.Start();
  session.Keys({'B'});
  session.Keys({' '});  // the module's own key wait
  EXPECT_EQ(session.term().Row(23),
            program::CENTRE("DB ERROR in CLIST_2, line 4. index file corrupted", 80));
  session.Keys({' '});
  ASSERT_FALSE(session.Ended());
  ExpectScreen(session.term().Shown(), MainMenuScreen(1));
  session.Keys({console::key::F(3)});
  EXPECT_EQ(lists, 0);
  // The count alone would stay 0 if the key were merely swallowed; this looks at the binding
  // itself.
  EXPECT_EQ(p.con.HotKey(console::key::F(3)), nullptr);
  // The permanent keys F10 and F2 stay bound.
  EXPECT_NE(p.con.HotKey(console::key::F(10)), nullptr);
  EXPECT_NE(p.con.HotKey(console::key::F(2)), nullptr);
}

TEST(MainMenu, AModuleThatEmptiesNextProgEndsTheProgram) {
  // A module whose table cannot be found runs FINISH from inside twice: the
  // first call leaves the menu name, the second ends the program.
  Session session;
  program::Program& p = session.p();
  p.reg.DefProc("SUPP", [&] {
    forms::RunModule(p, "B", false, [&] {
      // NEXT_PROG still names the shell here, so FINISH empties it and returns normally. The
      // second call meets the empty name, which means the end: it sets RET_MASTER and breaks.
      p.upcalls().EndModule();
      EXPECT_EQ(p.s.NEXT_PROG, "");
      EXPECT_FALSE(p.s.RET_MASTER);
      EXPECT_THROW(p.upcalls().EndModule(), program::Break);
      EXPECT_TRUE(p.s.RET_MASTER);
      p.CheckUnwind();
    });
  });
  session.Start();
  session.Keys({'A'});
  ASSERT_TRUE(session.Ended());
  session.Join();
  EXPECT_EQ(session.exit_status(), 0);
  EXPECT_TRUE(session.term().Cursor().visible);
}

// FINISH compares NEXT_PROG as a whole text, trailing blanks apart.
TEST(Finish, ExactComparisonOfModuleNames) {
  struct Case {
    const char* next_prog;
    const char* want_run;  // "" = none
    bool want_end;
  };
  // Trailing blanks drop out, so "SUPP  " runs SUPP. A shorter name, a longer one or one in small
  // letters matches nothing and ends the program, while VELDMARK runs nothing and goes back to the
  // menu.
  const Case cases[] = {
      {"STOCKREP", "STOCKREP", false},
      {"STOCK", "STOCK", false},
      {"SUPP  ", "SUPP", false},
      {"SUP", "", true},
      {"SUPPX", "", true},
      {"supp", "", true},
      {"RETURN", "", true},
      {"", "", true},
      {"VELDMARK", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.next_prog + "\"");
    Rig rig;
    rig.StartUp();
    std::vector<std::string> ran;
    for (const char* name : kModuleNames) {
      rig.p.reg.DefProc(name, [&rig, &ran, name] {
        ran.push_back(name);
        // FINISH goes on with whatever name the module leaves behind, so each one asks for the
        // menu to stop after a single run.
        rig.p.s.NEXT_PROG = "VELDMARK";
      });
    }
    rig.p.s.NEXT_PROG = c.next_prog;
    shell::FINISH(rig.p);
    EXPECT_EQ(ran.empty() ? std::string() : ran[0], c.want_run);
    EXPECT_LE(ran.size(), 1u);
    EXPECT_EQ(rig.p.s.RET_MASTER, c.want_end);
    if (!c.want_end) {
      EXPECT_EQ(rig.p.s.NEXT_PROG, "");
    }
    if (c.want_end) {
      EXPECT_TRUE(rig.con.CursorVisible());
      EXPECT_EQ(rig.con.Row(), 24);
      EXPECT_EQ(rig.con.Col(), 0);
    }
  }
}

TEST(Finish, RunsModulesUntilOneAsksForTheMenu) {
  Rig rig;
  rig.StartUp();
  std::vector<std::string> ran;
  rig.p.reg.DefProc("ORDER", [&] {
    ran.push_back("ORDER");
    // A module may leave this set; FINISH has to clear it before DELIV runs, and must follow
    // NEXT_PROG instead of ending.
    rig.p.s.RET_MASTER = true;
    rig.p.s.NEXT_PROG = "DELIV";  // a module may hand over to another
  });
  rig.p.reg.DefProc("DELIV", [&] {
    EXPECT_FALSE(rig.p.s.RET_MASTER);
    ran.push_back("DELIV");
    rig.p.s.NEXT_PROG = "VELDMARK";
  });
  rig.p.s.NEXT_PROG = "ORDER";
  shell::FINISH(rig.p);
  EXPECT_EQ(ran, (std::vector<std::string>{"ORDER", "DELIV"}));
  EXPECT_FALSE(rig.p.s.RET_MASTER);
  EXPECT_EQ(rig.p.s.NEXT_PROG, "");
}

TEST(Module, ContractRestoresTheShellsSettingsOnEveryWayOut) {
  Rig rig;
  rig.StartUp();
  rig.p.s.AUTO_REF = true;
  // A break from an error handler: cursor shown, AUTO_REF back.
  rig.con.ShowCursor(false);
  forms::RunModule(rig.p, "B", false, [&] {
    EXPECT_FALSE(rig.p.s.AUTO_REF);
    // RunModule leaves the cursor hidden on the way in, so the cursor seen afterwards was shown by
    // the recovery.
    EXPECT_FALSE(rig.con.CursorVisible());
    throw program::Break{};
  });
  EXPECT_TRUE(rig.p.s.AUTO_REF);
  EXPECT_TRUE(rig.con.CursorVisible());
  EXPECT_EQ(rig.p.s.PROGRAM_ID, "");
  // A lost terminal passes through, and AUTO_REF is still put back.
  EXPECT_THROW(forms::RunModule(rig.p, "C", false, [] { throw console::TerminalLost{}; }),
               console::TerminalLost);
  EXPECT_TRUE(rig.p.s.AUTO_REF);
  // The normal end: FinishModule breaks to the recovery point itself.
  bool closed = false;
  rig.con.ShowCursor(false);
  forms::RunModule(rig.p, "G", true, [&] {
    // The function handed over runs before the break, which gives a module its chance to close up.
    forms::FinishModule(rig.p, [&] { closed = true; });
    ADD_FAILURE() << "FinishModule must break";
  });
  EXPECT_TRUE(closed);
  EXPECT_TRUE(rig.p.s.RET_MASTER);
  EXPECT_TRUE(rig.con.CursorVisible());
  EXPECT_EQ(rig.con.Row(), 24);
  EXPECT_EQ(rig.con.Col(), 0);
}

TEST(Startup, WrongArgumentCountsAreIgnored) {
  struct Case {
    std::vector<std::string> args;
    const char* seg;
    const char* off;
  };
  // Two arguments exactly are taken, as texts; the other counts leave both settings empty, even
  // where the first one or two could have been used.
  const Case cases[] = {
      {{}, "", ""},
      {{"12"}, "", ""},
      {{"0", "34"}, "0", "34"},
      {{"12", "34", "56"}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.args.size()) + " arguments");
    Session session;
    session.Start(c.args);
    EXPECT_EQ(session.s().NPRG_SEG, c.seg);
    EXPECT_EQ(session.s().NPRG_OFF, c.off);
    session.Keys({console::key::kEsc});
    EXPECT_TRUE(session.Ended());
    session.Join();
  }
}

TEST(Startup, ALostTerminalEndsTheRun) {
  Session session;
  session.Start();
  session.term().Close();
  session.Join();  // the lost terminal passes out of VELDMARK and is not rethrown
  EXPECT_TRUE(session.Ended());
  // No status at all sets this end apart from the 0 of a normal end and from kRunTimeErrorStatus.
  EXPECT_FALSE(session.exit_status().has_value());
}

}  // namespace
}  // namespace vm::testing

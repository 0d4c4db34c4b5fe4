// The run-time error handlers: their messages, the key wait and the break.
#include "shell/handlers.h"

#include <gtest/gtest.h>

#include <functional>

#include "console/keys.h"
#include "program/helpers.h"
#include "shell_fixture.h"

namespace vm::testing {
namespace {

// Runs one handler call on its own thread and tells how it ended.
struct HandlerRun {
  // A handler still blocked on its key reads as kNotYet, so a test can tell waiting from each way
  // of ending. A false return and a Break are kept apart because the caller of a handler sees them
  // differently.
  enum class End { kNotYet, kReturnedTrue, kReturnedFalse, kBreak };

  explicit HandlerRun(Rig& rig) : rig_(rig) {}
  // The call runs on a program thread because a handler may block until a key comes, while the
  // test has to look at the screen and push that key. The lambda copies call but holds this, so
  // the HandlerRun must stay where it is until Finish.
  void Start(std::function<bool(program::ErrorHandlers&)> call) {
    thread_ = std::make_unique<console::ProgramThread>(rig_.term, [this, call] {
      try {
        end_ = call(rig_.handlers) ? End::kReturnedTrue : End::kReturnedFalse;
      } catch (const program::Break&) {
        end_ = End::kBreak;
      }
    });
    // The test goes on only once the terminal is idle, so it can read the rows without racing the
    // handler. A failed ASSERT here leaves Start alone, not the test that called it.
    ASSERT_TRUE(rig_.term.WaitIdle());
  }
  // The thread is finished before end_ is read, so the key that ends the handler must have been
  // pushed by then.
  End Finish() {
    thread_->Finish();
    return end_;
  }

  Rig& rig_;
  End end_ = End::kNotYet;
  // Declared last and so destroyed first, while end_ and rig_, which the thread's lambda uses,
  // still exist.
  std::unique_ptr<console::ProgramThread> thread_;
};

TEST(ErrorHandlers, MessagesWaitForAKeyAndBreak) {
  struct Case {
    const char* name;
    std::function<bool(program::ErrorHandlers&)> call;
    std::string line1, line2;  // "" = the row is left as it was
  };
  const Case cases[] = {
      {"EXPR_ERROR",
       [](program::ErrorHandlers& h) {
         // The expression and its operands are passed in but do not show in the expected row,
         // which holds only the procedure, the line number and the message.
         return h.EXPR_ERROR("BGS_1_1", 12, "zero divide", "_1 / _2", "5", "0", "");
       },
       "EXPR ERROR in BGS_1_1, line 12. zero divide", "Press any key to end program"},
      {"EXPR_ERROR in an index key",
       [](program::ErrorHandlers& h) {
         return h.EXPR_ERROR("STOCK_B", 5, "type mismatch (in index key)", "_1 + _2", "", "", "");
       },
       "EXPR ERROR in STOCK_B, line 5. type mismatch (in index key)",
       "Press any key to end program"},
      {"UNDEF_ERRO",
       [](program::ErrorHandlers& h) {
         return h.UNDEF_ERRO("FINISH", 2, "missing EXTERNAL", "", "SUPP");
       },
       "UNDEF ERROR in FINISH, line 2. missing EXTERNAL SUPP", "Press any key to end program"},
      {"MISC_ERROR",
       [](program::ErrorHandlers& h) { return h.MISC_ERROR("GPRT_1", 4, "RUN error", "RUN"); },
       "MISC ERROR in GPRT_1, line 4. RUN error", "Press any key to end program"},
      {"OPEN_ERROR",
       [](program::ErrorHandlers& h) {
         return h.OPEN_ERROR("OPENFILE", 3, "open error", "USE", "./SUPP.DBF", 13, false);
       },
       "OPEN ERROR in OPENFILE, line 3. open error ./SUPP.DBF (13)",
       "Press any key to end program"},
      {"OPEN_ERROR with a long folder: the file name and the code stay",
       [](program::ErrorHandlers& h) {
         // The expected row is exactly full: 41 characters up to the path, 34 for the shortened
         // path and 5 for the code with its leading space make 80.
         return h.OPEN_ERROR("SUPP_B", 4, "open error", "USE",
                             "/home/operator/stock/branch-offices/north-east/2026/SUPP.DBF", 21,
                             false);
       },
       "OPEN ERROR in SUPP_B, line 4. open error ...ffices/north-east/2026/SUPP.DBF (21)",
       "Press any key to end program"},
      {"OPEN_ERROR of an index on a conflict",
       [](program::ErrorHandlers& h) {
         // The conflict flag is true here as in the silent USE test further down, yet this SET
         // INDEX failure shows its message and breaks like the other cases.
         return h.OPEN_ERROR("SETNTX", 9, "open error", "SET INDEX", "./STOCK1.NTX", 11, true);
       },
       "OPEN ERROR in SETNTX, line 9. open error ./STOCK1.NTX (11)",
       "Press any key to end program"},
      {"DB_ERROR",
       [](program::ErrorHandlers& h) { return h.DB_ERROR("SUPP_S", 5, "index file corrupted"); },
       "DB ERROR in SUPP_S, line 5. index file corrupted", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.StartUp();
    // A marker for row 24: it must survive where line2 is empty and be replaced where a second
    // line is expected.
    rig.con.Say(24, 0, "untouched");
    int to_screen = 0;
    rig.p.output_to_screen = [&] { ++to_screen; };
    // Keys typed before the failure are discarded, not taken as the answer.
    rig.con.PushKey('y');
    // Had the handler taken either key as its answer, it would have ended before Start came back,
    // and the kNotYet check would fail.
    rig.con.PushKey(13);
    HandlerRun run(rig);
    run.Start(c.call);
    EXPECT_EQ(run.end_, HandlerRun::End::kNotYet) << "the handler must wait for a key";
    EXPECT_EQ(to_screen, 1);
    EXPECT_EQ(rig.term.bells(), 1);
    EXPECT_EQ(rig.term.Row(23), program::CENTRE(c.line1, 80));
    // All 80 cells are compared, so the attribute must also cover the padding on both sides of the
    // message.
    EXPECT_EQ(rig.term.Attrs(23), std::vector<uint8_t>(80, 0x70));
    if (c.line2.empty()) {
      EXPECT_EQ(rig.term.Row(24), program::JUSTL("untouched", 80));
    } else {
      EXPECT_EQ(rig.term.Row(24), program::CENTRE(c.line2, 80));
      EXPECT_EQ(rig.term.Attrs(24), std::vector<uint8_t>(80, 0x70));
    }
    rig.term.Push('q');
    EXPECT_EQ(run.Finish(), HandlerRun::End::kBreak);
  }
}

TEST(FitPath, ShortensTheFolderFromItsLeftAndKeepsTheFileName) {
  struct Case {
    std::string path;
    // Counted in bytes, and not a hard limit: a file name that does not fit is kept whole, so the
    // result may be longer than width.
    size_t width;
    std::string expected;
  };
  // At width 13 the 14-byte path keeps its last 10 bytes behind three dots. The path with the
  // two-byte character has 15 bytes: at width 13 the last 10 would begin with that character's
  // second byte, so it is dropped and the result is 12 bytes; at width 14 the last 11 hold the
  // character whole.
  const Case cases[] = {
      {"/data/SUPP.DBF", 14, "/data/SUPP.DBF"},
      {"/data/SUPP.DBF", 13, "...a/SUPP.DBF"},
      {"/a/long/folder/STOCK1.NTX", 16, "...er/STOCK1.NTX"},
      {"/a/long/folder/STOCK1.NTX", 4, ".../STOCK1.NTX"},  // the name is never cut
      {"SUPP.DBF", 5, "...SUPP.DBF"},
      // Not inside a character of several bytes: "\xC3\xA9" is one.
      {"/caf\xC3\xA9/SUPP.DBF", 13, ".../SUPP.DBF"},
      {"/caf\xC3\xA9/SUPP.DBF", 14, "...\xC3\xA9/SUPP.DBF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " in " + std::to_string(c.width));
    const std::string got = shell::FitPath(c.path, c.width);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(ErrorHandlers, SharingConflictWhileOpeningATableIsSilent) {
  Rig rig;
  rig.StartUp();
  const console::Screen before = rig.con.screen();
  // Starts as true, so the false checked below can only have come from the handler.
  bool retry = true;
  // Called on the test's own thread, without HandlerRun, because this path must not wait for a
  // key; nobody would be there to push one.
  EXPECT_NO_THROW(
      retry = rig.handlers.OPEN_ERROR("OPENFILE", 4, "open error", "USE", "./SUPP.DBF", 11, true));
  EXPECT_FALSE(retry);
  EXPECT_TRUE(rig.con.screen() == before);
  EXPECT_EQ(rig.term.bells(), 0);
}

TEST(ErrorHandlers, PrinterErrorOffersRetryOrQuit) {
  struct Case {
    const char* name;
    std::vector<int> keys;
    // True means the printing is tried again. Quitting is a Break, not a false return, so no case
    // wants kReturnedFalse.
    HandlerRun::End want;
  };
  // The menu starts on Retry, and Up from there wraps round to Quit. A letter chooses at once,
  // without Enter.
  const Case cases[] = {
      {"R retries", {'R'}, HandlerRun::End::kReturnedTrue},
      {"Enter on Retry", {console::key::kEnter}, HandlerRun::End::kReturnedTrue},
      {"q quits", {'q'}, HandlerRun::End::kBreak},
      {"Right then Enter quits",
       {console::key::kRight, console::key::kEnter},
       HandlerRun::End::kBreak},
      {"Esc quits", {console::key::kEsc}, HandlerRun::End::kBreak},
      {"PgUp quits", {console::key::kPgUp}, HandlerRun::End::kBreak},
      {"Up moves to Quit", {console::key::kUp, console::key::kEnter}, HandlerRun::End::kBreak},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.StartUp();
    int to_screen = 0;
    rig.p.output_to_screen = [&] { ++to_screen; };
    HandlerRun run(rig);
    run.Start([](program::ErrorHandlers& h) { return h.PRINT_ERRO("GREP_1", 30); });
    EXPECT_EQ(to_screen, 1);
    EXPECT_EQ(rig.term.Row(24), program::CENTRE("Printer Error", 80));
    // "Retry\Quit" on row 23: L = 9, two options, first at (80 - 12) / 2.
    EXPECT_EQ(rig.term.Row(23).substr(34, 12), "Retry  Quit ");
    // Pushed only after the rows are checked, since the first key may already choose and end the
    // handler.
    for (int k : c.keys) rig.term.Push(k);
    EXPECT_EQ(run.Finish(), c.want);
  }
}

}  // namespace
}  // namespace vm::testing

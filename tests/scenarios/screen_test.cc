// What the operator sees of the program as a whole, whatever the module: the
// run-time error messages and the keys typed ahead of them, messages shown
// before long work, and the cursor at the main menu.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "harness.h"

namespace vm::scenarios {
namespace {

using namespace console::key;

// SUPP.DBF replaced by a folder: opening it fails with the system's "is a
// directory", and keys typed ahead of the message do not dismiss it. The
// folder's long name gives way on the row to the file's name and the code.
TEST(ScreenTest, OpenErrorStandsAgainstKeysTypedAhead) {
  Scenario sc;
  const std::string table = sc.data().path() + "/SUPP.DBF";
  std::filesystem::remove(table);
  std::filesystem::create_directory(table);
  sc.Start();
  sc.Type("aq");  // one burst: the q was typed before the error appeared
  const std::string head = "OPEN ERROR in SUPP_B, line 4. open error ";
  const std::string whole = head + table + " (21)";
  ASSERT_GT(whole.size(), 80u) << "the test wants a folder too long for the row";
  // The end of the path, as much of it as the row holds after "...".
  const std::string shown = head + "..." + whole.substr(whole.size() - (80 - head.size() - 3));
  EXPECT_EQ(sc.Row(23), Centred(shown)) << sc.Dump();
  EXPECT_EQ(shown.substr(shown.size() - 14), "/SUPP.DBF (21)");
  EXPECT_EQ(sc.Row(24), Centred("Press any key to end program"));
  EXPECT_EQ(sc.term().Pending(), 0);
  sc.Key(kEnter);
  EXPECT_NE(sc.Row(2).find("MAIN MENU"), std::string::npos) << sc.Dump();
  sc.EndProgram();
}

// A stale or missing index file is rebuilt when the module opens its table;
// the notice of the rebuild is on the terminal while it works, before the
// module's screen.
TEST(ScreenTest, TheRebuildAtOpenShowsItsNotice) {
  Scenario sc;
  std::filesystem::remove(sc.data().path() + "/STOCK2.NTX");
  sc.Start();
  sc.term().KeepFrames(true);
  sc.Type("B");
  ASSERT_NE(sc.Row(0).find("Stock Details"), std::string::npos) << sc.Dump();
  // The notice, then how far the work is at the end of its row, up to its end.
  const std::string text = "Index rebuild for file STOCK in progress. Please wait...";
  auto padded = [](std::string r) { return r.resize(80, ' '), r; };
  const std::string notice = padded(Centred(text));
  std::string done = notice;
  done.replace(76, 4, "100%");
  bool seen = false, seen_done = false;
  for (const console::Screen& frame : sc.term().Frames()) {
    const std::string row = padded(console::Cp437ToUtf8(frame.RowBytes(24)));
    seen = seen || row == notice;
    seen_done = seen_done || (seen && row == done);
  }
  EXPECT_TRUE(seen);
  EXPECT_TRUE(seen_done);
  EXPECT_TRUE(sc.data().FileExists("STOCK2.NTX"));
  EXPECT_TRUE(sc.data().Check().empty());
  sc.Key(kEsc);
  sc.EndProgram();
}

// The main menu has no input: its cursor is hidden when it first appears and
// each time a module hands back to it.
TEST(ScreenTest, TheCursorIsHiddenAtTheMainMenu) {
  Scenario sc;
  sc.Start();
  EXPECT_FALSE(sc.Cursor().visible);
  for (const char* module : {"A", "B"}) {
    SCOPED_TRACE(module);
    sc.Type(module);
    ASSERT_TRUE(sc.Cursor().visible) << sc.Dump();
    sc.Key(kEsc);
    ASSERT_NE(sc.Row(2).find("MAIN MENU"), std::string::npos) << sc.Dump();
    EXPECT_FALSE(sc.Cursor().visible);
  }
  sc.EndProgram();
}

// Ctrl-C at a terminal means "get me out": it is Esc. The terminal's PgDn
// key is PgDn still (at the main menu it chooses the highlighted function).
TEST(ScreenTest, CtrlCIsEscAndPgDnStaysPgDn) {
  Scenario sc;
  sc.Start();
  sc.Key(kPgDn);
  ASSERT_NE(sc.Row(0).find("Supplier Maintenance"), std::string::npos) << sc.Dump();
  sc.TypeAtKeyboard(U"\x03");  // out of the reference field, as Esc
  ASSERT_NE(sc.Row(2).find("MAIN MENU"), std::string::npos) << sc.Dump();
  sc.TypeAtKeyboard(U"\x03");  // Esc at the main menu ends the program
  EXPECT_TRUE(sc.Ended()) << sc.Dump();
}

// A character that code page 437 lacks cannot be stored: it is refused
// with the bell, as any key a field cannot take, and the field goes on.
TEST(ScreenTest, CharactersOutsideTheCodePageAreRefusedWithTheBell) {
  Scenario sc;
  sc.Start();
  sc.Type("B");
  sc.Type("AA100");
  sc.Key(kEnter);
  sc.Type("A");  // amend: the description
  const int bells = sc.bells();
  sc.Key(kHome);
  sc.TypeAtKeyboard(U"€ж\u00e9");
  EXPECT_EQ(sc.bells() - bells, 2);
  EXPECT_EQ(sc.At(5, 31, 7), "éidget ") << sc.Dump();  // typed over the W
  sc.Key(kEsc);
  sc.Key(kEsc);
  sc.Key(kEsc);
  sc.Key(kEsc);
  sc.EndProgram();
}

}  // namespace
}  // namespace vm::scenarios

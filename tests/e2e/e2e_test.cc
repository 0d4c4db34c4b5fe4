// VELDMARK on a real terminal: the built program runs in a detached tmux
// pane of 80 x 25 under tmux-256color and xterm-256color; the tests type
// keys with send-keys and read the pane with capture-pane, colours included.
// Every wait is for a text to appear, with a deadline.
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "pane_test.h"

namespace {

using vm::e2e::Cell;
using vm::e2e::Pane;
using vm::e2e::RowText;
using vm::e2e::TmuxPane;

constexpr int kRows = vm::e2e::kPaneRows, kCols = vm::e2e::kPaneCols;

std::string Centred(const std::string& text, int width) {
  size_t before = (width - text.size()) / 2;
  std::string s(before, ' ');
  s += text;
  s.resize(width, ' ');
  return s;
}

std::string Repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

// Where the seven options stand.
constexpr int kOptionRow[] = {6, 8, 10, 12, 6, 8, 10};
constexpr int kOptionCol[] = {8, 8, 8, 8, 41, 41, 41};
const char* const kHelp[] = {"Add, Amend, Delete and Recall Suppliers",
                             "Add, Amend, Delete and Recall Stock Lines",
                             "",
                             "",
                             "List stock items",
                             "Clear down turnovers at the end of year",
                             ""};

// The option shown black on white (the inverse colour), 0 when not exactly one.
int Highlighted(const Pane& pane) {
  int found = 0;
  for (int i = 0; i < 7; ++i) {
    const Cell& c = pane[kOptionRow[i]][kOptionCol[i]];
    if (c.fg == 0 && c.bg == 7) {
      if (found) return 0;
      found = i + 1;
    }
  }
  return found;
}

bool MenuOn(const Pane& pane, int option) {
  std::string help = kHelp[option - 1];
  std::string want = help.empty() ? std::string(kCols, ' ') : Centred(help, 79) + " ";
  return Highlighted(pane) == option && RowText(pane, 24) == want;
}

class RealTerminal : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { StartWith({}); }
  // VELDMARK in the pane's empty folder; after it the pane shows the
  // terminal's line modes and the program's exit status.
  void StartWith(const std::vector<std::string>& env) {
    tmux_ = vm::e2e::Which("tmux");
    if (tmux_.empty()) GTEST_SKIP() << "tmux is not installed: the real-terminal test is skipped";
    session_.reset();
    session_ = std::make_unique<TmuxPane>(tmux_, "");
    ASSERT_TRUE(session_->Start(session_->dir(), {VELDMARK_BINARY}, GetParam(), env,
                                vm::e2e::kShowLineModes));
    ASSERT_TRUE(session_->WaitForText(2, "MAIN MENU", &pane_)) << "no main menu";
  }
  // The program has ended with status 0 and the shell's screen is back.
  void ExpectNormalEnd(const std::string& exit_line = "EXIT=0") {
    ASSERT_TRUE(session_->WaitForOutput(exit_line)) << "the program did not end: " << exit_line;
    EXPECT_TRUE(session_->WaitForOutput("TTY=icanon echo")) << "the terminal was not restored";
    pane_ = session_->Capture();
    for (int r = 0; r < kRows; ++r) {
      EXPECT_EQ(RowText(pane_, r).find("MAIN MENU"), std::string::npos)
          << "the menu is still on the screen";
    }
  }

  std::string tmux_;
  std::unique_ptr<TmuxPane> session_;
  Pane pane_;
};

TEST_P(RealTerminal, MainMenuWithItsJoinedFrame) {
  EXPECT_EQ(RowText(pane_, 0).substr(0, 50), "  Date                       STOCK CONTROL SYSTEM ");
  EXPECT_EQ(RowText(pane_, 5),
            "      ┌" + Repeat("─", 32) + "┬" + Repeat("─", 31) + "┐" + std::string(8, ' '));
  EXPECT_EQ(RowText(pane_, 13),
            "      └" + Repeat("─", 32) + "┴" + Repeat("─", 31) + "┘" + std::string(8, ' '));
  EXPECT_EQ(RowText(pane_, 6),
            "      │ A - Maintain Supplier Details  │ E - Stock Report              │        ");
  EXPECT_EQ(RowText(pane_, 10),
            "      │ C - Post Orders                │ X - Exit Stock Control System │        ");
  EXPECT_TRUE(MenuOn(pane_, 1));
  // The title bar is inverse too.
  EXPECT_EQ(pane_[0][30].fg, 0);
  EXPECT_EQ(pane_[0][30].bg, 7);
  session_->Type("x");
  ExpectNormalEnd();
}

TEST_P(RealTerminal, ArrowsHomeEndAndF10) {
  struct Step {
    const char* key;
    int want;
  };
  const Step steps[] = {
      {"Down", 2}, {"Right", 3}, {"Up", 2},   {"Left", 1}, {"Up", 7},
      {"Down", 1}, {"End", 7},   {"Home", 1}, {"End", 7},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.key);
    session_->Key(s.key);
    EXPECT_TRUE(session_->WaitFor([&](const Pane& p) { return MenuOn(p, s.want); }, &pane_))
        << "highlighted: " << Highlighted(pane_);
  }
  session_->Key("F10");  // chooses the highlighted option: X
  ExpectNormalEnd();
}

TEST_P(RealTerminal, EscEndsTheProgram) {
  session_->Key("Down");
  ASSERT_TRUE(session_->WaitFor([](const Pane& p) { return MenuOn(p, 2); }, &pane_));
  session_->Key("Escape");
  ExpectNormalEnd();
}

// A record file that cannot be opened (here a folder): the message names it
// with its folder, and a key typed in the same burst as the one that opened
// the module does not dismiss it.
TEST_P(RealTerminal, AnOpenErrorStandsAgainstKeysTypedAhead) {
  const std::string table = session_->dir() + "/SUPP.DBF";
  ASSERT_EQ(mkdir(table.c_str(), 0700), 0);
  session_->Type("aq");
  ASSERT_TRUE(session_->WaitFor(
      [](const Pane& p) {
        return RowText(p, 23).find("OPEN ERROR") != std::string::npos &&
               RowText(p, 24) == Centred("Press any key to end program", 80);
      },
      &pane_))
      << RowText(pane_, 23);
  EXPECT_EQ(RowText(pane_, 23),
            Centred("OPEN ERROR in SUPP_B, line 4. open error " + table + " (21)", 80));
  session_->Type(" ");
  ASSERT_TRUE(session_->WaitFor([](const Pane& p) { return MenuOn(p, 1); }, &pane_));
  rmdir(table.c_str());
  session_->Key("Escape");
  ExpectNormalEnd();
}

// With ESCDELAY from the environment, an arrow key whose bytes arrive apart
// (a slow link) is still the arrow key, not Esc.
TEST_P(RealTerminal, EscDelayFromTheEnvironment) {
  StartWith({"ESCDELAY=3000"});
  ASSERT_TRUE(session_->WaitForText(2, "MAIN MENU", &pane_));
  session_->Type("\x1b");
  // The link's delay between the Esc and the rest of the sequence.
  struct timespec gap = {0, 300 * 1000 * 1000};
  nanosleep(&gap, nullptr);
  session_->Type("OB");  // the rest of Down
  ASSERT_TRUE(session_->WaitFor([](const Pane& p) { return MenuOn(p, 2); }, &pane_))
      << RowText(pane_, 24);
  session_->Key("Escape");
  ExpectNormalEnd();
}

// Under a locale that is not UTF-8 (LANG=C, an 8-bit terminal) the frames
// come from the terminal's line-drawing set, switched in with SO and out with
// SI, and no byte of UTF-8 reaches the terminal.
TEST_P(RealTerminal, OutsideUtf8TheFramesUseTheTerminalsLineDrawingSet) {
  StartWith({"LC_ALL=C", "LANG=C"});
  // With -e the pane keeps the character set switches as SO and SI (and the
  // colours, which are dropped here).
  std::vector<std::string> rows = vm::e2e::SplitRows(
      std::regex_replace(session_->Tmux({"capture-pane", "-p", "-e", "-t", "vm"}).out,
                         std::regex("\x1b\\[[0-9;]*m"), ""));
  EXPECT_EQ(rows[5].substr(0, 73),
            "      \x0el" + std::string(32, 'q') + "w" + std::string(31, 'q') + "k");
  EXPECT_NE(rows[6].find("\x0ex\x0f E - Stock Report"), std::string::npos) << rows[6];
  for (const std::string& row : rows)
    for (unsigned char c : row) EXPECT_LT(c, 0x80) << row;
  session_->Type("x");
  ExpectNormalEnd();
}

TEST_P(RealTerminal, ATerminationSignalRestoresTheTerminal) {
  // The pane runs sh, and sh runs the program.
  const int sh = session_->ShellPid();
  ASSERT_GT(sh, 0);
  const int program = vm::e2e::FirstChild(sh);
  if (program <= 0) GTEST_SKIP() << "the program's process id cannot be found here";
  ASSERT_EQ(kill(program, SIGTERM), 0);
  ExpectNormalEnd("EXIT=1");
}

// A window too small for the screen (a terminal fixed at 80 x 24) says how
// to leave, and Ctrl-C there ends the program with the terminal restored;
// while the window is small other keys are dropped.
TEST_P(RealTerminal, CtrlCEndsTheProgramWhileTheWindowIsTooSmall) {
  session_->Tmux({"resize-window", "-t", "vm", "-x", "80", "-y", "24"});
  ASSERT_TRUE(session_->WaitForText(13, "Ctrl-C ends the program.", &pane_)) << "no way out shown";
  EXPECT_NE(RowText(pane_, 12).find("This one is 80 x 24: please enlarge it."), std::string::npos);
  session_->Key("x");  // dropped: X at the menu would end the program with status 0
  session_->Key("C-c");
  ExpectNormalEnd("EXIT=1");
}

// A terminal that cannot show the screen is refused before anything is
// drawn: the reason on standard error, a failure status, and the terminal's
// line modes as they were.
TEST(UnfitTerminal, IsRefusedWithAMessageBeforeTheScreenIsTouched) {
  struct Case {
    const char* term;
    const char* message;
  };
  const Case cases[] = {
      {"dumb", "veldmark: the terminal type \"dumb\" cannot place the cursor, so the screen"},
      {"no-such-terminal", "veldmark: cannot use the terminal type \"no-such-terminal\""},
  };
  const std::string tmux = vm::e2e::Which("tmux");
  if (tmux.empty()) GTEST_SKIP() << "tmux is not installed: the real-terminal test is skipped";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term);
    TmuxPane session(tmux, "");
    ASSERT_TRUE(
        session.Start(session.dir(), {VELDMARK_BINARY}, c.term, {}, vm::e2e::kShowLineModes));
    ASSERT_TRUE(session.WaitForOutput("EXIT=70")) << "the program did not end with status 70";
    EXPECT_TRUE(session.WaitForOutput("TTY=icanon echo")) << "the terminal was not restored";
    // The pane and its history, wrapped lines joined: the message is the
    // first thing on it and the shell's two lines follow at once, so nothing
    // of the program's screen was drawn.
    const std::string text =
        session.Tmux({"capture-pane", "-p", "-J", "-S", "-200", "-t", "vm"}).out;
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      while (!line.empty() && line.back() == ' ') line.pop_back();
      if (!line.empty()) lines.push_back(line);
    }
    ASSERT_GE(lines.size(), 3u) << text;
    EXPECT_EQ(lines[0].rfind(c.message, 0), 0u) << text;
    EXPECT_EQ(lines[1], "TTY=icanon echo") << text;
    EXPECT_EQ(lines[2], "EXIT=70") << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Terms, RealTerminal, ::testing::Values("tmux-256color", "xterm-256color"),
                         [](const ::testing::TestParamInfo<const char*>& param_info) {
                           std::string n = param_info.param;
                           for (char& c : n) {
                             if (c == '-') c = '_';
                           }
                           return n;
                         });

}  // namespace

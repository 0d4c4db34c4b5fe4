// VELDMARK on a real terminal: the built program runs in a detached tmux
// pane of 80 x 25 under tmux-256color and xterm-256color; the tests type
// keys with send-keys and read the pane with capture-pane, colours included.
// Every wait is for a text to appear, with a deadline.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../common/run_command.h"

namespace {

constexpr int kRows = 25, kCols = 80;

// The path of `program` on PATH, or "" when it is not there.
std::string FindOnPath(const std::string& program) {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

using RunResult = vm::testing::CommandResult;

// Runs argv (no shell) and collects its standard output.
RunResult Run(const std::vector<std::string>& argv) { return vm::testing::RunCommand(argv); }

// One cell of the pane: its character (UTF-8) and SGR colours (-1 = default).
struct Cell {
  std::string ch = " ";
  int fg = -1, bg = -1;
};
using Pane = std::vector<std::vector<Cell>>;

// Parses capture-pane -p -e -N output: SGR sequences set the colours of the
// characters after them, across line ends too.
Pane ParsePane(const std::string& text) {
  Pane pane;
  int fg = -1, bg = -1;
  std::vector<Cell> row;
  auto finish_row = [&] {
    row.resize(kCols);
    pane.push_back(row);
    row.clear();
  };
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      finish_row();
      ++i;
    } else if (c == 0x1B && i + 1 < text.size() && text[i + 1] == '[') {
      size_t end = text.find_first_of("ABCDEFGHJKSTfmnsulh", i + 2);
      if (end == std::string::npos) break;
      if (text[end] == 'm') {
        std::vector<int> params;
        std::string p = text.substr(i + 2, end - i - 2);
        size_t s = 0;
        while (true) {
          size_t semi = p.find(';', s);
          std::string part = p.substr(s, semi == std::string::npos ? std::string::npos : semi - s);
          params.push_back(part.empty() ? 0 : std::atoi(part.c_str()));
          if (semi == std::string::npos) break;
          s = semi + 1;
        }
        for (size_t k = 0; k < params.size(); ++k) {
          int v = params[k];
          if (v == 0) {
            fg = bg = -1;
          } else if (v >= 30 && v <= 37) {
            fg = v - 30;
          } else if (v >= 90 && v <= 97) {
            fg = v - 90 + 8;
          } else if (v >= 40 && v <= 47) {
            bg = v - 40;
          } else if (v >= 100 && v <= 107) {
            bg = v - 100 + 8;
          } else if (v == 39) {
            fg = -1;
          } else if (v == 49) {
            bg = -1;
          } else if ((v == 38 || v == 48) && k + 2 < params.size() && params[k + 1] == 5) {
            (v == 38 ? fg : bg) = params[k + 2];
            k += 2;
          }
        }
      }
      i = end + 1;
    } else {
      size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
      Cell cell;
      cell.ch = text.substr(i, len);
      cell.fg = fg;
      cell.bg = bg;
      row.push_back(cell);
      i += len;
    }
  }
  if (!row.empty()) finish_row();
  while (pane.size() < static_cast<size_t>(kRows)) pane.push_back(std::vector<Cell>(kCols));
  return pane;
}

std::string RowText(const Pane& pane, int row) {
  std::string s;
  for (const Cell& c : pane[row]) s += c.ch;
  return s;
}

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

// A detached tmux server of its own, with VELDMARK running in its one pane.
class TmuxSession {
 public:
  // `env`: NAME=value settings for the program's environment.
  TmuxSession(const std::string& tmux, const std::string& term,
              const std::vector<std::string>& env = {})
      : tmux_(tmux) {
    char dir_template[] = "/tmp/veldmark-e2e-XXXXXX";
    dir_ = mkdtemp(dir_template) ? dir_template : "";
    socket_ = dir_ + "/tmux.sock";
    const std::string conf = dir_ + "/tmux.conf";
    FILE* f = fopen(conf.c_str(), "w");
    if (f) {
      fprintf(f,
              "set -g status off\nset -s escape-time 0\nset -g default-terminal %s\n"
              "set -g remain-on-exit on\n",
              term.c_str());
      fclose(f);
    }
    // The program runs in the empty folder; after it the terminal's line
    // modes (restored: "icanon echo") and the program's exit status are shown.
    const std::string script =
        "cd \"$1\" && \"$0\"; s=$?; "
        "printf 'TTY=%s\\n' \"$(stty -a | tr ' ;' '\\n\\n' | "
        "grep -x -e icanon -e -icanon -e echo -e -echo | tr '\\n' ' ')\"; "
        "echo EXIT=$s";
    std::vector<std::string> args = {"-f", conf, "new-session", "-d", "-x",
                                     "80", "-y", "25",          "-s", "vm"};
    for (const std::string& e : env) args.insert(args.end(), {"-e", e});
    args.insert(args.end(), {"sh", "-c", script, VELDMARK_BINARY, dir_});
    started_ = Tmux(args).status == 0;
    if (started_) Tmux({"resize-window", "-t", "vm", "-x", "80", "-y", "25"});
  }
  ~TmuxSession() {
    Tmux({"kill-server"});
    unlink(socket_.c_str());
    unlink((dir_ + "/tmux.conf").c_str());
    rmdir(dir_.c_str());
  }
  bool started() const { return started_; }
  const std::string& dir() const { return dir_; }  // the program's current directory

  RunResult Tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {tmux_, "-u", "-S", socket_});
    return Run(args);
  }
  // Named keys (Down, F10, Escape, ...) as tmux knows them.
  void Key(const std::string& name) { Tmux({"send-keys", "-t", "vm", name}); }
  // Literal text, as hex so that nothing in it is taken as a key name.
  void Type(const std::string& text) {
    std::vector<std::string> args = {"send-keys", "-t", "vm", "-H"};
    for (unsigned char c : text) {
      char hex[4];
      snprintf(hex, sizeof hex, "%02x", c);
      args.push_back(hex);
    }
    Tmux(args);
  }
  Pane Capture() { return ParsePane(Tmux({"capture-pane", "-p", "-e", "-N", "-t", "vm"}).out); }
  // Polls the pane until `ready` holds or the deadline passes; the last pane
  // read is left in *pane.
  bool WaitFor(const std::function<bool(const Pane&)>& ready, Pane* pane,
               std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      *pane = Capture();
      if (ready(*pane)) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      struct timespec ts = {0, 20 * 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
  }
  bool WaitForText(int row, const std::string& text, Pane* pane) {
    return WaitFor([&](const Pane& p) { return RowText(p, row).find(text) != std::string::npos; },
                   pane);
  }
  // Polls the pane and its history (what the shell printed after the
  // program may have scrolled up) for a text.
  bool WaitForOutput(const std::string& text,
                     std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (Tmux({"capture-pane", "-p", "-S", "-200", "-t", "vm"}).out.find(text) !=
          std::string::npos) {
        return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      struct timespec ts = {0, 20 * 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
  }

 private:
  std::string tmux_, dir_, socket_;
  bool started_ = false;
};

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
  void StartWith(const std::vector<std::string>& env) {
    tmux_ = FindOnPath("tmux");
    if (tmux_.empty()) GTEST_SKIP() << "tmux is not installed: the real-terminal test is skipped";
    setenv("LC_ALL", "C.UTF-8", 1);
    session_.reset();
    session_ = std::make_unique<TmuxSession>(tmux_, GetParam(), env);
    ASSERT_TRUE(session_->started());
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
  std::unique_ptr<TmuxSession> session_;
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

TEST_P(RealTerminal, ATerminationSignalRestoresTheTerminal) {
  // The pane runs sh, and sh runs the program.
  const std::string shell_pid =
      session_->Tmux({"display-message", "-p", "-t", "vm", "#{pane_pid}"}).out;
  const int sh = std::atoi(shell_pid.c_str());
  ASSERT_GT(sh, 0);
  std::string children;
  if (FILE* f = fopen(
          ("/proc/" + std::to_string(sh) + "/task/" + std::to_string(sh) + "/children").c_str(),
          "r")) {
    char buf[256] = {};
    if (fgets(buf, sizeof buf, f)) children = buf;
    fclose(f);
  }
  const int program = std::atoi(children.c_str());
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
  const std::string tmux = FindOnPath("tmux");
  if (tmux.empty()) GTEST_SKIP() << "tmux is not installed: the real-terminal test is skipped";
  setenv("LC_ALL", "C.UTF-8", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term);
    TmuxSession session(tmux, c.term);
    ASSERT_TRUE(session.started());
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

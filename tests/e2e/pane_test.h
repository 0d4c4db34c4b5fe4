// The rig of the real-terminal tests: a tmux server of their own running a
// command (the built program, or strace running it) in a detached pane of
// 80 x 25. A test types keys and reads the pane back as rows of text, as
// cells with their colours, or as text with the pane's history (what the
// shell printed after the program); every wait is for something to appear,
// with a deadline. Tests are skipped where tmux is not installed.
//
// TmuxPane is the server and its pane over a temporary folder of its own;
// PaneTest is the fixture of the suites that run the program once over a
// folder of tables made with the engine.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../common/run_command.h"
#include "data/tables.h"
#include "engine/database.h"
#include "engine/dbf_file.h"
#include "engine/env.h"

namespace vm::e2e {

constexpr int kPaneRows = 25, kPaneCols = 80;

// The path of `program` on PATH, or "" when it is not there.
inline std::string Which(const std::string& program) {
  const char* path = getenv("PATH");
  const std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// Runs argv without a shell; returns its standard output, *status its exit status.
inline std::string RunCommand(const std::vector<std::string>& argv, int* status = nullptr) {
  vm::testing::CommandResult r = vm::testing::RunCommand(argv);
  if (status) *status = r.status;
  return r.out;
}

// The pane's rows as plain text.
inline std::vector<std::string> SplitRows(const std::string& text) {
  std::vector<std::string> rows;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) rows.push_back(line);
  rows.resize(kPaneRows);
  return rows;
}

// One cell of the pane: its character (UTF-8) and SGR colours (-1 = default).
struct Cell {
  std::string ch = " ";
  int fg = -1, bg = -1;
};
using Pane = std::vector<std::vector<Cell>>;

// Parses capture-pane -p -e -N output: SGR sequences set the colours of the
// characters after them, across line ends too.
inline Pane ParsePane(const std::string& text) {
  Pane pane;
  int fg = -1, bg = -1;
  std::vector<Cell> row;
  auto finish_row = [&] {
    row.resize(kPaneCols);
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
  while (pane.size() < static_cast<size_t>(kPaneRows)) {
    pane.push_back(std::vector<Cell>(kPaneCols));
  }
  return pane;
}

inline std::string RowText(const Pane& pane, int row) {
  std::string s;
  for (const Cell& c : pane[row]) s += c.ch;
  return s;
}

// Checks `ready` every 20 ms until it holds or `limit` has passed; false then.
inline bool PollUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    struct timespec ts = {0, 20 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
}

// The first child of process `pid` (the program its shell runs), 0 when
// there is none or it cannot be read.
inline int FirstChild(int pid) {
  int child = 0;
  const std::string children =
      "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  if (FILE* f = fopen(children.c_str(), "r")) {
    char buf[256] = {};
    if (fgets(buf, sizeof buf, f)) child = std::atoi(buf);
    fclose(f);
  }
  return child;
}

// After the command, the pane shows the terminal's line modes ("TTY=icanon
// echo" when they were restored) before the exit status.
inline constexpr char kShowLineModes[] =
    "printf 'TTY=%s\\n' \"$(stty -a | tr ' ;' '\\n\\n' | "
    "grep -x -e icanon -e -icanon -e echo -e -echo | tr '\\n' ' ')\"; ";

// A tmux server of its own, its socket and configuration in a new folder
// /tmp/veldmark-e2e[-TAG]-XXXXXX (removed with everything in it afterwards),
// whose session "vm" runs one command in a detached pane of 80 x 25.
class TmuxPane {
 public:
  TmuxPane(std::string tmux, const std::string& tag) : tmux_(std::move(tmux)) {
    std::string dir_template = "/tmp/veldmark-e2e-" + (tag.empty() ? "" : tag + "-") + "XXXXXX";
    if (mkdtemp(dir_template.data()) != nullptr) dir_ = dir_template;
    socket_ = dir_ + "/tmux.sock";
  }
  ~TmuxPane() {
    if (started_) KillServer();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;

  // The folder of the server; empty when it could not be made.
  const std::string& dir() const { return dir_; }

  // Runs argv in folder `cwd` in a fresh session (ending an earlier one),
  // under terminal type `term`, with NAME=value settings `env` added to its
  // environment. When the command ends the pane stays, showing what the
  // shell command `epilogue` prints and then EXIT=status. False when tmux
  // did not start.
  bool Start(const std::string& cwd, const std::vector<std::string>& argv,
             const std::string& term = "tmux-256color", const std::vector<std::string>& env = {},
             const std::string& epilogue = "") {
    if (started_) KillServer();
    const std::string conf = dir_ + "/tmux.conf";
    FILE* f = fopen(conf.c_str(), "w");
    if (f == nullptr) return false;
    fprintf(f,
            "set -g status off\nset -s escape-time 0\nset -g default-terminal %s\n"
            "set -g remain-on-exit on\n",
            term.c_str());
    fclose(f);
    setenv("LC_ALL", "C.UTF-8", 1);
    std::vector<std::string> args = {"-f", conf, "new-session", "-d", "-x",
                                     "80", "-y", "25",          "-s", "vm"};
    for (const std::string& e : env) args.insert(args.end(), {"-e", e});
    args.insert(args.end(),
                {"sh", "-c", "cd \"$0\" && \"$@\"; s=$?; " + epilogue + "echo EXIT=$s", cwd});
    args.insert(args.end(), argv.begin(), argv.end());
    started_ = true;
    if (Tmux(args).status != 0) return false;
    Tmux({"resize-window", "-t", "vm", "-x", "80", "-y", "25"});
    return true;
  }

  vm::testing::CommandResult Tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {tmux_, "-u", "-S", socket_});
    return vm::testing::RunCommand(args);
  }
  // Named keys (Down, F10, Escape, ...) as tmux knows them.
  void Key(const std::string& name) { Tmux({"send-keys", "-t", "vm", name}); }
  // Literal text, as hex so that nothing in it is taken as a key name.
  void Type(const std::string& text) {
    if (text.empty()) return;
    std::vector<std::string> args = {"send-keys", "-t", "vm", "-H"};
    for (unsigned char c : text) {
      char hex[4];
      snprintf(hex, sizeof hex, "%02x", c);
      args.push_back(hex);
    }
    Tmux(args);
  }

  // The pane's rows as plain text.
  std::vector<std::string> Rows() {
    return SplitRows(Tmux({"capture-pane", "-p", "-N", "-t", "vm"}).out);
  }
  // The pane's cells with their colours.
  Pane Capture() { return ParsePane(Tmux({"capture-pane", "-p", "-e", "-N", "-t", "vm"}).out); }
  // The pane's text with up to `history` lines above it.
  std::string Output(int history) {
    return Tmux({"capture-pane", "-p", "-S", std::to_string(-history), "-t", "vm"}).out;
  }
  // The process id of the pane's shell, 0 when tmux does not say.
  int ShellPid() {
    return std::atoi(Tmux({"display-message", "-p", "-t", "vm", "#{pane_pid}"}).out.c_str());
  }

  // Polls the pane until `ready` holds or the deadline passes; the last pane
  // read is left in *pane.
  bool WaitFor(const std::function<bool(const Pane&)>& ready, Pane* pane,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return PollUntil(
        [&] {
          *pane = Capture();
          return ready(*pane);
        },
        limit);
  }
  bool WaitForText(int row, const std::string& text, Pane* pane) {
    return WaitFor([&](const Pane& p) { return RowText(p, row).find(text) != std::string::npos; },
                   pane);
  }
  // Polls the pane and its history (what the shell printed after the
  // program may have scrolled up) for a text.
  bool WaitForOutput(const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return PollUntil([&] { return Output(200).find(text) != std::string::npos; }, limit);
  }

 private:
  // Ends the server and waits (at most five seconds) until its process has
  // gone: a new session started while it is still on its way out reaches
  // it and ends with it.
  void KillServer() {
    const int pid = std::atoi(Tmux({"display-message", "-p", "#{pid}"}).out.c_str());
    Tmux({"kill-server"});
    if (pid > 0) PollUntil([pid] { return Gone(pid); }, std::chrono::seconds(5));
  }
  // The process has ended (it may be left as a zombie until its parent reaps it).
  static bool Gone(int pid) {
    if (kill(pid, 0) != 0) return true;
    char state = 0;
    if (FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
      if (fscanf(f, "%*d (%*[^)]) %c", &state) != 1) state = 0;
      fclose(f);
    }
    return state == 'Z' || state == 'X';
  }

  std::string tmux_, dir_, socket_;
  bool started_ = false;
};

// The built program run once in a pane over a folder of tables.
class PaneTest : public ::testing::Test {
 protected:
  // Makes the folder (/tmp/veldmark-e2e-TAG-XXXXXX) with the four empty
  // tables; skips the test where tmux is missing. The caller returns when
  // IsSkipped() or HasFatalFailure().
  void MakeFolder(const std::string& tag) {
    const std::string tmux = Which("tmux");
    if (tmux.empty()) GTEST_SKIP() << "tmux is not installed: the real-terminal test is skipped";
    pane_ = std::make_unique<TmuxPane>(tmux, tag);
    dir_ = pane_->dir();
    ASSERT_FALSE(dir_.empty()) << "no temporary folder";
    // The program never creates its record files: they are made with the engine.
    vm::engine::Env& env = *vm::engine::Env::Posix();
    for (const vm::data::TableDef& t : vm::data::Tables()) {
      vm::engine::Status st = vm::engine::CreateTable(env, dir_, t.name, t.fields);
      ASSERT_TRUE(st.ok()) << st.ToString();
    }
  }

  // Starts the program in the folder; the pane shows EXIT=status when it ends.
  void StartProgram() {
    ASSERT_TRUE(pane_->Start(dir_, {VELDMARK_BINARY})) << "tmux did not start";
  }

  void TearDown() override { pane_.reset(); }

  // Appends one record to a table of the folder, through the engine.
  void AddRecord(const char* table, const vm::engine::FieldValues& values) {
    vm::engine::Database db(*vm::engine::Env::Posix(), dir_);
    ASSERT_TRUE(db.Select(vm::data::FindTable(table)->area).ok());
    ASSERT_TRUE(db.Use(table).ok());
    ASSERT_TRUE(db.current().AppendBlank().ok());
    ASSERT_TRUE(db.current().ReplaceMany(values).ok());
    ASSERT_TRUE(db.CloseTable().ok());
  }

  void Key(const std::string& name) { pane_->Key(name); }
  void Type(const std::string& text) { pane_->Type(text); }
  std::vector<std::string> Capture() { return pane_->Rows(); }
  // Polls the pane until `ready` holds, for at most ten seconds.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& ready) {
    return PollUntil(
        [&] {
          rows_ = Capture();
          return ready(rows_);
        },
        std::chrono::seconds(10));
  }
  bool WaitForText(int row, const std::string& text) {
    return WaitFor(
        [&](const std::vector<std::string>& r) { return r[row].find(text) != std::string::npos; });
  }
  bool WaitGone(int row, const std::string& text) {
    return WaitFor(
        [&](const std::vector<std::string>& r) { return r[row].find(text) == std::string::npos; });
  }
  // The pane and its history, until the text shows (the program's exit status).
  bool WaitForOutput(const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return pane_->WaitForOutput(text, limit);
  }
  // The rows last read, for failure messages.
  std::string Screen() const {
    std::string s = "\n";
    for (const auto& r : rows_) s += r + "\n";
    return s;
  }

  std::unique_ptr<TmuxPane> pane_;
  std::string dir_;
  std::vector<std::string> rows_;
};

}  // namespace vm::e2e

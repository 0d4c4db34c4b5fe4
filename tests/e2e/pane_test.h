// The rig of the real-terminal tests: the built program in a detached tmux
// pane of 80 x 25 over a temporary folder of tables made with the engine. A
// test types keys and reads the pane back as rows of text; every wait is for
// something to appear, with a deadline. Tests are skipped where tmux is not
// installed.
#pragma once

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../common/run_command.h"
#include "data/tables.h"
#include "engine/dbf_file.h"
#include "engine/env.h"

namespace vm::e2e {

inline std::string Which(const std::string& program) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    std::string candidate = std::string(dir) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Runs argv without a shell; returns its standard output, *status its exit status.
inline std::string RunCommand(const std::vector<std::string>& argv, int* status = nullptr) {
  vm::testing::CommandResult r = vm::testing::RunCommand(argv);
  if (status) *status = r.status;
  return r.out;
}

// The pane's rows as plain text (colours are not needed here).
inline std::vector<std::string> SplitRows(const std::string& text) {
  std::vector<std::string> rows;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) rows.push_back(line);
  rows.resize(25);
  return rows;
}

class PaneTest : public ::testing::Test {
 protected:
  // Makes the folder (/tmp/veldmark-e2e-TAG-XXXXXX) with the four empty
  // tables; skips the test where tmux is missing. The caller returns when
  // IsSkipped() or HasFatalFailure().
  void MakeFolder(const std::string& tag) {
    tmux_ = Which("tmux");
    if (tmux_.empty()) GTEST_SKIP() << "tmux is not installed: the real-terminal test is skipped";
    std::string dir_template = "/tmp/veldmark-e2e-" + tag + "-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template.data()), nullptr);
    dir_ = dir_template;
    socket_ = dir_ + "/tmux.sock";
    // The program never creates its record files: they are made with the engine.
    vm::engine::Env& env = *vm::engine::Env::Posix();
    for (const vm::data::TableDef& t : vm::data::Tables()) {
      vm::engine::Status st = vm::engine::CreateTable(env, dir_, t.name, t.fields);
      ASSERT_TRUE(st.ok()) << st.ToString();
    }
  }

  // Starts the program in the folder; the pane shows EXIT=status when it ends.
  void StartProgram() {
    const std::string conf = dir_ + "/tmux.conf";
    FILE* f = fopen(conf.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f,
            "set -g status off\nset -s escape-time 0\nset -g default-terminal tmux-256color\n"
            "set -g remain-on-exit on\n");
    fclose(f);
    setenv("LC_ALL", "C.UTF-8", 1);
    int status = -1;
    Tmux({"-f", conf, "new-session", "-d", "-x", "80", "-y", "25", "-s", "vm", "sh", "-c",
          "cd \"$1\" && \"$0\"; echo EXIT=$?", VELDMARK_BINARY, dir_},
         &status);
    ASSERT_EQ(status, 0) << "tmux did not start";
    Tmux({"resize-window", "-t", "vm", "-x", "80", "-y", "25"});
    started_ = true;
  }

  void TearDown() override {
    if (started_) Tmux({"kill-server"});
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  std::string Tmux(std::vector<std::string> args, int* status = nullptr) {
    args.insert(args.begin(), {tmux_, "-u", "-S", socket_});
    return RunCommand(args, status);
  }
  void Key(const std::string& name) { Tmux({"send-keys", "-t", "vm", name}); }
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
  std::vector<std::string> Capture() {
    return SplitRows(Tmux({"capture-pane", "-p", "-N", "-t", "vm"}));
  }
  // Polls the pane until `ready` holds, for at most ten seconds.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      rows_ = Capture();
      if (ready(rows_)) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      struct timespec ts = {0, 20 * 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
  }
  bool WaitForText(int row, const std::string& text) {
    return WaitFor(
        [&](const std::vector<std::string>& r) { return r[row].find(text) != std::string::npos; });
  }
  bool WaitGone(int row, const std::string& text) {
    return WaitFor(
        [&](const std::vector<std::string>& r) { return r[row].find(text) == std::string::npos; });
  }
  // The rows last read, for failure messages.
  std::string Screen() const {
    std::string s = "\n";
    for (const auto& r : rows_) s += r + "\n";
    return s;
  }

  std::string tmux_, dir_, socket_;
  bool started_ = false;
  std::vector<std::string> rows_;
};

}  // namespace vm::e2e

// The in-memory program rig of the tests: a Program on an in-memory terminal
// with its console, its work areas over a data folder and its error
// handlers, built here once for every suite that needs one. The suites add
// their own conveniences on top (registered routines, tables, key helpers).
//
// The data folder is a new temporary folder on disk (removed afterwards),
// a folder the caller names in a file environment of its own (a fault
// loop's), or "." of a new in-memory file environment. The handlers are the
// shell's unless the rig is made with another type (a recording one), or
// NoHandlers to leave them unset. Start runs VELDMARK itself on a thread of
// its own; a rig that never starts it is driven from the test's thread.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "console/console.h"
#include "console/memory_terminal.h"
#include "console/screen.h"
#include "engine/codepage.h"
#include "engine/database.h"
#include "engine/env.h"
#include "engine/value.h"
#include "program/program.h"
#include "relay_handlers.h"
#include "shell/handlers.h"
#include "shell/shell.h"
#include "shell/startup.h"

namespace vm::testing {

// A data folder: a new temporary one (removed with everything in it when
// this goes), or one of the caller's, left as it is.
class DataDir {
 public:
  // A new folder in the temporary directory, named PREFIX-XXXXXX.
  static DataDir Temporary(const std::string& prefix = "vm_data") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "no temporary folder";
      return DataDir("");
    }
    DataDir d(tmpl);
    d.temporary_ = true;
    return d;
  }
  explicit DataDir(std::string path) : path_(std::move(path)) {}
  DataDir(DataDir&& other) noexcept
      : path_(std::move(other.path_)), temporary_(std::exchange(other.temporary_, false)) {}
  DataDir(const DataDir&) = delete;
  DataDir& operator=(const DataDir&) = delete;
  DataDir& operator=(DataDir&&) = delete;
  ~DataDir() {
    if (!temporary_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool temporary_ = false;
};

// The in-memory terminal with a note of every text the second message row
// (row 24) showed, so that a message replaced before the next key wait can
// still be read.
class MessageRowLog : public console::Terminal {
 public:
  explicit MessageRowLog(console::MemoryTerminal& term) : term_(term) {}
  void Show(const console::Screen& screen, const console::CursorState& cursor) override {
    {
      std::lock_guard lock(mu_);
      std::string row = engine::TrimRightCopy(console::Cp437ToUtf8(screen.RowBytes(24)));
      if (shown_.empty() || shown_.back() != row) shown_.push_back(std::move(row));
    }
    term_.Show(screen, cursor);
  }
  console::KeyRead ReadKey(int timeout_ms) override { return term_.ReadKey(timeout_ms); }
  void Bell() override { term_.Bell(); }
  double Clock() override { return term_.Clock(); }
  engine::Date Today() override { return term_.Today(); }
  void DiscardPendingKeys() override { term_.DiscardPendingKeys(); }
  bool Sleep(double seconds) override { return term_.Sleep(seconds); }

  // The texts shown since the last call, blank ones left out, leading
  // blanks removed; a text shown several times in a row counts once.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (std::string& r : shown_) {
      const size_t first = r.find_first_not_of(' ');
      if (first != std::string::npos) out.push_back(r.substr(first));
    }
    shown_.clear();
    return out;
  }

 private:
  console::MemoryTerminal& term_;
  std::mutex mu_;
  std::vector<std::string> shown_;
};

// For a rig whose Program gets no error handlers.
struct NoHandlers {};

// For the rig over "." of a new in-memory file environment.
struct InMemoryFiles {};
inline constexpr InMemoryFiles kInMemoryFiles{};

template <class Handlers = shell::ShellErrorHandlers>
class ProgramRig {
 public:
  // Over a new temporary folder on disk, through `environment`.
  explicit ProgramRig(engine::Env& environment = *engine::Env::Posix())
      : ProgramRig(nullptr, environment, DataDir::Temporary()) {}
  // Over `folder` of `environment`, both the caller's.
  ProgramRig(engine::Env& environment, std::string folder)
      : ProgramRig(nullptr, environment, DataDir(std::move(folder))) {}
  // Over "." of a new in-memory file environment.
  explicit ProgramRig(InMemoryFiles) : ProgramRig(engine::NewMemEnv(), ".") {}
  ProgramRig(const ProgramRig&) = delete;
  ProgramRig& operator=(const ProgramRig&) = delete;
  // The program's thread ends first; the Program then outlives its handlers
  // with nothing to send errors to.
  ~ProgramRig() {
    thread_.reset();
    relay.to = nullptr;
  }

  // The settings record with its start-up values, as VELDMARK gives them
  // before the main menu.
  void StartUp() {
    shell::RegisterShell(p);
    shell::DCL_PUBL(p);
    shell::BFO_STMT(p);
  }

  // Runs VELDMARK with these arguments on a thread of its own; returns at once.
  void Launch(std::vector<std::string> args = {}) {
    thread_ = std::make_unique<console::ProgramThread>(term, [this, args] {
      exit_status_ = shell::VELDMARK(p, static_cast<int>(args.size()), args);
    });
  }
  // Launches VELDMARK and waits for its first key wait.
  void Start(std::vector<std::string> args = {}) {
    Launch(std::move(args));
    ASSERT_TRUE(term.WaitIdle()) << "the program did not wait for a key";
  }
  // Types one key and waits until the program waits again (or has ended).
  void Key(int code) {
    term.Push(code);
    ASSERT_TRUE(term.WaitIdle()) << "the program did not wait for a key again";
  }
  // Types the keys in one burst, then waits until the program waits again.
  void Keys(const std::vector<int>& codes) {
    for (int c : codes) term.Push(c);
    ASSERT_TRUE(term.WaitIdle()) << "the program did not wait for a key again";
  }
  // Types the text (code page 437 bytes) in one burst and waits.
  void Type(const std::string& text) {
    term.PushText(text);
    ASSERT_TRUE(term.WaitIdle()) << "the program did not wait for a key again";
  }
  // Waits for the program to end (closing the terminal when it waits for a
  // key) and rethrows what it threw.
  void Finish() {
    if (thread_) thread_->Finish();
  }
  // Ends a program still running (its terminal closed) and joins it; for
  // destructors of rigs built on this one, whose own members must outlive it.
  void Stop() { thread_.reset(); }
  std::optional<int> exit_status() const { return exit_status_; }

  // Every text the second message row showed since the last call.
  std::vector<std::string> Messages() { return log_.Take(); }

 private:
  ProgramRig(std::unique_ptr<engine::Env> own, const std::string& folder)
      : own_env_(std::move(own)), dir(folder), env(*own_env_) {
    Install();
  }
  ProgramRig(std::nullptr_t, engine::Env& environment, DataDir folder)
      : dir(std::move(folder)), env(environment) {
    Install();
  }
  void Install() {
    if constexpr (!std::is_same_v<Handlers, NoHandlers>) relay.to = &handlers;
  }
  static Handlers MakeHandlers(program::Program& program) {
    if constexpr (std::is_constructible_v<Handlers, program::Program&>) {
      return Handlers(program);
    } else {
      return Handlers();
    }
  }

  std::unique_ptr<engine::Env> own_env_;  // the in-memory one, when the rig made it

 public:
  DataDir dir;
  engine::Env& env;
  console::MemoryTerminal term;

 private:
  MessageRowLog log_{term};

 public:
  console::Console con{log_};
  engine::Database db{env, dir.path()};
  // The Program's handlers: each error goes on to `relay.to` (the rig's
  // `handlers` unless a test chooses others); with none chosen a failed
  // operation is skipped.
  RelayHandlers relay;
  program::Program p{con, env, dir.path(), db, relay};
  Handlers handlers = MakeHandlers(p);

 private:
  std::optional<int> exit_status_;
  std::unique_ptr<console::ProgramThread> thread_;  // last: ends before the rest goes
};

}  // namespace vm::testing

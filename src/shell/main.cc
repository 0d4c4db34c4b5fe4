// The program: VELDMARK on the real terminal, with its tables in the
// current directory. The terminal is given back as it was found on every
// way out: a normal end (exit status 0), a lost terminal (hang-up or
// termination signal: 1) and an unexpected failure (70, with a message on
// standard error once the terminal is restored).
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/ncurses_terminal.h"
#include "engine/database.h"
#include "engine/env.h"
#include "program/program.h"
#include "shell/handlers.h"
#include "shell/modules.h"
#include "shell/shell.h"

namespace {

constexpr int kTerminalLostStatus = 1;
constexpr int kFailureStatus = 70;

// The current directory as an absolute path, so that a file named in a
// message (an open error) shows its folder; "." when it cannot be had.
std::string DataDirectory() {
  std::vector<char> buf(4096);
  if (getcwd(buf.data(), buf.size()) == nullptr) return ".";
  return buf.data();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);

  std::string error;
  std::unique_ptr<vm::console::NcursesTerminal> terminal =
      vm::console::NcursesTerminal::Open(&error);
  if (!terminal) {
    std::fprintf(stderr, "veldmark: %s\n", error.c_str());
    return kFailureStatus;
  }

  int status = 0;
  std::string failure;
  try {
    vm::console::Console con(*terminal);
    vm::engine::Env& env = *vm::engine::Env::Posix();
    const std::string dir = DataDirectory();
    vm::engine::Database db(env, dir);
    vm::program::Program p(con, env, dir, db, vm::shell::MakeShellErrorHandlers);
    vm::shell::RegisterModules(p);
    status = vm::shell::VELDMARK(p, argc - 1, args);
  } catch (const vm::console::TerminalLost&) {
    status = kTerminalLostStatus;
  } catch (const std::exception& e) {
    failure = e.what();
    status = kFailureStatus;
  } catch (...) {
    failure = "unexpected failure";
    status = kFailureStatus;
  }
  terminal->Restore();
  if (!failure.empty()) std::fprintf(stderr, "veldmark: %s\n", failure.c_str());
  return status;
}

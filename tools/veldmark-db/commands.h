// The command line of veldmark-db: parsing, help texts and the sub-commands
// create, sample, generate, dump, check, reindex and repair.
//
// Guarantees: every sub-command answers --help; a usage error prints a
// message and a pointer to --help on the error stream and exits 2; a data
// error (a table that exists, cannot be read or breaks a rule) exits 1; the
// commands reach files only through the Env they are given, so tests run
// them on the in-memory Env.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/env.h"
#include "engine/status.h"

namespace vm::tool {

constexpr int kExitOk = 0;
constexpr int kExitDataError = 1;
constexpr int kExitUsage = 2;

// The system's folder for scratch files: $TMPDIR, or /tmp when it is unset or empty.
std::string SystemScratchDir();

struct ToolIo {
  engine::Env& env;
  std::ostream& out;
  std::ostream& err;
  // Progress lines go to `err` only when it is a terminal.
  bool err_is_terminal = false;
  // Makes a directory and its parents when missing (create, sample,
  // generate); empty for an Env whose directories exist implicitly.
  std::function<engine::Status(const std::string&)> make_dir;
  // Where check sorts what does not fit in its memory.
  std::string scratch_dir = SystemScratchDir();
};

// Runs one command line (without the program name) and returns the exit status.
int RunTool(const std::vector<std::string>& args, ToolIo& io);

}  // namespace vm::tool

// veldmark-db: the companion command-line tool (see commands.h).
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "tools/veldmark-db/commands.h"

// Hands the arguments, without the program name, to RunTool and turns its result into the exit
// code.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  vm::tool::ToolIo io{*vm::engine::Env::Posix(), std::cout, std::cerr, isatty(2) == 1, nullptr};
  io.make_dir = [](const std::string& dir) {
    std::error_code ec;
    // An empty name means no directory was given, so there is nothing to make.
    if (dir.empty() || std::filesystem::is_directory(dir, ec)) return vm::engine::Status::OK();
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      return vm::engine::Status::IOError("cannot make directory " + dir + ": " + ec.message(),
                                         ec.value());
    }
    return vm::engine::Status::OK();
  };
  try {
    int rc = vm::tool::RunTool(args, io);
    // Output may still sit in the buffer, so the stream is tested only after a flush.
    std::cout.flush();
    if (!std::cout) {
      std::cerr << "veldmark-db: cannot write the output\n";
      // A failed write replaces only a success code; an error from the command keeps its own.
      return rc == 0 ? vm::tool::kExitDataError : rc;
    }
    return rc;
  } catch (const std::exception& e) {
    // Only memory exhaustion and the like reach here; the commands report through Status.
    std::cerr << "veldmark-db: " << e.what() << "\n";
    return vm::tool::kExitDataError;
  }
}

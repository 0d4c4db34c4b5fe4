// ShellErrorHandlers: the run-time error handlers of the shell.
//
// Each handler sends output back to the screen, shows what went wrong on the
// two message rows through PRT_ERR (row 23 the failure, row 24 "Press any key
// to end program"), discards pending keys, waits for one key and throws
// Break to the innermost recovery point. Two cases return instead: an open
// that met a sharing conflict while opening a table (false at once, no
// message: the caller reports the conflict itself), and a printer failure
// that the operator chooses to retry (true).
#pragma once

#include <memory>
#include <string>

#include "program/program.h"

namespace vm::shell {

class ShellErrorHandlers : public program::ErrorHandlers {
 public:
  explicit ShellErrorHandlers(program::Program& p) : p_(p) {}

  bool EXPR_ERROR(const std::string& routine, int line, const std::string& info,
                  const std::string& operation, const std::string& operand1,
                  const std::string& operand2, const std::string& operand3) override;
  bool UNDEF_ERRO(const std::string& routine, int line, const std::string& info,
                  const std::string& operation, const std::string& undefined) override;
  bool MISC_ERROR(const std::string& routine, int line, const std::string& info,
                  const std::string& operation) override;
  bool OPEN_ERROR(const std::string& routine, int line, const std::string& info,
                  const std::string& operation, const std::string& path, int os_error,
                  bool network_error) override;
  bool DB_ERROR(const std::string& routine, int line, const std::string& info) override;
  bool PRINT_ERRO(const std::string& routine, int line) override;

 private:
  // Shows the message lines, waits for any key and breaks.
  [[noreturn]] void ReportAndBreak(std::string line1, std::string line2);

  program::Program& p_;
};

// The shell's handlers over `p`: what a Program that shows its own errors is made with.
inline std::unique_ptr<program::ErrorHandlers> MakeShellErrorHandlers(program::Program& p) {
  return std::make_unique<ShellErrorHandlers>(p);
}

// The first message line of each handler, "<KIND> ERROR in ROUTINE, line LINE. INFO".
std::string ErrorLine(const std::string& kind, const std::string& routine, int line,
                      const std::string& info);

// `path` in at most `width` characters: when it is longer, its folder part
// loses characters from its left, replaced by "...", and the file name stays
// whole ("...ng/folder/SUPP.DBF").
std::string FitPath(const std::string& path, size_t width);

}  // namespace vm::shell

#include "shell/handlers.h"

#include "engine/database.h"
#include "forms/skeleton.h"

#include <string_view>

namespace vm::shell {
namespace {

constexpr const char* kPressAnyKey = "Press any key to end program";

void OutputToScreen(program::Program& p) {
  if (p.output_to_screen) p.output_to_screen();
}

}  // namespace

std::string ErrorLine(const std::string& kind, const std::string& routine, int line,
                      const std::string& info) {
  return kind + " ERROR in " + routine + ", line " + std::to_string(line) + ". " + info;
}

std::string FitPath(const std::string& path, size_t width) {
  if (path.size() <= width) return path;
  static constexpr std::string_view kCut = "...";
  const size_t slash = path.rfind('/');
  const size_t name = slash == std::string::npos ? 0 : slash;  // the slash stays with the name
  if (width < kCut.size() + path.size() - name) return std::string(kCut) + path.substr(name);
  size_t from = path.size() - (width - kCut.size());
  // Not in the middle of a character of several bytes.
  while (from < name && (static_cast<unsigned char>(path[from]) & 0xC0) == 0x80) ++from;
  return std::string(kCut) + path.substr(from);
}

void ShellErrorHandlers::ReportAndBreak(std::string line1, std::string line2) {
  // A posting in progress is undone before the message: the operator reads it
  // over the tables as they were before the posting.
  if (p_.db.changes() == engine::Database::Changes::kOpen) p_.db.UndoChanges();
  OutputToScreen(p_);
  p_.s.MSG_LINE1 = std::move(line1);
  p_.s.MSG_LINE2 = std::move(line2);
  forms::PRT_ERR(p_);
  p_.con.ClearTypeahead();
  p_.con.WaitKey();
  throw program::Break{};
}

bool ShellErrorHandlers::EXPR_ERROR(const std::string& routine, int line, const std::string& info,
                                    const std::string& operation, const std::string& operand1,
                                    const std::string& operand2, const std::string& operand3) {
  ReportAndBreak(ErrorLine("EXPR", routine, line, info), kPressAnyKey);
}

bool ShellErrorHandlers::UNDEF_ERRO(const std::string& routine, int line, const std::string& info,
                                    const std::string& operation, const std::string& undefined) {
  ReportAndBreak(ErrorLine("UNDEF", routine, line, info) + " " + undefined, kPressAnyKey);
}

bool ShellErrorHandlers::MISC_ERROR(const std::string& routine, int line, const std::string& info,
                                    const std::string& operation) {
  ReportAndBreak(ErrorLine("MISC", routine, line, info), kPressAnyKey);
}

bool ShellErrorHandlers::OPEN_ERROR(const std::string& routine, int line, const std::string& info,
                                    const std::string& operation, const std::string& path,
                                    int os_error, bool network_error) {
  // A sharing conflict while opening a table: the open routine says so itself.
  if (network_error && engine::ExactEqual(operation, "USE")) return false;
  // A long folder gives way, so that the row keeps the file's name and the code.
  const std::string head = ErrorLine("OPEN", routine, line, info) + " ";
  const std::string code = " (" + std::to_string(os_error) + ")";
  const size_t room =
      head.size() + code.size() < console::kCols ? console::kCols - head.size() - code.size() : 0;
  ReportAndBreak(head + FitPath(path, room) + code, kPressAnyKey);
}

bool ShellErrorHandlers::DB_ERROR(const std::string& routine, int line, const std::string& info) {
  ReportAndBreak(ErrorLine("DB", routine, line, info), "");
}

bool ShellErrorHandlers::PRINT_ERRO(const std::string& routine, int line) {
  OutputToScreen(p_);
  // The printer's own reason on the other row, and under the question while it waits.
  const std::string cause = std::move(p_.printer_error);
  p_.printer_error.clear();
  p_.s.MSG_LINE1 = cause;
  p_.s.MSG_LINE2 = "Printer Error";
  forms::PRT_ERR(p_);
  p_.s.QT_TEXT = "Retry\\Quit";
  if (!cause.empty()) {
    if (p_.s.QT_HELP.size() < 2) p_.s.QT_HELP.resize(2);
    p_.s.QT_HELP[0] = p_.s.QT_HELP[1] = "Printer Error: " + cause;
  }
  forms::ASK(p_);
  if (p_.s.EXIT_REQ || p_.s.REPLY_OUT == "Q") throw program::Break{};
  return true;
}

}  // namespace vm::shell

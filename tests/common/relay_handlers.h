// Error handlers for a test rig whose test chooses the handlers while its
// program lives: each call goes on to the handlers in `to`, and with none
// chosen the failed operation is skipped (every handler answers false).
#pragma once

#include <string>

#include "program/program.h"

namespace vm::testing {

class RelayHandlers : public program::ErrorHandlers {
 public:
  explicit RelayHandlers(program::ErrorHandlers* first = nullptr) : to(first) {}
  program::ErrorHandlers* to;

  bool EXPR_ERROR(const std::string& routine, int line, const std::string& info,
                  const std::string& operation, const std::string& operand1,
                  const std::string& operand2, const std::string& operand3) override {
    return to != nullptr &&
           to->EXPR_ERROR(routine, line, info, operation, operand1, operand2, operand3);
  }
  bool UNDEF_ERRO(const std::string& routine, int line, const std::string& info,
                  const std::string& operation, const std::string& undefined) override {
    return to != nullptr && to->UNDEF_ERRO(routine, line, info, operation, undefined);
  }
  bool MISC_ERROR(const std::string& routine, int line, const std::string& info,
                  const std::string& operation) override {
    return to != nullptr && to->MISC_ERROR(routine, line, info, operation);
  }
  bool OPEN_ERROR(const std::string& routine, int line, const std::string& info,
                  const std::string& operation, const std::string& path, int os_error,
                  bool network_error) override {
    return to != nullptr &&
           to->OPEN_ERROR(routine, line, info, operation, path, os_error, network_error);
  }
  bool DB_ERROR(const std::string& routine, int line, const std::string& info) override {
    return to != nullptr && to->DB_ERROR(routine, line, info);
  }
  bool PRINT_ERRO(const std::string& routine, int line) override {
    return to != nullptr && to->PRINT_ERRO(routine, line);
  }
};

}  // namespace vm::testing

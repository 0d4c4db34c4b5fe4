// Error handlers for a test rig whose test chooses the handlers while its
// program lives: each call goes on to the handlers in `to`, and with none
// chosen the failed operation is skipped (every handler answers false).
#pragma once

#include <string>

#include "program/program.h"

namespace vm::testing {

class RelayHandlers : public ErrorHandlers {
 public:
  explicit RelayHandlers(ErrorHandlers* first = nullptr) : to(first) {}
  ErrorHandlers* to;

  bool EXPR_ERROR(const std::string& NAME, int LINE, const std::string& INFO,
                  const std::string& MODEL, const std::string& _1, const std::string& _2,
                  const std::string& _3) override {
    return to != nullptr && to->EXPR_ERROR(NAME, LINE, INFO, MODEL, _1, _2, _3);
  }
  bool UNDEF_ERRO(const std::string& NAME, int LINE, const std::string& INFO,
                  const std::string& MODEL, const std::string& _1) override {
    return to != nullptr && to->UNDEF_ERRO(NAME, LINE, INFO, MODEL, _1);
  }
  bool MISC_ERROR(const std::string& NAME, int LINE, const std::string& INFO,
                  const std::string& MODEL) override {
    return to != nullptr && to->MISC_ERROR(NAME, LINE, INFO, MODEL);
  }
  bool OPEN_ERROR(const std::string& NAME, int LINE, const std::string& INFO,
                  const std::string& MODEL, const std::string& _1, int os_error,
                  bool network_error) override {
    return to != nullptr && to->OPEN_ERROR(NAME, LINE, INFO, MODEL, _1, os_error, network_error);
  }
  bool DB_ERROR(const std::string& NAME, int LINE, const std::string& INFO) override {
    return to != nullptr && to->DB_ERROR(NAME, LINE, INFO);
  }
  bool PRINT_ERRO(const std::string& NAME, int LINE) override {
    return to != nullptr && to->PRINT_ERRO(NAME, LINE);
  }
};

}  // namespace vm::testing

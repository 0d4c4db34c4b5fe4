// Error handlers that record each call as one line ("DB_ERROR SUPP_A 1 field
// numeric overflow") and answer with the next scripted answer (true = retry),
// or false (skip) when the script is used up. `on_undef`, when set, answers
// an undefined name instead (it may define the missing routine and retry).
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "program/program.h"

namespace vm::testing {

class RecordingHandlers : public program::ErrorHandlers {
 public:
  std::vector<std::string> calls;
  std::deque<bool> answers;
  std::function<bool()> on_undef;
  struct OpenCall {
    std::string name, model, path;
    int line = 0, os_error = 0;
    bool network_error = false;
  };
  std::vector<OpenCall> opens;

  bool EXPR_ERROR(const std::string& routine, int line, const std::string& info,
                  const std::string& operation, const std::string&, const std::string&,
                  const std::string&) override {
    return Note("EXPR_ERROR " + routine + " " + std::to_string(line) + " " + info);
  }
  bool UNDEF_ERRO(const std::string& routine, int line, const std::string& info,
                  const std::string& operation, const std::string& undefined) override {
    const bool answer = Note("UNDEF_ERRO " + routine + " " + std::to_string(line) + " " + info +
                             " " + operation + " " + undefined);
    return on_undef ? on_undef() : answer;
  }
  bool MISC_ERROR(const std::string& routine, int line, const std::string& info,
                  const std::string& operation) override {
    return Note("MISC_ERROR " + routine + " " + std::to_string(line) + " " + info);
  }
  bool OPEN_ERROR(const std::string& routine, int line, const std::string& info,
                  const std::string& operation, const std::string& path, int os_error,
                  bool network_error) override {
    opens.push_back({routine, operation, path, line, os_error, network_error});
    return Note("OPEN_ERROR " + routine + " " + std::to_string(line) + " " + info + " " +
                operation + (network_error ? " network" : ""));
  }
  bool DB_ERROR(const std::string& routine, int line, const std::string& info) override {
    return Note("DB_ERROR " + routine + " " + std::to_string(line) + " " + info);
  }
  bool PRINT_ERRO(const std::string& routine, int line) override {
    return Note("PRINT_ERRO " + routine + " " + std::to_string(line));
  }

 private:
  bool Note(std::string call) {
    calls.push_back(std::move(call));
    if (answers.empty()) return false;
    bool a = answers.front();
    answers.pop_front();
    return a;
  }
};

}  // namespace vm::testing

// The progress line of a long command on a terminal: what is being done, how
// far it is and how long is left, written over itself on standard error a
// few times a second; nothing at all when standard error is not a terminal.
//
// A command reports as it goes with Report(what, done, total): a new `what`
// ends the line of the stage before (with how long it took) and starts its
// own; `total` 0 means the amount of work is not known (no percentage).
// Report is cheap between refreshes (a clock read), so the work may call it
// every few thousand records.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace vm::tool {

class ProgressLine {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock` (may be empty: the steady clock) is for the tests.
  ProgressLine(std::ostream& err, bool terminal, Clock clock = {});
  ~ProgressLine() { Finish(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void Report(const std::string& what, uint64_t done, uint64_t total);
  // Ends the current stage's line, with the time it took.
  void Finish();

  static constexpr std::chrono::milliseconds kRefresh{250};

 private:
  std::chrono::steady_clock::time_point Now() const;
  void Draw(bool final);

  std::ostream& err_;
  bool terminal_;
  Clock clock_;
  std::string what_;
  uint64_t done_ = 0, total_ = 0;
  std::chrono::steady_clock::time_point started_{}, drawn_{};
  bool open_ = false;
};

}  // namespace vm::tool

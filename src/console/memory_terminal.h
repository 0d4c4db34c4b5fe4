// MemoryTerminal: a Terminal held in memory, for tests.
//
// A test runs the program on a thread of its own against this terminal and
// drives it step by step: it queues keys (Push, PushText), waits until the
// program is blocked on the keyboard again (WaitIdle) and reads the screen
// last shown (Shown, Row, Attrs, Cursor). Time is a virtual clock: Sleep and
// timed key reads advance it at once instead of waiting, so message delays
// and timed prompts take no real time and every run is the same. Only an
// untimed key read with nothing queued blocks. All members are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "console/terminal.h"

namespace vm::console {

class MemoryTerminal : public Terminal {
 public:
  // The virtual clock starts on 7 March 2024 at 10:00:00.
  MemoryTerminal();
  ~MemoryTerminal() override;

  // Terminal, called by the program.
  void Show(const Screen& screen, const CursorState& cursor) override;
  KeyRead ReadKey(int timeout_ms) override;
  // Drops the queued keys, as a typist's keys typed ahead are dropped.
  void DiscardPendingKeys() override;
  void Bell() override;
  double Clock() override;
  engine::Date Today() override;
  bool Sleep(double seconds) override;

  // Keys for the program: key codes as keys.h gives them, or a text whose
  // bytes (code page 437) are typed one by one.
  void Push(int code);
  void PushText(std::string_view cp437);
  // Characters typed at a keyboard (Unicode), decoded as the real terminal
  // decodes them: code page 437 bytes, control characters as their keys
  // (Ctrl-C as Esc), and characters the code page lacks refused.
  void PushTyped(std::u32string_view typed);
  // A key typed only when the program waits for a key with none queued, as
  // a typist types who waits for the screen: DiscardPendingKeys does not drop
  // it. Keys pushed so are typed one per wait, in order.
  void PushWhenWaiting(int code);
  int Pending() const;  // keys not read yet, of both kinds

  // Blocks until the program waits in an untimed ReadKey with nothing
  // queued, or has ended (SetEnded). Returns false when that did not happen
  // within `limit_seconds` of real time (a program that polls forever, or
  // one still busy).
  bool WaitIdle(double limit_seconds = 30);
  // Called when the program's thread has returned.
  void SetEnded();
  bool Ended() const;
  // The terminal goes away: the current and every later ReadKey return kClosed.
  void Close();

  // The virtual clock.
  void SetTime(double seconds_since_midnight);
  void SetToday(engine::Date day);
  // Moves the clock on; passing midnight moves to the next day.
  void Advance(double seconds);
  // Every reading of the clock moves it on by `seconds` first (0: off), so
  // that work which reads the clock as it goes sees time pass.
  void SetClockStep(double seconds);
  // The clock moves on with real time as well (for timing the program).
  void FollowRealTime(bool on);

  // The last screen shown and what went with it.
  Screen Shown() const;
  std::string Row(int r) const;  // UTF-8, 80 characters
  std::vector<uint8_t> Attrs(int r) const;
  CursorState Cursor() const;
  int bells() const;
  int ReadCount() const;     // ReadKey calls so far
  int ShowCount() const;     // Show calls so far
  int DiscardCount() const;  // DiscardPendingKeys calls so far
  // Every screen shown from now on, in order (off at the start).
  void KeepFrames(bool keep);
  std::vector<Screen> Frames() const;

 private:
  void AdvanceLocked(double seconds);

  mutable std::mutex mu_;
  std::condition_variable key_cv_;   // the program waits here for keys
  std::condition_variable idle_cv_;  // WaitIdle waits here
  std::deque<int> keys_;             // typed, waiting to be read
  std::deque<int> when_waiting_;     // to be typed once the program waits
  bool keep_frames_ = false;
  std::vector<Screen> frames_;
  bool blocked_ = false, closed_ = false, ended_ = false;
  Screen shown_;
  CursorState cursor_;
  int bells_ = 0, reads_ = 0, shows_ = 0, discards_ = 0;
  double clock_step_ = 0;
  bool real_time_ = false;
  std::chrono::steady_clock::time_point real_last_;
  long day_number_ = 0;       // days since 1970-01-01
  double seconds_ = 36000.0;  // seconds since midnight, [0, 86400)
};

// Runs a program body on its own thread against a MemoryTerminal. When the
// body returns (or the terminal closes under it) the terminal is told so.
// The destructor closes the terminal, so a body still waiting for keys ends,
// and joins the thread.
class ProgramThread {
 public:
  ProgramThread(MemoryTerminal& terminal, std::function<void()> body);
  ~ProgramThread();
  ProgramThread(const ProgramThread&) = delete;
  ProgramThread& operator=(const ProgramThread&) = delete;

  // Waits until the body has ended or waits for a key with none queued;
  // in the second case closes the terminal. Then joins and rethrows what the
  // body threw (a lost terminal excepted).
  void Finish();

 private:
  MemoryTerminal& terminal_;
  std::thread thread_;
  std::exception_ptr error_;
};

}  // namespace vm::console

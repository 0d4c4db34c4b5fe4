/*
 * Simulates keyboard, screen and clock in memory so that a controlling thread can drive a program
 * deterministically. One mutex guards the terminal's state, and two condition variables link the
 * sides: key_cv_ wakes the program when keys arrive or the terminal closes, idle_cv_ wakes the
 * controller when the program blocks or ends. ReadKey is where they meet, taking a key, advancing
 * the virtual clock or blocking. ProgramThread runs the body, reports its end and carries its
 * exception back to the caller of Finish.
 */
#include "console/memory_terminal.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <utility>

#include "console/console.h"
#include "console/key_decoder.h"

namespace vm::console {

namespace {

constexpr double kDaySeconds = 86400.0;
// In the queue of keys: a character typed that the program cannot take.
constexpr int kRefused = INT_MIN;

// Days since 1970-01-01 of a civil date and back (proleptic Gregorian).
long DaysFromCivil(int y, int m, int d) {
  // January and February count as months of the previous year, which puts the leap day at the end
  // of the counted year. For 7 March 2024 the era is 5, the year within it 24 and the day of the
  // year 6, which gives 19789.
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const long yoe = y - era * 400;
  const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

engine::Date CivilFromDays(long z) {
  z += 719468;
  // Subtracting 146096 from a negative number makes the truncating division round down, so days
  // before the era start fall into the era below.
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const long doe = z - era * 146097;
  // Removes the leap days from the day count before dividing by 365. Day 19789 gives doe 8772,
  // then year 24 and day 6 of that year, hence 7 March 2024 again.
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const int y = static_cast<int>(yoe + era * 400 + (m <= 2));
  return engine::Date{y, m, d};
}

}  // namespace

MemoryTerminal::MemoryTerminal() : day_number_(DaysFromCivil(2024, 3, 7)) {}

MemoryTerminal::~MemoryTerminal() = default;

void MemoryTerminal::Show(const Screen& screen, const CursorState& cursor) {
  std::lock_guard lock(mu_);
  shown_ = screen;
  cursor_ = cursor;
  ++shows_;
  if (keep_frames_) frames_.push_back(screen);
}

KeyRead MemoryTerminal::ReadKey(int timeout_ms) {
  std::unique_lock lock(mu_);
  ++reads_;
  // The keys typed only once the program waits are typed now.
  if (keys_.empty() && !when_waiting_.empty()) {
    keys_.push_back(when_waiting_.front());
    when_waiting_.pop_front();
  }
  // Needs the lock held and either closed_ or a queued key, as front() on an empty queue is
  // undefined. Closing wins over keys still queued, which are then not delivered.
  auto take = [&]() -> KeyRead {
    if (closed_) return KeyRead{KeyRead::Kind::kClosed, 0};
    int code = keys_.front();
    keys_.pop_front();
    if (code == kRefused) return KeyRead{KeyRead::Kind::kRefused, 0};
    return KeyRead{KeyRead::Kind::kKey, code};
  };
  if (closed_ || !keys_.empty()) return take();
  // A timeout of 0 is a plain poll: it reports kTimeout and leaves the clock unchanged.
  if (timeout_ms >= 0) {
    // A timed wait with nothing queued: the time passes at once.
    AdvanceLocked(timeout_ms / 1000.0);
    return KeyRead{KeyRead::Kind::kTimeout, 0};
  }
  // The flag is set under the lock before the notification, so a thread in WaitIdle sees it when
  // it wakes. The wait below then releases the lock.
  blocked_ = true;
  idle_cv_.notify_all();
  key_cv_.wait(lock, [&] { return closed_ || !keys_.empty() || !when_waiting_.empty(); });
  // A key from PushWhenWaiting that arrives during the wait is still in its own queue and has to
  // be moved over before take().
  if (keys_.empty() && !when_waiting_.empty()) {
    keys_.push_back(when_waiting_.front());
    when_waiting_.pop_front();
  }
  blocked_ = false;
  return take();
}

void MemoryTerminal::DiscardPendingKeys() {
  std::lock_guard lock(mu_);
  ++discards_;
  keys_.clear();
}

void MemoryTerminal::Bell() {
  std::lock_guard lock(mu_);
  ++bells_;
}

double MemoryTerminal::Clock() {
  std::lock_guard lock(mu_);
  if (real_time_) {
    const auto now = std::chrono::steady_clock::now();
    // Adds only the real time since the last reading, then moves the reference point so that no
    // interval counts twice. A clock step, if set, comes on top.
    AdvanceLocked(std::chrono::duration<double>(now - real_last_).count());
    real_last_ = now;
  }
  if (clock_step_ > 0) AdvanceLocked(clock_step_);
  return seconds_;
}

void MemoryTerminal::SetClockStep(double seconds) {
  std::lock_guard lock(mu_);
  clock_step_ = seconds;
}

void MemoryTerminal::FollowRealTime(bool on) {
  std::lock_guard lock(mu_);
  real_time_ = on;
  // Restarting the reference point here keeps time that passed before the switch out of the next
  // reading.
  real_last_ = std::chrono::steady_clock::now();
}

engine::Date MemoryTerminal::Today() {
  std::lock_guard lock(mu_);
  return CivilFromDays(day_number_);
}

bool MemoryTerminal::Sleep(double seconds) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  AdvanceLocked(seconds);
  return true;
}

void MemoryTerminal::Push(int code) {
  std::lock_guard lock(mu_);
  keys_.push_back(code);
  key_cv_.notify_all();
}

void MemoryTerminal::PushWhenWaiting(int code) {
  std::lock_guard lock(mu_);
  when_waiting_.push_back(code);
  key_cv_.notify_all();
}

void MemoryTerminal::PushText(std::string_view cp437) {
  std::lock_guard lock(mu_);
  // Going through uint8_t maps bytes from 80h up to 128..255. A signed char would give negative
  // numbers, which are the codes of function keys.
  for (char c : cp437) keys_.push_back(static_cast<uint8_t>(c));
  key_cv_.notify_all();
}

void MemoryTerminal::PushTyped(std::u32string_view typed) {
  std::lock_guard lock(mu_);
  for (char32_t c : typed) {
    // A character decoded as neither a key nor a refusal queues nothing.
    const DecodedKey d = DecodeCharacter(c);
    if (d.kind == DecodedKey::Kind::kKey) keys_.push_back(d.code);
    if (d.kind == DecodedKey::Kind::kRefuse) keys_.push_back(kRefused);
  }
  key_cv_.notify_all();
}

int MemoryTerminal::Pending() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(keys_.size() + when_waiting_.size());
}

bool MemoryTerminal::WaitIdle(double limit_seconds) {
  std::unique_lock lock(mu_);
  return idle_cv_.wait_for(lock, std::chrono::duration<double>(limit_seconds), [&] {
    // blocked_ stays true between a Push and the moment the program's thread wakes. Checking both
    // queues as well keeps WaitIdle from reporting idle while that key is still unread.
    return ended_ || (blocked_ && keys_.empty() && when_waiting_.empty());
  });
}

void MemoryTerminal::SetEnded() {
  std::lock_guard lock(mu_);
  ended_ = true;
  idle_cv_.notify_all();
}

bool MemoryTerminal::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

void MemoryTerminal::Close() {
  std::lock_guard lock(mu_);
  // There is no way back from this state: ReadKey and Sleep report the closure from now on.
  closed_ = true;
  key_cv_.notify_all();
}

void MemoryTerminal::SetTime(double seconds_since_midnight) {
  std::lock_guard lock(mu_);
  // fmod keeps the sign of its argument, so a negative time needs the extra day: -3600 becomes
  // 82800, or 23:00. The date is not changed.
  seconds_ = std::fmod(seconds_since_midnight, kDaySeconds);
  if (seconds_ < 0) seconds_ += kDaySeconds;
}

void MemoryTerminal::SetToday(engine::Date day) {
  std::lock_guard lock(mu_);
  day_number_ = DaysFromCivil(day.year(), day.month(), day.day());
}

void MemoryTerminal::Advance(double seconds) {
  std::lock_guard lock(mu_);
  AdvanceLocked(seconds);
}

// The caller must hold mu_, which is not recursive; that is why locked methods use this and not
// Advance. Zero, negative and NaN amounts are ignored, so time does not run backwards. At 86390
// seconds, adding 20 gives 10 on the next day.
void MemoryTerminal::AdvanceLocked(double seconds) {
  if (!(seconds > 0)) return;
  seconds_ += seconds;
  while (seconds_ >= kDaySeconds) {
    seconds_ -= kDaySeconds;
    ++day_number_;
  }
}

Screen MemoryTerminal::Shown() const {
  std::lock_guard lock(mu_);
  return shown_;
}

std::string MemoryTerminal::Row(int r) const {
  std::lock_guard lock(mu_);
  return shown_.RowText(r);
}

std::vector<uint8_t> MemoryTerminal::Attrs(int r) const {
  std::lock_guard lock(mu_);
  return shown_.RowAttrs(r);
}

CursorState MemoryTerminal::Cursor() const {
  std::lock_guard lock(mu_);
  return cursor_;
}

int MemoryTerminal::bells() const {
  std::lock_guard lock(mu_);
  return bells_;
}

int MemoryTerminal::ReadCount() const {
  std::lock_guard lock(mu_);
  return reads_;
}

void MemoryTerminal::KeepFrames(bool keep) {
  std::lock_guard lock(mu_);
  keep_frames_ = keep;
  // The list is emptied when recording is switched off as well as on, so Frames must be read
  // before the switch.
  frames_.clear();
}

std::vector<Screen> MemoryTerminal::Frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

int MemoryTerminal::DiscardCount() const {
  std::lock_guard lock(mu_);
  return discards_;
}

int MemoryTerminal::ShowCount() const {
  std::lock_guard lock(mu_);
  return shows_;
}

ProgramThread::ProgramThread(MemoryTerminal& terminal, std::function<void()> body)
    : terminal_(terminal) {
  // The thread starts in the constructor's body, not in the initialiser list, because error_ is
  // declared after thread_ and must exist before the thread can write to it.
  thread_ = std::thread([this, body = std::move(body)] {
    try {
      body();
    } catch (const TerminalLost&) {
      // The test closed the terminal under a waiting program: a normal end.
    } catch (...) {
      error_ = std::current_exception();
    }
    // Reached after a normal return and after an exception alike; without it WaitIdle would wait
    // out its whole limit. error_ is written before this and read by Finish only after the join.
    terminal_.SetEnded();
  });
}

ProgramThread::~ProgramThread() {
  // After Finish the thread is no longer joinable and nothing is left to do. The terminal is used
  // here, so it must outlive this object.
  if (thread_.joinable()) {
    terminal_.Close();
    thread_.join();
  }
}

void ProgramThread::Finish() {
  if (thread_.joinable()) {
    // Let the body run on until it ends or waits for a key nobody will press.
    terminal_.WaitIdle();
    // This also applies when WaitIdle ran into its time limit with the body still busy. The join
    // then lasts until the body returns, typically at its next key read.
    if (!terminal_.Ended()) terminal_.Close();
    thread_.join();
  }
  // The exchange clears the stored exception, so a second call to Finish does not throw it again.
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

}  // namespace vm::console

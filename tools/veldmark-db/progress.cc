/*
 * Draws a status row that overwrites itself, one row per stage of work. Within a stage, Report
 * stores the counts but redraws only once kRefresh has passed since the last draw; a changed name
 * closes the old row through Finish first. Finish, which the destructor also calls, prints the
 * time taken and a newline.
 */
#include "tools/veldmark-db/progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vm::tool {

namespace {

std::string Duration(double seconds) {
  char buf[32];
  if (seconds < 60) {
    std::snprintf(buf, sizeof buf, "%.1f s", seconds);
  } else {
    // Rounded before the split, so 119.6 becomes 120 and prints "2 min 00 s", with no leftover of
    // 60 seconds.
    const long s = std::lround(seconds);
    std::snprintf(buf, sizeof buf, "%ld min %02ld s", s / 60, s % 60);
  }
  return buf;
}

}  // namespace

ProgressLine::ProgressLine(std::ostream& err, bool terminal, Clock clock)
    : err_(err), terminal_(terminal), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point ProgressLine::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void ProgressLine::Report(const std::string& what, uint64_t done, uint64_t total) {
  if (!terminal_) return;
  const auto now = Now();
  if (!open_ || what != what_) {
    // Must come before what_ and started_ change: the closing draw still needs the old stage's
    // name and start.
    Finish();
    what_ = what;
    started_ = now;
    open_ = true;
  } else if (now - drawn_ < kRefresh) {
    done_ = done;
    total_ = total;
    return;
  }
  done_ = done;
  total_ = total;
  drawn_ = now;
  Draw(false);
}

void ProgressLine::Finish() {
  if (!open_) return;
  Draw(true);
  open_ = false;
}

void ProgressLine::Draw(bool final) {
  const double elapsed = std::chrono::duration<double>(Now() - started_).count();
  std::string line = "\rveldmark-db: " + what_;
  if (final) {
    line += ": done in " + Duration(elapsed);
  } else if (total_ > 0) {
    char pct[16];
    std::snprintf(pct, sizeof pct, "  %3d%%",
                  static_cast<int>(std::min<uint64_t>(done_, total_) * 100 / total_));
    line += pct;
    // How long is left, once a second of the stage shows its pace.
    if (done_ > 0 && done_ < total_ && elapsed >= 1.0) {
      // Assumes the average pace holds: 250 of 1000 after 10 s gives 10 * 750 / 250, "30.0 s".
      line += ", about " +
              Duration(elapsed * static_cast<double>(total_ - done_) / static_cast<double>(done_)) +
              " left";
    }
  } else {
    line += " ...";
  }
  // Clears what a longer line before it left on the row.
  line += "\x1b[K";
  if (final) line += "\n";
  err_ << line << std::flush;
}

}  // namespace vm::tool

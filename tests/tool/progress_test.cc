// The progress line of the tool's long commands.
#include "tools/veldmark-db/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

namespace {

using std::chrono::milliseconds;
using vm::tool::ProgressLine;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ProgressLineTest : public ::testing::Test {
 protected:
  ProgressLine::Clock clock() {
    return [this] { return std::chrono::steady_clock::time_point(now_); };
  }
  std::chrono::steady_clock::duration now_{};
  std::ostringstream err_;
};

TEST_F(ProgressLineTest, RewritesItsLineAFewTimesASecondWithHowFarAndHowLongLeft) {
  {
    ProgressLine line(err_, true, clock());
    // 1,000 reports over two seconds: drawn when the stage starts, then at
    // most once in each refresh interval.
    for (int i = 0; i < 1000; ++i) {
      line.Report("STOCK: rebuilding STOCK1", i * 10, 10000);
      now_ += milliseconds(2);
    }
    line.Report("SUPP: rebuilding SUPP1", 0, 0);
  }
  const std::string out = err_.str();
  const size_t draws = Count(out, "\r");
  EXPECT_GE(draws, 8u);
  EXPECT_LE(draws, 2000 / ProgressLine::kRefresh.count() + 4);
  // Half way after a second: another second left.
  EXPECT_NE(out.find("STOCK: rebuilding STOCK1   50%, about 1.0 s left"), std::string::npos) << out;
  // A new stage ends the line of the one before with its time.
  EXPECT_NE(out.find("STOCK: rebuilding STOCK1: done in 2.0 s\x1b[K\n"), std::string::npos) << out;
  EXPECT_NE(out.find("SUPP: rebuilding SUPP1 ..."), std::string::npos) << out;
  EXPECT_NE(out.find("SUPP: rebuilding SUPP1: done in 0.0 s\x1b[K\n"), std::string::npos) << out;
}

TEST_F(ProgressLineTest, SaysNothingWhenTheStreamIsNotATerminal) {
  {
    ProgressLine line(err_, false, clock());
    for (int i = 0; i < 100; ++i) {
      line.Report("reading STOCK", i, 100);
      now_ += milliseconds(300);
    }
  }
  EXPECT_EQ(err_.str(), "");
}

}  // namespace

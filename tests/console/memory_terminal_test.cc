// Driving a program step by step through the in-memory terminal.
#include "console/memory_terminal.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "console/console.h"
#include "console/keys.h"

namespace vm {
namespace {

// A small program: echoes every key on row 0 until 'q', then says goodbye.
void EchoProgram(console::Console& con) {
  con.ClearScreen();
  con.Say(24, 0, engine::Value("ready"));
  for (;;) {
    int k = con.WaitKey();
    // The row is cleared first because a shorter text would leave the tail of a longer one: "key
    // 13" written over "key 113" would read "key 133".
    con.ClearEol(0, 0);
    con.Say(0, 0, engine::Value("key " + std::to_string(k)));
    // The test for 'q' comes after the echo, so the closing key is shown too, as "key 113".
    if (k == 'q') break;
  }
  con.Say(1, 0, engine::Value("bye"));
  // No key wait follows this output, so it is refreshed by hand before the program returns.
  con.Refresh();
}

TEST(MemoryTerminalTest, TheTestDrivesAProgramKeyByKey) {
  console::MemoryTerminal term;
  console::Console con(term);
  // Declared last so that it is destroyed first: the thread uses con and term by reference.
  console::ProgramThread program(term, [&] { EchoProgram(con); });

  ASSERT_TRUE(term.WaitIdle());
  EXPECT_EQ(term.Row(24).substr(0, 5), "ready");
  // The later count is compared with this one, so it does not matter how many reads the start-up
  // took.
  const int reads_at_start = term.ReadCount();

  struct Step {
    int key;
    const char* row0;
  } steps[] = {{'a', "key 97"},
               {console::key::kF1, "key 28"},
               {console::key::F(10), "key -9"},
               {console::key::kEnter, "key 13"}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.row0);
    term.Push(s.key);
    ASSERT_TRUE(term.WaitIdle());
    EXPECT_EQ(engine::TrimRightCopy(term.Row(0)), s.row0);
  }
  // Each of the four keys completes one wait and leads to the next, so the count grows by four.
  EXPECT_EQ(term.ReadCount(), reads_at_start + 4);
  EXPECT_FALSE(term.Ended());

  term.PushText("xyq");  // several keys at once: the program takes them all
  // True here because the program has ended; it is no longer waiting for a key.
  ASSERT_TRUE(term.WaitIdle());
  EXPECT_TRUE(term.Ended());
  EXPECT_EQ(engine::TrimRightCopy(term.Row(0)), "key 113");
  EXPECT_EQ(engine::TrimRightCopy(term.Row(1)), "bye");
  EXPECT_EQ(term.Pending(), 0);
  program.Finish();
}

TEST(MemoryTerminalTest, TimedWaitsPassAtOnceOnTheVirtualClock) {
  console::MemoryTerminal term;
  term.SetTime(12 * 3600);
  console::Console con(term);
  // Starts at -1 so that the 0 Inkey returns on a timeout shows that the call came back.
  int timed = -1;
  console::ProgramThread program(term, [&] {
    timed = con.Inkey(5);  // nobody types: five virtual seconds pass
    con.Sleep(3);
    con.Say(0, 0, engine::Value(con.Seconds()), "99999.9");
    con.WaitKey();
  });
  ASSERT_TRUE(term.WaitIdle());  // returns only once the program is at WaitKey
  EXPECT_EQ(timed, 0);
  // 12 * 3600 is 43200; the 5 seconds of Inkey and the 3 of Sleep make 43208.
  EXPECT_DOUBLE_EQ(term.Clock(), 12 * 3600 + 8);
  EXPECT_EQ(term.Row(0).substr(0, 7), "43208.0");
  term.Push('k');
  program.Finish();
  EXPECT_TRUE(term.Ended());
}

TEST(MemoryTerminalTest, ClosingEndsAWaitingProgram) {
  console::MemoryTerminal term;
  console::Console con(term);
  bool lost = false;
  {
    console::ProgramThread program(term, [&] {
      try {
        con.WaitKey();
      } catch (const console::TerminalLost&) {
        lost = true;
        // Thrown on so that the program ends by the exception; leaving the block must not raise it
        // in the test.
        throw;
      }
    });
    ASSERT_TRUE(term.WaitIdle());
    // The destructor closes the terminal under the waiting program.
  }
  EXPECT_TRUE(lost);
  EXPECT_TRUE(term.Ended());
  EXPECT_EQ(term.ReadKey(-1).kind, console::KeyRead::Kind::kClosed);
  term.Push('a');
  EXPECT_EQ(term.ReadKey(0).kind, console::KeyRead::Kind::kClosed);  // closed stays closed
}

// The exception is thrown on the program's thread and comes out of Finish on the test's thread;
// the terminal still counts as ended.
TEST(MemoryTerminalTest, FinishPassesOnWhatTheProgramThrew) {
  console::MemoryTerminal term;
  console::ProgramThread program(term, [] { throw std::runtime_error("boom"); });
  EXPECT_THROW(program.Finish(), std::runtime_error);
  EXPECT_TRUE(term.Ended());
}

TEST(MemoryTerminalTest, WaitIdleReportsABusyProgram) {
  console::MemoryTerminal term;
  EXPECT_FALSE(term.WaitIdle(0));  // nothing is waiting for keys
  term.SetEnded();
  EXPECT_TRUE(term.WaitIdle(0));
}

TEST(MemoryTerminalTest, KeyReadsWithoutAThread) {
  console::MemoryTerminal term;
  term.SetTime(100);
  EXPECT_EQ(term.ReadKey(0).kind, console::KeyRead::Kind::kTimeout);
  EXPECT_DOUBLE_EQ(term.Clock(), 100);
  // The timeout is in milliseconds: 1500 moves the clock from 100 to 101.5, while the zero timeout
  // above left it alone.
  EXPECT_EQ(term.ReadKey(1500).kind, console::KeyRead::Kind::kTimeout);
  EXPECT_DOUBLE_EQ(term.Clock(), 101.5);
  term.Push(console::key::kDown);
  console::KeyRead r = term.ReadKey(-1);
  EXPECT_EQ(r.kind, console::KeyRead::Kind::kKey);
  EXPECT_EQ(r.code, console::key::kDown);
  // Reads that time out count as well: two timeouts and one key.
  EXPECT_EQ(term.ReadCount(), 3);
  term.PushText("\x81z");
  EXPECT_EQ(term.ReadKey(-1).code, 0x81);  // bytes above 127 stay positive
  EXPECT_EQ(term.ReadKey(-1).code, 'z');
}

TEST(MemoryTerminalTest, TheClockRunsOverMidnight) {
  console::MemoryTerminal term;
  engine::Date start = term.Today();
  EXPECT_EQ(start.year(), 2024);
  EXPECT_EQ(start.month(), 3);
  EXPECT_EQ(start.day(), 7);
  struct Case {
    engine::Date day;
    double time, advance;
    engine::Date next;
    double next_time;
  } cases[] = {
      {{2024, 2, 28}, 86000, 500, {2024, 2, 29}, 100},
      {{2023, 2, 28}, 86000, 500, {2023, 3, 1}, 100},
      {{2024, 12, 31}, 86399.5, 0.5, {2025, 1, 1}, 0},
      {{2024, 6, 30}, 0, 3 * 86400 + 7, {2024, 7, 3}, 7},
      {{2024, 6, 30}, 50, 10, {2024, 6, 30}, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.day.year() << "-" << c.day.month() << "-" << c.day.day());
    term.SetToday(c.day);
    term.SetTime(c.time);
    // Advancing 500 seconds from 86000 gives 86500, which is 100 seconds into the next day. A sum
    // of exactly 86400, as in 86399.5 + 0.5, already reads as 0 on the next day.
    term.Advance(c.advance);
    engine::Date d = term.Today();
    EXPECT_EQ(d.year(), c.next.year());
    EXPECT_EQ(d.month(), c.next.month());
    EXPECT_EQ(d.day(), c.next.day());
    EXPECT_DOUBLE_EQ(term.Clock(), c.next_time);
  }
}

}  // namespace
}  // namespace vm

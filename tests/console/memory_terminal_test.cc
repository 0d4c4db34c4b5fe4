// Driving a program step by step through the in-memory terminal.
#include "console/memory_terminal.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "console/console.h"
#include "console/keys.h"

namespace vm {
namespace {

// A small program: echoes every key on row 0 until 'q', then says goodbye.
void EchoProgram(Console& con) {
  con.ClearScreen();
  con.Say(24, 0, Value("ready"));
  for (;;) {
    int k = con.WaitKey();
    con.ClearEol(0, 0);
    con.Say(0, 0, Value("key " + std::to_string(k)));
    // The echo comes before this test, so the final 'q' is shown too and row 0 ends as "key 113".
    if (k == 'q') break;
  }
  con.Say(1, 0, Value("bye"));
  con.Refresh();
}

// WaitIdle is the handshake between the two threads: it returns true once the program waits for a
// key or has ended, so the screen is read only while nothing is writing to it.
TEST(MemoryTerminalTest, TheTestDrivesAProgramKeyByKey) {
  MemoryTerminal term;
  Console con(term);
  // Declared after the terminal and the console, so it is destroyed before the two objects its
  // program uses.
  ProgramThread program(term, [&] { EchoProgram(con); });

  ASSERT_TRUE(term.WaitIdle());
  EXPECT_EQ(term.Row(24).substr(0, 5), "ready");
  // A baseline, so the later check counts one read for each of the four keys whatever the count
  // was at the first wait.
  const int reads_at_start = term.ReadCount();

  struct Step {
    int key;
    const char* row0;
  } steps[] = {
      {'a', "key 97"}, {key::kF1, "key 28"}, {key::F(10), "key -9"}, {key::kEnter, "key 13"}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.row0);
    term.Push(s.key);
    ASSERT_TRUE(term.WaitIdle());
    EXPECT_EQ(TrimRightCopy(term.Row(0)), s.row0);
  }
  EXPECT_EQ(term.ReadCount(), reads_at_start + 4);
  EXPECT_FALSE(term.Ended());

  term.PushText("xyq");  // several keys at once: the program takes them all
  ASSERT_TRUE(term.WaitIdle());
  EXPECT_TRUE(term.Ended());
  EXPECT_EQ(TrimRightCopy(term.Row(0)), "key 113");
  EXPECT_EQ(TrimRightCopy(term.Row(1)), "bye");
  // The 'q' was the last key pushed, so a program that stops at it leaves nothing in the queue.
  EXPECT_EQ(term.Pending(), 0);
  program.Finish();
}

// The clock starts at 43200 seconds (noon); the wait adds 5 and the sleep 3, which gives the 43208
// checked below without any real delay.
TEST(MemoryTerminalTest, TimedWaitsPassAtOnceOnTheVirtualClock) {
  MemoryTerminal term;
  term.SetTime(12 * 3600);
  Console con(term);
  // Starts at -1 so that the 0 expected later can only come from Inkey running out of time.
  int timed = -1;
  ProgramThread program(term, [&] {
    timed = con.Inkey(5);  // nobody types: five virtual seconds pass
    con.Sleep(3);
    con.Say(0, 0, Value(con.Seconds()), "99999.9");
    con.WaitKey();
  });
  ASSERT_TRUE(term.WaitIdle());  // returns only once the program is at WaitKey
  EXPECT_EQ(timed, 0);
  EXPECT_DOUBLE_EQ(term.Clock(), 12 * 3600 + 8);
  EXPECT_EQ(term.Row(0).substr(0, 7), "43208.0");
  // The program still sits in WaitKey; without this key it would not come to its own end.
  term.Push('k');
  program.Finish();
  EXPECT_TRUE(term.Ended());
}

TEST(MemoryTerminalTest, ClosingEndsAWaitingProgram) {
  MemoryTerminal term;
  Console con(term);
  // Lives outside the block so that it can be read after the thread object is gone.
  bool lost = false;
  {
    ProgramThread program(term, [&] {
      try {
        con.WaitKey();
      } catch (const TerminalLost&) {
        lost = true;
        // Thrown on so that the exception leaves the program, yet the destructor must not let it
        // reach the test.
        throw;
      }
    });
    ASSERT_TRUE(term.WaitIdle());
    // The destructor closes the terminal under the waiting program.
  }
  EXPECT_TRUE(lost);
  EXPECT_TRUE(term.Ended());
  // A timeout of -1 waits without limit for a key, but a closed terminal answers even that.
  EXPECT_EQ(term.ReadKey(-1).kind, KeyRead::Kind::kClosed);
  term.Push('a');
  EXPECT_EQ(term.ReadKey(0).kind, KeyRead::Kind::kClosed);  // closed stays closed
}

TEST(MemoryTerminalTest, FinishPassesOnWhatTheProgramThrew) {
  MemoryTerminal term;
  ProgramThread program(term, [] { throw std::runtime_error("boom"); });
  EXPECT_THROW(program.Finish(), std::runtime_error);
  EXPECT_TRUE(term.Ended());
}

TEST(MemoryTerminalTest, WaitIdleReportsABusyProgram) {
  MemoryTerminal term;
  EXPECT_FALSE(term.WaitIdle(0));  // nothing is waiting for keys
  term.SetEnded();
  EXPECT_TRUE(term.WaitIdle(0));
}

// Timeouts are in milliseconds: 0 polls and leaves the clock at 100, while 1500 moves it to 101.5.
TEST(MemoryTerminalTest, KeyReadsWithoutAThread) {
  MemoryTerminal term;
  term.SetTime(100);
  EXPECT_EQ(term.ReadKey(0).kind, KeyRead::Kind::kTimeout);
  EXPECT_DOUBLE_EQ(term.Clock(), 100);
  EXPECT_EQ(term.ReadKey(1500).kind, KeyRead::Kind::kTimeout);
  EXPECT_DOUBLE_EQ(term.Clock(), 101.5);
  term.Push(key::kDown);
  KeyRead r = term.ReadKey(-1);
  EXPECT_EQ(r.kind, KeyRead::Kind::kKey);
  EXPECT_EQ(r.code, key::kDown);
  // Reads that time out count as well: two timeouts and one key make three.
  EXPECT_EQ(term.ReadCount(), 3);
  term.PushText("\x81z");
  EXPECT_EQ(term.ReadKey(-1).code, 0x81);  // bytes above 127 stay positive
  EXPECT_EQ(term.ReadKey(-1).code, 'z');
}

// Whole days move from the clock into the date: 86000 + 500 is 86500, one day of 86400 and 100
// seconds over. The cases cross a leap day, a common February, a year's end and three days at
// once.
TEST(MemoryTerminalTest, TheClockRunsOverMidnight) {
  MemoryTerminal term;
  Date start = term.Today();
  EXPECT_EQ(start.year(), 2024);
  EXPECT_EQ(start.month(), 3);
  EXPECT_EQ(start.day(), 7);
  struct Case {
    Date day;
    double time, advance;
    Date next;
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
    term.Advance(c.advance);
    Date d = term.Today();
    EXPECT_EQ(d.year(), c.next.year());
    EXPECT_EQ(d.month(), c.next.month());
    EXPECT_EQ(d.day(), c.next.day());
    EXPECT_DOUBLE_EQ(term.Clock(), c.next_time);
  }
}

}  // namespace
}  // namespace vm

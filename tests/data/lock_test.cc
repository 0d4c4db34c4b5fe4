// The lock-conflict prompts.
#include <gtest/gtest.h>

#include "data_fixture.h"

namespace vm::testing {
namespace {

// Each case runs one prompt to its result: false gives the request up, true tries the lock again.
TEST(RetryLock, AnswersAndTimeout) {
  struct Case {
    const char* name;
    std::vector<int> keys;
    bool want;
    double seconds;  // virtual time the prompt took
  };
  const Case cases[] = {
      {"c cancels", {'c'}, false, 0},
      {"C cancels", {'C'}, false, 0},
      {"Esc cancels", {console::key::kEsc}, false, 0},
      {"PgUp cancels", {console::key::kPgUp}, false, 0},
      {"r retries", {'r'}, true, 0},
      {"no key for 5 seconds retries", {}, true, 5},
      {"other keys are passed over",
       {'x', console::key::kEnter, console::key::kDown, 'c'},
       false,
       0},
      {"a key after a wait", {'q'}, true, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataRig rig;
    // Keys that are no answer do not end the prompt: x, Enter and Down are passed over and c then
    // cancels, while q has no answer after it, so the 5 seconds run out and the result is true.
    for (int k : c.keys) rig.term.PushWhenWaiting(k);
    const double before = rig.con.Seconds();
    EXPECT_EQ(data::RETRY_LOCK(rig.p, "SUPP"), c.want);
    EXPECT_DOUBLE_EQ(rig.con.Seconds() - before, c.seconds);
    // The last screen shown while waiting held the message and the prompt...
    EXPECT_EQ(engine::TrimRightCopy(rig.term.Row(24)),
              Centred("Record On Database SUPP Currently Locked"));
    // The terminal still has the picture from the wait, whereas rig.Row below reads the program's
    // own screen, already cleared.
    EXPECT_EQ(engine::TrimRightCopy(rig.term.Row(23)),
              std::string(20, ' ') + "[R]etry Lock  or  [C]ancel Lock Request");
    // ...and both rows are clear afterwards.
    EXPECT_EQ(rig.Row(23), "");
    EXPECT_EQ(rig.Row(24), "");
    EXPECT_EQ(rig.con.bells(), 1);
  }
}

TEST(Locked, SaysTheRequestIsRepeated) {
  DataRig rig;
  // No key is queued here: LOCKED returns without asking, and its message stays on row 24.
  data::LOCKED(rig.p, "STOCK");
  EXPECT_EQ(rig.Row(24),
            Centred("Record On Database STOCK Currently Locked - Repeating Lock Request"));
  EXPECT_EQ(rig.con.bells(), 1);
}

}  // namespace
}  // namespace vm::testing

// The hand-over block of a calling shell, on a real shared memory segment.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "console/keys.h"
#include "forms/module.h"
#include "program/helpers.h"
#include "shell_fixture.h"

namespace vm::testing {
namespace {

// A segment under a random non-zero key (key 0 would mean "no block"),
// filled with 'Z' so that any byte written shows. Removed at the end.
class Segment {
 public:
  // The mask and the set bit keep the key positive and at least 0x10000. IPC_EXCL makes shmget
  // fail on a key already in use, so a segment of another process is never taken over; a new key
  // is then tried, up to 64 times. On failure data_ stays null, which ok() reports.
  explicit Segment(size_t size) : size_(size) {
    std::random_device rd;
    for (int attempt = 0; attempt < 64 && id_ < 0; ++attempt) {
      key_ = static_cast<key_t>(rd() & 0x3FFFFFFF) | 0x10000;
      id_ = shmget(key_, size, IPC_CREAT | IPC_EXCL | 0600);
    }
    if (id_ < 0) return;
    void* a = shmat(id_, nullptr, 0);
    // shmat signals failure with the address -1, not with null.
    if (a == reinterpret_cast<void*>(-1)) return;
    data_ = static_cast<char*>(a);
    std::memset(data_, 'Z', size_);
  }
  ~Segment() {
    if (data_) shmdt(data_);
    // Tested apart from data_, so a segment that was created but could not be attached is removed
    // too. System V segments outlive the process unless they are removed.
    if (id_ >= 0) shmctl(id_, IPC_RMID, nullptr);
  }
  bool ok() const { return data_ != nullptr; }
  std::string key() const { return std::to_string(key_); }
  std::string Bytes(size_t offset, size_t n) const { return std::string(data_ + offset, n); }
  bool Untouched() const {
    for (size_t i = 0; i < size_; ++i) {
      if (data_[i] != 'Z') return false;
    }
    return true;
  }
  char* data() { return data_; }

 private:
  size_t size_;
  key_t key_ = 0;
  int id_ = -1;
  char* data_ = nullptr;
};

constexpr size_t kBlockSize = 2048;

TEST(HandOverBlock, TheLastNameLandsInTheNameSlot) {
  struct Case {
    const char* name;
    std::vector<int> keys;
    std::string want;  // bytes from the block's start, zero byte included
  };
  // The lengths are given because a string built from the literal alone would stop at the first
  // zero byte, and the terminator would go unchecked.
  const Case cases[] = {
      {"X writes RETURN", {'X'}, std::string("RETURN\0", 7)},
      {"Esc writes an empty name", {console::key::kEsc}, std::string("\0", 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Segment seg(kBlockSize);
    ASSERT_TRUE(seg.ok());
    Session session;
    // The arguments are the segment's key and the offset of the block in it, here 100, so bytes on
    // both sides of the name can be checked.
    session.Start({seg.key(), "100"});
    session.Keys(c.keys);
    ASSERT_TRUE(session.Ended());
    session.Join();
    EXPECT_EQ(seg.Bytes(100, c.want.size()), c.want);
    EXPECT_EQ(seg.Bytes(100 + c.want.size(), 4), "ZZZZ");  // nothing beyond the name
    EXPECT_EQ(seg.Bytes(0, 100), std::string(100, 'Z'));
  }
}

TEST(HandOverBlock, NothingIsWrittenWithoutExactlyTwoArgumentsOrInsideTheSegment) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // "KEY" stands for the segment's key
  };
  // With 2048 bytes, the offset kBlockSize - 3 is 2045 and leaves room for 3, while RETURN and its
  // zero byte need 7. No part of the name may be written then, not even the bytes that would fit.
  const Case cases[] = {
      {"no arguments", {}},
      {"one argument", {"KEY"}},
      {"three arguments", {"KEY", "0", "0"}},
      {"segment 0", {"0", "0"}},
      {"a name that would pass the segment's end", {"KEY", std::to_string(kBlockSize - 3)}},
      {"an offset past the end", {"KEY", std::to_string(kBlockSize + 10)}},
      {"a negative offset", {"KEY", "-5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Segment seg(kBlockSize);
    ASSERT_TRUE(seg.ok());
    std::vector<std::string> args = c.args;
    for (auto& a : args) {
      if (a == "KEY") a = seg.key();
    }
    Session session;
    session.Start(args);
    session.Keys({'X'});
    ASSERT_TRUE(session.Ended());
    session.Join();
    // Arguments that cannot be used do not make the program fail; it runs and ends as usual.
    EXPECT_EQ(session.exit_status(), 0);
    EXPECT_TRUE(seg.Untouched());
  }
}

TEST(HandOverBlock, EachStepOfAModuleRunLeavesItsName) {
  Segment seg(kBlockSize);
  ASSERT_TRUE(seg.ok());
  Session session;
  program::Program& p = session.p();
  std::string seen_inside;
  p.reg.DefProc("DELIV", [&] {
    forms::RunModule(p, "E", true, [&] {
      // Read while the module is running, because its finish overwrites the slot with the next
      // name.
      seen_inside = seg.Bytes(0, 6);
      forms::FinishModule(p);
    });
  });
  session.Start({seg.key(), "0"});
  session.Keys({'D'});
  EXPECT_EQ(seen_inside, std::string("DELIV\0", 6));         // written by FINISH before the run
  EXPECT_EQ(seg.Bytes(0, 9), std::string("VELDMARK\0", 9));  // by the module's finish
  session.Keys({'x'});
  ASSERT_TRUE(session.Ended());
  session.Join();
  // Only RETURN and its zero byte, 7 bytes, are written over the 9 of VELDMARK, so that name's
  // last letter and terminator remain behind.
  EXPECT_EQ(seg.Bytes(0, 9), std::string("RETURN\0K\0", 9));
}

TEST(HandOverBlock, CommunicationText) {
  Segment seg(kBlockSize);
  ASSERT_TRUE(seg.ok());
  Rig rig;
  const long key = program::VAL(seg.key());

  std::string text = "hello";
  PUT_COMM(rig.p, text, key, 0);
  // PUT_COMM also pads the caller's own string, which is why text is not const.
  EXPECT_EQ(text.size(), 1024u);
  EXPECT_EQ(seg.Bytes(0, 11), std::string(11, 'Z'));
  // The text begins 11 bytes into the block, after the space for the name, and fills 1024 bytes
  // with no zero byte after it.
  EXPECT_EQ(seg.Bytes(11, 1024), "hello" + std::string(1019, ' '));
  EXPECT_EQ(seg.Bytes(11 + 1024, 1), "Z");

  // Overwrites just 15 bytes, so the spaces PUT_COMM left after them must come back as part of the
  // text.
  std::memcpy(seg.data() + 11, "from the caller", 15);
  // Longer than the text area and filled with another letter, to show that GET_COMM replaces the
  // whole string and cuts it to 1024.
  std::string got(2000, 'q');
  GET_COMM(rig.p, got, key, 0);
  ASSERT_EQ(got.size(), 1024u);
  EXPECT_EQ(got.substr(0, 15), "from the caller");
  EXPECT_EQ(got.substr(15, 5), "     ");

  // Segment 0: the text is only made 1024 characters long.
  std::string alone = "abc";
  GET_COMM(rig.p, alone, 0, 0);
  EXPECT_EQ(alone, "abc" + std::string(1021, ' '));
}

}  // namespace
}  // namespace vm::testing

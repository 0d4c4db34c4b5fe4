/*
 * Checks the drawing, colouring and scrolling routines on an in-memory screen, the DOS version
 * number against uname, and the shared-memory hand-over routines against a real System V segment.
 * Most tests are tables of cases run in one loop, with SCOPED_TRACE naming the case that fails.
 * Screen tests paint characters, call one routine, then compare characters and attributes
 * separately. Hand-over tests fill the segment with a marker byte or letter before a call, so that
 * stray reads and writes show up as differences.
 */
#include "forms/primitives.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <set>

#include "forms_fixture.h"

namespace vm {
namespace {

using testing::FormsTest;

// Turns a one-character UTF-8 literal into its CP437 byte, so the tables can show box characters
// as they look. The size check does not stop the test: a literal of several characters is reported
// and its first byte is still used.
uint8_t Cp(const char* utf8) {
  std::string b = console::Utf8ToCp437(utf8);
  EXPECT_EQ(b.size(), 1u) << utf8;
  return static_cast<uint8_t>(b[0]);
}

// Inverse of Cp. Comparing glyphs instead of bytes makes a failure print the box character itself.
std::string Glyph(uint8_t c) { return console::Cp437ToUtf8(std::string(1, static_cast<char>(c))); }

// ---------------------------------------------------------------- junctions

TEST(JoinLineTest, EveryArmCombinationHasExactlyOneCharacter) {
  // Each combination of at least two arms whose opposite arms agree in weight
  // is one of the 40 codes B3h-DAh, and no two combinations share a code.
  std::set<int> codes;
  // Counted apart from the set of codes, so that a lost combination and a shared code fail in
  // different places.
  int combos = 0;
  for (int up = 0; up <= 2; ++up)
    for (int down = 0; down <= 2; ++down)
      for (int left = 0; left <= 2; ++left)
        for (int right = 0; right <= 2; ++right) {
          // Zero means no arm; 1 and 2 are the two line weights. Here only the presence of an arm
          // counts, not its weight.
          int arms = (up > 0) + (down > 0) + (left > 0) + (right > 0);
          // Only opposite arms have to agree. Up 1 with left 2 is a mixed corner with a code of
          // its own, while up 1 with down 2 has no character and must give 0.
          bool consistent = !(up && down && up != down) && !(left && right && left != right);
          uint8_t c = forms::LineCharFor(up, down, left, right);
          SCOPED_TRACE(::testing::Message() << up << down << left << right);
          if (arms >= 2 && consistent) {
            ++combos;
            // B3h to DAh holds 218 - 179 + 1 = 40 codes, so 40 distinct results inside the range
            // fill it without a gap.
            ASSERT_GE(c, 0xB3);
            ASSERT_LE(c, 0xDA);
            EXPECT_TRUE(codes.insert(c).second) << "code used twice: " << int(c);
          } else {
            EXPECT_EQ(c, 0);
          }
        }
  // Each axis has 7 consistent pairs: none, four with one arm, two with equal arms. That gives 7 *
  // 7 = 49 combinations; take away the empty one and the 8 with a single arm, and 40 remain.
  EXPECT_EQ(combos, 40);
  EXPECT_EQ(codes.size(), 40u);
}

// Draws one character over another and checks the merged result. With a vertical line over a
// horizontal one and only the down arm let in, the cell keeps left and right and gains down, which
// makes the top end of a divider.
TEST(JoinLineTest, JunctionRule) {
  struct Case {
    const char* drawn;
    const char* existing;
    // Which arms of the drawn character may join the cell. Arms of the existing line character
    // stay whatever this mask says.
    unsigned arms;
    const char* expected;
  };
  // When weights differ along one axis, double wins for the whole axis. A single vertical over a
  // corner with a double down arm and a single left arm ends with up and down both double, while
  // left stays single because it lies on the other axis.
  const Case cases[] = {
      {"─", "│", forms::kAllArms, "┼"},
      {"│", "─", forms::kArmDown, "┬"},  // top end of a vertical line
      {"│", "─", forms::kArmUp, "┴"},    // bottom end
      {"║", "═", forms::kArmDown, "╦"},
      {"║", "═", forms::kArmUp, "╩"},
      {"│", "═", forms::kAllArms, "╪"},
      {"═", "┐", forms::kAllArms, "╤"},
      {"│", "╖", forms::kAllArms, "╢"},   // single up against double down: both double
      {"─", "│", forms::kArmRight, "├"},  // left end of a horizontal line
      {"─", "│", forms::kArmLeft, "┤"},   // right end
      {"═", "│", forms::kArmRight, "╞"},
      {"─", "║", forms::kArmRight, "╟"},
      {"─", "║", forms::kArmLeft, "╢"},
      {"─", "║", forms::kAllArms, "╫"},
      {"═", "│", forms::kAllArms, "╪"},
      {"┌", "┘", forms::kAllArms, "┼"},
      {"═", "╟", forms::kAllArms, "╬"},  // single right arm meets double: double wins
      {"─", "─", forms::kAllArms, "─"},
      {"─", " ", forms::kArmLeft, "─"},                // a blank takes the shape's own character
      {"═", "A", forms::kAllArms, "A"},                // text stays
      {"─", "\xC3\x87", forms::kAllArms, "\xC3\x87"},  // Ç (80h), not a line character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.drawn << " over " << c.existing << " arms " << c.arms);
    EXPECT_EQ(Glyph(forms::JoinLine(Cp(c.drawn), Cp(c.existing), c.arms)), c.expected);
  }
}

// ---------------------------------------------------------------- DBOX

class DboxTest : public FormsTest {};

// Draws boxes over prepared backgrounds and compares the characters only; attributes have a test
// of their own below.
TEST_F(DboxTest, Shapes) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> before;  // rows painted from column 0
    std::function<void(program::Program&)> draw;
    std::vector<std::string> after;  // rows 0.. from column 0, compared over their width
  };
  // The four numbers are top row, left column, bottom row and right column, inclusive: (0, 0, 2,
  // 4) covers three rows of five cells. Equal columns give one vertical line, equal rows one
  // horizontal line. The attribute is written as uint8_t where it comes fifth, so it is not taken
  // for the double-line flag that stands there in the longer call.
  const Case cases[] = {
      {"frame over blank",
       {},
       [](program::Program& p) { forms::DBOX(p, 0, 0, 2, 4, uint8_t{0x1E}); },
       {"┌───┐", "│   │", "└───┘"}},
      {"double frame over blank",
       {},
       [](program::Program& p) { forms::DBOX(p, 0, 0, 2, 4, true, 0x1E); },
       {"╔═══╗", "║   ║", "╚═══╝"}},
      {"frame one column wide",
       {},
       [](program::Program& p) { forms::DBOX(p, 0, 0, 2, 1, uint8_t{0x07}); },
       {"┌┐", "││", "└┘"}},
      {"single divider joins the frame",
       {{0, "┌─────┐"}, {1, "│     │"}, {2, "└─────┘"}},
       [](program::Program& p) { forms::DBOX(p, 0, 3, 2, 3, uint8_t{0x07}); },
       {"┌──┬──┐", "│  │  │", "└──┴──┘"}},
      {"double divider joins the frame",
       {{0, "╔═════╗"}, {1, "║     ║"}, {2, "╚═════╝"}},
       [](program::Program& p) { forms::DBOX(p, 0, 3, 2, 3, true, 0x07); },
       {"╔══╦══╗", "║  ║  ║", "╚══╩══╝"}},
      {"single frame across a double vertical line",
       {{0, "   ║   "}, {1, "   ║   "}, {2, "   ║   "}, {3, "   ║   "}},
       [](program::Program& p) { forms::DBOX(p, 1, 0, 3, 6, uint8_t{0x07}); },
       {"   ║   ", "┌──╫──┐", "│  ║  │", "└──╫──┘"}},
      {"double frame across a single vertical line",
       {{0, "   │   "}, {1, "   │   "}, {2, "   │   "}},
       [](program::Program& p) { forms::DBOX(p, 0, 0, 2, 6, true, 0x07); },
       {"╔══╪══╗", "║  │  ║", "╚══╪══╝"}},
      {"line ends over double verticals",
       {{0, "║   ║"}},
       [](program::Program& p) { forms::DBOX(p, 0, 0, 0, 4, uint8_t{0x07}); },
       {"╟───╢"}},
      {"line ends over single verticals",
       {{0, "│   │"}},
       [](program::Program& p) { forms::DBOX(p, 0, 0, 0, 4, uint8_t{0x07}); },
       {"├───┤"}},
      {"double line ends over single verticals",
       {{0, "│   │"}},
       [](program::Program& p) { forms::DBOX(p, 0, 0, 0, 4, true, 0x07); },
       {"╞═══╡"}},
      {"vertical line ends over horizontals",
       {{0, "───"}, {1, "   "}, {2, "───"}},
       [](program::Program& p) { forms::DBOX(p, 0, 1, 2, 1, uint8_t{0x07}); },
       {"─┬─", " │ ", "─┴─"}},
      {"one-cell box is a right end",
       {{0, "│"}},
       [](program::Program& p) { forms::DBOX(p, 0, 0, 0, 0, uint8_t{0x07}); },
       {"┤"}},
      {"one-cell box over blank",
       {},
       [](program::Program& p) { forms::DBOX(p, 0, 0, 0, 0, true, 0x07); },
       {"═"}},
      {"five arguments draw single lines whatever the attribute",
       {},
       [](program::Program& p) { forms::DBOX(p, 0, 0, 1, 2, uint8_t{1}); },
       {"┌─┐", "└─┘"}},
      {"text under a frame stays",
       {{0, "ABCDEFG"}, {1, "x     y"}},
       [](program::Program& p) { forms::DBOX(p, 0, 0, 2, 6, uint8_t{0x07}); },
       {"ABCDEFG", "x     y", "└─────┘"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is shared by the cases, so without this a case would join its lines to those of
    // the one before.
    con().ClearScreen();
    for (const auto& [row, text] : c.before) Paint(row, 0, text);
    c.draw(p());
    for (size_t r = 0; r < c.after.size(); ++r) {
      // Counted in CP437 bytes, one to a cell. The UTF-8 size would be wrong: a row of five box
      // characters is 15 bytes long.
      int width = static_cast<int>(console::Utf8ToCp437(c.after[r]).size());
      EXPECT_EQ(Text(static_cast<int>(r), 0, width), c.after[r]) << "row " << r;
    }
  }
}

TEST_F(DboxTest, AttributeSetOnEveryCellOfTheShapeOnly) {
  // The prepared area reaches one row above and below the box and two columns to its right, so
  // that colour spilling over the edge is seen.
  con().ClearRectAttr(0, 0, 5, 10, 0x07);
  Paint(1, 0, "TEXT");
  forms::DBOX(p(), 1, 0, 4, 8, uint8_t{0x4F});
  for (int r = 0; r <= 5; ++r) {
    for (int c = 0; c <= 10; ++c) {
      // True on the outline of rows 1 to 4 and columns 0 to 8. Cells inside the frame count as
      // outside the shape and must keep 07h.
      bool edge = r >= 1 && r <= 4 && c >= 0 && c <= 8 && (r == 1 || r == 4 || c == 0 || c == 8);
      SCOPED_TRACE(::testing::Message() << "cell " << r << "," << c);
      EXPECT_EQ(Attr(r, c), edge ? 0x4F : 0x07);
    }
  }
  EXPECT_EQ(Text(1, 0, 9), "TEXT────┐");  // the text keeps its characters
}

// ---------------------------------------------------------------- COLOR

class ColorTest : public FormsTest {};

TEST_F(ColorTest, SetsOrInvertsAttributesInTheRectangle) {
  struct Case {
    // An argument of FFh asks for inversion; the other values in the table are set as they are.
    uint8_t before, arg, after;
  };
  // Inversion moves the whole high digit down and only the low three bits of the low digit up. For
  // 1Eh the 1 becomes the foreground and Eh, cut to 6, the background: 61h. For 8Fh the 8 moves
  // down and Fh is cut to 7: 78h.
  const Case cases[] = {
      {0x1E, 0xFF, 0x61},                      // yellow on blue -> blue on brown
      {0x61, 0xFF, 0x16},                      // and back, intensity lost
      {0x8F, 0xFF, 0x78},                      // blink becomes intensity, the new blink bit clear
      {0x07, 0xFF, 0x70}, {0x1E, 0x4F, 0x4F},  // a plain attribute is set as given
      {0x70, 0x00, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << int(c.before) << " with " << int(c.arg));
    con().ClearRectAttr(0, 0, 4, 6, 0x07);
    // The rectangle gets its own starting colour inside a field of 07h, so a call that misses by
    // one row or column changes a cell the loop below expects untouched.
    con().ClearRectAttr(1, 1, 3, 4, c.before);
    Paint(2, 2, "ab");
    forms::COLOR(p(), 1, 1, 3, 4, c.arg);
    for (int r = 0; r <= 4; ++r)
      for (int col = 0; col <= 6; ++col) {
        bool inside = r >= 1 && r <= 3 && col >= 1 && col <= 4;
        EXPECT_EQ(Attr(r, col), inside ? c.after : 0x07) << r << "," << col;
      }
    EXPECT_EQ(Text(2, 1, 4), " ab ");  // characters untouched
  }
}

// Shows that a second inversion is no way to restore a bright colour: 1Eh becomes 61h and then
// 16h, because bit 3 was dropped on the first pass.
TEST_F(ColorTest, InvertingTwiceClearsIntensityAndBlink) {
  con().ClearRectAttr(0, 0, 0, 0, 0x1E);
  forms::COLOR(p(), 0, 0, 0, 0, 0xFF);
  forms::COLOR(p(), 0, 0, 0, 0, 0xFF);
  EXPECT_EQ(Attr(0, 0), 0x16);
}

// ---------------------------------------------------------------- SYSCROLL

class SyscrollTest : public FormsTest {};

TEST_F(SyscrollTest, UpDownAndBlank) {
  struct Case {
    // Positive counts move the text up, negative ones down, and zero blanks the window. Only the
    // low byte is used, read as a signed number.
    int lines;
    std::vector<std::string> after;  // rows 0..4, columns 0..4
  };
  const Case cases[] = {
      {1, {"#####", "#BBB#", "#CCC#", "#   #", "#####"}},
      {-1, {"#####", "#   #", "#AAA#", "#BBB#", "#####"}},
      {0, {"#####", "#   #", "#   #", "#   #", "#####"}},
      {2, {"#####", "#CCC#", "#   #", "#   #", "#####"}},
      {3, {"#####", "#   #", "#   #", "#   #", "#####"}},    // the whole window: blanked
      {256, {"#####", "#   #", "#   #", "#   #", "#####"}},  // low byte 0: blank
      {255, {"#####", "#   #", "#AAA#", "#BBB#", "#####"}},  // signed byte -1: down
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "lines " << c.lines);
    con().ClearRectAttr(0, 0, 4, 4, 0x07);
    const char* rows[] = {"#####", "#AAA#", "#BBB#", "#CCC#", "#####"};
    for (int r = 0; r < 5; ++r) Paint(r, 0, rows[r]);
    // The window is rows 1 to 3 and columns 1 to 3, inclusive. The ring of # around it must
    // neither move nor change colour.
    forms::SYSCROLL(p(), 1, 1, 3, 3, c.lines, 0x30);
    for (int r = 0; r < 5; ++r) EXPECT_EQ(Text(r, 0, 5), c.after[r]) << "row " << r;
    // Uncovered rows take the fill attribute; the border keeps its own.
    for (int r = 1; r <= 3; ++r) {
      // The characters were compared just above, so a blank row here is one that the scroll
      // uncovered. With 2 lines that is rows 2 and 3.
      if (Text(r, 1, 3) == "   ") {
        EXPECT_EQ(Attr(r, 2), 0x30) << "row " << r;
      }
      EXPECT_EQ(Attr(r, 0), 0x07);
    }
  }
}

// ---------------------------------------------------------------- DOS_VER

TEST(DosVerTest, MajorInLowByteMinorInHighByte) {
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  int major = 0, minor = 0;
  // One number is enough: a release without a minor part leaves minor at 0. For a release starting
  // with 6.8 the expected value is 6 + 8 * 256 = 2054.
  ASSERT_GE(std::sscanf(u.release, "%d.%d", &major, &minor), 1);
  int v = forms::DOS_VER();
  EXPECT_EQ(v % 256, major);
  EXPECT_EQ(v / 256, minor);
}

// ---------------------------------------------------------------- hand-over block

class HandOverTest : public ::testing::Test {
 protected:
  // A block is an 11-byte name slot followed by 1024 bytes of text, 1035 in total, so this size
  // leaves room to try blocks at different offsets and across the end.
  static constexpr size_t kSize = 2048;

  // Makes a private segment under a random key and finds a second key that leads nowhere. Where
  // the system offers no shared memory the tests are skipped, not failed.
  void SetUp() override {
    std::random_device rd;
    std::mt19937 gen(rd());
    // Starts at 1 because key 0 is IPC_PRIVATE to shmget, and the routines under test treat
    // segment 0 as no block.
    std::uniform_int_distribution<int> dist(1, 0x7FFFFFFF);
    for (int tries = 0; tries < 100 && id_ < 0; ++tries) {
      key_ = dist(gen);
      // IPC_EXCL makes the call fail when the key is taken, so the test cannot write into a
      // segment of some other program.
      id_ = shmget(key_, kSize, IPC_CREAT | IPC_EXCL | 0600);
      // Only a taken key is worth another try; other errors would come back each time.
      if (id_ < 0 && errno != EEXIST) break;
    }
    if (id_ < 0) GTEST_SKIP() << "no System V shared memory: " << std::strerror(errno);
    void* at = shmat(id_, nullptr, 0);
    // shmat reports failure as -1, not as null. mem_ is set only after this check, so TearDown
    // does not detach a bad address.
    ASSERT_NE(at, reinterpret_cast<void*>(-1));
    mem_ = static_cast<char*>(at);
    std::memset(mem_, 0xAA, kSize);
    // A second key with no segment behind it.
    do {
      // A lookup with size 0 and no IPC_CREAT creates nothing; the loop ends once it fails for a
      // key other than our own.
      absent_key_ = dist(gen);
    } while (absent_key_ == key_ || shmget(absent_key_, 0, 0) >= 0);
  }
  // A System V segment outlives the process, so it has to be removed explicitly. Both checks are
  // needed because SetUp may have stopped before the segment was made or attached.
  void TearDown() override {
    if (mem_) shmdt(mem_);
    if (id_ >= 0) shmctl(id_, IPC_RMID, nullptr);
  }
  // How many bytes differ from the fill pattern.
  size_t Touched() const {
    size_t n = 0;
    for (size_t i = 0; i < kSize; ++i) n += static_cast<uint8_t>(mem_[i]) != 0xAA;
    return n;
  }
  // An empty range counts as untouched, which lets the checks below use offset 0 without a special
  // case.
  bool Untouched(size_t from, size_t to) const {  // [from, to)
    for (size_t i = from; i < to; ++i)
      if (static_cast<uint8_t>(mem_[i]) != 0xAA) return false;
    return true;
  }

  key_t key_ = 0, absent_key_ = 0;
  // Zero can be a valid segment id, so -1 stands for none.
  int id_ = -1;
  char* mem_ = nullptr;
};

TEST_F(HandOverTest, SetProgWritesTheNameWithItsZeroByte) {
  struct Case {
    std::string name;
    long offset;
  };
  // The empty name still writes its zero byte. The last name has 15 characters, so with the zero
  // it takes 16 bytes and runs past the 11-byte slot into the space of the text.
  const Case cases[] = {{"SUPP", 0}, {"STOCKREP", 100}, {"", 5}, {"LONGER_THAN_TEN", 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(mem_, 0xAA, kSize);
    forms::SET_PROG(c.name, key_, c.offset);
    // Position of the zero byte. STOCKREP at 100 ends at 108, and 9 bytes in total have changed.
    const size_t end = c.offset + c.name.size();
    EXPECT_EQ(std::string(mem_ + c.offset, c.name.size()), c.name);
    EXPECT_EQ(mem_[end], '\0');
    EXPECT_EQ(Touched(), c.name.size() + 1);  // the name is not cut, nothing else is written
    EXPECT_TRUE(Untouched(0, c.offset));
    EXPECT_TRUE(Untouched(end + 1, kSize));
  }
}

TEST_F(HandOverTest, NoBlockMeansNothingWritten) {
  struct Case {
    const char* name;
    std::function<void(key_t, key_t)> call;
  };
  // The whole 11-byte slot must fit, however short the name: at 2038 it would need byte 2049.
  // Thirty letters at 2028 fit the slot test but need 31 bytes. The text block fails by one byte
  // too, since 1014 + 1035 = 2049.
  const Case cases[] = {
      {"segment 0", [](key_t, key_t) { forms::SET_PROG("SUPP", 0, 0); }},
      {"segment 0 P_COMM", [](key_t, key_t) { forms::P_COMM(std::string(1024, 'x'), 0, 0); }},
      {"no such key", [](key_t, key_t absent) { forms::SET_PROG("SUPP", absent, 0); }},
      {"name slot past the end", [](key_t k, key_t) { forms::SET_PROG("SUPP", k, kSize - 10); }},
      {"name past the end",
       [](key_t k, key_t) { forms::SET_PROG(std::string(30, 'N'), k, kSize - 20); }},
      {"offset past the end", [](key_t k, key_t) { forms::SET_PROG("SUPP", k, kSize + 100); }},
      {"negative offset", [](key_t k, key_t) { forms::SET_PROG("SUPP", k, -1); }},
      {"text block past the end",
       [](key_t k, key_t) { forms::P_COMM(std::string(1024, 'x'), k, kSize - 1034); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(mem_, 0xAA, kSize);
    c.call(key_, absent_key_);
    EXPECT_EQ(Touched(), 0u);
  }
}

TEST_F(HandOverTest, SetProgFitsExactlyAtTheEnd) {
  forms::SET_PROG("SUPP", key_, kSize - 11);
  // The length is given so that the zero byte becomes part of the expected string; without it the
  // string would end before the zero.
  EXPECT_EQ(std::string(mem_ + kSize - 11, 5), std::string("SUPP\0", 5));
}

TEST_F(HandOverTest, CommunicationTextRoundTripsWithZeroBytes) {
  std::string text(1024, ' ');
  // The text contains zero bytes at 0, 251, 502 and so on, which would cut a copy made with C
  // string functions. As 251 does not divide 1024, blocks copied to the wrong place do not match
  // by accident.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i % 251);
  text += "beyond the block";        // only the first 1024 characters count
  const long offset = kSize - 1035;  // the block ends on the segment's last byte
  forms::P_COMM(text, key_, offset);
  EXPECT_TRUE(Untouched(0, offset + 11));  // the name slot is not written
  EXPECT_EQ(std::memcmp(mem_ + offset + 11, text.data(), 1024), 0);

  std::string back(1030, '-');
  forms::G_COMM(back, key_, offset);
  EXPECT_EQ(back.substr(0, 1024), text.substr(0, 1024));
  EXPECT_EQ(back.substr(1024), "------");  // the rest of the caller's text stays
}

TEST_F(HandOverTest, GetCommWithoutBlockLeavesTheText) {
  // The segment holds z and the caller's text a, so a read that should not have happened shows up
  // in the text.
  std::memset(mem_, 'z', kSize);
  struct Case {
    const char* name;
    long segment, offset;
  };
  const Case cases[] = {{"segment 0", 0, 0},
                        {"no such key", absent_key_, 0},
                        {"past the end", key_, static_cast<long>(kSize) - 1034}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text(1024, 'a');
    forms::G_COMM(text, c.segment, c.offset);
    EXPECT_EQ(text, std::string(1024, 'a'));
  }
}

}  // namespace
}  // namespace vm

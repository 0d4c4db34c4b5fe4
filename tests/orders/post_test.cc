// The line-entry grid on its own: a grid over two parallel arrays whose
// line routines are the test's, one text field per entry on rows 2-5.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../forms/forms_fixture.h"
#include "forms/field.h"
#include "orders/post.h"

namespace vm {
namespace {

using namespace console::key;

// Runs SYPOST without any order module behind it. The constructor registers the line routines
// under names that begin with the PROGRAM_ID "T". They find the current entry through CNT and draw
// on row 2 + offset, while the edited data stays in the registry's arrays A0 and A1. A test calls
// Fill first, since RunGrid passes on the arrays that Fill declares, then queues its keys and runs
// the grid.
class PostTest : public testing::FormsTest {
 protected:
  PostTest() {
    program::Settings& s = p().s;
    s.PROGRAM_ID = "T";
    s.CHAR_PIC = "@K ";
    s.f_say = s.f_say1 = s.f_say2 = s.f_get1 = s.f_get2 = "7/0";
    s.PESC_KEY = F(9);
    s.PCR_KEY = F(10);
    s.PHOME_KEY = F(5);
    s.PEND_KEY = F(6);
    s.PINS_KEY = F(7);
    s.PDEL_KEY = F(8);
    orders::RegisterPost(p());
    p().reg.Declare("CNT", engine::Value(0));
    program::Registry& r = p().reg;
    r.DefLine("Tlsay_1", [this](int offset) {
      con().Say(2 + offset, 0, engine::Value(JustL(Code(Cnt()), 5)));
    });
    r.DefLine("Tblnk_1", [this](int offset) {
      Code(Cnt()) = engine::Value(std::string());
      Qty(Cnt()) = engine::Value(0.0);
      con().Say(2 + offset, 0, engine::Value(std::string(5, ' ')));
    });
    r.DefLine("Tlred_1", [this](int offset) {
      sy_post_seen = p().s.SY_POST;
      if (before_read) before_read();
      // The designator is resolved through CNT, so the read edits whichever entry is current. The
      // leading "0" makes a two-digit row only while 2 + offset is below 10: offset 1 gives "03".
      forms::GET_FLD(p(), "A0[CNT]", "0" + std::to_string(2 + offset) + "0010500N.NN", "");
    });
    r.DefProc("Tprt_1", [this] { con().Say(1, 0, engine::Value("HEAD")); });
    r.DefProc("Tbls_1", [this] { p().s.STOP_LIST = true; });
    // The pass ends at entry 3 whatever the array holds there, so a filled third entry shows
    // whether the stop was obeyed.
    r.DefProc("Tblp_1", [this] {
      if (Cnt() == 3) p().s.STOP_LIST = true;
    });
  }

  static std::string JustL(const engine::Value& v, size_t n) {
    std::string t = v.text();
    t.resize(n, ' ');
    return t;
  }
  int Cnt() { return static_cast<int>(p().reg.Owned("CNT")->number()); }
  // CNT counts from 1 and the array from 0, hence i - 1. The reference lets callers write straight
  // into the registry's array.
  engine::Value& Code(int i) { return p().reg.OwnedArray("A0")->at(i - 1); }
  engine::Value& Qty(int i) { return p().reg.OwnedArray("A1")->at(i - 1); }
  // Quantities are numbered 1, 2, 3 alongside the codes, so an entry that moves in one array but
  // not in the other shows up. More than six codes would run past the arrays.
  void Fill(const std::vector<std::string>& codes) {
    p().reg.DeclareArray("A0", 6, engine::Value(std::string()));
    p().reg.DeclareArray("A1", 6, engine::Value(0.0));
    for (size_t i = 0; i < codes.size(); ++i) {
      Code(int(i) + 1) = engine::Value(codes[i]);
      Qty(int(i) + 1) = engine::Value(double(i + 1));
    }
  }
  std::string Codes() {
    std::string out;
    for (int i = 1; i <= 6; ++i) out += (i > 1 ? "," : "") + engine::TrimRightCopy(Code(i).text());
    return out;
  }
  std::string Qtys() {
    std::string out;
    for (int i = 1; i <= 6; ++i) out += (i > 1 ? "," : "") + std::to_string(int(Qty(i).number()));
    return out;
  }
  void Keys(std::initializer_list<int> keys) {
    for (int k : keys) term().Push(k);
  }
  void RunGrid(const orders::PostWindow& w) {
    Run([&] {
      SYPOST(p(), w, *p().reg.Owned("CNT"), {p().reg.OwnedArray("A0"), p().reg.OwnedArray("A1")});
    });
  }
  // Rows 2 to 5 give four visible lines, fewer than the six entries Fill declares.
  static orders::PostWindow Window(bool ins_del) {
    orders::PostWindow w;
    w.top = 2;
    w.left = 0;
    w.bottom = 5;
    w.right = 20;
    w.insert_delete = ins_del;
    return w;
  }

  // Copied during a read because SY_POST is false again once the grid returns.
  bool sy_post_seen = false;
  std::function<void()> before_read;  // runs as each entry's read begins
};

// Insertion and deletion shift every array given to the grid together.
TEST_F(PostTest, EditsKeepTheArraysAligned) {
  Fill({"a", "b", "c"});
  // Down moves to entry 2, F8 deletes "b" and F7 opens an empty entry in its place, so the
  // quantities go 1,2,3 to 1,3 to 1,0,3. F10 then ends the grid as PCR_KEY.
  Keys({kDown, F(8), F(7), F(10)});
  RunGrid(Window(true));
  EXPECT_EQ(Codes(), "a,,c,,,");
  EXPECT_EQ(Qtys(), "1,0,3,0,0,0");
  EXPECT_EQ(Cnt(), 2);  // the entry the cursor was on
  EXPECT_FALSE(p().s.EXIT_REQ);
  EXPECT_TRUE(p().s.CR_USED);
  EXPECT_TRUE(sy_post_seen);
  EXPECT_FALSE(p().s.SY_POST);
  EXPECT_EQ(Text(2, 0, 5), "a    ");
  EXPECT_EQ(Text(3, 0, 5), "     ");
  EXPECT_EQ(Text(4, 0, 5), "c    ");
}

TEST_F(PostTest, WithoutInsertAndDeleteOnlyFilledEntriesAreReached) {
  Fill({"a", "b"});
  // The second and third Down find no filled entry below "b", and F7 and F8 change nothing here,
  // so CNT is still 2 when F9 leaves as PESC_KEY.
  Keys({kDown, kDown, F(7), F(8), kDown, F(9)});
  RunGrid(Window(false));
  EXPECT_EQ(Codes(), "a,b,,,,");
  EXPECT_EQ(Cnt(), 2);
  EXPECT_TRUE(p().s.EXIT_REQ);
  EXPECT_TRUE(p().s.ESC_USED);
  EXPECT_EQ(Text(4, 0, 5), "     ");  // the empty entries are not shown
}

TEST_F(PostTest, OwnWindowIsClearedDrawnAndPutBack) {
  Fill({"a"});
  Paint(3, 0, "under");
  Paint(24, 0, "message");
  orders::PostWindow w = Window(true);
  w.own_window = true;
  w.clear_left = 0;
  std::string during;
  // Taken while the read is starting, because the old screen is back by the time RunGrid returns.
  before_read = [&] { during = Text(1, 0, 4) + "|" + Text(3, 0, 5); };
  Keys({F(10)});
  RunGrid(w);
  EXPECT_EQ(during, "HEAD|     ");  // rows 1-6 cleared, the heading drawn
  EXPECT_EQ(Text(3, 0, 5), "under");
  EXPECT_EQ(Text(1, 0, 4), "    ");
  EXPECT_EQ(Text(24, 0, 7), "message");
}

TEST_F(PostTest, BeforeStartRoutineCancelsTheGrid) {
  Fill({"a", "b", "c"});
  orders::PostWindow w = Window(false);
  w.call_before_start = true;
  // Set beforehand so that the check below can tell a flag left alone from one the grid cleared.
  p().s.EXIT_REQ = true;
  RunGrid(w);  // nothing shown, no key read, no flag changed
  EXPECT_EQ(term().ReadCount(), 0);
  EXPECT_TRUE(p().s.EXIT_REQ);
  EXPECT_FALSE(p().s.CR_USED);
  EXPECT_FALSE(p().s.SY_POST);
  EXPECT_EQ(Text(2, 0, 5), "     ");
}

// Tblp_1 raises STOP_LIST while CNT is 3, before that entry is drawn, so "c" never reaches row 4.
// Only the painting stops: the grid still goes on to read, and F10 ends it.
TEST_F(PostTest, BeforeLineRoutineEndsThePaintingPass) {
  Fill({"a", "b", "c"});
  orders::PostWindow w = Window(false);
  w.call_before_line = true;  // stops the pass at entry 3
  Keys({F(10)});
  RunGrid(w);
  EXPECT_EQ(Text(2, 0, 5), "a    ");
  EXPECT_EQ(Text(3, 0, 5), "b    ");
  EXPECT_EQ(Text(4, 0, 5), "     ");
}

}  // namespace
}  // namespace vm

// The browse list (SYBROWSE) over a small in-memory table "T": its seek
// routine T_s behaves as the table routines' RG/RR/RN/RP with SEEK_STAT 0, 1
// and 4 over a sorted vector, and its record-number variable is r_T. The
// list procedures are registered by name the way a module registers them
// (module letter T, list 1).
#include "forms/display.h"

#include <string>
#include <vector>

#include "forms/field.h"
#include "forms/primitives.h"
#include "forms/skeleton.h"
#include "forms_fixture.h"
#include "program/helpers.h"
#include "shell/startup.h"

namespace vm {
namespace {

using testing::FormsTest;

// The list area: rows 5-8 (four entries a page), columns 20-40.
constexpr int kTop = 5, kLeft = 20, kBottom = 8, kRight = 40, kClearCol = 18;
constexpr uint8_t kLine = 0x1E;  // what the line procedure writes
constexpr uint8_t kHighlighted = ((kLine & 7) << 4) | (kLine >> 4);  // inverted

class BrowseTest : public FormsTest {
 protected:
  struct Rec {
    int number;
    std::string key, name;
  };

  BrowseTest() { Init(); }

  // A fresh program with the list's table and procedures.
  void Init() {
    program::Program& p = this->p();
    CreateSettings(p);
    testing::InitFormSettings(p);
    program::Settings& s = p.s;
    s.f_say = "7/0";
    s.CHAR_PIC = "@K ";
    s.STD_TEXT[55] = "Continue";
    s.STD_TEXT[61] = "End of List";
    s.PROGRAM_ID = "T";
    s.SKIP_ON = true;
    forms::RegisterSkeleton(p);

    // Eleven records in key order; record numbers run the other way, so a
    // position in the list is never mistaken for a record number.
    recs_.clear();
    const char* keys[] = {"AA", "AB1", "AB2", "AC", "BA", "BB", "BC", "CA", "CB", "CC", "DA"};
    for (int i = 0; i < 11; ++i)
      recs_.push_back(Rec{200 - 10 * i, keys[i], std::string("Name of ") + keys[i]});
    pos_ = 0;
    calls_.clear();

    p.reg.Declare("TKEY", engine::Value(""));
    p.reg.Declare("TNAME", engine::Value(""));
    p.reg.Declare("r_T", engine::Value(0));
    p.reg.Declare("l_T", engine::Value(true));
    p.reg.DefSeek("T_s", [this](int index, const std::string& func) { Seek(index, func); });
    p.reg.DefProc("Tprt_1", [this] {
      lock_in_window_ = this->p().reg.Var("l_T")->Get().logical();
      this->p().con.SayAttr(kTop - 1, kLeft, "Reference", 0x07);
      forms::COLOR(this->p(), kTop, kLeft, kBottom, kRight, 0x13);
    });
    p.reg.DefLine("Tlsay_1", [this](int offset) {
      std::string line = Var("TKEY");
      line.resize(6, ' ');
      this->p().con.SayAttr(kTop + offset, kLeft, line + Var("TNAME"), kLine);
    });
    p.reg.DefProc("Tbls_1", [this] {
      // As a module's start procedure: the key typed so far, then a search.
      program::Program& prog = this->p();
      if (prog.field.working != nullptr)
        Set("TKEY", engine::Value(prog.field.working->text()));
      else
        Set("TKEY", engine::Value(start_key_));
      prog.RunSeek("T_s", 1, "RG");
      if (stop_at_start_) prog.s.STOP_LIST = true;
    });
    p.reg.DefProc("Tblp_1", [this] {
      // Records of the current position whose key begins with B are left out.
      if (pos_ < static_cast<int>(recs_.size()) && recs_[pos_].key[0] == 'B')
        this->p().s.IGNORE_REC = true;
    });
    p.reg.DefProc("TLIST_1", [this] { Browse(); });
  }

  // The table's seek routine over the sorted vector.
  void Seek(int index, const std::string& func) {
    program::Settings& s = p().s;
    calls_.push_back(func);
    const int n = static_cast<int>(recs_.size());
    s.SEEK_STAT = 0;
    if (func == "RG") {
      std::string key = engine::TrimRightCopy(Var("TKEY"));
      pos_ = 0;
      while (pos_ < n && recs_[pos_].key < key) ++pos_;
      if (pos_ < n && !engine::ExactEqual(recs_[pos_].key, key)) s.SEEK_STAT = 1;
    } else if (func == "RN") {
      if (pos_ < n) ++pos_;
    } else if (func == "RP") {
      if (pos_ == 0) {
        s.SEEK_STAT = 4;  // the begin flag: the table stays on the first record
        return;
      }
      --pos_;
    } else if (func == "RR") {
      const int wanted = static_cast<int>(p().reg.Var("r_T")->Get().number());
      pos_ = n;
      for (int i = 0; i < n; ++i)
        if (recs_[i].number == wanted) pos_ = i;
    }
    if (pos_ >= n) {
      s.SEEK_STAT = 4;
      return;
    }
    if (s.SEEK_STAT == 0) {
      Set("TKEY", engine::Value(recs_[pos_].key));
      Set("TNAME", engine::Value(recs_[pos_].name));
    }
    Set("r_T", engine::Value(recs_[pos_].number));
  }

  void Browse(int lines_top = kTop, int lines_bottom = kBottom) {
    forms::SYBROWSE(p(), 1, "T", 1, lock_, true, filter_, kClearCol, lines_top, kLeft, lines_bottom,
                    kRight, 1);
  }

  std::string Var(const char* name) { return p().reg.Var(name)->Get().text(); }
  int Number(const char* name) { return static_cast<int>(p().reg.Var(name)->Get().number()); }
  void Set(const char* name, const engine::Value& v) { p().reg.Var(name)->Set(v); }
  int RecordOf(const std::string& key) const {
    for (const Rec& r : recs_)
      if (r.key == key) return r.number;
    return -1;
  }
  void Keys(std::initializer_list<int> codes) {
    for (int c : codes) term().Push(c);
  }

  // Opens the list at `start` with the keys queued so far and leaves it
  // waiting for the next key: the keys shown on the list rows as they stood then.
  std::vector<std::string> ShownList(const std::string& start, int bottom = kBottom) {
    start_key_ = start;
    Run([&] { Browse(kTop, bottom); });
    std::vector<std::string> keys;
    console::Screen shown = term().Shown();
    for (int r = kTop; r <= bottom; ++r)
      keys.push_back(engine::TrimRightCopy(shown.RowBytes(r).substr(kLeft, 6)));
    return keys;
  }
  // The highlighted position in the screen shown last, -1 when none.
  int ShownHighlight(int bottom = kBottom) {
    console::Screen shown = term().Shown();
    for (int r = kTop; r <= bottom; ++r)
      if (shown.at(r, kLeft).attr == kHighlighted) return r - kTop;
    return -1;
  }

  std::vector<Rec> recs_;
  int pos_ = 0;
  std::vector<std::string> calls_;
  std::string start_key_;
  bool lock_ = false, filter_ = false, stop_at_start_ = false;
  bool lock_in_window_ = true;
};

using List = std::vector<std::string>;

TEST_F(BrowseTest, StartsAtTheFirstRecordAtOrAfterThePartlyTypedKey) {
  EXPECT_EQ(ShownList("AB"), (List{"AB1", "AB2", "AC", "BA"}));
  EXPECT_EQ(ShownHighlight(), 0);
  // The start procedure's search, the list's own, the record it stopped on,
  // then one step per entry: no record is read that is not shown, but the
  // one after the page, where the table now stands.
  EXPECT_EQ(calls_, (List{"RG", "RG", "RR", "RN", "RN", "RN", "RN"}));
  console::Screen shown = term().Shown();
  EXPECT_EQ(shown.RowBytes(kTop - 1).substr(kLeft, 9), "Reference");  // the window procedure
  EXPECT_EQ(shown.at(kTop + 1, kLeft).attr, kLine);
  EXPECT_FALSE(term().Cursor().visible);
}

TEST_F(BrowseTest, DownOnTheLastEntryScrollsByOne) {
  Keys({console::key::kDown, console::key::kDown, console::key::kDown, console::key::kDown});
  EXPECT_EQ(ShownList(""), (List{"AB1", "AB2", "AC", "BA"}));
  EXPECT_EQ(ShownHighlight(), 3);
  // The colours of the list area survive the scroll (the last row is
  // highlighted, so inverted).
  for (int r = kTop; r < kBottom; ++r) EXPECT_EQ(term().Shown().at(r, kRight).attr, 0x13) << r;
  EXPECT_EQ(term().Shown().at(kBottom, kRight).attr, 0x31);
}

TEST_F(BrowseTest, DownAtTheEndOfTheTableChangesNothing) {
  Keys({console::key::kDown, console::key::kDown, console::key::kDown, console::key::kDown,
        console::key::kDown, console::key::kDown});
  EXPECT_EQ(ShownList("BC"), (List{"CA", "CB", "CC", "DA"}));
  EXPECT_EQ(ShownHighlight(), 3);

  Reset();
  Init();
  Keys({console::key::kDown, console::key::kDown,
        console::key::kDown});  // a short page: the last entry stays
  EXPECT_EQ(ShownList("CB"), (List{"CB", "CC", "DA", ""}));
  EXPECT_EQ(ShownHighlight(), 2);
}

TEST_F(BrowseTest, UpOnTheFirstEntryScrollsBack) {
  Keys({console::key::kDown, console::key::kDown, console::key::kDown, console::key::kDown,
        console::key::kDown, console::key::kHome, console::key::kUp});
  EXPECT_EQ(ShownList(""), (List{"AB1", "AB2", "AC", "BA"}));
  EXPECT_EQ(ShownHighlight(), 0);
  Reset();
  Init();
  Keys({console::key::kUp});  // at the start of the table nothing comes in
  EXPECT_EQ(ShownList(""), (List{"AA", "AB1", "AB2", "AC"}));
}

TEST_F(BrowseTest, TurningBackFromTheOtherEdgeRepositionsFirst) {
  // Down to scroll once, back up past the top (the table then stands before
  // the page), then down past the bottom again: the next record after the
  // last entry comes in, not one after where the table stood.
  Keys({console::key::kDown, console::key::kDown, console::key::kDown, console::key::kDown,
        console::key::kHome, console::key::kUp, console::key::kEnd, console::key::kDown});
  EXPECT_EQ(ShownList(""), (List{"AB1", "AB2", "AC", "BA"}));
  EXPECT_EQ(ShownHighlight(), 3);
  Reset();
  Init();
  Keys({console::key::kPgDn, console::key::kUp});
  EXPECT_EQ(ShownList(""), (List{"AC", "BA", "BB", "BC"}));
}

TEST_F(BrowseTest, PagesForwardAndBack) {
  Keys({console::key::kPgDn});
  EXPECT_EQ(ShownList(""), (List{"BA", "BB", "BC", "CA"}));
  EXPECT_EQ(ShownHighlight(), 0);
  Reset();
  Init();
  Keys({console::key::kPgDn, console::key::kPgDn});  // only three records are left to come in
  EXPECT_EQ(ShownList(""), (List{"CA", "CB", "CC", "DA"}));
  EXPECT_EQ(ShownHighlight(), 0);
}

TEST_F(BrowseTest, PgUpBringsTheEarlierPageBack) {
  Keys({console::key::kPgDn, console::key::kPgUp});
  EXPECT_EQ(ShownList(""), (List{"AA", "AB1", "AB2", "AC"}));
  EXPECT_EQ(ShownHighlight(), 0);
}

TEST_F(BrowseTest, PgDnOnAShortPageAndPgUpOnTheFirstPageDoNothing) {
  Keys({console::key::kDown, console::key::kPgDn});
  EXPECT_EQ(ShownList("CB"), (List{"CB", "CC", "DA", ""}));
  EXPECT_EQ(ShownHighlight(), 1);
  Reset();
  Init();
  Keys({console::key::kDown, console::key::kPgUp});
  EXPECT_EQ(ShownList(""), (List{"AA", "AB1", "AB2", "AC"}));
}

TEST_F(BrowseTest, EndHighlightsTheLastEntryOfAShortPage) {
  // Eleven entries a page, four records from the start key on.
  Keys({console::key::kEnd, console::key::kEnter});
  start_key_ = "CA";
  Run([&] { Browse(11, 21); });
  EXPECT_EQ(Number("r_T"), RecordOf("DA"));
  EXPECT_EQ(Var("TKEY"), "DA");
}

TEST_F(BrowseTest, EnterTakesTheHighlightedRecord) {
  Set("r_T", engine::Value(RecordOf("BB")));
  Set("TKEY", engine::Value("BB"));
  const console::Screen before = con().screen();
  Keys({console::key::kDown, console::key::kDown, console::key::kEnter});
  start_key_ = "A";
  Run([&] { Browse(); });
  EXPECT_EQ(Number("r_T"), RecordOf("AB2"));
  EXPECT_EQ(Var("TKEY"), "AB2");  // loaded from the chosen record
  EXPECT_EQ(Var("TNAME"), "Name of AB2");
  EXPECT_FALSE(p().s.EXIT_REQ);
  EXPECT_TRUE(p().s.CR_USED);
  EXPECT_EQ(con().screen(), before);
  EXPECT_EQ(calls_.back(), "RR");
}

TEST_F(BrowseTest, EscRestoresTheRecordTheTableStoodOn) {
  Set("r_T", engine::Value(RecordOf("BB")));
  Set("TKEY", engine::Value("BB"));
  Set("TNAME", engine::Value("Name of BB"));
  const console::Screen before = con().screen();
  Keys({console::key::kDown, console::key::kEsc});
  start_key_ = "A";
  Run([&] { Browse(); });
  EXPECT_EQ(Number("r_T"), RecordOf("BB"));
  EXPECT_EQ(Var("TKEY"), "BB");  // loaded again from that record
  EXPECT_EQ(Var("TNAME"), "Name of BB");
  EXPECT_TRUE(p().s.EXIT_REQ);
  EXPECT_TRUE(p().s.ESC_USED);
  EXPECT_EQ(con().screen(), before);
}

TEST_F(BrowseTest, EscWithNoRecordBeforeKeepsWhatTheListLoaded) {
  Keys({console::key::kEsc});
  start_key_ = "C";
  Run([&] { Browse(); });
  EXPECT_EQ(Number("r_T"), 0);
  EXPECT_NE(calls_.back(), "RR");  // nothing to go back to
}

TEST_F(BrowseTest, EmptyListShowsContinueWithEndOfList) {
  EXPECT_EQ(ShownList("ZZ"), (List{"", "", "", ""}));
  EXPECT_EQ(engine::TrimRightCopy(term().Row(23)),
            engine::TrimRightCopy(std::string(36, ' ') + "Continue"));
  EXPECT_EQ(engine::TrimRightCopy(term().Row(24)),
            engine::TrimRightCopy(program::CENTRE("End of List", 80)));

  Reset();
  Init();
  Set("r_T", engine::Value(RecordOf("AC")));
  Keys({console::key::kEnter});
  start_key_ = "ZZ";
  Run([&] { Browse(); });
  EXPECT_TRUE(p().s.EXIT_REQ);
  EXPECT_TRUE(p().s.ESC_USED);
  EXPECT_FALSE(p().s.CR_USED);
  EXPECT_EQ(con().LastKey(), console::key::kEsc);
  EXPECT_EQ(Number("r_T"), RecordOf("AC"));
  EXPECT_EQ(Var("TKEY"), "AC");
}

TEST_F(BrowseTest, StartProcedureCanCancelTheList) {
  stop_at_start_ = true;
  lock_ = true;
  const console::Screen before = con().screen();
  start_key_ = "A";
  Run([&] { Browse(); });
  EXPECT_EQ(calls_, (List{"RG"}));  // only the start procedure's own search
  EXPECT_EQ(con().screen(), before);
  EXPECT_TRUE(p().reg.Var("l_T")->Get().logical());
  EXPECT_EQ(term().ReadCount(), 0);
}

TEST_F(BrowseTest, LockVariableIsFalseWhileTheListIsOpen) {
  lock_ = true;
  Keys({console::key::kEsc});
  Run([&] { Browse(); });
  EXPECT_FALSE(lock_in_window_);
  EXPECT_TRUE(p().reg.Var("l_T")->Get().logical());
}

TEST_F(BrowseTest, FilterProcedureLeavesRecordsOut) {
  filter_ = true;
  Keys({console::key::kPgDn});
  EXPECT_EQ(ShownList(""), (List{"CA", "CB", "CC", "DA"}));
  Reset();
  Init();
  filter_ = true;
  EXPECT_EQ(ShownList(""), (List{"AA", "AB1", "AB2", "AC"}));
}

// The list opened by F3 from a field, as a module's check procedure binds it.
class BrowseFromFieldTest : public BrowseTest {
 protected:
  BrowseFromFieldTest() { Bind(); }
  void Bind() {
    program::Settings& s = p().s;
    s.f_get1 = s.f_get2 = "15/0";
    s.f_say1 = s.f_say2 = "15/0";
    s.NUM_PIC = "@K ";
    p().reg.DefCheck("Tgs_1_1", [this](int mode, bool&) {
      program::Settings& st = p().s;
      if (mode == 1) {
        st.FK_PROC[2] = "TLIST_1";
        FK_SET(p(), 3, true);
      } else {
        used_at_check_ = st.FK_USED[2];
        FK_SET(p(), 3, false);
      }
    });
  }
  void Field() { forms::GET_FLD(p(), "TKEY", "021060600N.NN", "Tgs_1_1"); }
  int used_at_check_ = -1;
};

TEST_F(BrowseFromFieldTest, EnterMakesTheFieldTakeTheChosenRecord) {
  term().PushText("b");
  Keys({console::key::F(3), console::key::kDown, console::key::kEnter, console::key::kEnter});
  Run([&] { Field(); });
  EXPECT_EQ(Var("TKEY"), "BB");
  EXPECT_EQ(Number("r_T"), RecordOf("BB"));
  EXPECT_TRUE(p().s.CR_USED);
  EXPECT_FALSE(p().s.EXIT_REQ);
  EXPECT_EQ(used_at_check_, 2);
  EXPECT_EQ(con().screen().RowBytes(2).substr(10, 6), "BB    ");
  EXPECT_EQ(term().Pending(), 1);  // the field ended with the list's Enter
}

TEST_F(BrowseFromFieldTest, EscLetsTheInputGoOn) {
  term().PushText("b");
  Keys({console::key::F(3), console::key::kDown, console::key::kEsc});
  term().PushText("x\r");
  Run([&] { Field(); });
  EXPECT_EQ(Var("TKEY"), "BX");
  EXPECT_EQ(Number("r_T"), 0);
  EXPECT_EQ(used_at_check_, 0);
  EXPECT_TRUE(p().s.CR_USED);
}

}  // namespace
}  // namespace vm

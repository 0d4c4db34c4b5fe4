// The period end, driven through the whole program: main menu F, the
// question, and what it leaves in SUPP, ORHEAD and ORTRAN.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/fault_env.h"
#include "data/tables.h"
#include "engine/database.h"
#include "harness.h"
#include "shell/modules.h"

namespace vm::scenarios {
namespace {

using vm::testing::FaultEnv;

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace console::key;

// The sample data with orders whose numbers share their beginning:
//   12   ABC, completely delivered, one line
//   123  SMITH, open: one line fully delivered, one not
//   124  BRAVO, completely delivered, no lines
//   ORD00001 ABC, open (the sample's)
// BRAVO has turnover too; OLDCO is marked for deletion.
Fixture PeriodFixture() {
  Fixture f = SampleFixture();
  f.suppliers[1].sales = 40;
  f.suppliers[2].sales = 7;
  f.stock.push_back({"ZZ998", "Spare item", "", "SMITH", 1.00, 2.00, 3, 0});
  f.stock[3].qtyoo = 4;  // ZZ999: 4 outstanding on order 123
  f.orders.push_back({"12", "ABC", 20240302, true, 5, 5});
  f.orders.push_back({"123", "SMITH", 20240303, false, 9, 5});
  f.orders.push_back({"124", "BRAVO", 20240304, true, 0, 0});
  f.lines.push_back({"12", "AA100", 2.50, 5, 5});
  f.lines.push_back({"123", "ZZ998", 1.00, 3, 3});
  f.lines.push_back({"123", "ZZ999", 3.00, 6, 2});
  return f;
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class PeriodEndTest : public ::testing::Test {
 protected:
  PeriodEndTest() : sc_(PeriodFixture()) {}
  void SetUp() override {
    sc_.Start();
    sc_.Type("F");
    ASSERT_EQ(sc_.At(0, 30, 18), " STOCK PERIOD END ") << sc_.Dump();
  }

  std::vector<std::string> Column(const std::string& table, const std::string& field) {
    std::vector<std::string> v;
    for (const Record& r : sc_.data().Read(table)) v.push_back(r.Text(field));
    return v;
  }
  std::vector<double> Sales() {
    std::vector<double> v;
    for (const Record& r : sc_.data().Read("SUPP")) v.push_back(r.Number("SALES"));
    return v;
  }
  bool AtMainMenu() const { return sc_.Row(2).find("MAIN MENU") != std::string::npos; }

  // What every run leaves: delivered orders gone with exactly their lines,
  // the marked supplier packed away, every index current and right.
  void ExpectOrdersRemoved() {
    EXPECT_THAT(Column("SUPP", "REF"), ElementsAre("ABC", "BRAVO", "SMITH", "SOFT1"));
    EXPECT_THAT(Column("ORHEAD", "ORDNO"), ElementsAre("ORD00001", "123"));
    EXPECT_THAT(Column("ORTRAN", "TORDNO"), ElementsAre("ORD00001", "123", "123"));
    EXPECT_THAT(Column("ORTRAN", "TORDCODE"), ElementsAre("AA100", "ZZ998", "ZZ999"));
    EXPECT_EQ(Column("STOCK", "CODE").size(), 5u);  // the stock table is not touched
    EXPECT_THAT(sc_.OpenTables(), IsEmpty());
    EXPECT_THAT(sc_.data().Check(), IsEmpty());
  }

  Scenario sc_;
};

TEST_F(PeriodEndTest, TheQuestionStartsAtNWithItsWarnings) {
  EXPECT_EQ(sc_.At(0, 0, 9), " 03/07/24");
  EXPECT_EQ(sc_.At(4, 21, 22), "Zeroise Supplier Sales");
  EXPECT_EQ(sc_.At(4, 48, 1), ":");
  EXPECT_EQ(sc_.At(4, 51, 1), "N");
  EXPECT_EQ(sc_.At(3, 19, 1), "┌");
  EXPECT_EQ(sc_.At(5, 60, 1), "┘");
  EXPECT_EQ(sc_.Row(23), Centred("Enter Y to zeroise sales"));
  EXPECT_EQ(sc_.Row(24), Centred("ENSURE PERIOD END REPORTS HAVE BEEN RUN BEFORE CONTINUING"));
  EXPECT_EQ(sc_.bells(), 0);
  // The later stages are not shown yet.
  EXPECT_EQ(sc_.RowTrimmed(7), "");
  EXPECT_EQ(sc_.RowTrimmed(10), "");
  const console::CursorState c = sc_.Cursor();
  EXPECT_TRUE(c.visible);
  EXPECT_EQ(c.row, 4);
  EXPECT_EQ(c.col, 51);
}

TEST_F(PeriodEndTest, YesZeroesTurnoverAndRemovesDeliveredOrders) {
  sc_.Enter("Y");
  ASSERT_TRUE(AtMainMenu()) << sc_.Dump();
  EXPECT_THAT(Sales(), ElementsAre(0, 0, 0, 0));
  ExpectOrdersRemoved();
}

TEST_F(PeriodEndTest, EnterOnNKeepsTurnoverButStillRemovesOrders) {
  sc_.Key(kEnter);
  ASSERT_TRUE(AtMainMenu()) << sc_.Dump();
  EXPECT_THAT(Sales(), ElementsAre(125.50, 40, 0, 0));
  ExpectOrdersRemoved();
}

TEST_F(PeriodEndTest, LeavingTheQuestionChangesNothing) {
  struct Case {
    const char* what;
    int key;
  };
  const Case cases[] = {{"Esc", kEsc}, {"PgUp", kPgUp}, {"Up", kUp}};
  std::vector<std::string> before;
  for (const char* t : {"SUPP", "ORHEAD", "ORTRAN", "SUPP1.NTX", "ORHEAD1.NTX", "ORTRAN1.NTX"}) {
    const std::string name =
        std::string(t).find('.') == std::string::npos ? std::string(t) + ".DBF" : t;
    before.push_back(ReadBytes(sc_.data().path() + "/" + name));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) != "Esc") sc_.Type("F");
    sc_.Type("Y");  // answered, then left backwards
    sc_.Key(c.key);
    ASSERT_TRUE(AtMainMenu()) << sc_.Dump();
    EXPECT_THAT(sc_.OpenTables(), IsEmpty());
    int i = 0;
    for (const char* t : {"SUPP", "ORHEAD", "ORTRAN", "SUPP1.NTX", "ORHEAD1.NTX", "ORTRAN1.NTX"}) {
      const std::string name =
          std::string(t).find('.') == std::string::npos ? std::string(t) + ".DBF" : t;
      EXPECT_EQ(ReadBytes(sc_.data().path() + "/" + name), before[i++]) << name;
    }
  }
}

TEST_F(PeriodEndTest, ASecondRunFindsNothingMoreToDo) {
  sc_.Enter("Y");
  ASSERT_TRUE(AtMainMenu()) << sc_.Dump();
  sc_.Type("F");
  sc_.Key(kEnter);
  ASSERT_TRUE(AtMainMenu()) << sc_.Dump();
  EXPECT_THAT(Sales(), ElementsAre(0, 0, 0, 0));
  ExpectOrdersRemoved();
}

// With no order delivered, the order tables have nothing marked: they keep
// their files (not replaced by a pack, their indexes not rebuilt), with the
// same records and indexes a pack would leave and only the date of last
// update set; the supplier table, which has a record marked, is packed.
TEST(PeriodEndNothingMarked, ATableWithNoRecordMarkedKeepsItsFilesAndGetsTheDate) {
  Scenario sc(SampleFixture());
  const std::string dir = sc.data().path();
  std::vector<std::string> kept = {"ORHEAD.DBF",  "ORTRAN.DBF",  "ORHEAD1.NTX",
                                   "ORHEAD2.NTX", "ORTRAN1.NTX", "ORTRAN2.NTX"};
  std::vector<std::string> before;
  std::vector<std::filesystem::file_time_type> times;
  for (const std::string& name : kept) {
    before.push_back(ReadBytes(dir + "/" + name));
    times.push_back(std::filesystem::last_write_time(dir + "/" + name));
  }
  struct stat orhead {};
  ASSERT_EQ(::stat((dir + "/ORHEAD.DBF").c_str(), &orhead), 0);
  sc.Start();
  sc.Type("F");
  sc.Key(kEnter);
  ASSERT_NE(sc.Row(2).find("MAIN MENU"), std::string::npos) << sc.Dump();
  std::vector<std::string> refs;
  for (const Record& r : sc.data().Read("SUPP")) refs.push_back(r.Text("REF"));
  EXPECT_THAT(refs, ElementsAre("ABC", "BRAVO", "SMITH", "SOFT1"));  // OLDCO packed away
  for (size_t i = 0; i < kept.size(); ++i) {
    SCOPED_TRACE(kept[i]);
    std::string now = ReadBytes(dir + "/" + kept[i]);
    if (kept[i].ends_with(".DBF")) {
      // Today's date, as the files have it, in the header.
      const engine::Date today = engine::Env::Posix()->Today();
      const char date[3] = {static_cast<char>(today.year() - 1900),
                            static_cast<char>(today.month()), static_cast<char>(today.day())};
      ASSERT_GE(now.size(), 4u);
      EXPECT_EQ(now.substr(1, 3), std::string(date, 3));
      now.replace(1, 3, before[i], 1, 3);
    } else {
      EXPECT_EQ(std::filesystem::last_write_time(dir + "/" + kept[i]), times[i]);
    }
    EXPECT_EQ(now, before[i]);
  }
  struct stat after {};
  ASSERT_EQ(::stat((dir + "/ORHEAD.DBF").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, orhead.st_ino);  // the same file: not packed
  EXPECT_THAT(sc.data().Check(), IsEmpty());
}

// A period end stopped after its marks were made, before the packs: order 12
// and its line are marked, SUPP1.NTX is left behind by the stop. Running it
// again completes the work.
// The work's progress reaches the terminal while it happens: the order in
// hand at row 10, then each pack's message, at least ten times a second of
// the program's clock (here each reading of the clock takes 10 ms).
TEST(PeriodEndProgress, ReachesTheScreenAsTheWorkGoesOn) {
  Fixture f = SampleFixture();
  for (int i = 1; i <= 400; ++i) {
    char ordno[8];
    std::snprintf(ordno, sizeof ordno, "P%04d", i);
    f.orders.push_back({ordno, "ABC", 20240302, i % 2 == 0, 0, 0});
  }
  Scenario sc(f);
  sc.Start();
  sc.Type("F");
  sc.term().SetClockStep(0.01);
  sc.term().KeepFrames(true);
  const double start = sc.term().Clock();
  sc.Enter("Y");
  const double seconds = sc.term().Clock() - start;
  ASSERT_NE(sc.Row(2).find("MAIN MENU"), std::string::npos) << sc.Dump();
  // Each frame's order number (row 10, column 51), and where each pack's
  // message first shows.
  std::vector<std::string> shown;
  std::vector<size_t> pack_at;
  const std::vector<console::Screen> frames = sc.term().Frames();
  for (size_t i = 0; i < frames.size(); ++i) {
    const std::string row10 = frames[i].RowBytes(10);
    if (row10.find("Processing Order") != std::string::npos) {
      const std::string ordno = engine::TrimRightCopy(row10.substr(51, 8));
      if (!ordno.empty() && (shown.empty() || shown.back() != ordno)) shown.push_back(ordno);
    }
    const std::string row24 = frames[i].RowBytes(24);
    for (const char* m :
         {"PACKing Supplier File", "PACKing Order Header File", "PACKing Order Line File"}) {
      if (row24.find(m) != std::string::npos &&
          (pack_at.empty() || frames[pack_at.back()].RowBytes(24).find(m) == std::string::npos))
        pack_at.push_back(i);
    }
  }
  // Ten frames a second at least (the run's time is almost all the clock
  // readings of the order pass): the order numbers went by, in order.
  EXPECT_GE(static_cast<double>(shown.size()), 10 * seconds)
      << ::testing::PrintToString(shown) << " in " << seconds << " s";
  EXPECT_GE(shown.size(), 3u);
  EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
  EXPECT_EQ(pack_at.size(), 3u);
  EXPECT_TRUE(std::is_sorted(pack_at.begin(), pack_at.end()));
  EXPECT_THAT(sc.data().Check(), IsEmpty());
}

TEST(PeriodEndAfterAStop, RunningAgainCompletesTheWork) {
  Scenario sc(PeriodFixture());
  {
    engine::Database db(sc.data().env(), sc.data().path());
    for (const char* table : {"ORHEAD", "ORTRAN"}) {
      ASSERT_TRUE(db.Select(data::FindTable(table)->area).ok());
      ASSERT_TRUE(db.Use(table).ok());
      ASSERT_TRUE(db.current().Goto(2).ok());  // order 12, and its line
      ASSERT_TRUE(db.current().Delete().ok());
      ASSERT_TRUE(db.CloseTable().ok());
    }
  }
  std::filesystem::remove(sc.data().path() + "/SUPP1.NTX");
  sc.Start();
  sc.Type("F");
  sc.Key(kEnter);
  ASSERT_NE(sc.Row(2).find("MAIN MENU"), std::string::npos) << sc.Dump();
  std::vector<std::string> orders, lines;
  for (const Record& r : sc.data().Read("ORHEAD")) orders.push_back(r.Text("ORDNO"));
  for (const Record& r : sc.data().Read("ORTRAN")) lines.push_back(r.Text("TORDNO"));
  EXPECT_THAT(orders, ElementsAre("ORD00001", "123"));
  EXPECT_THAT(lines, ElementsAre("ORD00001", "123", "123"));
  EXPECT_THAT(sc.data().Check(), IsEmpty());
}

// The program over `dir` on an in-memory terminal, with the files reached
// through `env`.
class ProgramOn {
 public:
  ProgramOn(engine::Env& env, const std::string& dir) : rig_(env, dir) {
    shell::RegisterModules(rig_.p);
  }
  // Main menu F, Y, Enter; an error message on the way is answered with a
  // key; then the program is ended from the main menu. False when it did not
  // get back to the main menu.
  bool PeriodEnd() {
    console::MemoryTerminal& term = rig_.term;
    rig_.Launch();
    if (!term.WaitIdle()) return false;
    for (int key : {int{'F'}, int{'Y'}, 13}) {
      term.Push(key);
      if (!term.WaitIdle()) return false;
      if (term.Row(23).find("ERROR") != std::string::npos) break;
    }
    if (term.Row(23).find("ERROR") != std::string::npos) {
      term.Push(' ');
      if (!term.WaitIdle()) return false;
    }
    const bool at_menu = term.Row(2).find("MAIN MENU") != std::string::npos;
    term.Push('X');
    rig_.Finish();
    return at_menu;
  }

 private:
  testing::ProgramRig<> rig_;
};

// A copy of the folder with its files' times kept (the index files are
// stamped with their table's).
void CopyFolder(const std::string& from, const std::string& to) {
  std::filesystem::remove_all(to);
  std::filesystem::create_directories(to);
  for (const auto& e : std::filesystem::directory_iterator(from)) {
    const std::filesystem::path dest = std::filesystem::path(to) / e.path().filename();
    std::filesystem::copy_file(e.path(), dest);
    std::filesystem::last_write_time(dest, std::filesystem::last_write_time(e.path()));
  }
}

// A stop at every write and at every sync of a period end (the first
// failing one and everything after it lost, as when the program is killed
// or the disk goes): the next period end completes the work, with every
// rule of the data checker kept.
TEST(PeriodEndAfterAStop, AtEveryWriteAndSyncTheNextRunCompletes) {
  DataFolder pristine;
  pristine.Write(PeriodFixture());
  DataFolder work;
  engine::Env& posix = *engine::Env::Posix();

  // How many writes and syncs one period end makes.
  CopyFolder(pristine.path(), work.path());
  FaultEnv counting(posix);
  ASSERT_TRUE(ProgramOn(counting, work.path()).PeriodEnd());
  const int writes = counting.writes(), syncs = counting.syncs();
  ASSERT_GT(writes, 10);

  const testing::FailingRuns failed = testing::ForEachFailingWrite(
      [&](testing::FailingWrite& at) {
        CopyFolder(pristine.path(), work.path());
        FaultEnv faulty(posix);
        at.ArmOn(faulty);
        ProgramOn(faulty, work.path()).PeriodEnd();
        at.finished = !faulty.failed();  // past the period end's last write
        if (at.finished) return;
        ASSERT_TRUE(ProgramOn(posix, work.path()).PeriodEnd());
        std::vector<std::string> orders, lines;
        for (const Record& r : work.Read("ORHEAD")) orders.push_back(r.Text("ORDNO"));
        for (const Record& r : work.Read("ORTRAN")) lines.push_back(r.Text("TORDNO"));
        EXPECT_THAT(orders, ElementsAre("ORD00001", "123"));
        EXPECT_THAT(lines, ElementsAre("ORD00001", "123", "123"));
        for (const Record& r : work.Read("SUPP")) EXPECT_EQ(r.Number("SALES"), 0) << r.Text("REF");
        EXPECT_EQ(work.Read("SUPP").size(), 4u);
        EXPECT_THAT(work.Check(), IsEmpty());
      },
      {.kinds = testing::FailingKinds::kWritesThenSyncs});
  EXPECT_EQ(failed.writes, writes);
  EXPECT_EQ(failed.syncs, syncs);
}

}  // namespace
}  // namespace vm::scenarios

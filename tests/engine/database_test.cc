// Work areas: selection and opening, seek/skip/top/bottom in record and
// index order, deleted records, unique and non-unique indexes, filters,
// updates that keep indexes in step (checked against an ordered model over
// random operations), pack, staleness of index files, and damaged indexes.
#include "engine/database.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "common/fault_env.h"
#include "test_util.h"

namespace vm::engine {
namespace {

using vm::testing::FailingKinds;
using vm::testing::FailingRuns;
using vm::testing::FailingWrite;
using vm::testing::FaultEnv;
using vm::testing::ForEachFailingWrite;

using testing::ReadAll;
using testing::StockFields;
using testing::SuppFields;
using testing::WriteAll;

const char* kSupp1 = "LEFT(REF+SPACE(6),6)";
const char* kStock1 = "LEFT(CODE+SPACE(5),5)";
const char* kStock2 = "STR(PRICES-PRICEP,8,2)";
const char* kStock3 = "LEFT(REF+SPACE(6),6)+LEFT(CODE+SPACE(5),5)";

#define ASSERT_OK(expr)                                     \
  do {                                                      \
    ::vm::engine::Status _s = (expr);                       \
    ASSERT_TRUE(_s.ok()) << #expr << ": " << _s.ToString(); \
  } while (0)

class DatabaseTest : public ::testing::Test {
 protected:
  DatabaseTest() : env_(NewMemEnv()), db_(*env_, "") {}

  // SUPP with the given references in record order; `deleted` marks some.
  void MakeSupp(const std::vector<std::string>& refs, const std::set<int>& deleted = {}) {
    ASSERT_OK(CreateTable(*env_, "", "SUPP", SuppFields()));
    ASSERT_OK(db_.Select(1));
    ASSERT_OK(db_.Use("SUPP"));
    WorkArea& a = db_.current();
    for (size_t i = 0; i < refs.size(); ++i) {
      ASSERT_OK(a.AppendBlank());
      ASSERT_OK(a.ReplaceMany(
          {{"REF", Value(refs[i])}, {"SNAME", Value("Supplier " + refs[i])}, {"SALES", Value(0)}}));
      if (deleted.count(static_cast<int>(i) + 1)) ASSERT_OK(a.Delete());
    }
    db_.set_unique(true);
    ASSERT_OK(db_.BuildIndex(kSupp1, "SUPP1"));
    db_.set_unique(false);
    ASSERT_OK(db_.CloseTable());
  }

  struct Stock {
    std::string code, ref;
    double pricep, prices;
  };

  void MakeStock(const std::vector<Stock>& rows) {
    ASSERT_OK(CreateTable(*env_, "", "STOCK", StockFields()));
    ASSERT_OK(db_.Select(3));
    ASSERT_OK(db_.Use("STOCK"));
    for (const Stock& s : rows) {
      ASSERT_OK(db_.current().AppendBlank());
      ASSERT_OK(db_.current().ReplaceMany({{"CODE", Value(s.code)},
                                           {"REF", Value(s.ref)},
                                           {"PRICEP", Value(s.pricep)},
                                           {"PRICES", Value(s.prices)},
                                           {"QTYIS", Value(0)},
                                           {"QTYOO", Value(0)}}));
    }
    ASSERT_OK(db_.BuildIndexes(
        {{kStock1, "STOCK1", true}, {kStock2, "STOCK2", false}, {kStock3, "STOCK3", true}}));
    ASSERT_OK(db_.CloseTable());
  }

  std::string Text(const char* field) {
    auto v = db_.current().Get(field);
    EXPECT_TRUE(v.ok()) << v.status().ToString();
    return v.ok() ? v->text() : "<error>";
  }

  // Record numbers in the current order, from the top.
  std::vector<uint32_t> Walk() {
    std::vector<uint32_t> out;
    WorkArea& a = db_.current();
    EXPECT_TRUE(a.GoTop().ok());
    while (!a.eof()) {
      out.push_back(a.recno());
      Status s = a.Skip(1);
      EXPECT_TRUE(s.ok()) << s.ToString();
      if (!s.ok()) break;
    }
    return out;
  }

  std::vector<uint32_t> WalkBack() {
    std::vector<uint32_t> out;
    WorkArea& a = db_.current();
    EXPECT_TRUE(a.GoBottom().ok());
    while (!a.eof() && !a.bof()) {
      out.push_back(a.recno());
      Status s = a.Skip(-1);
      EXPECT_TRUE(s.ok()) << s.ToString();
      if (!s.ok()) break;
    }
    return out;
  }

  std::unique_ptr<Env> env_;
  Database db_;
};

TEST_F(DatabaseTest, AreasAliasesAndFiles) {
  MakeSupp({"S1"});
  ASSERT_OK(db_.Select(2));
  ASSERT_OK(db_.Use("supp"));
  EXPECT_EQ(db_.current().alias(), "SUPP");
  ASSERT_OK(db_.Select(1));
  ASSERT_OK(db_.Select("Supp"));
  EXPECT_EQ(db_.selected(), 2);
  EXPECT_EQ(db_.Select(5).code(), Status::Code::kInvalidArgument);
  EXPECT_EQ(db_.Select("ORHEAD").code(), Status::Code::kNotFound);
  EXPECT_TRUE(db_.FileExists("supp.DBF"));
  EXPECT_TRUE(db_.FileExists("Supp1.ntx"));
  EXPECT_FALSE(db_.FileExists("SUPP2.NTX"));
  EXPECT_FALSE(db_.FileExists("../SUPP.DBF"));
  EXPECT_EQ(Database::IndexExtension(), ".NTX");
}

TEST_F(DatabaseTest, SharingConflictLeavesTheAreaEmptyAndSetsTheTest) {
  MakeSupp({"S1"});
  ASSERT_OK(db_.Select(1));
  ASSERT_OK(db_.Use("SUPP"));
  ASSERT_OK(db_.Select(2));
  Status s = db_.Use("SUPP");
  EXPECT_EQ(s.code(), Status::Code::kConflict);
  EXPECT_TRUE(db_.network_error());
  EXPECT_FALSE(db_.current().used());
  // A second program holding the file is the same as a second open here.
  ASSERT_OK(db_.Select(1));
  ASSERT_OK(db_.CloseTable());
  ASSERT_OK(db_.Select(2));
  ASSERT_OK(db_.Use("SUPP"));
  EXPECT_FALSE(db_.network_error());
  // Other failures carry the path tried and errno.
  s = db_.Use("ORHEAD");
  EXPECT_EQ(s.code(), Status::Code::kNotFound);
  EXPECT_EQ(s.path(), "ORHEAD.DBF");
  EXPECT_EQ(s.sys_errno(), 2);
  EXPECT_FALSE(db_.network_error());
  EXPECT_FALSE(db_.current().used());
}

TEST_F(DatabaseTest, SeekPrefixSoftSeekAndEnds) {
  // Record order: 1 ABC, 2 B, 3 ABD, 4 AB (deleted), 5 C
  MakeSupp({"ABC", "B", "ABD", "AB", "C"}, {4});
  struct Case {
    std::string key;
    bool soft;
    bool found, eof;
    uint32_t recno;  // where it stands (count+1 at eof)
  } cases[] = {
      {"AB", false, true, false, 4},      // a prefix: the first entry beginning with it
      {"AB    ", false, true, false, 4},  // deleted records are found
      {"ABC", true, true, false, 1},
      {"ABCD", false, false, true, 6},  // longer than any: not found, no soft seek
      {"ABCD", true, false, false, 3},  // soft: the next greater key ABD
      {"ABE", true, false, false, 2},
      {"Z", true, false, true, 6},  // beyond the last key
      {"Z", false, false, true, 6},
      {"", false, true, false, 4},  // empty key: the first entry
      {"A", true, true, false, 4},
  };
  ASSERT_OK(db_.Use("SUPP"));
  ASSERT_OK(db_.current().SetIndexList({"SUPP1"}));
  for (const Case& c : cases) {
    SCOPED_TRACE("seek \"" + c.key + "\" soft " + std::to_string(c.soft));
    db_.set_soft_seek(c.soft);
    ASSERT_OK(db_.current().Seek(c.key));
    EXPECT_EQ(db_.current().found(), c.found);
    EXPECT_EQ(db_.current().eof(), c.eof);
    EXPECT_EQ(db_.current().recno(), c.recno);
  }
  // At end of table, fields read empty.
  ASSERT_OK(db_.current().Seek("Z"));
  EXPECT_EQ(Text("REF"), "");
  EXPECT_EQ(db_.current().Replace("REF", Value("X")).code(), Status::Code::kInvalidArgument);
}

TEST_F(DatabaseTest, SkipPastBothEndsInBothOrders) {
  MakeSupp({"C", "A", "B"});
  ASSERT_OK(db_.Use("SUPP"));
  WorkArea& a = db_.current();
  ASSERT_OK(a.SetIndexList({"SUPP1"}));
  struct Case {
    int order;
    std::vector<uint32_t> forward;
  } cases[] = {{0, {1, 2, 3}}, {1, {2, 3, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE("order " + std::to_string(c.order));
    ASSERT_OK(a.SetOrder(c.order));
    EXPECT_EQ(Walk(), c.forward);
    std::vector<uint32_t> back(c.forward.rbegin(), c.forward.rend());
    EXPECT_EQ(WalkBack(), back);
    // Past the end: eof, recno count+1, and staying there.
    ASSERT_OK(a.GoBottom());
    ASSERT_OK(a.Skip(1));
    EXPECT_TRUE(a.eof());
    EXPECT_EQ(a.recno(), 4u);
    ASSERT_OK(a.Skip(1));
    EXPECT_TRUE(a.eof());
    // Back from the end: the last record.
    ASSERT_OK(a.Skip(-1));
    EXPECT_FALSE(a.eof());
    EXPECT_EQ(a.recno(), c.forward.back());
    // Before the first: bof, standing on the first record.
    ASSERT_OK(a.GoTop());
    ASSERT_OK(a.Skip(-1));
    EXPECT_TRUE(a.bof());
    EXPECT_FALSE(a.eof());
    EXPECT_EQ(a.recno(), c.forward.front());
    ASSERT_OK(a.Skip(1));
    EXPECT_FALSE(a.bof());
    EXPECT_EQ(a.recno(), c.forward[1]);
    // A skip of several records at once.
    ASSERT_OK(a.GoTop());
    ASSERT_OK(a.Skip(2));
    EXPECT_EQ(a.recno(), c.forward[2]);
    ASSERT_OK(a.Skip(-5));
    EXPECT_TRUE(a.bof());
    EXPECT_EQ(a.recno(), c.forward.front());
  }
  // Goto outside the table is end of table.
  ASSERT_OK(a.Goto(0));
  EXPECT_TRUE(a.eof());
  ASSERT_OK(a.Goto(2));
  EXPECT_EQ(Text("REF"), "A");
}

TEST_F(DatabaseTest, EmptyTableIsAtBothEnds) {
  MakeSupp({});
  ASSERT_OK(db_.Use("SUPP"));
  WorkArea& a = db_.current();
  ASSERT_OK(a.SetIndexList({"SUPP1"}));
  EXPECT_TRUE(a.eof());
  EXPECT_TRUE(a.bof());
  EXPECT_EQ(a.recno(), 1u);
  ASSERT_OK(a.Skip(-1));
  EXPECT_TRUE(a.eof());
  ASSERT_OK(a.Skip(1));
  EXPECT_TRUE(a.eof());
}

TEST_F(DatabaseTest, UniqueIndexKeepsTheLowestRecordNonUniqueKeepsAll) {
  MakeSupp({"S2", "S1", "S2", "S1"});
  MakeStock({{"A0001", "S1", 20.00, 12.50},
             {"A0002", "S1", 1.00, 2.00},
             {"A0003", "S2", 3.00, 4.00},
             {"A0001", "S2", 5.00, 6.00}});  // a duplicate code
  ASSERT_OK(db_.Select(1));
  ASSERT_OK(db_.Use("SUPP"));
  ASSERT_OK(db_.current().SetIndexList({"SUPP1"}));
  EXPECT_EQ(Walk(), (std::vector<uint32_t>{2, 1}));
  ASSERT_OK(db_.Select(3));
  ASSERT_OK(db_.Use("STOCK"));
  WorkArea& s = db_.current();
  ASSERT_OK(s.SetIndexList({"STOCK1", "STOCK2", "STOCK3"}));
  EXPECT_EQ(Walk(), (std::vector<uint32_t>{1, 2, 3}));
  ASSERT_OK(s.SetOrder(2));
  // "    1.00" (2, 3, 4: all 1.00, by record number) sorts before "   -7.50".
  EXPECT_EQ(Walk(), (std::vector<uint32_t>{2, 3, 4, 1}));
  ASSERT_OK(s.Goto(1));
  EXPECT_EQ(*s.CurrentKey(), "   -7.50");
  ASSERT_OK(s.SetOrder(3));
  EXPECT_EQ(Walk(), (std::vector<uint32_t>{1, 2, 4, 3}));
  auto key = s.KeyFromValues({{"REF", Value("S1")}, {"CODE", Value("A0002")}});
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*key, "S1    A0002");
}

TEST_F(DatabaseTest, FiltersPassOverFailingRecords) {
  MakeSupp({"A1", "B1", "A2", "B2", "A3"});
  ASSERT_OK(db_.Use("SUPP"));
  WorkArea& a = db_.current();
  ASSERT_OK(a.SetIndexList({"SUPP1"}));
  auto only_b = [](WorkArea& w) { return w.Get("REF")->text()[0] == 'B'; };
  struct Case {
    int order;
    std::vector<uint32_t> walk;
  } cases[] = {{0, {2, 4}}, {1, {2, 4}}};
  a.SetFilter("LEFT(REF,1)='B'", only_b);
  EXPECT_EQ(a.filter_text(), "LEFT(REF,1)='B'");
  for (const Case& c : cases) {
    SCOPED_TRACE("order " + std::to_string(c.order));
    ASSERT_OK(a.SetOrder(c.order));
    EXPECT_EQ(Walk(), c.walk);
    EXPECT_EQ(WalkBack(), (std::vector<uint32_t>{4, 2}));
    ASSERT_OK(a.GoTop());
    ASSERT_OK(a.Skip(-1));
    EXPECT_TRUE(a.bof());
    EXPECT_EQ(a.recno(), 2u);
  }
  // Seek lands on the first passing entry at or after the key.
  db_.set_soft_seek(true);
  ASSERT_OK(a.SetOrder(1));
  ASSERT_OK(a.Seek("A2"));
  EXPECT_FALSE(a.found());
  EXPECT_EQ(a.recno(), 2u);  // A2, A3 fail the filter; B1 is next
  // Goto ignores the filter; a filter nothing passes leaves the table at both ends.
  ASSERT_OK(a.Goto(1));
  EXPECT_EQ(Text("REF"), "A1");
  a.SetFilter(".F.", [](WorkArea&) { return false; });
  ASSERT_OK(a.GoTop());
  EXPECT_TRUE(a.eof());
  EXPECT_TRUE(a.bof());
  a.SetFilter("", nullptr);
  EXPECT_EQ(a.filter_text(), "");
  EXPECT_EQ(Walk().size(), 5u);
}

TEST_F(DatabaseTest, ReplaceMovesTheRecordInItsIndexes) {
  MakeStock({{"A0001", "S1", 1, 2}, {"A0002", "S1", 1, 2}, {"A0003", "S2", 1, 2}});
  ASSERT_OK(db_.Select(3));
  ASSERT_OK(db_.Use("STOCK"));
  WorkArea& a = db_.current();
  ASSERT_OK(a.SetIndexList({"STOCK1", "STOCK2", "STOCK3"}));
  ASSERT_OK(a.Goto(1));
  ASSERT_OK(a.ReplaceMany({{"CODE", Value("Z0001")}, {"PRICES", Value(0.5)}}));
  EXPECT_EQ(Walk(), (std::vector<uint32_t>{2, 3, 1}));
  ASSERT_OK(a.SetOrder(2));
  EXPECT_EQ(Walk(), (std::vector<uint32_t>{2, 3, 1}));  // "    1.00" before "   -0.50"
  ASSERT_OK(a.SetOrder(3));
  EXPECT_EQ(Walk(), (std::vector<uint32_t>{2, 1, 3}));
  // All or nothing: an overflow in one value leaves record and indexes as they were.
  ASSERT_OK(a.Goto(2));
  Status s = a.ReplaceMany({{"CODE", Value("B0000")}, {"QTYIS", Value(1e7)}});
  EXPECT_EQ(s.code(), Status::Code::kOverflow);
  EXPECT_EQ(Text("CODE"), "A0002");
  ASSERT_OK(a.SetOrder(1));
  EXPECT_EQ(Walk(), (std::vector<uint32_t>{2, 3, 1}));
  EXPECT_EQ(a.Replace("NOSUCH", Value("x")).code(), Status::Code::kInvalidArgument);
  // A memo through the area.
  ASSERT_OK(a.Goto(3));
  ASSERT_OK(a.WriteMemo("INFO", "line 1\r\nline 2"));
  ASSERT_OK(a.Goto(1));
  ASSERT_OK(a.Goto(3));
  EXPECT_EQ(*a.ReadMemo("INFO"), "line 1\r\nline 2");
}

TEST_F(DatabaseTest, AppendDeleteRecallAndPack) {
  MakeSupp({"S3", "S1", "S2"});
  ASSERT_OK(db_.Use("SUPP"));
  WorkArea& a = db_.current();
  ASSERT_OK(a.SetIndexList({"SUPP1"}));
  ASSERT_OK(a.AppendBlank());
  EXPECT_EQ(a.recno(), 4u);
  EXPECT_EQ(a.record_count(), 4u);
  EXPECT_EQ(Walk(), (std::vector<uint32_t>{4, 2, 3, 1}));  // a blank key sorts first
  ASSERT_OK(a.Goto(4));
  ASSERT_OK(a.Replace("REF", Value("S0")));
  ASSERT_OK(a.Goto(2));
  ASSERT_OK(a.Delete());
  EXPECT_TRUE(a.deleted());
  ASSERT_OK(a.Goto(3));
  ASSERT_OK(a.Delete());
  ASSERT_OK(a.Recall());
  EXPECT_FALSE(a.deleted());
  EXPECT_EQ(Walk(), (std::vector<uint32_t>{4, 2, 3, 1}));  // marked records stay visible
  ASSERT_OK(a.Pack());
  EXPECT_EQ(a.record_count(), 3u);
  EXPECT_EQ(a.recno(), 3u);  // the top in SUPP1 order: S0, now record 3
  std::vector<std::string> refs;
  ASSERT_OK(a.GoTop());
  while (!a.eof()) {
    refs.push_back(Text("REF") + "@" + std::to_string(a.recno()));
    ASSERT_OK(a.Skip(1));
  }
  EXPECT_EQ(refs, (std::vector<std::string>{"S0@3", "S2@2", "S3@1"}));
  ASSERT_OK(db_.CloseTable());
  EXPECT_TRUE(db_.IndexIsCurrent("SUPP1", "SUPP"));
}

// An append with its values: the record file gets the record once and the
// header once, the index the final key only; what AppendBlank holds in memory
// reaches the file however the area goes on (a move, a failed write retried,
// another append, closing).
TEST_F(DatabaseTest, AnAppendWithItsValuesIsWrittenOnceWhateverFollows) {
  MakeSupp({"S2", "S4"});
  FaultEnv faulty(*env_);
  {
    Database db(faulty, "");
    ASSERT_OK(db.Use("SUPP"));
    WorkArea& a = db.current();
    ASSERT_OK(a.SetIndexList({"SUPP1"}));
    ASSERT_OK(a.AppendBlank());
    ASSERT_OK(a.Replace("REF", Value("S1")));  // the first change also marks the files
    const int writes = faulty.writes();
    ASSERT_OK(a.AppendBlank());
    EXPECT_EQ(a.recno(), 4u);
    EXPECT_EQ(a.record_count(), 4u);
    EXPECT_FALSE(a.eof());
    ASSERT_OK(a.ReplaceMany({{"REF", Value("S3")}, {"SNAME", Value("Third")}}));
    EXPECT_EQ(faulty.writes() - writes, 2) << "the record with its end mark, then the header";

    // A failed write keeps the append pending; the call retried writes it.
    ASSERT_OK(a.AppendBlank());
    faulty.FailWriteAt(1);
    EXPECT_FALSE(a.ReplaceMany({{"REF", Value("S5")}}).ok());
    faulty.Reset();
    EXPECT_EQ(a.recno(), 5u);
    ASSERT_OK(a.ReplaceMany({{"REF", Value("S5")}}));
    EXPECT_EQ(a.record_count(), 5u);

    // Blank appends left as they are: written by the move, the next append, the close.
    ASSERT_OK(a.AppendBlank());
    ASSERT_OK(a.GoTop());
    EXPECT_EQ(a.recno(), 6u) << "a blank key sorts first";
    ASSERT_OK(a.AppendBlank());
    ASSERT_OK(a.AppendBlank());
    EXPECT_EQ(a.recno(), 8u);
    ASSERT_OK(db.CloseTable());
  }
  ASSERT_OK(db_.Use("SUPP"));
  WorkArea& a = db_.current();
  ASSERT_OK(a.SetIndexList({"SUPP1"}));
  EXPECT_EQ(a.record_count(), 8u);
  EXPECT_TRUE(a.table()->warnings().empty());
  std::vector<std::string> refs;
  ASSERT_OK(a.GoTop());
  while (!a.eof()) {
    refs.push_back(Text("REF") + "@" + std::to_string(a.recno()));
    ASSERT_OK(a.Skip(1));
  }
  // SUPP1 is unique: one blank key, for the lowest of the blank records.
  EXPECT_EQ(refs, (std::vector<std::string>{"@6", "S1@3", "S2@1", "S3@4", "S4@2", "S5@5"}));
  ASSERT_OK(a.Goto(4));
  EXPECT_EQ(Text("SNAME"), "Third");
  for (uint32_t r : {7u, 8u}) {
    ASSERT_OK(a.Goto(r));
    EXPECT_EQ(Text("REF"), "") << "record " << r;
  }
  ASSERT_OK(db_.CloseTable());
  EXPECT_TRUE(db_.IndexIsCurrent("SUPP1", "SUPP"));
}

// Without exclusive use other programs may read the table at any moment, so
// an append reaches the file at once.
TEST_F(DatabaseTest, SharedTableAppendsAtOnce) {
  MakeSupp({"S1"});
  db_.set_exclusive(false);
  ASSERT_OK(db_.Use("SUPP"));
  ASSERT_OK(db_.current().AppendBlank());
  Database other(*env_, "");
  other.set_exclusive(false);
  ASSERT_OK(other.Use("SUPP"));
  EXPECT_EQ(other.current().record_count(), 2u);
}

// A step goes on from the record's place in the index: after a change of its
// key, from the new place.
TEST_F(DatabaseTest, StepsAfterAKeyChangeStartFromTheNewPlace) {
  MakeSupp({"S1", "S2", "S3", "S4"});
  ASSERT_OK(db_.Use("SUPP"));
  WorkArea& a = db_.current();
  ASSERT_OK(a.SetIndexList({"SUPP1"}));
  ASSERT_OK(a.GoTop());
  ASSERT_OK(a.Skip(1));
  EXPECT_EQ(Text("REF"), "S2");
  ASSERT_OK(a.Skip(-1));
  ASSERT_OK(a.Replace("REF", Value("S35")));
  ASSERT_OK(a.Skip(1));
  EXPECT_EQ(a.recno(), 4u);
  ASSERT_OK(a.Skip(-2));
  EXPECT_EQ(Text("REF"), "S3");
}

// The record in hand is not read again on a table held exclusive, but a pack
// moves records: the top afterwards is read from the packed file.
TEST_F(DatabaseTest, RecordsAreReadAgainAfterAPack) {
  MakeSupp({"S1", "S2", "S3"});
  ASSERT_OK(db_.Use("SUPP"));
  WorkArea& a = db_.current();
  ASSERT_OK(a.Goto(1));
  ASSERT_OK(a.Delete());
  ASSERT_OK(a.Goto(1));
  EXPECT_TRUE(a.deleted());
  ASSERT_OK(a.Pack());
  EXPECT_EQ(a.recno(), 1u);
  EXPECT_EQ(Text("REF"), "S2");
  EXPECT_FALSE(a.deleted());
  ASSERT_OK(a.Skip(0));
  EXPECT_EQ(Text("REF"), "S2");
}

// The indexes of a table kept in step over random appends, updates, deletes
// and recalls, compared after every step with the entries the records call for.
TEST_F(DatabaseTest, IndexesFollowRandomOperations) {
  MakeStock({});
  ASSERT_OK(db_.Select(3));
  ASSERT_OK(db_.Use("STOCK"));
  WorkArea& a = db_.current();
  ASSERT_OK(a.SetIndexList({"STOCK1", "STOCK2", "STOCK3"}));
  std::mt19937 rng(20261222);
  std::vector<std::string> codes;  // per record
  std::set<std::string> used_codes;
  auto fresh_code = [&] {
    while (true) {
      std::string c(1, static_cast<char>('A' + rng() % 4));
      c += std::to_string(rng() % 300);
      if (used_codes.insert(c).second) return c;
    }
  };
  std::vector<Expression> exprs;
  for (const char* e : {kStock1, kStock2, kStock3}) {
    exprs.push_back(std::move(*Expression::Compile(e, StockFields())));
  }
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    // What every index must hold: one entry per record (codes are unique).
    for (int order = 1; order <= 3; ++order) {
      std::multimap<std::string, uint32_t> model;
      for (uint32_t r = 1; r <= a.record_count(); ++r) {
        std::string rec;
        ASSERT_OK(a.table()->ReadRecord(r, &rec));
        model.emplace(exprs[order - 1].Evaluate(rec), r);
      }
      std::vector<std::pair<std::string, uint32_t>> want(model.begin(), model.end());
      std::stable_sort(want.begin(), want.end());
      std::vector<std::pair<std::string, uint32_t>> got;
      ASSERT_OK(a.SetOrder(order));
      ASSERT_OK(a.GoTop());
      while (!a.eof()) {
        got.emplace_back(*a.CurrentKey(), a.recno());
        ASSERT_OK(a.Skip(1));
      }
      ASSERT_EQ(got, want) << "order " << order;
    }
  };
  const int kSteps = 400;
  for (int step = 0; step < kSteps; ++step) {
    int op = static_cast<int>(rng() % 10);
    uint32_t n = a.record_count();
    if (op < 3 || n == 0) {
      ASSERT_OK(a.AppendBlank());
      ASSERT_OK(a.ReplaceMany({{"CODE", Value(fresh_code())},
                               {"REF", Value("S" + std::to_string(rng() % 5))},
                               {"PRICEP", Value((rng() % 6) * 0.5)},
                               {"PRICES", Value((rng() % 6) * 0.5)}}));
    } else if (op < 6) {
      ASSERT_OK(a.Goto(1 + rng() % n));
      ASSERT_OK(a.Replace("PRICES", Value((rng() % 6) * 0.25)));
    } else if (op < 8) {
      ASSERT_OK(a.Goto(1 + rng() % n));
      std::string old = Text("CODE");
      std::string c = fresh_code();
      used_codes.erase(old);
      ASSERT_OK(
          a.ReplaceMany({{"CODE", Value(c)}, {"REF", Value("S" + std::to_string(rng() % 5))}}));
    } else {
      ASSERT_OK(a.Goto(1 + rng() % n));
      ASSERT_OK(rng() % 2 ? a.Delete() : a.Recall());
    }
    if (step % 40 == 0) check(("step " + std::to_string(step)).c_str());
  }
  check("end");
  ASSERT_OK(db_.CloseTable());
  for (const char* name : {"STOCK1", "STOCK2", "STOCK3"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(db_.IndexIsCurrent(name, "STOCK"));
    auto ix = IndexFile::Open(*env_, std::string(name) + ".NTX");
    ASSERT_TRUE(ix.ok());
    EXPECT_TRUE((*ix)->Check().ok()) << (*ix)->Check().ToString();
  }
  ASSERT_OK(db_.Use("STOCK"));
  ASSERT_OK(db_.current().SetIndexList({"STOCK1", "STOCK2", "STOCK3"}));
  check("after reopening");
}

TEST_F(DatabaseTest, StaleIndexesAreDetectedAndOthersRestampedOnlyWhenProvenCurrent) {
  MakeStock({{"A0001", "S1", 1, 2}, {"A0002", "S2", 3, 4}});
  auto current = [&] {
    std::string s;
    for (const char* n : {"STOCK1", "STOCK2", "STOCK3"})
      s += db_.IndexIsCurrent(n, "STOCK") ? 'Y' : 'N';
    return s;
  };
  ASSERT_EQ(current(), "YYY");
  struct Case {
    std::string name;
    std::function<void(WorkArea&)> change;  // with STOCK1 attached only
    std::string want;
  } cases[] = {
      {"nothing changed", [](WorkArea&) {}, "YYY"},
      {"a field no key reads", [](WorkArea& a) { ASSERT_OK(a.Replace("QTYIS", Value(5))); }, "YYY"},
      {"a price (STOCK2 reads it)", [](WorkArea& a) { ASSERT_OK(a.Replace("PRICES", Value(9))); },
       "YNY"},
      {"a reference (STOCK3 reads it)",
       [](WorkArea& a) { ASSERT_OK(a.Replace("REF", Value("S9"))); }, "YYN"},
      {"same value written again",
       [](WorkArea& a) { ASSERT_OK(a.Replace("REF", Value(a.Get("REF")->text()))); }, "YYY"},
      {"a deletion mark", [](WorkArea& a) { ASSERT_OK(a.Delete()); }, "YYY"},
      {"an append", [](WorkArea& a) { ASSERT_OK(a.AppendBlank()); }, "YNN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(db_.Select(3));
    ASSERT_OK(db_.Use("STOCK"));
    ASSERT_OK(db_.current().SetIndexList({"STOCK1"}));
    ASSERT_OK(db_.current().Goto(1));
    c.change(db_.current());
    ASSERT_OK(db_.CloseTable({"STOCK1", "STOCK2", "STOCK3"}));
    EXPECT_EQ(current(), c.want);
    // Rebuild for the next case.
    ASSERT_OK(db_.Use("STOCK"));
    ASSERT_OK(db_.BuildIndexes(
        {{kStock1, "STOCK1", true}, {kStock2, "STOCK2", false}, {kStock3, "STOCK3", true}}));
    ASSERT_OK(db_.CloseTable());
    ASSERT_EQ(current(), "YYY");
  }
  // An index that was stale when attached is not made current by closing.
  ASSERT_OK(db_.Use("STOCK"));
  ASSERT_OK(db_.current().Goto(1));
  ASSERT_OK(db_.current().Replace("PRICES", Value(7)));
  ASSERT_OK(db_.CloseTable());
  EXPECT_EQ(current(), "NNN");
  ASSERT_OK(db_.Use("STOCK"));
  ASSERT_OK(db_.current().SetIndexList({"STOCK1", "STOCK2"}));
  ASSERT_OK(db_.CloseTable({"STOCK3"}));
  EXPECT_EQ(current(), "NNN");
}

// A build tells how far it is: every record read, then every entry written
// to each file, in order, from nothing to all of it.
TEST_F(DatabaseTest, BuildTellsHowFarItIs) {
  std::vector<std::string> refs;
  for (int i = 0; i < 20000; ++i) refs.push_back("S" + std::to_string(i));
  MakeSupp(refs);
  ASSERT_OK(db_.Use("SUPP"));
  std::vector<std::pair<uint64_t, uint64_t>> told;
  ASSERT_OK(db_.BuildIndexes({{kSupp1, "SUPP1", true}, {kSupp1, "SUPP2", false}},
                             [&](uint64_t done, uint64_t total) {
                               told.push_back({done, total});
                             }));
  ASSERT_GE(told.size(), 4u);  // reading in several chunks, then each file
  EXPECT_EQ(told.front().first, 0u);
  EXPECT_EQ(told.back().first, 3u * 20000);
  for (size_t i = 0; i < told.size(); ++i) {
    EXPECT_EQ(told[i].second, 3u * 20000) << i;
    if (i > 0) {
      EXPECT_GE(told[i].first, told[i - 1].first) << i;
    }
  }
  EXPECT_TRUE(db_.IndexIsCurrent("SUPP2", "SUPP"));
}

TEST_F(DatabaseTest, TableChangedBehindTheIndexIsStale) {
  MakeSupp({"S1", "S2"});
  ASSERT_TRUE(db_.IndexIsCurrent("SUPP1", "SUPP"));
  {
    // Another program changes the table with no index open.
    auto t = DbfFile::Open(*env_, "", "SUPP");
    ASSERT_TRUE(t.ok());
    std::string rec;
    ASSERT_OK((*t)->ReadRecord(1, &rec));
    ASSERT_OK((*t)->SetFields(&rec, {{0, Value("S9")}}));
    ASSERT_OK((*t)->WriteRecord(1, rec));
  }
  EXPECT_FALSE(db_.IndexIsCurrent("SUPP1", "SUPP"));
  EXPECT_FALSE(db_.IndexIsCurrent("SUPP9", "SUPP"));  // missing
}

TEST_F(DatabaseTest, AStopDuringAnUpdateLeavesTheIndexDirty) {
  MakeSupp({"S1", "S2"});
  ASSERT_OK(db_.Use("SUPP"));
  ASSERT_OK(db_.current().SetIndexList({"SUPP1"}));
  ASSERT_OK(db_.current().Goto(1));
  ASSERT_OK(db_.current().Replace("REF", Value("S0")));
  // The files as a stop at this moment would leave them.
  auto snapshot = NewMemEnv();
  for (const char* f : {"SUPP.DBF", "SUPP1.NTX"}) WriteAll(*snapshot, f, ReadAll(*env_, f));
  auto ix = IndexFile::Open(*snapshot, "SUPP1.NTX");
  ASSERT_TRUE(ix.ok());
  EXPECT_TRUE((*ix)->dirty());
  EXPECT_FALSE(IndexIsCurrent(*snapshot, "", "SUPP1", "SUPP"));
  ASSERT_OK(db_.CloseTable());
  EXPECT_TRUE(db_.IndexIsCurrent("SUPP1", "SUPP"));
}

TEST_F(DatabaseTest, DamagedIndexIsCorruption) {
  MakeSupp({"S1", "S2", "S3"});
  std::string good = ReadAll(*env_, "SUPP1.NTX");
  ASSERT_OK(db_.Use("SUPP"));
  // A damaged page is found when the tree is used.
  std::string bad = good;
  bad[IndexFile::kPageSize + 20] ^= 0x55;
  WriteAll(*env_, "SUPP1.NTX", bad);
  Status s = db_.current().SetIndexList({"SUPP1"});
  if (s.ok()) s = db_.current().Seek("S2");
  EXPECT_EQ(s.code(), Status::Code::kCorruptIndex);
  EXPECT_NE(s.message().find("index file corrupted"), std::string::npos) << s.message();
  // An index of another table's fields.
  ASSERT_OK(CreateTable(*env_, "", "OTHER", {testing::C("CODE", 5)}));
  ASSERT_OK(db_.Select(2));
  ASSERT_OK(db_.Use("OTHER"));
  ASSERT_OK(db_.BuildIndex("CODE", "OTHER1"));
  ASSERT_OK(db_.Select(1));
  s = db_.current().SetIndexList({"OTHER1"});
  EXPECT_EQ(s.code(), Status::Code::kCorruptIndex);
  EXPECT_NE(s.message().find("index file corrupted"), std::string::npos) << s.message();
  // An entry pointing past the table.
  ASSERT_OK(db_.Select(2));
  ASSERT_OK(db_.current().AppendBlank());
  ASSERT_OK(db_.current().AppendBlank());
  ASSERT_OK(db_.BuildIndex("CODE", "OTHER1"));
  ASSERT_OK(db_.CloseTable());
  std::string two = ReadAll(*env_, "OTHER.DBF");
  two[4] = 1;  // the header now counts one record of the two
  WriteAll(*env_, "OTHER.DBF", two);
  ASSERT_OK(db_.Use("OTHER"));
  ASSERT_OK(db_.current().SetIndexList({"OTHER1"}));
  s = db_.current().GoBottom();
  EXPECT_EQ(s.code(), Status::Code::kCorruptIndex);
  EXPECT_NE(s.message().find("index file corrupted"), std::string::npos) << s.message();
  // A missing index file is named.
  s = db_.current().SetIndexList({"OTHER7"});
  EXPECT_EQ(s.code(), Status::Code::kNotFound);
  EXPECT_EQ(s.path(), "OTHER7.NTX");
}

TEST_F(DatabaseTest, BuildIndexCoversDeletedRecordsAndReplacesAnyCase) {
  MakeSupp({"S2", "S1"}, {1});
  ASSERT_OK(env_->Rename("SUPP1.NTX", "supp1.ntx"));
  ASSERT_OK(db_.Use("SUPP"));
  ASSERT_OK(db_.BuildIndex(kSupp1, "SUPP1"));
  auto names = env_->ListDir("");
  EXPECT_EQ(std::count(names->begin(), names->end(), "supp1.ntx"), 1);
  EXPECT_EQ(std::count(names->begin(), names->end(), "SUPP1.NTX"), 0);
  ASSERT_OK(db_.current().SetIndexList({"SUPP1"}));
  EXPECT_EQ(Walk(), (std::vector<uint32_t>{2, 1}));
  EXPECT_EQ(db_.BuildIndex("NOSUCH", "SUPP9").code(), Status::Code::kInvalidArgument);
  EXPECT_EQ(db_.BuildIndex(kSupp1, "../X").code(), Status::Code::kInvalidArgument);
}

// A build of three indexes that fails at any write or sync leaves each file
// as it was or wholly rebuilt, a later one rebuilt only when those before it
// are; the next build succeeds and leaves no temporary file.
TEST_F(DatabaseTest, FailedBuildOfSeveralIndexesKeepsEachOldFileOrItsNewOne) {
  std::vector<Stock> rows;
  for (int i = 0; i < 300; ++i) {
    rows.push_back({"C" + std::to_string(1000 + i * 7 % 300), "R" + std::to_string(i % 13),
                    1.0 + i % 17, 2.5 + i % 23});
  }
  MakeStock(rows);
  const std::vector<std::string> names = {"STOCK1.NTX", "STOCK2.NTX", "STOCK3.NTX"};
  std::vector<std::string> old_bytes, new_bytes;
  for (const std::string& n : names) old_bytes.push_back(ReadAll(*env_, n));
  ASSERT_OK(db_.Use("STOCK"));
  ASSERT_OK(db_.current().AppendBlank());
  ASSERT_OK(db_.current().ReplaceMany({{"CODE", Value("A0001")}, {"REF", Value("R0")}}));
  ASSERT_OK(db_.CloseTable());
  auto build = [&](Env& env) {
    Database db(env, "");
    Status s = db.Use("STOCK");
    if (s.ok()) {
      s = db.BuildIndexes(
          {{kStock1, "STOCK1", true}, {kStock2, "STOCK2", false}, {kStock3, "STOCK3", true}});
    }
    (void)db.CloseAll();  // the build's own outcome is what is checked
    return s;
  };
  ASSERT_OK(build(*env_));
  for (const std::string& n : names) new_bytes.push_back(ReadAll(*env_, n));
  for (size_t i = 0; i < names.size(); ++i) ASSERT_NE(old_bytes[i], new_bytes[i]);

  const FailingRuns failed = ForEachFailingWrite(
      [&](FailingWrite& at) {
        for (size_t i = 0; i < names.size(); ++i) WriteAll(*env_, names[i], old_bytes[i]);
        FaultEnv faulty(*env_);
        at.ArmOn(faulty);
        at.finished = build(faulty).ok();  // the build needs fewer than that
        if (at.finished) return;
        bool all_before_rebuilt = true;
        for (size_t i = 0; i < names.size(); ++i) {
          const std::string now = ReadAll(*env_, names[i]);
          const bool rebuilt = now == new_bytes[i];
          EXPECT_TRUE(rebuilt || now == old_bytes[i]) << names[i] << " is neither";
          EXPECT_TRUE(all_before_rebuilt || !rebuilt)
              << names[i] << " rebuilt before the one before it";
          all_before_rebuilt = all_before_rebuilt && rebuilt;
        }
      },
      {.kinds = FailingKinds::kWritesThenSyncs});
  EXPECT_GE(failed.writes, 3);
  EXPECT_GE(failed.syncs, 3);
  ASSERT_OK(build(*env_));
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(ReadAll(*env_, names[i]), new_bytes[i]);
  auto left = env_->ListDir("");
  ASSERT_TRUE(left.ok());
  for (const std::string& f : *left) EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
}

}  // namespace
}  // namespace vm::engine

// The data sets: create refuses to overwrite, the tables have the defined
// layouts, the sample and generated sets keep every rule (the checker finds
// nothing) and have the shape promised, and a failed write leaves nothing.
#include "tools/veldmark-db/dataset.h"

#include <gtest/gtest.h>

#include <map>

#include "check/checker.h"
#include "common/fault_env.h"
#include "engine/dbf_file.h"
#include "engine/expression.h"
#include "tool_fixture.h"

namespace vm::tool::testing {
namespace {

using engine::Env;
using engine::Status;

// Each test runs a data set writer on an in-memory Env and judges what it left on that Env: the
// returned counts or Status, the directory listing, the records read back, and the list of
// complaints from the checker, where an empty list means nothing was found. Tests that need
// several separate runs make their own Env in the loop and use dir_ just as the path inside it,
// while the others work on the fixture's env_. A data set must be written before OpenRead,
// engine::Database or the checker can look at it.
std::unique_ptr<engine::DbfFile> OpenRead(Env& env, const std::string& dir, const std::string& t) {
  engine::DbfOpenOptions o;
  o.writable = false;
  o.exclusive = false;
  auto f = engine::DbfFile::Open(env, dir, t, o);
  EXPECT_TRUE(f.ok()) << f.status().ToString();
  return f.ok() ? std::move(*f) : nullptr;
}

class DatasetTest : public MemDirTest {};

TEST_F(DatasetTest, CreateRefusesToOverwriteATableInAnyCase) {
  // The spellings mix cases and include a memo file, so a check for upper-case names or for .DBF
  // files alone would let some of these through.
  for (const char* existing : {"SUPP.DBF", "supp.dbf", "Stock.Dbt", "ORTRAN.dbf", "orhead.DBF"}) {
    SCOPED_TRACE(existing);
    std::unique_ptr<Env> env = engine::NewMemEnv();
    Spill(*env, engine::JoinPath(dir_, existing), "keep me");
    // The three writers share one Env per name. That works because a refused run must change
    // nothing, which the listing and the contents are checked for after each.
    for (int command = 0; command < 3; ++command) {
      Status s;
      if (command == 0) s = CreateTables(*env, dir_);
      if (command == 1) s = WriteSample(*env, dir_).status();
      if (command == 2) s = Generate(*env, dir_, GenerateOptions{}).status();
      EXPECT_EQ(s.code(), Status::Code::kInvalidArgument) << s.ToString();
      // The message must give the name as it is spelled in the directory, not as the program
      // itself would write it.
      EXPECT_NE(s.message().find(existing), std::string::npos) << s.message();
      EXPECT_EQ(*env->ListDir(dir_), std::vector<std::string>{existing});
      EXPECT_EQ(Slurp(*env, engine::JoinPath(dir_, existing)), "keep me");
    }
  }
}

TEST_F(DatasetTest, CreateWritesTheDefinedLayoutsEmptyWithTheirIndexes) {
  ASSERT_TRUE(CreateTables(*env_, dir_).ok());
  // The expected layouts come from data::Tables(), so a table, field or index added there is
  // tested without a change here.
  for (const data::TableDef& def : data::Tables()) {
    SCOPED_TRACE(def.name);
    auto t = OpenRead(*env_, dir_, def.name);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->record_count(), 0u);
    // An ASSERT, because the loop below uses the same i for both lists and would run past the end
    // of the shorter one.
    ASSERT_EQ(t->fields().size(), def.fields.size());
    for (size_t i = 0; i < def.fields.size(); ++i) {
      EXPECT_EQ(t->fields()[i].name, def.fields[i].name);
      EXPECT_EQ(t->fields()[i].type, def.fields[i].type);
      EXPECT_EQ(t->fields()[i].width, def.fields[i].width);
      EXPECT_EQ(t->fields()[i].decimals, def.fields[i].decimals);
    }
    EXPECT_EQ(t->has_memo(), def.has_memo());
    for (const data::IndexDef& ix : def.indexes) {
      EXPECT_TRUE(env_->Exists(Path(ix.file + ".NTX"))) << ix.file;
    }
  }
  EXPECT_EQ(check::CheckDirectory(*env_, dir_), std::vector<std::string>{});
}

TEST_F(DatasetTest, SampleKeepsEveryRuleAndHasThePromisedShape) {
  auto counts = WriteSample(*env_, dir_);
  ASSERT_TRUE(counts.ok()) << counts.status().ToString();
  EXPECT_EQ(counts->suppliers, 12u);
  EXPECT_EQ(counts->stock_lines, 40u);
  EXPECT_EQ(check::CheckDirectory(*env_, dir_), std::vector<std::string>{});

  engine::Database db(*env_, dir_);
  ASSERT_TRUE(db.Use("SUPP").ok());
  std::map<std::string, int> types;
  std::vector<std::string> deleted_suppliers;
  // Record numbers start at 1, so the last one is equal to record_count().
  for (uint32_t r = 1; r <= db.current().record_count(); ++r) {
    ASSERT_TRUE(db.current().Goto(r).ok());
    // operator[] starts a new type at 0. The deleted supplier is counted too, which is why the
    // three groups of four add up to the 12 suppliers.
    ++types[db.current().Get("TYPE")->text()];
    if (db.current().deleted()) deleted_suppliers.push_back(db.current().Get("REF")->text());
  }
  EXPECT_EQ(types,
            (std::map<std::string, int>{{"Hardware", 4}, {"Software", 4}, {"Miscellaneous", 4}}));
  // The order loop below reads deleted_suppliers[0], so the test must stop here if there is none.
  ASSERT_EQ(deleted_suppliers.size(), 1u);

  ASSERT_TRUE(db.Use("STOCK").ok());
  std::vector<std::string> deleted_stock;
  int with_notes = 0;
  bool cp437 = false;
  for (uint32_t r = 1; r <= db.current().record_count(); ++r) {
    ASSERT_TRUE(db.current().Goto(r).ok());
    std::string info = *db.current().ReadMemo("INFO");
    // This comes before the skip of empty notes, so that a deleted line without a note is still
    // counted.
    if (db.current().deleted()) deleted_stock.push_back(db.current().Get("CODE")->text());
    if (info.empty()) continue;
    ++with_notes;
    size_t breaks = 0;
    // The search goes on two bytes after each hit, past the CR LF just counted. A note of three
    // lines has two breaks.
    for (size_t at = info.find("\r\n"); at != std::string::npos; at = info.find("\r\n", at + 2))
      ++breaks;
    EXPECT_LE(breaks, 2u) << info;  // one to three lines
    // The first LF must belong to the first CR LF. In "ab\r\ncd" the pair is at 2 and the LF at 3,
    // which is 2 + 1. A note without a CR LF must hold no LF at all.
    EXPECT_EQ(info.find('\n'), breaks ? info.find("\r\n") + 1 : std::string::npos) << info;
    // In code page 437 these bytes are é, ü and the pound sign. One of them in one note is enough,
    // since the result is carried over from record to record.
    for (char c : {'\x82', '\x81', '\x9C'}) cp437 = cp437 || info.find(c) != std::string::npos;
  }
  EXPECT_GE(with_notes, 20);
  EXPECT_TRUE(cp437);
  ASSERT_EQ(deleted_stock.size(), 1u);

  ASSERT_TRUE(db.Use("ORHEAD").ok());
  // The state is worked out from the units: nothing delivered is open, less than ordered is part,
  // the rest is complete. With 15 ordered and 10 delivered an order counts as part.
  int open = 0, part = 0, complete = 0;
  for (uint32_t r = 1; r <= db.current().record_count(); ++r) {
    ASSERT_TRUE(db.current().Goto(r).ok());
    double ordered = db.current().Get("UNITSORD")->number();
    double delivered = db.current().Get("UNITSDEL")->number();
    // No order may name the deleted supplier, just as no order line further down may name the
    // deleted stock line.
    EXPECT_NE(db.current().Get("ORDSUP")->text(), deleted_suppliers[0]);
    if (delivered == 0)
      ++open;
    else if (delivered < ordered)
      ++part;
    else
      ++complete;
  }
  EXPECT_GE(open, 2);
  EXPECT_GE(part, 2);
  EXPECT_GE(complete, 2);

  ASSERT_TRUE(db.Use("ORTRAN").ok());
  for (uint32_t r = 1; r <= db.current().record_count(); ++r) {
    ASSERT_TRUE(db.current().Goto(r).ok());
    EXPECT_NE(db.current().Get("TORDCODE")->text(), deleted_stock[0]);
  }
  ASSERT_TRUE(db.CloseAll().ok());
}

TEST_F(DatasetTest, AFailedWriteLeavesTheDirectoryAsItWas) {
  // How many file writes a whole sample takes, then a failure at each of them.
  std::unique_ptr<Env> counted = engine::NewMemEnv();
  // This one is never armed, so it lets the sample through and counts the writes.
  vm::testing::FaultEnv counter(*counted);
  ASSERT_TRUE(WriteSample(counter, dir_).ok());
  const int total = counter.writes();
  ASSERT_GT(total, 50);
  // The step is total / 40, in whole numbers and at least 1. With 200 writes it is 5, so writes 1,
  // 6, 11 and on to 196 fail in turn, which makes 40 runs instead of 200.
  for (int n = 1; n <= total; n += std::max(1, total / 40)) {
    SCOPED_TRACE(n);
    std::unique_ptr<Env> base = engine::NewMemEnv();
    // A file that is no part of the data set must survive the clean-up.
    Spill(*base, engine::JoinPath(dir_, "README"), "other file");
    // Only that write fails: removing files still works, so the clean-up
    // after the failure can be seen.
    vm::testing::FaultEnv env(*base);
    env.Arm(vm::testing::FaultEnv::Mode::kFailOnce, false, n);
    EXPECT_FALSE(WriteSample(env, dir_).ok());
    // Shows that the planned fault was really reached, and that WriteSample did not fail for some
    // other reason.
    EXPECT_TRUE(env.failed());
    // The listing is taken from the Env underneath, past the fault layer, so it shows what is
    // really left.
    EXPECT_EQ(*base->ListDir(dir_), std::vector<std::string>{"README"});
  }
}

TEST_F(DatasetTest, GeneratedSetsKeepEveryRuleAndRepeatForASeed) {
  struct Size {
    uint64_t suppliers, stock, orders, deleted_every;
  };
  // From one of each, through a middle size and a large one with deleted stock lines, to suppliers
  // alone with neither stock nor orders.
  const Size kSizes[] = {{1, 1, 1, 0}, {5, 200, 150, 0}, {40, 3000, 2500, 7}, {10, 0, 0, 0}};
  for (const Size& size : kSizes) {
    SCOPED_TRACE(std::to_string(size.suppliers) + "/" + std::to_string(size.stock) + "/" +
                 std::to_string(size.orders));
    GenerateOptions o;
    o.suppliers = size.suppliers;
    o.stock = size.stock;
    o.orders = size.orders;
    o.deleted_stock_every = size.deleted_every;
    o.seed = 42;
    // Two separate Envs get the same options and seed. Anything taken from outside the options,
    // and written to a table file, would show as a difference between them.
    std::unique_ptr<Env> a = engine::NewMemEnv(), b = engine::NewMemEnv();
    auto counts = Generate(*a, dir_, o);
    ASSERT_TRUE(counts.ok()) << counts.status().ToString();
    EXPECT_EQ(counts->suppliers, size.suppliers);
    EXPECT_EQ(counts->stock_lines, size.stock);
    EXPECT_EQ(counts->orders, size.orders);
    EXPECT_EQ(check::CheckDirectory(*a, dir_), std::vector<std::string>{});
    // Each order's lines are of stock lines of the order's supplier (a note only to the checker).
    EXPECT_FALSE(check::CheckData(*a, dir_, dir_).Has(check::BreachKind::kOrderSupplier));
    ASSERT_TRUE(Generate(*b, dir_, o).ok());
    // Whole files are compared, so the headers must repeat as well as the records.
    for (const std::string& n : TableFileNames()) {
      EXPECT_EQ(Slurp(*a, engine::JoinPath(dir_, n)), Slurp(*b, engine::JoinPath(dir_, n))) << n;
    }
  }
}

// Every index of the program has a key plan, and on generated and sample
// tables the plan gives every record the key the general evaluation gives.
TEST_F(DatasetTest, KeyPlansGiveTheTreesKeysOnGeneratedTables) {
  for (bool sample : {false, true}) {
    SCOPED_TRACE(sample ? "sample" : "generated");
    std::unique_ptr<Env> env = engine::NewMemEnv();
    GenerateOptions o;
    o.suppliers = 40;
    o.stock = 3000;
    o.orders = 2500;
    o.deleted_stock_every = 7;
    ASSERT_TRUE(sample ? WriteSample(*env, dir_).ok() : Generate(*env, dir_, o).ok());
    size_t compared = 0;
    for (const data::TableDef& def : data::Tables()) {
      engine::DbfOpenOptions options;
      options.writable = false;
      options.exclusive = false;
      auto t = engine::DbfFile::Open(*env, dir_, def.name, options);
      ASSERT_TRUE(t.ok()) << t.status().ToString();
      for (const data::IndexDef& ix : def.indexes) {
        auto e = engine::Expression::Compile(ix.expression, (*t)->fields());
        ASSERT_TRUE(e.ok()) << e.status().ToString();
        // Checked on its own, because equal keys alone would not show that a plan was used.
        EXPECT_TRUE(e->planned()) << ix.expression;
        std::string rec, tree, plan;
        // The records are read by number with no look at the deletion mark, so deleted ones are
        // compared too.
        for (uint32_t r = 1; r <= (*t)->record_count(); ++r) {
          ASSERT_TRUE((*t)->ReadRecord(r, &rec).ok());
          e->EvaluateTree(rec, &tree);
          e->Evaluate(rec, &plan);
          // An ASSERT, so that a wrong plan stops at its first record and does not report
          // thousands of them.
          ASSERT_EQ(plan, tree) << def.name << " record " << r << " " << ix.expression;
          ++compared;
        }
      }
    }
    // Guards against loops that compared next to nothing. In the generated set 3000 stock lines
    // through STOCK1, STOCK2 and STOCK3 already give 9000 keys, and the orders take it past 10000.
    EXPECT_GT(compared, sample ? 10u : 10000u);
  }
}

TEST_F(DatasetTest, GeneratedOrdersComeInEveryState) {
  GenerateOptions o;
  o.suppliers = 10;
  o.stock = 500;
  o.orders = 300;
  ASSERT_TRUE(Generate(*env_, dir_, o).ok());
  engine::Database db(*env_, dir_);
  ASSERT_TRUE(db.Use("ORHEAD").ok());
  int open = 0, part = 0, complete = 0;
  for (uint32_t r = 1; r <= db.current().record_count(); ++r) {
    ASSERT_TRUE(db.current().Goto(r).ok());
    double ordered = db.current().Get("UNITSORD")->number();
    double delivered = db.current().Get("UNITSDEL")->number();
    if (delivered == 0)
      ++open;
    else if (delivered < ordered)
      ++part;
    else
      ++complete;
  }
  // With 300 orders, each state must have more than a sixth of them.
  EXPECT_GT(open, 50);
  EXPECT_GT(part, 50);
  EXPECT_GT(complete, 50);
}

TEST_F(DatasetTest, GeneratedOrdersCompleteInTheShareAskedFor) {
  GenerateOptions o;
  o.suppliers = 20;
  o.stock = 2000;
  o.orders = 1000;
  o.complete_percent = 50;
  ASSERT_TRUE(Generate(*env_, dir_, o).ok());
  engine::Database db(*env_, dir_);
  ASSERT_TRUE(db.Use("ORHEAD").ok());
  int complete = 0;
  for (uint32_t r = 1; r <= db.current().record_count(); ++r) {
    ASSERT_TRUE(db.current().Goto(r).ok());
    // Here the stored flag is counted, not the units as in the test above.
    if (db.current().Get("ORDSTATUS")->logical()) ++complete;
  }
  // Half of 1000 orders is 500, and anything from 451 to 549 passes, so the share need not be met
  // exactly.
  EXPECT_GT(complete, 450);
  EXPECT_LT(complete, 550);
  // The tables are closed before the checker opens the same files.
  ASSERT_TRUE(db.CloseAll().ok());
  EXPECT_EQ(check::CheckDirectory(*env_, dir_), std::vector<std::string>{});
}

TEST_F(DatasetTest, GenerateRefusesSizesItCannotKeepCoherent) {
  struct Bad {
    uint64_t suppliers, stock, orders;
    const char* message;
  };
  // Each row breaks one rule and names the part of the message that tells which. The two size
  // limits are tried at the first value above them.
  const Bad kBad[] = {
      {0, 10, 0, "--suppliers"},
      {1, GenerateOptions::kMaxStock + 1, 0, "--stock"},
      {1, 10, GenerateOptions::kMaxOrders + 1, "--orders"},
      {3, 0, 5, "orders need stock lines"},
      // One stock line cannot take the open quantities of so many orders.
      {1, 1, 200000, "would overflow"},
  };
  for (const Bad& b : kBad) {
    SCOPED_TRACE(b.message);
    std::unique_ptr<Env> env = engine::NewMemEnv();
    GenerateOptions o;
    o.suppliers = b.suppliers;
    o.stock = b.stock;
    o.orders = b.orders;
    Status s = Generate(*env, dir_, o).status();
    EXPECT_EQ(s.code(), Status::Code::kInvalidArgument) << s.ToString();
    EXPECT_NE(s.message().find(b.message), std::string::npos) << s.message();
    // A refusal must come without leaving a file behind, even for the last row, where the sizes
    // are within range one by one and fail just in combination.
    EXPECT_EQ(*env->ListDir(dir_), std::vector<std::string>{});
  }
}

TEST_F(DatasetTest, ReindexRepairsMissingAndStaleIndexes) {
  ASSERT_TRUE(WriteSample(*env_, dir_).ok());
  // One index is removed here and another table is edited below without its indexes, so that the
  // rebuild meets both kinds of damage in one run.
  ASSERT_TRUE(env_->Remove(Path("STOCK2.NTX")).ok());
  EditTable(
      *env_, dir_, "ORTRAN",
      [](engine::WorkArea& a) {
        ASSERT_TRUE(a.Goto(1).ok());
        ASSERT_TRUE(a.Delete().ok());
      },
      /*with_indexes=*/false);
  check::CheckReport before = check::CheckData(*env_, dir_, dir_);
  // Both faults must be there before the rebuild, or the empty results after it would prove
  // nothing.
  ASSERT_TRUE(before.Has(check::BreachKind::kIndexMissing));
  ASSERT_TRUE(before.Has(check::BreachKind::kIndexStale));
  ASSERT_TRUE(RebuildAllIndexes(*env_, dir_).ok());
  EXPECT_EQ(check::CheckDirectory(*env_, dir_), std::vector<std::string>{});
  EXPECT_EQ(check::CheckData(*env_, dir_, dir_).Lines(),
            std::vector<std::string>{});  // no notes either
}

}  // namespace
}  // namespace vm::tool::testing

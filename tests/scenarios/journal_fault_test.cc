// The program's insert, amend and delete in the supplier and the stock
// maintenance modules (the memo included), each failed or stopped at every
// write and sync it makes in turn: after each, the tables opened again are
// exactly as before or exactly as after the change, and the data checker
// finds nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../common/fault_loop.h"
#include "harness.h"

namespace vm::scenarios {
namespace {

using engine::Env;
using testing::FaultLoop;
using testing::TablesImage;

Step K(int k) { return KeyStep(k); }
Step T(const std::string& s) { return TextStep(s); }

// The row of `table` that holds `text` (fails when none does).
const std::string& RowWith(const TablesImage& image, const std::string& table,
                           const std::string& text) {
  static const std::string kNone;
  for (const std::string& r : image.at(table)) {
    if (r.find(text) != std::string::npos) return r;
  }
  ADD_FAILURE() << "no row of " << table << " holds " << text;
  return kNone;
}

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::function<void(const TablesImage&, const TablesImage&)> expect_after;
};

TEST(ModuleFaults, InsertAmendAndDeleteAreAllOrNothingAtEveryWriteAndSync) {
  using namespace console::key;
  const std::vector<Case> cases = {
      {"supplier insert",
       {T("A"), T("new1"), K(kEnter), T("I"), T("New Supplier"), K(kEnter), T("10 New Road"),
        K(kEnter), K(kEnter), K(kDown), K(kEnter), T("Y"), K(kEsc)},
       [](const TablesImage& before, const TablesImage& after) {
         EXPECT_EQ(after.at("SUPP").size(), before.at("SUPP").size() + 1);
         EXPECT_NE(RowWith(after, "SUPP", "NEW1").find("New Supplier"), std::string::npos);
       }},
      {"supplier amend",
       {T("A"), T("SMITH"), K(kEnter), T("A"), T("Smith Brothers"), K(kEnter), K(kEnter), K(kEnter),
        K(kEnter), K(kEnter), K(kDown), K(kDown), K(kEnter), T("Y"), K(kEsc)},
       [](const TablesImage&, const TablesImage& after) {
         EXPECT_NE(RowWith(after, "SUPP", "SMITH").find("Smith Brothers"), std::string::npos);
       }},
      {"supplier delete",
       // SOFT1 has neither orders nor stock lines, so it may be deleted.
       {T("A"), T("SOFT1"), K(kEnter), T("D"), T("Y"), K(kEsc)},
       [](const TablesImage&, const TablesImage& after) {
         EXPECT_EQ(RowWith(after, "SUPP", "SOFT1")[0], '*');
       }},
      {"stock insert with a memo",
       {T("B"), T("ab123"), K(kEnter), T("I"), T("Sprocket"), K(kEnter), T("Steel, ten teeth"),
        K(F(10)), T("SOFT1"), K(kEnter), T("4.25"), K(kEnter), T("6"), K(kEnter), T("Y"), K(kEsc)},
       [](const TablesImage& before, const TablesImage& after) {
         EXPECT_EQ(after.at("STOCK").size(), before.at("STOCK").size() + 1);
         EXPECT_NE(RowWith(after, "STOCK", "AB123").find("Steel, ten teeth"), std::string::npos);
       }},
      {"stock amend of the memo",
       {T("B"), T("AA100"), K(kEnter), T("A"), K(kEnter), T("Red "), K(F(10)), K(kEnter), K(kEnter),
        K(kEnter), T("Y"), K(kEsc)},
       [](const TablesImage&, const TablesImage& after) {
         EXPECT_NE(RowWith(after, "STOCK", "AA100").find("Red "), std::string::npos);
       }},
      {"stock delete",
       {T("B"), T("ZZ999"), K(kEnter), T("D"), T("Y"), K(kEsc)},
       [](const TablesImage&, const TablesImage& after) {
         EXPECT_EQ(RowWith(after, "STOCK", "ZZ999")[0], '*');
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultLoop loop;
    loop.set_up = [](Env& env, const std::string& dir) { WriteFixture(env, dir, SampleFixture()); };
    loop.change = [&c](Env& env, const std::string& dir) { RunProgramOn(env, dir, c.steps); };
    loop.expect_after = c.expect_after;
    const testing::FaultLoopOutcome out = testing::RunFaultLoop(loop);
    EXPECT_GT(out.as_before, 0);
    EXPECT_GT(out.as_after, 0);
    std::printf("%s: %d writes, %d syncs; %d runs: %d as before, %d as after\n", c.name, out.writes,
                out.syncs, out.runs, out.as_before, out.as_after);
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace vm::scenarios

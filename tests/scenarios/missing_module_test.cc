// A menu choice whose module is not part of the program: the whole program
// with every module registered except the period end.
#include <gtest/gtest.h>

#include "data/data.h"
#include "harness.h"
#include "masters/masters.h"
#include "reports/reports.h"

namespace vm::scenarios {
namespace {

TEST(MissingModule, IsReportedAndEndsTheProgram) {
  Scenario sc(SampleFixture(), [](program::Program& p) {
    data::RegisterData(p);
    masters::RegisterMasters(p);
    reports::RegisterStockReport(p);
  });
  sc.Start();
  sc.Type("f");
  EXPECT_EQ(sc.Row(23), Centred("UNDEF ERROR in FINISH, line 2. missing EXTERNAL PEREND"))
      << sc.Dump();
  EXPECT_EQ(sc.AttrAt(23, 40), 0x70);
  EXPECT_EQ(sc.Row(24), Centred("Press any key to end program"));
  sc.Type(" ");
  EXPECT_TRUE(sc.Ended());
  EXPECT_TRUE(sc.OpenTables().empty());
}

}  // namespace
}  // namespace vm::scenarios

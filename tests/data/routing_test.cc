// How an engine failure reaches the operator: the code of the Status, and
// only the code, picks the handler's text. A message that reads like another
// failure must not change the route.
#include <gtest/gtest.h>

#include "data/store.h"

namespace vm::data {
namespace {

using engine::Status;

// Each row passes one Status through DbErrorInfo and compares the whole returned string, so a
// changed word or bracket fails here. The posting tests expect some of the same texts after their
// DB_ERROR prefix; keep the two in step.
TEST(DbErrorInfo, ChosenByCodeNotByMessage) {
  struct Case {
    Status status;
    std::string expected;
  };
  // For IOError the number picks the bracketed cause (28 gives "disk full") and the path adds its
  // last component: "/data/STOCK.DBT" shows as STOCK.DBT, and without a path no name appears.
  // CorruptIndex leaves its path out. CountMismatch splits "./ortran.dbf" into the folder "." and
  // the upper-case table ORTRAN for the repair command, but shows the file name in its own case.
  const Case cases[] = {
      {Status::Overflow("x"), "field numeric overflow"},
      {Status::Corruption("index file corrupted: looks like one"), "database file corrupted"},
      {Status::CorruptIndex("page 3 fails its checksum").WithPath("SUPP1.DBF"),
       "index file corrupted"},
      {Status::Conflict("held"), "exclusive required"},
      {Status::NotFound("gone"), "file not found"},
      {Status::IOError("disk full", 28), "read or write error (disk full)"},
      {Status::IOError("cannot write", 28).WithPath("/data/SUPP1.NTX.tmp"),
       "read or write error SUPP1.NTX.tmp (disk full)"},
      {Status::IOError("cannot write", 13).WithPath("/data/STOCK.DBT"),
       "read or write error STOCK.DBT (permission denied)"},
      {Status::IOError("cannot sync", 5).WithPath("ORTRAN.DBF"),
       "read or write error ORTRAN.DBF (I/O error)"},
      {Status::IOError("cannot write", 9).WithPath("SUPP.DBF"),
       "read or write error SUPP.DBF (bad file descriptor)"},
      {Status::NoTable("work area 2 is empty"), "database required"},
      {Status::TypeMismatch("field REF is C"), "type mismatch"},
      {Status::InvalidArgument("type mismatch: only in the text"), "invalid operation"},
      {Status::InvalidArgument("database required: only in the text"), "invalid operation"},
      {Status::Changed("record count moved").WithPath("/data/SUPP.DBF"),
       "SUPP.DBF changed by another program"},
      {Status::CountMismatch("changed by another program").WithPath("./ortran.dbf"),
       "ortran.dbf bad count: veldmark-db repair . ORTRAN"},
  };
  for (const Case& c : cases) {
    // Rows have no name field, so the status text identifies the failing one.
    SCOPED_TRACE(c.status.ToString());
    EXPECT_EQ(DbErrorInfo(c.status), c.expected);
  }
}

}  // namespace
}  // namespace vm::data

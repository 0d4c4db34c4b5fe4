// The checker's scratch folder: the one its caller names, where sorted runs
// go to files that have no name.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../common/read_file.h"
#include "check/checker.h"
#include "tool_fixture.h"
#include "tools/veldmark-db/dataset.h"

namespace vm::tool::testing {
namespace {

using vm::testing::ReadFile;

class CheckerScratchTest : public DiskDirTest {
 protected:
  void SetUp() override {
    DiskDirTest::SetUp();
    ASSERT_TRUE(std::filesystem::create_directory(Data()));
    auto counts = WriteSample(*engine::Env::Posix(), Data());
    ASSERT_TRUE(counts.ok()) << counts.status().ToString();
    tiny_.key_sort_bytes = 256;  // every sort spills
    tiny_.row_sort_bytes = 256;
    tiny_.held_rows_bytes = 0;
  }
  std::string Data() const { return dir_ + "/d"; }
  check::CheckLimits tiny_;
};

// The scratch files go to the folder named: one that is not there fails the
// check, and names the folder, rather than passing on rules it did not check.
TEST_F(CheckerScratchTest, SortsInTheFolderItIsGiven) {
  const std::string missing = dir_ + "/no-such-folder";
  const check::CheckReport r = check::CheckData(*engine::Env::Posix(), Data(), missing, tiny_);
  EXPECT_FALSE(r.ok());
  bool named = false;
  for (const check::Breach& b : r.breaches)
    named = named || b.text.find(missing) != std::string::npos;
  EXPECT_TRUE(named) << ::testing::PrintToString(r.Lines());
  ASSERT_TRUE(std::filesystem::create_directory(missing));
  EXPECT_TRUE(check::CheckData(*engine::Env::Posix(), Data(), missing, tiny_).ok());
}

// The checker's scratch files have no name: links planted in its scratch
// folder under the names earlier versions used (veldmark-check-PID-NAME.srt,
// which anyone on the machine could guess) receive nothing.
TEST_F(CheckerScratchTest, TheCheckersScratchFilesCannotBeReachedByName) {
  const char kVictimBytes[] = "the victim's own bytes\n";
  const std::string victim = dir_ + "/victim";
  const std::string tmp = dir_ + "/tmp";
  ASSERT_TRUE(std::filesystem::create_directory(tmp));
  std::ofstream(victim, std::ios::trunc) << kVictimBytes;
  std::vector<std::string> names = {"SUPP-REF",      "STOCK-CODE",   "STOCK-REF",  "ORHEAD-ORDNO",
                                    "ORHEAD-ORDSUP", "ORTRAN-ORDER", "ORTRAN-CODE"};
  for (const data::TableDef& t : data::Tables()) {
    for (const data::IndexDef& ix : t.indexes) names.push_back(ix.file);
  }
  for (const std::string& n : names) {
    const std::string at = tmp + "/veldmark-check-" + std::to_string(getpid()) + "-" + n + ".srt";
    ASSERT_EQ(symlink(victim.c_str(), at.c_str()), 0);
  }
  const check::CheckReport r = check::CheckData(*engine::Env::Posix(), Data(), tmp, tiny_);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(ReadFile(victim), kVictimBytes);
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(tmp)) {
    EXPECT_TRUE(std::filesystem::is_symlink(e.path())) << e.path();
    ++entries;
  }
  EXPECT_EQ(entries, names.size()) << "the check left a file behind";
}

}  // namespace
}  // namespace vm::tool::testing

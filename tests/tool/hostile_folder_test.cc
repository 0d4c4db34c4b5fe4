// A data folder made by someone else: a link, a FIFO or a directory planted
// under the name of a file the tool or the engine makes is never followed,
// and nothing outside the folder changes. And files made in a folder whose
// tables are private (mode 600) are private too.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "../common/read_file.h"
#include "data/tables.h"
#include "engine/database.h"
#include "engine/env.h"
#include "engine/journal.h"
#include "tool_fixture.h"

namespace vm::tool::testing {
namespace {

using vm::testing::ReadFile;

enum class Plant { kLink, kDanglingLink, kFifo, kDirectory };

const char* PlantName(Plant p) {
  switch (p) {
    case Plant::kLink:
      return "link to a file outside";
    case Plant::kDanglingLink:
      return "link to nothing outside";
    case Plant::kFifo:
      return "FIFO";
    case Plant::kDirectory:
      return "directory";
  }
  return "?";
}

class HostileFolderTest : public DiskDirTest {
 protected:
  std::string Data() const { return dir_ + "/d"; }
  std::string Victim() const { return dir_ + "/victim"; }
  std::string Ghost() const { return dir_ + "/ghost"; }

  void PlantAt(const std::string& name, Plant p) {
    const std::string at = Data() + "/" + name;
    switch (p) {
      case Plant::kLink:
        ASSERT_EQ(symlink("../victim", at.c_str()), 0);
        break;
      case Plant::kDanglingLink:
        ASSERT_EQ(symlink("../ghost", at.c_str()), 0);
        break;
      case Plant::kFifo:
        ASSERT_EQ(mkfifo(at.c_str(), 0600), 0);
        break;
      case Plant::kDirectory:
        ASSERT_TRUE(std::filesystem::create_directory(at));
        std::ofstream(at + "/inside") << "kept";
        break;
    }
  }
};

const char kVictimBytes[] = "the victim's own bytes\n";

// Packs SUPP in-process, as the period end does.
engine::Status PackSupp(const std::string& dir) {
  engine::Database db(*engine::Env::Posix(), dir);
  VM_RETURN_IF_ERROR(db.Use("SUPP"));
  VM_RETURN_IF_ERROR(db.current().Delete());
  return db.current().Pack();
}

TEST_F(HostileFolderTest, APlantedNameIsNeverFollowedAndNothingOutsideChanges) {
  struct Case {
    const char* what;
    bool sample_first;  // the folder holds the sample data set before the plant
    const char* planted;
    std::function<bool(const std::string& dir)> run;  // true when it succeeded
  };
  auto tool = [](std::vector<std::string> args) {
    return [args](const std::string& dir) {
      std::vector<std::string> a = args;
      a.push_back(dir);
      RunResult r = RunBuiltTool(a);
      return r.exit_code == 0;
    };
  };
  const Case cases[] = {
      {"create", false, "SUPP.DBF.TMP", tool({"create"})},
      {"create", false, "STOCK.DBT.TMP", tool({"create"})},
      {"sample", false, "ORTRAN.DBF.TMP", tool({"sample"})},
      {"sample", false, "SUPP1.NTX.tmp", tool({"sample"})},
      {"reindex", true, "STOCK1.NTX.tmp", tool({"reindex"})},
      {"reindex", true, "STOCK1.NTX.srt", tool({"reindex"})},
      {"pack", true, "SUPP.DBF.PAK", [](const std::string& dir) { return PackSupp(dir).ok(); }},
  };
  for (const Case& c : cases) {
    for (Plant p : {Plant::kLink, Plant::kDanglingLink, Plant::kFifo, Plant::kDirectory}) {
      SCOPED_TRACE(std::string(c.what) + " with a " + PlantName(p) + " at " + c.planted);
      std::error_code ec;
      std::filesystem::remove_all(Data(), ec);
      std::filesystem::remove(Ghost(), ec);
      std::ofstream(Victim(), std::ios::trunc) << kVictimBytes;
      if (c.sample_first) {
        ASSERT_EQ(RunBuiltTool({"sample", Data()}).exit_code, 0);
      } else {
        ASSERT_TRUE(std::filesystem::create_directory(Data()));
      }
      ASSERT_NO_FATAL_FAILURE(PlantAt(c.planted, p));
      const bool ok = c.run(Data());

      EXPECT_EQ(ReadFile(Victim()), kVictimBytes);
      EXPECT_FALSE(std::filesystem::exists(Ghost())) << "a file was made through the link";
      const std::string at = Data() + "/" + c.planted;
      if (p == Plant::kDirectory) {
        // Not ours to remove: the command may refuse, and what it holds stays.
        EXPECT_EQ(ReadFile(at + "/inside"), "kept");
      } else {
        // A leftover's name goes: the command does its work.
        EXPECT_TRUE(ok);
        EXPECT_FALSE(std::filesystem::is_symlink(at));
      }
    }
  }
}

// Tables at 600: the index files rebuilt, the journal made by the first
// change, and the table a pack writes are 600 too, whatever the umask allows.
TEST_F(HostileFolderTest, NewFilesTakeTheirTablesPermissions) {
  ASSERT_EQ(RunBuiltTool({"sample", Data()}).exit_code, 0);
  for (const auto& e : std::filesystem::directory_iterator(Data())) {
    ASSERT_EQ(chmod(e.path().c_str(), 0600), 0);
  }
  std::filesystem::remove(Data() + "/" + engine::kJournalFileName);
  const mode_t old_mask = umask(022);
  ASSERT_EQ(RunBuiltTool({"reindex", Data()}).exit_code, 0);
  {
    engine::Database db(*engine::Env::Posix(), Data());
    ASSERT_TRUE(db.Use("SUPP").ok());
    ASSERT_TRUE(db.BeginChanges().ok());
    ASSERT_TRUE(db.current().Delete().ok());
    ASSERT_TRUE(db.CommitChanges().ok());
    ASSERT_TRUE(db.current().Pack().ok());
  }
  umask(old_mask);
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(Data())) {
    SCOPED_TRACE(e.path().filename().string());
    struct stat st;
    ASSERT_EQ(stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ++files;
  }
  EXPECT_TRUE(std::filesystem::exists(Data() + "/" + engine::kJournalFileName));
  EXPECT_EQ(files, 4 + 1 + 8 + 1);  // tables, memo file, index files, journal
}

}  // namespace
}  // namespace vm::tool::testing

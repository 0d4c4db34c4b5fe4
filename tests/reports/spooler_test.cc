// The print spooler hand-over with stand-in `lp` scripts: which `lp` runs
// (absolute PATH entries only), what it is given (the job on its input and
// no other file of ours), and a spooler that hangs.
#include "reports/spooler.h"
#include "../common/read_file.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vm {
namespace {

using vm::testing::ReadFile;

class SpoolerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/veldmark-spool-test-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    root_ = t;
    std::filesystem::create_directories(root_ + "/bin");
    std::filesystem::create_directories(root_ + "/data");
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(root_ + "/data");
    unsetenv("VELDMARK_PRINTER");
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::current_path(old_cwd_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // An executable `lp` at `path` running the shell `body`.
  void StandIn(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }

  std::string root_, old_path_;
  std::filesystem::path old_cwd_;
};

// Only absolute PATH entries are searched: an `lp` in the current (data)
// folder, reached through an empty, "." or relative entry, never runs.
TEST_F(SpoolerTest, TheSpoolerIsFoundInAbsolutePathEntriesOnly) {
  const std::string planted = root_ + "/data/lp";
  ASSERT_NO_FATAL_FAILURE(
      StandIn(planted, "/bin/touch " + root_ + "/planted-ran; /bin/cat >/dev/null"));
  std::filesystem::create_directories(root_ + "/data/sub");
  ASSERT_NO_FATAL_FAILURE(StandIn(root_ + "/data/sub/lp", "/bin/touch " + root_ + "/planted-ran"));
  const std::string bin = root_ + "/bin";
  struct Case {
    std::string path;
    bool found;  // the stand-in in bin/ runs
  };
  const Case cases[] = {
      {":" + bin, true},    {".:" + bin, true}, {"sub:" + bin, true}, {bin + ":", true},
      {"/nowhere:", false}, {"", false},        {"::.", false},       {"sub", false},
  };
  ASSERT_NO_FATAL_FAILURE(StandIn(bin + "/lp", "/bin/cat > " + root_ + "/job"));
  for (const Case& c : cases) {
    SCOPED_TRACE("PATH=" + c.path);
    std::filesystem::remove(root_ + "/job");
    setenv("PATH", c.path.c_str(), 1);
    reports::PrintJob job;
    ASSERT_TRUE(job.Write("report\f"));
    EXPECT_EQ(job.Submit(), c.found);
    EXPECT_FALSE(std::filesystem::exists(root_ + "/planted-ran")) << "a planted lp ran";
    EXPECT_EQ(ReadFile(root_ + "/job"), c.found ? "report\f" : "");
    EXPECT_EQ(reports::FindSpooler(), c.found ? bin + "/lp" : "");
  }
}

// The spooler holds the job as its input, and no other file of ours (the
// spool files in $TMPDIR) is open in it, in either printer mode.
TEST_F(SpoolerTest, TheSpoolerGetsTheJobAndNoOtherFileOfOurs) {
  const std::string bin = root_ + "/bin";
  const std::string tmp = root_ + "/tmp";
  std::filesystem::create_directories(tmp);
  const char* old_tmpdir = getenv("TMPDIR");
  const std::string kept = old_tmpdir != nullptr ? old_tmpdir : "";
  setenv("TMPDIR", tmp.c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(
      StandIn(bin + "/lp",
              "for f in /proc/$$/fd/*; do\n"
              "  n=${f##*/}; [ \"$n\" = 0 ] && continue\n"
              "  case \"$(/bin/readlink $f)\" in \"$TMPDIR\"/*) echo leaked $n;; esac\n"
              "done > " +
                  root_ + "/leaks\n/bin/cat > " + root_ + "/job"));
  setenv("PATH", bin.c_str(), 1);
  for (const char* mode : {"raw", "pages"}) {
    SCOPED_TRACE(mode);
    setenv("VELDMARK_PRINTER_MODE", mode, 1);
    std::filesystem::remove(root_ + "/leaks");
    reports::PrintJob job;
    ASSERT_TRUE(job.Write("line 1\r\n"));
    ASSERT_TRUE(job.Write("line 2\f"));
    ASSERT_TRUE(job.Submit());
    const std::string got = ReadFile(root_ + "/job");
    if (std::string(mode) == "raw") {
      EXPECT_EQ(got, "line 1\r\nline 2\f");
    } else {
      EXPECT_EQ(got.rfind("%!PS", 0), 0u) << got.substr(0, 40);
    }
    EXPECT_TRUE(std::filesystem::exists(root_ + "/leaks"));
    EXPECT_EQ(ReadFile(root_ + "/leaks"), "");
  }
  unsetenv("VELDMARK_PRINTER_MODE");
  if (old_tmpdir != nullptr) {
    setenv("TMPDIR", kept.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

// A spooler that never ends is stopped after the wait, with what it
// started, and the job counts as refused; a retry with a working spooler
// sends the whole job.
TEST_F(SpoolerTest, AHungSpoolerIsStoppedAndTheJobRefused) {
  const std::string bin = root_ + "/bin";
  ASSERT_NO_FATAL_FAILURE(StandIn(bin + "/lp", "/bin/sleep 60; /bin/touch " + root_ + "/woke"));
  setenv("PATH", bin.c_str(), 1);
  reports::PrintJob job(std::chrono::milliseconds(300));
  ASSERT_TRUE(job.Write("the job"));
  EXPECT_FALSE(job.Submit());
  EXPECT_EQ(job.error(), "lp did not end in time and was stopped");
  ASSERT_NO_FATAL_FAILURE(StandIn(bin + "/lp", "/bin/cat > " + root_ + "/job"));
  EXPECT_TRUE(job.Submit());
  EXPECT_EQ(ReadFile(root_ + "/job"), "the job");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/woke"));
}

}  // namespace
}  // namespace vm

// The stock report printed through a real print spooler: a private cupsd
// (tests/print/cups_rig.sh) with a raw queue, whose backend saves each job's
// bytes, and a PDF printer's queue, whose backend makes each job a PDF as a
// PDF printer does. The program runs in a tmux pane and prints to each; the
// raw queue gets the line printer's bytes, the PDF queue, in page mode, a
// PDF whose text holds the report's lines and its total. Skipped, with the
// reason, where the spooler cannot be started.
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../common/read_file.h"
#include "data/tables.h"
#include "engine/database.h"
#include "engine/env.h"
#include "pane_test.h"

namespace {

namespace fs = std::filesystem;
using vm::e2e::PollUntil;
using vm::testing::ReadFile;

class PrintOnRealSpooler : public vm::e2e::PaneTest {
 protected:
  void SetUp() override {
    MakeFolder("print");
    if (IsSkipped() || HasFatalFailure()) return;
    // The spooler's backends run as its own user: their folder is one it
    // can reach, beside the pane's private one.
    std::string rig_template = "/tmp/veldmark-cups-XXXXXX";
    ASSERT_NE(mkdtemp(rig_template.data()), nullptr);
    rig_ = rig_template;
    chmod(rig_.c_str(), 0755);
    vm::testing::CommandResult start = vm::testing::RunCommand({kRig, "start", rig_});
    if (start.status == 77) GTEST_SKIP() << "no print spooler here: " << start.out;
    ASSERT_EQ(start.status, 0) << start.out;
    server_ = start.out.substr(0, start.out.find('\n'));
    started_ = true;

    using V = vm::engine::Value;
    AddRecord("SUPP", {{"REF", V("ACME")}, {"SNAME", V("Acme Limited")}, {"TYPE", V("Hardware")}});
    AddRecord("STOCK", {{"CODE", V("AB123")},
                        {"DESC", V("Bolt")},
                        {"REF", V("ACME")},
                        {"PRICEP", V(2)},
                        {"PRICES", V(3)},
                        {"QTYIS", V(4)}});
  }
  void TearDown() override {
    if (started_) vm::testing::RunCommand({kRig, "stop", rig_});
    std::error_code ec;
    if (!rig_.empty()) fs::remove_all(rig_, ec);
    PaneTest::TearDown();
  }

  // Prints the stock report in code order to `queue` and waits for the
  // spooler's backend to save the job; its path, or "" when none came.
  fs::path PrintTo(const std::string& queue, const std::vector<std::string>& more_env) {
    std::vector<std::string> env = {"CUPS_SERVER=" + server_, "VELDMARK_PRINTER=" + queue};
    env.insert(env.end(), more_env.begin(), more_env.end());
    EXPECT_TRUE(pane_->Start(dir_, {VELDMARK_BINARY}, "tmux-256color", env));
    EXPECT_TRUE(WaitForText(2, "MAIN MENU")) << Screen();
    Type("e");
    EXPECT_TRUE(WaitForText(11, "B. Report in code order by supplier")) << Screen();
    Type("a");
    // Every stock code (Enter at From and To), zero quantities too, then the
    // destination.
    for (int step = 0; step < 6; ++step) {
      PollUntil([&] { return !Capture()[23].empty(); }, std::chrono::seconds(2));
      rows_ = Capture();
      if (rows_[23].find("Screen  Printer  File") != std::string::npos) break;
      if (rows_[23].find("Yes  No") != std::string::npos)
        Type("y");
      else
        Key("Enter");
      struct timespec pause = {0, 300 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
    EXPECT_TRUE(WaitForText(23, "Screen  Printer  File")) << Screen();
    Type("p");
    EXPECT_TRUE(WaitForText(23, "Continue")) << Screen();
    Key("Enter");
    EXPECT_TRUE(WaitForText(9, "A. Report in code order")) << Screen();
    Key("Escape");
    EXPECT_TRUE(WaitForText(2, "MAIN MENU")) << Screen();
    Type("x");
    EXPECT_TRUE(WaitForOutput("EXIT=0"));
    fs::path job;
    PollUntil(
        [&] {
          for (const auto& e : fs::directory_iterator(rig_ + "/out"))
            if (e.path().filename().string().rfind("job-", 0) == 0) job = e.path();
          return !job.empty();
        },
        std::chrono::seconds(30));
    return job;
  }

  static constexpr const char* kRig = VELDMARK_SOURCE_DIR "/tests/print/cups_rig.sh";
  std::string rig_, server_;
  bool started_ = false;
};

TEST_F(PrintOnRealSpooler, ARawQueueGetsTheLinePrintersBytes) {
  const fs::path job = PrintTo("raw", {});
  ASSERT_FALSE(job.empty()) << "no job reached the raw queue's backend";
  const std::string bytes = ReadFile(job.string());
  EXPECT_EQ(bytes.substr(0, 7), std::string("\r\n\x1b\x4d\x0f\x00 ", 7));
  EXPECT_NE(bytes.find("AB123 Bolt"), std::string::npos);
  EXPECT_EQ(bytes.back(), '\r');
  EXPECT_NE(bytes.find("\f\r"), std::string::npos);
}

TEST_F(PrintOnRealSpooler, APdfPrinterInPageModeGetsTheReportsPages) {
  const fs::path job = PrintTo("pdf", {"VELDMARK_PRINTER_MODE=pages"});
  ASSERT_FALSE(job.empty()) << "no job reached the PDF queue's backend";
  ASSERT_EQ(job.extension(), ".pdf") << "the PDF printer made no PDF of the job";
  int status = 0;
  const std::string text =
      vm::e2e::RunCommand({vm::e2e::Which("pdftotext"), "-layout", job.string(), "-"}, &status);
  ASSERT_EQ(status, 0) << "pdftotext failed";
  EXPECT_NE(text.find("Stock Report"), std::string::npos) << text;
  EXPECT_NE(text.find("AB123"), std::string::npos) << text;
  EXPECT_NE(text.find("Bolt"), std::string::npos) << text;
  EXPECT_NE(text.find("Total for Report"), std::string::npos) << text;
}

}  // namespace

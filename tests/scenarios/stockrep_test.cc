// The stock report, driven through the whole program: main menu E, the
// sequence menu, the selection screens with their checks, the destination,
// and the report's bytes on the screen, in a print file and at the printer
// (a stand-in print spooler first on PATH records the job it is given).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../common/read_file.h"
#include "harness.h"

namespace vm::scenarios {
namespace {

using vm::testing::ReadFile;

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using namespace console::key;

// The sample data in supplier order with pattern "*", as printed (132 wide).
// Each line ends at "|"; "<rule>" is a line of 132 "-".
constexpr char kSupplierReport[] =
    R"(Date  03/07/24                                                                                                               Page No|
Time  10:00:00                                             Stock Report                                                            1|
<rule>|
Code   Description                    Supplier                                Qty       Qty     Selling   Purchase    Purchase|
       & Information                  Code                                  in Stock  on Order   Price     Price       Value|
<rule>|
|
AA100 Widget                          ABC    Abacus Supplies                    100        20       4.00      2.50       250.00|
      Blue widgets                  |
      boxed in tens                 |
|
                                                                                        --------------------------------------------|
                                                                                        Sub-total for suplier            250.00|
                                                                                        ============================================|
CD456 Gadget                          BRAVO  Bravo Tools                          5         0      12.00     10.00        50.00|
                                    |
|
                                                                                        --------------------------------------------|
                                                                                        Sub-total for suplier             50.00|
                                                                                        ============================================|
XY789 Old stock                       SMITH  Smith and Sons                       0         0       2.00      1.00         0.00|
                                    |
|
ZZ999 Last item                       SMITH  Smith and Sons                       7         0       5.00      3.00        21.00|
                                    |
|
                                                                                        --------------------------------------------|
                                                                                        Sub-total for suplier             21.00|
                                                                                        ============================================|
                                                                                        --------------------------------------------|
                                                                                        Total for Report                 321.00|
                                                                                        ============================================|)";

// The closing help on the screen.
const std::string kEndOfReport = "End of Report   (Tab, Shift-Tab: move the page sideways)";

std::vector<std::string> FixtureLines(const char* text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '|') l.pop_back();
    if (l == "<rule>") l = std::string(132, '-');
    lines.push_back(l);
  }
  return lines;
}

// What the printer and a print file receive before the first line: CR LF,
// the narrow pitch and a blank.
const std::string kPitch = std::string("\r\n\x1b\x4d\x0f\x00 ", 7);

// The bytes of a report on paper: the pitch, then CR LF and each line.
std::string Paper(const std::vector<std::string>& lines) {
  std::string b = kPitch;
  for (const std::string& l : lines) b += "\r\n" + l;
  return b;
}

// The lines of paper bytes, after the pitch (fails when the pitch is not first).
std::vector<std::string> PaperLines(const std::string& bytes) {
  EXPECT_EQ(bytes.substr(0, kPitch.size()), kPitch);
  std::vector<std::string> lines;
  size_t at = kPitch.size();
  while (at < bytes.size()) {
    EXPECT_EQ(bytes.substr(at, 2), "\r\n") << "at byte " << at;
    const size_t next = bytes.find("\r\n", at + 2);
    lines.push_back(
        bytes.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2));
    at = next == std::string::npos ? bytes.size() : next;
  }
  return lines;
}

// A report line as the screen shows it: cut or filled to 80 columns.
std::string OnScreen(const std::string& line) {
  std::string s = line.substr(0, std::min<size_t>(80, line.size()));
  s.resize(80, ' ');
  return s;
}

// A stand-in print spooler first on PATH: it records its arguments and the
// job it reads, and exits with the status given (or is not there at all).
class StandInSpooler {
 public:
  StandInSpooler() {
    char dir_template[] = "/tmp/veldmark-lp-XXXXXX";
    dir_ = mkdtemp(dir_template);
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
    unsetenv("VELDMARK_PRINTER");
  }
  ~StandInSpooler() {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("VELDMARK_PRINTER");
    std::filesystem::remove_all(dir_);
  }
  void Install(int exit_status, const std::string& before_exit = "") {
    const std::string lp = dir_ + "/lp";
    std::ofstream out(lp);
    out << "#!/bin/sh\n"
        << "printf '%s\\n' \"$@\" > '" << dir_ << "/args'\n"
        << "cat > '" << dir_ << "/job'\n"
        << before_exit << "exit " << exit_status << "\n";
    out.close();
    chmod(lp.c_str(), 0755);
  }
  const std::string& dir() const { return dir_; }
  // Only the stand-in's folder on PATH, and no spooler in it.
  void Remove() {
    std::filesystem::remove(dir_ + "/lp");
    setenv("PATH", dir_.c_str(), 1);
  }
  void Forget() {
    std::filesystem::remove(dir_ + "/args");
    std::filesystem::remove(dir_ + "/job");
  }
  std::string Job() const { return ReadFile(dir_ + "/job"); }
  std::string Args() const { return ReadFile(dir_ + "/args"); }
  bool Ran() const { return std::filesystem::exists(dir_ + "/args"); }

 private:
  std::string dir_, old_path_;
};

class StockReportTest : public ::testing::Test {
 protected:
  explicit StockReportTest(const Fixture& f = SampleFixture()) : sc_(f) {}
  void SetUp() override {
    sc_.Start();
    sc_.Type("E");
    ASSERT_TRUE(AtSequenceMenu()) << sc_.Dump();
  }

  bool AtSequenceMenu() const {
    return sc_.Row(0).find(" STOCK REPORT ") != std::string::npos &&
           sc_.Row(9).find("A. Report in code order") != std::string::npos;
  }
  bool AtDestination() const {
    return sc_.Row(23).find("Screen  Printer  File") != std::string::npos;
  }

  // Code order from `from` to `to` (nullptr: Enter on the start value), confirmed.
  void CodeOrder(const char* from, const char* to) {
    sc_.Type("A");
    if (from) sc_.Type(from);
    sc_.Key(kEnter);
    if (to != nullptr && *to == '\0') sc_.Key(kDel);  // the first key clears the field
    if (to != nullptr && *to != '\0') sc_.Type(to);
    sc_.Key(kEnter);
    ASSERT_EQ(sc_.RowTrimmed(24), engine::TrimRightCopy(Centred("Are your entries correct?")))
        << sc_.Dump();
    sc_.Type("Y");
    ASSERT_TRUE(AtDestination()) << sc_.Dump();
  }
  // Supplier order with a pattern and the zero-quantity answer, confirmed.
  void SupplierOrder(const std::string& pattern, const std::string& zero) {
    sc_.Type("B");
    sc_.Enter(pattern);
    sc_.Enter(zero);
    ASSERT_EQ(sc_.RowTrimmed(24), engine::TrimRightCopy(Centred("Are your entries correct?")))
        << sc_.Dump();
    sc_.Type("Y");
    ASSERT_TRUE(AtDestination()) << sc_.Dump();
  }
  std::string PrintFile(const std::string& name) {
    return ReadFile(sc_.data().path() + "/" + name);
  }
  void LeaveAndCheck(bool check_data = true) {
    ASSERT_TRUE(AtSequenceMenu()) << sc_.Dump();
    sc_.Key(kEsc);
    ASSERT_NE(sc_.Row(2).find("MAIN MENU"), std::string::npos) << sc_.Dump();
    EXPECT_THAT(sc_.OpenTables(), IsEmpty());
    if (check_data) {
      EXPECT_THAT(sc_.data().Check(), IsEmpty());
    }
  }

  Scenario sc_;
};

TEST_F(StockReportTest, SequenceMenuAndSelectionScreens) {
  EXPECT_EQ(sc_.At(0, 2, 4), "Date");
  EXPECT_EQ(sc_.At(1, 0, 8), "03/07/24");
  EXPECT_EQ(sc_.At(0, 33, 14), " STOCK REPORT ");
  EXPECT_EQ(sc_.AttrAt(0, 33), 0x70);
  EXPECT_EQ(sc_.AttrAt(0, 47), 0x07);
  EXPECT_EQ(sc_.At(9, 22, 35), "A. Report in code order            ");
  EXPECT_EQ(sc_.At(11, 22, 35), "B. Report in code order by supplier");
  EXPECT_EQ(sc_.AttrAt(9, 22), 0x70);  // the highlighted prompt, in c_inverse
  EXPECT_EQ(sc_.AttrAt(11, 22), 0x07);
  EXPECT_EQ(sc_.At(8, 20, 1), "┌");
  EXPECT_EQ(sc_.At(12, 58, 1), "┘");

  sc_.Type("A");
  EXPECT_EQ(sc_.At(0, 34, 12), "STOCK REPORT");
  EXPECT_EQ(sc_.At(10, 17, 15), "From Stock code");
  EXPECT_EQ(sc_.At(12, 17, 15), "To   Stock code");
  EXPECT_EQ(sc_.At(9, 33, 1), "┬");
  EXPECT_EQ(sc_.At(13, 64, 1), "┘");
  EXPECT_EQ(sc_.Row(23), Centred("Type RETURN to select first and last Stock codes"));
  EXPECT_EQ(sc_.Cursor().row, 10);
  EXPECT_EQ(sc_.Cursor().col, 35);
  sc_.Key(kEsc);
  ASSERT_TRUE(AtSequenceMenu()) << sc_.Dump();

  sc_.Type("B");
  EXPECT_EQ(sc_.At(10, 11, 28), "Value for supplier reference");
  EXPECT_EQ(sc_.At(12, 11, 23), "Print zero qty in stock");
  EXPECT_EQ(sc_.At(9, 40, 1), "┬");
  EXPECT_EQ(sc_.At(13, 71, 1), "┘");
  EXPECT_EQ(sc_.At(10, 42, 6), "*     ");
  EXPECT_EQ(sc_.Row(23), Centred("Wild card (*,?) matching is allowed"));
  sc_.Key(kEnter);
  EXPECT_EQ(sc_.At(12, 42, 1), "Y");
  EXPECT_EQ(sc_.Row(23), Centred("Enter Y for yes or N for no"));
  sc_.Key(kEsc);  // back to the pattern
  sc_.Key(kEsc);  // and out
  LeaveAndCheck();
}

TEST_F(StockReportTest, PrintFileHoldsTheReportAndIsNeverReplaced) {
  SupplierOrder("*", "Y");
  sc_.Type("F");
  // Printer and file output end without a question: back at the sequence menu.
  ASSERT_TRUE(AtSequenceMenu()) << sc_.Dump();
  const std::string first = PrintFile("03070000.PRN");
  EXPECT_EQ(first, Paper(FixtureLines(kSupplierReport)));
  EXPECT_THAT(PaperLines(first), ElementsAreArray(FixtureLines(kSupplierReport)));

  // The same minute and second again: the next free name, the first file kept.
  // With the tables made private meanwhile, the new file is private too.
  const std::string dir = sc_.data().path();
  for (const char* table : {"STOCK.DBF", "SUPP.DBF"}) {
    ASSERT_EQ(chmod((dir + "/" + table).c_str(), 0600), 0);
  }
  const mode_t old_mask = umask(022);
  SupplierOrder("*", "Y");
  sc_.Type("F");
  umask(old_mask);
  EXPECT_EQ(PrintFile("03070000.PRN"), first);
  EXPECT_EQ(PrintFile("03070001.PRN"), first);
  struct stat st;
  ASSERT_EQ(stat((dir + "/03070001.PRN").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  LeaveAndCheck();
}

TEST_F(StockReportTest, PrinterGetsOneRawJobWithAFormFeed) {
  StandInSpooler lp;
  lp.Install(0);
  setenv("VELDMARK_PRINTER", "-x lab", 1);
  SupplierOrder("*", "Y");
  sc_.Type("P");
  EXPECT_EQ(sc_.Row(23), Centred("Continue  Abandon")) << sc_.Dump();
  EXPECT_EQ(sc_.Row(24), Centred("Align Stationery, then press <return> to continue"));
  EXPECT_FALSE(lp.Ran());
  sc_.Key(kEnter);
  ASSERT_TRUE(AtSequenceMenu()) << sc_.Dump();
  EXPECT_EQ(lp.Job(), Paper(FixtureLines(kSupplierReport)) + "\f\r");
  // The destination is one argument, never taken for an option.
  EXPECT_EQ(lp.Args(), "-o\nraw\n-d-x lab\n");

  // Abandon at the stationery question: nothing reaches the spooler.
  lp.Forget();
  SupplierOrder("*", "Y");
  sc_.Type("P");
  sc_.Type("A");
  ASSERT_TRUE(AtSequenceMenu()) << sc_.Dump();
  EXPECT_FALSE(lp.Ran());

  // Esc while the report is output interrupts the print: the job is not
  // sent, no message, back at the sequence menu.
  SupplierOrder("*", "Y");
  sc_.Type("P");
  sc_.Type("\r\x1b");
  ASSERT_TRUE(AtSequenceMenu()) << sc_.Dump();
  EXPECT_EQ(sc_.RowTrimmed(23), "");
  EXPECT_FALSE(lp.Ran());
  LeaveAndCheck();
}

TEST_F(StockReportTest, ScreenPagesOf23LinesCutAt80) {
  const std::vector<std::string> report = FixtureLines(kSupplierReport);
  SupplierOrder("*", "Y");
  sc_.Type("S");
  // Page 1: the first 23 lines, one empty line, then the page question.
  for (int r = 0; r < 23; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(sc_.Row(r), OnScreen(report[r]));
  }
  EXPECT_EQ(sc_.Row(23), Centred("Next Page  End Report"));
  sc_.Key(kEnter);
  // Page 2: the headings again, then the rest, one empty line and the end.
  for (int r = 0; r < 7; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(sc_.Row(r), OnScreen(report[r]));
  }
  for (int r = 7; r < 7 + static_cast<int>(report.size()) - 23; ++r) {
    SCOPED_TRACE(r);
    const std::string& l = report[r + 16];
    EXPECT_EQ(sc_.Row(r), OnScreen(l));
  }
  EXPECT_EQ(sc_.Row(23), Centred("Continue"));
  EXPECT_EQ(sc_.Row(24), Centred(kEndOfReport));
  sc_.Key(kEnter);
  LeaveAndCheck();
}

// The screen shows 80 of the 132 columns; while the page question or the
// closing "Continue" waits, Tab and Shift-Tab move the page sideways (26
// columns a key, up to the last column), and the next page is shown at the
// same place.
TEST_F(StockReportTest, TabAndShiftTabMoveAScreenPageSideways) {
  const std::vector<std::string> report = FixtureLines(kSupplierReport);
  const auto shown_from = [&](int first, int col) {
    for (int r = 0; r < 23; ++r) {
      SCOPED_TRACE(r);
      std::string want = report[first + r].size() > static_cast<size_t>(col)
                             ? report[first + r].substr(col, 80)
                             : std::string();
      want.resize(80, ' ');
      EXPECT_EQ(sc_.Row(r), want);
    }
  };
  SupplierOrder("*", "Y");
  sc_.Type("S");
  ASSERT_EQ(sc_.Row(23), Centred("Next Page  End Report"));
  EXPECT_EQ(sc_.Row(24), Centred("Next Page   (Tab, Shift-Tab: move the page sideways)"));
  sc_.Key(kTab);
  shown_from(0, 26);
  sc_.Key(kTab);
  shown_from(0, 52);
  EXPECT_EQ(sc_.At(0, 73, 7), "Page No");
  EXPECT_EQ(sc_.At(7, 66, 9), "   250.00");
  sc_.Key(kTab);  // at the last column already
  shown_from(0, 52);
  sc_.Key(kBackTab);
  shown_from(0, 26);
  sc_.Key(kTab);
  EXPECT_EQ(sc_.Row(23), Centred("Next Page  End Report"));  // the bar is as it was
  // The next page at the same place: the totals can be read.
  sc_.Key(kEnter);
  EXPECT_EQ(sc_.At(1, 79, 1), "2");  // the page number, in its column 131
  EXPECT_EQ(sc_.At(14, 36, 39), "Total for Report                 321.00") << sc_.Dump();
  EXPECT_EQ(sc_.Row(24), Centred(kEndOfReport));
  sc_.Key(kBackTab);
  sc_.Key(kBackTab);
  EXPECT_EQ(sc_.Row(7), OnScreen(report[23]));
  EXPECT_EQ(sc_.Row(23), Centred("Continue"));
  sc_.Key(kEnter);
  LeaveAndCheck();
}

TEST_F(StockReportTest, EndReportAtAPageChangeStillEndsTheReport) {
  SupplierOrder("*", "Y");
  sc_.Type("S");
  ASSERT_EQ(sc_.Row(23), Centred("Next Page  End Report"));
  const std::string row7 = sc_.Row(7);
  sc_.Type("E");
  // The screen stays as it was; the report ends with its message.
  EXPECT_EQ(sc_.Row(7), row7);
  EXPECT_EQ(sc_.Row(23), Centred("Continue"));
  EXPECT_EQ(sc_.Row(24), Centred(kEndOfReport));
  sc_.Key(kEnter);
  LeaveAndCheck();
}

TEST_F(StockReportTest, EscDuringOutputAbandonsAndOtherKeysAreDropped) {
  SupplierOrder("*", "Y");
  sc_.Type("S");
  ASSERT_EQ(sc_.Row(23), Centred("Next Page  End Report"));
  // Next Page, then "B" and Esc typed ahead while the page is output: the "B"
  // is dropped (it would choose supplier order at the sequence menu), Esc
  // abandons the report without its totals or a message.
  sc_.Type("\rB\x1b");
  ASSERT_TRUE(AtSequenceMenu()) << sc_.Dump();
  EXPECT_EQ(sc_.RowTrimmed(23), "");

  // On paper: Esc before the first line leaves only the pitch in the file.
  SupplierOrder("*", "Y");
  sc_.Type("F\x1b");
  ASSERT_TRUE(AtSequenceMenu()) << sc_.Dump();
  EXPECT_EQ(PrintFile("03070000.PRN"), kPitch);
  LeaveAndCheck();
}

TEST_F(StockReportTest, NoRecordsToPrintOnEachDestination) {
  StandInSpooler lp;
  lp.Install(0);
  struct Case {
    const char* destination;
    std::string paper;  // what the file or the printer gets
  };
  const Case cases[] = {{"S", ""}, {"F", kPitch}, {"P", kPitch + "\f\r"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    CodeOrder(nullptr, "");  // an empty To code selects nothing
    sc_.Type(c.destination);
    if (std::string(c.destination) == "P") sc_.Key(kEnter);
    EXPECT_EQ(sc_.Row(23), Centred("Continue")) << sc_.Dump();
    EXPECT_EQ(sc_.Row(24), Centred("No Records to Print"));
    sc_.Key(kEnter);
    ASSERT_TRUE(AtSequenceMenu()) << sc_.Dump();
  }
  EXPECT_EQ(PrintFile("03070000.PRN"), kPitch);
  EXPECT_EQ(lp.Job(), kPitch + "\f\r");
  LeaveAndCheck();
}

// Which stock lines a selection lists (read from the print file).
TEST_F(StockReportTest, SelectionsListTheirLines) {
  struct Case {
    const char* what;
    bool by_code;
    const char *a, *b;  // From and To, or pattern and zero answer
    std::vector<std::string> codes;
  };
  const Case cases[] = {
      {"every code", true, nullptr, nullptr, {"AA100", "CD456", "XY789", "ZZ999"}},
      {"short codes compare blank-filled", true, "C", "X", {"CD456"}},
      {"from a code on", true, "XY789", nullptr, {"XY789", "ZZ999"}},
      {"a pattern", false, "S*", "Y", {"XY789", "ZZ999"}},
      {"zero quantity left out", false, "*", "N", {"AA100", "CD456", "ZZ999"}},
      {"one character wild", false, "?BC", "Y", {"AA100"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.by_code) {
      CodeOrder(c.a, c.b);
    } else {
      SupplierOrder(c.a, c.b);
    }
    sc_.Type("F");
    ASSERT_TRUE(AtSequenceMenu()) << sc_.Dump();
    char name[16];
    std::snprintf(name, sizeof name, "030700%02d.PRN", n++);
    std::vector<std::string> listed;
    for (const std::string& l : PaperLines(PrintFile(name))) {
      if (l.size() == 127 && l[0] != ' ') listed.push_back(l.substr(0, 5));
    }
    EXPECT_EQ(listed, c.codes);
  }
  LeaveAndCheck();
}

TEST_F(StockReportTest, SelectionChecks) {
  sc_.Type("A");
  sc_.Enter("ZZ");
  sc_.Enter("AA");
  EXPECT_EQ(sc_.Row(24), Centred("The FROM value is greater than the TO value")) << sc_.Dump();
  EXPECT_EQ(sc_.Cursor().row, 12);  // the To field again
  sc_.Key(kEsc);                    // back to the From field
  sc_.Key(kEsc);                    // and out of the selection
  ASSERT_TRUE(AtSequenceMenu()) << sc_.Dump();

  sc_.Type("B");
  sc_.Key(kEnter);
  sc_.Enter("Q");
  EXPECT_EQ(sc_.Row(24), Centred("Reply must be Yes or No")) << sc_.Dump();
  EXPECT_EQ(sc_.Cursor().row, 12);
  sc_.Enter("N");
  // "No" goes back to the first field, keeping the values.
  sc_.Type("N");
  EXPECT_EQ(sc_.Cursor().row, 10);
  EXPECT_EQ(sc_.At(12, 42, 1), "N");
  sc_.Key(kEsc);
  LeaveAndCheck();
}

TEST_F(StockReportTest, PrinterErrorRetryAndQuit) {
  StandInSpooler lp;
  lp.Install(1);  // refuses every job
  SupplierOrder("*", "Y");
  sc_.Type("P");
  sc_.Key(kEnter);
  EXPECT_EQ(sc_.Row(24), Centred("Printer Error: lp ended with status 1")) << sc_.Dump();
  EXPECT_EQ(sc_.Row(23), Centred("Retry  Quit"));
  // Retry once the printer takes the job: the same job, whole.
  lp.Install(0);
  sc_.Type("R");
  ASSERT_TRUE(AtSequenceMenu()) << sc_.Dump();
  EXPECT_EQ(lp.Job(), Paper(FixtureLines(kSupplierReport)) + "\f\r");

  // No spooler at all; Quit abandons the report and the module.
  lp.Remove();
  SupplierOrder("*", "Y");
  sc_.Type("P");
  sc_.Key(kEnter);
  EXPECT_EQ(sc_.Row(24), Centred("Printer Error: lp was not found on PATH")) << sc_.Dump();
  sc_.Type("Q");
  ASSERT_NE(sc_.Row(2).find("MAIN MENU"), std::string::npos) << sc_.Dump();
  EXPECT_THAT(sc_.OpenTables(), IsEmpty());
}

// Codes that sort above ZZZZZ, the To field's start value as it shows it:
// one beginning with "_", one with a code page 437 capital (É, 0x90).
class HighCodeReportTest : public StockReportTest {
 protected:
  static Fixture HighCodes() {
    Fixture f = SampleFixture();
    f.stock.push_back({"_A001", "Underscored", "", "ABC", 1, 2, 3, 0});
    f.stock.push_back(
        {"\x90"
         "C001",
         "Accented", "", "ABC", 1, 2, 4, 0});
    return f;
  }
  HighCodeReportTest() : StockReportTest(HighCodes()) {}
  std::vector<std::string> Listed(const std::string& file) {
    std::vector<std::string> listed;
    for (const std::string& l : PaperLines(PrintFile(file))) {
      if (l.size() == 127 && l[0] != ' ') listed.push_back(l.substr(0, 5));
    }
    return listed;
  }
};

// To left at its start value sets no upper limit: every stock line is
// listed; a To code typed (ZZZZZ too) is an upper limit.
TEST_F(HighCodeReportTest, ToLeftAtItsStartValueListsEveryCode) {
  const std::vector<std::string> every = {"AA100",
                                          "CD456",
                                          "XY789",
                                          "ZZ999",
                                          "_A001",
                                          "\x90"
                                          "C001"};
  CodeOrder(nullptr, nullptr);
  sc_.Type("F");
  ASSERT_TRUE(AtSequenceMenu()) << sc_.Dump();
  EXPECT_EQ(Listed("03070000.PRN"), every);
  // From a code above ZZZZZ, To at its start value: no "FROM greater" error.
  CodeOrder("_", nullptr);
  sc_.Type("F");
  ASSERT_TRUE(AtSequenceMenu()) << sc_.Dump();
  EXPECT_EQ(Listed("03070001.PRN"), std::vector<std::string>(every.begin() + 4, every.end()));
  CodeOrder(nullptr, "ZZ999");
  sc_.Type("F");
  ASSERT_TRUE(AtSequenceMenu()) << sc_.Dump();
  EXPECT_EQ(Listed("03070002.PRN"), std::vector<std::string>(every.begin(), every.begin() + 4));
  LeaveAndCheck();
}

// Where a report went: a print file is named over the sequence menu; the
// spooler's own first line of error is shown with "Printer Error"; a day
// whose every print file name is taken is said so; keys typed while the
// job is handed to the spooler are dropped.
TEST_F(StockReportTest, WhereTheReportWent) {
  SupplierOrder("*", "Y");
  sc_.Type("F");
  ASSERT_TRUE(AtSequenceMenu()) << sc_.Dump();
  EXPECT_EQ(sc_.Row(23), Centred("Report written to 03070000.PRN"));
  sc_.Key(kDown);  // the menu goes on under it
  EXPECT_EQ(sc_.AttrAt(11, 22), 0x70);
  sc_.Key(kUp);

  StandInSpooler lp;
  lp.Install(1, "echo 'lp: The printer or class does not exist.' >&2\n");
  SupplierOrder("*", "Y");
  sc_.Type("P");
  sc_.Key(kEnter);
  EXPECT_EQ(sc_.Row(23), Centred("Retry  Quit")) << sc_.Dump();
  EXPECT_EQ(sc_.Row(24), Centred("Printer Error: lp: The printer or class does not exist."));
  // Retry, with a spooler that takes the job slowly: a key typed meanwhile
  // ("B" would choose supplier order at the menu) is dropped.
  lp.Install(0, "touch '" + lp.dir() + "/taking'\nwhile [ ! -e '" + lp.dir() +
                    "/release' ]; do sleep 0.01; done\n");
  sc_.term().Push('R');
  for (int i = 0; i < 1000 && !std::filesystem::exists(lp.dir() + "/taking"); ++i) {
    struct timespec ts = {0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  ASSERT_TRUE(std::filesystem::exists(lp.dir() + "/taking"));
  sc_.term().Push('B');
  std::ofstream(lp.dir() + "/release").close();
  ASSERT_TRUE(sc_.term().WaitIdle());
  ASSERT_TRUE(AtSequenceMenu()) << sc_.Dump();
  EXPECT_EQ(sc_.AttrAt(9, 22), 0x70);  // nothing chosen
  EXPECT_EQ(lp.Job(), Paper(FixtureLines(kSupplierReport)) + "\f\r");

  // Every name of the day taken.
  for (int t = 0; t < 3600; ++t) {
    char name[16];
    std::snprintf(name, sizeof name, "0307%02d%02d.PRN", t / 60, t % 60);
    std::ofstream(sc_.data().path() + "/" + name).close();
  }
  SupplierOrder("*", "Y");
  const int bells = sc_.bells();
  sc_.Type("F");
  EXPECT_EQ(sc_.Row(23), Centred("Continue")) << sc_.Dump();
  EXPECT_EQ(sc_.Row(24),
            Centred("Every print file name of today (0307????.PRN) is taken: remove some"));
  EXPECT_EQ(sc_.bells() - bells, 1);
  sc_.Key(kEnter);
  ASSERT_TRUE(AtSequenceMenu()) << sc_.Dump();
  EXPECT_EQ(sc_.RowTrimmed(23), "");
  LeaveAndCheck();
}

// Fourteen stock lines of four report lines each (two notes lines), the
// last one's supplier missing.
Fixture LongFixture() {
  Fixture f = SampleFixture();
  f.stock.clear();
  for (int i = 0; i < 14; ++i) {
    char code[8];
    std::snprintf(code, sizeof code, "P%04d", i);
    f.stock.push_back({code, "Part", "first\r\nsecond", i == 13 ? "NOSUP" : "ABC", 1, 2, 1, 0});
  }
  // Notes that wrap: after the last blank that fits in 30 columns; a third
  // row is not printed.
  f.stock[0].info = "Hardened steel, suitable for outdoor use; replace yearly or sooner";
  return f;
}

class LongStockReportTest : public StockReportTest {
 protected:
  LongStockReportTest() : StockReportTest(LongFixture()) {}
};

TEST_F(LongStockReportTest, PagesOf66LinesContinueAStockLine) {
  CodeOrder(nullptr, nullptr);
  sc_.Type("F");
  ASSERT_TRUE(AtSequenceMenu()) << sc_.Dump();
  const std::vector<std::string> lines = PaperLines(PrintFile("03070000.PRN"));
  ASSERT_GE(lines.size(), 66u + 7 + 4);
  EXPECT_EQ(lines[8], "      Hardened steel, suitable for  ");
  EXPECT_EQ(lines[9], "      outdoor use; replace yearly   ");
  EXPECT_EQ(lines[10], "");
  // 7 headings and 13 stock lines of 4 fill 59 lines; the 14th starts on line 60.
  EXPECT_EQ(lines[58], "");
  EXPECT_EQ(lines[59].substr(0, 5), "P0013");
  // Its supplier is missing: a blank name, not the previous line's.
  EXPECT_EQ(lines[59].substr(38, 37), "NOSUP  " + std::string(30, ' '));
  for (int i = 60; i < 66; ++i) EXPECT_EQ(lines[i], "") << i;
  // Page 2 begins with its headings, then the rest of the stock line.
  EXPECT_EQ(lines[66].substr(0, 14), "Date  03/07/24");
  EXPECT_EQ(lines[67].substr(128), "   2");
  EXPECT_EQ(lines[73], "      first                         ");
  EXPECT_EQ(lines[74], "      second                        ");
  EXPECT_EQ(lines[75], "");
  EXPECT_NE(lines[77].find("Total for Report"), std::string::npos);
  LeaveAndCheck(/*check_data=*/false);  // the missing supplier is a finding of its own
}

}  // namespace
}  // namespace vm::scenarios

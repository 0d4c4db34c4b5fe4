// Dump: record order and index order, aligned text and CSV quoting, UTF-8
// output that never passes control bytes, and the failures it reports.
#include "tools/veldmark-db/dump.h"

#include <gtest/gtest.h>

#include <functional>

#include <map>

#include <algorithm>
#include <sstream>

#include "tool_fixture.h"
#include "tools/veldmark-db/dataset.h"

namespace vm::tool::testing {
namespace {
using engine::WorkArea;

// The tests dump tables of the sample data set and compare the text or CSV that comes out, the
// warnings and the returned Status. DumpTest writes the sample before each test; its Dump()
// empties out_ and warn_ and then fills them, so both hold the result of the latest dump alone,
// and CsvRecnos() reads out_ and needs a CSV dump first. Tests of odd data change the table
// beforehand, either through EditTable or by writing raw bytes back with Spill. SplitLines and
// ParseCsv take the output apart again, and ParseCsv fails the test itself on malformed CSV.
std::vector<std::string> SplitLines(const std::string& text, const std::string& eol) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(eol, at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    // After a last line without an end mark this goes past the end of the text, which ends the
    // loop. Text that does end in the mark gives no extra empty line: "a\nb\n" is two lines.
    at = end + eol.size();
  }
  return lines;
}

// A strict RFC 4180 reader: rows end in CR LF, quoted fields may hold
// commas, CR LF and doubled quotes. Fails the test on anything else.
std::vector<std::vector<std::string>> ParseCsv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '"') {
      // Starts behind the opening quote. The loop has no end condition of its own: it ends at the
      // closing quote or fails at the end of the text.
      for (++i;; ++i) {
        if (i >= text.size()) {
          ADD_FAILURE() << "unterminated quoted field";
          return rows;
        }
        if (text[i] == '"') {
          // Two quotes together stand for one in the value, so "a""b" reads as a"b. The extra step
          // skips the second one.
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field += '"';
            ++i;
          } else {
            // The break skips the loop's own ++i, so the closing quote is stepped over here.
            ++i;
            break;
          }
        } else {
          field += text[i];
        }
      }
    } else {
      while (i < text.size() && text[i] != ',' && text[i] != '\r') {
        if (text[i] == '"' || text[i] == '\n') ADD_FAILURE() << "bare quote or LF at " << i;
        field += text[i++];
      }
    }
    // Reached by quoted and bare fields alike, also when the field is empty, so ",," keeps its
    // empty columns.
    row.push_back(field);
    field.clear();
    if (i < text.size() && text[i] == ',') {
      // After a comma another field must follow. In "a,\r\n" the next round reads an empty field
      // up to the CR, and the row becomes "a" and "".
      ++i;
    } else if (text.compare(i, 2, "\r\n") == 0) {
      i += 2;
      rows.push_back(row);
      row.clear();
    } else {
      ADD_FAILURE() << "row does not end in CR LF at " << i;
      return rows;
    }
  }
  // A text that ends right after a comma leaves the loop with its row unfinished, and is caught
  // here.
  EXPECT_TRUE(row.empty()) << "last row without CR LF";
  return rows;
}

class DumpTest : public MemDirTest {
 protected:
  void SetUp() override { ASSERT_TRUE(WriteSample(*env_, dir_).ok()); }

  engine::Status Dump(const std::string& table, DumpOptions o) {
    out_.str("");
    warn_.str("");
    return DumpTable(*env_, Path(table), o, out_, warn_);
  }
  // The first CSV column of every record row (after the header): record numbers.
  std::vector<int> CsvRecnos() {
    std::vector<int> recnos;
    auto rows = ParseCsv(out_.str());
    // Starts at 1 to skip the header row, whose first column is the word RECNO and not a number.
    for (size_t r = 1; r < rows.size(); ++r) recnos.push_back(std::stoi(rows[r].at(0)));
    return recnos;
  }

  std::ostringstream out_, warn_;
};

TEST_F(DumpTest, TextInRecordOrderWithMemoLinesAndDeletionMarks) {
  ASSERT_TRUE(Dump("STOCK.DBF", {}).ok());
  std::vector<std::string> lines = SplitLines(out_.str(), "\n");
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(
      lines[0],
      "RECNO DEL CODE  DESC                           REF      PRICEP   PRICES  QTYIS  QTYOO");
  EXPECT_EQ(
      lines[1],
      "    1     AN001 M6 hex bolts, zinc, box of 100 ANVIL      3.20     5.95     60      0");
  // The memo follows its record on lines of its own. The second line has no label but is indented
  // by 16, the 10 spaces and "INFO: " of the first, so that the text lines up.
  EXPECT_EQ(lines[2], "          INFO: Sold by the box.");
  EXPECT_EQ(lines[3], "                Zinc plated, grade 8.8.");
  // The marked stock line, and notes converted to UTF-8.
  EXPECT_NE(out_.str().find("\n   39   * NO005 Fax rolls 210mm, 6 pack"), std::string::npos);
  // The note holds ü as the one byte 0x81 of code page 437, which is C3 BC in UTF-8.
  EXPECT_NE(out_.str().find("INFO: Made by K\xC3\xBChne & S\xC3\xB6hne, Bremen."),
            std::string::npos);
  // The literal is split because a hex escape takes in all the hex digits after it: without the
  // split, the 8 of the price would become part of \xA3.
  EXPECT_NE(out_.str().find("Box price \xC2\xA3"
                            "8.50 to trade."),
            std::string::npos);
  EXPECT_EQ(warn_.str(), "");
}

TEST_F(DumpTest, IndexOrderFollowsTheKeysAndTheNameIsFoundInAnyCase) {
  // STOCK3 orders by supplier, then code: that order, computed from the records.
  std::vector<std::pair<std::string, int>> keyed;
  engine::Database db(*env_, dir_);
  ASSERT_TRUE(db.Use("STOCK").ok());
  for (uint32_t r = 1; r <= 40; ++r) {
    ASSERT_TRUE(db.current().Goto(r).ok());
    std::string ref = db.current().Get("REF")->text(), code = db.current().Get("CODE")->text();
    // The key pads REF to six characters. Without that, the code would follow a short supplier
    // straight away and be compared with the letters of a longer one.
    ref.resize(6, ' ');
    keyed.push_back({ref + code, static_cast<int>(r)});
  }
  ASSERT_TRUE(db.CloseAll().ok());
  // Pairs sort by key and then by record number, so equal keys would stay in record order.
  std::sort(keyed.begin(), keyed.end());
  std::vector<int> expected;
  for (const auto& k : keyed) expected.push_back(k.second);

  for (const char* name : {"STOCK3", "stock3.ntx", "Stock3.NTX"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(Dump("stock.dbf", {name, true}).ok());
    EXPECT_EQ(CsvRecnos(), expected);
  }
  // Record order, for contrast.
  ASSERT_TRUE(Dump("STOCK", {"", true}).ok());
  // With an empty order name the records must come as 1 to 40.
  std::vector<int> in_order(40);
  for (int i = 0; i < 40; ++i) in_order[i] = i + 1;
  EXPECT_EQ(CsvRecnos(), in_order);
}

// Without a usable index file the order comes from the key expression: the
// same order a current STOCK3 gives, and not a byte written.
TEST_F(DumpTest, IndexOrderWithoutAUsableIndexFileComesFromTheKey) {
  // The order to expect is taken from a dump with the good index. The spoiled copies below hold
  // the same records, so each must give the same list.
  ASSERT_TRUE(Dump("STOCK.DBF", {"STOCK3", true}).ok());
  const std::vector<int> expected = CsvRecnos();
  ASSERT_EQ(expected.size(), 40u);
  struct Case {
    const char* name;
    std::function<void(engine::Env&, const std::string&)> spoil;
    const char* warning;
  };
  const Case cases[] = {
      {"missing",
       [](engine::Env& env, const std::string& dir) {
         ASSERT_TRUE(env.Remove(engine::JoinPath(dir, "STOCK3.NTX")).ok());
       },
       "warning: STOCK3.NTX is missing: the order is worked out from its key expression"},
      {"stale (the table's mtime moved, as after cp -r)",
       [](engine::Env& env, const std::string& dir) {
         const std::string path = engine::JoinPath(dir, "STOCK.DBF");
         // The same bytes are written back, so the records and keys do not change, but the index
         // no longer counts as matching the table.
         Spill(env, path, Slurp(env, path));
       },
       "warning: STOCK3.NTX does not match STOCK.DBF as it is now (stale index): the order"},
      {"another index's file in its place",
       [](engine::Env& env, const std::string& dir) {
         // STOCK1 is a sound index file of the same table, so the mix-up shows in the key
         // expression it holds and not in damage to the file.
         Spill(env, engine::JoinPath(dir, "STOCK3.NTX"),
               Slurp(env, engine::JoinPath(dir, "STOCK1.NTX")));
       },
       "warning: STOCK3.NTX holds another key than LEFT(REF+SPACE(6),6)+LEFT(CODE+SPACE(5),5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<engine::Env> env = engine::NewMemEnv();
    ASSERT_TRUE(WriteSample(*env, dir_).ok());
    c.spoil(*env, dir_);
    auto names = env->ListDir(dir_);
    ASSERT_TRUE(names.ok());
    std::map<std::string, std::string> before;
    // Taken after the index is spoiled and before the dump, so that just the dump's own changes
    // could show.
    for (const std::string& n : *names) before[n] = Slurp(*env, engine::JoinPath(dir_, n));
    out_.str("");
    warn_.str("");
    // Called directly, since Dump() works on the fixture's env_ and not on this case's copy.
    ASSERT_TRUE(DumpTable(*env, Path("STOCK.DBF"), {"STOCK3", true}, out_, warn_).ok());
    EXPECT_EQ(CsvRecnos(), expected);
    EXPECT_NE(warn_.str().find(c.warning), std::string::npos) << warn_.str();
    std::map<std::string, std::string> after;
    auto names_after = env->ListDir(dir_);
    ASSERT_TRUE(names_after.ok());
    for (const std::string& n : *names_after) after[n] = Slurp(*env, engine::JoinPath(dir_, n));
    // The maps hold names and contents, so a rebuilt, added or removed file would be noticed as
    // well as a changed one.
    EXPECT_TRUE(after == before) << "the dump changed the folder";
  }
}

TEST_F(DumpTest, AnEmptyNumberStoredAsAsterisksShowsEmpty) {
  const std::string path = Path("STOCK.DBF");
  std::string bytes = Slurp(*env_, path);
  // QTYOO, the last field of record 1, as other writers store an empty number.
  const uint16_t hlen = static_cast<uint8_t>(bytes[8]) | static_cast<uint8_t>(bytes[9]) << 8;
  // The DBF header keeps its own length in bytes 8 and 9 and the record length in bytes 10 and 11,
  // low byte first. The casts keep a byte above 0x7F from turning negative where char is signed.
  const uint16_t rlen = static_cast<uint8_t>(bytes[10]) | static_cast<uint8_t>(bytes[11]) << 8;
  // Record 1 starts at hlen and ends at hlen + rlen, so its last six bytes are QTYOO. Six for six
  // keeps all other offsets as they were.
  bytes.replace(hlen + rlen - 6, 6, "******");
  Spill(*env_, path, bytes);
  ASSERT_TRUE(Dump("STOCK.DBF", {"", true}).ok());
  auto rows = ParseCsv(out_.str());
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[1].back(), "");
  ASSERT_TRUE(Dump("STOCK.DBF", {"", false}).ok());
  // Looks for two asterisks, because a single one is the mark of a deleted record.
  EXPECT_EQ(out_.str().find("**"), std::string::npos) << out_.str();
}

TEST_F(DumpTest, TextInIndexOrder) {
  ASSERT_TRUE(Dump("ORHEAD.DBF", {"ORHEAD2", false}).ok());
  std::vector<std::string> lines = SplitLines(out_.str(), "\n");
  // The header and one line for each of the 11 orders; this table has no memo lines.
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[0], "RECNO DEL ORDNO    ORDSUP ORDDATE    ORDSTATUS UNITSORD UNITSDEL");
  EXPECT_EQ(lines[1], "    1     PO1001   ANVIL  2026-10-05 T               50       50");
  // Record 11 comes before record 2 because the index puts both ANVIL orders ahead of BRK.
  EXPECT_EQ(lines[2], "   11     PO1011   ANVIL  2026-12-15 F               16        0");
  EXPECT_EQ(lines[3], "    2     PO1002   BRK    2026-10-12 F               15       10");
}

TEST_F(DumpTest, CsvQuotesCommasQuotesAndMemoLineBreaks) {
  EditTable(*env_, dir_, "STOCK", [](WorkArea& a) {
    // The sample has 40 stock lines, so this becomes record 41. QTYIS and QTYOO are not set below
    // and must come out as empty columns, not as 0.
    ASSERT_TRUE(a.AppendBlank().ok());
    ASSERT_TRUE(a.ReplaceMany({{"CODE", engine::Value("QQ001")},
                               {"DESC", engine::Value("Say \"hi\", caf\x82")},
                               {"INFO", engine::Value("line one, with comma\r\nline \"two\"")},
                               {"REF", engine::Value("QUILL")},
                               {"PRICEP", engine::Value(1)},
                               {"PRICES", engine::Value(2)}})
                    .ok());
    ASSERT_TRUE(a.Delete().ok());
  });
  ASSERT_TRUE(Dump("STOCK.DBF", {"", true}).ok());
  auto rows = ParseCsv(out_.str());
  ASSERT_EQ(rows.size(), 42u);
  // RECNO and DELETED, then the eight fields of STOCK, the memo among them.
  for (const auto& row : rows) EXPECT_EQ(row.size(), 10u);
  EXPECT_EQ(rows[41], (std::vector<std::string>{"41", "*", "QQ001", "Say \"hi\", caf\xC3\xA9",
                                                "line one, with comma\r\nline \"two\"", "QUILL",
                                                "1.00", "2.00", "", ""}));
  std::string csv = out_.str();
  EXPECT_EQ(csv.substr(0, csv.find("\r\n")),
            "RECNO,DELETED,CODE,DESC,INFO,REF,PRICEP,PRICES,QTYIS,QTYOO");
  // The raw bytes are compared as well, since ParseCsv would also accept quotes around values that
  // don't need them.
  EXPECT_NE(csv.find("\r\n41,*,QQ001,\"Say \"\"hi\"\", caf\xC3\xA9\",\"line one, with comma\r\n"
                     "line \"\"two\"\"\",QUILL,1.00,2.00,,\r\n"),
            std::string::npos)
      << csv.substr(csv.size() - 200);
  // Unquoted values stay as they are; every row ends in CR LF.
  EXPECT_NE(csv.find("\r\n2,,AN002,\"Wall plugs, brown, box of 200\",,ANVIL,1.10,2.49,95,0\r\n"),
            std::string::npos);
  EXPECT_EQ(csv.substr(csv.size() - 2), "\r\n");
}

TEST(CsvFieldTest, QuotesOnlyWhatNeedsIt) {
  struct Quoting {
    std::string in, out;
  };
  // Spaces at the ends need no quotes, but a comma, a quote or a line break does, even a lone LF.
  const Quoting kQuotings[] = {
      {"plain", "plain"},
      {"", ""},
      {"  padded ", "  padded "},
      {"a,b", "\"a,b\""},
      {"say \"x\"", "\"say \"\"x\"\"\""},
      {"two\r\nlines", "\"two\r\nlines\""},
      {"lf\nonly", "\"lf\nonly\""},
  };
  for (const Quoting& q : kQuotings) {
    SCOPED_TRACE(q.in);
    EXPECT_EQ(CsvField(q.in), q.out);
  }
}

TEST_F(DumpTest, ControlBytesNeverReachTheTerminal) {
  EditTable(*env_, dir_, "SUPP", [](WorkArea& a) {
    SeekKey(a, "NORTH");
    // ESC ]0; up to the BEL is the sequence with which a terminal sets its window title.
    ASSERT_TRUE(a.Replace("SNAME", engine::Value("North\x1B]0;owned\x07")).ok());
  });
  for (bool csv : {false, true}) {
    SCOPED_TRACE(csv);
    ASSERT_TRUE(Dump("SUPP.DBF", {"", csv}).ok());
    EXPECT_EQ(out_.str().find('\x1B'), std::string::npos);
    EXPECT_EQ(out_.str().find('\x07'), std::string::npos);
    // The two bytes come out as the signs code page 437 draws for them, a left arrow for 1B and a
    // bullet for 07. The harmless text between them stays as it is.
    EXPECT_NE(out_.str().find("North\xE2\x86\x90]0;owned\xE2\x80\xA2"), std::string::npos);
  }
}

TEST_F(DumpTest, WarnsOfAStaleIndex) {
  EditTable(
      *env_, dir_, "STOCK",
      [](WorkArea& a) {
        ASSERT_TRUE(a.Goto(2).ok());
        ASSERT_TRUE(a.Replace("DESC", engine::Value("Changed")).ok());
      },
      /*with_indexes=*/false);
  // A stale index is a warning and no failure: the Status is still ok.
  ASSERT_TRUE(Dump("STOCK.DBF", {"STOCK1", false}).ok());
  EXPECT_NE(warn_.str().find("warning: STOCK1.NTX does not match STOCK.DBF"), std::string::npos)
      << warn_.str();
}

TEST_F(DumpTest, ReportsWhatItCannotDo) {
  struct Failure {
    const char* table;
    const char* order;
    engine::Status::Code code;
    const char* message;
  };
  // An index of another table is an invalid argument, while one that does not exist is not found.
  // A name with a path in it is refused as a name.
  const Failure kFailures[] = {
      {"STOCK.DBF", "SUPP1", engine::Status::Code::kInvalidArgument,
       "index SUPP1.NTX does not belong to table STOCK.DBF"},
      {"STOCK.DBF", "STOCK9", engine::Status::Code::kNotFound, "STOCK9.NTX"},
      {"NOSUCH.DBF", "", engine::Status::Code::kNotFound, "NOSUCH.DBF"},
      {"STOCK.TXT", "", engine::Status::Code::kInvalidArgument, "not a .DBF table"},
      {"STOCK.DBF", "../x", engine::Status::Code::kInvalidArgument, "not an index file name"},
  };
  for (const Failure& f : kFailures) {
    SCOPED_TRACE(std::string(f.table) + " " + f.order);
    engine::Status s = Dump(f.table, {f.order, false});
    EXPECT_EQ(s.code(), f.code) << s.ToString();
    EXPECT_NE(s.message().find(f.message), std::string::npos) << s.message();
  }
}

TEST_F(DumpTest, AnUnreadableMemoFailsAfterEveryRecordIsShown) {
  // Point record 1's memo past the end of the memo file.
  engine::DbfOpenOptions o;
  o.writable = false;
  o.exclusive = false;
  auto t = engine::DbfFile::Open(*env_, dir_, "STOCK", o);
  ASSERT_TRUE(t.ok());
  // The file position of record 1's INFO: the header comes first, and record 1 follows it
  // directly.
  uint64_t at = (*t)->header_length() + (*t)->field_offset((*t)->FieldIndex("INFO"));
  // Lets go of the open table before its bytes are replaced underneath it.
  t->reset();
  std::string bytes = Slurp(*env_, Path("STOCK.DBF"));
  // The memo field is a block number of ten characters, set to the right, so 9999 gets six spaces
  // before it and the record keeps its length.
  bytes.replace(at, 10, "      9999");
  Spill(*env_, Path("STOCK.DBF"), bytes);

  engine::Status s = Dump("STOCK.DBF", {});
  // The bad memo gives a warning at its record and the failing Status at the end, with the number
  // of memos that could not be read.
  EXPECT_EQ(s.code(), engine::Status::Code::kCorruption);
  EXPECT_NE(s.message().find("1 memo values"), std::string::npos) << s.message();
  EXPECT_NE(warn_.str().find("warning: record 1, INFO:"), std::string::npos) << warn_.str();
  // Record 40 is the last one, so its line shows that the dump went on after the failure at record
  // 1.
  EXPECT_NE(out_.str().find("\n   40     PX004"), std::string::npos);
}

}  // namespace
}  // namespace vm::tool::testing

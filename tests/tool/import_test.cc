// Import: the errors each bad row gives (and that nothing changes then), CSV
// as spreadsheets write it, --update and --dry-run, the round trip with
// dump --csv, a sheet saved by LibreOffice Calc, and the fault loop.
#include "tools/veldmark-db/import.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/common/fault_loop.h"
#include "tool_fixture.h"
#include "tools/veldmark-db/commands.h"
#include "tools/veldmark-db/dataset.h"
#include "tools/veldmark-db/dump.h"

namespace vm::tool::testing {
namespace {

// Collects the dump as one string so that two tables can be compared by comparing texts. A failed
// dump is recorded as a test failure but does not stop the caller, which gets whatever was written
// so far; the warnings are gathered and not looked at.
std::string DumpCsv(engine::Env& env, const std::string& path) {
  std::ostringstream out, warn;
  DumpOptions o;
  o.csv = true;
  engine::Status s = DumpTable(env, path, o, out, warn);
  EXPECT_TRUE(s.ok()) << s.ToString();
  return out.str();
}

// A field of one record, as stored (trailing blanks dropped).
std::string Stored(engine::Env& env, const std::string& dir, const std::string& table,
                   uint32_t recno, const std::string& field) {
  // Opens the table afresh on each call, so the value comes from the files as they stand after the
  // import and not from a handle kept from before it.
  auto t = engine::DbfFile::Open(env, dir, table, {false, false});
  EXPECT_TRUE(t.ok()) << t.status().ToString();
  // EXPECT_TRUE lets the function go on, so this return is what keeps the lines below from using a
  // table that did not open.
  if (!t.ok()) return "";
  std::string rec;
  EXPECT_TRUE((*t)->ReadRecord(recno, &rec).ok());
  // DELETED is no field of the table: the mark is the first byte of the record, "*" when marked.
  // It is returned as it stands, without trimming.
  if (field == "DELETED") return rec.substr(0, 1);
  // The index is used below without a check, so the caller must name a field the table has.
  const int i = (*t)->FieldIndex(field);
  auto v = (*t)->GetField(rec, i);
  // Notes are asked for through GetField, since the record's own bytes do not hold their text. A
  // failed read gives "?", which then shows up as a mismatch in the caller's comparison.
  if ((*t)->fields()[i].type == engine::FieldType::kMemo) return v.ok() ? v->text() : "?";
  // Only trailing blanks go. Numbers are stored right-aligned, so their leading blanks stay and
  // belong in the expected value: 12.5 in SALES comes back as "   12.50".
  return std::string(engine::TrimRight(rec.substr((*t)->field_offset(i), (*t)->fields()[i].width)));
}

// GoogleTest builds a new fixture for each test, so each one starts from the unchanged sample
// data, and the record numbers written into the tests can rely on it.
class ImportTest : public MemDirTest {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs on a half-written
  // sample.
  void SetUp() override { ASSERT_TRUE(WriteSample(*env_, dir_).ok()); }

  // Writes the text to in.csv, replacing that of the call before, and imports it into one table.
  // The fixed name is why the expected messages begin with "in.csv".
  ImportResult Import(const std::string& table, const std::string& csv,
                      const ImportOptions& options = {}) {
    Spill(*env_, "in.csv", csv);
    ImportResult r;
    // The tool:: is needed because this method's own name hides the function. The status must be
    // OK even when rows are bad: those are reported in the result's errors, so tests of bad rows
    // use this helper too.
    engine::Status s = tool::Import(*env_, dir_, {{table, "in.csv"}}, options, &r);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return r;
  }
};

// Each case holds one fault and expects one error. As a refused import writes nothing, all the
// cases can run in turn on the same folder without restoring it.
TEST_F(ImportTest, EachBadRowIsNamedWithItsColumnValueAndWhatWasExpectedAndNothingChanges) {
  struct Case {
    const char* table;
    const char* csv;
    const char* error;  // the one error expected
    // Set for the cases whose key is already on file, such as ANVIL and AN003. Without it the row
    // would be refused for its key, and the rule under test would not be the one error.
    bool update = false;
  };
  const char* kSupp = "REF,SNAME,SUPADD1,TYPE,SALES\n";
  const char* kStock = "CODE,DESC,REF,PRICEP,PRICES,QTYIS,QTYOO,INFO\n";
  // Strings, not pointers, so that + can join a header to its rows below.
  const std::string s(kSupp), k(kStock);
  // Owns the texts, because Case keeps bare pointers into them; the vector must outlive the cases
  // and not change. The cases pick their text by position, so a text put in the middle shifts
  // every index after it.
  const std::vector<std::string> csvs = {
      s + "NEW1,,1 High St,Hardware,0\n",
      s + "NEW1,Nu Ltd,1 High St,Hardwear,0\n",
      s + "TOOLONG,Nu Ltd,1 High St,Software,0\n",
      s + "anvil,Nu Ltd,1 High St,Software,0\n",
      s + "NEW1,Nu Ltd,1 High St,Software,0\nNEW1,Nu2,2 High St,Software,0\n",
      s + "NEW1,Nu Ltd,1 High St,Software,-5.00\n",
      s + "NEW1,Nu Ltd,1 High St,Software,123456.00\n",
      s + "NEW1,Nu Ltd,1 High St,Software,1.234\n",
      s + "NEW1,Nu \xE2\x82\xAC Ltd,1 High St,Software,0\n",
      "REF,SUPADD1,TYPE\nNEW1,1 High St,Software\n",
      "REF,SNAME,SUPADD1,TYPE,COLOUR\nNEW1,Nu,1 High St,Software,red\n",
      "REF,DELETED\nANVIL,*\n",
      s + "NEW1,\"Nu Ltd,1 High St,Software,0\n",
      "REF,SNAME,SUPADD1,TYPE,DELETED\nNEW1,Nu,1 High St,Software,x\n",
      s + "NEW1,Nu,1 High St,Software,0,extra\n",
      k + "AB12,Widget,ANVIL,1,2,0,0,\n",
      k + "ZZ001,Widget,NOSUCH,1,2,0,0,\n",
      k + "ZZ001,Widget,OLDCO,1,2,0,0,\n",
      k + "ZZ001,Widget,ANVIL,-1,2,0,0,\n",
      k + "ZZ001,Widget,ANVIL,1,2,1.5,0,\n",
      k + "ZZ001,Widget,ANVIL,1,2,0,5,\n",
      k + "ZZ001,Widget,ANVIL,1,2,0,0,\"go \xE2\x86\x92 there\"\n",
      k + "ZZ001,\"two\nlines\",ANVIL,1,2,0,0,\n",
      k + "ZZ001,Wid\xFFget,ANVIL,1,2,0,0,\n",
      "CODE,DELETED\nAN003,*\n",
      "CODE,QTYOO\nAN003,3\n",
  };
  // Each expected text is searched for inside the message, so it may leave out the beginning or
  // the end. Rows count the header as row 1, so the first data row is row 2; a repeated key is
  // blamed on the later row, as NEW1 on row 3. The open quantity comes from the order lines: a new
  // ZZ001 has none, so 5 is refused and 0 expected, while AN003 has 10 open, so 3 is refused.
  const Case kCases[] = {
      {"SUPP", csvs[0].c_str(), "in.csv row 2, SNAME: \"\": expected the supplier's name"},
      {"SUPP", csvs[1].c_str(),
       "row 2, TYPE: \"Hardwear\": expected a supplier type: Hardware, Software or Miscellaneous"},
      {"SUPP", csvs[2].c_str(), "row 2, REF: \"TOOLONG\": expected at most 6 characters"},
      {"SUPP", csvs[3].c_str(),
       "row 2, REF: \"anvil\": expected a reference not yet on file (record 1 has it; --update "
       "rewrites it)"},
      {"SUPP", csvs[4].c_str(),
       "row 3, REF: \"NEW1\": expected a key not given before in this file (row 2 has it)"},
      {"SUPP", csvs[5].c_str(),
       "row 2, SALES: \"-5.00\": expected a number from 0 to 99999.99 with at most 2 decimals"},
      {"SUPP", csvs[6].c_str(), "row 2, SALES: \"123456.00\": expected a number from 0 to"},
      {"SUPP", csvs[7].c_str(), "row 2, SALES: \"1.234\": expected a number from 0 to"},
      {"SUPP", csvs[8].c_str(),
       "row 2, SNAME: \"Nu \xE2\x82\xAC Ltd\": expected text of one line in code page 437, not "
       "the character \xE2\x82\xAC (U+20AC), which code page 437 cannot hold"},
      {"SUPP", csvs[9].c_str(),
       "in.csv row 1: expected a column SNAME, which every new record of SUPP needs"},
      {"SUPP", csvs[10].c_str(),
       "row 1, column 5: \"COLOUR\": expected a field of SUPP (REF, SNAME, SUPADD1, SUPADD2, "
       "SUPADD3, SUPADD4, TYPE, SALES), RECNO or DELETED"},
      {"SUPP", csvs[11].c_str(),
       "row 2, DELETED: \"*\": expected no mark: an order names this "
       "supplier",
       true},
      {"SUPP", csvs[12].c_str(), "row 2: expected a closing quote"},
      {"SUPP", csvs[13].c_str(),
       "row 2, DELETED: \"x\": expected * (marked for deletion) or nothing"},
      {"SUPP", csvs[14].c_str(),
       "row 2, column 6: \"extra\": expected at most 5 values, as the header names"},
      {"STOCK", csvs[15].c_str(),
       "row 2, CODE: \"AB12\": expected a stock code of exactly 5 characters"},
      {"STOCK", csvs[16].c_str(),
       "row 2, REF: \"NOSUCH\": expected the reference of a supplier on file or in this import"},
      {"STOCK", csvs[17].c_str(),
       "row 2, REF: \"OLDCO\": expected a supplier not marked for "
       "deletion"},
      {"STOCK", csvs[18].c_str(), "row 2, PRICEP: \"-1\": expected a number from 0 to 99999.99"},
      {"STOCK", csvs[19].c_str(),
       "row 2, QTYIS: \"1.5\": expected a whole number from 0 to 999999"},
      {"STOCK", csvs[20].c_str(),
       "row 2, QTYOO: \"5\": expected 0 (the quantity the order lines of ZZ001 leave open)"},
      {"STOCK", csvs[21].c_str(), "row 2, INFO: \"go \xE2\x86\x92 there\": expected notes without"},
      {"STOCK", csvs[22].c_str(),
       "row 2, DESC: \"two\\nlines\": expected text of one line in code page 437, not a line "
       "break"},
      {"STOCK", csvs[23].c_str(),
       "row 2, DESC: \"Wid\xFFget\": expected text of one line in code "
       "page 437, not bytes that are not UTF-8"},
      {"STOCK", csvs[24].c_str(),
       "row 2, DELETED: \"*\": expected no mark: order lines name "
       "stock line AN003",
       true},
      {"STOCK", csvs[25].c_str(),
       "row 2, QTYOO: \"3\": expected 10 (the quantity the order lines of AN003 leave open)", true},
  };
  // Taken once, before the loop. Each case is compared with this same image, so a byte changed by
  // a refused import is caught at the case that changed it.
  const vm::testing::Files before = vm::testing::ReadFolder(*env_, dir_);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.csv);
    ImportOptions o;
    o.update = c.update;
    ImportResult r = Import(c.table, c.csv, o);
    // Must be fatal, since the next line reads errors[0]. The exact count also shows that one
    // fault is not reported a second time by another rule.
    ASSERT_EQ(r.errors.size(), 1u) << ::testing::PrintToString(r.errors);
    EXPECT_NE(r.errors[0].find(c.error), std::string::npos) << r.errors[0];
    EXPECT_FALSE(r.written);
    EXPECT_EQ(vm::testing::ReadFolder(*env_, dir_).bytes, before.bytes);
  }

  // Past the limit, the rest are counted.
  std::string many = s;
  // The keys N0 to N59 differ, so each row has just one fault, the empty SNAME. That makes 60
  // errors: 50 are listed and 10 only counted, and the list starts from the first data row, row 2.
  for (int i = 0; i < 60; ++i) many += "N" + std::to_string(i) + ",,1 High St,Software,0\n";
  ImportResult r = Import("SUPP", many);
  EXPECT_EQ(r.errors.size(), 50u);
  EXPECT_EQ(r.more_errors, 10u);
  EXPECT_NE(r.errors.front().find("row 2,"), std::string::npos) << r.errors.front();
}

// The supplier sheet brings together a byte order mark, semicolons, a decimal comma, headers in
// mixed case and another order, doubled quotes and CR LF. The stock texts differ in line ends and
// in how the price is written, and must give the same stored record.
TEST_F(ImportTest, ReadsCsvAsSpreadsheetsWriteIt) {
  struct Case {
    const char* name;
    std::string csv;
    ImportOptions options;
  };
  // One new supplier and one stock line in each: the same stored values.
  const std::string supp =
      "\xEF\xBB\xBFtype;Ref;SNAME;SUPADD1;sales\r\n"
      "Software;new1;\"Nu; \"\"Quoted\"\" Ltd\";1 High St;12,5\r\n";
  // The key is in lower case and must be stored as ZZ001. PRICEP and QTYIS are not named, so the
  // new record must hold zeros there.
  const std::string stock_lf =
      "INFO,PRICES,DESC,REF,CODE\n"
      "\"First line\nsecond, with comma\",2.00,Widget,NEW1,zz001\n";
  // The line break inside the quotes is CR LF here and LF above; both must be stored as CR LF. The
  // price is 2 and not 2.00, and the last row ends with the file.
  const std::string stock_crlf =
      "INFO,PRICES,DESC,REF,CODE\r\n"
      "\"First line\r\nsecond, with comma\",2,Widget,NEW1,zz001";
  const Case kCases[] = {
      {"LF, comma, memo with a line break", stock_lf, {}},
      {"CR LF, no line break at the end", stock_crlf, {}},
  };
  // Must come before the stock rows, which name NEW1 as their supplier and would be refused
  // without it. The new supplier lands in record 13, after the sample's own.
  ASSERT_TRUE(Import("SUPP", supp).ok());
  EXPECT_EQ(Stored(*env_, dir_, "SUPP", 13, "REF"), "NEW1");
  EXPECT_EQ(Stored(*env_, dir_, "SUPP", 13, "SNAME"), "Nu; \"Quoted\" Ltd");
  EXPECT_EQ(Stored(*env_, dir_, "SUPP", 13, "SALES"), "   12.50");
  EXPECT_EQ(Stored(*env_, dir_, "SUPP", 13, "SUPADD2"), "");
  // Holds the bytes of STOCK.DBF alone, taken after the supplier went in and before any stock row.
  // Putting them back at the end of each round keeps the next case from being refused because
  // ZZ001 is already on file.
  const std::string folder = vm::testing::ReadFolder(*env_, dir_).bytes.at("STOCK.DBF");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ImportResult r = Import("STOCK", c.csv, c.options);
    ASSERT_TRUE(r.ok()) << ::testing::PrintToString(r.errors);
    // The sample has 40 stock records, so the added line is record 41.
    EXPECT_EQ(Stored(*env_, dir_, "STOCK", 41, "CODE"), "ZZ001");
    EXPECT_EQ(Stored(*env_, dir_, "STOCK", 41, "INFO"), "First line\r\nsecond, with comma");
    EXPECT_EQ(Stored(*env_, dir_, "STOCK", 41, "PRICES"), "    2.00");
    EXPECT_EQ(Stored(*env_, dir_, "STOCK", 41, "PRICEP"), "    0.00");
    EXPECT_EQ(Stored(*env_, dir_, "STOCK", 41, "QTYIS"), "     0");
    EXPECT_TRUE(check::CheckDirectory(*env_, dir_).empty())
        << ::testing::PrintToString(check::CheckDirectory(*env_, dir_));
    // Mark it and import again: --update rewrites only what the file names.
    ImportOptions update;
    update.update = true;
    // Semicolons separate the values here, so 3,25 is one price with a decimal comma. INFO is not
    // named in the header, so the notes must survive the update.
    ASSERT_TRUE(Import("STOCK", "code;prices;deleted\nZZ001;3,25;*\n", update).ok());
    EXPECT_EQ(Stored(*env_, dir_, "STOCK", 41, "PRICES"), "    3.25");
    EXPECT_EQ(Stored(*env_, dir_, "STOCK", 41, "DELETED"), "*");
    EXPECT_EQ(Stored(*env_, dir_, "STOCK", 41, "INFO"), "First line\r\nsecond, with comma");
    // Back to the table without the line, for the next case.
    Spill(*env_, Path("STOCK.DBF"), folder);
  }
}

TEST_F(ImportTest, TextMustFitTheTablesCodePage) {
  // SUPP marked as code page 850: the peseta sign of code page 437 has no place there.
  std::string supp = Slurp(*env_, Path("SUPP.DBF"));
  // Byte 29 of a DBF header is the code page mark. Only the mark changes; the records keep their
  // bytes.
  supp[29] = '\x02';
  Spill(*env_, Path("SUPP.DBF"), supp);
  const std::string csv =
      "REF,SNAME,SUPADD1,TYPE\nNEW1,Caf\xC3\xA9 \xE2\x82\xA7,Main St,Software\n";
  // Code page 437 has both the accented letter and the peseta sign, so the text passes the general
  // check for code page 437, and only the table's own code page refuses it.
  ImportResult r = Import("SUPP", csv);
  ASSERT_EQ(r.errors.size(), 1u) << ::testing::PrintToString(r.errors);
  EXPECT_EQ(r.errors[0],
            "in.csv row 2, SNAME: \"Caf\xC3\xA9 \xE2\x82\xA7\": expected text that the table's "
            "code page (CP850) can hold");
  // The same key can be used again because the refused import added no record.
  r = Import("SUPP", "REF,SNAME,SUPADD1,TYPE\nNEW1,Caf\xC3\xA9,Main St,Software\n");
  ASSERT_TRUE(r.ok()) << ::testing::PrintToString(r.errors);
  const std::string after = Slurp(*env_, Path("SUPP.DBF"));
  EXPECT_NE(after.find("Caf\x82"), std::string::npos);  // e-acute, 0x82 in code page 850 too
}

TEST_F(ImportTest, UpdateKeepsTheFieldsNotNamedByteForByteAndDryRunWritesNothing) {
  // Serves twice: the dry run must leave the file equal to it, and the real update is later
  // compared with it record by record.
  const std::string before = Slurp(*env_, Path("STOCK.DBF"));
  ImportOptions dry;
  dry.dry_run = true;
  // Both options are needed: without update, AN002 and AN004 would be refused as already on file
  // and there would be no changes to preview.
  dry.update = true;
  const std::string csv = "CODE,DESC,PRICEP\nAN002,Wall plugs (brown),1.10\nAN004,New,2.60\n";
  ImportResult r = Import("STOCK", csv, dry);
  ASSERT_TRUE(r.ok()) << ::testing::PrintToString(r.errors);
  ASSERT_EQ(r.tables.size(), 1u);
  EXPECT_EQ(r.tables[0].changed, 2u);
  EXPECT_EQ(r.tables[0].unchanged, 0u);
  ASSERT_EQ(r.tables[0].preview.size(), 2u);
  // The whole line is compared, so it also shows that only differing fields are listed: the row
  // names PRICEP 1.10 too, but that is already the price on file.
  EXPECT_EQ(r.tables[0].preview[0],
            "change row 2 (record 2): DESC Wall plugs, brown, box of 200 -> Wall plugs (brown)");
  EXPECT_EQ(Slurp(*env_, Path("STOCK.DBF")), before);

  ImportOptions update;
  update.update = true;
  r = Import("STOCK", csv, update);
  ASSERT_TRUE(r.ok()) << ::testing::PrintToString(r.errors);
  const std::string after = Slurp(*env_, Path("STOCK.DBF"));
  auto t = engine::DbfFile::Open(*env_, dir_, "STOCK", {false, false});
  ASSERT_TRUE(t.ok());
  // Read from the table after the update but used to cut up both images. That holds because the
  // update adds no record and changes no field layout.
  const size_t hlen = (*t)->header_length(), rlen = (*t)->record_length();
  const size_t desc = (*t)->field_offset((*t)->FieldIndex("DESC"));
  for (uint32_t recno = 1; recno <= (*t)->record_count(); ++recno) {
    // Record numbers start at 1, so record 1 begins right after the header and record n lies n - 1
    // record lengths further on.
    std::string a = before.substr(hlen + (recno - 1) * rlen, rlen);
    std::string b = after.substr(hlen + (recno - 1) * rlen, rlen);
    // Records 2 and 4 are AN002 and AN004. Blanking the 30 bytes of DESC in both copies keeps
    // their length, so every other byte of these two records is still compared.
    if (recno == 2 || recno == 4) {
      // Only DESC changed; the price named is the one on file.
      a.replace(desc, 30, 30, ' ');
      b.replace(desc, 30, 30, ' ');
    }
    EXPECT_EQ(a, b) << "record " << recno;
  }
  EXPECT_EQ(Stored(*env_, dir_, "STOCK", 4, "DESC"), "New");
  EXPECT_TRUE(check::CheckDirectory(*env_, dir_).empty())
      << ::testing::PrintToString(check::CheckDirectory(*env_, dir_));
  // The same again changes nothing.
  r = Import("STOCK", csv, update);
  // Rows that match what is on file count as unchanged, and the next line compares the whole file,
  // header included, not just the records.
  EXPECT_EQ(r.tables[0].unchanged, 2u);
  EXPECT_EQ(Slurp(*env_, Path("STOCK.DBF")), after);
}

// The sample's suppliers and stock lines through dump --csv into a folder
// made by create (with the sample's orders, which the stock lines' QTYOO
// must agree with), in one import: the same records, notes and marks.
TEST_F(ImportTest, RoundTripWithDumpGivesTheSameRecordsOverBothTables) {
  // Both dumps are taken from the sample before anything is imported; they are the input of the
  // import and also the expected result.
  const std::string supp = DumpCsv(*env_, Path("SUPP.DBF"));
  const std::string stock = DumpCsv(*env_, Path("STOCK.DBF"));
  Spill(*env_, "supp.csv", supp);
  Spill(*env_, "stock.csv", stock);
  ASSERT_TRUE(CreateTables(*env_, "new").ok());
  for (const char* name : {"ORHEAD.DBF", "ORTRAN.DBF"}) {
    // Without these order lines the import would expect an open quantity of 0 for every stock
    // line, and a row such as AN003 with 10 would be refused.
    Spill(*env_, engine::JoinPath("new", name), Slurp(*env_, Path(name)));
  }
  std::ostringstream out, err;
  ToolIo io{*env_, out, err, false, nullptr};
  // A file with an error: listed, exit status 1, nothing written.
  Spill(*env_, "bad.csv", "CODE,DESC,REF\nAB12,x,ANVIL\n");
  // One row gives two errors here: checking goes on after the bad CODE. ANVIL is refused because
  // the new folder has no suppliers yet.
  ASSERT_EQ(RunTool({"import", "new", "STOCK", "bad.csv"}, io), kExitDataError);
  EXPECT_EQ(err.str(),
            "bad.csv row 2, CODE: \"AB12\": expected a stock code of exactly 5 characters\n"
            "bad.csv row 2, REF: \"ANVIL\": expected the reference of a supplier on file or in "
            "this import\n"
            "veldmark-db import: 2 errors: nothing imported\n");
  // Both runs write to the same stream, so it is emptied to let a failure of the next run show
  // only its own messages.
  err.str("");
  // Stock first on the command line: the suppliers still go in first.
  ASSERT_EQ(RunTool({"import", "new", "stock", "stock.csv", "SUPP", "supp.csv"}, io), kExitOk)
      << err.str();
  // The dump carries record numbers and deletion marks beside the fields, so equal texts mean the
  // same records in the same places.
  EXPECT_EQ(DumpCsv(*env_, "new/SUPP.DBF"), supp);
  EXPECT_EQ(DumpCsv(*env_, "new/STOCK.DBF"), stock);
  // Checks the input, not the result: it makes sure the sample has a record marked for deletion,
  // number 39, so that the round trip really carries a mark across.
  EXPECT_NE(stock.find("\r\n39,*,NO005,"), std::string::npos);
  EXPECT_TRUE(check::CheckDirectory(*env_, "new").empty())
      << ::testing::PrintToString(check::CheckDirectory(*env_, "new"));
  EXPECT_NE(out.str().find("Imported STOCK from stock.csv (40 rows, separator ','): 40 added"),
            std::string::npos)
      << out.str();
}

// The loop runs the change again and again with faults at its writes and syncs, and each run must
// end with the tables wholly as before or wholly as after. The three functions give it the
// starting folder, the change, and what "after" must look like.
TEST_F(ImportTest, StopOrFailureAtAnyWriteLeavesTheTablesAsBeforeOrAsAfter) {
  vm::testing::FaultLoop loop;
  loop.set_up = [](engine::Env& env, const std::string& dir) {
    ASSERT_TRUE(WriteSample(env, dir).ok());
    // Both tables in one import: a new supplier and a changed one, new stock
    // lines (one naming the new supplier) and a changed one with new notes.
    Spill(env, engine::JoinPath(dir, "SUPP.CSV"),
          "REF,SNAME,SUPADD1,TYPE\nNEWCO,New Co,1 High St,Software\nBRK,Brackley,Mill St,"
          "Hardware\n");
    Spill(env, engine::JoinPath(dir, "STOCK.CSV"),
          "CODE,DESC,REF,PRICEP,PRICES,INFO\n"
          "ZZ001,New one,NEWCO,1,2,\"Notes\nof two lines\"\n"
          "ZZ002,New two,BRK,3,4,\n"
          "AN002,Wall plugs again,ANVIL,1.25,2.49,Now with notes\n");
  };
  loop.change = [](engine::Env& env, const std::string& dir) {
    ImportOptions o;
    o.update = true;
    // Neither the status nor this result is looked at, since an import cut off by a fault may well
    // fail. The verdict rests on the tables it leaves.
    ImportResult r;
    (void)tool::Import(env, dir,
                       {{"STOCK", engine::JoinPath(dir, "STOCK.CSV")},
                        {"SUPP", engine::JoinPath(dir, "SUPP.CSV")}},
                       o, &r);
  };
  // Proves that the change does all its parts, so that "as after" cannot mean a partial import.
  // The lists count from 0: [1] is record 2, the rewritten BRK or AN002, and STOCK's [40] is
  // record 41, the new ZZ001 with its notes. The size checks are fatal because they guard these
  // indexes.
  loop.expect_after = [](const vm::testing::TablesImage& before,
                         const vm::testing::TablesImage& after) {
    ASSERT_EQ(after.at("STOCK").size(), before.at("STOCK").size() + 2);
    ASSERT_EQ(after.at("SUPP").size(), before.at("SUPP").size() + 1);
    EXPECT_NE(after.at("SUPP")[1], before.at("SUPP")[1]);
    EXPECT_NE(after.at("STOCK")[1], before.at("STOCK")[1]);
    EXPECT_NE(after.at("STOCK")[40].find("|Notes\r\nof two lines"), std::string::npos);
  };
  const vm::testing::FaultLoopOutcome out = vm::testing::RunFaultLoop(loop);
  // Both outcomes must occur. If all runs ended the same way, the faults would have tried only one
  // side of the point where the import takes effect.
  EXPECT_GT(out.as_before, 0);
  EXPECT_GT(out.as_after, 0);
  std::printf("import fault loop: %d runs over %d writes and %d syncs: %d as before, %d as after\n",
              out.runs, out.writes, out.syncs, out.as_before, out.as_after);
}

// A supplier sheet made from our dump and saved as CSV by LibreOffice Calc
// imports unchanged.
class CalcImportTest : public DiskDirTest {};

TEST_F(CalcImportTest, ASheetSavedByCalcImportsUnchanged) {
  // The shell's own lookup decides: a nonzero status means that no soffice is on the path, and the
  // test is skipped, not failed.
  if (std::system("command -v soffice > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "soffice is not installed (apt-get install libreoffice-calc-nogui): the "
                    "sheet saved by LibreOffice Calc is not tried";
  }
  // Real files are needed, since soffice is a separate process and can read and write only what is
  // on disk.
  engine::Env& env = *engine::Env::Posix();
  const std::string sample = dir_ + "/sample", fresh = dir_ + "/fresh";
  std::filesystem::create_directories(sample);
  std::filesystem::create_directories(fresh);
  ASSERT_TRUE(WriteSample(env, sample).ok());
  const std::string dumped = DumpCsv(env, sample + "/SUPP.DBF");
  std::filesystem::create_directories(dir_ + "/sheet");
  {
    // Binary mode writes the dump's CR LF line ends as they are.
    std::ofstream f(dir_ + "/sheet/supp.csv", std::ios::binary);
    f << dumped;
  }
  // CSV to a sheet (UTF-8, comma, quotes), then the sheet to CSV as Calc saves it.
  const std::string home = "HOME=" + dir_ + " ";
  // The same filter serves for reading and for saving. The inner double quotes keep the shell from
  // splitting it at the blanks or acting on the parentheses.
  const std::string filter = "\"Text - txt - csv (StarCalc):44,34,76,1\"";
  // HOME points into the test folder, so soffice keeps its profile there and not in the user's
  // own. It keeps the base name of what it converts: supp.csv becomes ods/supp.ods, then
  // calc/supp.csv, and the later steps count on these names.
  const std::string to_ods = home + "soffice --headless --infilter=" + filter +
                             " --convert-to ods --outdir '" + dir_ + "/ods' '" + dir_ +
                             "/sheet/supp.csv' > /dev/null 2>&1";
  ASSERT_EQ(std::system(to_ods.c_str()), 0);
  const std::string to_csv = home + "soffice --headless --convert-to csv:" + filter +
                             " --outdir '" + dir_ + "/calc' '" + dir_ +
                             "/ods/supp.ods' > /dev/null 2>&1";
  ASSERT_EQ(std::system(to_csv.c_str()), 0);
  ASSERT_TRUE(CreateTables(env, fresh).ok());
  ImportResult r;
  // Two checks are needed: the status tells whether the import could run, and the result on the
  // next line whether any row was refused.
  ASSERT_TRUE(tool::Import(env, fresh, {{"SUPP", dir_ + "/calc/supp.csv"}}, {}, &r).ok());
  ASSERT_TRUE(r.ok()) << ::testing::PrintToString(r.errors);
  // The fresh tables started empty, so record numbers, marks and values must all match the first
  // dump to the byte after the trip through the sheet.
  EXPECT_EQ(DumpCsv(env, fresh + "/SUPP.DBF"), dumped);
}

}  // namespace
}  // namespace vm::tool::testing

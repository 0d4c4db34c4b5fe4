// The data checker: the sample data set passes, and each kind of breach,
// made by a small corruption of the sample (through the engine where it can
// be made so, in the bytes where not), is found, and nothing else is.
#include <gtest/gtest.h>

#include <cstring>

#include "check/checker.h"
#include "common/fault_env.h"
#include "engine/crc32.h"
#include "engine/dbf_file.h"
#include "tool_fixture.h"
#include "tools/veldmark-db/dataset.h"

namespace vm::tool::testing {
namespace {

using vm::testing::FaultEnv;

using check::BreachKind;
using engine::Env;
using engine::WorkArea;

// Where the check sorts beyond its memory: any folder name serves in memory,
// and on disk the test's temporary folder.
const std::string kScratch = ::testing::TempDir();

// Where a field of a record lies in the record file.
uint64_t FieldOffset(Env& env, const std::string& dir, const std::string& table, uint32_t recno,
                     const std::string& field) {
  // The table is read for its layout alone, so it is opened read-only and shared.
  engine::DbfOpenOptions o;
  o.writable = false;
  o.exclusive = false;
  auto t = engine::DbfFile::Open(env, dir, table, o);
  EXPECT_TRUE(t.ok()) << t.status().ToString();
  // The ASSERT_ macros return without a value, so a function that returns an offset has to use
  // EXPECT_ and leave by itself before t is dereferenced.
  if (!t.ok()) return 0;
  int i = (*t)->FieldIndex(field);
  EXPECT_GE(i, 0) << field;
  // Record numbers count from 1: record 1 begins where the header ends and record 2 one record
  // length later, so recno must not be 0, for which recno - 1 would wrap. The widening to 64 bits
  // comes before the multiplication.
  return (*t)->header_length() + uint64_t{recno - 1} * (*t)->record_length() +
         (*t)->field_offset(i);
}

// Overwrites bytes in place, past the engine's work areas, so neither the header nor an index
// follows the change. A failed ASSERT_ ends only this helper; the test loops look at
// HasFatalFailure after the corruption has run.
void PatchBytes(Env& env, const std::string& path, uint64_t at, const std::string& bytes) {
  auto f = env.Open(path, engine::OpenMode::kReadWrite);
  ASSERT_TRUE(f.ok()) << f.status().ToString();
  ASSERT_TRUE((*f)->WriteAt(at, bytes.data(), bytes.size()).ok());
}

// Makes a failed field change a fatal failure. It returns from this helper alone, so the lambda
// that called it runs on, and the loop over the cases has to stop the test.
void Replace(WorkArea& a, const std::string& field, const engine::Value& v) {
  engine::Status s = a.Replace(field, v);
  ASSERT_TRUE(s.ok()) << s.ToString();
}

// Puts the sample data set into env_ under dir_ before the test body runs. Tests that need a fresh
// or generated data set make their own memory environment and share only the folder name.
class CheckerTest : public MemDirTest {
 protected:
  void SetUp() override {
    auto counts = WriteSample(*env_, dir_);
    ASSERT_TRUE(counts.ok()) << counts.status().ToString();
  }
};

// The baseline for the corruptions below. The 87 records are 12 suppliers, 11 order headers, 40
// stock lines and 24 order lines, so a record appended by a case becomes SUPP 13, ORHEAD 12,
// ORTRAN 25 or STOCK 41. A change to the sample data shifts these numbers and the texts that quote
// them.
TEST_F(CheckerTest, SamplePassesWithASummary) {
  check::CheckReport r = check::CheckData(*env_, dir_, kScratch);
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.Lines().empty());
  EXPECT_EQ(r.Summary(), "4 tables, 87 records, 8 index files: no breaches");
  EXPECT_TRUE(check::CheckDirectory(*env_, dir_).empty());
}

// One corruption of a fresh sample and what the check must say of it. Both the breach table and
// the note table use this type; the test that walks the table decides whether the report may still
// pass.
struct Case {
  const char* name;
  // Runs on an environment that already holds the sample in the given folder.
  std::function<void(Env&, const std::string&)> corrupt;
  // The exact set of kinds: an extra kind fails the case as a lacking one does. How many breaches
  // of a kind were found is not compared, so side effects of a corruption must be listed here too.
  std::set<BreachKind> expected;
  const char* mentioned;  // a text one of the breaches must contain
};

// Edits made through EditTable with its indexes attached raise no index kinds. Patches to the
// bytes of a table leave its indexes behind, which is why kIndexStale stands beside the main kind
// in those cases.
const Case kCases[] = {
    {"wrong QTYOO",
     [](Env& env, const std::string& dir) {
       // Only the stock side changes. The order lines still leave 10 units of AN003 open, so the
       // stored 99 disagrees with them.
       EditTable(env, dir, "STOCK", [](WorkArea& a) {
         SeekKey(a, "AN003");
         Replace(a, "QTYOO", engine::Value(99));
       });
     },
     {BreachKind::kQuantityOnOrder},
     "QTYOO is 99, its open order quantities sum to 10"},
    {"wrong UNITSDEL",
     [](Env& env, const std::string& dir) {
       // One unit above the 35 that the lines add up to, so that a difference of one is seen to be
       // enough.
       EditTable(env, dir, "ORHEAD", [](WorkArea& a) {
         SeekKey(a, "PO1004");
         Replace(a, "UNITSDEL", engine::Value(36));
       });
     },
     {BreachKind::kUnitsDelivered},
     "UNITSDEL is 36, its lines' TORDQTYDEL sum to 35"},
    {"wrong UNITSORD",
     [](Env& env, const std::string& dir) {
       EditTable(env, dir, "ORHEAD", [](WorkArea& a) {
         SeekKey(a, "PO1008");
         Replace(a, "UNITSORD", engine::Value(57));
       });
     },
     {BreachKind::kUnitsOrdered},
     "\"PO1008\""},
    {"ORDSTATUS true before the order is delivered",
     [](Env& env, const std::string& dir) {
       // PO1003 has 3 units ordered and none delivered. Only the flag changes, so the sums stay
       // right and the status rule alone speaks.
       EditTable(env, dir, "ORHEAD", [](WorkArea& a) {
         SeekKey(a, "PO1003");
         Replace(a, "ORDSTATUS", engine::Value(true));
       });
     },
     {BreachKind::kOrderStatus},
     "ORDSTATUS is true but 0 of 3 units are delivered"},
    {"ORDSTATUS false on a complete order",
     [](Env& env, const std::string& dir) {
       // The opposite direction: all 50 units of PO1001 are delivered, so an open status is wrong.
       EditTable(env, dir, "ORHEAD", [](WorkArea& a) {
         SeekKey(a, "PO1001");
         Replace(a, "ORDSTATUS", engine::Value(false));
       });
     },
     {BreachKind::kOrderStatus},
     "ORDSTATUS is false but all 50 units are delivered"},
    {"dangling ORDSUP",
     [](Env& env, const std::string& dir) {
       EditTable(env, dir, "ORHEAD", [](WorkArea& a) {
         SeekKey(a, "PO1003");
         Replace(a, "ORDSUP", engine::Value("NOBODY"));
       });
     },
     // Its line's stock line belongs to BYTE, no longer the order's supplier.
     {BreachKind::kDanglingReference, BreachKind::kOrderSupplier},
     "ORDSUP \"NOBODY\" names no supplier"},
    {"dangling stock REF",
     [](Env& env, const std::string& dir) {
       EditTable(env, dir, "STOCK", [](WorkArea& a) {
         SeekKey(a, "PX004");
         Replace(a, "REF", engine::Value("GONE"));
       });
     },
     {BreachKind::kDanglingReference},
     "REF \"GONE\" names no supplier"},
    {"dangling TORDNO",
     [](Env& env, const std::string& dir) {
       EditTable(env, dir, "ORTRAN", [](WorkArea& a) {
         // The key is TORDNO padded to eight characters and then TORDCODE, hence the two spaces
         // after "PO1003"; without them the seek would look for another key.
         SeekKey(a, "PO1003  BY001");
         // With the line gone to PO9999, the header of PO1003 still says 3 units ordered while its
         // lines no longer give them. The delivered sum was 0 and stays 0, and BY001 keeps its
         // quantity on order because the line still names it.
         Replace(a, "TORDNO", engine::Value("PO9999"));
       });
     },
     {BreachKind::kDanglingReference, BreachKind::kUnitsOrdered},
     "TORDNO names no order header"},
    {"dangling TORDCODE",
     [](Env& env, const std::string& dir) {
       EditTable(env, dir, "ORTRAN", [](WorkArea& a) {
         SeekKey(a, "PO1003  BY001");
         // The line stays under PO1003, so the order's totals hold, but BY001 loses the 3 open
         // units that its QTYOO counts.
         Replace(a, "TORDCODE", engine::Value("ZZ999"));
       });
     },
     {BreachKind::kDanglingReference, BreachKind::kQuantityOnOrder},
     "TORDCODE names no stock line"},
    {"duplicate supplier REF",
     [](Env& env, const std::string& dir) {
       EditTable(env, dir, "SUPP", [](WorkArea& a) {
         ASSERT_TRUE(a.AppendBlank().ok());
         // TYPE gets one of the permitted values, so that the field rule stays quiet and the
         // repeated REF is the only breach.
         ASSERT_TRUE(a.ReplaceMany({{"REF", engine::Value("ANVIL")},
                                    {"SNAME", engine::Value("Second Anvil")},
                                    {"SUPADD1", engine::Value("Elsewhere")},
                                    {"TYPE", engine::Value("Hardware")}})
                         .ok());
       });
     },
     {BreachKind::kDuplicateKey},
     "SUPP record 13: REF \"ANVIL\" is already the key of record 1"},
    {"duplicate order line",
     [](Env& env, const std::string& dir) {
       EditTable(env, dir, "ORTRAN", [](WorkArea& a) {
         ASSERT_TRUE(a.AppendBlank().ok());
         // No quantities are given, so the second line adds nothing to the sums of PO1003 or to
         // the quantity on order of BY001, and only the repeated key is reported.
         ASSERT_TRUE(a.ReplaceMany({{"TORDNO", engine::Value("PO1003")},
                                    {"TORDCODE", engine::Value("BY001")}})
                         .ok());
       });
     },
     {BreachKind::kDuplicateKey},
     "TORDNO+TORDCODE \"PO1003\" + \"BY001\""},
    {"order line for another supplier's stock",
     [](Env& env, const std::string& dir) {
       EditTable(env, dir, "ORTRAN", [](WorkArea& a) {
         SeekKey(a, "PO1003  BY001");
         // AN002 exists, so nothing dangles, but it belongs to ANVIL while the order goes to BYTE.
         // The 3 open units also move from BY001 to AN002, and neither QTYOO follows.
         Replace(a, "TORDCODE", engine::Value("AN002"));
       });
     },
     {BreachKind::kOrderSupplier, BreachKind::kQuantityOnOrder},
     "the stock line's REF \"ANVIL\" is not the order's ORDSUP \"BYTE\""},
    {"more delivered than ordered",
     [](Env& env, const std::string& dir) {
       EditTable(env, dir, "ORTRAN", [](WorkArea& a) {
         SeekKey(a, "PO1003  BY001");
         // One wrong line breaks three rules: 4 delivered is more than the 3 ordered, the header's
         // UNITSDEL is still 0, and the line no longer leaves the 3 units open that BY001 counts
         // on order.
         Replace(a, "TORDQTYDEL", engine::Value(4));
       });
     },
     {BreachKind::kOverDelivered, BreachKind::kUnitsDelivered, BreachKind::kQuantityOnOrder},
     "TORDQTYDEL 4 is more than TORDQTY 3"},
    {"negative price",
     [](Env& env, const std::string& dir) {
       EditTable(env, dir, "STOCK", [](WorkArea& a) {
         SeekKey(a, "PX004");
         Replace(a, "PRICEP", engine::Value(-1.5));
       });
     },
     {BreachKind::kNegative},
     "PRICEP is negative (-1.50)"},
    {"deleted stock line still ordered",
     [](Env& env, const std::string& dir) {
       EditTable(env, dir, "STOCK", [](WorkArea& a) {
         SeekKey(a, "AN001");
         // Delete only marks the record, so the line can still be found and its sums still hold.
         // PO1001 is a complete order, which shows that a reference from a finished order counts
         // as well.
         ASSERT_TRUE(a.Delete().ok());
       });
     },
     {BreachKind::kDeletedReferenced},
     "(CODE \"AN001\") is marked for deletion but order \"PO1001\" names it"},
    {"deleted supplier with an order",
     [](Env& env, const std::string& dir) {
       EditTable(env, dir, "SUPP", [](WorkArea& a) {
         SeekKey(a, "BYTE");
         ASSERT_TRUE(a.Delete().ok());
       });
     },
     {BreachKind::kDeletedReferenced},
     "(REF \"BYTE\") is marked for deletion but order \"PO1003\" names it"},
    {"supplier type outside the list",
     [](Env& env, const std::string& dir) {
       EditTable(env, dir, "SUPP", [](WorkArea& a) {
         SeekKey(a, "NORTH");
         // The work area takes any text that is put into the field; the list of permitted types is
         // a rule of the check, not of the engine's Replace.
         Replace(a, "TYPE", engine::Value("Gadgets"));
       });
     },
     {BreachKind::kFieldRule},
     "TYPE \"Gadgets\" is not Hardware, Software or Miscellaneous"},
    {"damaged index page",
     [](Env& env, const std::string& dir) {
       // The patch lies beyond the index header, which stays whole and carries no dirty mark. That
       // makes this damage a breach; the same bytes under a header marked dirty are only a note,
       // as kNoteCases shows.
       PatchBytes(env, engine::JoinPath(dir, "SUPP1.NTX"), 4096 + 20, "garbage");
     },
     {BreachKind::kIndexDamaged},
     "SUPP1.NTX"},
    {"whole records beyond the header count",
     [](Env& env, const std::string& dir) {
       std::string path = engine::JoinPath(dir, "ORTRAN.DBF");
       std::string bytes = Slurp(env, path);
       // Bytes 10 and 11 of a DBF header hold the record length, low byte first. The casts to
       // uint8_t keep a byte of 0x80 or more from being extended as a negative number.
       uint16_t rlen = static_cast<uint8_t>(bytes[10]) | static_cast<uint8_t>(bytes[11]) << 8;
       // Copy the last record after itself, where an append that stopped
       // before its header update leaves it.
       std::string last = bytes.substr(bytes.size() - 1 - rlen, rlen);
       // The old end mark has to go before the copy is added, or it would stand between the
       // records. The file then holds 25 records and one end mark under a header that still counts
       // 24. The copy repeats a key, yet no duplicate is expected, because the rules read only the
       // records the header counts.
       bytes.pop_back();
       bytes += last + "\x1A";
       Spill(env, path, bytes);
     },
     {BreachKind::kUnfinishedAppend, BreachKind::kIndexStale},
     "ORTRAN: 1 whole records lie beyond the header count of 24; the program writes nothing "
     "to ORTRAN until 'veldmark-db repair data ORTRAN' settles its count"},
    {"a partial record without its end mark (a torn append)",
     [](Env& env, const std::string& dir) {
       std::string path = engine::JoinPath(dir, "ORTRAN.DBF");
       std::string bytes = Slurp(env, path);
       // Taking off the end mark and adding the nine characters of "PO1001AN0" leaves a record
       // that breaks off early; the 9 in the expected message is their count.
       bytes.pop_back();
       Spill(env, path, bytes + "PO1001AN0");
     },
     {BreachKind::kPartialRecord, BreachKind::kIndexStale},
     "ORTRAN: 9 bytes after the last whole record are not one 0x1A (a partial record); the "
     "program writes nothing to ORTRAN until 'veldmark-db repair data ORTRAN' settles its count"},
    {"version byte 0x03 on a table with a memo field",
     [](Env& env, const std::string& dir) {
       // The first byte of a DBF file is its version, and 0x03 stands for a table without a memo
       // file, which contradicts the memo field of STOCK.
       PatchBytes(env, engine::JoinPath(dir, "STOCK.DBF"), 0, "\x03");
     },
     {BreachKind::kVersion, BreachKind::kIndexStale},
     "STOCK: version byte 0x03 on a table with a memo field"},
    {"memo next-free block 0",
     [](Env& env, const std::string& dir) {
       // A DBT file begins with the number of its next free block, in four bytes with the low byte
       // first. Block 0 is the header itself, so it can't be free. The table is not touched, so no
       // stale index is expected.
       PatchBytes(env, engine::JoinPath(dir, "STOCK.DBT"), 0, std::string(4, '\0'));
     },
     {BreachKind::kMemoHeader},
     "as its next free one"},
    {"memo next-free block past the file",
     [](Env& env, const std::string& dir) {
       // The explicit length of 4 is needed: without it the string would end at the first zero
       // byte and only one byte would be written. Low byte first, the four bytes read as 255.
       PatchBytes(env, engine::JoinPath(dir, "STOCK.DBT"), 0, std::string("\xFF\x00\x00\x00", 4));
     },
     {BreachKind::kMemoHeader},
     "gives block 255 as its next free one"},
    {"a packed table's memo file not yet in place",
     [](Env& env, const std::string& dir) {
       // The table and its own memo file stay as they were; a file under the pack's name is enough
       // to show that a pack stopped halfway.
       Spill(env, engine::JoinPath(dir, "STOCK.DBT.PAK"),
             Slurp(env, engine::JoinPath(dir, "STOCK.DBT")));
     },
     {BreachKind::kUnfinishedPack},
     "STOCK: a pack did not finish: STOCK.DBT.PAK is the memo file of the packed table"},
    {"header counts more records than the file holds",
     [](Env& env, const std::string& dir) {
       std::string path = engine::JoinPath(dir, "SUPP.DBF");
       std::string bytes = Slurp(env, path);
       uint16_t rlen = static_cast<uint8_t>(bytes[10]) | static_cast<uint8_t>(bytes[11]) << 8;
       // Cuts off the end mark and the last record, leaving 11 records under a header that counts
       // 12. The indexes still hold entries for the lost record, hence kIndexEntries.
       Spill(env, path, bytes.substr(0, bytes.size() - 1 - rlen));
     },
     {BreachKind::kRecordCount, BreachKind::kIndexStale, BreachKind::kIndexEntries},
     "SUPP: the header counts 12 records, the file holds 11 whole records; the program writes "
     "nothing to SUPP until 'veldmark-db repair data SUPP' settles its count"},
    {"memo link past the end of the memo file",
     [](Env& env, const std::string& dir) {
       // A memo field holds its block number as ten characters, right-aligned, so the patch fills
       // the field exactly and spills into no neighbour.
       PatchBytes(env, engine::JoinPath(dir, "STOCK.DBF"),
                  FieldOffset(env, dir, "STOCK", 1, "INFO"), "      9999");
     },
     {BreachKind::kMemo, BreachKind::kIndexStale},
     "STOCK record 1: INFO links to block 9999, past the end of the memo file"},
    {"number field that does not decode",
     [](Env& env, const std::string& dir) {
       // The literal is split after \x1B because a hex escape takes in all hex digits that follow,
       // and the 2 would become part of it. The expected text is split for the same reason, and
       // shows the escape byte as a left arrow.
       PatchBytes(env, engine::JoinPath(dir, "STOCK.DBF"),
                  FieldOffset(env, dir, "STOCK", 2, "QTYIS"),
                  "1\x1B"
                  "2   ");
     },
     {BreachKind::kValue, BreachKind::kIndexStale},
     "STOCK record 2: not a number in field QTYIS: \"1\xE2\x86\x90"
     "2   \""},
    {"missing table",
     [](Env& env, const std::string& dir) {
       // Only the missing table is reported. Were ORTRAN taken as an empty table instead, the
       // order totals would be reported too, and the exact set of kinds would not match.
       ASSERT_TRUE(env.Remove(engine::JoinPath(dir, "ORTRAN.DBF")).ok());
     },
     {BreachKind::kTable},
     "ORTRAN: not found"},
};

// Gives each case its own environment with a fresh sample, so that corruptions do not add up; the
// sample that SetUp wrote is not used here.
TEST_F(CheckerTest, FindsEachKindOfBreachAndNothingElse) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Env> env = engine::NewMemEnv();
    ASSERT_TRUE(WriteSample(*env, dir_).ok());
    c.corrupt(*env, dir_);
    // A corruption that failed halfway would make the comparison below meaningless, and ASSERT_
    // inside the lambdas can't end this function.
    if (::testing::Test::HasFatalFailure()) return;
    check::CheckReport r = check::CheckData(*env, dir_, kScratch);
    std::string lines;
    for (const std::string& l : r.Lines()) lines += l + "\n";
    EXPECT_EQ(KindNames(Kinds(r)), KindNames(c.expected)) << lines;
    EXPECT_NE(lines.find(c.mentioned), std::string::npos) << lines;
    // At least one of the kinds found must be more than a note, since notes alone leave the report
    // passing.
    EXPECT_FALSE(r.ok());
  }
}

// What the program puts right by itself at the next open (a missing or stale
// index file) is a note: the data passes.
const Case kNoteCases[] = {
    {"stale index (a key changed with the index not attached)",
     [](Env& env, const std::string& dir) {
       EditTable(
           env, dir, "STOCK",
           [](WorkArea& a) {
             // The record is reached by number, since with no index attached there is no key order
             // to seek in.
             ASSERT_TRUE(a.Goto(1).ok());
             // The new price moves record 1's key in STOCK2 from 2.75 to -2.20. The index file
             // still holds the old key and lacks the new one, which gives one entry too many and
             // one missing.
             Replace(a, "PRICES", engine::Value(1.0));
           },
           /*with_indexes=*/false);
     },
     {BreachKind::kIndexStale, BreachKind::kIndexEntries},
     "STOCK2.NTX: differs from a rebuild over STOCK: 1 entries missing (first \"   -2.20\" "
     "record 1), 1 entries not in a rebuild (first \"    2.75\" record 1)"},
    {"missing index",
     [](Env& env, const std::string& dir) {
       ASSERT_TRUE(env.Remove(engine::JoinPath(dir, "ORTRAN2.NTX")).ok());
     },
     {BreachKind::kIndexMissing},
     "ORTRAN2.NTX: missing (index 2 of ORTRAN)"},
    {"an index left marked dirty in the middle of an update (a page half changed)",
     [](Env& env, const std::string& dir) {
       const std::string path = engine::JoinPath(dir, "SUPP1.NTX");
       std::string header = Slurp(env, path).substr(0, 324);
       // Sets the dirty mark, the sign of an update that did not finish.
       header[15] = 1;
       // The header carries a checksum of its first 320 bytes in the four bytes after them, low
       // byte first. It is computed again after the mark is set, so that the header still agrees
       // with itself and the mark is what the check acts on.
       const uint32_t crc = engine::Crc32(0, reinterpret_cast<const uint8_t*>(header.data()), 320);
       for (int b = 0; b < 4; ++b) header[320 + b] = static_cast<char>(crc >> (8 * b));
       PatchBytes(env, path, 0, header);
       // The same damage as in the breach table. Under a dirty mark the page is not reported as
       // damaged, because the index is to be rebuilt anyway.
       PatchBytes(env, path, 4096 + 20, "garbage");
     },
     {BreachKind::kIndexStale},
     "SUPP1.NTX: left marked dirty by an update that did not finish; the program rebuilds it at "
     "its next open of SUPP"},
    {"a folder copied with cp -r: every table newer than its indexes",
     [](Env& env, const std::string& dir) {
       for (const char* t : {"SUPP.DBF", "ORHEAD.DBF", "STOCK.DBF", "ORTRAN.DBF"}) {
         const std::string path = engine::JoinPath(dir, t);
         // Writes back the same bytes, so no key changes and no kIndexEntries is expected; the
         // table merely counts as changed since its indexes were stamped.
         Spill(env, path, Slurp(env, path));
       }
     },
     {BreachKind::kIndexStale},
     "ORTRAN2.NTX: stamped for another version of ORTRAN (the table changed since the index was "
     "written); the program rebuilds it at its next open of ORTRAN"},
};

// Walks its cases as the breach test does, but the report must pass, and whatever it lists must be
// flagged as a note.
TEST_F(CheckerTest, MissingAndStaleIndexesAreNotes) {
  for (const Case& c : kNoteCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Env> env = engine::NewMemEnv();
    ASSERT_TRUE(WriteSample(*env, dir_).ok());
    c.corrupt(*env, dir_);
    if (::testing::Test::HasFatalFailure()) return;
    check::CheckReport r = check::CheckData(*env, dir_, kScratch);
    std::string lines;
    for (const std::string& l : r.Lines()) lines += l + "\n";
    EXPECT_EQ(KindNames(Kinds(r)), KindNames(c.expected)) << lines;
    EXPECT_NE(lines.find(c.mentioned), std::string::npos) << lines;
    EXPECT_TRUE(r.ok()) << lines;
    for (const check::Breach& b : r.breaches) EXPECT_TRUE(b.note) << b.ToString();
  }
}

TEST_F(CheckerTest, AStockLineGivenAnotherSupplierAfterOrderingIsANoteNotABreach) {
  // Stock maintenance may change a line's supplier while order lines name it.
  EditTable(*env_, dir_, "STOCK", [](WorkArea& a) {
    SeekKey(a, "BY001");
    // BY001 goes from BYTE to ANVIL while PO1003, an order to BYTE, still has a line for it. This
    // is the kind of mismatch that kCases expects among others; alone it leaves the report
    // passing.
    Replace(a, "REF", engine::Value("ANVIL"));
  });
  check::CheckReport r = check::CheckData(*env_, dir_, kScratch);
  EXPECT_TRUE(r.ok()) << r.Summary();
  EXPECT_TRUE(r.Has(BreachKind::kOrderSupplier));
  // CheckDirectory leaves notes out, so its list is empty although CheckData reports one.
  EXPECT_EQ(check::CheckDirectory(*env_, dir_), std::vector<std::string>{});
  ASSERT_FALSE(r.Lines().empty());
  // Finding the text with rfind from position 0 tests whether the line begins with it.
  EXPECT_EQ(r.Lines().front().rfind("note: ", 0), 0u) << r.Lines().front();
  EXPECT_NE(r.Summary().find("1 note"), std::string::npos) << r.Summary();
}

TEST_F(CheckerTest, MarkedLinesOfACompleteOrderStillCountInItsSums) {
  // The period end marks the lines of a complete order before its header: a
  // stop in between leaves a live header over marked lines, still coherent.
  EditTable(*env_, dir_, "ORTRAN", [](WorkArea& a) {
    SeekKey(a, "PO1001  AN001");
    // The header of PO1001 keeps its 50 units, so the marked line has to go on counting for the
    // totals to agree.
    ASSERT_TRUE(a.Delete().ok());
  });
  EXPECT_EQ(check::CheckDirectory(*env_, dir_), std::vector<std::string>{});
}

// With 0 ordered and 0 delivered, a plain comparison would call the order complete and demand a
// true ORDSTATUS. A false one must pass here, unlike in the case of PO1001 above.
TEST_F(CheckerTest, AnOrderOfNoUnitsMayStayOpen) {
  EditTable(*env_, dir_, "ORHEAD", [](WorkArea& a) {
    ASSERT_TRUE(a.AppendBlank().ok());
    ASSERT_TRUE(a.ReplaceMany({{"ORDNO", engine::Value("PO2000")},
                               {"ORDSUP", engine::Value("PIXEL")},
                               {"ORDSTATUS", engine::Value(false)},
                               {"UNITSORD", engine::Value(0)},
                               {"UNITSDEL", engine::Value(0)}})
                    .ok());
  });
  EditTable(*env_, dir_, "ORTRAN", [](WorkArea& a) {
    ASSERT_TRUE(a.AppendBlank().ok());
    // A quantity of zero adds nothing to the open units of PX004, so its QTYOO in the sample stays
    // right.
    ASSERT_TRUE(a.ReplaceMany({{"TORDNO", engine::Value("PO2000")},
                               {"TORDCODE", engine::Value("PX004")},
                               {"TORDQTY", engine::Value(0)}})
                    .ok());
  });
  EXPECT_EQ(check::CheckDirectory(*env_, dir_), std::vector<std::string>{});
}

TEST_F(CheckerTest, OnlyReadsAndWorksBesideAnOpenTable) {
  std::map<std::string, std::string> before;
  std::vector<std::string> names = *env_->ListDir(dir_);
  for (const std::string& n : names) before[n] = Slurp(*env_, Path(n));
  engine::Database db(*env_, dir_);
  ASSERT_TRUE(db.Use("STOCK").ok());  // held with the exclusive lock
  EXPECT_TRUE(check::CheckData(*env_, dir_, kScratch).ok());
  // The tables are closed before the files are compared, so the comparison covers the opening and
  // closing of STOCK as well as the check.
  ASSERT_TRUE(db.CloseAll().ok());
  for (const auto& [n, bytes] : before) EXPECT_EQ(Slurp(*env_, Path(n)), bytes) << n;
}

TEST_F(CheckerTest, ListsAThousandBreachesOfAKindAndCountsTheRest) {
  std::unique_ptr<Env> env = engine::NewMemEnv();
  GenerateOptions o;
  o.suppliers = 3;
  o.stock = 1200;
  // With no orders nothing is open for any stock line, so a QTYOO of 7 is wrong in all 1200 of
  // them: 1000 are listed and 200 only counted. The summary gives the full 1200.
  o.orders = 0;
  ASSERT_TRUE(Generate(*env, dir_, o).ok());
  EditTable(*env, dir_, "STOCK", [](WorkArea& a) {
    for (uint32_t r = 1; r <= a.record_count(); ++r) {
      ASSERT_TRUE(a.Goto(r).ok());
      Replace(a, "QTYOO", engine::Value(7));
    }
  });
  check::CheckReport r = check::CheckData(*env, dir_, kScratch);
  EXPECT_EQ(r.breaches.size(), check::CheckReport::kMaxListedPerKind);
  EXPECT_EQ(r.unlisted, 200u);
  EXPECT_EQ(r.Lines().back(), "... and 200 more breaches not listed");
  EXPECT_EQ(r.Summary(), "4 tables, 1203 records, 8 index files: 1200 breaches");
}

// The rules across tables walk each table in key order and list what they
// find in record order: keys before or after all of another table's, keys
// several records share where the first is marked, and the listing order.
struct ListCase {
  const char* name;
  std::function<void(Env&, const std::string&)> edit;
  std::vector<std::string> expected;  // CheckDirectory's lines, in order
};

// Adds a stock line under a code that is already taken. Its QTYOO of 77 fits no orders, so it
// would show up in the expected lines if the quantity of a shared code were checked.
void AppendStock(WorkArea& a, const char* code) {
  ASSERT_TRUE(a.AppendBlank().ok());
  ASSERT_TRUE(a.ReplaceMany({{"CODE", engine::Value(code)},
                             {"DESC", engine::Value("Second of its code")},
                             {"REF", engine::Value("ANVIL")},
                             {"QTYOO", engine::Value(77)}})
                  .ok());
}

const ListCase kListCases[] = {
    {"references before and after every supplier, listed by record",
     [](Env& env, const std::string& dir) {
       EditTable(env, dir, "STOCK", [](WorkArea& a) {
         ASSERT_TRUE(a.Goto(1).ok());
         // "ZZZZZZ" sorts after the supplier keys and "AAAA" before them. A walk in key order
         // meets record 40 first, yet record 1 must be listed first.
         Replace(a, "REF", engine::Value("ZZZZZZ"));
         ASSERT_TRUE(a.Goto(40).ok());
         Replace(a, "REF", engine::Value("AAAA"));
       });
     },
     {"dangling-reference: STOCK record 1 (CODE \"AN001\"): REF \"ZZZZZZ\" names no supplier",
      "dangling-reference: STOCK record 40 (CODE \"PX004\"): REF \"AAAA\" names no supplier"}},
    {"order lines naming codes and orders outside every key",
     [](Env& env, const std::string& dir) {
       EditTable(env, dir, "ORTRAN", [](WorkArea& a) {
         ASSERT_TRUE(a.Goto(1).ok());
         // Records 1 and 2 are lines of PO1001, which is fully delivered: they leave nothing open,
         // so losing them disturbs no QTYOO, and the order's own totals still include them.
         Replace(a, "TORDCODE", engine::Value("ZZ999"));
         ASSERT_TRUE(a.Goto(2).ok());
         Replace(a, "TORDCODE", engine::Value("00001"));
         ASSERT_TRUE(a.Goto(24).ok());
         // Takes the line away from PO1011, whose header says 16 units while the lines left to it
         // give 10; the line was for 6. Its code stays, so the quantity on order of AN004 is
         // unchanged.
         Replace(a, "TORDNO", engine::Value("PO0000"));
       });
     },
     {"dangling-reference: ORTRAN record 1 (order \"PO1001\", code \"ZZ999\"): TORDCODE names no "
      "stock line",
      "dangling-reference: ORTRAN record 2 (order \"PO1001\", code \"00001\"): TORDCODE names no "
      "stock line",
      "dangling-reference: ORTRAN record 24 (order \"PO0000\", code \"AN004\"): TORDNO names no "
      "order header",
      "unitsord: ORHEAD record 11 (ORDNO \"PO1011\"): UNITSORD is 16, its lines' TORDQTY sum to "
      "10"}},
    {"a code three stock lines share, the first marked",
     [](Env& env, const std::string& dir) {
       EditTable(env, dir, "STOCK", [](WorkArea& a) {
         AppendStock(a, "AN003");
         AppendStock(a, "AN003");
         // The two new lines are records 41 and 42. Both are reported against record 3, the first
         // holder of the code, and not against each other.
         ASSERT_TRUE(a.Goto(3).ok());
         ASSERT_TRUE(a.Delete().ok());
       });
     },
     // The lookup finds the first (marked) one; QTYOO of a shared code is not checked.
     {"duplicate-key: STOCK record 41: CODE \"AN003\" is already the key of record 3",
      "duplicate-key: STOCK record 42: CODE \"AN003\" is already the key of record 3",
      "deleted-referenced: STOCK record 3 (CODE \"AN003\") is marked for deletion but order "
      "\"PO1011\" names it"}},
    {"a supplier REF two records share, the first marked",
     [](Env& env, const std::string& dir) {
       EditTable(env, dir, "SUPP", [](WorkArea& a) {
         ASSERT_TRUE(a.AppendBlank().ok());
         ASSERT_TRUE(a.ReplaceMany({{"REF", engine::Value("BYTE")},
                                    {"SNAME", engine::Value("Bytewise again")},
                                    {"SUPADD1", engine::Value("Elsewhere")},
                                    {"TYPE", engine::Value("Software")}})
                         .ok());
         // Two records now have this key, and the seek lands on the earlier one, record 5, as the
         // expected lines show.
         SeekKey(a, "BYTE");
         ASSERT_TRUE(a.Delete().ok());
       });
     },
     {"duplicate-key: SUPP record 13: REF \"BYTE\" is already the key of record 5",
      "deleted-referenced: SUPP record 5 (REF \"BYTE\") is marked for deletion but order "
      "\"PO1003\" names it"}},
    {"an order number two headers share: no totals for either",
     [](Env& env, const std::string& dir) {
       EditTable(env, dir, "ORHEAD", [](WorkArea& a) {
         ASSERT_TRUE(a.AppendBlank().ok());
         // UNITSORD of 1 is there to disagree with the lines of PO1005. No unitsord line may
         // follow, as lines can't be assigned to one of two headers with the same number.
         ASSERT_TRUE(a.ReplaceMany({{"ORDNO", engine::Value("PO1005")},
                                    {"ORDSUP", engine::Value("QUILL")},
                                    {"UNITSORD", engine::Value(1)}})
                         .ok());
       });
     },
     {"duplicate-key: ORHEAD record 12: ORDNO \"PO1005\" is already the key of record 5"}},
};

TEST_F(CheckerTest, CrossTableRulesFindKeysAtEveryEdgeAndListByRecord) {
  for (const ListCase& c : kListCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Env> env = engine::NewMemEnv();
    ASSERT_TRUE(WriteSample(*env, dir_).ok());
    c.edit(*env, dir_);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(check::CheckDirectory(*env, dir_), c.expected);
    // The same through the scratch files, every sort in runs of a few entries.
    check::CheckLimits tiny;
    tiny.key_sort_bytes = 256;
    tiny.row_sort_bytes = 256;
    tiny.held_rows_bytes = 0;
    tiny.merge_read_bytes = 64;
    std::vector<std::string> spilled;
    for (const check::Breach& b : check::CheckData(*env, dir_, kScratch, tiny).breaches) {
      // CheckDirectory's lines hold no notes, so they are dropped here before the two lists are
      // compared. Text and order must be the same whatever the memory limits.
      if (!b.note) spilled.push_back(b.ToString());
    }
    EXPECT_EQ(spilled, c.expected);
  }
}

TEST_F(CheckerTest, ListsTheFirstThousandInRecordOrderThoughFoundInKeyOrder) {
  std::unique_ptr<Env> env = engine::NewMemEnv();
  GenerateOptions o;
  o.suppliers = 3;
  o.stock = 3000;
  o.orders = 0;
  ASSERT_TRUE(Generate(*env, dir_, o).ok());
  // Every second record, so that the listed ones are not simply the first.
  EditTable(*env, dir_, "STOCK", [](WorkArea& a) {
    // Marks 1500 of the 3000 records, of which 1000 are listed and 500 counted. The list must run
    // from record 2 to record 2000; keeping the first thousand met in another order would let
    // later records in.
    for (uint32_t r = 2; r <= a.record_count(); r += 2) {
      ASSERT_TRUE(a.Goto(r).ok());
      Replace(a, "QTYOO", engine::Value(7));
    }
  });
  check::CheckReport r = check::CheckData(*env, dir_, kScratch);
  ASSERT_EQ(r.breaches.size(), check::CheckReport::kMaxListedPerKind);
  EXPECT_EQ(r.unlisted, 1500u - check::CheckReport::kMaxListedPerKind);
  for (size_t i = 0; i < r.breaches.size(); ++i) {
    // Entry 0 must be record 2 and entry 999 record 2000. The " (" at the end keeps "record 2"
    // from matching "record 20".
    const std::string want = "STOCK record " + std::to_string(2 * (i + 1)) + " (";
    ASSERT_EQ(r.breaches[i].text.rfind(want, 0), 0u) << i << ": " << r.breaches[i].text;
  }
}

// Large tables sort what the rules across tables need through a scratch
// file (here small limits stand in for a large table); when it cannot be
// written the check says so and fails, rather than passing on rules it did
// not check.
TEST_F(CheckerTest, AScratchFileThatCannotBeWrittenFailsTheCheck) {
  std::unique_ptr<Env> mem = engine::NewMemEnv();
  GenerateOptions o;
  o.suppliers = 20;
  o.stock = 6000;
  o.orders = 10;
  ASSERT_TRUE(Generate(*mem, dir_, o).ok());
  check::CheckLimits small;
  // Limits of 65536 and 16384 bytes, small enough for the rows of 6000 stock lines to need the
  // scratch file.
  small.row_sort_bytes = 64 << 10;
  small.held_rows_bytes = 16 << 10;
  // The data was generated straight into mem, and the check only reads it, so the first write that
  // goes through this wrapper is one to the scratch file.
  FaultEnv env(*mem);
  env.FailWriteAt(1);
  check::CheckReport r = check::CheckData(env, dir_, kScratch, small);
  EXPECT_FALSE(r.ok());
  // Stops the test when nothing was reported, since back() below needs a breach to look at.
  ASSERT_EQ(Kinds(r), std::set<BreachKind>{BreachKind::kTable});
  EXPECT_NE(r.breaches.back().text.find("the rules across tables were not checked"),
            std::string::npos)
      << r.breaches.back().text;
  // With the failure lifted, the same data and limits must pass, which shows that the report came
  // from the failed write and not from the data.
  env.Reset();
  EXPECT_TRUE(check::CheckData(env, dir_, kScratch, small).ok())
      << "the same data passes with a disk that writes";
}

TEST_F(CheckerTest, AnEmptyDirectoryMissesEveryTable) {
  std::unique_ptr<Env> env = engine::NewMemEnv();
  check::CheckReport r = check::CheckData(*env, "nothing", kScratch);
  EXPECT_EQ(KindNames(Kinds(r)), KindNames({BreachKind::kTable}));
  // One breach for each of the four tables. Their eight index files are not reported as missing on
  // top of that.
  EXPECT_EQ(r.breaches.size(), 4u);
  EXPECT_EQ(r.tables_read, 0);
}

// Other writers' files, patched one way each (tests/interop/fixtures): the
// header damage the engine reads past is still reported.
TEST(CheckerFixturesTest, ReportsHeaderDamageInOtherWritersFiles) {
  struct Variant {
    const char* folder;
    BreachKind kind;
    const char* text;
  };
  const Variant kVariants[] = {
      {"reccount_short", BreachKind::kUnfinishedAppend,
       "ORTRAN: 1 whole records lie beyond the header count of 3"},
      {"reccount_long", BreachKind::kRecordCount,
       "ORTRAN: the header counts 5 records, the file holds 4 whole records"},
      {"truncated", BreachKind::kRecordCount,
       "ORTRAN: the header counts 4 records, the file holds 3 whole records"},
      {"dbt_missing", BreachKind::kTable, "STOCK: not found: memo file"},
  };
  const std::string root = VM_FIXTURES_DIR "/variants/";
  // These files lie on disk and not in a memory environment, so the test is skipped where the
  // folder isn't there.
  if (!engine::Env::Posix()->Exists(root)) GTEST_SKIP() << "no fixtures at " << root;
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.folder);
    check::CheckReport r = check::CheckData(*engine::Env::Posix(), root + v.folder, kScratch);
    bool seen = false;
    for (const check::Breach& b : r.breaches) {
      // One breach of the right kind and text is enough. Unlike the cases on the sample, other
      // findings are allowed, because these files come from elsewhere.
      seen = seen || (b.kind == v.kind && b.text.find(v.text) != std::string::npos);
    }
    EXPECT_TRUE(seen) << ::testing::PrintToString(r.Lines());
  }
}

TEST(Cp437ToUtf8Test, ShowsPcCharactersAndNeverControlBytes) {
  struct Conversion {
    std::string in;
    // When true, CR and LF pass through as they are; when false, they are shown as the PC's
    // symbols for them, like other control bytes.
    bool keep_line_breaks;
    std::string out;
  };
  // Some literals are cut in two because a hex escape would take in a following digit or letter
  // from a to f, as in \x9C before 5 or \x81 before "ber". The last entry covers the top of both
  // halves of the code page: 0x7F becomes a house and 0xFF a no-break space.
  const Conversion kConversions[] = {
      {"Caf\x82", false, "Caf\xC3\xA9"},
      {"\x9C"
       "5 \x81"
       "ber",
       false,
       "\xC2\xA3"
       "5 \xC3\xBC"
       "ber"},
      {"\x1B[2J", false, "\xE2\x86\x90[2J"},  // ESC shows as a left arrow
      {"a\r\nb", false,
       "a\xE2\x99\xAA\xE2\x97\x99"
       "b"},
      {"a\r\nb", true, "a\r\nb"},
      // 0x00 shows as a figure space: a blank, yet apart from 0x20 (one table with the screen).
      {std::string("x\0y", 3), false, "x\xE2\x80\x87y"},
      {"\x7F\xFF", false, "\xE2\x8C\x82\xC2\xA0"},
  };
  for (const Conversion& c : kConversions) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(check::Cp437ToUtf8(c.in, c.keep_line_breaks), c.out);
  }
}

}  // namespace
}  // namespace vm::tool::testing

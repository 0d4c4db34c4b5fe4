// The record and memo files: the exact bytes written, appends, updates that
// fail without changing a byte, code pages, case-insensitive names, damaged
// files (one case per format rule), pack, and stops in the middle of writes.
#include "engine/dbf_file.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/fault_env.h"
#include "engine/database.h"
#include "test_util.h"

namespace vm::engine {
namespace {

using vm::testing::FailingWrite;
using vm::testing::FaultEnv;
using vm::testing::ForEachFailingWrite;

using testing::OrheadFields;
using testing::ReadAll;
using testing::StockFields;
using testing::SuppFields;
using testing::WriteAll;

// Turns a hex dump into raw bytes. Anything that is not a hex digit is dropped first, so the
// expected bytes can be laid out in rows and groups: "037e 0c16" gives the four bytes 03 7E 0C 16.
// Digits pair up across the gaps, so one missing digit shifts every byte after it, and an odd
// digit left at the end is ignored.
std::string FromHex(const std::string& hex) {
  std::string out;
  std::string digits;
  for (char c : hex) {
    // isxdigit is defined only for values of unsigned char (and EOF), so a plain char that may be
    // negative has to be cast first.
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  }
  return out;
}

// Opens with the default options, which take the exclusive lock, so an earlier DbfFile on the same
// table must be closed or destroyed before this is called. A failed open is recorded with EXPECT,
// which does not stop the test, and null comes back; a caller that dereferences the result at once
// relies on the open working.
std::unique_ptr<DbfFile> MustOpen(Env& env, const std::string& name) {
  auto t = DbfFile::Open(env, "", name);
  EXPECT_TRUE(t.ok()) << t.status().ToString();
  return t.ok() ? std::move(*t) : nullptr;
}

// Opens as a reader that takes no lock and changes nothing.
std::unique_ptr<DbfFile> MustOpenReadOnly(Env& env, const std::string& name) {
  DbfOpenOptions options;
  options.writable = false;
  options.exclusive = false;
  auto t = DbfFile::Open(env, "", name, options);
  EXPECT_TRUE(t.ok()) << t.status().ToString();
  return t.ok() ? std::move(*t) : nullptr;
}

// Appends a record holding `values` (field name -> value).
uint32_t AppendValues(DbfFile& t, const std::vector<std::pair<std::string, Value>>& values,
                      bool deleted = false) {
  // Starts from a blank record, so a field that is not named in `values` stays blank in the file.
  // The names become indexes and go to SetFields in one call, which either applies them all or
  // leaves the buffer as it was.
  std::string rec = t.BlankRecord();
  std::vector<std::pair<int, Value>> by_index;
  for (const auto& [n, v] : values) by_index.emplace_back(t.FieldIndex(n), v);
  Status s = t.SetFields(&rec, by_index);
  EXPECT_TRUE(s.ok()) << s.ToString();
  // The flag is set in the buffer before the append, so the record reaches the file already marked
  // deleted and needs no second write.
  if (deleted) DbfFile::SetDeleted(&rec, true);
  auto n = t.AppendRecord(rec);
  EXPECT_TRUE(n.ok()) << n.status().ToString();
  // Records are numbered from 1, so 0 can stand for a failed append.
  return n.ok() ? *n : 0;
}

// Four records chosen for their layout: both logical values, a leap day, a negative number, blank
// fields and a deleted record. The exact text expected in OrheadIsByteExact and the count of 4 in
// RecordCountAgainstFileSize both depend on them, so a change here has to be carried over to those
// tests.
void WriteOrhead(DbfFile& t) {
  AppendValues(t, {{"ORDNO", Value("ORD00001")},
                   {"ORDSUP", Value("S00001")},
                   {"ORDDATE", Value(Date(20240315))},
                   {"ORDSTATUS", Value(true)},
                   {"UNITSORD", Value(120)},
                   {"UNITSDEL", Value(120)}});
  AppendValues(t, {{"ORDNO", Value("ORD00002")},
                   {"ORDSUP", Value("S00002")},
                   {"ORDDATE", Value(Date(19991231))},
                   {"ORDSTATUS", Value(false)},
                   {"UNITSORD", Value(20)},
                   {"UNITSDEL", Value(0)}});
  // ORDDATE and ORDSTATUS are left out on purpose. They must come out as 8 + 1 blanks, which
  // together with the 7 blanks padding UNITSORD make the run of 16 before the 5.
  AppendValues(t, {{"ORDNO", Value("ORD00003")},
                   {"ORDSUP", Value("S00004")},
                   {"UNITSORD", Value(5)},
                   {"UNITSDEL", Value(-1)}});
  AppendValues(t,
               {{"ORDNO", Value("ORD00004")},
                {"ORDSUP", Value("S00003")},
                {"ORDDATE", Value(Date(20000229))},
                {"ORDSTATUS", Value(true)},
                {"UNITSORD", Value(1)},
                {"UNITSDEL", Value(1)}},
               /*deleted=*/true);
}

// Holds CR LF line breaks and a byte above 0x7F, so a memo that is translated or cut at a line end
// on its way through the file shows up as a difference. With its two end bytes it fits in one
// 512-byte block.
const char* kStockMemo1 = "First line of memo\r\nSecond line: caf\x82\r\nThird line";

// Fills STOCK with five records whose memos fix the block layout that later tests count on: A0001
// uses block 1, A0002 blocks 2 and 3, A0003 none, the deleted A0004 block 4 and A0005 block 5.
// ExpectWhole and the damage tests also rely on these codes, texts and positions.
void WriteStock(DbfFile& t) {
  auto row = [&](const char* code, const char* memo, double pp, double ps, bool del = false) {
    AppendValues(t,
                 {{"CODE", Value(code)},
                  {"DESC", Value(std::string("Item ") + code)},
                  {"INFO", Value(memo)},
                  {"REF", Value("S00001")},
                  {"PRICEP", Value(pp)},
                  {"PRICES", Value(ps)},
                  {"QTYIS", Value(1)},
                  {"QTYOO", Value(0)}},
                 del);
  };
  row("A0001", kStockMemo1, 1.25, 2.5);
  // 700 bytes plus the two end bytes make 702, more than one block of 512, so this memo must span
  // two. The temporary string lives until the call returns, which is long enough for the pointer
  // passed in.
  row("A0002", std::string(700, 'x').c_str(), 10, 19.99);
  row("A0003", "", 0.5, 0.75);
  row("A0004", "Memo of a deleted record", 1, 2, /*del=*/true);
  row("A0005", "Fifth", 3, 4.5);
}

TEST(DbfWrite, OrheadIsByteExact) {
  // The fixed date makes the header repeatable: its update date is stored as year minus 1900,
  // month and day, so 2026-12-22 gives 7E 0C 16 in bytes 1 to 3.
  auto env = NewMemEnv({2026, 12, 22});
  ASSERT_TRUE(CreateTable(*env, "", "orhead", OrheadFields()).ok());
  auto t = MustOpen(*env, "ORHEAD");
  WriteOrhead(*t);
  ASSERT_TRUE(t->Close().ok());
  // After the date come the count 4, the header length 0xE1 = 225 (32 + 6 fields * 32 + 1 end
  // mark) and the record length 0x28 = 40 (flag 1 + 8 + 6 + 8 + 1 + 8 + 8), each with the low byte
  // first. Byte 29 is the code page mark, 01. Each following row is one field descriptor: name,
  // type letter at byte 11, width at byte 16.
  std::string want = FromHex(R"(
    037e 0c16 0400 0000 e100 2800 0000 0000  0000 0000 0000 0000 0000 0000 0001 0000
    4f52 444e 4f00 0000 0000 0043 0000 0000  0800 0000 0000 0000 0000 0000 0000 0000
    4f52 4453 5550 0000 0000 0043 0000 0000  0600 0000 0000 0000 0000 0000 0000 0000
    4f52 4444 4154 4500 0000 0044 0000 0000  0800 0000 0000 0000 0000 0000 0000 0000
    4f52 4453 5441 5455 5300 004c 0000 0000  0100 0000 0000 0000 0000 0000 0000 0000
    554e 4954 534f 5244 0000 004e 0000 0000  0800 0000 0000 0000 0000 0000 0000 0000
    554e 4954 5344 454c 0000 004e 0000 0000  0800 0000 0000 0000 0000 0000 0000 0000
    0d)");
  want += " ORD00001S0000120240315T     120     120";
  want += " ORD00002S0000219991231F      20       0";
  want += " ORD00003S00004                5      -1";
  want += "*ORD00004S0000320000229T       1       1";
  want += '\x1A';
  EXPECT_EQ(ReadAll(*env, "ORHEAD.DBF"), want);
  // A second open works although `t` still exists, because Close has already given up the lock.
  EXPECT_TRUE(MustOpen(*env, "ORHEAD")->Check().ok());
}

TEST(DbfWrite, StockHeaderMemoPointerAndMemoFile) {
  auto env = NewMemEnv({2026, 12, 22});
  ASSERT_TRUE(CreateTable(*env, "", "STOCK", StockFields()).ok());
  auto t = MustOpen(*env, "STOCK");
  WriteStock(*t);
  ASSERT_TRUE(t->Close().ok());
  std::string dbf = ReadAll(*env, "STOCK.DBF");
  // The first byte is 0x83 here and 0x03 for ORHEAD, which has no memo field. The header length is
  // 0x121 = 289, that is 32 + 8 * 32 + 1, and the record length is 0x50 = 80.
  EXPECT_EQ(dbf.substr(0, 12), FromHex("837e 0c16 0500 0000 2101 5000"));
  // INFO is the third field, so its descriptor starts at 32 + 2 * 32 = 96 = 0x60. It is checked up
  // to the width byte, 0A for a pointer of 10 characters, and the decimals byte after it.
  EXPECT_EQ(dbf.substr(0x60, 18), FromHex("494e 464f 0000 0000 0000 004d 0000 0000 0a00"));
  // 0x145 is 0x121 + 36, the INFO field of record 1: the deletion flag, 5 bytes of CODE and 30 of
  // DESC come before it. The pointer is a block number written as text, right-aligned in 10
  // characters.
  EXPECT_EQ(dbf.substr(0x145, 10), "         1");
  EXPECT_EQ(dbf.size(), 0x121u + 5 * 80 + 1);
  // Record 3 has no memo: 10 blanks.
  EXPECT_EQ(dbf.substr(0x121 + 2 * 80 + 36, 10), std::string(10, ' '));

  std::string dbt = ReadAll(*env, "STOCK.DBT");
  ASSERT_EQ(dbt.size() % 512, 0u);
  // Reads just the low two bytes of the next free block number, which is enough for a file this
  // small. The header block and memo blocks 1 to 5 make six blocks, so both this number and the
  // file size divided by 512 should be 6.
  uint32_t next = static_cast<uint8_t>(dbt[0]) | (static_cast<uint8_t>(dbt[1]) << 8);
  EXPECT_EQ(next, dbt.size() / 512);
  EXPECT_EQ(dbt[16], 0x03);
  std::string memo1 = std::string(kStockMemo1) + "\x1A\x1A";
  EXPECT_EQ(dbt.substr(512, memo1.size()), memo1);
  // The rest of the memo's block must be zeros, so no leftover bytes from memory or an earlier
  // memo end up in the file.
  EXPECT_EQ(dbt.substr(512 + memo1.size(), 512 - memo1.size()),
            std::string(512 - memo1.size(), '\0'));
  // The 700-byte memo takes blocks 2 and 3; the next memo starts at 4.
  EXPECT_EQ(dbf.substr(0x121 + 80 + 36, 10), "         2");
  // Belongs to record 4, which is deleted: its memo takes a block like any other. Record 3 took
  // none, so the numbering goes straight from 3 to 4.
  EXPECT_EQ(dbf.substr(0x121 + 3 * 80 + 36, 10), "         4");
}

TEST(DbfWrite, HeaderCountAndSizeAfterEveryAppend) {
  auto env = NewMemEnv({2026, 12, 22});
  ASSERT_TRUE(CreateTable(*env, "", "SUPP", SuppFields()).ok());
  auto t = MustOpen(*env, "SUPP");
  for (uint32_t n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    AppendValues(*t, {{"REF", Value("S" + std::to_string(n))}});
    // Read while `t` is still open, without a Close. The count, the record and the end mark must
    // therefore be in the file as soon as each append returns.
    std::string f = ReadAll(*env, "SUPP.DBF");
    // Just the low byte of the four-byte count, which is enough for counts up to 5.
    uint32_t count = static_cast<uint8_t>(f[4]);
    EXPECT_EQ(count, n);
    EXPECT_EQ(f.size(), t->header_length() + n * t->record_length() + 1);
    EXPECT_EQ(f.back(), '\x1A');
  }
}

TEST(DbfWrite, AFailedValueChangesNoByte) {
  auto env = NewMemEnv();
  ASSERT_TRUE(CreateTable(*env, "", "STOCK", StockFields()).ok());
  auto t = MustOpen(*env, "STOCK");
  WriteStock(*t);
  std::string before_dbt = ReadAll(*env, "STOCK.DBT");
  std::string rec;
  ASSERT_TRUE(t->ReadRecord(1, &rec).ok());
  std::string copy = rec;
  // The value that does not fit, 1e6 in PRICES, comes last on purpose. DESC and INFO ahead of it
  // are acceptable, so a SetFields that applied values one by one would have changed the buffer
  // and added a memo block before it met the overflow.
  Status s = t->SetFields(&rec, {{t->FieldIndex("DESC"), Value("changed")},
                                 {t->FieldIndex("INFO"), Value("new memo")},
                                 {t->FieldIndex("PRICES"), Value(1e6)}});
  EXPECT_EQ(s.code(), Status::Code::kOverflow);
  EXPECT_EQ(rec, copy);
  EXPECT_EQ(ReadAll(*env, "STOCK.DBT"), before_dbt);  // no memo written for a refused update
}

TEST(DbfWrite, UnchangedMemoKeepsItsBlock) {
  auto env = NewMemEnv();
  ASSERT_TRUE(CreateTable(*env, "", "STOCK", StockFields()).ok());
  auto t = MustOpen(*env, "STOCK");
  WriteStock(*t);
  size_t size = ReadAll(*env, "STOCK.DBT").size();
  std::string rec;
  ASSERT_TRUE(t->ReadRecord(1, &rec).ok());
  // Setting a memo to the text it already has must add nothing to the memo file. Otherwise
  // rewriting a whole record would make the file grow each time.
  ASSERT_TRUE(t->SetFields(&rec, {{t->FieldIndex("INFO"), Value(kStockMemo1)}}).ok());
  EXPECT_EQ(ReadAll(*env, "STOCK.DBT").size(), size);
  // A changed memo goes into a new block at the end, so the file grows by exactly 512 bytes. The
  // old block is not reused, and the record on disk points to it until WriteRecord stores the new
  // pointer.
  ASSERT_TRUE(t->SetFields(&rec, {{t->FieldIndex("INFO"), Value("other")}}).ok());
  EXPECT_EQ(ReadAll(*env, "STOCK.DBT").size(), size + 512);
  ASSERT_TRUE(t->WriteRecord(1, rec).ok());
  EXPECT_EQ(t->GetField(rec, t->FieldIndex("INFO"))->text(), "other");
}

TEST(DbfFiles, NamesFoundInAnyCaseAndCreatedUpperCase) {
  auto env = NewMemEnv();
  ASSERT_TRUE(CreateTable(*env, "data", "stock", StockFields()).ok());
  EXPECT_TRUE(env->Exists("data/STOCK.DBF"));
  EXPECT_TRUE(env->Exists("data/STOCK.DBT"));
  // Mixed case names, different for the two files, show that each one is looked up separately
  // without regard to case and that path() and memo_path() report the name as found.
  ASSERT_TRUE(env->Rename("data/STOCK.DBF", "data/Stock.dbf").ok());
  ASSERT_TRUE(env->Rename("data/STOCK.DBT", "data/stock.Dbt").ok());
  auto t = DbfFile::Open(*env, "data", "STOCK");
  ASSERT_TRUE(t.ok()) << t.status().ToString();
  EXPECT_EQ((*t)->path(), "data/Stock.dbf");
  EXPECT_EQ((*t)->memo_path(), "data/stock.Dbt");
  // A second table of the same name cannot be created in another case.
  EXPECT_EQ(CreateTable(*env, "data", "STOCK", StockFields()).code(),
            Status::Code::kInvalidArgument);
  // Names that could reach outside the directory are refused.
  EXPECT_EQ(DbfFile::Open(*env, "data", "../STOCK").status().code(),
            Status::Code::kInvalidArgument);
}

TEST(DbfFiles, ExclusiveOpenConflictsWithASecondOpen) {
  auto env = NewMemEnv();
  ASSERT_TRUE(CreateTable(*env, "", "SUPP", SuppFields()).ok());
  auto a = MustOpen(*env, "SUPP");
  auto b = DbfFile::Open(*env, "", "SUPP");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.status().code(), Status::Code::kConflict);
  EXPECT_EQ(b.status().path(), "SUPP.DBF");
  // Destroying the holder must release the lock, even without an explicit Close, or the next open
  // would conflict as well.
  a.reset();
  EXPECT_TRUE(DbfFile::Open(*env, "", "SUPP").ok());
}

// A program that takes no lock writes the table while this one holds it:
// every later write here is refused with kChanged, and what it wrote stays.
TEST(DbfFiles, WritesAreRefusedAfterAnotherProgramChangedTheTable) {
  auto env = NewMemEnv();
  ASSERT_TRUE(CreateTable(*env, "", "STOCK", StockFields()).ok());
  auto held = MustOpen(*env, "STOCK");
  AppendValues(*held, {{"CODE", Value("A0001")}, {"INFO", Value("ours")}});
  DbfOpenOptions no_lock;
  // Only the lock is switched off. The second opener can still write, which is what lets it change
  // the table under the first one.
  no_lock.exclusive = false;
  {
    auto other = DbfFile::Open(*env, "", "STOCK", no_lock);
    ASSERT_TRUE(other.ok()) << other.status().ToString();
    AppendValues(**other, {{"CODE", Value("B0002")}, {"INFO", Value("theirs")}});
    ASSERT_TRUE((*other)->Close().ok());
  }
  // Taken after the other program's write, so the final comparison shows that its record and memo
  // survive and that none of the refused calls left a byte behind.
  const std::string dbf = ReadAll(*env, "STOCK.DBF"), dbt = ReadAll(*env, "STOCK.DBT");
  std::string rec = held->BlankRecord();
  // Field 2 is the memo INFO. SetFields writes memo text to the memo file at once, so it has to
  // notice the change itself and cannot leave that to the later record write.
  EXPECT_EQ(held->SetFields(&rec, {{2, Value("a new memo")}}).code(), Status::Code::kChanged);
  // Field 0 is plain text and changes only the buffer in memory, so this succeeds. The refusal
  // comes when the record is to be written.
  ASSERT_TRUE(held->SetFields(&rec, {{0, Value("C0003")}}).ok());
  EXPECT_EQ(held->AppendRecord(rec).status().code(), Status::Code::kChanged);
  EXPECT_EQ(held->WriteRecord(1, rec).code(), Status::Code::kChanged);
  EXPECT_EQ(held->Pack().code(), Status::Code::kChanged);
  EXPECT_EQ(ReadAll(*env, "STOCK.DBF"), dbf);
  EXPECT_EQ(ReadAll(*env, "STOCK.DBT"), dbt);
}

// Another program writes a new table beside the held one and renames it over
// its name (as programs that save whole files do). The old file, still open
// here, looks as this object left it, so only a look-up by name tells: every
// later write is refused, on the record file and through a work area (whose
// files go through the rollback journal), and the new file stays as written.
TEST(DbfFiles, WritesAreRefusedAfterAnotherProgramReplacedTheTable) {
  struct Case {
    const char* name;
    bool through_work_area;
  };
  const Case cases[] = {{"record file", false}, {"work area", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = NewMemEnv();
    ASSERT_TRUE(CreateTable(*env, "", "STOCK", StockFields()).ok());
    std::unique_ptr<DbfFile> held;
    std::unique_ptr<Database> db;
    // A write of this program's own first: its stamp is the one compared.
    if (c.through_work_area) {
      db = std::make_unique<Database>(*env, "");
      ASSERT_TRUE(db->Use("STOCK").ok());
      ASSERT_TRUE(db->current().AppendBlank().ok());
      ASSERT_TRUE(db->current().ReplaceMany({{"CODE", Value("A0001")}}).ok());
    } else {
      held = MustOpen(*env, "STOCK");
      ASSERT_NE(held, nullptr);
      AppendValues(*held, {{"CODE", Value("A0001")}});
    }
    std::string theirs = ReadAll(*env, "STOCK.DBF");
    // Guards the header decode and the index below, which read from the buffer without checks of
    // their own.
    ASSERT_GT(theirs.size(), 40u);
    // Skips the deletion flag of record 1 to reach the first letter of CODE. The size and count
    // stay the same, so the replacement cannot be told from the old file by its length.
    theirs[DecodeDbfHeader(theirs.data()).header_length + 1] = 'Z';  // their CODE "Z0001"
    // Written under another name and then renamed. Writing to STOCK.DBF directly would change the
    // file that is held open, which is the case the test before this one covers.
    WriteAll(*env, "STOCK.NEW", theirs);
    ASSERT_TRUE(env->Rename("STOCK.NEW", "STOCK.DBF").ok());

    Status s;
    if (c.through_work_area) {
      WorkArea& a = db->current();
      s = a.AppendBlank();
      // The refusal may come from the append or from the replace after it; `s` keeps whichever
      // fails first.
      if (s.ok()) s = a.ReplaceMany({{"CODE", Value("C0003")}});
    } else {
      std::string rec = held->BlankRecord();
      ASSERT_TRUE(held->SetFields(&rec, {{0, Value("C0003")}}).ok());
      s = held->AppendRecord(rec).status();
      EXPECT_EQ(held->WriteRecord(1, rec).code(), Status::Code::kChanged);
    }
    EXPECT_EQ(s.code(), Status::Code::kChanged) << s.ToString();
    EXPECT_EQ(ReadAll(*env, "STOCK.DBF"), theirs);
  }
}

TEST(DbfFiles, CodePagesConvertToAndFrom437) {
  auto env = NewMemEnv();
  ASSERT_TRUE(CreateTable(*env, "", "SUPP", SuppFields()).ok());
  {
    auto t = MustOpen(*env, "SUPP");
    AppendValues(*t, {{"SNAME", Value("50\x9B")}});  // 437: cent sign
  }
  std::string f = ReadAll(*env, "SUPP.DBF");
  struct Case {
    uint8_t ldid;
    char stored;     // the byte of the cent sign in that page
    char read_back;  // what the engine gives (437)
  } cases[] = {{0x01, '\x9B', '\x9B'},
               {0x02, '\xBD', '\x9B'},
               {0x57, '\xA2', '\x9B'},
               {0x03, '\x9B', '?'}};  // 0x9B in 1252 is a character 437 lacks
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.ldid));
    std::string g = f;
    // Byte 29 of the header is the code page mark. The stored cent sign is changed along with it,
    // so the file looks like one written by a program using that page.
    g[29] = static_cast<char>(c.ldid);
    g[g.find("50\x9B") + 2] = c.stored;
    WriteAll(*env, "SUPP.DBF", g);
    auto t = MustOpen(*env, "SUPP");
    std::string rec;
    ASSERT_TRUE(t->ReadRecord(1, &rec).ok());
    EXPECT_EQ(t->GetField(rec, t->FieldIndex("SNAME"))->text(), std::string("50") + c.read_back);
  }
  // Writing into a code page 850 table: converted, or refused when 850 lacks the character.
  std::string g = f;
  g[29] = 0x02;
  WriteAll(*env, "SUPP.DBF", g);
  auto t = MustOpen(*env, "SUPP");
  std::string rec = t->BlankRecord();
  // The engine works in 437, where the cent sign is 0x9B. It must be stored as 0xBD, the 850 byte,
  // which the last line of this test looks for in the file itself.
  ASSERT_TRUE(t->SetFields(&rec, {{t->FieldIndex("SNAME"), Value("\x9B")}}).ok());  // cent
  ASSERT_TRUE(t->WriteRecord(1, rec).ok());
  EXPECT_EQ(t->SetFields(&rec, {{t->FieldIndex("SNAME"), Value("\xE3")}}).code(),  // pi
            Status::Code::kInvalidArgument);
  t.reset();
  // SNAME begins at offset 7 of the record, after the deletion flag and 6 bytes of REF. Looking at
  // the raw byte matters because a read through the engine would convert it back and hide a
  // missing conversion.
  EXPECT_EQ(ReadAll(*env, "SUPP.DBF")[0x121 + 7], '\xBD');
}

TEST(DbfFiles, CodePageFromSideFileWhenUnmarked) {
  auto env = NewMemEnv();
  ASSERT_TRUE(CreateTable(*env, "", "SUPP", SuppFields()).ok());
  {
    auto t = MustOpen(*env, "SUPP");
    AppendValues(*t, {{"SNAME", Value("x")}});
  }
  std::string f = ReadAll(*env, "SUPP.DBF");
  // With no mark in the header, the page has to come from the side file. The side file's name is
  // in lower case, so it too must be found without regard to case.
  f[29] = 0;
  // REF was left blank, so the first "x" followed by blanks is the SNAME value. It becomes the
  // cent sign of page 850, which must read back as 0x9B.
  f[f.find("x  ")] = '\xBD';
  WriteAll(*env, "SUPP.DBF", f);
  WriteAll(*env, "supp.cpg", "CP850\n");
  auto t = MustOpen(*env, "SUPP");
  EXPECT_EQ(t->code_page(), CodePage::kCp850);
  std::string rec;
  ASSERT_TRUE(t->ReadRecord(1, &rec).ok());
  EXPECT_EQ(t->GetField(rec, t->FieldIndex("SNAME"))->text(), "\x9B");
}

// --- damaged files, one case per rule

struct Damage {
  // One damaged file. `mutate` gets fresh copies of both good files and breaks one rule; `code`
  // and `message_part` are what the resulting Status must carry. With `at_open` false the open
  // must succeed, because the damage lies in data that is read only when a field is asked for.
  std::string name;
  std::function<void(std::string& dbf, std::string& dbt)> mutate;
  Status::Code code;
  std::string message_part;
  bool at_open = true;  // else found when reading record 1's fields
};

TEST(DbfDamage, EachBrokenRuleGivesAClearStatus) {
  auto env = NewMemEnv();
  ASSERT_TRUE(CreateTable(*env, "", "STOCK", StockFields()).ok());
  {
    auto t = MustOpen(*env, "STOCK");
    WriteStock(*t);
  }
  const std::string good_dbf = ReadAll(*env, "STOCK.DBF");
  const std::string good_dbt = ReadAll(*env, "STOCK.DBT");
  // Stores a 16-bit header value with the low byte first: 40 becomes 28 00 and 60000 becomes 60
  // EA. It is used on the header length at byte 8 and the record length at byte 10.
  auto set16 = [](std::string& s, size_t at, int v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>(v >> 8);
  };
  const size_t rec1 = 0x121;
  // Offsets follow from the layout: descriptor n (from 0) starts at 0x20 + n * 0x20, with the type
  // at +11 and the decimals at +17, so 0xA0 is PRICEP, the fifth field. In a record, INFO is at 36
  // and PRICEP at 52. Replacements inside a record keep the field's width, 10 or 8 characters, so
  // nothing after them moves and only the intended rule is broken.
  Damage cases[] = {
      {"shorter than a header", [](std::string& d, std::string&) { d.resize(20); },
       Status::Code::kCorruption, "shorter than a header"},
      {"later format", [](std::string& d, std::string&) { d[0] = '\x8B'; },
       Status::Code::kUnsupported, "0x8B"},
      {"not a table", [](std::string& d, std::string&) { d[0] = 'P'; }, Status::Code::kCorruption,
       "version byte 0x50"},
      {"header length too short", [&](std::string& d, std::string&) { set16(d, 8, 40); },
       Status::Code::kCorruption, "header length"},
      {"header length past the end", [&](std::string& d, std::string&) { set16(d, 8, 60000); },
       Status::Code::kCorruption, "shorter than its header length"},
      {"no end mark", [](std::string& d, std::string&) { d[0x120] = ' '; },
       Status::Code::kCorruption, "0x0D"},
      {"record length differs", [&](std::string& d, std::string&) { set16(d, 10, 81); },
       Status::Code::kCorruption, "record length"},
      {"unknown field type", [](std::string& d, std::string&) { d[0x20 + 11] = 'F'; },
       Status::Code::kUnsupported, "type 'F'"},
      {"date not 8 wide",
       [&](std::string& d, std::string&) {
         d[0x20 + 11] = 'D';  // CODE (width 5) as a date
       },
       Status::Code::kCorruption, "date not 8 wide"},
      {"two fields of one name",
       [](std::string& d, std::string&) { d.replace(0x40, 4, "CODE"); },  // DESC -> CODE
       Status::Code::kCorruption, "two fields named CODE"},
      {"numeric decimals as wide as the field",
       [](std::string& d, std::string&) { d[0xA0 + 17] = 8; },  // PRICEP 8.8
       Status::Code::kCorruption, "numeric width"},
      {"field name empty", [](std::string& d, std::string&) { d[0x20] = 0; },
       Status::Code::kCorruption, "has no name"},
      {"memo file too short", [](std::string&, std::string& m) { m.resize(2); },
       Status::Code::kCorruption, "too short"},
      {"not a number in a record",
       [&](std::string& d, std::string&) { d.replace(rec1 + 52, 8, "  1x.25 "); },
       Status::Code::kCorruption, "not a number in field PRICEP", false},
      {"memo block past the end",
       [&](std::string& d, std::string&) { d.replace(rec1 + 36, 10, "      9999"); },
       Status::Code::kCorruption, "past the end", false},
      {"memo block number not a number",
       [&](std::string& d, std::string&) { d.replace(rec1 + 36, 10, "   1x     "); },
       Status::Code::kCorruption, "memo block number", false},
      {"memo without an end",
       [&](std::string&, std::string& m) {
         // Keeps the header block and fills everything after it with text that has no end byte.
         // Record 1 still points to block 1, and the text is longer than the largest memo allowed,
         // so the read must give up at that limit.
         m = m.substr(0, 512) + std::string(MemoFile::kMaxMemoBytes + 1000, 'x');
       },
       Status::Code::kCorruption, "has no end", false},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts again from the good files, so damage from one case cannot leak into the
    // next.
    std::string dbf = good_dbf, dbt = good_dbt;
    c.mutate(dbf, dbt);
    WriteAll(*env, "STOCK.DBF", dbf);
    WriteAll(*env, "STOCK.DBT", dbt);
    auto t = DbfFile::Open(*env, "", "STOCK");
    if (c.at_open) {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.status().code(), c.code) << t.status().ToString();
      EXPECT_NE(t.status().message().find(c.message_part), std::string::npos)
          << t.status().message();
      continue;
    }
    ASSERT_TRUE(t.ok()) << t.status().ToString();
    std::string rec;
    ASSERT_TRUE((*t)->ReadRecord(1, &rec).ok());
    Status first;
    // The whole record is read and only the first error kept, because the broken field differs
    // from case to case.
    for (size_t i = 0; i < (*t)->fields().size(); ++i) {
      auto v = (*t)->GetField(rec, static_cast<int>(i));
      if (!v.ok() && first.ok()) first = v.status();
    }
    EXPECT_EQ(first.code(), c.code) << first.ToString();
    EXPECT_NE(first.message().find(c.message_part), std::string::npos) << first.message();
  }
}

TEST(DbfDamage, CheckListsEveryBrokenRecord) {
  auto env = NewMemEnv();
  ASSERT_TRUE(CreateTable(*env, "", "STOCK", StockFields()).ok());
  {
    auto t = MustOpen(*env, "STOCK");
    WriteStock(*t);
  }
  std::string f = ReadAll(*env, "STOCK.DBF");
  // Each edit breaks a different rule in a different record, and records 1 and 3 stay good, so the
  // test shows that Check goes on after a problem and names the right records.
  f.replace(0x121 + 80 + 52, 8, "  abc   ");         // record 2: PRICEP
  f.replace(0x121 + 3 * 80 + 36, 10, "     99999");  // record 4: memo past the end
  f[0x121 + 4 * 80] = 'X';                           // record 5: deletion flag
  // Extra bytes after the end mark make the file size disagree with the count. This is a fault of
  // the file as a whole, so it is expected ahead of the faults in single records.
  f += "junk";
  WriteAll(*env, "STOCK.DBF", f);
  auto t = MustOpenReadOnly(*env, "STOCK");
  std::vector<std::string> problems;
  Status s = t->Check(&problems);
  EXPECT_EQ(s.code(), Status::Code::kCorruption);
  ASSERT_EQ(problems.size(), 4u) << ::testing::PrintToString(problems);
  // The leading number names the broken rule, not a position in the list. After the file's own
  // problem the entries follow record order, which is why the rule numbers run 3, 5, 6, 4.
  EXPECT_EQ(problems[0].substr(0, 3), "3: ");
  EXPECT_NE(problems[1].find("5: record 2"), std::string::npos) << problems[1];
  EXPECT_NE(problems[2].find("6: record 4"), std::string::npos) << problems[2];
  EXPECT_NE(problems[3].find("4: record 5"), std::string::npos) << problems[3];
}

TEST(DbfDamage, MissingMemoFileIsNamed) {
  auto env = NewMemEnv();
  ASSERT_TRUE(CreateTable(*env, "d", "STOCK", StockFields()).ok());
  ASSERT_TRUE(env->Remove("d/STOCK.DBT").ok());
  auto t = DbfFile::Open(*env, "d", "STOCK");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.status().code(), Status::Code::kNotFound);
  EXPECT_EQ(t.status().path(), "d/STOCK.DBT");
  EXPECT_NE(t.status().message().find("memo file d/STOCK.DBT"), std::string::npos);
}

// A count that disagrees with the file: read up to what the file holds and
// counts, never cut at open, every write refused (no byte changes), until
// SettleRecordCount takes the records past the count in or cuts them off.
TEST(DbfDamage, RecordCountAgainstFileSize) {
  auto env = NewMemEnv();
  ASSERT_TRUE(CreateTable(*env, "", "ORHEAD", OrheadFields()).ok());
  {
    auto t = MustOpen(*env, "ORHEAD");
    WriteOrhead(*t);
  }
  const std::string good = ReadAll(*env, "ORHEAD.DBF");
  struct Case {
    std::string name;
    uint32_t header_count;
    size_t cut;         // bytes removed from the end
    std::string added;  // bytes added at the end
    uint32_t want_count, want_beyond;
    uint64_t want_stray;
    // The good file is 225 + 4 * 40 + 1 = 386 bytes. Cutting 10 leaves 376, so 151 bytes follow
    // the header: 3 whole records and 31 stray bytes. The readable count is the smaller of the
    // header's count and the whole records present; records past the header's count are reported
    // separately.
    uint32_t after_take, after_cut;  // the count SettleRecordCount leaves
  } cases[] = {
      {"as written", 4, 0, "", 4, 0, 0, 4, 4},
      {"count too low (records past it)", 3, 0, "", 3, 1, 0, 4, 3},
      {"count of 0", 0, 0, "", 0, 4, 0, 4, 0},
      {"count too high", 5, 0, "", 4, 0, 0, 4, 4},
      {"huge count", 0xFFFFFFFF, 0, "", 4, 0, 0, 4, 4},
      {"cut inside the last record", 4, 10, "", 3, 0, 31, 3, 3},
      {"no end mark", 4, 1, "", 4, 0, 0, 4, 4},
      {"a partial record, no end mark", 4, 1, std::string(17, 'P'), 4, 0, 17, 4, 4},
      {"a record and a partial one past the count", 3, 1, std::string(17, 'P'), 3, 1, 17, 4, 3},
  };
  for (const Case& c : cases) {
    for (bool take : {true, false}) {
      SCOPED_TRACE(c.name + (take ? ", taken in" : ", cut off"));
      std::string f = good.substr(0, good.size() - c.cut) + c.added;
      // Writes the header count into bytes 4 to 7, low byte first.
      for (int i = 0; i < 4; ++i) f[4 + i] = static_cast<char>((c.header_count >> (8 * i)) & 0xFF);
      WriteAll(*env, "ORHEAD.DBF", f);
      // True for two cases only, "as written" and "no end mark". A count that is too high has
      // nothing beyond it and no stray bytes, so it is caught by the comparison with the header's
      // count alone.
      const bool settled =
          c.want_beyond == 0 && c.want_stray == 0 && c.want_count == c.header_count;
      {
        auto reader = MustOpenReadOnly(*env, "ORHEAD");
        EXPECT_EQ(reader->record_count(), c.want_count);
        EXPECT_EQ(reader->records_beyond_count(), c.want_beyond);
        EXPECT_EQ(reader->stray_bytes(), c.want_stray);
        EXPECT_EQ(reader->CountSettled().ok(), settled);
        EXPECT_EQ(reader->Check().ok(), settled);
      }
      auto t = MustOpen(*env, "ORHEAD");
      EXPECT_EQ(t->record_count(), c.want_count);
      if (!settled) {
        // Read as it is; not one byte written, whatever is tried.
        std::string rec;
        // With a count of 0 there is no last record to read or rewrite, though all four records
        // are still in the file past the count.
        if (c.want_count > 0) {
          ASSERT_TRUE(t->ReadRecord(c.want_count, &rec).ok());
          EXPECT_EQ(t->WriteRecord(c.want_count, rec).code(), Status::Code::kCountMismatch);
        }
        EXPECT_EQ(t->CheckAppend().code(), Status::Code::kCountMismatch);
        EXPECT_EQ(t->AppendRecord(t->BlankRecord()).status().code(), Status::Code::kCountMismatch);
        EXPECT_EQ(t->Pack().code(), Status::Code::kCountMismatch);
        EXPECT_EQ(t->CountSettled().code(), Status::Code::kCountMismatch);
        EXPECT_NE(t->CountSettled().message().find("ORHEAD.DBF"), std::string::npos);
        EXPECT_EQ(ReadAll(*env, "ORHEAD.DBF"), f);
      }
      // The records kept are the ones the file held, in order.
      if (c.want_beyond > 0) {
        std::string past;
        ASSERT_TRUE(t->ReadRecordPastCount(1, &past).ok());
        // Numbering past the count starts at 1 again. With a count of 3, the first such record is
        // at 225 + 3 * 40 = 345.
        EXPECT_EQ(past, good.substr(225 + c.want_count * 40, 40));
      }
      // `take` decides only about whole records past the count. A partial one is dropped either
      // way: with a header count of 3, one more record and 17 stray bytes, taking in gives 4
      // records and cutting off gives 3.
      ASSERT_TRUE(t->SettleRecordCount(take).ok());
      const uint32_t n = take ? c.after_take : c.after_cut;
      EXPECT_EQ(t->record_count(), n);
      EXPECT_TRUE(t->CountSettled().ok());
      const std::string settled_file = ReadAll(*env, "ORHEAD.DBF");
      // A table whose count was right is left as it is (a missing end mark too).
      EXPECT_EQ(settled_file.size(), settled ? f.size() : 225u + n * 40 + 1);
      EXPECT_EQ(static_cast<uint8_t>(settled_file[4]), n);
      EXPECT_EQ(settled_file.substr(225, n * 40), f.substr(225, n * 40));
      EXPECT_TRUE(t->Check().ok()) << t->Check().ToString();
      // The next append goes right after the kept records and leaves an exact file.
      AppendValues(*t, {{"ORDNO", Value("NEW")}});
      EXPECT_EQ(t->record_count(), n + 1);
      std::string after = ReadAll(*env, "ORHEAD.DBF");
      // Holds for every case, including a settled table without an end mark: the append must write
      // the mark as well as the record.
      EXPECT_EQ(after.size(), 225u + (n + 1) * 40 + 1);
      EXPECT_EQ(static_cast<uint8_t>(after[4]), n + 1);
      EXPECT_TRUE(t->Check().ok()) << t->Check().ToString();
    }
  }
}

// --- pack

TEST(DbfPack, RemovesDeletedRecordsAndKeepsMemoBlocks) {
  auto env = NewMemEnv();
  ASSERT_TRUE(CreateTable(*env, "", "STOCK", StockFields()).ok());
  {
    auto t = MustOpen(*env, "STOCK");
    WriteStock(*t);
  }
  // Renamed so that the test can tell whether the packed file keeps the name the table was found
  // under or gets the upper-case name used for new tables.
  ASSERT_TRUE(env->Rename("STOCK.DBF", "stock.dbf").ok());
  auto t = MustOpen(*env, "STOCK");
  // The deleted record's memo stays in block 4 after the pack. Since no block moves, the pointers
  // in the remaining records stay valid without being rewritten.
  const std::string dbt_before = ReadAll(*env, "STOCK.DBT");
  ASSERT_TRUE(t->Pack().ok());
  EXPECT_EQ(t->record_count(), 4u);
  EXPECT_EQ(t->path(), "stock.dbf");  // the name it was found under
  std::vector<std::string> codes, memos;
  for (uint32_t r = 1; r <= t->record_count(); ++r) {
    std::string rec;
    ASSERT_TRUE(t->ReadRecord(r, &rec).ok());
    codes.push_back(t->GetField(rec, 0)->text());
    memos.push_back(t->GetField(rec, 2)->text());
  }
  EXPECT_EQ(codes, (std::vector<std::string>{"A0001", "A0002", "A0003", "A0005"}));
  EXPECT_EQ(memos, (std::vector<std::string>{kStockMemo1, std::string(700, 'x'), "", "Fifth"}));
  // The memo file is not rewritten: the one rename of the record file is the pack.
  EXPECT_EQ(ReadAll(*env, "STOCK.DBT"), dbt_before);
  ASSERT_TRUE(t->Close().ok());
  auto names = env->ListDir("");
  EXPECT_EQ(names->size(), 2u);  // no leftovers beside stock.dbf and STOCK.DBT
}

// A table is whole when it opens, every field of every record reads, and the
// file size matches its count.
// `reader` opens as another program would: without a lock and without
// finishing or undoing anything.
void ExpectWhole(Env& env, const std::string& name, std::vector<std::string>* codes,
                 bool reader = false) {
  DbfOpenOptions options;
  // The two flags go together: a normal open locks the table and may clean up after a stopped
  // operation, while a reader does neither and sees the files as they were left.
  options.writable = options.exclusive = !reader;
  auto t = DbfFile::Open(env, "", name, options);
  ASSERT_TRUE(t.ok()) << t.status().ToString();
  EXPECT_TRUE((*t)->Check().ok()) << (*t)->Check().ToString();
  codes->clear();
  for (uint32_t r = 1; r <= (*t)->record_count(); ++r) {
    std::string rec;
    ASSERT_TRUE((*t)->ReadRecord(r, &rec).ok());
    for (size_t i = 0; i < (*t)->fields().size(); ++i) {
      auto v = (*t)->GetField(rec, static_cast<int>(i));
      ASSERT_TRUE(v.ok()) << "record " << r << ": " << v.status().ToString();
    }
    // A deleted record is listed with a star, so "A0004*" in a list shows that the record is there
    // and still marked deleted.
    codes->push_back((*t)->GetField(rec, 0)->text() + (DbfFile::IsDeleted(rec) ? "*" : ""));
    // Each known code is matched with its own memo text. A pointer into the wrong block could
    // still read without an error, so a readable memo alone would not prove that record and memo
    // belong together.
    if ((*t)->fields()[2].type == FieldType::kMemo) {
      std::string memo = (*t)->GetField(rec, 2)->text();
      std::string code = (*t)->GetField(rec, 0)->text();
      if (code == "A0001") {
        EXPECT_EQ(memo, kStockMemo1);
      }
      if (code == "A0002") {
        EXPECT_EQ(memo, std::string(700, 'x'));
      }
      if (code == "A0005") {
        EXPECT_EQ(memo, "Fifth");
      }
    }
  }
}

TEST(DbfFaults, PackStoppedAtAnyWriteLeavesOldOrNewTable) {
  const std::vector<std::string> kOld = {"A0001", "A0002", "A0003", "A0004*", "A0005"};
  const std::vector<std::string> kNew = {"A0001", "A0002", "A0003", "A0005"};
  ForEachFailingWrite(
      [&](FailingWrite& at) {
        // Each run builds its table afresh, so the files left by one stopped pack cannot affect
        // the next run.
        auto base = NewMemEnv();
        ASSERT_TRUE(CreateTable(*base, "", "STOCK", StockFields()).ok());
        {
          auto t = MustOpen(*base, "STOCK");
          WriteStock(*t);
        }
        // The fault layer wraps `base`. The pack runs through the layer, while the checks
        // afterwards open `base` directly and see what really reached the files, with no faults in
        // their way.
        FaultEnv faulty(*base);
        auto t = DbfFile::Open(faulty, "", "STOCK");
        ASSERT_TRUE(t.ok());
        // Armed only after the table is built and opened, so that the failure falls within Pack.
        at.ArmOn(faulty);
        Status s = (*t)->Pack();
        const bool finished = at.finished = s.ok();
        // Destroys the DbfFile and with it the lock, which the writable open further down needs.
        t->reset();
        std::vector<std::string> codes;
        {
          // Before anything is finished or undone, another program reads each
          // record with its own memo, in the old table or in the new one.
          SCOPED_TRACE("read by another program");
          // The reader has to come first. The writable open after it cleans up what the stopped
          // pack left, and then the state another program would meet could no longer be seen.
          ExpectWhole(*base, "STOCK", &codes, /*reader=*/true);
          EXPECT_TRUE(codes == kOld || codes == kNew) << ::testing::PrintToString(codes);
        }
        ExpectWhole(*base, "STOCK", &codes);
        // A pack that reported success must show the new table. One that reported failure may show
        // either, since the stop can come after the rename that puts the new file in place.
        if (finished) {
          EXPECT_EQ(codes, kNew);
        } else {
          EXPECT_TRUE(codes == kOld || codes == kNew) << ::testing::PrintToString(codes);
        }
        // Reopening cleaned up every leftover of the stopped pack.
        auto names = base->ListDir("");
        EXPECT_EQ(names->size(), 2u) << ::testing::PrintToString(*names);
      },
      {.limit = 199});
}

// A bulk append counts its records only at FinishBulk: a stop at any write
// leaves the old table or the whole new one, and settling the count (cutting
// what lies past it) leaves an exact file either way.
TEST(DbfFaults, BulkAppendStoppedAtAnyWriteCountsAllOrNone) {
  ForEachFailingWrite(
      [&](FailingWrite& at) {
        auto base = NewMemEnv();
        ASSERT_TRUE(CreateTable(*base, "", "STOCK", StockFields()).ok());
        FaultEnv faulty(*base);
        bool finished = false;
        {
          auto t = DbfFile::Open(faulty, "", "STOCK");
          ASSERT_TRUE(t.ok());
          at.ArmOn(faulty);
          Status s;
          for (int i = 0; i < 3 && s.ok(); ++i) {
            std::string rec = (*t)->BlankRecord();
            // Position 1 skips the deletion flag, and the text is exactly the 5 characters of CODE
            // ("B0000" for the first), so the record keeps its length.
            rec.replace(1, 5, "B000" + std::to_string(i));
            auto block = (*t)->AppendMemo("bulk memo " + std::to_string(i));
            s = block.status();
            // The memo is stored first and its block number then written into the INFO field by
            // hand, because this path does not go through SetFields. A record is therefore handed
            // over only after its memo has been accepted.
            if (s.ok()) EncodeMemoPointer(*block, &rec[(*t)->field_offset(2)]);
            if (s.ok()) s = (*t)->BulkAppend(rec);
          }
          if (s.ok()) s = (*t)->FinishBulk();
          finished = at.finished = s.ok();
        }
        auto t = MustOpen(*base, "STOCK");
        ASSERT_NE(t, nullptr);
        EXPECT_TRUE(t->record_count() == 0 || t->record_count() == 3) << t->record_count();
        // Ties the reported result to the file in both directions: success means all three records
        // are counted, and a failure means none are.
        EXPECT_EQ(finished, t->record_count() == 3);
        // What the stopped bulk append wrote past the count stays until it is cut.
        EXPECT_EQ(t->CountSettled().ok(),
                  ReadAll(*base, "STOCK.DBF").size() == 0x121u + t->record_count() * 80 + 1);
        ASSERT_TRUE(t->SettleRecordCount(/*take=*/false).ok());
        EXPECT_EQ(ReadAll(*base, "STOCK.DBF").size(), 0x121u + t->record_count() * 80 + 1);
        EXPECT_TRUE(t->Check().ok()) << t->Check().ToString();
        for (uint32_t r = 1; r <= t->record_count(); ++r) {
          std::string rec;
          ASSERT_TRUE(t->ReadRecord(r, &rec).ok());
          // Memo texts were numbered from 0 and records from 1, so record r must hold memo r - 1.
          // This catches records that were counted but point to the wrong memo.
          EXPECT_EQ(t->GetField(rec, 2)->text(), "bulk memo " + std::to_string(r - 1));
        }
      },
      {.limit = 99});
}

TEST(DbfFaults, AppendsStoppedAtAnyWriteLeaveWholeRecords) {
  ForEachFailingWrite(
      [&](FailingWrite& at) {
        auto base = NewMemEnv();
        ASSERT_TRUE(CreateTable(*base, "", "STOCK", StockFields()).ok());
        FaultEnv faulty(*base);
        {
          // Unlike the bulk case, every AppendRecord counts its own record, so a stop may leave
          // any number from 0 to 5. The block ends the object's life, and its lock, before the
          // table is opened again through `base`.
          auto t = DbfFile::Open(faulty, "", "STOCK");
          ASSERT_TRUE(t.ok());
          at.ArmOn(faulty);
          std::string rec = (*t)->BlankRecord();
          Status s;
          int appended = 0;
          for (int i = 0; i < 5 && s.ok(); ++i) {
            // The same buffer serves for every append. Both fields are set again each time, so
            // nothing from the record before carries over.
            s = (*t)->SetFields(&rec, {{0, Value("C" + std::to_string(i))},
                                       {2, Value("memo " + std::to_string(i))}});
            if (s.ok()) s = (*t)->AppendRecord(rec).status();
            if (s.ok()) ++appended;
          }
          at.finished = s.ok();
        }
        auto t = MustOpen(*base, "STOCK");
        ASSERT_NE(t, nullptr);
        // What the stopped append left past the count stays until it is cut off.
        EXPECT_EQ(t->CountSettled().ok(),
                  ReadAll(*base, "STOCK.DBF").size() == 0x121u + t->record_count() * 80 + 1);
        ASSERT_TRUE(t->SettleRecordCount(/*take=*/false).ok());
        EXPECT_EQ(ReadAll(*base, "STOCK.DBF").size(), 0x121u + t->record_count() * 80 + 1);
        for (uint32_t r = 1; r <= t->record_count(); ++r) {
          std::string rec;
          ASSERT_TRUE(t->ReadRecord(r, &rec).ok());
          // The records kept must be the first ones appended, in order and each with its own memo.
          // A gap, or a record counted before it was completely written, would fail here.
          EXPECT_EQ(t->GetField(rec, 0)->text(), "C" + std::to_string(r - 1));
          EXPECT_EQ(t->GetField(rec, 2)->text(), "memo " + std::to_string(r - 1));
        }
        // The table goes on: one more append gives an exact file.
        uint32_t before = t->record_count();
        std::string rec = t->BlankRecord();
        ASSERT_TRUE(t->SetFields(&rec, {{0, Value("LAST")}, {2, Value("last")}}).ok());
        ASSERT_TRUE(t->AppendRecord(rec).ok());
        EXPECT_TRUE(t->Check().ok()) << t->Check().ToString();
        ASSERT_TRUE(t->Close().ok());
        std::string f = ReadAll(*base, "STOCK.DBF");
        EXPECT_EQ(f.size(), 0x121u + (before + 1) * 80 + 1);
        // Reopened after the Close, so the last record and its memo are read from the files and
        // not from anything the first object still held.
        auto again = MustOpen(*base, "STOCK");
        ASSERT_TRUE(again->ReadRecord(before + 1, &rec).ok());
        EXPECT_EQ(again->GetField(rec, 2)->text(), "last");
      },
      {.limit = 99});
}

}  // namespace
}  // namespace vm::engine

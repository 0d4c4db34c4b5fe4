// Tables written by other programs (the fixture folders) and byte-level
// variants of them read back with the values they were meant to hold.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "engine/dbf_file.h"
#include "test_util.h"

namespace vm::engine {
namespace {

using testing::Json;
using testing::JsonObject;

const std::string kFixtures = VM_FIXTURES_DIR;

// The expected rows belong to a table name, not to a folder: every writer's SUPP is held against
// the same rows, and what a writer changed is described by the Quirk alone.
std::vector<JsonObject> Expected(const std::string& table) {
  return testing::ExpectedRows(kFixtures, table);
}

// How a writer's known losses or a variant's deviation change what can be expected.
enum class Quirk {
  kNone,
  kLogicalAsNumber,  // a logical came back as N(1,0) holding 1/0
  kEmptyAsZero,      // empty numerics read as 0 and empty logicals as false
  kTextAsCp1252,     // code page 437 text in a table marked 1252
  kTextAsCp850,      // code page 437 text in a table marked 850
};

// One table in one folder, with what opening it should report. The defaults stand for a faithful
// copy: no quirk, as many records as expected rows, and no warnings.
struct Case {
  std::string folder;
  std::string table;
  Quirk quirk = Quirk::kNone;
  size_t records = 0;  // 0 = as many as expected
  bool warns = false;
};

// The text the engine should give for `want` (UTF-8) under a quirk.
std::string ExpectedText(const std::string& want, Quirk q) {
  // The table holds code page 437 bytes, but its mark names another page. Passing the same bytes
  // through ToCp437 from the marked page repeats what reading such a table does to them. For
  // example, byte 0x84 is an a with two dots in page 437, but a low quotation mark in 1252.
  std::string t = testing::Utf8ToCp437(want);
  if (q == Quirk::kTextAsCp1252) ToCp437(CodePage::kCp1252, &t);
  if (q == Quirk::kTextAsCp850) ToCp437(CodePage::kCp850, &t);
  return t;
}

// The kind of the JSON value picks the check: null, string, bool, and what is left must be a
// number. The type of the field then decides how the value is read. An ASSERT in here leaves only
// this function, so the caller goes on with the next field.
void CheckValue(const FieldDef& f, const Value& v, const Json& want, Quirk q) {
  SCOPED_TRACE("field " + f.name);
  if (std::holds_alternative<std::nullptr_t>(want)) {
    switch (f.type) {
      case FieldType::kCharacter:
      case FieldType::kMemo:
        EXPECT_EQ(v.text(), "");
        break;  // no memo and empty memo are one
      case FieldType::kNumeric:
        if (q == Quirk::kEmptyAsZero) {
          // Both a blank and a zero pass under this quirk; without it an empty numeric must be
          // blank, and a 0 is a failure.
          EXPECT_TRUE(v.blank() || v.number() == 0);
        } else {
          EXPECT_TRUE(v.blank());
        }
        break;
      case FieldType::kDate:
        EXPECT_EQ(v.date(), Date{});
        break;
      case FieldType::kLogical:
        if (q == Quirk::kEmptyAsZero) {
          EXPECT_TRUE(v.blank() || !v.logical());
        } else {
          EXPECT_TRUE(v.blank());
        }
        break;
    }
    return;
  }
  if (const auto* s = std::get_if<std::string>(&want)) {
    if (f.type == FieldType::kDate) {
      int y, m, d;
      // y, m and d have no value until sscanf has read all three, hence the ASSERT. "2024-03-15"
      // then becomes 2024 * 10000 + 3 * 100 + 15 = 20240315, the form Date takes.
      ASSERT_EQ(std::sscanf(s->c_str(), "%d-%d-%d", &y, &m, &d), 3);
      EXPECT_EQ(v.date(), Date(y * 10000 + m * 100 + d));
    } else {
      // Both sides are turned into UTF-8 so that a failure prints readable text.
      EXPECT_EQ(testing::Cp437ToUtf8(v.text()), testing::Cp437ToUtf8(ExpectedText(*s, q)));
    }
    return;
  }
  if (const auto* b = std::get_if<bool>(&want)) {
    if (f.type == FieldType::kNumeric && q == Quirk::kLogicalAsNumber) {
      ASSERT_TRUE(v.is_number() && !v.blank());
      EXPECT_EQ(v.number(), *b ? 1 : 0);
    } else {
      ASSERT_EQ(f.type, FieldType::kLogical);
      EXPECT_EQ(v, Value(*b));
    }
    return;
  }
  double n = std::get<double>(want);
  ASSERT_TRUE(v.is_number() && !v.blank());
  EXPECT_NEAR(v.number(), n, 1e-9);
}

// The class adds nothing of its own. It carries the Case, so that both lists of tables below run
// through the same test body.
class FixtureRead : public ::testing::TestWithParam<Case> {};

TEST_P(FixtureRead, ValuesAsExpected) {
  const Case& c = GetParam();
  auto env = NewMemEnv();
  // The folder is copied into an in-memory environment, so opening a table cannot change the
  // fixture files on disk.
  testing::CopyDirInto(kFixtures + "/" + c.folder, *env, "t");
  auto t = DbfFile::Open(*env, "t", c.table);
  ASSERT_TRUE(t.ok()) << t.status().ToString();
  std::vector<JsonObject> rows = Expected(c.table);
  size_t want_records = c.records ? c.records : rows.size();
  EXPECT_EQ((*t)->record_count(), want_records);
  EXPECT_EQ(!(*t)->warnings().empty(), c.warns) << ::testing::PrintToString((*t)->warnings());
  // The loop stops at the shorter of table and expected rows, so a table that ends after 3 records
  // is still checked record by record. Record numbers start at 1 and rows at 0, hence rows[r - 1].
  for (uint32_t r = 1; r <= (*t)->record_count() && r <= rows.size(); ++r) {
    SCOPED_TRACE("record " + std::to_string(r));
    const JsonObject& row = rows[r - 1];
    std::string rec;
    ASSERT_TRUE((*t)->ReadRecord(r, &rec).ok());
    // Deleted records are read like the others; the flag in the record's bytes has to agree with
    // the row's "_deleted" entry.
    EXPECT_EQ(DbfFile::IsDeleted(rec), std::get<bool>(row.at("_deleted")));
    for (size_t i = 0; i < (*t)->fields().size(); ++i) {
      const FieldDef& f = (*t)->fields()[i];
      auto v = (*t)->GetField(rec, static_cast<int>(i));
      ASSERT_TRUE(v.ok()) << v.status().ToString();
      auto it = row.find(f.name);
      // This has to stop the test, since the next line reads through the iterator.
      ASSERT_NE(it, row.end()) << "field " << f.name << " not expected";
      CheckValue(f, *v, it->second, c.quirk);
    }
  }
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  std::string n = info.param.folder + "_" + info.param.table;
  for (char& ch : n) {
    // GoogleTest does not take a slash in a test name, so "variants/no_eof" with SUPP becomes
    // "variants_no_eof_SUPP". The cast matters because isalnum is undefined for negative char
    // values. Two cases of one list must not end up with the same name.
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return n;
}

INSTANTIATE_TEST_SUITE_P(Writers, FixtureRead,
                         ::testing::Values(Case{"pydbf", "SUPP"}, Case{"pydbf", "STOCK"},
                                           Case{"pydbf", "ORHEAD"}, Case{"pydbf", "ORTRAN"},
                                           Case{"shapelib", "SUPP", Quirk::kTextAsCp1252},
                                           Case{"shapelib", "ORTRAN", Quirk::kTextAsCp1252},
                                           Case{"gdal", "SUPP"}, Case{"gdal", "ORTRAN"},
                                           Case{"gdal", "ORHEAD", Quirk::kLogicalAsNumber},
                                           Case{"lo", "SUPP", Quirk::kEmptyAsZero},
                                           Case{"lo", "ORTRAN", Quirk::kEmptyAsZero},
                                           Case{"lo", "ORHEAD", Quirk::kEmptyAsZero}),
                         CaseName);

// The fields of a Case are given by position, so kNone is spelled out where a record count or a
// warning follows. A count of 3 means that only the first three rows can be read; 0 with true
// means that all rows are there but opening must still warn.
INSTANTIATE_TEST_SUITE_P(
    Variants, FixtureRead,
    ::testing::Values(
        Case{"variants/no_eof", "SUPP"}, Case{"variants/no_eof", "STOCK"},
        Case{"variants/no_eof", "ORHEAD"}, Case{"variants/no_eof", "ORTRAN"},
        Case{"variants/hdr_pad1", "SUPP"}, Case{"variants/hdr_pad1", "STOCK"},
        Case{"variants/hdr_pad32", "SUPP"}, Case{"variants/hdr_pad32", "ORHEAD"},
        Case{"variants/ldid_00", "SUPP"}, Case{"variants/ldid_00", "STOCK"},
        Case{"variants/ldid_57", "SUPP", Quirk::kTextAsCp1252},
        Case{"variants/ldid_57", "STOCK", Quirk::kTextAsCp1252},
        Case{"variants/ldid_02_cp850", "SUPP", Quirk::kTextAsCp850},
        Case{"variants/ldid_02_cp850", "STOCK", Quirk::kTextAsCp850},
        Case{"variants/memo_zeropad", "STOCK"}, Case{"variants/memo_leftalign", "STOCK"},
        Case{"variants/memo_ptr0", "STOCK"}, Case{"variants/dbt_v3_padded", "STOCK"},
        Case{"variants/memo_single_1a", "STOCK"}, Case{"variants/memo_softcr", "STOCK"},
        Case{"variants/dbt_lowerext", "STOCK"}, Case{"variants/all_lower", "STOCK"},
        Case{"variants/all_lower_ext", "STOCK"},
        Case{"variants/reccount_short", "ORTRAN", Quirk::kNone, 3, true},
        Case{"variants/reccount_long", "ORTRAN", Quirk::kNone, 0, true},
        Case{"variants/truncated", "ORTRAN", Quirk::kNone, 3, true},
        Case{"variants/name_garbage", "ORHEAD"}, Case{"variants/name_lower", "ORHEAD"},
        Case{"variants/field_addr_garbage", "ORHEAD"}, Case{"variants/logical_YN_blank", "ORHEAD"},
        Case{"variants/logical_lower", "ORHEAD"}, Case{"variants/num_leftalign", "ORTRAN"},
        Case{"variants/num_zerofill", "ORTRAN"}, Case{"variants/date_zeros", "ORHEAD"},
        Case{"variants/ver83_nomemo", "SUPP"},
        Case{"variants/ver03_withmemo", "STOCK", Quirk::kNone, 0, true},
        Case{"variants/year_mod100", "SUPP"}),
    CaseName);

// Without its memo file the table must not open at all, rather than open with memos that look
// empty. The message has to name the file, so the user knows what to look for.
TEST(FixtureRefuse, MissingMemoFileNamed) {
  auto env = NewMemEnv();
  testing::CopyDirInto(kFixtures + "/variants/dbt_missing", *env, "t");
  auto t = DbfFile::Open(*env, "t", "STOCK");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.status().code(), Status::Code::kNotFound);
  EXPECT_NE(t.status().message().find("STOCK.DBT"), std::string::npos) << t.status().message();
}

// A DBF header keeps the year in a single byte, so the century is not written out. The cases hold
// both sides: one table must give 1995 and the others 2026.
TEST(FixtureHeader, LastUpdateYears) {
  struct YearCase {
    std::string folder, table;
    int year;
  } cases[] = {
      {"variants/year_mod100", "SUPP", 2026}, {"shapelib", "SUPP", 1995}, {"pydbf", "SUPP", 2026}};
  for (const YearCase& c : cases) {
    SCOPED_TRACE(c.folder);
    auto env = NewMemEnv();
    testing::CopyDirInto(kFixtures + "/" + c.folder, *env, "t");
    auto t = DbfFile::Open(*env, "t", c.table);
    ASSERT_TRUE(t.ok()) << t.status().ToString();
    EXPECT_EQ((*t)->last_update().year(), c.year);
  }
}

}  // namespace
}  // namespace vm::engine

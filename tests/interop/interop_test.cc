// The four tables of the program written by the engine (memo, a deleted
// record and code page 437 text included) and read back by other programs:
// python3-dbfread and python3-dbf through /usr/bin/python3, and GDAL.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "engine/database.h"
#include "engine/test_util.h"

namespace vm::engine {
namespace {

using testing::Json;
using testing::JsonObject;

const std::string kFixtures = VM_FIXTURES_DIR;

std::vector<JsonObject> Expected(const std::string& table) {
  return testing::ExpectedRows(kFixtures, table);
}

// Runs a fixed command line and returns its standard output; *status gets the exit code.
std::string RunCommand(const std::string& command, int* status) {
  // The command goes through the shell, so callers must quote what they put into it, and standard
  // error is part of the result only where the command itself redirects it with 2>&1.
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose gives a wait status, not an exit code. Only a normal exit is decoded; a shell killed by
  // a signal gives -1, the same as a failed popen, so a caller's test against 0 rejects both. For
  // a pipeline the shell reports the last command's code.
  int rc = pclose(p);
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

bool PythonHas(const std::string& module) {
  int status = 0;
  // The import's exit code is the answer. Its traceback is discarded, since a missing module leads
  // to a skipped test and not to an error.
  RunCommand("/usr/bin/python3 -c 'import " + module + "' 2>/dev/null", &status);
  return status == 0;
}

// Parses one JSON object per line. Lines that do not start with '{' are dropped, so warnings mixed
// in by 2>&1 do not count as rows; a last line without a line break is still read.
std::vector<JsonObject> JsonLines(const std::string& text) {
  std::vector<JsonObject> rows;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line[0] == '{') rows.push_back(testing::ParseJsonLine(line));
    start = end + 1;
  }
  return rows;
}

std::vector<FieldDef> FieldsOf(const std::string& table) {
  if (table == "SUPP") return testing::SuppFields();
  if (table == "STOCK") return testing::StockFields();
  if (table == "ORHEAD") return testing::OrheadFields();
  // Any name but the three above gets the ORTRAN fields, so a table added to the lists below needs
  // its own branch here.
  return testing::OrtranFields();
}

// Turns a fixture value into what the engine stores. JSON null becomes the blank of the field's
// type, and text goes from UTF-8 to code page 437. A value of another JSON type than the field
// expects makes std::get throw, which fails the test.
Value ToValue(const FieldDef& f, const Json& j) {
  bool null = std::holds_alternative<std::nullptr_t>(j);
  switch (f.type) {
    case FieldType::kCharacter:
      return Value(null ? "" : testing::Utf8ToCp437(std::get<std::string>(j)));
    case FieldType::kMemo:
      return Value(null ? "" : testing::Utf8ToCp437(std::get<std::string>(j)));
    case FieldType::kNumeric:
      return null ? Value::Blank(Value::Type::kNumber) : Value(std::get<double>(j));
    case FieldType::kLogical:
      return null ? Value::Blank(Value::Type::kLogical) : Value(std::get<bool>(j));
    case FieldType::kDate: {
      if (null) return Value(Date(0));
      int y, m, d;
      std::sscanf(std::get<std::string>(j).c_str(), "%d-%d-%d", &y, &m, &d);
      // The date is packed as decimal digits: "1991-03-05" gives 1991 * 10000 + 3 * 100 + 5 =
      // 19910305.
      return Value(Date(y * 10000 + m * 100 + d));
    }
  }
  return Value("");
}

// Every test gets its own directory with freshly written tables. A failed assertion in SetUp keeps
// the test body from running on half-written files.
class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (std::filesystem::temp_directory_path() / "vm_interop_XXXXXX").string();
    // mkdtemp overwrites the X's in place, so it needs the string's own writable buffer.
    dir_ = mkdtemp(t.data());
    Database db(*Env::Posix(), dir_);
    for (const std::string table : {"SUPP", "STOCK", "ORHEAD", "ORTRAN"}) {
      std::vector<FieldDef> fields = FieldsOf(table);
      ASSERT_TRUE(CreateTable(*Env::Posix(), dir_, table, fields).ok());
      ASSERT_TRUE(db.Use(table).ok());
      for (const JsonObject& row : Expected(table)) {
        ASSERT_TRUE(db.current().AppendBlank().ok());
        FieldValues values;
        for (const FieldDef& f : fields) values.emplace_back(f.name, ToValue(f, row.at(f.name)));
        Status s = db.current().ReplaceMany(values);
        ASSERT_TRUE(s.ok()) << s.ToString();
        // The mark is set after the values are written, so a deleted record still carries its full
        // contents for the readers to compare.
        if (std::get<bool>(row.at("_deleted"))) {
          ASSERT_TRUE(db.current().Delete().ok());
        }
      }
      // Each table is closed before the next one is opened, and the last before the other programs
      // read the files.
      ASSERT_TRUE(db.CloseTable().ok());
    }
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Single quotes keep a temporary path with blanks in it one shell argument.
  std::string Path(const std::string& table) { return "'" + dir_ + "/" + table + ".DBF'"; }

  // Expected rows as a reader lists them: live ones first when `deleted_last`.
  static std::vector<JsonObject> Ordered(const std::string& table, bool deleted_last) {
    std::vector<JsonObject> rows = Expected(table);
    if (deleted_last) {
      // The partition is stable because rows are compared by position: live A, deleted B, live C
      // must come out as A, C, B, with file order kept inside both groups.
      std::stable_partition(rows.begin(), rows.end(),
                            [](const JsonObject& r) { return !std::get<bool>(r.at("_deleted")); });
    }
    return rows;
  }

  std::string dir_;
};

const char* kTables[] = {"SUPP", "STOCK", "ORHEAD", "ORTRAN"};

TEST_F(Interop, DbfreadReadsTheSameValues) {
  if (!PythonHas("dbfread")) GTEST_SKIP() << "/usr/bin/python3 lacks dbfread (python3-dbfread)";
  for (const char* table : kTables) {
    SCOPED_TRACE(table);
    int status = 0;
    std::string out = RunCommand(
        "/usr/bin/python3 -c \"import sys,json,dbfread; t=dbfread.DBF(sys.argv[1]); "
        "[print(json.dumps(dict(r, _deleted=d), default=str, ensure_ascii=False)) for d, rs in "
        "((False, t.records), (True, t.deleted)) for r in rs]\" " +
            Path(table),
        &status);
    ASSERT_EQ(status, 0) << out;
    std::vector<JsonObject> got = JsonLines(out);
    std::vector<JsonObject> want = Ordered(table, true);
    // Must stop the test on a mismatch, since the loop indexes both lists by the same i.
    ASSERT_EQ(got.size(), want.size()) << out;
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE("row " + std::to_string(i));
      for (const FieldDef& f : FieldsOf(table)) {
        SCOPED_TRACE(f.name);
        const Json& w = want[i].at(f.name);
        const Json& g = got[i].at(f.name);
        if (f.type == FieldType::kMemo && w == Json(std::string())) {
          EXPECT_EQ(g, Json(nullptr));  // an empty memo is written as no memo
        } else {
          EXPECT_EQ(g, w);
        }
      }
      EXPECT_EQ(got[i].at("_deleted"), want[i].at("_deleted"));
    }
  }
}

TEST_F(Interop, PythonDbfReadsTheSameValues) {
  if (!PythonHas("dbf")) GTEST_SKIP() << "/usr/bin/python3 lacks dbf (python3-dbf)";
  for (const char* table : kTables) {
    SCOPED_TRACE(table);
    int status = 0;
    // Every value but None is passed through str and loses its trailing blanks, so numbers and
    // logicals arrive as text. Names are put in upper case to match the keys of the expected rows.
    std::string out = RunCommand(
        "/usr/bin/python3 -c \"import sys,json,dbf; t=dbf.Table(sys.argv[1]); "
        "t.open(dbf.READ_ONLY); [print(json.dumps(dict({n.upper(): (None if r[n] is None else "
        "str(r[n]).rstrip()) for n in t.field_names}, _deleted=dbf.is_deleted(r)), "
        "ensure_ascii=False)) for r in t]\" " +
            Path(table) + " 2>&1",
        &status);
    ASSERT_EQ(status, 0) << out;
    std::vector<JsonObject> got = JsonLines(out);
    // This reader goes through the records in file order, deleted ones in place, so nothing is
    // reordered.
    std::vector<JsonObject> want = Ordered(table, false);
    ASSERT_EQ(got.size(), want.size()) << out;
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE("row " + std::to_string(i));
      for (const FieldDef& f : FieldsOf(table)) {
        SCOPED_TRACE(f.name);
        const Json& w = want[i].at(f.name);
        const Json& g = got[i].at(f.name);
        if (std::holds_alternative<std::nullptr_t>(w)) {
          // A null memo comes back from this library as empty text, while other null fields come
          // back as None.
          if (f.type == FieldType::kMemo) {
            EXPECT_EQ(g, Json(std::string()));
          } else {
            EXPECT_EQ(g, Json(nullptr));
          }
        } else if (const double* n = std::get_if<double>(&w)) {
          ASSERT_TRUE(std::holds_alternative<std::string>(g));
          // The number was printed as text and is parsed again, so it is compared within a
          // tolerance.
          EXPECT_NEAR(std::stod(std::get<std::string>(g)), *n, 1e-9);
        } else if (const bool* b = std::get_if<bool>(&w)) {
          EXPECT_EQ(g, Json(std::string(*b ? "True" : "False")));
        } else {
          // Text and dates: str of a Python date has the same year-month-day form as the fixture.
          EXPECT_EQ(g, w);
        }
      }
      EXPECT_EQ(got[i].at("_deleted"), want[i].at("_deleted"));
    }
  }
}

TEST_F(Interop, GdalSeesCodePage437TheCountAndTheLiveValues) {
  int status = 0;
  RunCommand("command -v ogrinfo >/dev/null 2>&1 && command -v ogr2ogr >/dev/null 2>&1", &status);
  if (status != 0) GTEST_SKIP() << "GDAL's ogrinfo/ogr2ogr not installed (gdal-bin)";
  for (const char* table : kTables) {
    SCOPED_TRACE(table);
    std::vector<JsonObject> want = Ordered(table, true);
    std::string info = RunCommand("ogrinfo -ro -so -al -mdd all " + Path(table) + " 2>&1", &status);
    ASSERT_EQ(status, 0) << info;
    EXPECT_NE(info.find("ENCODING_FROM_LDID=CP437"), std::string::npos) << info;
    // The count includes deleted records, so it must be checked before they are removed from want
    // below.
    EXPECT_NE(info.find("Feature Count: " + std::to_string(want.size())), std::string::npos)
        << info;
    // The exit status is that of python3, at the end of the pipe; an export that prints nothing
    // still fails, because json.load rejects empty input. Standard error stays out of the pipe so
    // that it cannot break the JSON.
    std::string out =
        RunCommand("ogr2ogr -f GeoJSON /vsistdout/ " + Path(table) +
                       " | /usr/bin/python3 -c \"import sys,json; "
                       "[print(json.dumps(f['properties'], ensure_ascii=False)) for f in "
                       "json.load(sys.stdin)['features']]\"",
                   &status);
    ASSERT_EQ(status, 0) << out;
    std::vector<JsonObject> got = JsonLines(out);
    // The export holds only live records, so the deleted ones go before the rows are paired by
    // position.
    want.erase(std::remove_if(want.begin(), want.end(),
                              [](const JsonObject& r) { return std::get<bool>(r.at("_deleted")); }),
               want.end());
    ASSERT_EQ(got.size(), want.size()) << out;
    for (size_t i = 0; i < want.size(); ++i) {
      for (const FieldDef& f : FieldsOf(table)) {
        // GDAL shows memo fields as block numbers and logicals as text: compare the rest.
        if (f.type != FieldType::kCharacter && f.type != FieldType::kNumeric) continue;
        SCOPED_TRACE(f.name + " row " + std::to_string(i));
        const Json& w = want[i].at(f.name);
        if (w == Json(std::string())) {
          EXPECT_EQ(got[i].at(f.name), Json(nullptr));  // GDAL shows an empty text as null
        } else {
          EXPECT_EQ(got[i].at(f.name), w);
        }
      }
    }
  }
}

}  // namespace
}  // namespace vm::engine

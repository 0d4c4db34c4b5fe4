// Another program writes a table while the engine holds it, or wrote it in a
// code page other than 437: python3-dbf (through /usr/bin/python3) as that
// program. Whatever it wrote stays as it wrote it: the engine refuses to
// write over it, does not stamp its indexes current for a table it no longer
// knows, and keeps the bytes of every field it was not asked to change.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "common/run_command.h"
#include "engine/database.h"
#include "engine/test_util.h"

namespace vm::engine {
namespace {

using vm::testing::RunCommand;

bool PythonHas(const std::string& module) {
  return RunCommand({"/usr/bin/python3", "-c", "import " + module}).status == 0;
}

// Runs a python script with the table's path as sys.argv[1]; its output.
std::string Python(const std::string& script, const std::string& path, int* status) {
  vm::testing::CommandResult r = RunCommand({"/usr/bin/python3", "-c", script, path});
  *status = r.status;
  return r.out;
}

const char* kSuppSpec =
    "ref C(6); sname C(30); supadd1 C(30); supadd2 C(30); supadd3 C(30); supadd4 C(30); "
    "type C(15); sales N(8,2)";

class ForeignWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PythonHas("dbf") || !PythonHas("dbfread")) {
      GTEST_SKIP() << "/usr/bin/python3 lacks dbf or dbfread (python3-dbf, python3-dbfread)";
    }
    std::string t = (std::filesystem::temp_directory_path() / "vm_foreign_XXXXXX").string();
    dir_ = mkdtemp(t.data());
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string Path(const std::string& file) { return dir_ + "/" + file; }

  // SUPP.DBF in code page 437 with two suppliers, written by the engine, and SUPP1.NTX.
  void WriteSupp() {
    ASSERT_TRUE(CreateTable(*Env::Posix(), dir_, "SUPP", testing::SuppFields()).ok());
    Database db(*Env::Posix(), dir_);
    ASSERT_TRUE(db.Use("SUPP").ok());
    for (const char* ref : {"AAA", "BBB"}) {
      ASSERT_TRUE(db.current().AppendBlank().ok());
      ASSERT_TRUE(db.current().ReplaceMany({{"REF", Value(ref)}, {"SNAME", Value("Engine")}}).ok());
    }
    ASSERT_TRUE(db.BuildIndex("LEFT(REF+SPACE(6),6)", "SUPP1").ok());
    ASSERT_TRUE(db.CloseTable().ok());
    ASSERT_TRUE(IndexIsCurrent(*Env::Posix(), dir_, "SUPP1", "SUPP"));
  }

  // REF of every record as dbfread lists them, deleted ones included, in file order.
  std::string Refs() {
    int status = 0;
    std::string out = Python(
        "import sys,dbfread\n"
        "t=dbfread.DBF(sys.argv[1], ignore_missing_memofile=True)\n"
        "print(','.join(r['REF'] + '/' + r['SNAME'] for r in t.records))\n",
        Path("SUPP.DBF"), &status);
    EXPECT_EQ(status, 0) << out;
    return out;
  }

  std::string dir_;
};

// python3-dbf takes no lock: it opens the table read-write while the engine
// holds it and appends, or cuts the file short. The engine's next write is
// refused, nothing it writes lands on the other program's record, and closing
// leaves SUPP1 stale so that the next open rebuilds it.
TEST_F(ForeignWriter, ChangesMadeWhileHeldAreNeverWrittenOver) {
  struct Case {
    const char* name;
    const char* script;      // what the other program does meanwhile
    bool engine_writes;      // the engine then tries an insert
    const char* refs_after;  // what dbfread lists at the end
  };
  const Case cases[] = {
      {"append, then the engine inserts",
       "import sys,dbf\nt=dbf.Table(sys.argv[1]); t.open(dbf.READ_WRITE)\n"
       "t.append({'ref':'PYTHON','sname':'From python'}); t.close()\n",
       true, "AAA/Engine,BBB/Engine,PYTHON/From python\n"},
      {"append, then the engine only closes",
       "import sys,dbf\nt=dbf.Table(sys.argv[1]); t.open(dbf.READ_WRITE)\n"
       "t.append({'ref':'PYTHON','sname':'From python'}); t.close()\n",
       false, "AAA/Engine,BBB/Engine,PYTHON/From python\n"},
      {"saved as a new file over its name, then the engine inserts",
       "import sys,os\ndata=open(sys.argv[1],'rb').read().replace(b'BBB',b'CCC')\n"
       "open(sys.argv[1]+'.new','wb').write(data)\nos.replace(sys.argv[1]+'.new',sys.argv[1])\n",
       true, "AAA/Engine,CCC/Engine\n"},
      {"cut short, then the engine only closes",
       "import sys,os\nsize=os.path.getsize(sys.argv[1])\n"
       "rlen=1+6+30*5+15+8\nos.truncate(sys.argv[1], size-1-rlen)\n",
       false, "AAA/Engine\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSupp();
    if (HasFatalFailure()) return;
    {
      Database db(*Env::Posix(), dir_);
      ASSERT_TRUE(db.Use("SUPP").ok());
      ASSERT_TRUE(db.current().SetIndexList({"SUPP1"}).ok());
      int status = 0;
      std::string out = Python(c.script, Path("SUPP.DBF"), &status);
      ASSERT_EQ(status, 0) << out;
      if (c.engine_writes) {
        WorkArea& a = db.current();
        Status s = a.AppendBlank();
        if (s.ok()) s = a.ReplaceMany({{"REF", Value("ENGINE")}});
        if (s.ok()) s = a.GoTop();  // the pending record goes to the file here
        EXPECT_EQ(s.code(), Status::Code::kChanged) << s.ToString();
        EXPECT_NE(s.message().find("SUPP.DBF"), std::string::npos) << s.message();
      }
      (void)db.CloseTable();  // may repeat the refusal; the files are checked below
    }
    EXPECT_EQ(Refs(), c.refs_after);
    EXPECT_FALSE(IndexIsCurrent(*Env::Posix(), dir_, "SUPP1", "SUPP"));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
  }
}

// A table in code page 1252, 850 or ANSI (0x57) holds characters that code
// page 437 lacks; rewriting the record with only TYPE changed keeps them.
TEST_F(ForeignWriter, FieldsNotChangedKeepTheirBytesInEveryCodePage) {
  struct Case {
    const char* codepage;  // as python3-dbf names it
    int driver_byte;       // written into the header afterwards (0: as python3-dbf wrote it)
  };
  const Case cases[] = {{"cp1252", 0}, {"cp850", 0}, {"cp1252", 0x57}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.codepage) + " " + std::to_string(c.driver_byte));
    int status = 0;
    std::string script =
        std::string("import sys,dbf\n") + "t=dbf.Table(sys.argv[1], '" + kSuppSpec +
        "', dbf_type='db3', codepage='" + c.codepage +
        "')\nt.open(dbf.READ_WRITE)\n"
        "t.append({'ref':'SOREN','sname':'S\\u00f8ren \\u00d8lgaard ApS','supadd1':'K\\u00f8ge',"
        "'type':'Hardware'})\nt.close()\n";
    std::string out = Python(script, Path("SUPP.DBF"), &status);
    ASSERT_EQ(status, 0) << out;
    if (c.driver_byte != 0) {
      std::string bytes = testing::ReadAll(*Env::Posix(), Path("SUPP.DBF"));
      bytes[29] = static_cast<char>(c.driver_byte);
      testing::WriteAll(*Env::Posix(), Path("SUPP.DBF"), bytes);
    }
    {
      // What the record routines do: read every field, write every field
      // back, one of them changed.
      Database db(*Env::Posix(), dir_);
      ASSERT_TRUE(db.Use("SUPP").ok());
      WorkArea& a = db.current();
      FieldValues values;
      for (const FieldDef& f : a.fields()) {
        auto v = a.Get(f.name);
        ASSERT_TRUE(v.ok()) << v.status().ToString();
        values.emplace_back(f.name, f.name == "TYPE" ? Value("Software") : *v);
      }
      Status s = a.ReplaceMany(values);
      ASSERT_TRUE(s.ok()) << s.ToString();
      // A character the table's code page cannot hold is refused, not replaced.
      EXPECT_FALSE(a.Replace("SUPADD2", Value("\xE0")).ok());  // alpha
      ASSERT_TRUE(db.CloseTable().ok());
    }
    out = Python(
        "import sys,dbfread\n"
        "r=list(dbfread.DBF(sys.argv[1]).records)[0]\n"
        "print(r['SNAME'] + '|' + r['SUPADD1'] + '|' + r['SUPADD2'] + '|' + r['TYPE'])\n",
        Path("SUPP.DBF"), &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(out, "S\xC3\xB8ren \xC3\x98lgaard ApS|K\xC3\xB8ge||Software\n");
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
  }
}

}  // namespace
}  // namespace vm::engine

// The command line: usage errors exit 2 with a message, data errors exit 1,
// every command has --help; and the built tool on a real directory.
#include "tools/veldmark-db/commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "common/fault_env.h"
#include "engine/database.h"
#include "engine/dbf_file.h"
#include "engine/share.h"
#include "tool_fixture.h"

namespace vm::tool::testing {
namespace {

using vm::testing::FaultEnv;

// Runs the command-line tool and checks its exit status, its two output streams and the files it
// leaves. Run calls RunTool in this process on an environment in memory and empties both streams
// first, so the text read after a call belongs to that command alone. A typical test writes the
// sample set, damages it or holds it open, runs a command and compares. The fixtures further down
// start the built executable on a real directory, where file names on disk and locks between
// processes come into play.
class CliTest : public MemDirTest {
 protected:
  int Run(const std::vector<std::string>& args) {
    out_.str("");
    err_.str("");
    // The false says that the error stream is no terminal, which keeps progress lines out of err_.
    // env_ is looked up at each call, so a test may put a fresh environment there between
    // commands.
    ToolIo io{*env_, out_, err_, false, nullptr};
    return RunTool(args, io);
  }
  std::ostringstream out_, err_;
};

TEST_F(CliTest, UsageErrorsExit2WithAMessageAndAPointerToHelp) {
  struct Usage {
    std::vector<std::string> args;
    const char* message;
  };
  // A message is matched as a part of the error text. Both ways of giving a value are covered,
  // --suppliers=2 and --suppliers 2. The -5 is taken as the value of --stock and refused as a
  // number, not as an unknown option, and supp and SUPP count as the same table.
  const Usage kUsages[] = {
      {{}, "Usage: veldmark-db COMMAND"},
      {{"frobnicate"}, "veldmark-db: unknown command 'frobnicate'"},
      {{"--frob"}, "veldmark-db: unknown option '--frob'"},
      {{"create"}, "veldmark-db create: missing argument: create DIR"},
      {{"create", "a", "b"}, "veldmark-db create: unexpected argument 'b'"},
      {{"check", "--deep", "d"}, "veldmark-db check: unknown option '--deep'"},
      {{"generate", "d", "--stock", "10", "--orders", "1"},
       "veldmark-db generate: option --suppliers is required"},
      {{"generate", "d", "--suppliers", "x", "--stock", "10", "--orders", "1"},
       "--suppliers needs a whole number from 0 to 60466176, not 'x'"},
      {{"generate", "d", "--suppliers", "0", "--stock", "10", "--orders", "1"},
       "--suppliers must be at least 1"},
      {{"generate", "d", "--suppliers=2", "--stock", "-5", "--orders", "1"},
       "--stock needs a whole number"},
      {{"generate", "d", "--suppliers", "2", "--stock", "10", "--orders"},
       "option --orders needs a value"},
      {{"generate", "d", "--suppliers", "2", "--suppliers", "3", "--stock", "1", "--orders", "1"},
       "option --suppliers is given twice"},
      {{"dump", "data/STOCK.TXT"}, "veldmark-db dump: not a .DBF table: data/STOCK.TXT"},
      {{"dump", "data/STOCK.DBF", "--order"}, "option --order needs a value"},
      {{"dump", "data/STOCK.DBF", "--order", "../../etc/x"}, "not an index file name"},
      {{"dump", "data/STOCK.DBF", "--csv=yes"}, "option --csv takes no value"},
      {{"reindex", ""}, "empty argument"},
      {{"import", "d", "SUPP"}, "veldmark-db import: missing argument: import DIR TABLE FILE.csv"},
      {{"import", "d", "ORTRAN", "x.csv"}, "TABLE is SUPP or STOCK, not 'ORTRAN'"},
      {{"import", "d", "supp", "a.csv", "SUPP", "b.csv"}, "table SUPP is given twice"},
      {{"import", "d", "SUPP", "a.csv", "--separator", "|"}, "--separator takes ',', ';' or 'tab'"},
      {{"repair", "d"}, "veldmark-db repair: missing argument: repair DIR TABLE"},
      {{"repair", "d", "STOCK1"}, "not a table of VELDMARK: 'STOCK1'"},
      {{"repair", "d", "stock", "--take", "--cut"}, "choose one of --take and --cut"},
  };
  for (const Usage& u : kUsages) {
    std::string shown;
    for (const std::string& a : u.args) shown += a + " ";
    SCOPED_TRACE(shown);
    EXPECT_EQ(Run(u.args), kExitUsage);
    EXPECT_NE(err_.str().find(u.message), std::string::npos) << err_.str();
    // With no arguments the tool prints the usage itself, so no pointer to --help is asked for.
    if (!u.args.empty()) {
      EXPECT_NE(err_.str().find("--help'."), std::string::npos) << err_.str();
    }
    EXPECT_EQ(out_.str(), "");
  }
  EXPECT_EQ(*env_->ListDir(dir_), std::vector<std::string>{});  // nothing was written
}

TEST_F(CliTest, EveryCommandAnswersHelp) {
  for (const char* command :
       {"create", "sample", "generate", "dump", "check", "reindex", "repair"}) {
    SCOPED_TRACE(command);
    // --help wins wherever it stands, even beside arguments that are wrong.
    EXPECT_EQ(Run({command, "--bogus", "--help"}), kExitOk);
    // rfind from position 0 can match just at the start, so a result of 0 means that the text
    // begins with the usage line.
    EXPECT_EQ(out_.str().rfind(std::string("Usage: veldmark-db ") + command, 0), 0u) << out_.str();
    EXPECT_EQ(err_.str(), "");
  }
  EXPECT_EQ(Run({"--help"}), kExitOk);
  EXPECT_NE(out_.str().find("generate DIR --suppliers N --stock N --orders N [--seed S]"),
            std::string::npos);
  EXPECT_EQ(Run({"help", "dump"}), kExitOk);
  EXPECT_EQ(out_.str().rfind("Usage: veldmark-db dump TABLE.DBF", 0), 0u);
}

// A header's raw bytes quoted in a message reach the terminal escaped.
TEST_F(CliTest, MessagesEscapeRawHeaderBytes) {
  ASSERT_EQ(Run({"sample", dir_}), kExitOk);
  {
    // The file is opened in its own block so that it is closed again before the tool opens it.
    auto f = env_->Open(Path("SUPP.DBF"), engine::OpenMode::kReadWrite);
    ASSERT_TRUE(f.ok());
    // The field descriptors of a .DBF start after its first 32 bytes. ESC [2J would clear the
    // operator's screen if it were printed raw; with R and 0xFF it makes 6 bytes.
    ASSERT_TRUE((*f)->WriteAt(32, "R\x1B[2J\xFF", 6).ok());  // the first field's name
  }
  EXPECT_EQ(Run({"dump", Path("SUPP.DBF")}), kExitDataError);
  const std::string err = err_.str();
  EXPECT_EQ(err.find('\x1B'), std::string::npos) << err;
  EXPECT_EQ(err.find('\xFF'), std::string::npos) << err;
  EXPECT_NE(err.find("\\x1B[2J\\xFF"), std::string::npos) << err;
}

TEST_F(CliTest, DataErrorsExit1) {
  ASSERT_EQ(Run({"sample", dir_}), kExitOk);
  // 12 + 40 + 11 + 24 makes the 87 records that check counts below.
  EXPECT_NE(out_.str().find("12 suppliers, 40 stock lines, 11 orders with 24 lines"),
            std::string::npos);

  EXPECT_EQ(Run({"create", dir_}), kExitDataError);
  EXPECT_NE(err_.str().find("veldmark-db create: tables exist already in data: SUPP.DBF, "
                            "ORHEAD.DBF, STOCK.DBF, STOCK.DBT, ORTRAN.DBF (nothing was written)"),
            std::string::npos)
      << err_.str();
  EXPECT_EQ(Run({"sample", dir_}), kExitDataError);

  EXPECT_EQ(Run({"check", dir_}), kExitOk);
  EXPECT_EQ(out_.str(), "ok: 4 tables, 87 records, 8 index files: no breaches\n");

  // A missing index file is a note (the program rebuilds it), not a breach.
  ASSERT_TRUE(env_->Remove(Path("STOCK3.NTX")).ok());
  EXPECT_EQ(Run({"check", dir_}), kExitOk);
  EXPECT_EQ(out_.str(),
            "note: index-missing: STOCK3.NTX: missing (index 3 of STOCK); the program rebuilds "
            "it at its next open of STOCK\n"
            "ok: 4 tables, 87 records, 8 index files: no breaches, 1 note\n");
  // reindex builds the whole set of 8 anew, and not just the missing STOCK3.NTX.
  EXPECT_EQ(Run({"reindex", dir_}), kExitOk);
  EXPECT_EQ(out_.str(), "Rebuilt 8 index files in data\n");
  EXPECT_EQ(err_.str(), "");  // no progress lines when the error stream is not a terminal
  EXPECT_EQ(Run({"check", dir_}), kExitOk);
  // Damage is a breach and exits 1.
  {
    auto f = env_->Open(Path("SUPP.DBF"), engine::OpenMode::kReadWrite);
    ASSERT_TRUE(f.ok());
    // Byte 0 of a .DBF is the version, and 0x83 stands for a table with a memo file. SUPP has no
    // memo field, so the two disagree.
    ASSERT_TRUE((*f)->WriteAt(0, "\x83", 1).ok());
  }
  EXPECT_EQ(Run({"check", dir_}), kExitDataError);
  EXPECT_NE(out_.str().find("version: SUPP: version byte 0x83 on a table without a memo field"),
            std::string::npos)
      << out_.str();

  EXPECT_EQ(Run({"dump", Path("NOSUCH.DBF")}), kExitDataError);
  EXPECT_NE(err_.str().find("veldmark-db dump: file not found: data/NOSUCH.DBF"), std::string::npos)
      << err_.str();
  EXPECT_EQ(Run({"reindex", "elsewhere"}), kExitDataError);
  EXPECT_NE(err_.str().find("missing in elsewhere: SUPP.DBF, ORHEAD.DBF, STOCK.DBF, STOCK.DBT, "
                            "ORTRAN.DBF"),
            std::string::npos)
      << err_.str();
}

TEST_F(CliTest, ReindexReportsATableInUse) {
  ASSERT_EQ(Run({"sample", dir_}), kExitOk);
  // This database stays open to the end of the test and plays the other program: Use takes the
  // table, and the tool then finds it held.
  engine::Database db(*env_, dir_);
  ASSERT_TRUE(db.Select(3).ok());
  ASSERT_TRUE(db.Use("STOCK").ok());
  EXPECT_EQ(Run({"reindex", dir_}), kExitDataError);
  // Said once, in the tool's words.
  EXPECT_EQ(err_.str(), "veldmark-db reindex: STOCK.DBF is in use by another program\n");
}

// A header count that disagrees with the file: check names the command that
// settles it; repair shows what lies past the count without changing a byte,
// then, on the user's choice, takes the records in or cuts them off.
TEST_F(CliTest, RepairShowsThenTakesOrCutsWhatDisagreesWithTheCount) {
  struct Case {
    const char* name;
    uint32_t count;        // STOCK.DBF holds 40 records
    std::string appended;  // bytes put after them, in place of the end mark
    const char* shown;
    const char* option;
    uint32_t settled_count;
  };
  // With the count set to 8, 40 - 8 = 32 records lie past it; repair lists 20 of them and sums up
  // the other 12. A count of 45 promises 5 records that are not there and is brought down to 40.
  // The letters P and A of the partial record appear as 50 41.
  const Case cases[] = {
      {"count 8 of 40, taken in", 8, "\x1A", "the file holds 40 whole records: 32 past the count",
       "--take", 40},
      {"count 8 of 40, cut off", 8, "\x1A", "... and 12 more", "--cut", 8},
      {"count 45 of 40", 45, "\x1A", "the header counts 45 records, the file holds 40 whole",
       "--cut", 40},
      {"a partial record after the last", 40, "PARTIAL", "7 bytes that are no whole record: 50 41",
       "--take", 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh environment for each case, because the last one has settled the table and sample
    // refuses to write over an existing set.
    env_ = engine::NewMemEnv();
    ASSERT_EQ(Run({"sample", dir_}), kExitOk);
    std::string bytes = Slurp(*env_, Path("STOCK.DBF"));
    // The count is a 32-bit number at bytes 4 to 7, low byte first: 45 becomes 2D 00 00 00.
    for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<char>((c.count >> (8 * i)) & 0xFF);
    // Takes off the end mark 0x1A, so that the case decides what follows the last record.
    bytes.pop_back();
    bytes += c.appended;
    Spill(*env_, Path("STOCK.DBF"), bytes);

    EXPECT_EQ(Run({"check", dir_}), kExitDataError);
    EXPECT_NE(out_.str().find("until 'veldmark-db repair data STOCK' settles its count"),
              std::string::npos)
        << out_.str();
    // Without an option the disagreement still stands, so the status is 1 although the showing
    // itself went well. The table may be named in small letters.
    EXPECT_EQ(Run({"repair", dir_, "stock"}), kExitDataError);
    EXPECT_NE(out_.str().find(c.shown), std::string::npos) << out_.str();
    EXPECT_NE(out_.str().find("Nothing was changed."), std::string::npos) << out_.str();
    EXPECT_EQ(Slurp(*env_, Path("STOCK.DBF")), bytes);

    EXPECT_EQ(Run({"repair", dir_, "STOCK", c.option}), kExitOk) << err_.str();
    EXPECT_NE(
        out_.str().find("STOCK.DBF: the record count is now " + std::to_string(c.settled_count)),
        std::string::npos)
        << out_.str();
    const std::string settled = Slurp(*env_, Path("STOCK.DBF"));
    const auto head = engine::DecodeDbfHeader(settled.data());
    EXPECT_EQ(head.record_count, c.settled_count);
    // The 1 is the end mark. Nothing else may follow the counted records, so cut or partial bytes
    // are really gone from the file.
    EXPECT_EQ(settled.size(), head.header_length + c.settled_count * head.record_length + 1u);
    // The records kept are the same bytes as before; repair settles the count and the tail, not
    // the data.
    EXPECT_EQ(settled.substr(head.header_length, c.settled_count * head.record_length),
              bytes.substr(head.header_length, c.settled_count * head.record_length));
    EXPECT_EQ(Run({"repair", dir_, "STOCK"}), kExitOk);
    EXPECT_NE(out_.str().find("nothing to settle"), std::string::npos) << out_.str();
    // The records all there again: the data passes, indexes rebuilt with them.
    if (c.settled_count == 40) {
      EXPECT_EQ(Run({"check", dir_}), kExitOk) << out_.str();
    }
  }
}

// The settling is one change through the journal: stopped at any write, the
// table is as it was or settled, never in between.
TEST_F(CliTest, RepairIsAllOrNothing) {
  ASSERT_EQ(Run({"sample", dir_}), kExitOk);
  std::string before = Slurp(*env_, Path("STOCK.DBF"));
  // Setting the low byte is enough, as the other three are 0 for a count of 40.
  before[4] = 8;  // 8 of 40
  Spill(*env_, Path("STOCK.DBF"), before);
  // 8 records of 80 bytes and the end mark: 641 bytes after the header.
  const size_t settled_size = engine::DecodeDbfHeader(before.data()).header_length + 8 * 80 + 1;
  // Runs the function again and again, with the failure moved on, until at.finished says that the
  // command got through without meeting it.
  vm::testing::ForEachFailingWrite(
      [&](vm::testing::FailingWrite& at) {
        Spill(*env_, Path("STOCK.DBF"), before);
        {
          // FaultEnv works on top of the same memory, so what was written before the stop is still
          // there when the block has ended.
          FaultEnv faulty(*env_);
          at.ArmOn(faulty);
          out_.str("");
          err_.str("");
          ToolIo io{faulty, out_, err_, false, nullptr};
          at.finished = RunTool({"repair", dir_, "STOCK", "--cut"}, io) == kExitOk;
        }
        engine::DbfOpenOptions read_only;
        read_only.writable = false;
        read_only.exclusive = false;
        // Has to come before the bytes are read, since a journal left by the stop changes the file
        // when it is played back.
        auto t = engine::DbfFile::Open(*env_, dir_, "STOCK", read_only);  // plays back a journal
        ASSERT_TRUE(t.ok()) << t.status().ToString();
        const std::string now = Slurp(*env_, Path("STOCK.DBF"));
        if (now != before) {
          EXPECT_EQ(now.size(), settled_size);
          // The first 8 bytes hold version, date and count, which may change. Of the rest, size -
          // 9 bytes are the old ones and the last is the end mark.
          EXPECT_EQ(now.substr(8), before.substr(8, now.size() - 9) + "\x1A");
          EXPECT_TRUE((*t)->CountSettled().ok());
        }
      },
      {.limit = 59});
}

TEST_F(CliTest, RepairReportsATableInUse) {
  ASSERT_EQ(Run({"sample", dir_}), kExitOk);
  std::string bytes = Slurp(*env_, Path("STOCK.DBF"));
  // 8 of 40 gives --take something to do, so the refusal comes from the table being held and not
  // from a count already settled.
  bytes[4] = 8;
  Spill(*env_, Path("STOCK.DBF"), bytes);
  engine::Database db(*env_, dir_);
  ASSERT_TRUE(db.Use("STOCK").ok());
  EXPECT_EQ(Run({"repair", dir_, "STOCK", "--take"}), kExitDataError);
  EXPECT_NE(err_.str().find("STOCK.DBF is in use by another program"), std::string::npos)
      << err_.str();
  EXPECT_EQ(Slurp(*env_, Path("STOCK.DBF")), bytes);
}

TEST_F(CliTest, GenerateWritesACoherentSet) {
  ASSERT_EQ(Run({"generate", dir_, "--suppliers", "20", "--stock", "2000", "--orders=700", "--seed",
                 "9"}),
            kExitOk)
      << err_.str();
  EXPECT_EQ(out_.str().rfind("Generated 20 suppliers, 2000 stock lines, 700 orders with ", 0), 0u)
      << out_.str();
  EXPECT_EQ(Run({"check", dir_}), kExitOk) << out_.str();
}

// A change stopped half-way through its commit leaves the journal; the next
// command that opens a table plays it back before it reads anything.
TEST_F(CliTest, ACommandPlaysBackTheJournalOfAStoppedChangeFirst) {
  ASSERT_EQ(Run({"sample", dir_}), kExitOk);
  ASSERT_EQ(Run({"dump", Path("STOCK.DBF"), "--csv"}), kExitOk);
  const std::string before = out_.str();
  {
    FaultEnv faulty(*env_);
    engine::Database db(faulty, dir_);
    // The change spans two tables in two work areas, so without the journal a stop between their
    // writes would leave them out of step.
    ASSERT_TRUE(db.Select(3).ok() && db.Use("STOCK").ok());
    ASSERT_TRUE(db.BeginChanges().ok());
    ASSERT_TRUE(db.current().ReplaceMany({{"QTYIS", engine::Value(999)}}).ok());
    ASSERT_TRUE(db.Select(1).ok() && db.Use("SUPP").ok());
    ASSERT_TRUE(db.current().AppendBlank().ok());
    ASSERT_TRUE(db.current().ReplaceMany({{"REF", engine::Value("NEW01")}}).ok());
    // Journal made, written (body, header, magic); the first table write
    // goes through, then the stop.
    faulty.FailWriteAt(6);
    EXPECT_FALSE(db.CommitChanges().ok());
  }
  ASSERT_TRUE(env_->Exists(Path("VELDMARK.JNL")));
  {
    // Opened through the environment and not as a table, so that looking does not itself play the
    // journal back.
    auto f = env_->Open(Path("STOCK.DBF"), engine::OpenMode::kReadOnly);
    std::string bytes(*(*f)->Size(), '\0');
    size_t got = 0;
    ASSERT_TRUE((*f)->ReadAt(0, bytes.size(), bytes.data(), &got).ok());
    ASSERT_NE(bytes.find("   999"), std::string::npos);  // half of the change is in the file
  }
  ASSERT_EQ(Run({"dump", Path("STOCK.DBF"), "--csv"}), kExitOk) << err_.str();
  // Playing back means going to the state before the change: STOCK reads as it did before QTYIS
  // was set to 999.
  EXPECT_EQ(out_.str(), before);
  EXPECT_FALSE(env_->Exists(Path("VELDMARK.JNL")));
  EXPECT_EQ(Run({"reindex", dir_}), kExitOk) << err_.str();
  EXPECT_EQ(Run({"check", dir_}), kExitOk) << out_.str();
  // Still 87 records, so the supplier NEW01 from the broken-off change is not among them.
  EXPECT_EQ(out_.str(), "ok: 4 tables, 87 records, 8 index files: no breaches\n");
}

// A journal that breaks a trust rule is never played back: the first
// command to meet it keeps it aside and says why; check lists it as long as
// it is kept, beside the tables' own breaches.
TEST_F(CliTest, AJournalThatIsRefusedIsKeptAsideAndReportedByEveryCheck) {
  ASSERT_EQ(Run({"sample", dir_}), kExitOk);
  {
    auto f = env_->Open(Path("VELDMARK.JNL"), engine::OpenMode::kCreateNew);
    ASSERT_TRUE(f.ok());
    const std::string junk = "VMJNL\r\n\x1A not a journal of ours";
    ASSERT_TRUE((*f)->WriteAt(0, junk.data(), junk.size()).ok());
  }
  EXPECT_EQ(Run({"dump", Path("SUPP.DBF")}), kExitDataError);
  EXPECT_NE(err_.str().find("VELDMARK.JNL is damaged or not a journal of this program; nothing "
                            "was played back, and it is kept as VELDMARK.JNL.BAD"),
            std::string::npos)
      << err_.str();
  EXPECT_FALSE(env_->Exists(Path("VELDMARK.JNL")));
  EXPECT_TRUE(env_->Exists(Path("VELDMARK.JNL.BAD")));
  // Two rounds, because check has to report the file without using it up: it stays until somebody
  // removes it.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Run({"check", dir_}), kExitDataError);
    EXPECT_NE(out_.str().find("refused-journal: VELDMARK.JNL.BAD: a journal an earlier open "
                              "refused and kept aside, not played back\n"),
              std::string::npos)
        << out_.str();
  }
  ASSERT_TRUE(env_->Remove(Path("VELDMARK.JNL.BAD")).ok());
  EXPECT_EQ(Run({"check", dir_}), kExitOk) << out_.str();
}

// The built executable on a directory on disk.
class BuiltToolTest : public DiskDirTest {};

TEST_F(BuiltToolTest, SampleCheckDumpReindexAndExitCodes) {
  std::string data = dir_ + "/new/data";  // made by sample, parents too
  RunResult r = RunBuiltTool({"sample", data});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(data + "/STOCK.DBT"));

  r = RunBuiltTool({"check", data});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, "ok: 4 tables, 87 records, 8 index files: no breaches\n");

  // The table is named in small letters although sample writes its files in capitals; the name is
  // matched without regard to case.
  r = RunBuiltTool({"dump", data + "/stock.dbf", "--order", "STOCK3", "--csv"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The second column is empty for a record that is not deleted. Lines end in CR LF, and record 1
  // comes first in the order of STOCK3 as well.
  EXPECT_EQ(
      r.out.rfind("RECNO,DELETED,CODE,DESC,INFO,REF,PRICEP,PRICES,QTYIS,QTYOO\r\n1,,AN001,", 0), 0u)
      << r.out.substr(0, 200);

  r = RunBuiltTool({"create", data});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("tables exist already"), std::string::npos) << r.err;

  std::filesystem::remove(data + "/ORHEAD1.NTX");
  r = RunBuiltTool({"check", data});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("note: index-missing: ORHEAD1.NTX"), std::string::npos) << r.out;

  r = RunBuiltTool({"reindex", data});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(RunBuiltTool({"check", data}).exit_code, 0);

  r = RunBuiltTool({"dump"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("veldmark-db dump: missing argument"), std::string::npos) << r.err;
}

TEST_F(BuiltToolTest, CreateRefusesAFileWhereTheDirectoryShouldBe) {
  std::string file = dir_ + "/plain";
  { std::ofstream(file) << "x"; }
  RunResult r = RunBuiltTool({"create", file});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("veldmark-db create: cannot make directory"), std::string::npos) << r.err;
}

// Tests the switch between exclusive and shared use of a folder, with this process holding the
// folder and the built tool asking for it from another.
class ShareTest : public DiskDirTest {};

TEST_F(ShareTest, ShareAndUnshareSwitchTheModeOnlyWhileNoProgramHasTheFolder) {
  ASSERT_EQ(RunBuiltTool({"sample", dir_}).exit_code, kExitOk);
  const std::string marker = engine::JoinPath(dir_, engine::kShareFileName);
  RunResult r = RunBuiltTool({"share", dir_});
  ASSERT_EQ(r.exit_code, kExitOk) << r.err;
  EXPECT_NE(r.out.find("is now shared"), std::string::npos) << r.out;
  EXPECT_TRUE(std::filesystem::is_regular_file(marker));
  EXPECT_NE(RunBuiltTool({"share", dir_}).out.find("shared already"), std::string::npos);
  {
    // A program in the folder, holding a table for shared use.
    engine::Env& env = *engine::Env::Posix();
    // Lives in this block, so that the table and the folder are let go before unshare is tried
    // again below.
    engine::Database db(env, dir_);
    auto share = engine::FolderShare::Join(env, dir_);
    ASSERT_TRUE(share.ok()) << share.status().ToString();
    // The share is handed to the database before Use, which then opens the table for shared use;
    // db.share() reaches it from here on.
    db.set_share(std::move(*share));
    ASSERT_TRUE(db.Use("STOCK").ok());
    for (const char* command : {"unshare", "reindex"}) {
      SCOPED_TRACE(command);
      r = RunBuiltTool({command, dir_});
      EXPECT_EQ(r.exit_code, kExitDataError);
      EXPECT_NE(r.err.find("in use by another program"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(marker));
    // Reading needs no lock.
    EXPECT_EQ(RunBuiltTool({"check", dir_}).exit_code, kExitOk);
    // A posting being written is waited for: nothing is read half-written.
    ASSERT_TRUE(db.share()->TryWrite().ok());
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"check", dir_}, {"dump", dir_ + "/STOCK.DBF"}}) {
      SCOPED_TRACE(command[0]);
      // RunBuiltTool returns when the tool has ended, so it runs on a second thread while this one
      // holds the write.
      auto reader = std::async(std::launch::async, [&] { return RunBuiltTool(command); });
      EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
      // Has to come before reader.get(), which would otherwise wait for a tool that waits for this
      // write to end.
      db.share()->EndWrite(false);
      r = reader.get();
      EXPECT_EQ(r.exit_code, kExitOk) << r.err;
      EXPECT_NE(r.err.find("Waiting for another program's posting to end"), std::string::npos)
          << r.err;
      // Takes the write again for the next command in the list; after the last one the line below
      // the loop lets it go.
      ASSERT_TRUE(db.share()->TryWrite().ok());
    }
    db.share()->EndWrite(false);
  }
  r = RunBuiltTool({"unshare", dir_});
  ASSERT_EQ(r.exit_code, kExitOk) << r.err;
  EXPECT_FALSE(std::filesystem::exists(marker));
  // An exclusive program's table keeps the folder from being shared.
  engine::Database exclusive(*engine::Env::Posix(), dir_);
  // No share is set on this database, so Use opens SUPP for itself alone.
  ASSERT_TRUE(exclusive.Use("SUPP").ok());
  r = RunBuiltTool({"share", dir_});
  EXPECT_EQ(r.exit_code, kExitDataError);
  EXPECT_NE(r.err.find("SUPP.DBF is in use by another program"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace vm::tool::testing

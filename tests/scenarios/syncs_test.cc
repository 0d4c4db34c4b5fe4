// The syncs the program makes, counted per file: a posting syncs the journal
// and the tables it wrote, and leaving the module after it syncs nothing
// more (every file is durable since the commit); a period end's packs sync
// each packed table once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../common/program_rig.h"
#include "engine/env.h"
#include "harness.h"
#include "shell/modules.h"

namespace vm::scenarios {
namespace {

using engine::Env;
using engine::File;
using engine::OpenMode;
using engine::Status;
using namespace console::key;

// The Env it wraps, with every File::Sync and Env::SyncDir counted by name.
class SyncCountingEnv : public Env {
 public:
  explicit SyncCountingEnv(Env& base) : base_(base) {}
  std::map<std::string, int> syncs;  // file name (or "dir") -> syncs

  // The counts since the last call.
  std::map<std::string, int> Take() {
    std::map<std::string, int> out;
    out.swap(syncs);
    return out;
  }

  engine::Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode) override {
    auto f = base_.Open(path, mode);
    if (!f.ok()) return f.status();
    return std::unique_ptr<File>(std::make_unique<CountedFile>(*this, std::move(*f), path));
  }
  bool Exists(const std::string& path) override { return base_.Exists(path); }
  Status Remove(const std::string& path) override { return base_.Remove(path); }
  Status Rename(const std::string& from, const std::string& to) override {
    return base_.Rename(from, to);
  }
  engine::Result<std::vector<std::string>> ListDir(const std::string& dir) override {
    return base_.ListDir(dir);
  }
  engine::Result<engine::FileStamp> Stamp(const std::string& path) override {
    return base_.Stamp(path);
  }
  Status SyncDir(const std::string& dir) override {
    ++syncs["dir"];
    return base_.SyncDir(dir);
  }
  engine::Date Today() override { return base_.Today(); }

 private:
  class CountedFile : public File {
   public:
    CountedFile(SyncCountingEnv& env, std::unique_ptr<File> base, const std::string& path)
        : env_(env), base_(std::move(base)), name_(path.substr(path.rfind('/') + 1)) {}
    Status ReadAt(uint64_t offset, size_t n, char* buf, size_t* got) override {
      return base_->ReadAt(offset, n, buf, got);
    }
    Status WriteAt(uint64_t offset, const char* data, size_t n) override {
      return base_->WriteAt(offset, data, n);
    }
    Status Sync() override {
      ++env_.syncs[name_];
      return base_->Sync();
    }
    engine::Result<uint64_t> Size() override { return base_->Size(); }
    engine::Result<engine::FileStamp> Stamp() override { return base_->Stamp(); }
    Status Truncate(uint64_t size) override { return base_->Truncate(size); }
    Status LockExclusive() override { return base_->LockExclusive(); }

   private:
    SyncCountingEnv& env_;
    std::unique_ptr<File> base_;
    std::string name_;
  };
  Env& base_;
};

using Counts = std::map<std::string, int>;

struct CountedRun {
  std::unique_ptr<Env> mem = engine::NewMemEnv();
  SyncCountingEnv env{*mem};
  std::unique_ptr<testing::ProgramRig<>> rig;
  CountedRun() {
    WriteFixture(*mem, "data", SampleFixture());
    rig = std::make_unique<testing::ProgramRig<>>(env, "data");
    shell::RegisterModules(rig->p);
    rig->Start();
  }
  ~CountedRun() {
    rig->Key('X');
    rig->Finish();
  }
  void Type(const std::string& text) { rig->Type(text); }
  void Key(int k) { rig->Key(k); }
};

int Total(const Counts& c) {
  int n = 0;
  for (const auto& [name, k] : c) n += k;
  return n;
}

// The files leaving a module after a posting may sync: the indexes, each
// changed one's pages and then its clean mark, each unchanged one's new stamp
// for its changed table, and the journal's idle header before the first of
// them; no table, each synced by the commit and not written since.
void ExpectOnlyIndexesSynced(const Counts& leave) {
  for (const auto& [name, n] : leave) {
    SCOPED_TRACE(name);
    EXPECT_THAT(name, ::testing::AnyOf(::testing::EndsWith(".NTX"), "VELDMARK.JNL"));
    EXPECT_LE(n, 2);
  }
}

TEST(Syncs, AnOrderSyncsTheJournalAndItsTablesOnceAndLeavingSyncsNoTable) {
  CountedRun r;
  r.Type("C");
  r.env.Take();  // the tables opened, their indexes checked
  r.Type("ABC");
  r.Key(kEnter);
  r.Key(kEnter);
  r.Type("N9");
  r.Key(kEnter);
  r.Type("Y");
  r.Type("AA100");
  r.Key(kEnter);
  r.Type("3");
  r.Key(kEnter);
  r.Key(kEnter);
  r.Key(F(10));
  // The dirty marks of the indexes it changes, the journal (made now: the
  // folder too), then each table the order wrote.
  EXPECT_EQ(r.env.Take(), (Counts{{"ORHEAD1.NTX", 1},
                                  {"ORHEAD2.NTX", 1},
                                  {"ORTRAN1.NTX", 1},
                                  {"ORTRAN2.NTX", 1},
                                  {"VELDMARK.JNL", 1},
                                  {"dir", 1},
                                  {"ORHEAD.DBF", 1},
                                  {"ORTRAN.DBF", 1},
                                  {"STOCK.DBF", 1}}));
  r.Key(kEsc);  // the blank form
  r.Key(kEsc);  // the main menu
  const Counts leave = r.env.Take();
  ExpectOnlyIndexesSynced(leave);
  for (const char* name : {"STOCK1.NTX", "STOCK2.NTX", "STOCK3.NTX"}) {
    EXPECT_EQ(leave.count(name) ? leave.at(name) : 0, 1) << name << ": only its new stamp";
  }
  EXPECT_LE(Total(leave), 12) << ::testing::PrintToString(leave);
}

TEST(Syncs, ADeliverySyncsEachTableOnceAndLeavingSyncsNoTable) {
  CountedRun r;
  r.Type("D");
  r.env.Take();
  r.Type("ORD00001");
  r.Key(kEnter);
  r.Type("Y");
  r.Type("5");
  r.Key(kEnter);
  r.Key(F(10));
  const Counts posting = r.env.Take();
  EXPECT_EQ(posting.at("VELDMARK.JNL"), 1);
  for (const char* table : {"ORHEAD.DBF", "ORTRAN.DBF", "STOCK.DBF", "SUPP.DBF"}) {
    EXPECT_EQ(posting.count(table) ? posting.at(table) : 0, 1) << table;
  }
  r.Key(kEsc);
  ExpectOnlyIndexesSynced(r.env.Take());
}

// Each packed table is written beside the old one and synced once before it
// takes the table's name; nothing syncs it again.
TEST(Syncs, APeriodEndSyncsEachPackedTableOnce) {
  CountedRun r;
  r.Type("F");
  r.env.Take();
  r.Type("Y");
  r.Key(kEnter);
  const Counts run = r.env.Take();
  for (const auto& [name, n] : run) {
    SCOPED_TRACE(name);
    if (name.find(".DBF") != std::string::npos || name.find(".DBT") != std::string::npos) {
      EXPECT_EQ(n, 1);
    }
  }
}

}  // namespace
}  // namespace vm::scenarios

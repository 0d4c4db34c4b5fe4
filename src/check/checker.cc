// The data checker's entry point: the order of its steps (the journal, each
// table's scan and index files, then the rules across tables) over a view of
// the folder whose reads leave no pages behind.
#include "check/checker.h"

#include "check/cross.h"
#include "check/internal.h"

namespace vm::check {
namespace {

using engine::Env;
using engine::File;
using engine::FileStamp;
using engine::Result;
using engine::Status;

// The checker reads its files through, and rarely a part twice; large files
// are mapped: this Env has every file it opens give back the pages its reads
// hold after every kReleaseBytes read, so the check's memory stays flat
// however large the tables and index files.
class ReadOnceEnv final : public Env {
  static constexpr uint64_t kReleaseBytes = 4 << 20;

  class ReadOnceFile final : public File {
   public:
    explicit ReadOnceFile(std::unique_ptr<File> base) : base_(std::move(base)) {}
    Status ReadAt(uint64_t offset, size_t n, char* buf, size_t* got) override {
      Status s = base_->ReadAt(offset, n, buf, got);
      read_ += n;
      if (read_ >= kReleaseBytes) {
        base_->ReleaseMemory();
        read_ = 0;
      }
      return s;
    }
    Status WriteAt(uint64_t offset, const char* data, size_t n) override {
      return base_->WriteAt(offset, data, n);
    }
    Status Sync() override { return base_->Sync(); }
    Result<uint64_t> Size() override { return base_->Size(); }
    Result<FileStamp> Stamp() override { return base_->Stamp(); }
    Status Truncate(uint64_t size) override { return base_->Truncate(size); }
    Status LockExclusive() override { return base_->LockExclusive(); }
    void ReleaseMemory() override { base_->ReleaseMemory(); }

   private:
    std::unique_ptr<File> base_;
    uint64_t read_ = 0;
  };

 public:
  explicit ReadOnceEnv(Env& base) : base_(base) {}
  Result<std::unique_ptr<File>> Open(const std::string& path, engine::OpenMode mode) override {
    auto f = base_.Open(path, mode);
    if (!f.ok()) return f.status();
    return std::unique_ptr<File>(std::make_unique<ReadOnceFile>(std::move(*f)));
  }
  Result<std::unique_ptr<File>> OpenTemporary(const std::string& dir, uint32_t perm) override {
    return base_.OpenTemporary(dir, perm);
  }
  bool Exists(const std::string& path) override { return base_.Exists(path); }
  Status Remove(const std::string& path) override { return base_.Remove(path); }
  Status Rename(const std::string& from, const std::string& to) override {
    return base_.Rename(from, to);
  }
  Result<std::vector<std::string>> ListDir(const std::string& dir) override {
    return base_.ListDir(dir);
  }
  Result<FileStamp> Stamp(const std::string& path) override { return base_.Stamp(path); }
  Status SyncDir(const std::string& dir) override { return base_.SyncDir(dir); }
  engine::Date Today() override { return base_.Today(); }

 private:
  Env& base_;
};

}  // namespace

CheckReport CheckData(Env& env, const std::string& dir, const std::string& scratch_dir,
                      const CheckLimits& limits, const CheckProgress& progress) {
  ReadOnceEnv read_once(env);
  Context ctx(read_once, dir, scratch_dir, limits, progress);
  CrossRules rows(ctx);
  LoadedTables tables;
  CheckJournal(ctx);
  for (const data::TableDef& def : data::Tables()) {
    LoadedTable& t = tables[def.name];
    t.def = &def;
    ResolveRuleFields(t);
    ScanTable(ctx, t, rows, &def == &data::Tables().back());
    ctx.Tell("checking the index files of " + def.name, 0, 0);
    CheckIndexes(ctx, t);
    // The index keys are only needed for the comparison just made.
    t.sorted.clear();
  }
  ctx.Tell("checking the rules across the tables", 0, 0);
  rows.Run(tables);
  return std::move(ctx.report);
}

std::vector<std::string> CheckDirectory(Env& env, const std::string& dir) {
  std::vector<std::string> lines;
  for (const Breach& b : CheckData(env, dir, dir).breaches)
    if (!b.note) lines.push_back(b.ToString());
  return lines;
}

}  // namespace vm::check

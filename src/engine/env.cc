// Path joining, the Env's defaults and the fault-injecting Env wrapper.
#include "engine/env.h"

#include <atomic>
#include <string>

namespace vm::engine {

Result<std::unique_ptr<File>> Env::OpenTemporary(const std::string& dir, uint32_t perm) {
  static std::atomic<uint64_t> next{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path = JoinPath(dir, ".scratch-" + std::to_string(++next) + ".tmp");
    auto f = Create(path, OpenMode::kCreateNew, perm);
    if (!f.ok() && f.status().code() == Status::Code::kInvalidArgument) continue;  // name taken
    if (!f.ok()) return f.status();
    Status s = Remove(path);
    if (!s.ok()) return s;
    return f;
  }
  return Status::IOError("cannot make a scratch file in " + dir).WithPath(dir);
}

uint32_t TablePermissions(Env& env, const std::string& path) {
  auto p = env.Permissions(path);
  return p.ok() ? ((*p & 0666) | 0600) : kDefaultPermissions;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir == ".") return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

namespace {

// A File whose writes and syncs are first put to the FaultInjectionEnv.
class FaultFile : public File {
 public:
  FaultFile(FaultInjectionEnv* env, std::unique_ptr<File> base, std::string path)
      : env_(env), base_(std::move(base)), path_(std::move(path)) {}
  Status ReadAt(uint64_t offset, size_t n, char* buf, size_t* got) override {
    return base_->ReadAt(offset, n, buf, got);
  }
  Status WriteAt(uint64_t offset, const char* data, size_t n) override {
    VM_RETURN_IF_ERROR(env_->BeforeWrite(path_).InReadOrWrite());
    return base_->WriteAt(offset, data, n);
  }
  Status Sync() override {
    VM_RETURN_IF_ERROR(env_->BeforeSync(path_).InReadOrWrite());
    return base_->Sync();
  }
  Result<uint64_t> Size() override { return base_->Size(); }
  Result<FileStamp> Stamp() override { return base_->Stamp(); }
  Status Truncate(uint64_t size) override {
    VM_RETURN_IF_ERROR(env_->BeforeWrite(path_).InReadOrWrite());
    return base_->Truncate(size);
  }
  Status LockExclusive() override { return base_->LockExclusive(); }

 private:
  FaultInjectionEnv* env_;
  std::unique_ptr<File> base_;
  std::string path_;
};

constexpr int kEIO = 5;

}  // namespace

Status FaultInjectionEnv::BeforeWrite(const std::string& path) {
  ++writes_;
  if (!writes_failed_ && write_countdown_ > 0 && --write_countdown_ == 0) writes_failed_ = true;
  if (writes_failed_) {
    return Status::IOError("injected write failure on " + path, kEIO).WithPath(path);
  }
  return Status::OK();
}

Status FaultInjectionEnv::BeforeSync(const std::string& path) {
  ++syncs_;
  if (!syncs_failed_ && sync_countdown_ > 0 && --sync_countdown_ == 0) syncs_failed_ = true;
  if (syncs_failed_) {
    return Status::IOError("injected sync failure on " + path, kEIO).WithPath(path);
  }
  return Status::OK();
}

Result<std::unique_ptr<File>> FaultInjectionEnv::Open(const std::string& path, OpenMode mode) {
  return Create(path, mode, kDefaultPermissions);
}

Result<std::unique_ptr<File>> FaultInjectionEnv::Create(const std::string& path, OpenMode mode,
                                                        uint32_t perm) {
  const bool create = mode == OpenMode::kCreateNew || mode == OpenMode::kReplace;
  if (create) VM_RETURN_IF_ERROR(BeforeWrite(path));
  auto f = create ? base_->Create(path, mode, perm) : base_->Open(path, mode);
  if (!f.ok()) return f.status();
  return std::unique_ptr<File>(std::make_unique<FaultFile>(this, std::move(*f), path));
}

Result<std::unique_ptr<File>> FaultInjectionEnv::OpenTemporary(const std::string& dir,
                                                               uint32_t perm) {
  VM_RETURN_IF_ERROR(BeforeWrite(dir));
  auto f = base_->OpenTemporary(dir, perm);
  if (!f.ok()) return f.status();
  return std::unique_ptr<File>(std::make_unique<FaultFile>(this, std::move(*f), dir));
}

Status FaultInjectionEnv::Remove(const std::string& path) {
  VM_RETURN_IF_ERROR(BeforeWrite(path));
  return base_->Remove(path);
}

Status FaultInjectionEnv::Rename(const std::string& from, const std::string& to) {
  VM_RETURN_IF_ERROR(BeforeWrite(to));
  return base_->Rename(from, to);
}

Status FaultInjectionEnv::SyncDir(const std::string& dir) {
  VM_RETURN_IF_ERROR(BeforeSync(dir));
  return base_->SyncDir(dir);
}

}  // namespace vm::engine

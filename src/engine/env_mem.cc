// The in-memory Env: files are byte strings in a map; locks, stamps and the
// calendar are simulated. Thread-safe: one mutex guards every file.
#include <algorithm>
#include <map>
#include <mutex>

#include "engine/env.h"

namespace vm::engine {
namespace {

// "a//b/./c/" -> "a/b/c"; "" and "./" -> ".".
std::string Normalize(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  bool absolute = !path.empty() && path[0] == '/';
  // Running while i equals the size lets the part after the last slash, possibly empty, go through
  // the same test; j + 1 then passes the size and ends the loop. A ".." is kept as an ordinary
  // part, so "a/../b" and "b" are different keys.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (!part.empty() && part != ".") parts.push_back(part);
    i = j + 1;
  }
  std::string out;
  if (absolute) out.push_back('/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out.push_back('.');
  return out;
}

// Expects Normalize's output, because ListDir compares the result as a plain string: "a/b" gives
// "a", "/b" gives "/", "b" gives ".".
std::string DirOf(const std::string& normalized) {
  size_t slash = normalized.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return normalized.substr(0, slash);
}

// Shared by the map and every MemFile open on it, so the bytes outlive the name: after a remove or
// a replacement, links is 0 but open Files still read and write here.
struct FileData {
  std::string bytes;
  int64_t mtime = 0;
  int64_t ctime = 0;
  uint64_t id = 0;
  uint64_t links = 0;  // names in the Env that lead to it
  // Address of the MemFile holding the exclusive lock, only compared and never followed; null when
  // unlocked. Two opens of one path are two owners and so conflict.
  const void* lock_owner = nullptr;
};

// Takes no lock itself: callers hold the Env's mutex, so that size, times and links belong to the
// same moment.
FileStamp StampOf(const FileData& d) {
  FileStamp st{d.bytes.size(), d.mtime, d.links};
  st.ctime_ns = d.ctime;
  st.id = d.id;
  return st;
}

class MemEnv;

// Every operation, the destructor included, locks the mutex of the MemEnv behind the raw pointer,
// so the Env must outlive its Files.
class MemFile : public File {
 public:
  MemFile(MemEnv* env, std::shared_ptr<FileData> data, std::string path, bool writable)
      : env_(env), data_(std::move(data)), path_(std::move(path)), writable_(writable) {}
  ~MemFile() override;
  Status ReadAt(uint64_t offset, size_t n, char* buf, size_t* got) override;
  bool ReadInPlace(uint64_t offset, size_t n, InPlace use, void* arg) override;
  Status WriteAt(uint64_t offset, const char* data, size_t n) override;
  Status Sync() override { return Status::OK(); }
  Result<uint64_t> Size() override;
  Result<FileStamp> Stamp() override;
  Status Truncate(uint64_t size) override;
  Status LockExclusive() override;

 private:
  MemEnv* env_;
  std::shared_ptr<FileData> data_;
  std::string path_;
  bool writable_;
};

// The mutex is not recursive: methods here hold it for their whole body and must not call one
// another. Files reach mu_ and clock_ directly, which is why these are public.
class MemEnv : public Env {
 public:
  explicit MemEnv(Date today) : today_(today) {}

  Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode) override {
    std::lock_guard<std::mutex> l(mu_);
    std::string p = Normalize(path);
    auto it = files_.find(p);
    std::shared_ptr<FileData> data;
    switch (mode) {
      case OpenMode::kReadOnly:
      case OpenMode::kReadWrite:
        if (it == files_.end()) {
          return Status::NotFound("cannot open " + path + ": No such file or directory", 2)
              .WithPath(path);
        }
        data = it->second;
        break;
      case OpenMode::kCreateNew:
        if (it != files_.end()) {
          return Status::InvalidArgument("file already exists: " + path).WithPath(path);
        }
        // With the name known to be free, creating is the same as replacing; the lock held since
        // the lookup keeps another thread from taking the name in between.
        [[fallthrough]];
      case OpenMode::kReplace:
        // What had the name loses it; a File open on it keeps its bytes.
        if (it != files_.end()) --it->second->links;
        // A new FileData instead of clearing the old one, so that a File still open on the
        // replaced file sees its links fall, not its bytes vanish.
        data = std::make_shared<FileData>();
        data->links = 1;
        data->id = ++ids_;
        files_[p] = data;
        data->mtime = data->ctime = ++clock_;
        break;
    }
    return std::unique_ptr<File>(
        std::make_unique<MemFile>(this, data, path, mode != OpenMode::kReadOnly));
  }

  // The data never enters files_, so no lookup or listing can find it and it is freed with its
  // File.
  Result<std::unique_ptr<File>> OpenTemporary(const std::string& dir, uint32_t perm) override {
    std::lock_guard<std::mutex> l(mu_);
    auto data = std::make_shared<FileData>();
    data->mtime = ++clock_;
    return std::unique_ptr<File>(
        std::make_unique<MemFile>(this, data, JoinPath(dir, "(scratch file)"), true));
  }

  bool Exists(const std::string& path) override {
    std::lock_guard<std::mutex> l(mu_);
    return files_.count(Normalize(path)) > 0;
  }

  Status Remove(const std::string& path) override {
    std::lock_guard<std::mutex> l(mu_);
    auto it = files_.find(Normalize(path));
    if (it == files_.end()) {
      return Status::NotFound("cannot remove " + path + ": No such file or directory", 2)
          .WithPath(path);
    }
    --it->second->links;
    files_.erase(it);
    return Status::OK();
  }

  Status Rename(const std::string& from, const std::string& to) override {
    std::lock_guard<std::mutex> l(mu_);
    auto it = files_.find(Normalize(from));
    if (it == files_.end()) {
      return Status::NotFound("cannot rename " + from + ": No such file or directory", 2)
          .WithPath(from);
    }
    auto data = it->second;
    // Erasing first makes a rename onto the same name harmless: the entry comes back null below,
    // no link is dropped, and the data is put back.
    files_.erase(it);
    auto& target = files_[Normalize(to)];
    if (target != nullptr && target != data) --target->links;  // replaced: it loses its name
    target = data;
    // Only ctime moves. SameStamp ignores it, so a File open on the moved file still matches its
    // earlier stamp.
    data->ctime = ++clock_;
    return Status::OK();
  }

  Result<std::vector<std::string>> ListDir(const std::string& dir) override {
    std::lock_guard<std::mutex> l(mu_);
    std::string d = Normalize(dir);
    std::vector<std::string> names;
    for (const auto& [p, data] : files_) {
      // Under "." the whole key is the name, as it holds no slash. A directory without files gives
      // an empty list, not an error.
      if (DirOf(p) == d) names.push_back(d == "." ? p : p.substr(p.rfind('/') + 1));
    }
    return names;
  }

  Result<FileStamp> Stamp(const std::string& path) override {
    std::lock_guard<std::mutex> l(mu_);
    auto it = files_.find(Normalize(path));
    if (it == files_.end()) {
      return Status::NotFound("cannot stat " + path + ": No such file or directory", 2)
          .WithPath(path);
    }
    return StampOf(*it->second);
  }

  Date Today() override { return today_; }

  std::mutex mu_;
  int64_t clock_ = 0;
  uint64_t ids_ = 0;

 private:
  Date today_;
  std::map<std::string, std::shared_ptr<FileData>> files_;
};

MemFile::~MemFile() {
  std::lock_guard<std::mutex> l(env_->mu_);
  // A File that never got the lock must not release another's when it closes.
  if (data_->lock_owner == this) data_->lock_owner = nullptr;
}

Status MemFile::ReadAt(uint64_t offset, size_t n, char* buf, size_t* got) {
  std::lock_guard<std::mutex> l(env_->mu_);
  const std::string& b = data_->bytes;
  // Reading at or past the end succeeds with 0 bytes, and the subtraction below cannot wrap. With
  // 10 bytes, asking for 5 at offset 8 gives 2.
  if (offset >= b.size()) {
    *got = 0;
    return Status::OK();
  }
  size_t k = std::min<uint64_t>(n, b.size() - offset);
  std::copy_n(b.data() + offset, k, buf);
  *got = k;
  return Status::OK();
}

bool MemFile::ReadInPlace(uint64_t offset, size_t n, InPlace use, void* arg) {
  std::lock_guard<std::mutex> l(env_->mu_);
  const std::string& b = data_->bytes;
  // All n bytes or nothing; testing n first keeps size - n from wrapping. The callback runs under
  // the mutex, so calling back into this Env or its Files would deadlock.
  if (n > b.size() || offset > b.size() - n) return false;
  use(b.data() + offset, arg);
  return true;
}

Status MemFile::WriteAt(uint64_t offset, const char* data, size_t n) {
  std::lock_guard<std::mutex> l(env_->mu_);
  if (!writable_)
    return Status::IOError("cannot write " + path_ + ": Bad file descriptor", 9).InReadOrWrite();
  // Memory files are bounded well below what a test could mean to write.
  if (offset + n > (uint64_t{1} << 32)) {
    return Status::IOError("cannot write " + path_ + ": File too large", 27)
        .WithPath(path_)
        .InReadOrWrite();
  }
  std::string& b = data_->bytes;
  // A write past the end fills the gap with zeros: 2 bytes at offset 6 of a 4-byte file make it 8
  // long, with bytes 4 and 5 zero.
  if (b.size() < offset + n) b.resize(offset + n, '\0');
  std::copy_n(data, n, b.data() + offset);
  data_->mtime = data_->ctime = ++env_->clock_;
  return Status::OK();
}

Result<uint64_t> MemFile::Size() {
  std::lock_guard<std::mutex> l(env_->mu_);
  return static_cast<uint64_t>(data_->bytes.size());
}

// Follows the open data, not the path, so after a replacement it still reports the old file, now
// with 0 links.
Result<FileStamp> MemFile::Stamp() {
  std::lock_guard<std::mutex> l(env_->mu_);
  return StampOf(*data_);
}

Status MemFile::Truncate(uint64_t size) {
  std::lock_guard<std::mutex> l(env_->mu_);
  if (!writable_)
    return Status::IOError("cannot truncate " + path_ + ": Bad file descriptor", 9).InReadOrWrite();
  if (size > (uint64_t{1} << 32)) {
    return Status::IOError("cannot truncate " + path_ + ": File too large", 27)
        .WithPath(path_)
        .InReadOrWrite();
  }
  // Cuts the tail or extends with zeros; the clock moves even when the size stays the same.
  data_->bytes.resize(size, '\0');
  data_->mtime = data_->ctime = ++env_->clock_;
  return Status::OK();
}

Status MemFile::LockExclusive() {
  std::lock_guard<std::mutex> l(env_->mu_);
  // Taking the lock again through the same File succeeds; another holder means kConflict at once,
  // without waiting.
  if (data_->lock_owner != nullptr && data_->lock_owner != this) {
    return Status::Conflict("file is in use by another program: " + path_, 11).WithPath(path_);
  }
  data_->lock_owner = this;
  return Status::OK();
}

}  // namespace

std::unique_ptr<Env> NewMemEnv(Date today) { return std::make_unique<MemEnv>(today); }

}  // namespace vm::engine

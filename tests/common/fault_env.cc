/*
 * Builds in-memory copies of a folder and makes writes and syncs fail, stop or be lost at a chosen
 * count. FaultEnv and the FaultFile handles it gives out send each counted operation through
 * Before, which either lets it go on to the base environment or returns an error in its place.
 * Folder records which names and bytes have been synced, so that a power cut can be rebuilt from
 * them. Once a stop or power cut has come, snapshot_ holds a separate copy made by MakeEnv and
 * further counted operations are refused. ForEachFailingWrite drives a change through successive
 * failure points until one run finishes.
 */
#include "fault_env.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

namespace vm::testing {
namespace {

// A file whose size can't be had reads as empty, and the string is cut to the bytes really read,
// so a short or failed read leaves no padding zeros.
std::string WholeFile(engine::File& f) {
  auto size = f.Size();
  std::string bytes(size.ok() ? *size : 0, '\0');
  size_t got = 0;
  (void)f.ReadAt(0, bytes.size(), bytes.data(), &got);
  bytes.resize(got);
  return bytes;
}

// In-memory files whose stamps are those of the files they were copied from
// (see MakeEnv).
class KeptStampsEnv : public engine::Env {
 public:
  explicit KeptStampsEnv(std::unique_ptr<engine::Env> mem) : mem_(std::move(mem)) {
    // Each environment takes its own multiple of 2^40: the first gets 1099511627776, the second
    // twice that. Added to the in-memory stamps, it keeps those of two environments apart as long
    // as the stamps themselves stay below 2^40.
    static int64_t epochs = 0;
    fresh_ = (++epochs) << 40;
  }
  std::map<std::string, engine::FileStamp> kept;  // path -> times
  std::map<std::string, uint64_t> ids;            // path -> file id

  engine::Result<std::unique_ptr<engine::File>> Open(const std::string& path,
                                                     engine::OpenMode mode) override {
    auto f = mem_->Open(path, mode);
    if (!f.ok()) return f.status();
    // Both modes give the file new contents, so the copied times no longer hold. Replacing leaves
    // the id alone, as the same file with other bytes; only kCreateNew makes a file with an id of
    // its own.
    if (mode == engine::OpenMode::kCreateNew || mode == engine::OpenMode::kReplace) {
      kept.erase(path);
      if (mode == engine::OpenMode::kCreateNew) ids.erase(path);
    }
    return std::unique_ptr<engine::File>(std::make_unique<File>(*this, std::move(*f), path));
  }
  bool Exists(const std::string& path) override { return mem_->Exists(path); }
  engine::Status Remove(const std::string& path) override {
    kept.erase(path);
    ids.erase(path);
    return mem_->Remove(path);
  }
  engine::Status Rename(const std::string& from, const std::string& to) override {
    // The base goes first: if it fails, the kept times and ids still describe the files under
    // their old names. On success the entries of the overwritten target go before those of the
    // source move in.
    VM_RETURN_IF_ERROR(mem_->Rename(from, to));
    kept.erase(to);
    ids.erase(to);
    if (auto it = kept.find(from); it != kept.end()) {
      kept[to] = it->second;
      // The modification time travels with the file, but this one has to change. The first rename
      // in an environment gives fresh_ + 1, the next fresh_ + 2, so two renames never share a
      // value.
      kept[to].ctime_ns = fresh_ + ++renames_;  // a rename changes the status
      kept.erase(from);
    }
    if (auto it = ids.find(from); it != ids.end()) {
      ids[to] = it->second;
      ids.erase(from);
    }
    return engine::Status::OK();
  }
  engine::Result<std::vector<std::string>> ListDir(const std::string& dir) override {
    return mem_->ListDir(dir);
  }
  engine::Result<engine::FileStamp> Stamp(const std::string& path) override {
    auto st = mem_->Stamp(path);
    if (!st.ok()) return st;
    return Adjust(path, *st);
  }
  // The stamp of `path` as kept: the times of the file copied, or times past
  // every copy's; the id of the file copied, or one past every copy's.
  engine::FileStamp Adjust(const std::string& path, engine::FileStamp st) {
    if (auto it = kept.find(path); it != kept.end()) {
      st.mtime_ns = it->second.mtime_ns;
      st.ctime_ns = it->second.ctime_ns;
    } else {
      st.mtime_ns += fresh_;
      st.ctime_ns += fresh_;
    }
    // Looked up apart from the times, because a write drops the entry in kept but leaves the one
    // in ids: a changed file has new times and is still the same file.
    auto id = ids.find(path);
    st.id = id != ids.end() ? id->second : fresh_ + st.id;
    return st;
  }
  engine::Status SyncDir(const std::string& dir) override { return mem_->SyncDir(dir); }
  engine::Date Today() override { return mem_->Today(); }

 private:
  // Passes calls to the in-memory file and keeps the environment's maps in step with them. It
  // refers to the environment, which must outlive it.
  class File : public engine::File {
   public:
    File(KeptStampsEnv& env, std::unique_ptr<engine::File> base, std::string path)
        : env_(env), base_(std::move(base)), path_(std::move(path)) {}
    engine::Status ReadAt(uint64_t offset, size_t n, char* buf, size_t* got) override {
      return base_->ReadAt(offset, n, buf, got);
    }
    engine::Status WriteAt(uint64_t offset, const char* data, size_t n) override {
      // Dropped before the write is tried, so even a write that fails ends the copied times; from
      // then on Adjust offsets the in-memory ones by fresh_.
      env_.kept.erase(path_);
      return base_->WriteAt(offset, data, n);
    }
    engine::Status Sync() override { return base_->Sync(); }
    engine::Result<uint64_t> Size() override { return base_->Size(); }
    engine::Result<engine::FileStamp> Stamp() override {
      auto st = base_->Stamp();
      if (!st.ok()) return st;
      return env_.Adjust(path_, *st);
    }
    engine::Status Truncate(uint64_t size) override {
      env_.kept.erase(path_);
      return base_->Truncate(size);
    }
    engine::Status LockExclusive() override { return base_->LockExclusive(); }

   private:
    KeptStampsEnv& env_;
    std::unique_ptr<engine::File> base_;
    std::string path_;
  };
  std::unique_ptr<engine::Env> mem_;
  int64_t fresh_;
  int64_t renames_ = 0;
};

}  // namespace

// Two folders are equal when names, bytes and modification times agree. Status change times and
// ids are left out, so a file renamed away and back still compares equal. Equal stamp counts plus
// finding each name here in the other make the sets of stamped names the same.
bool Files::operator==(const Files& o) const {
  if (bytes != o.bytes || stamp.size() != o.stamp.size()) return false;
  for (const auto& [name, st] : stamp) {
    auto it = o.stamp.find(name);
    if (it == o.stamp.end() || it->second.mtime_ns != st.mtime_ns) return false;
  }
  return true;
}

// A folder that can't be listed gives an empty result, and a file that can't be opened is skipped.
// A file whose stamp fails is still present in bytes, without an entry in stamp.
Files ReadFolder(engine::Env& env, const std::string& dir) {
  Files out;
  auto names = env.ListDir(dir);
  if (!names.ok()) return out;
  for (const std::string& n : *names) {
    const std::string path = engine::JoinPath(dir, n);
    auto f = env.Open(path, engine::OpenMode::kReadOnly);
    if (!f.ok()) continue;
    out.bytes[n] = WholeFile(**f);
    auto st = env.Stamp(path);
    if (st.ok()) out.stamp[n] = *st;
  }
  return out;
}

std::unique_ptr<engine::Env> MakeEnv(const Files& files, const std::string& dir) {
  auto env = std::make_unique<KeptStampsEnv>(engine::NewMemEnv());
  for (const auto& [name, bytes] : files.bytes) {
    const std::string path = engine::JoinPath(dir, name);
    auto f = env->Open(path, engine::OpenMode::kReplace);
    if (f.ok()) (void)(*f)->WriteAt(0, bytes.data(), bytes.size());
    // This must follow the open and the write above, as both erase the kept times for the path. A
    // file without a stamp gets times and an id from the new environment's own range.
    if (auto it = files.stamp.find(name); it != files.stamp.end()) {
      env->kept[path] = it->second;
      env->ids[path] = it->second.id;
    }
  }
  return env;
}

// Which file each name of the folder stands for, and each file's bytes and
// stamp as of its last sync: what a power cut leaves.
struct FaultEnv::Folder {
  std::string dir;
  int next_id = 1;
  std::map<std::string, int> names, synced_names;  // path -> file
  std::map<int, std::string> synced_bytes;         // file -> bytes at its last sync
  std::map<int, engine::FileStamp> synced_stamp;   // file -> its stamp at its last sync

  // Ids start at 1, so -1 can stand for a name that isn't followed. A known name keeps its id even
  // when opened to be replaced, so until the next sync its old synced bytes are what a power cut
  // leaves.
  int IdOf(const std::string& path, bool create) {
    auto it = names.find(path);
    if (it != names.end()) return it->second;
    if (!create) return -1;
    return names[path] = next_id++;
  }
  Files Synced() {
    Files left;
    for (const auto& [name, id] : synced_names) {
      const std::string in_dir = name.substr(name.rfind('/') + 1);
      // A name that was synced through its folder while its file never was has no entry here, and
      // the lookup yields an empty string: the file survives with no bytes and no stamp. A file
      // synced without its folder is the reverse case: its new name is missing from synced_names,
      // so it is lost.
      left.bytes[in_dir] = synced_bytes[id];
      if (auto it = synced_stamp.find(id); it != synced_stamp.end()) {
        left.stamp[in_dir] = it->second;
      }
    }
    return left;
  }
};

// Handle that asks Before ahead of each write, truncate and sync, while reads, sizes, stamps and
// locks go straight to the base file.
class FaultEnv::FaultFile : public engine::File {
 public:
  FaultFile(FaultEnv& env, std::unique_ptr<engine::File> base, std::string path, int id)
      : env_(env), base_(std::move(base)), path_(std::move(path)), id_(id) {}
  engine::Status ReadAt(uint64_t offset, size_t n, char* buf, size_t* got) override {
    return base_->ReadAt(offset, n, buf, got);
  }
  engine::Status WriteAt(uint64_t offset, const char* data, size_t n) override {
    VM_RETURN_IF_ERROR(env_.Before(false, path_,
                                   [&] {
                                     // Run by Before only in kTorn mode. The half rounds down: of
                                     // 5 bytes 2 are written, and of a single byte none. It goes
                                     // to the base file directly, so it isn't counted as another
                                     // write.
                                     if (n > 1) (void)base_->WriteAt(offset, data, n / 2);
                                   })
                           .InReadOrWrite());
    return base_->WriteAt(offset, data, n);
  }
  engine::Status Sync() override {
    VM_RETURN_IF_ERROR(env_.Before(true, path_).InReadOrWrite());
    VM_RETURN_IF_ERROR(base_->Sync());
    // Recorded only after the base sync succeeded, and under the id taken at opening, so the bytes
    // of a file renamed while open still go to the right file.
    if (id_ >= 0) env_.Synced(id_, *base_, path_);
    return engine::Status::OK();
  }
  engine::Result<uint64_t> Size() override { return base_->Size(); }
  engine::Result<engine::FileStamp> Stamp() override { return base_->Stamp(); }
  engine::Status Truncate(uint64_t size) override {
    // Counted as a write but with nothing to tear: in kTorn mode the stop comes before the
    // truncation, as in kStop.
    VM_RETURN_IF_ERROR(env_.Before(false, path_).InReadOrWrite());
    return base_->Truncate(size);
  }
  engine::Status LockExclusive() override { return base_->LockExclusive(); }
  engine::Status LockShared() override { return base_->LockShared(); }
  engine::Status LockRange(uint64_t offset, uint64_t length, RangeLock kind, bool wait) override {
    return base_->LockRange(offset, length, kind, wait);
  }

 private:
  FaultEnv& env_;
  std::unique_ptr<engine::File> base_;
  std::string path_;
  int id_;  // the file behind the name when it was opened; -1 when not followed
};

FaultEnv::FaultEnv(engine::Env& base) : base_(base) {}

FaultEnv::FaultEnv(engine::Env& base, std::string dir)
    : base_(base), folder_(std::make_unique<Folder>()) {
  folder_->dir = std::move(dir);
  const Files now = ReadFolder(base_, folder_->dir);
  for (const auto& [name, bytes] : now.bytes) {
    const int id = folder_->next_id++;
    folder_->names[engine::JoinPath(folder_->dir, name)] = id;
    folder_->synced_bytes[id] = bytes;
    if (auto it = now.stamp.find(name); it != now.stamp.end()) {
      folder_->synced_stamp[id] = it->second;
    }
  }
  // Files already there count as synced under their present names, so a power cut before any sync
  // gives back the folder as it was found.
  folder_->synced_names = folder_->names;
}

FaultEnv::FaultEnv(engine::Env& base, std::string dir, Mode mode, bool on_sync, int n)
    : FaultEnv(base, std::move(dir)) {
  // The delegated constructor has already made the folder, which Arm checks for in the stopping
  // modes.
  Arm(mode, on_sync, n);
}

// Defined here because Folder is only declared in the header, and unique_ptr needs the complete
// type to delete it.
FaultEnv::~FaultEnv() = default;

void FaultEnv::Arm(Mode mode, bool on_sync, int n) {
  const bool takes_files = mode == Mode::kStop || mode == Mode::kTorn || mode == Mode::kPowerLoss;
  if (takes_files && !folder_) ADD_FAILURE() << "a stop needs the FaultEnv made with its folder";
  mode_ = mode;
  on_sync_ = on_sync;
  // Counts from the operations already attempted: after 7 writes, n = 3 gives 10, and Before
  // raises the count before comparing, so the third write from now meets the fault.
  at_ = (on_sync ? syncs_ : writes_) + n;
  hit_ = false;
}

// The counts and any snapshot stay, so an environment that has already stopped goes on refusing
// writes and syncs.
void FaultEnv::Reset() {
  mode_ = Mode::kNone;
  hit_ = false;
}

void FaultEnv::Synced(int id, engine::File& f, const std::string& path) {
  if (!folder_) return;
  if (auto st = base_.Stamp(path); st.ok()) folder_->synced_stamp[id] = *st;
  folder_->synced_bytes[id] = WholeFile(f);
}

engine::Status FaultEnv::Stop(const std::string& path) {
  return engine::Status::IOError("stopped: " + path, EIO).WithPath(path);
}

engine::Status FaultEnv::Before(bool sync, const std::string& path,
                                const std::function<void()>& torn) {
  // Checked before counting, so writes() and syncs() stand still after a stop, and the error is
  // the same whichever operation is tried.
  if (snapshot_) return Stop(path);
  const int count = ++(sync ? syncs_ : writes_);
  if (mode_ == Mode::kNone || sync != on_sync_) return engine::Status::OK();
  // With at_ = 10, kFailFrom fails the 10th, 11th and later operations of the armed kind; the
  // other modes act on the 10th alone.
  const bool fails = mode_ == Mode::kFailFrom ? count >= at_ : count == at_ && !hit_;
  if (!fails) return engine::Status::OK();
  hit_ = true;
  if (mode_ == Mode::kFailOnce || mode_ == Mode::kFailFrom) {
    // Only a write in kFailOnce mode reports a full disk; syncs and lasting failures report an I/O
    // error.
    const int err = sync || mode_ == Mode::kFailFrom ? EIO : ENOSPC;
    return engine::Status::IOError(
               std::string(sync ? "injected sync failure on " : "injected write failure on ") +
                   path,
               err)
        .WithPath(path);
  }
  if (mode_ == Mode::kTorn && torn) torn();
  if (mode_ == Mode::kPowerLoss) {
    // Built from the synced state alone, so writes that reached the base but were not synced are
    // absent from the copy.
    snapshot_ = MakeEnv(folder_->Synced(), folder_->dir);
    return engine::Status::IOError("power lost: " + path, EIO).WithPath(path);
  }
  // Taken after the torn half has been written, so the copy includes it. Being a copy, it is
  // unaffected by what later happens to the base.
  snapshot_ = MakeEnv(ReadFolder(base_, folder_->dir), folder_->dir);
  return Stop(path);
}

engine::Result<std::unique_ptr<engine::File>> FaultEnv::Wrap(
    const std::string& path, bool create, engine::Result<std::unique_ptr<engine::File>> f) {
  // A failed open returns before IdOf, so no id is given to a name that has no file behind it.
  if (!f.ok()) return f.status();
  const int id = folder_ ? folder_->IdOf(path, create) : -1;
  return std::unique_ptr<engine::File>(std::make_unique<FaultFile>(*this, std::move(*f), path, id));
}

engine::Result<std::unique_ptr<engine::File>> FaultEnv::Open(const std::string& path,
                                                             engine::OpenMode mode) {
  return Create(path, mode, engine::kDefaultPermissions);
}

engine::Result<std::unique_ptr<engine::File>> FaultEnv::Create(const std::string& path,
                                                               engine::OpenMode mode,
                                                               uint32_t perm) {
  const bool create = mode == engine::OpenMode::kCreateNew || mode == engine::OpenMode::kReplace;
  // Creating is counted and may be refused before the base is touched; opening an existing file is
  // neither counted nor failed.
  if (create) VM_RETURN_IF_ERROR(Before(false, path));
  return Wrap(path, create, create ? base_.Create(path, mode, perm) : base_.Open(path, mode));
}

engine::Result<std::unique_ptr<engine::File>> FaultEnv::OpenTemporary(const std::string& dir,
                                                                      uint32_t perm) {
  VM_RETURN_IF_ERROR(Before(false, dir));
  auto f = base_.OpenTemporary(dir, perm);
  if (!f.ok()) return f.status();
  // No name stands for it: what the power leaves never holds it.
  return std::unique_ptr<engine::File>(std::make_unique<FaultFile>(*this, std::move(*f), dir, -1));
}

engine::Status FaultEnv::Remove(const std::string& path) {
  VM_RETURN_IF_ERROR(Before(false, path));
  VM_RETURN_IF_ERROR(base_.Remove(path));
  // Only the live names change. synced_names still holds the file until the next SyncDir, so a
  // power cut before then brings it back.
  if (folder_) folder_->names.erase(path);
  return engine::Status::OK();
}

engine::Status FaultEnv::Rename(const std::string& from, const std::string& to) {
  VM_RETURN_IF_ERROR(Before(false, to));
  VM_RETURN_IF_ERROR(base_.Rename(from, to));
  if (folder_) {
    // The id moves to the new name while synced_names stays as it was. With a = 1 and b = 2,
    // renaming a to b leaves b = 1 here, but a power cut before SyncDir still gives both old
    // files. A source not followed so far gets an id now.
    const int id = folder_->IdOf(from, true);
    folder_->names.erase(from);
    folder_->names[to] = id;
  }
  return engine::Status::OK();
}

engine::Status FaultEnv::SyncDir(const std::string& dir) {
  VM_RETURN_IF_ERROR(Before(true, dir));
  VM_RETURN_IF_ERROR(base_.SyncDir(dir));
  if (folder_) folder_->synced_names = folder_->names;
  return engine::Status::OK();
}

FailingRuns ForEachFailingWrite(const std::function<void(FailingWrite&)>& run,
                                const FailingWriteOptions& options) {
  FailingRuns out;
  for (bool sync : {false, true}) {
    // Skips the kind not asked for; kWritesThenSyncs matches neither side, so both passes run,
    // writes first.
    if (options.kinds == (sync ? FailingKinds::kWrites : FailingKinds::kSyncs)) continue;
    bool finished = false;
    // The finishing run takes one turn more than there are failures: a change of 3 writes fails at
    // n = 1, 2 and 3, finishes at 4 and is counted as 3. The limit must therefore be above the
    // number of operations, or the expectation below fails.
    for (int n = 1; n <= options.limit && !finished; ++n) {
      FailingWrite at{n, sync, options.mode};
      SCOPED_TRACE("failing " + at.Name());
      run(at);
      finished = at.finished;
      // Leaves with the counts so far, since later runs would only repeat a failure that already
      // ended this one.
      if (::testing::Test::HasFatalFailure()) return out;
      if (!finished) ++(sync ? out.syncs : out.writes);
    }
    EXPECT_TRUE(finished) << "the change still met the fault at " << (sync ? "sync " : "write ")
                          << options.limit;
  }
  return out;
}

}  // namespace vm::testing

// The fault loop: a change to the tables run again and again on in-memory
// files, failing or stopping it at each of its file writes and syncs in turn,
// and each time checking that the tables, opened again as the program opens
// them, are exactly as before the change or exactly as after it, and that the
// data checker finds nothing.
//
// Use (any test binary that links the data layer):
//   vm::testing::FaultLoop loop;
//   loop.set_up = [](engine::Env& env, const std::string& dir) { ... write the tables ... };
//   loop.change = [](engine::Env& env, const std::string& dir) {
//     ... the change, through `env` only: a Database, the record routines, a
//     command of the companion tool (vm::tool::Import, tests/tool), or the
//     whole program on a MemoryTerminal (in the scenario tests:
//     RunProgramOn(env, dir, {TextStep("C"), ..., KeyStep(F(10))}), harness.h);
//     it may meet errors half-way and must have closed everything when it returns ...
//   };
//   loop.expect_after = [](const TablesImage& before, const TablesImage& after) {
//     ... what the change must have done when nothing failed ...
//   };
//   FaultLoopOutcome out = RunFaultLoop(loop);   // EXPECTs inside; out counts the runs
// (a change made of several postings, such as a period end, may also name the
// whole states between them in `between`, and in `again` how it is run once
// more to complete the work).
//
// For each N the loop runs the change four ways: the N-th write (or sync)
// fails once with "disk full" (I/O error for a sync) and later ones work; the
// process stops just before the N-th write or sync (the files as they are at
// that moment are opened again, nothing the process does afterwards reaches
// them); the N-th write is torn (its first half reaches the file, then the
// stop); and the power goes just before the N-th write or sync: only what
// was synced survives (a file's bytes as of its last sync, the folder's names
// as of its last sync; files there at the start count as synced). Writes are File::WriteAt and
// Truncate, Remove, Rename and opening with a create mode; syncs are File::Sync and Env::SyncDir.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "check/checker.h"
#include "data/tables.h"
#include "engine/database.h"
#include "engine/dbf_file.h"
#include "engine/env.h"

namespace vm::testing {

// Every record of every table present: table name -> one string per record
// (its bytes, with each memo field's text in place of its block number).
using TablesImage = std::map<std::string, std::vector<std::string>>;

struct FaultLoop {
  std::string dir = "data";  // the folder of the tables inside the in-memory Env
  std::function<void(engine::Env&, const std::string&)> set_up;
  std::function<void(engine::Env&, const std::string&)> change;
  std::function<void(const TablesImage& before, const TablesImage& after)> expect_after;
  // For a change made of several all-or-nothing steps (optional): whether an
  // image that is neither before nor after is one of the whole states between them.
  std::function<bool(const TablesImage&)> between;
  // Optional: the change run once more over the files each faulted run left
  // (as the operator runs it again); the tables must then be exactly as after.
  std::function<void(engine::Env&, const std::string&)> again;
  // Faults at every `every`-th write only (from the first), and at every
  // sync: for a change of thousands of writes, run by hand on a large data set.
  int every = 1;
};

struct FaultLoopOutcome {
  int writes = 0, syncs = 0;  // of the change when nothing fails
  int runs = 0, as_before = 0, as_after = 0, between = 0;
};

namespace fault_loop {

// The files of a folder: name -> bytes, and name -> stamp (the times and the
// id of the file: a copy made by MakeEnv is the same file on the same disk).
struct Files {
  std::map<std::string, std::string> bytes;
  std::map<std::string, engine::FileStamp> stamp;
  bool operator==(const Files& o) const {
    if (bytes != o.bytes || stamp.size() != o.stamp.size()) return false;
    for (const auto& [name, st] : stamp) {
      auto it = o.stamp.find(name);
      if (it == o.stamp.end() || it->second.mtime_ns != st.mtime_ns) return false;
    }
    return true;
  }
};

inline Files ReadFolder(engine::Env& env, const std::string& dir) {
  Files out;
  auto names = env.ListDir(dir);
  if (!names.ok()) return out;
  for (const std::string& n : *names) {
    const std::string path = engine::JoinPath(dir, n);
    auto f = env.Open(path, engine::OpenMode::kReadOnly);
    if (!f.ok()) continue;
    auto size = (*f)->Size();
    std::string bytes(size.ok() ? *size : 0, '\0');
    size_t got = 0;
    (void)(*f)->ReadAt(0, bytes.size(), bytes.data(), &got);
    bytes.resize(got);
    out.bytes[n] = std::move(bytes);
    auto st = env.Stamp(path);
    if (st.ok()) out.stamp[n] = *st;
  }
  return out;
}

// In-memory files that keep the modification and status change times of the
// files they were copied from until they are written (index files stamped
// for a table stay current in a copy), and their ids for good; a written
// file gets times no other copy has.
class KeptStampsEnv : public engine::Env {
 public:
  explicit KeptStampsEnv(std::unique_ptr<engine::Env> mem) : mem_(std::move(mem)) {
    static int64_t epochs = 0;
    fresh_ = (++epochs) << 40;
  }
  std::map<std::string, engine::FileStamp> kept;  // path -> times
  std::map<std::string, uint64_t> ids;            // path -> file id

  engine::Result<std::unique_ptr<engine::File>> Open(const std::string& path,
                                                     engine::OpenMode mode) override {
    auto f = mem_->Open(path, mode);
    if (!f.ok()) return f.status();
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
    VM_RETURN_IF_ERROR(mem_->Rename(from, to));
    kept.erase(to);
    ids.erase(to);
    if (auto it = kept.find(from); it != kept.end()) {
      kept[to] = it->second;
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
    auto id = ids.find(path);
    st.id = id != ids.end() ? id->second : fresh_ + st.id;
    return st;
  }
  engine::Status SyncDir(const std::string& dir) override { return mem_->SyncDir(dir); }
  Date Today() override { return mem_->Today(); }

 private:
  class File : public engine::File {
   public:
    File(KeptStampsEnv& env, std::unique_ptr<engine::File> base, std::string path)
        : env_(env), base_(std::move(base)), path_(std::move(path)) {}
    engine::Status ReadAt(uint64_t offset, size_t n, char* buf, size_t* got) override {
      return base_->ReadAt(offset, n, buf, got);
    }
    engine::Status WriteAt(uint64_t offset, const char* data, size_t n) override {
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

inline std::unique_ptr<engine::Env> MakeEnv(const Files& files, const std::string& dir) {
  auto env = std::make_unique<KeptStampsEnv>(engine::NewMemEnv());
  for (const auto& [name, bytes] : files.bytes) {
    const std::string path = engine::JoinPath(dir, name);
    auto f = env->Open(path, engine::OpenMode::kReplace);
    if (f.ok()) (void)(*f)->WriteAt(0, bytes.data(), bytes.size());
    if (auto it = files.stamp.find(name); it != files.stamp.end()) {
      env->kept[path] = it->second;
      env->ids[path] = it->second.id;
    }
  }
  return env;
}

// Counts the writes and syncs of the Env it wraps and, when told, fails or
// stops at one of them.
class FaultEnv : public engine::Env {
 public:
  // kFailFrom: the N-th write (or sync) and every later one fail, as on a
  // disk that stays full (writes: "disk full") or broken (syncs: I/O error).
  enum class Mode { kNone, kFailOnce, kStop, kTorn, kPowerLoss, kFailFrom };
  FaultEnv(engine::Env& base, std::string dir, Mode mode, bool on_sync, int n)
      : base_(base), dir_(std::move(dir)), mode_(mode), on_sync_(on_sync), n_(n) {
    const Files now = ReadFolder(base_, dir_);
    for (const auto& [name, bytes] : now.bytes) {
      const int id = next_id_++;
      names_[engine::JoinPath(dir_, name)] = id;
      synced_bytes_[id] = bytes;
      if (auto it = now.stamp.find(name); it != now.stamp.end()) synced_stamp_[id] = it->second;
    }
    synced_names_ = names_;
  }

  // What the power leaves: which file a name stands for, and the bytes of
  // each file as of its last sync.
  int IdOf(const std::string& path, bool create) {
    auto it = names_.find(path);
    if (it != names_.end()) return it->second;
    if (!create) return -1;
    return names_[path] = next_id_++;
  }
  void Synced(int id, engine::File& f, const std::string& path) {
    if (auto st = base_.Stamp(path); st.ok()) synced_stamp_[id] = *st;
    auto size = f.Size();
    std::string bytes(size.ok() ? *size : 0, '\0');
    size_t got = 0;
    (void)f.ReadAt(0, bytes.size(), bytes.data(), &got);
    bytes.resize(got);
    synced_bytes_[id] = std::move(bytes);
  }

  int writes = 0, syncs = 0;
  bool hit = false;                       // the chosen operation came
  std::unique_ptr<engine::Env> snapshot;  // the files at the stop (kStop, kTorn)

  // The status an operation gets instead of being done; OK to do it. `torn`
  // is done (as the first half of the write) before the files are taken.
  engine::Status Before(bool sync, const std::string& path,
                        const std::function<void()>& torn = nullptr) {
    if (snapshot) return engine::Status::IOError("stopped: " + path, EIO).WithPath(path);
    int& count = sync ? syncs : writes;
    ++count;
    if (mode_ == Mode::kFailFrom && sync == on_sync_ && count >= n_) {
      hit = true;
      return engine::Status::IOError("injected failure on " + path, sync ? EIO : ENOSPC)
          .WithPath(path);
    }
    if (mode_ == Mode::kNone || mode_ == Mode::kFailFrom || hit || sync != on_sync_ ||
        count != n_) {
      return engine::Status::OK();
    }
    hit = true;
    if (mode_ == Mode::kFailOnce) {
      return engine::Status::IOError("injected failure on " + path, sync ? EIO : ENOSPC)
          .WithPath(path);
    }
    if (mode_ == Mode::kTorn && torn) torn();
    if (mode_ == Mode::kPowerLoss) {
      Files left;
      for (const auto& [name, id] : synced_names_) {
        const std::string in_dir = name.substr(name.rfind('/') + 1);
        left.bytes[in_dir] = synced_bytes_[id];
        if (auto it = synced_stamp_.find(id); it != synced_stamp_.end()) {
          left.stamp[in_dir] = it->second;
        }
      }
      snapshot = MakeEnv(left, dir_);
      return engine::Status::IOError("power lost: " + path, EIO).WithPath(path);
    }
    snapshot = MakeEnv(ReadFolder(base_, dir_), dir_);
    return engine::Status::IOError("stopped: " + path, EIO).WithPath(path);
  }

  engine::Result<std::unique_ptr<engine::File>> Open(const std::string& path,
                                                     engine::OpenMode mode) override;
  bool Exists(const std::string& path) override { return base_.Exists(path); }
  engine::Status Remove(const std::string& path) override {
    VM_RETURN_IF_ERROR(Before(false, path));
    VM_RETURN_IF_ERROR(base_.Remove(path));
    names_.erase(path);
    return engine::Status::OK();
  }
  engine::Status Rename(const std::string& from, const std::string& to) override {
    VM_RETURN_IF_ERROR(Before(false, to));
    VM_RETURN_IF_ERROR(base_.Rename(from, to));
    const int id = IdOf(from, true);
    names_.erase(from);
    names_[to] = id;
    return engine::Status::OK();
  }
  engine::Result<std::vector<std::string>> ListDir(const std::string& dir) override {
    return base_.ListDir(dir);
  }
  engine::Result<engine::FileStamp> Stamp(const std::string& path) override {
    return base_.Stamp(path);
  }
  engine::Status SyncDir(const std::string& dir) override {
    VM_RETURN_IF_ERROR(Before(true, dir));
    VM_RETURN_IF_ERROR(base_.SyncDir(dir));
    synced_names_ = names_;
    return engine::Status::OK();
  }
  Date Today() override { return base_.Today(); }

 private:
  engine::Env& base_;
  std::string dir_;
  Mode mode_;
  bool on_sync_;
  int n_;
  int next_id_ = 1;
  std::map<std::string, int> names_, synced_names_;  // path -> file
  std::map<int, std::string> synced_bytes_;          // file -> bytes at its last sync
  std::map<int, engine::FileStamp> synced_stamp_;    // file -> its stamp at its last sync
};

class FaultFile : public engine::File {
 public:
  FaultFile(FaultEnv& env, std::unique_ptr<engine::File> base, std::string path, int id)
      : env_(env), base_(std::move(base)), path_(std::move(path)), id_(id) {}
  engine::Status ReadAt(uint64_t offset, size_t n, char* buf, size_t* got) override {
    return base_->ReadAt(offset, n, buf, got);
  }
  engine::Status WriteAt(uint64_t offset, const char* data, size_t n) override {
    VM_RETURN_IF_ERROR(env_.Before(false, path_, [&] {
      if (n > 1) (void)base_->WriteAt(offset, data, n / 2);
    }));
    return base_->WriteAt(offset, data, n);
  }
  engine::Status Sync() override {
    VM_RETURN_IF_ERROR(env_.Before(true, path_));
    VM_RETURN_IF_ERROR(base_->Sync());
    if (id_ >= 0) env_.Synced(id_, *base_, path_);
    return engine::Status::OK();
  }
  engine::Result<uint64_t> Size() override { return base_->Size(); }
  engine::Status Truncate(uint64_t size) override {
    VM_RETURN_IF_ERROR(env_.Before(false, path_));
    return base_->Truncate(size);
  }
  engine::Status LockExclusive() override { return base_->LockExclusive(); }

 private:
  FaultEnv& env_;
  std::unique_ptr<engine::File> base_;
  std::string path_;
  int id_;  // the file behind the name when it was opened
};

inline engine::Result<std::unique_ptr<engine::File>> FaultEnv::Open(const std::string& path,
                                                                    engine::OpenMode mode) {
  const bool create = mode == engine::OpenMode::kCreateNew || mode == engine::OpenMode::kReplace;
  if (create) VM_RETURN_IF_ERROR(Before(false, path));
  auto f = base_.Open(path, mode);
  if (!f.ok()) return f.status();
  const int id = IdOf(path, create);
  return std::unique_ptr<engine::File>(std::make_unique<FaultFile>(*this, std::move(*f), path, id));
}

// Opens every table as the program's open routine does: a journal left
// behind is played back, and each index file that is missing or no longer
// matches its table is rebuilt.
inline void Reopen(engine::Env& env, const std::string& dir) {
  for (const data::TableDef& t : data::Tables()) {
    engine::Database db(env, dir);
    if (!db.FileExists(t.name + ".DBF")) continue;
    engine::Status s = db.Use(t.name);
    ASSERT_TRUE(s.ok()) << t.name << ": " << s.ToString();
    for (const data::IndexDef& ix : t.indexes) {
      if (db.FileExists(ix.file) && db.IndexIsCurrent(ix.file, t.name)) continue;
      s = db.BuildIndexes({{ix.expression, ix.file, ix.unique}});
      ASSERT_TRUE(s.ok()) << ix.file << ": " << s.ToString();
    }
    s = db.CloseAll();
    ASSERT_TRUE(s.ok()) << t.name << ": " << s.ToString();
  }
}

inline TablesImage ReadTables(engine::Env& env, const std::string& dir) {
  TablesImage image;
  for (const data::TableDef& t : data::Tables()) {
    engine::DbfOpenOptions options;
    options.writable = false;
    options.exclusive = false;
    auto table = engine::DbfFile::Open(env, dir, t.name, options);
    if (!table.ok()) continue;
    std::vector<std::string>& rows = image[t.name];
    engine::DbfFile& f = **table;
    for (uint32_t r = 1; r <= f.record_count(); ++r) {
      std::string rec;
      if (!f.ReadRecord(r, &rec).ok()) {
        rows.push_back("unreadable");
        continue;
      }
      std::string row = rec;
      for (size_t i = 0; i < f.fields().size(); ++i) {
        if (f.fields()[i].type != engine::FieldType::kMemo) continue;
        auto v = f.GetField(rec, static_cast<int>(i));
        row.replace(f.field_offset(static_cast<int>(i)), 10, 10, '#');
        row += "|" + (v.ok() ? v->text() : "unreadable memo");
      }
      rows.push_back(std::move(row));
    }
  }
  return image;
}

inline std::string Show(const TablesImage& image) {
  std::string s;
  for (const auto& [table, rows] : image) {
    s += table + ":\n";
    for (const std::string& r : rows) s += "  [" + r + "]\n";
  }
  return s;
}

inline const char* ModeName(FaultEnv::Mode m) {
  switch (m) {
    case FaultEnv::Mode::kFailOnce:
      return "fails once";
    case FaultEnv::Mode::kStop:
      return "stop before";
    case FaultEnv::Mode::kTorn:
      return "torn, then stop";
    case FaultEnv::Mode::kPowerLoss:
      return "power lost before";
    case FaultEnv::Mode::kFailFrom:
      return "fails from";
    case FaultEnv::Mode::kNone:
      break;
  }
  return "none";
}

}  // namespace fault_loop

inline FaultLoopOutcome RunFaultLoop(const FaultLoop& loop) {
  using fault_loop::FaultEnv;
  FaultLoopOutcome out;
  const std::string& dir = loop.dir;
  fault_loop::Files initial;
  {
    auto env = engine::NewMemEnv();
    loop.set_up(*env, dir);
    initial = fault_loop::ReadFolder(*env, dir);
  }
  const TablesImage before = fault_loop::ReadTables(*fault_loop::MakeEnv(initial, dir), dir);

  // The change with nothing failing: what "after" is, and how many writes and syncs it makes.
  TablesImage after;
  {
    auto env = fault_loop::MakeEnv(initial, dir);
    FaultEnv counter(*env, dir, FaultEnv::Mode::kNone, false, 0);
    loop.change(counter, dir);
    out.writes = counter.writes;
    out.syncs = counter.syncs;
    fault_loop::Reopen(*env, dir);
    after = fault_loop::ReadTables(*env, dir);
    EXPECT_TRUE(data::CheckDirectory(*env, dir).empty())
        << ::testing::PrintToString(data::CheckDirectory(*env, dir));
  }
  EXPECT_NE(before, after) << "the change changed nothing";
  if (loop.expect_after) loop.expect_after(before, after);

  for (FaultEnv::Mode mode : {FaultEnv::Mode::kFailOnce, FaultEnv::Mode::kStop,
                              FaultEnv::Mode::kTorn, FaultEnv::Mode::kPowerLoss}) {
    for (bool on_sync : {false, true}) {
      if (mode == FaultEnv::Mode::kTorn && on_sync) continue;
      const int count = on_sync ? out.syncs : out.writes;
      for (int n = 1; n <= count; n += on_sync ? 1 : loop.every) {
        SCOPED_TRACE(std::string(fault_loop::ModeName(mode)) + " at " +
                     (on_sync ? "sync " : "write ") + std::to_string(n));
        auto env = fault_loop::MakeEnv(initial, dir);
        FaultEnv faulty(*env, dir, mode, on_sync, n);
        loop.change(faulty, dir);
        engine::Env& target = faulty.snapshot ? *faulty.snapshot : *env;
        fault_loop::Reopen(target, dir);
        const TablesImage got = fault_loop::ReadTables(target, dir);
        ++out.runs;
        if (got == before) {
          ++out.as_before;
        } else if (got == after) {
          ++out.as_after;
        } else if (loop.between && loop.between(got)) {
          ++out.between;
        } else {
          ADD_FAILURE() << "neither before nor after:\n"
                        << fault_loop::Show(got) << "before:\n"
                        << fault_loop::Show(before) << "after:\n"
                        << fault_loop::Show(after);
        }
        const std::vector<std::string> breaches = data::CheckDirectory(target, dir);
        EXPECT_TRUE(breaches.empty()) << ::testing::PrintToString(breaches);
        if (::testing::Test::HasFatalFailure()) return out;
        if (loop.again) {
          loop.again(target, dir);
          fault_loop::Reopen(target, dir);
          EXPECT_EQ(fault_loop::ReadTables(target, dir), after)
              << "run again:\n"
              << fault_loop::Show(fault_loop::ReadTables(target, dir));
          EXPECT_TRUE(data::CheckDirectory(target, dir).empty())
              << "run again: " << ::testing::PrintToString(data::CheckDirectory(target, dir));
          if (::testing::Test::HasFatalFailure()) return out;
        }
      }
    }
  }
  return out;
}

}  // namespace vm::testing

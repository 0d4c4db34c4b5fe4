// The fault-injecting file environment of the tests, and what goes with it:
// the files of a folder taken as bytes, in-memory copies of them, and the
// loop that runs a change once for each of its writes failing in turn.
//
// FaultEnv passes everything to another Env, counts its writes and syncs
// and, when armed, fails or stops at one of them:
//   kFailOnce   the n-th write fails with "disk full" (a sync with an I/O
//               error), and later ones work: a disk full for a moment;
//   kFailFrom   the n-th and every later one of its kind fail with an I/O
//               error, until Reset(): a disk gone (or a program stopped
//               there, as far as the files can tell);
//   kStop       the process stops just before the n-th write or sync: the
//               files as they are at that moment are kept (snapshot()),
//               and nothing the process does afterwards reaches them;
//   kTorn       the n-th write is torn: its first half reaches the file,
//               then the stop;
//   kPowerLoss  the power goes just before the n-th write or sync: only
//               what was synced survives (a file's bytes as of its last
//               sync, the folder's names as of its last sync; the files
//               there when the FaultEnv was made count as synced).
// The last three need the folder (the constructor that names it). Writes
// are File::WriteAt and Truncate, Env::Remove and Rename, opening with a
// create mode and opening a temporary file; syncs are File::Sync and
// Env::SyncDir.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "engine/env.h"

namespace vm::testing {

// The files of a folder: name -> bytes, and name -> stamp (the times and the
// id of the file: a copy made by MakeEnv is the same file on the same disk).
struct Files {
  std::map<std::string, std::string> bytes;
  std::map<std::string, engine::FileStamp> stamp;
  bool operator==(const Files& o) const;
};

Files ReadFolder(engine::Env& env, const std::string& dir);

// In-memory files holding `files` in `dir`. They keep the modification and
// status change times of the files they were copied from until they are
// written (index files stamped for a table stay current in a copy), and
// their ids for good; a written file gets times no other copy has.
std::unique_ptr<engine::Env> MakeEnv(const Files& files, const std::string& dir);

class FaultEnv : public engine::Env {
 public:
  enum class Mode { kNone, kFailOnce, kFailFrom, kStop, kTorn, kPowerLoss };

  // Passes everything to `base`, counting; fails only when armed.
  explicit FaultEnv(engine::Env& base);
  // As above, and keeps what a stop or a power cut leaves of the folder `dir`.
  FaultEnv(engine::Env& base, std::string dir);
  // As above, armed at once (the n-th write or sync of the Env's life).
  FaultEnv(engine::Env& base, std::string dir, Mode mode, bool on_sync, int n);
  ~FaultEnv() override;

  // The n-th write (or sync, `on_sync`) from now on (1 = the next one) meets
  // the fault; replaces what was armed before.
  void Arm(Mode mode, bool on_sync, int n);
  void FailWriteAt(int n) { Arm(Mode::kFailFrom, false, n); }
  void FailSyncAt(int n) { Arm(Mode::kFailFrom, true, n); }
  // The disk works again: nothing is armed, nothing has failed.
  void Reset();

  int writes() const { return writes_; }  // attempted since the Env was made
  int syncs() const { return syncs_; }
  bool failed() const { return hit_; }  // the armed operation came
  // The files as the stop or the power cut left them (kStop, kTorn,
  // kPowerLoss, once it came); null before.
  engine::Env* snapshot() const { return snapshot_.get(); }

  // The status the next write (or sync) gets in place of being done; OK to
  // do it. `torn` is done (the first half of the write) before the files
  // are taken.
  engine::Status Before(bool sync, const std::string& path,
                        const std::function<void()>& torn = nullptr);

  engine::Result<std::unique_ptr<engine::File>> Open(const std::string& path,
                                                     engine::OpenMode mode) override;
  engine::Result<std::unique_ptr<engine::File>> Create(const std::string& path,
                                                       engine::OpenMode mode,
                                                       uint32_t perm) override;
  engine::Result<std::unique_ptr<engine::File>> OpenTemporary(const std::string& dir,
                                                              uint32_t perm) override;
  engine::Result<uint32_t> Permissions(const std::string& path) override {
    return base_.Permissions(path);
  }
  bool Exists(const std::string& path) override { return base_.Exists(path); }
  engine::Status Remove(const std::string& path) override;
  engine::Status Rename(const std::string& from, const std::string& to) override;
  engine::Result<std::vector<std::string>> ListDir(const std::string& dir) override {
    return base_.ListDir(dir);
  }
  engine::Result<engine::FileStamp> Stamp(const std::string& path) override {
    return base_.Stamp(path);
  }
  engine::Status SyncDir(const std::string& dir) override;
  engine::Date Today() override { return base_.Today(); }

 private:
  class FaultFile;
  struct Folder;  // what the power leaves of the folder

  engine::Result<std::unique_ptr<engine::File>> Wrap(
      const std::string& path, bool create, engine::Result<std::unique_ptr<engine::File>> f);
  void Synced(int id, engine::File& f, const std::string& path);
  engine::Status Stop(const std::string& path);

  engine::Env& base_;
  std::unique_ptr<Folder> folder_;
  Mode mode_ = Mode::kNone;
  bool on_sync_ = false;
  int at_ = 0;  // the count of its kind that meets the fault
  int writes_ = 0, syncs_ = 0;
  bool hit_ = false;
  std::unique_ptr<engine::Env> snapshot_;
};

// One run of ForEachFailingWrite: the write (or sync) that meets the fault.
struct FailingWrite {
  int n = 0;
  bool sync = false;
  FaultEnv::Mode mode = FaultEnv::Mode::kFailFrom;
  bool finished = false;  // set by the run: the change went through, nothing failed
  // The n-th write (or sync) from now on meets the fault.
  void ArmOn(FaultEnv& env) const { env.Arm(mode, sync, n); }
  std::string Name() const { return (sync ? "sync " : "write ") + std::to_string(n); }
};

// How many runs failed, of each kind.
struct FailingRuns {
  int writes = 0, syncs = 0;
};

enum class FailingKinds { kWrites, kSyncs, kWritesThenSyncs };

struct FailingWriteOptions {
  FailingKinds kinds = FailingKinds::kWrites;
  // kFailFrom: the failing write and every later one (a disk gone, or a
  // stop); kFailOnce: only that one.
  FaultEnv::Mode mode = FaultEnv::Mode::kFailFrom;
  int limit = 1000;  // a kind's runs not over by then are a test failure
};

// Runs `run` with write 1 failing, then write 2, and so on (and the same
// with syncs for kSyncs and kWritesThenSyncs), each inside a SCOPED_TRACE
// naming the failing write. `run` makes its change over a FaultEnv of its
// own, arms it with ArmOn where the faults are to start counting, checks
// what the failure left, and sets `finished` when the change went through
// with nothing failing: the change needs fewer writes, and that kind's runs
// end. A fatal failure inside `run` ends every run.
FailingRuns ForEachFailingWrite(const std::function<void(FailingWrite&)>& run,
                                const FailingWriteOptions& options = {});

}  // namespace vm::testing

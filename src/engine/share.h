// A shared data folder: several programs work on its tables at once.
//
// A folder is exclusive (the default: each table is held by one program,
// with the locks DbfFile takes) or shared. It is shared while it holds the
// share file VELDMARK.SHR, which `veldmark-db share` writes and `unshare`
// removes while no program has the folder open. The file is read as input
// (never through a link, a regular file of exactly its size, its text
// checked) and it is also the folder's lock file: every lock below is a
// POSIX byte-range lock on it, held by the open file, so that it ends when
// the program ends however it ends, and it works on every file system that
// keeps such locks between machines (local disks, NFS version 4, SMB 3).
//
// Share file (64 bytes, little-endian):
//   | offset | size | meaning                                                 |
//   |--------|------|---------------------------------------------------------|
//   | 0      | 32   | "VELDMARK shared data folder 1\r\n" and one 0x1A        |
//   | 32     | 8    | commit counter: raised by every posting that may have   |
//   |        |      | changed a table                                         |
//   | 40     | 1    | 1 while a posting is being written, 0 otherwise         |
//   | 41     | 23   | zero                                                    |
// Locks (past the end of the file, which a byte-range lock may cover):
//   presence, 1 byte at 2^20: shared by every program in the folder (but
//     one waiting at its menu with no table open, which steps out), taken
//     exclusive by one that needs the folder alone (period end, reindex,
//     pack, the tool's share and unshare);
//   writer, 1 byte at 2^20 + 1: exclusive for the whole of a posting (one
//     writer at a time), shared for the moment of a read (nobody reads half
//     a posting);
//   the lock test, 1 byte at 2^20 + 2;
//   record locks, 1 byte at 2^32 * table + record number (table 1..255).
// In a shared folder each table is held with a shared lock (File::LockShared),
// so a program of the other mode, which holds its tables exclusive, never
// runs beside one of this one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/env.h"
#include "engine/status.h"

namespace vm::engine {

inline constexpr const char* kShareFileName = "VELDMARK.SHR";

enum class FolderMode { kExclusive, kShared };

// The folder's mode: exclusive without a share file, shared with a sound
// one; an error naming the file for anything else (a link, a directory, a
// file of another size or text).
Result<FolderMode> ReadFolderMode(Env& env, const std::string& dir);

// Writes the share file (the folder becomes shared) or removes it (the
// folder becomes exclusive). REQUIRES: no program has the folder open (the
// caller holds every table, and the presence lock when the file exists).
Status WriteShareFile(Env& env, const std::string& dir);
Status RemoveShareFile(Env& env, const std::string& dir);

class FolderShare {
 public:
  // Opens the folder's share file, checks it, tests that its byte-range
  // locks work (kUnsupported saying why when they do not) and joins the
  // folder (the presence lock, shared: kConflict while a program has the
  // folder alone).
  static Result<std::unique_ptr<FolderShare>> Join(Env& env, const std::string& dir);
  ~FolderShare();
  FolderShare(const FolderShare&) = delete;
  FolderShare& operator=(const FolderShare&) = delete;

  const std::string& path() const { return path_; }

  // Out of the folder for a while (a program waiting at its menu, with no
  // table open): the presence lock given back, so that a program that needs
  // the folder alone can take it. Return joins again (kConflict while a
  // program has the folder alone).
  void StepOut();
  Status Return();

  // The folder alone: kConflict while another program has joined it.
  Status TakeAlone();
  void EndAlone();
  bool alone() const { return alone_; }

  // The writer's lock, without waiting: kConflict while another holds it.
  // Once it is held, writer_died() says whether the last writer stopped in
  // the middle of a posting; BeginPosting marks one as being written.
  Status TryWrite();
  bool writing() const { return writing_; }
  bool writer_died() const { return writer_died_; }
  Status BeginPosting();
  // Ends the posting (the counter raised when `changed`) and gives the
  // writer's lock back. This program's own change counts as seen only when
  // it had seen every one before it: a hold of the writer that read nothing
  // (a rebuild) leaves the postings before it to the next look.
  void EndWrite(bool changed);

  // A read: kConflict while a posting is being written (with `wait`, waits
  // for its end instead). Reads nest: the lock goes with the end of the
  // outermost. REQUIRES: !writing().
  Status BeginRead(bool wait);
  void EndRead();

  // Whether another program's posting came since this program's tables were
  // last brought up to date. CaughtUp, once they have been opened again,
  // makes the counter Changed read the one the next look compares with;
  // until then every look says changed.
  Result<bool> Changed();
  void CaughtUp() { seen_ = looked_; }

  // A record lock, without waiting: kConflict while another program holds it.
  Status TryRecordLock(int table, uint32_t recno);
  void EndRecordLock(int table, uint32_t recno);

 private:
  FolderShare() = default;
  Result<uint64_t> ReadCounter();

  std::string path_;
  std::unique_ptr<File> file_;
  bool alone_ = false, writing_ = false, writer_died_ = false, out_ = false;
  uint64_t seen_ = 0, looked_ = 0;
  int reads_ = 0;  // reads begun and not ended
};

}  // namespace vm::engine

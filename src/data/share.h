// Several programs on one shared data folder (engine/share.h): following the
// folder's mode, the writer's lock a posting waits for with the
// lock-conflict prompts, reads that never see half a posting, record locks
// for an amend or a deletion, and the folder alone for the work that
// replaces whole files.
#pragma once

#include <cstdint>
#include <string>

#include "program/program.h"

namespace vm::data {

// At the start of a module: the folder's mode read again, the folder
// joined when it is shared (or left when it no longer is). A folder whose
// mode cannot be followed is refused: every table open then fails with the
// reason, which OPENFILE shows.
void FollowFolderMode(program::Program& p);

// At the main menu: a program with no table open leaves a shared folder,
// so that work that needs the folder alone can run meanwhile; the next
// module's start joins it again (FollowFolderMode).
void LeaveFolder(program::Program& p);

// The message OPENFILE shows for a refused folder ("" when none is refused).
std::string FolderRefusal(program::Program& p);

// In a shared folder, waits for the writer's lock: LOCKED's message after a
// moment, RETRY_LOCK's choice when the wait goes on. True when held (or the
// folder is not shared); false when the operator cancelled.
bool WaitForWriter(program::Program& p, const std::string& table);

// The folder's writer held for work other than a posting (rebuilding an
// index): Take waits with the prompts (false when cancelled); Release, or
// the destructor, gives it back and tells the other programs to open their
// tables again. Outside a shared folder Take is true and nothing is held.
class WriterHold {
 public:
  WriterHold(program::Program& p, std::string table) : p_(p), table_(std::move(table)) {}
  ~WriterHold() { Release(); }
  WriterHold(const WriterHold&) = delete;
  WriterHold& operator=(const WriterHold&) = delete;
  bool Take();
  bool held() const { return held_; }
  void Release();

 private:
  program::Program& p_;
  std::string table_;
  bool held_ = false;
};

// Held around one read of the tables: in a shared folder it waits while
// another program writes a posting, and opens the tables again when one was
// written since the last look.
class SharedRead {
 public:
  SharedRead(program::Program& p, const std::string& routine, int line);
  ~SharedRead();
  SharedRead(const SharedRead&) = delete;
  SharedRead& operator=(const SharedRead&) = delete;

 private:
  program::Program& p_;
  bool held_ = false;
};

// A record lock in a shared folder, from the choice of Amend or Delete to
// the write: another program that chooses the same record gets RETRY_LOCK.
// Lock() is true when held (always outside a shared folder); false when
// the operator cancelled. Released by Unlock or the destructor.
class RecordLock {
 public:
  explicit RecordLock(program::Program& p) : p_(p) {}
  ~RecordLock() { Unlock(); }
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;
  bool Lock(const std::string& table, int area, uint32_t recno);
  void Unlock();

 private:
  program::Program& p_;
  int area_ = 0;
  uint32_t recno_ = 0;
};

// The folder alone, in a shared folder, for as long as this lives (period
// end, rebuilding and packing): ok() false while another program has it
// open, and message() then says so.
class FolderAlone {
 public:
  explicit FolderAlone(program::Program& p);
  ~FolderAlone();
  FolderAlone(const FolderAlone&) = delete;
  FolderAlone& operator=(const FolderAlone&) = delete;
  bool ok() const { return ok_; }
  static std::string message();

 private:
  program::Program& p_;
  bool ok_ = true, taken_ = false;
};

}  // namespace vm::data

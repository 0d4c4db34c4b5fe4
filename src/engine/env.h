// Env: the engine's only way to reach files, locks and the calendar.
//
// The POSIX implementation works on the real file system; the in-memory one
// keeps files in a map (for tests, no disk); the fault-injecting wrapper fails
// the Nth write or sync so that tests can check that nothing is half-written.
// Paths are plain strings; lookups that must ignore the case of a name use
// ListDir. Exclusive locks are held per open file (not per process), so two
// tables opened on the same file in one process conflict just as two
// programs do, and a lock goes away when its File is destroyed or its
// process dies. Every failure carries the path it concerned (Status::path)
// and, for operating-system failures, errno.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/status.h"
#include "engine/value.h"

namespace vm::engine {

// What identifies one version of a file's contents cheaply.
struct FileStamp {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  // Names the file has: 0 once it was removed, or another file was renamed
  // over its name, while it was open.
  uint64_t links = 1;
  // When the file's bytes or names last changed (the status change time,
  // which no program can set back), and which file it is (device and inode:
  // a copy of the file is another one). Not compared by SameStamp.
  int64_t ctime_ns = 0;
  uint64_t id = 0;
};

// The same file unchanged: size, modification time and names all as stamped.
inline bool SameStamp(const FileStamp& a, const FileStamp& b) {
  return a.size == b.size && a.mtime_ns == b.mtime_ns && a.links == b.links;
}

class File {
 public:
  virtual ~File() = default;
  // Reads up to n bytes at offset; *got is set to the count read (short at end of file).
  virtual Status ReadAt(uint64_t offset, size_t n, char* buf, size_t* got) = 0;
  virtual Status WriteAt(uint64_t offset, const char* data, size_t n) = 0;
  // A hint that n bytes at offset will be read soon: a File may start
  // bringing them closer. Never fails and changes nothing a read returns.
  virtual void Prefetch(uint64_t offset, size_t n) {}
  // Lets `use` read n bytes at offset where the File holds them in memory
  // already (a mapping), in place of a copy; true when `use` ran to its end.
  // False when the File cannot serve them so (not in memory, or not as a
  // read would give them) and when reading them faulted part-way (the file
  // was cut short meanwhile): the caller then reads with ReadAt, which says
  // what went wrong. Since a fault can stop `use` anywhere, it must only
  // read the bytes and set plain values: no allocation, no lock, no object
  // with a destructor, nothing to undo.
  using InPlace = void (*)(const char* bytes, void* arg);
  virtual bool ReadInPlace(uint64_t offset, size_t n, InPlace use, void* arg) { return false; }
  virtual Status Sync() = 0;
  // Writes n bytes at offset and syncs them now, even while a journal holds
  // the file's other writes back: for a mark that must be on the disk before
  // any held change reaches it (an index's dirty mark).
  virtual Status WriteDurably(uint64_t offset, const char* data, size_t n) {
    VM_RETURN_IF_ERROR(WriteAt(offset, data, n));
    return Sync();
  }
  // A hint to start writing the file's changed bytes to the disk without
  // waiting for them; promises nothing about when they get there.
  virtual void StartWriteBack() {}
  virtual Result<uint64_t> Size() = 0;
  // Size and mtime of the open file (Env::Stamp without the path lookup);
  // kUnsupported where a File cannot tell, and callers then ask the Env.
  virtual Result<FileStamp> Stamp() { return Status::Unsupported("no stamp of an open file"); }
  virtual Status Truncate(uint64_t size) = 0;
  // Takes an exclusive lock on the file; kConflict when someone else holds one.
  // The lock is released when the File is destroyed.
  virtual Status LockExclusive() = 0;
  // Takes a shared lock on the file (the kind LockExclusive takes on a
  // read-only file): any number of holders at once, none beside an exclusive
  // one; kConflict when an exclusive one is held. Released as that one is.
  virtual Status LockShared() { return Status::Unsupported("no shared locks"); }
  // A POSIX byte-range lock held by this open file (not the process) on
  // `length` bytes from `offset` (which may lie past the end): kShared beside
  // other shared holders, kExclusive alone, kUnlock gives it back. With
  // `wait` it blocks until granted; without, kConflict when another holds a
  // conflicting one. kUnsupported where the file system keeps no such locks.
  enum class RangeLock { kUnlock, kShared, kExclusive };
  virtual Status LockRange(uint64_t offset, uint64_t length, RangeLock kind, bool wait) {
    return Status::Unsupported("no byte-range locks");
  }
  // Gives back the memory that reads so far hold in this process (the
  // resident pages of a mapping), for a caller that reads a large file once;
  // later reads take the bytes again from the system's file cache.
  virtual void ReleaseMemory() {}
};

// The permission bits a created file gets unless told otherwise (less the
// umask, as always).
inline constexpr uint32_t kDefaultPermissions = 0644;

// A file made by a create mode is made exclusively and never through a link:
// a folder may come from someone else, and a link or a FIFO planted under the
// name of one of our files must not take our bytes elsewhere.
enum class OpenMode {
  kReadOnly,
  kReadWrite,  // the file must exist
  kCreateNew,  // fails with kInvalidArgument if anything has the name (a link included)
  // Removes what has the name (a leftover of ours; a link or a FIFO loses
  // only its name, its target is untouched), then creates as kCreateNew. A
  // directory there is not removed, and the create fails.
  kReplace,
};

class Env {
 public:
  virtual ~Env() = default;
  virtual Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode) = 0;
  // Open, but never through a symbolic link and never waiting (a FIFO): only
  // a regular file opens, anything else is kInvalidArgument. For a file of
  // the folder that its own content makes a program act on (the journal).
  virtual Result<std::unique_ptr<File>> OpenRegular(const std::string& path, OpenMode mode) {
    return Open(path, mode);
  }
  // As Open; a file that a create mode makes gets the permission bits `perm`
  // (less the umask) from the start in place of kDefaultPermissions: a file
  // that will hold a table's bytes is readable by no more users than the
  // table (TablePermissions). Envs that keep no permissions ignore them.
  virtual Result<std::unique_ptr<File>> Create(const std::string& path, OpenMode mode,
                                               uint32_t perm) {
    return Open(path, mode);
  }
  // A scratch file without a name, in `dir`: nobody can plant anything in
  // its place or open it by name, and it is gone when closed (or when the
  // process ends). Envs that cannot make one unnamed make a named file
  // exclusively and remove its name at once.
  virtual Result<std::unique_ptr<File>> OpenTemporary(const std::string& dir, uint32_t perm);
  // Opens an existing regular file for reading and writing, never through a
  // link and never anything but a regular file (a FIFO is not waited on):
  // for a small file of the folder that is read as input and locked.
  virtual Result<std::unique_ptr<File>> OpenRegularNoFollow(const std::string& path) {
    return Open(path, OpenMode::kReadWrite);
  }
  // The permission bits (the low nine) of the file at `path`, a link
  // followed; kDefaultPermissions where the Env keeps none.
  virtual Result<uint32_t> Permissions(const std::string& path) { return kDefaultPermissions; }
  virtual bool Exists(const std::string& path) = 0;
  virtual Status Remove(const std::string& path) = 0;
  // Replaces `to` atomically when it exists.
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  // Names (not paths) of the entries of a directory.
  virtual Result<std::vector<std::string>> ListDir(const std::string& dir) = 0;
  virtual Result<FileStamp> Stamp(const std::string& path) = 0;
  // Makes the names in `dir` durable (after a create or rename).
  virtual Status SyncDir(const std::string& dir) { return Status::OK(); }
  virtual Date Today() = 0;

  // The process-wide POSIX environment (its one state, the date last worked
  // out, is guarded: a shared instance is safe).
  static Env* Posix();
};

// Files kept in memory; Today() returns the fixed date given here. A file's
// mtime is a counter that moves on every change to any file, so two versions
// of a file always differ in their stamp. Directories exist implicitly.
std::unique_ptr<Env> NewMemEnv(Date today = {2026, 12, 22});

// Joins a directory and a file name ("" or "." for the current directory).
std::string JoinPath(const std::string& dir, const std::string& name);

// The permission bits that a new file holding bytes of the table (or file)
// at `path` takes: the read and write bits of that file, and always the
// owner's (the program must read and write it again). kDefaultPermissions
// when they cannot be read.
uint32_t TablePermissions(Env& env, const std::string& path);

}  // namespace vm::engine

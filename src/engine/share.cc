/*
 * Marks a data folder as shared by putting a small checked file in it, then coordinates programs
 * through byte-range locks and a commit counter on that file. Join proves that the locks exclude,
 * takes the presence lock and records the counter as its starting point. A posting runs TryWrite,
 * BeginPosting, EndWrite, and a reader brackets its work with BeginRead and EndRead on the same
 * writer byte. Changed compares the stored counter with the last one this program caught up with,
 * so news of a posting travels through the file alone.
 */
#include "engine/share.h"

#include <cstring>

#include "engine/coding.h"
#include "engine/dbf_file.h"

namespace vm::engine {
namespace {

constexpr size_t kFileSize = 64;
// 32 bytes of text plus the literal's closing NUL, hence 33; the copy and the comparison use 32,
// so the NUL is not part of the format.
constexpr char kMagic[33] = "VELDMARK shared data folder 1\r\n\x1a";
constexpr uint64_t kCounterAt = 32;
constexpr uint64_t kPostingAt = 40;
constexpr uint64_t kPresence = uint64_t{1} << 20;
constexpr uint64_t kWriter = kPresence + 1;
constexpr uint64_t kTestByte = kPresence + 2;
using Lock = File::RangeLock;

std::string SharePath(const std::string& dir) { return JoinPath(dir, kShareFileName); }

// The share file's bytes, checked: its exact size and text.
Status ReadShareFile(File& f, const std::string& path, char* bytes) {
  auto size = f.Size();
  if (!size.ok()) return size.status();
  size_t got = 0;
  // A file of the wrong size is not read at all: got stays 0, and the test below rejects it before
  // memcmp can touch the unfilled buffer.
  if (*size == kFileSize) VM_RETURN_IF_ERROR(f.ReadAt(0, kFileSize, bytes, &got));
  if (got != kFileSize || std::memcmp(bytes, kMagic, 32) != 0) {
    return Status::Corruption("not a share file of this program: " + path).WithPath(path);
  }
  return Status::OK();
}

}  // namespace

Result<FolderMode> ReadFolderMode(Env& env, const std::string& dir) {
  const std::string path = SharePath(dir);
  // Found in any case of its name, as every file of the folder is.
  auto found = FindFileNoCase(env, dir, kShareFileName);
  if (!found.ok()) {
    // Only a missing file means exclusive. Other lookup errors are passed on, so that a shared
    // folder that cannot be read is not taken for an exclusive one.
    if (found.status().code() == Status::Code::kNotFound) return FolderMode::kExclusive;
    return found.status();
  }
  auto f = env.OpenRegularNoFollow(JoinPath(dir, *found));
  if (!f.ok()) return f.status();
  char bytes[kFileSize];
  VM_RETURN_IF_ERROR(ReadShareFile(**f, JoinPath(dir, *found), bytes));
  return FolderMode::kShared;
}

Status WriteShareFile(Env& env, const std::string& dir) {
  char bytes[kFileSize] = {};
  std::memcpy(bytes, kMagic, 32);
  // Written and synced under a temporary name, then renamed, so that the real name does not appear
  // on a half-written file, which ReadShareFile would refuse.
  const std::string tmp = SharePath(dir) + ".TMP";
  {
    auto f = env.Open(tmp, OpenMode::kReplace);
    if (!f.ok()) return f.status();
    Status s = (*f)->WriteAt(0, bytes, kFileSize);
    if (s.ok()) s = (*f)->Sync();
    if (!s.ok()) {
      (void)env.Remove(tmp);  // cleanup: the write's error is the one to report
      return s;
    }
  }
  VM_RETURN_IF_ERROR(env.Rename(tmp, SharePath(dir)));
  return env.SyncDir(dir.empty() ? "." : dir);
}

Status RemoveShareFile(Env& env, const std::string& dir) {
  auto found = FindFileNoCase(env, dir, kShareFileName);
  if (!found.ok()) return found.status();
  VM_RETURN_IF_ERROR(env.Remove(JoinPath(dir, *found)));
  return env.SyncDir(dir.empty() ? "." : dir);
}

Result<std::unique_ptr<FolderShare>> FolderShare::Join(Env& env, const std::string& dir) {
  auto found = FindFileNoCase(env, dir, kShareFileName);
  if (!found.ok()) return found.status();
  // Owned from the start: an early return below destroys the object, which closes its file and so
  // drops the locks taken so far.
  std::unique_ptr<FolderShare> share(new FolderShare());
  share->path_ = JoinPath(dir, *found);
  auto f = env.OpenRegularNoFollow(share->path_);
  if (!f.ok()) return f.status();
  share->file_ = std::move(*f);
  char bytes[kFileSize];
  VM_RETURN_IF_ERROR(ReadShareFile(*share->file_, share->path_, bytes));
  // The locks must keep a second holder out: a file system that grants every
  // lock (or none) would let two writers in at once.
  {
    // The second open of the same file plays the other program: its exclusive request must fail
    // with kConflict against the shared lock held through the first.
    auto other = env.OpenRegularNoFollow(share->path_);
    if (!other.ok()) return other.status();
    const std::string why = "the folder's file system does not keep byte-range locks (" +
                            share->path_ + "), so it cannot be shared";
    // Shared, so that programs joining at the same moment do not meet here.
    Status held = share->file_->LockRange(kTestByte, 1, Lock::kShared, true);
    if (held.code() == Status::Code::kUnsupported) {
      return Status::Unsupported(why + ": " + held.message()).WithPath(share->path_);
    }
    VM_RETURN_IF_ERROR(held);
    Status second = (*other)->LockRange(kTestByte, 1, Lock::kExclusive, false);
    (void)share->file_->LockRange(kTestByte, 1, Lock::kUnlock, false);
    if (second.code() != Status::Code::kConflict) {
      return Status::Unsupported(why + ": a second lock was granted").WithPath(share->path_);
    }
  }
  Status in = share->file_->LockRange(kPresence, 1, Lock::kShared, false);
  if (in.code() == Status::Code::kConflict) {
    return Status::Conflict("the folder is in use by a program that needs it alone: " +
                            share->path_)
        .WithPath(share->path_);
  }
  VM_RETURN_IF_ERROR(in);
  auto counter = share->ReadCounter();
  if (!counter.ok()) return counter.status();
  // Both start at the current counter, so Changed reports false until a posting raises it after
  // this point.
  share->seen_ = share->looked_ = *counter;
  return share;
}

FolderShare::~FolderShare() = default;  // the locks end with the open file

void FolderShare::StepOut() {
  if (out_ || alone_ || writing_) return;
  (void)file_->LockRange(kPresence, 1, Lock::kUnlock, false);
  out_ = true;
}

Status FolderShare::Return() {
  if (!out_) return Status::OK();
  Status in = file_->LockRange(kPresence, 1, Lock::kShared, false);
  if (in.code() == Status::Code::kConflict) {
    return Status::Conflict("the folder is in use by a program that needs it alone: " + path_)
        .WithPath(path_);
  }
  VM_RETURN_IF_ERROR(in);
  out_ = false;
  return Status::OK();
}

Status FolderShare::TakeAlone() {
  if (alone_) return Status::OK();
  // Rejoins first if stepped out, so the exclusive request converts a held shared lock. When that
  // request conflicts, out_ stays false: the program remains joined.
  VM_RETURN_IF_ERROR(Return());
  Status s = file_->LockRange(kPresence, 1, Lock::kExclusive, false);
  if (s.code() == Status::Code::kConflict) {
    return Status::Conflict("another program has the folder open").WithPath(path_);
  }
  VM_RETURN_IF_ERROR(s);
  alone_ = true;
  return Status::OK();
}

void FolderShare::EndAlone() {
  if (!alone_) return;
  // Back to shared: a conversion on this open file, never a moment without it.
  (void)file_->LockRange(kPresence, 1, Lock::kShared, true);
  alone_ = false;
}

Status FolderShare::TryWrite() {
  if (writing_) return Status::OK();
  // Inside a read this converts the program's own shared lock to exclusive, which conflicts as
  // long as another program is reading too.
  VM_RETURN_IF_ERROR(file_->LockRange(kWriter, 1, Lock::kExclusive, false));
  char flag = 0;
  size_t got = 0;
  Status s = file_->ReadAt(kPostingAt, 1, &flag, &got);
  if (!s.ok()) {
    (void)file_->LockRange(kWriter, 1, reads_ > 0 ? Lock::kShared : Lock::kUnlock, reads_ > 0);
    return s;
  }
  writing_ = true;
  // EndWrite clears the mark before it unlocks, so a mark still set when the lock is granted means
  // that the previous holder ended without getting there.
  writer_died_ = got == 1 && flag != 0;
  return Status::OK();
}

Status FolderShare::BeginPosting() {
  // Call only between TryWrite and EndWrite, since the next writer takes a mark left standing for
  // an interrupted posting.
  const char one = 1;
  return file_->WriteAt(kPostingAt, &one, 1);
}

void FolderShare::EndWrite(bool changed) {
  if (!writing_) return;
  if (changed) {
    // The counter goes up before the mark is cleared and the lock released, so a reader let in
    // afterwards finds the new number. With seen_ 7 and counter 7, both become 8 and Changed stays
    // false; with seen_ 5 and counter 7, the file gets 8, seen_ stays 5 and Changed reports true.
    auto counter = ReadCounter();
    if (counter.ok()) {
      char bytes[8];
      Store64(reinterpret_cast<uint8_t*>(bytes), *counter + 1);
      if (file_->WriteAt(kCounterAt, bytes, 8).ok() && seen_ == *counter) seen_ = *counter + 1;
    }
  }
  const char zero = 0;
  (void)file_->WriteAt(kPostingAt, &zero, 1);
  writer_died_ = false;
  writing_ = false;
  // Back to the read it was taken in, if any: a conversion, never a moment
  // without it.
  (void)file_->LockRange(kWriter, 1, reads_ > 0 ? Lock::kShared : Lock::kUnlock, reads_ > 0);
}

Status FolderShare::BeginRead(bool wait) {
  // Only the outermost read locks, and a failed one is not counted, so it needs no EndRead. During
  // a write this request would downgrade the exclusive lock on the same byte to shared.
  if (reads_ == 0) VM_RETURN_IF_ERROR(file_->LockRange(kWriter, 1, Lock::kShared, wait));
  ++reads_;
  return Status::OK();
}

void FolderShare::EndRead() {
  // An unmatched call is ignored, which keeps the count from going negative. End a write begun
  // inside the read first, because this unlock covers the byte the writer holds.
  if (reads_ == 0 || --reads_ > 0) return;
  (void)file_->LockRange(kWriter, 1, Lock::kUnlock, false);
}

Result<bool> FolderShare::Changed() {
  auto counter = ReadCounter();
  if (!counter.ok()) return counter.status();
  // Kept apart from seen_ so that a posting made while tables are reopened is not lost: if this
  // reads 6 and the counter then reaches 7, CaughtUp sets seen_ to 6 and the next look still says
  // changed.
  looked_ = *counter;
  return *counter != seen_;
}

Result<uint64_t> FolderShare::ReadCounter() {
  char bytes[8];
  size_t got = 0;
  VM_RETURN_IF_ERROR(file_->ReadAt(kCounterAt, 8, bytes, &got));
  if (got != 8) return Status::Corruption("share file cut short: " + path_).WithPath(path_);
  return Load64(reinterpret_cast<const uint8_t*>(bytes));
}

Status FolderShare::TryRecordLock(int table, uint32_t recno) {
  // The table number sits above the 32 bits of the record number, so pairs do not collide: table
  // 2, record 5 locks byte 8589934597. The cast keeps the low 8 bits, and table 0 would overlap
  // the presence and writer bytes, hence the range 1 to 255.
  return file_->LockRange((uint64_t{static_cast<uint8_t>(table)} << 32) + recno, 1,
                          Lock::kExclusive, false);
}

void FolderShare::EndRecordLock(int table, uint32_t recno) {
  (void)file_->LockRange((uint64_t{static_cast<uint8_t>(table)} << 32) + recno, 1, Lock::kUnlock,
                         false);
}

}  // namespace vm::engine

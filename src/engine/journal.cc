// The rollback journal: the write overlay of a transaction, the journal file
// written at commit, and its playback after a stop.
#include "engine/journal.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <thread>

#include "engine/crc32.h"

namespace vm::engine {
namespace {

constexpr char kMagic[8] = {'V', 'M', 'J', 'N', 'L', '\r', '\n', '\x1A'};
constexpr char kEndMagic[8] = {'V', 'M', 'J', 'N', 'L', 'E', 'N', 'D'};
// Version 1 journals (written under a temporary name, renamed, removed after
// each commit) and version 2 ones (no after state) are still played back;
// version 3 adds what the files hold after the commit.
constexpr uint32_t kVersion = 3;
constexpr uint32_t kVersionNoAfter = 2;
// Per file flag: the commit does not sync the file, so nothing is known of
// its bytes after a power cut and it is not compared.
constexpr uint32_t kNotSynced = 1;
constexpr size_t kHeaderSize = 32;
constexpr size_t kTrailerSize = 12;
constexpr size_t kMagicSize = sizeof kMagic;
// A journal larger than this is not one of ours (postings change kilobytes).
constexpr uint64_t kMaxJournalBytes = uint64_t{1} << 31;
// A journal file longer than the journal by this much is cut back to it.
constexpr uint64_t kSlackBytes = uint64_t{1} << 20;
constexpr const char* kTempSuffix = ".TMP";
constexpr int kEBADF = 9;

// The permission bits of a new journal: it holds bytes of every table of
// the folder in turn, so it is readable by no one who may not read all of them.
uint32_t JournalPermissions(Env& env, const std::string& dir) {
  uint32_t perm = kDefaultPermissions | 0600;
  auto names = env.ListDir(dir);
  if (!names.ok()) return perm & 0600;
  for (const std::string& n : *names) {
    const std::string upper = AsciiUpper(n);
    if (upper.size() > 4 && (upper.ends_with(".DBF") || upper.ends_with(".DBT"))) {
      perm &= TablePermissions(env, JoinPath(dir, n));
    }
  }
  return perm;
}

void Put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void Put64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
uint64_t Get(const char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}
uint32_t Crc(const char* p, size_t n) { return Crc32(0, reinterpret_cast<const uint8_t*>(p), n); }

// The folder part of a path, as JoinPath would have been given it.
std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}
std::string NameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
std::string CleanFolder(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) return ".";
  return dir;
}

bool IsJournalName(const std::string& name) {
  return name == kJournalFileName || name == std::string(kJournalFileName) + kTempSuffix;
}

// One region of a file: the bytes before, and the checksum of what the
// commit writes over them (the part below the file's size after).
struct Region {
  uint64_t offset = 0;
  std::string before;
  uint32_t after_crc = 0;
};

// What the journal holds for one file.
struct Image {
  std::string name;
  uint64_t old_size = 0;
  std::vector<Region> regions;
  // Version 3 only (has_after): the size after the commit, the checksum of
  // the bytes it adds past the old size, and the flags.
  bool has_after = false;
  uint64_t new_size = 0;
  uint32_t tail_crc = 0;
  uint32_t flags = 0;
};

// The body's checksum starts from the salt, so that the body and trailer of
// an earlier journal left in the file never pass for those of this one.
uint32_t BodyCrc(uint32_t salt, const char* p, size_t n) {
  char seed[4];
  for (int i = 0; i < 4; ++i) seed[i] = static_cast<char>((salt >> (8 * i)) & 0xFF);
  return Crc32(Crc(seed, 4), reinterpret_cast<const uint8_t*>(p), n);
}

// The regions of `im` the journal on the disk holds: none of a file the
// commit leaves unsynced, which is rebuilt after a stop (its pre-images are
// kept in memory only, to undo a failed commit at once).
const std::vector<Region>& JournaledRegions(const Image& im) {
  static const std::vector<Region> kNone;
  return (im.flags & kNotSynced) != 0 ? kNone : im.regions;
}

// Writes the journal of `images` at the start of `f` in pieces of about
// kWriteChunk bytes, so that the pre-images of a large commit (tens of
// megabytes) are not copied into one buffer first; *size is its length.
Status WriteJournal(File& f, const std::vector<Image>& images, uint32_t salt, uint64_t* size) {
  constexpr size_t kWriteChunk = size_t{4} << 20;
  uint64_t body_size = 0;
  for (const Image& im : images) {
    body_size += 2 + im.name.size() + 8 + 8 + 4 + 4 + 4;
    for (const Region& r : JournaledRegions(im)) body_size += 8 + 4 + 4 + r.before.size();
  }
  std::string buf(kMagic, sizeof kMagic);
  buf.reserve(kWriteChunk + 64);
  Put32(buf, kVersion);
  Put32(buf, static_cast<uint32_t>(images.size()));
  Put64(buf, body_size);
  Put32(buf, salt);
  Put32(buf, Crc(buf.data(), buf.size()));
  uint32_t body_crc = BodyCrc(salt, nullptr, 0);
  size_t unsummed = buf.size();  // buf's bytes from here on are body not yet in body_crc
  uint64_t at = 0;
  auto write = [&](const char* p, size_t n) {
    Status w = f.WriteAt(at, p, n);
    at += n;
    return w;
  };
  auto flush = [&]() -> Status {
    body_crc = Crc32(body_crc, reinterpret_cast<const uint8_t*>(buf.data()) + unsummed,
                     buf.size() - unsummed);
    Status w = write(buf.data(), buf.size());
    buf.clear();
    unsummed = 0;
    return w;
  };
  for (const Image& im : images) {
    Put16(buf, static_cast<uint16_t>(im.name.size()));
    buf += im.name;
    Put64(buf, im.old_size);
    Put64(buf, im.new_size);
    Put32(buf, im.tail_crc);
    Put32(buf, im.flags);
    const std::vector<Region>& regions = JournaledRegions(im);
    Put32(buf, static_cast<uint32_t>(regions.size()));
    for (const Region& r : regions) {
      Put64(buf, r.offset);
      Put32(buf, static_cast<uint32_t>(r.before.size()));
      Put32(buf, r.after_crc);
      if (buf.size() + r.before.size() > kWriteChunk) VM_RETURN_IF_ERROR(flush());
      if (r.before.size() >= kWriteChunk) {
        body_crc =
            Crc32(body_crc, reinterpret_cast<const uint8_t*>(r.before.data()), r.before.size());
        VM_RETURN_IF_ERROR(write(r.before.data(), r.before.size()));
      } else {
        buf += r.before;
      }
    }
  }
  body_crc = Crc32(body_crc, reinterpret_cast<const uint8_t*>(buf.data()) + unsummed,
                   buf.size() - unsummed);
  Put32(buf, body_crc);
  buf.append(kEndMagic, sizeof kEndMagic);
  VM_RETURN_IF_ERROR(write(buf.data(), buf.size()));
  *size = at;
  return Status::OK();
}

// An idle journal file: its magic zeroed by the last commit (or playback).
bool IsIdle(const std::string& head) {
  return head.size() >= kMagicSize &&
         head.compare(0, kMagicSize, std::string(kMagicSize, '\0')) == 0;
}

// The salt of the journal last written into a file whose first bytes are
// `head` (0 when there is none).
uint32_t SaltOf(const std::string& head) {
  if (head.size() < kHeaderSize) return 0;
  return static_cast<uint32_t>(Get(head.data() + 24, 4));
}

// False for a journal that is not complete (or not one of ours). Bytes after
// a version 2 journal's end mark are left from longer earlier ones.
bool Decode(const std::string& j, std::vector<Image>* images) {
  if (j.size() < kHeaderSize + kTrailerSize) return false;
  if (std::memcmp(j.data(), kMagic, sizeof kMagic) != 0) return false;
  const uint64_t version = Get(j.data() + 8, 4);
  const uint64_t count = Get(j.data() + 12, 4);
  const uint64_t body_len = Get(j.data() + 16, 8);
  const char* body = j.data() + kHeaderSize;
  if (version == 1) {
    if (Get(j.data() + 24, 4) != Crc(j.data(), 24)) return false;
    if (body_len != j.size() - kHeaderSize - kTrailerSize) return false;
    if (Get(body + body_len, 4) != Crc(body, body_len)) return false;
  } else if (version == kVersionNoAfter || version == kVersion) {
    if (Get(j.data() + 28, 4) != Crc(j.data(), 28)) return false;
    if (body_len > j.size() - kHeaderSize - kTrailerSize) return false;
    const uint32_t salt = static_cast<uint32_t>(Get(j.data() + 24, 4));
    if (Get(body + body_len, 4) != BodyCrc(salt, body, body_len)) return false;
  } else {
    return false;
  }
  if (std::memcmp(body + body_len + 4, kEndMagic, sizeof kEndMagic) != 0) return false;
  size_t at = 0;
  auto take = [&](size_t n) { return at + n <= body_len ? (at += n, true) : false; };
  for (uint64_t i = 0; i < count; ++i) {
    Image im;
    if (!take(2)) return false;
    size_t len = Get(body + at - 2, 2);
    if (!take(len)) return false;
    im.name.assign(body + at - len, len);
    if (!take(8)) return false;
    im.old_size = Get(body + at - 8, 8);
    if (version == kVersion) {
      if (!take(16)) return false;
      im.has_after = true;
      im.new_size = Get(body + at - 16, 8);
      im.tail_crc = static_cast<uint32_t>(Get(body + at - 8, 4));
      im.flags = static_cast<uint32_t>(Get(body + at - 4, 4));
    }
    if (!take(4)) return false;
    uint64_t regions = Get(body + at - 4, 4);
    const size_t fixed = version == kVersion ? 16 : 12;
    for (uint64_t k = 0; k < regions; ++k) {
      if (!take(fixed)) return false;
      Region r;
      r.offset = Get(body + at - fixed, 8);
      size_t n = Get(body + at - fixed + 8, 4);
      if (version == kVersion) r.after_crc = static_cast<uint32_t>(Get(body + at - 4, 4));
      if (!take(n)) return false;
      r.before.assign(body + at - n, n);
      im.regions.push_back(std::move(r));
    }
    images->push_back(std::move(im));
  }
  return at == body_len;
}

// Makes a journal idle: its header zeroed but for the salt, which the next
// journal written there goes on from; synced unless `sync` is false.
Status Retire(File& journal, uint32_t salt, bool sync = true) {
  std::string head(24, '\0');
  Put32(head, salt);
  Put32(head, 0);
  VM_RETURN_IF_ERROR(journal.WriteAt(0, head.data(), head.size()));
  return sync ? journal.Sync() : Status::OK();
}

// The checksum of n bytes of the file read from offset (short at its end).
Status CrcOfFile(File& f, uint64_t offset, uint64_t n, uint32_t* crc) {
  constexpr size_t kChunk = 1 << 16;
  std::string buf(static_cast<size_t>(std::min<uint64_t>(n, kChunk)), '\0');
  *crc = 0;
  while (n > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(n, kChunk));
    size_t got = 0;
    VM_RETURN_IF_ERROR(f.ReadAt(offset, want, buf.data(), &got));
    *crc = Crc32(*crc, reinterpret_cast<const uint8_t*>(buf.data()), got);
    if (got < want) break;
    offset += got;
    n -= got;
  }
  return Status::OK();
}

// Whether the commit of a complete version 3 journal had finished: every file
// it syncs has its size after and, in every region and past its old size,
// the bytes the commit wrote (checked by their checksums). Such a commit had
// synced its files before it made the journal idle, so nothing is undone; a
// commit stopped earlier leaves some region or size as before or torn.
Status Finished(const std::vector<Image>& images, const std::vector<File*>& files, bool* done) {
  *done = false;
  bool compared = false;
  for (size_t i = 0; i < images.size(); ++i) {
    const Image& im = images[i];
    if (!im.has_after) return Status::OK();
    if (im.flags & kNotSynced) continue;
    if (files[i] == nullptr) return Status::OK();
    auto size = files[i]->Size();
    if (!size.ok()) return size.status();
    if (*size != im.new_size) return Status::OK();
    for (const Region& r : im.regions) {
      if (r.offset >= im.new_size) continue;
      const uint64_t n = std::min<uint64_t>(r.before.size(), im.new_size - r.offset);
      uint32_t crc = 0;
      VM_RETURN_IF_ERROR(CrcOfFile(*files[i], r.offset, n, &crc));
      if (crc != r.after_crc) return Status::OK();
    }
    if (im.new_size > im.old_size) {
      uint32_t crc = 0;
      VM_RETURN_IF_ERROR(CrcOfFile(*files[i], im.old_size, im.new_size - im.old_size, &crc));
      if (crc != im.tail_crc) return Status::OK();
    }
    compared = true;
  }
  *done = compared;
  return Status::OK();
}

constexpr int kLockAttempts = 200;

// Writes the bytes before back and cuts each file to its size before (the
// first `count` files only: those a failed commit reached).
Status PlayBack(const std::vector<Image>& images, const std::vector<File*>& files,
                size_t count = SIZE_MAX) {
  for (size_t i = 0; i < images.size() && i < count; ++i) {
    File* f = files[i];
    if (f == nullptr) continue;
    for (const Region& r : images[i].regions) {
      VM_RETURN_IF_ERROR(f->WriteAt(r.offset, r.before.data(), r.before.size()));
    }
    auto size = f->Size();
    if (!size.ok()) return size.status();
    if (*size != images[i].old_size) VM_RETURN_IF_ERROR(f->Truncate(images[i].old_size));
    VM_RETURN_IF_ERROR(f->Sync());
  }
  return Status::OK();
}

}  // namespace

// ---------------------------------------------------------------- recovery

namespace {

// RecoverJournal; with `undo_finished`, a commit found finished is played
// back too (its process reported it failed and undid it in memory).
Status Recover(Env& env, const std::string& dir, bool* played_back, bool undo_finished);

}  // namespace

Status RecoverJournal(Env& env, const std::string& dir, bool* played_back) {
  return Recover(env, dir, played_back, false);
}

namespace {

Status Recover(Env& env, const std::string& dir, bool* played_back, bool undo_finished) {
  if (played_back != nullptr) *played_back = false;
  const std::string folder = CleanFolder(dir);
  const std::string path = JoinPath(folder, kJournalFileName);
  const std::string temp = path + kTempSuffix;
  // A journal still being written when a stop came: the files were not touched.
  if (env.Exists(temp)) {
    auto t = env.Open(temp, OpenMode::kReadWrite);
    if (t.ok() && (*t)->LockExclusive().ok()) VM_RETURN_IF_ERROR(env.Remove(temp));
  }
  if (!env.Exists(path)) return Status::OK();
  // The journal file stays between commits, idle; a commit makes it live
  // only while it holds the lock, so an idle one needs neither lock nor work
  // (and is only read: the folder may be one the tables are only read from).
  std::string head(kHeaderSize, '\0');
  size_t got = 0;
  {
    auto r = env.Open(path, OpenMode::kReadOnly);
    if (!r.ok()) return r.status().code() == Status::Code::kNotFound ? Status::OK() : r.status();
    VM_RETURN_IF_ERROR((*r)->ReadAt(0, head.size(), head.data(), &got));
    head.resize(got);
  }
  if (IsIdle(head)) return Status::OK();
  auto f = env.Open(path, OpenMode::kReadWrite);
  if (!f.ok()) return f.status().code() == Status::Code::kNotFound ? Status::OK() : f.status();
  Status locked = (*f)->LockExclusive();
  if (locked.code() == Status::Code::kConflict) return Status::OK();  // a live commit
  VM_RETURN_IF_ERROR(locked);
  auto size = (*f)->Size();
  if (!size.ok()) return size.status();
  std::vector<Image> images;
  bool complete = false;
  if (*size <= kMaxJournalBytes) {
    std::string bytes(*size, '\0');
    VM_RETURN_IF_ERROR((*f)->ReadAt(0, bytes.size(), bytes.data(), &got));
    bytes.resize(got);
    if (IsIdle(bytes)) return Status::OK();  // its commit ended meanwhile
    complete = Decode(bytes, &images);
  }
  if (complete) {
    std::vector<std::unique_ptr<File>> owned;
    std::vector<File*> files;
    for (const Image& im : images) {
      auto t = env.Open(JoinPath(folder, im.name), OpenMode::kReadWrite);
      if (!t.ok() && t.status().code() != Status::Code::kNotFound) return t.status();
      owned.push_back(t.ok() ? std::move(*t) : nullptr);
      files.push_back(owned.back().get());
    }
    bool finished = false;
    if (!undo_finished) VM_RETURN_IF_ERROR(Finished(images, files, &finished));
    if (finished) {
      // The bytes read may still be only in the system's cache (a stop
      // before the commit's syncs returned): on the disk before the journal
      // that could undo them goes.
      for (size_t i = 0; i < files.size(); ++i) {
        if (files[i] != nullptr && !(images[i].flags & kNotSynced)) {
          VM_RETURN_IF_ERROR(files[i]->Sync());
        }
      }
      complete = false;
    } else {
      VM_RETURN_IF_ERROR(PlayBack(images, files));
    }
  }
  VM_RETURN_IF_ERROR(env.Remove(path));
  VM_RETURN_IF_ERROR(env.SyncDir(folder));
  if (played_back != nullptr) *played_back = complete;
  return Status::OK();
}

}  // namespace

// ---------------------------------------------------------------- overlay

class JournalFile;

struct JournalEnv::Node {
  std::string path, name;
  std::vector<JournalFile*> open;           // live handles of this file
  bool touched = false;                     // written in the current transaction
  uint64_t base_size = 0;                   // the file's size when first written
  uint64_t low = 0;                         // bytes at and above this read as zero unless written
  uint64_t size = 0;                        // the size the transaction gives the file
  std::map<uint64_t, std::string> extents;  // written bytes, disjoint, by offset
  // The file's stamp when first written; the commit refuses a file whose
  // stamp moved since (another program wrote it meanwhile).
  FileStamp base_stamp;
  bool stamped = false;
};

class JournalFile : public File {
 public:
  JournalFile(JournalEnv* env, JournalEnv::Node* node, std::unique_ptr<File> base, bool writable)
      : env_(env), node_(node), base_(std::move(base)), writable_(writable) {
    if (node_ != nullptr) node_->open.push_back(this);
  }
  ~JournalFile() override {
    if (node_ != nullptr) {
      auto& v = node_->open;
      v.erase(std::remove(v.begin(), v.end(), this), v.end());
    }
  }

  File* base() { return base_.get(); }
  bool writable() const { return writable_; }

  void Prefetch(uint64_t offset, size_t n) override { base_->Prefetch(offset, n); }
  // The file's own bytes are what a read gives only while this transaction
  // has not written it (and no failed commit waits for its repair).
  bool ReadInPlace(uint64_t offset, size_t n, InPlace use, void* arg) override {
    if (env_->broken_ || Held()) return false;
    return base_->ReadInPlace(offset, n, use, arg);
  }
  void StartWriteBack() override { base_->StartWriteBack(); }

  Status ReadAt(uint64_t offset, size_t n, char* buf, size_t* got) override {
    VM_RETURN_IF_ERROR(Ready());
    if (!Held()) return base_->ReadAt(offset, n, buf, got);
    const JournalEnv::Node& nd = *node_;
    if (offset >= nd.size) {
      *got = 0;
      return Status::OK();
    }
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n, nd.size - offset));
    size_t from_disk =
        offset < nd.low ? static_cast<size_t>(std::min<uint64_t>(k, nd.low - offset)) : 0;
    if (from_disk > 0) {
      size_t g = 0;
      VM_RETURN_IF_ERROR(base_->ReadAt(offset, from_disk, buf, &g));
      std::memset(buf + g, 0, from_disk - g);
    }
    std::memset(buf + from_disk, 0, k - from_disk);
    const uint64_t end = offset + k;
    auto it = nd.extents.upper_bound(offset);
    if (it != nd.extents.begin()) --it;
    for (; it != nd.extents.end() && it->first < end; ++it) {
      const uint64_t a = std::max(offset, it->first);
      const uint64_t b = std::min(end, it->first + it->second.size());
      if (a < b) std::memcpy(buf + (a - offset), it->second.data() + (a - it->first), b - a);
    }
    *got = k;
    return Status::OK();
  }

  Status WriteAt(uint64_t offset, const char* data, size_t n) override {
    VM_RETURN_IF_ERROR(Ready());
    if (!Journaling()) {
      if (node_ != nullptr && env_->direct()) {
        VM_RETURN_IF_ERROR(env_->DirectWriteAllowed(node_->name, offset, n, false));
      }
      if (node_ != nullptr) VM_RETURN_IF_ERROR(env_->SettleJournal(node_->name));
      return base_->WriteAt(offset, data, n);
    }
    if (!writable_) return ReadOnly();
    VM_RETURN_IF_ERROR(Touch());
    JournalEnv::Node& nd = *node_;
    uint64_t start = offset, stop = offset + n;
    auto first = nd.extents.upper_bound(offset);
    if (first != nd.extents.begin()) {
      auto prev = std::prev(first);
      if (prev->first + prev->second.size() >= offset) first = prev;
    }
    auto last = first;
    while (last != nd.extents.end() && last->first <= stop) {
      start = std::min(start, last->first);
      stop = std::max<uint64_t>(stop, last->first + last->second.size());
      ++last;
    }
    if (first != last && std::next(first) == last && first->first <= offset) {
      // Within or at the end of one extent (a record rewritten, the next one
      // appended): written in place, so that a run of appends costs no more
      // than their bytes.
      std::string& bytes = first->second;
      const size_t at = static_cast<size_t>(offset - first->first);
      if (at == bytes.size()) {
        bytes.append(data, n);
      } else {
        if (at + n > bytes.size()) bytes.resize(at + n);
        std::memcpy(bytes.data() + at, data, n);
      }
      nd.size = std::max<uint64_t>(nd.size, offset + n);
      return Status::OK();
    }
    std::string merged(stop - start, '\0');
    for (auto it = first; it != last; ++it) {
      std::memcpy(merged.data() + (it->first - start), it->second.data(), it->second.size());
    }
    std::memcpy(merged.data() + (offset - start), data, n);
    nd.extents.erase(first, last);
    nd.extents.emplace(start, std::move(merged));
    nd.size = std::max<uint64_t>(nd.size, offset + n);
    return Status::OK();
  }

  Status Sync() override {
    VM_RETURN_IF_ERROR(Ready());
    if (Journaling()) return Status::OK();  // the commit syncs
    return base_->Sync();
  }

  // Straight to the file, as outside a transaction; while one is open, only
  // into a file that holds no changes yet (the held bytes would hide it).
  Status WriteDurably(uint64_t offset, const char* data, size_t n) override {
    VM_RETURN_IF_ERROR(Ready());
    if (!Journaling()) return File::WriteDurably(offset, data, n);
    if (!writable_) return ReadOnly();
    if (node_->touched) {
      return Status::InvalidArgument("cannot write " + node_->path +
                                     " at once while changes to it are held")
          .WithPath(node_->path);
    }
    VM_RETURN_IF_ERROR(env_->SettleJournal(node_->name));
    VM_RETURN_IF_ERROR(base_->WriteAt(offset, data, n));
    ++env_->syncs_;
    return base_->Sync();
  }

  Result<uint64_t> Size() override {
    Status r = Ready();
    if (!r.ok()) return r;
    if (Held()) return node_->size;
    return base_->Size();
  }

  // The open file's stamp (no path lookup); while changes are held, the one
  // taken when they began (the commit checks that it still holds), with the
  // size the transaction gives the file, as JournalEnv::Stamp reports it.
  Result<FileStamp> Stamp() override {
    Status r = Ready();
    if (!r.ok()) return r;
    if (Held() && node_->stamped) {
      FileStamp st = node_->base_stamp;
      st.size = node_->size;
      return st;
    }
    auto st = base_->Stamp();
    if (st.ok() && Held()) st->size = node_->size;
    return st;
  }

  Status Truncate(uint64_t size) override {
    VM_RETURN_IF_ERROR(Ready());
    if (!Journaling()) {
      if (node_ != nullptr && env_->direct()) {
        VM_RETURN_IF_ERROR(env_->DirectWriteAllowed(node_->name, size, 0, true));
      }
      if (node_ != nullptr) VM_RETURN_IF_ERROR(env_->SettleJournal(node_->name));
      return base_->Truncate(size);
    }
    if (!writable_) return ReadOnly();
    VM_RETURN_IF_ERROR(Touch());
    JournalEnv::Node& nd = *node_;
    if (size < nd.size) {
      auto it = nd.extents.lower_bound(size);
      nd.extents.erase(it, nd.extents.end());
      if (!nd.extents.empty()) {
        auto& [at, bytes] = *std::prev(nd.extents.end());
        if (at + bytes.size() > size) bytes.resize(size - at);
      }
      nd.low = std::min(nd.low, size);
    }
    nd.size = size;
    return Status::OK();
  }

  Status LockExclusive() override { return base_->LockExclusive(); }

 private:
  Status Ready() { return env_->broken_ ? env_->Repair() : Status::OK(); }
  bool Journaling() const { return env_->active_ && node_ != nullptr; }
  bool Held() const { return Journaling() && node_->touched; }
  Status ReadOnly() const {
    return Status::IOError("cannot write " + node_->path + ": Bad file descriptor", kEBADF)
        .WithPath(node_->path);
  }
  Status Touch() {
    if (node_->touched) return Status::OK();
    auto stamp = base_->Stamp();
    node_->stamped = stamp.ok();
    if (stamp.ok()) node_->base_stamp = *stamp;
    auto size = stamp.ok() ? Result<uint64_t>(stamp->size) : base_->Size();
    if (!size.ok()) return size.status();
    node_->touched = true;
    node_->base_size = node_->low = node_->size = *size;
    node_->extents.clear();
    return Status::OK();
  }

  JournalEnv* env_;
  JournalEnv::Node* node_;  // nullptr: a file outside the journal
  std::unique_ptr<File> base_;
  bool writable_;
};

// ---------------------------------------------------------------- JournalEnv

namespace {

// The checksum of the bytes [a, b) of a file after the commit writes its held
// changes: written bytes where there are some, else the bytes on disk below
// its cut-off (`before` holds them from a on), else zeros.
uint32_t AfterCrc(const JournalEnv::Node& n, uint64_t a, uint64_t b, const std::string& before) {
  static const char kZeros[4096] = {};
  b = std::min(b, n.size);
  uint32_t crc = 0;
  auto add = [&crc](const char* p, uint64_t len) {
    crc = Crc32(crc, reinterpret_cast<const uint8_t*>(p), static_cast<size_t>(len));
  };
  auto add_zeros = [&add](uint64_t len) {
    for (; len > 0; len -= std::min<uint64_t>(len, sizeof kZeros)) {
      add(kZeros, std::min<uint64_t>(len, sizeof kZeros));
    }
  };
  auto it = n.extents.upper_bound(a);
  if (it != n.extents.begin()) --it;
  uint64_t p = a;
  while (p < b) {
    while (it != n.extents.end() && it->first + it->second.size() <= p) ++it;
    if (it != n.extents.end() && it->first <= p) {
      const uint64_t q = std::min<uint64_t>(b, it->first + it->second.size());
      add(it->second.data() + (p - it->first), q - p);
      p = q;
      continue;
    }
    const uint64_t q = it != n.extents.end() ? std::min<uint64_t>(b, it->first) : b;
    uint64_t on_disk = p < n.low ? std::min(q, n.low) - p : 0;
    if (on_disk > 0) {
      const uint64_t from = p - a;
      const uint64_t have =
          from < before.size() ? std::min<uint64_t>(on_disk, before.size() - from) : 0;
      add(before.data() + from, have);
      add_zeros(on_disk - have);
    }
    add_zeros(q - p - on_disk);
    p = q;
  }
  return crc;
}

}  // namespace

struct JournalEnv::Unsynced {
  std::vector<Image> images;  // with their regions' pre-images
};

JournalEnv::JournalEnv(Env& base, std::string dir)
    : base_(base), dir_(CleanFolder(std::move(dir))) {}

JournalEnv::~JournalEnv() = default;

JournalEnv::Node* JournalEnv::NodeFor(const std::string& path) {
  if (CleanFolder(FolderOf(path)) != dir_) return nullptr;
  std::string name = NameOf(path);
  if (name.empty() || IsJournalName(name)) return nullptr;
  auto& slot = nodes_[name];
  if (!slot) {
    slot = std::make_unique<Node>();
    slot->path = path;
    slot->name = name;
  }
  return slot.get();
}

Result<std::unique_ptr<File>> JournalEnv::Open(const std::string& path, OpenMode mode) {
  return Create(path, mode, kDefaultPermissions);
}

Result<std::unique_ptr<File>> JournalEnv::Create(const std::string& path, OpenMode mode,
                                                 uint32_t perm) {
  if (broken_) VM_RETURN_IF_ERROR(Repair());
  // A file made now (a temporary of a build or pack) is written directly; one
  // whose changes are held cannot be made anew meanwhile.
  const bool create = mode == OpenMode::kCreateNew || mode == OpenMode::kReplace;
  Node* node = NodeFor(path);
  if (create && node != nullptr && active_ && node->touched) {
    return Status::InvalidArgument("cannot create " + path + " while changes to it are held");
  }
  if (create && node != nullptr) VM_RETURN_IF_ERROR(SettleJournal(node->name));
  if (create) node = nullptr;
  auto f = create ? base_.Create(path, mode, perm) : base_.Open(path, mode);
  if (!f.ok()) return f.status();
  return std::unique_ptr<File>(
      std::make_unique<JournalFile>(this, node, std::move(*f), mode != OpenMode::kReadOnly));
}

Status JournalEnv::Remove(const std::string& path) {
  if (active_) {
    Node* n = NodeFor(path);
    if (n != nullptr && n->touched) {
      return Status::InvalidArgument("cannot remove " + path + " while changes to it are held");
    }
  }
  if (Node* n = NodeFor(path)) VM_RETURN_IF_ERROR(SettleJournal(n->name));
  return base_.Remove(path);
}

Status JournalEnv::Rename(const std::string& from, const std::string& to) {
  if (active_) {
    for (const std::string& p : {from, to}) {
      Node* n = NodeFor(p);
      if (n != nullptr && n->touched) {
        return Status::InvalidArgument("cannot rename " + p + " while changes to it are held");
      }
    }
  }
  for (const std::string& p : {from, to}) {
    if (Node* n = NodeFor(p)) VM_RETURN_IF_ERROR(SettleJournal(n->name));
  }
  return base_.Rename(from, to);
}

Result<FileStamp> JournalEnv::Stamp(const std::string& path) {
  Node* n = active_ ? NodeFor(path) : nullptr;
  if (n != nullptr && n->touched && n->stamped) {
    FileStamp st = n->base_stamp;
    st.size = n->size;
    return st;
  }
  auto st = base_.Stamp(path);
  if (st.ok() && n != nullptr && n->touched) st->size = n->size;
  return st;
}

Status JournalEnv::SyncDir(const std::string& dir) { return base_.SyncDir(dir); }

Status JournalEnv::Repair() {
  // This process reported the commit failed: it is undone, finished or not.
  VM_RETURN_IF_ERROR(Recover(base_, dir_, nullptr, true));
  if (unsynced_ != nullptr) {
    std::vector<std::unique_ptr<File>> owned;
    std::vector<File*> files;
    for (const Image& im : unsynced_->images) {
      auto f = base_.Open(JoinPath(dir_, im.name), OpenMode::kReadWrite);
      if (!f.ok()) return f.status();
      owned.push_back(std::move(*f));
      files.push_back(owned.back().get());
    }
    VM_RETURN_IF_ERROR(PlayBack(unsynced_->images, files));
    unsynced_.reset();
  }
  VM_RETURN_IF_ERROR(base_.SyncDir(dir_));
  broken_ = false;
  return Status::OK();
}

Status JournalEnv::Begin() {
  assert(!active_);  // REQUIRES: one transaction at a time
  if (broken_) VM_RETURN_IF_ERROR(Repair());
  Drop();
  active_ = true;
  return Status::OK();
}

void JournalEnv::Drop() {
  for (auto& [name, n] : nodes_) {
    n->touched = false;
    n->extents.clear();
  }
}

void JournalEnv::Rollback() {
  Drop();
  active_ = false;
}

std::vector<std::string> JournalEnv::ChangedFiles() const {
  std::vector<std::string> out;
  for (const auto& [name, n] : nodes_) {
    if (n->touched) out.push_back(n->path);
  }
  return out;
}

// Writes the held changes into the files, through `handles` (one per node).
Status JournalEnv::Apply(std::vector<Node*>& nodes, std::vector<File*>& handles,
                         const std::vector<std::string>& unsynced, size_t* reached) {
  for (size_t i = 0; i < nodes.size(); ++i) {
    *reached = i + 1;
    Node& n = *nodes[i];
    File& f = *handles[i];
    uint64_t end = n.base_size;
    if (n.low < n.base_size) {
      VM_RETURN_IF_ERROR(f.Truncate(n.low));
      end = n.low;
    }
    for (const auto& [offset, bytes] : n.extents) {
      VM_RETURN_IF_ERROR(f.WriteAt(offset, bytes.data(), bytes.size()));
      end = std::max<uint64_t>(end, offset + bytes.size());
    }
    if (end != n.size) VM_RETURN_IF_ERROR(f.Truncate(n.size));
  }
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (std::find(unsynced.begin(), unsynced.end(), nodes[i]->path) != unsynced.end()) continue;
    VM_RETURN_IF_ERROR(handles[i]->Sync());
    ++syncs_;
  }
  return Status::OK();
}

Status JournalEnv::Commit(const std::vector<std::string>& unsynced) {
  assert(active_);  // REQUIRES: Begin
  active_ = false;
  std::vector<Node*> nodes;
  for (auto& [name, n] : nodes_) {
    if (n->touched) nodes.push_back(n.get());
  }
  if (nodes.empty()) return Status::OK();

  // A handle to write each file through: a live writable one when there is
  // one (so that its view of the file follows), else one of our own.
  std::vector<std::unique_ptr<File>> owned;
  std::vector<File*> handles;
  Status s;
  for (Node* n : nodes) {
    File* h = nullptr;
    for (JournalFile* jf : n->open) {
      if (jf->writable()) {
        h = jf->base();
        break;
      }
    }
    if (h == nullptr) {
      auto f = base_.Open(n->path, OpenMode::kReadWrite);
      if (!f.ok()) {
        s = f.status();
        break;
      }
      owned.push_back(std::move(*f));
      h = owned.back().get();
    }
    handles.push_back(h);
    // Another program's write since this transaction first wrote the file
    // would be lost under the held changes: nothing is written.
    if (n->stamped) {
      auto now = h->Stamp();
      if (now.ok() && !SameStamp(*now, n->base_stamp)) {
        s = Status::Changed(n->path +
                            " was changed by another program since this one last wrote it; "
                            "nothing was written")
                .WithPath(n->path);
        break;
      }
    }
  }

  // The bytes before of every region about to change, and the old sizes.
  std::vector<Image> images;
  for (size_t i = 0; s.ok() && i < nodes.size(); ++i) {
    Node& n = *nodes[i];
    Image im;
    im.name = n.name;
    im.old_size = n.base_size;
    im.has_after = true;
    im.new_size = n.size;
    if (std::find(unsynced.begin(), unsynced.end(), n.path) != unsynced.end()) {
      im.flags |= kNotSynced;
    }
    // A file left unsynced is never compared with its after state.
    const bool compared = (im.flags & kNotSynced) == 0;
    if (compared && n.size > n.base_size) {
      im.tail_crc = AfterCrc(n, n.base_size, n.size, std::string());
    }
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    for (const auto& [offset, bytes] : n.extents) {
      if (offset < n.base_size) {
        spans.emplace_back(offset, std::min<uint64_t>(offset + bytes.size(), n.base_size));
      }
    }
    if (n.low < n.base_size) spans.emplace_back(n.low, n.base_size);
    std::sort(spans.begin(), spans.end());
    std::vector<std::pair<uint64_t, uint64_t>> merged;
    for (const auto& sp : spans) {
      if (!merged.empty() && sp.first <= merged.back().second) {
        merged.back().second = std::max(merged.back().second, sp.second);
      } else {
        merged.push_back(sp);
      }
    }
    for (const auto& [a, b] : merged) {
      std::string bytes(b - a, '\0');
      size_t got = 0;
      s = handles[i]->ReadAt(a, bytes.size(), bytes.data(), &got);
      if (!s.ok()) break;
      bytes.resize(got);
      Region r;
      r.offset = a;
      if (compared) r.after_crc = AfterCrc(n, a, b, bytes);
      r.before = std::move(bytes);
      im.regions.push_back(std::move(r));
    }
    images.push_back(std::move(im));
  }

  // The journal, complete and synced before any file changes. It is written in
  // place over the idle one an earlier commit left (made when missing), so
  // that the folder needs a sync only when the file is new; its checksums,
  // salted afresh each time, tell a complete journal from a torn one.
  const std::string path = JoinPath(dir_, kJournalFileName);
  std::unique_ptr<File> journal;
  bool created = false;
  uint32_t salt = 0;
  if (s.ok()) s = OpenJournal(path, &journal, &created);
  if (s.ok()) {
    std::string head(kHeaderSize, '\0');
    size_t got = 0;
    auto old_size = journal->Size();
    s = old_size.status();
    if (s.ok()) s = journal->ReadAt(0, head.size(), head.data(), &got);
    head.resize(got);
    salt = SaltOf(head) + 1;
    uint64_t size = 0;
    if (s.ok()) s = WriteJournal(*journal, images, salt, &size);
    if (s.ok() && *old_size > size + kSlackBytes) s = journal->Truncate(size);
    if (s.ok()) s = journal->Sync();
    ++syncs_;
    if (s.ok() && created) {
      s = base_.SyncDir(dir_);
      ++syncs_;
    }
    if (!s.ok()) {
      // Parts of it may reach the disk yet: made idle, or played back later.
      if (!Retire(*journal, salt).ok()) broken_ = true;
      journal.reset();
      Drop();
      return s;
    }
  } else {
    Drop();
    return s;
  }

  // The journal on disk now holds this commit's: an earlier idle header not
  // yet written back no longer matters.
  idle_unsynced_ = false;
  size_t reached = 0;  // files the writes reached
  s = Apply(nodes, handles, unsynced, &reached);
  // The commit point was the files' syncs: from then on, a journal found on
  // the disk is recognised as finished by the files' bytes. So the journal is
  // made idle without a sync, its write-back only started.
  if (s.ok()) s = Retire(*journal, salt, false);
  if (s.ok()) {
    journal->StartWriteBack();
    idle_unsynced_ = true;
    journaled_.clear();
    for (const Image& im : images) journaled_.push_back(im.name);
  }
  if (!s.ok()) {
    // Undone at once from the pre-images in memory; if even that fails, the
    // journal stays for the next open (or the next call here) to play back.
    Status back = PlayBack(images, handles, reached);
    if (!back.ok() || !Retire(*journal, salt).ok()) {
      broken_ = true;
      // The journal on the disk holds no pre-images of the files left
      // unsynced: the repair puts them back from here (after a stop, their
      // owner rebuilds them instead).
      unsynced_ = std::make_unique<Unsynced>();
      for (Image& im : images) {
        if (im.flags & kNotSynced) unsynced_->images.push_back(std::move(im));
      }
    }
  }
  journal.reset();  // releases the lock
  Drop();
  return s;
}

// ---------------------------------------------------------------- direct changes

struct JournalEnv::Direct {
  std::vector<Image> images;
  std::vector<std::string> paths;  // of each image's file
  std::unique_ptr<File> journal;   // holds the lock until the change ends
  uint32_t salt = 0;
};

Status JournalEnv::BeginDirect(const std::vector<DirectFile>& files) {
  assert(!active_ && direct_ == nullptr);  // REQUIRES: no other change open
  if (broken_) VM_RETURN_IF_ERROR(Repair());
  auto d = std::make_unique<Direct>();
  for (const DirectFile& df : files) {
    Node* n = NodeFor(df.path);
    if (n == nullptr) {
      return Status::InvalidArgument("not a file of " + dir_ + ": " + df.path).WithPath(df.path);
    }
    auto f = base_.Open(n->path, OpenMode::kReadOnly);
    if (!f.ok()) return f.status();
    auto size = (*f)->Size();
    if (!size.ok()) return size.status();
    Image im;
    im.name = n->name;
    im.old_size = *size;
    // No size after can match: a direct journal found live is always played back.
    im.has_after = true;
    im.new_size = UINT64_MAX;
    // The regions below the size, sorted and merged where they touch.
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    for (const auto& [offset, length] : df.regions) {
      if (offset >= im.old_size || length == 0) continue;
      spans.emplace_back(offset, offset + std::min(length, im.old_size - offset));
    }
    std::sort(spans.begin(), spans.end());
    std::vector<std::pair<uint64_t, uint64_t>> merged;
    for (const auto& sp : spans) {
      if (!merged.empty() && sp.first <= merged.back().second) {
        merged.back().second = std::max(merged.back().second, sp.second);
      } else {
        merged.push_back(sp);
      }
    }
    for (const auto& [from, to] : merged) {
      Region reg;
      reg.offset = from;
      reg.before.resize(static_cast<size_t>(to - from));
      size_t got = 0;
      VM_RETURN_IF_ERROR((*f)->ReadAt(from, reg.before.size(), reg.before.data(), &got));
      reg.before.resize(got);
      im.regions.push_back(std::move(reg));
    }
    d->images.push_back(std::move(im));
    d->paths.push_back(n->path);
  }
  const std::string path = JoinPath(dir_, kJournalFileName);
  bool created = false;
  VM_RETURN_IF_ERROR(OpenJournal(path, &d->journal, &created));
  std::string head(kHeaderSize, '\0');
  size_t got = 0;
  VM_RETURN_IF_ERROR(d->journal->ReadAt(0, head.size(), head.data(), &got));
  head.resize(got);
  d->salt = SaltOf(head) + 1;
  uint64_t size = 0;
  Status s = WriteJournal(*d->journal, d->images, d->salt, &size);
  if (s.ok()) s = d->journal->Sync();
  ++syncs_;
  if (s.ok() && created) {
    s = base_.SyncDir(dir_);
    ++syncs_;
  }
  if (!s.ok()) {
    // No file was touched: the journal, whole or not, is made idle.
    if (!Retire(*d->journal, d->salt).ok()) broken_ = true;
    return s;
  }
  idle_unsynced_ = false;
  journaled_.clear();
  direct_ = std::move(d);
  return Status::OK();
}

Status JournalEnv::DirectWriteAllowed(const std::string& name, uint64_t offset, uint64_t n,
                                      bool cut) const {
  for (const Image& im : direct_->images) {
    if (im.name != name) continue;
    if (cut) {
      if (offset >= im.old_size) return Status::OK();
    } else {
      if (offset >= im.old_size) return Status::OK();
      const uint64_t end = std::min(offset + n, im.old_size);
      // The regions are sorted by offset; the write must lie inside one.
      auto it = std::upper_bound(im.regions.begin(), im.regions.end(), offset,
                                 [](uint64_t at, const Region& r) { return at < r.offset; });
      if (it != im.regions.begin()) {
        --it;
        if (offset >= it->offset && end <= it->offset + it->before.size()) return Status::OK();
      }
    }
    return Status::InvalidArgument("a direct change may not write " + name + " at " +
                                   std::to_string(offset) + ": not in its journal")
        .WithPath(name);
  }
  return Status::InvalidArgument("a direct change may not write " + name + ": not in its journal")
      .WithPath(name);
}

Status JournalEnv::CommitDirect() {
  assert(direct_ != nullptr);  // REQUIRES: BeginDirect
  Status s;
  for (const std::string& path : direct_->paths) {
    auto f = base_.Open(path, OpenMode::kReadWrite);
    s = f.ok() ? (*f)->Sync() : f.status();
    ++syncs_;
    if (!s.ok()) break;
  }
  // The commit point: the journal made idle, synced.
  if (s.ok()) s = Retire(*direct_->journal, direct_->salt);
  ++syncs_;
  if (!s.ok()) {
    (void)RollbackDirect();  // the failure that stopped the commit is the one reported
    return s;
  }
  direct_.reset();  // releases the lock
  return Status::OK();
}

Status JournalEnv::RollbackDirect() {
  assert(direct_ != nullptr);  // REQUIRES: BeginDirect
  std::vector<std::unique_ptr<File>> owned;
  std::vector<File*> files;
  Status s;
  for (const std::string& path : direct_->paths) {
    auto f = base_.Open(path, OpenMode::kReadWrite);
    if (!f.ok()) {
      s = f.status();
      break;
    }
    owned.push_back(std::move(*f));
    files.push_back(owned.back().get());
  }
  if (s.ok()) s = PlayBack(direct_->images, files);
  if (s.ok()) s = Retire(*direct_->journal, direct_->salt);
  // Otherwise the journal stays live, for the next open (or call here) to play back.
  if (!s.ok()) broken_ = true;
  direct_.reset();
  return s;
}

Status JournalEnv::SettleJournal(const std::string& name) {
  if (!idle_unsynced_) return Status::OK();
  if (std::find(journaled_.begin(), journaled_.end(), name) == journaled_.end()) {
    return Status::OK();
  }
  auto f = base_.Open(JoinPath(dir_, kJournalFileName), OpenMode::kReadWrite);
  if (!f.ok() && f.status().code() != Status::Code::kNotFound) return f.status();
  if (f.ok()) {
    VM_RETURN_IF_ERROR((*f)->Sync());
    ++syncs_;
  }
  idle_unsynced_ = false;
  return Status::OK();
}

Status JournalEnv::OpenJournal(const std::string& path, std::unique_ptr<File>* journal,
                               bool* created) {
  // Opened by name each time: the file may have been removed since the last commit.
  auto f = base_.Open(path, OpenMode::kReadWrite);
  *created = false;
  if (!f.ok() && f.status().code() == Status::Code::kNotFound) {
    f = base_.Create(path, OpenMode::kCreateNew, JournalPermissions(base_, dir_));
    *created = true;
  }
  if (!f.ok()) return f.status();
  // Another program's playback check holds the lock for a moment at most.
  Status locked;
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    locked = (*f)->LockExclusive();
    if (locked.code() != Status::Code::kConflict) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!locked.ok()) return locked;
  *journal = std::move(*f);
  return Status::OK();
}

}  // namespace vm::engine

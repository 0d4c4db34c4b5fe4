// The rollback journal: the write overlay of a transaction, the journal file
// written at commit, and its playback after a stop.
#include "engine/journal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string_view>
#include <thread>

#include "engine/crc32.h"

namespace vm::engine {
namespace {

constexpr char kMagic[8] = {'V', 'M', 'J', 'N', 'L', '\r', '\n', '\x1A'};
constexpr char kEndMagic[8] = {'V', 'M', 'J', 'N', 'L', 'E', 'N', 'D'};
// Version 1 journals (written under a temporary name, renamed, removed after
// each commit), version 2 ones (no after state) and version 3 ones (no
// manifest) are still read; version 4 binds the journal to its files.
constexpr uint32_t kVersion = 4;
constexpr uint32_t kVersionAfter = 3;
constexpr uint32_t kVersionNoAfter = 2;
// Per file flag: the commit does not sync the file, so nothing is known of
// its bytes after a power cut and it is not compared.
constexpr uint32_t kNotSynced = 1;
// Per file flag: the journal of a direct change (JournalEnv::BeginDirect),
// whose writes reach the file after it: never taken for a finished commit,
// and its size after is the most the change makes the file.
constexpr uint32_t kDirect = 2;
constexpr size_t kHeaderSize = 32;
constexpr size_t kTrailerSize = 12;
constexpr size_t kMagicSize = sizeof kMagic;
// A journal larger than this is not one of ours (postings change kilobytes).
constexpr uint64_t kMaxJournalBytes = uint64_t{1} << 31;
// A journal file longer than the journal by this much is cut back to it.
constexpr uint64_t kSlackBytes = uint64_t{1} << 20;
// Rule T2: a journal may hold at most the bytes of the folder's own files
// (each counted this much larger, for a commit that cut one short) and
// their per-region overhead.
constexpr uint64_t kPerFileSlack = uint64_t{64} << 10;
constexpr uint64_t kBoundBase = uint64_t{64} << 10;
constexpr uint64_t kBoundFactor = 17;
// Rule T1: the longest name a journal may give.
constexpr size_t kMaxNameLength = 64;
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
  // A commit's region of a file it syncs: the length of its bytes before,
  // which are read from the image's `source` as the journal is written (and
  // `before` is empty), so that a large commit holds none of them in memory.
  // A region of a file the commit leaves unsynced is streamed too, into the
  // image's `aside` file instead of the journal.
  uint64_t streamed = 0;
  uint64_t journal_at = 0;  // streamed: where its bytes before are in the journal (or aside)
};

// What the journal holds for one file.
struct Image {
  std::string name;
  uint64_t old_size = 0;
  std::vector<Region> regions;
  // Version 3 and 4 (has_after): the size after the commit, the checksum of
  // the bytes it adds past the old size, and the flags.
  bool has_after = false;
  uint64_t new_size = 0;
  uint32_t tail_crc = 0;
  uint32_t flags = 0;
  // Version 4 (bound): the file's modification time before the commit and
  // which file it is (0: not known).
  bool bound = false;
  int64_t before_mtime = 0;
  uint64_t file_id = 0;
  File* source = nullptr;  // a commit's: where streamed regions are read from
  File* aside = nullptr;   // a commit's: where its streamed bytes before are, if not the journal
  // A journal read back from its file: its regions stay there (from
  // regions_at, region_count of them); outside: one reaches past old_size.
  uint64_t regions_at = 0;
  uint64_t region_count = 0;
  bool outside = false;
};

// The body's checksum starts from the salt, so that the body and trailer of
// an earlier journal left in the file never pass for those of this one.
uint32_t Seed(uint32_t salt) {
  char seed[4];
  for (int i = 0; i < 4; ++i) seed[i] = static_cast<char>((salt >> (8 * i)) & 0xFF);
  return Crc(seed, 4);
}
uint32_t BodyCrc(uint32_t salt, const char* p, size_t n) {
  return Crc32(Seed(salt), reinterpret_cast<const uint8_t*>(p), n);
}

// The manifest's own checksum. The body's checksum leaves out these 4 bytes:
// a checksum run on over a checksum of the same bytes comes out the same for
// any bytes.
uint32_t ManifestCrc(uint32_t salt, const char* p, size_t n) { return BodyCrc(~salt, p, n); }

// The regions of `im` the journal on the disk holds: none of a file the
// commit leaves unsynced, which is rebuilt after a stop (its pre-images are
// kept aside in a scratch file only, to undo a failed commit at once).
const std::vector<Region>& JournaledRegions(const Image& im) {
  static const std::vector<Region> kNone;
  return (im.flags & kNotSynced) != 0 ? kNone : im.regions;
}

// Writes a journal's body and trailer into its file after the header, in
// pieces of about kChunk bytes, keeping the body's checksum as it goes.
class JournalWriter {
 public:
  static constexpr size_t kChunk = size_t{4} << 20;
  JournalWriter(File& f, uint32_t salt) : f_(f), salt_(salt) {}

  // The manifest of `images`, and its checksum; *body_size: the body's whole length.
  void AddManifest(const std::vector<Image>& images, uint64_t* body_size) {
    *body_size = 0;
    for (const Image& im : images) {
      Put16(buf_, static_cast<uint16_t>(im.name.size()));
      buf_ += im.name;
      Put64(buf_, im.old_size);
      Put64(buf_, im.new_size);
      Put32(buf_, im.tail_crc);
      Put32(buf_, im.flags);
      Put64(buf_, static_cast<uint64_t>(im.before_mtime));
      Put64(buf_, im.file_id);
      Put32(buf_, static_cast<uint32_t>(JournaledRegions(im).size()));
      for (const Region& r : JournaledRegions(im)) {
        *body_size += 8 + 4 + 4 + r.before.size() + r.streamed;
      }
    }
    body_crc_ = BodyCrc(salt_, buf_.data(), buf_.size());
    Put32(buf_, ManifestCrc(salt_, buf_.data(), buf_.size()));
    *body_size += buf_.size();
    buf_.reserve(kChunk + 64);
    unsummed_ = buf_.size();
  }

  // One region: its offset, length and checksum, then its bytes before,
  // streamed ones read from the image's source a piece at a time.
  Status AddRegion(const Image& im, Region& r) {
    Put64(buf_, r.offset);
    Put32(buf_, static_cast<uint32_t>(r.before.size() + r.streamed));
    Put32(buf_, r.after_crc);
    r.journal_at = at_ + buf_.size();
    // Read into the buffer piece by piece, each piece written once it is full.
    for (uint64_t done = 0; done < r.streamed;) {
      if (buf_.size() >= kChunk) VM_RETURN_IF_ERROR(Flush());
      const size_t k =
          static_cast<size_t>(std::min<uint64_t>(r.streamed - done, kChunk + 64 - buf_.size()));
      const size_t old = buf_.size();
      buf_.resize(old + k);
      size_t got = 0;
      VM_RETURN_IF_ERROR(im.source->ReadAt(r.offset + done, k, buf_.data() + old, &got));
      if (got != k) return Status::IOError("cannot read " + im.name + ": it was cut short", EIO);
      done += k;
    }
    if (buf_.size() + r.before.size() > kChunk) VM_RETURN_IF_ERROR(Flush());
    if (r.before.size() >= kChunk) {
      body_crc_ =
          Crc32(body_crc_, reinterpret_cast<const uint8_t*>(r.before.data()), r.before.size());
      return Write(r.before.data(), r.before.size());
    }
    buf_ += r.before;
    return Status::OK();
  }

  // The body's checksum and the end mark; *size: where the journal ends.
  Status Finish(uint64_t* size) {
    Sum();
    Put32(buf_, body_crc_);
    buf_.append(kEndMagic, sizeof kEndMagic);
    VM_RETURN_IF_ERROR(Write(buf_.data(), buf_.size()));
    *size = at_;
    return Status::OK();
  }

 private:
  // Takes buf_'s bytes not yet summed into the body's checksum.
  void Sum() {
    body_crc_ = Crc32(body_crc_, reinterpret_cast<const uint8_t*>(buf_.data()) + unsummed_,
                      buf_.size() - unsummed_);
  }
  Status Write(const char* p, size_t n) {
    Status w = f_.WriteAt(at_, p, n);
    at_ += n;
    return w;
  }
  Status Flush() {
    Sum();
    Status w = Write(buf_.data(), buf_.size());
    buf_.clear();
    unsummed_ = 0;
    return w;
  }

  File& f_;
  const uint32_t salt_;
  std::string buf_;
  size_t unsummed_ = 0;  // buf_'s bytes from here on are body not yet in body_crc_
  uint32_t body_crc_ = 0;
  uint64_t at_ = kHeaderSize;
};

// Writes the journal of `images` into `f`: the body (manifest, then the
// regions, in pieces of about JournalWriter::kChunk bytes, so that the
// pre-images of a large commit are not copied into one buffer first) and the
// trailer, and only then the header, its magic last: until that last write
// the header is still the idle one, so a stop while writing leaves an idle
// journal. *size is the journal's length. Streamed regions are read from
// their image's source and note where they went (journal_at).
Status WriteJournal(File& f, std::vector<Image>& images, uint32_t salt, uint64_t* size) {
  JournalWriter w(f, salt);
  uint64_t body_size = 0;
  w.AddManifest(images, &body_size);
  for (Image& im : images) {
    if (im.flags & kNotSynced) continue;  // none of its regions is journaled
    for (Region& r : im.regions) VM_RETURN_IF_ERROR(w.AddRegion(im, r));
  }
  VM_RETURN_IF_ERROR(w.Finish(size));
  std::string head(kMagic, sizeof kMagic);
  Put32(head, kVersion);
  Put32(head, static_cast<uint32_t>(images.size()));
  Put64(head, body_size);
  Put32(head, salt);
  Put32(head, Crc(head.data(), head.size()));
  VM_RETURN_IF_ERROR(f.WriteAt(kMagicSize, head.data() + kMagicSize, kHeaderSize - kMagicSize));
  return f.WriteAt(0, head.data(), kMagicSize);
}

// An idle journal file: its magic zeroed by the last commit (or playback),
// or only begun by a write of it that a stop cut short.
bool IsIdle(const std::string& head) {
  if (head.size() < kMagicSize) return head.find_first_not_of('\0') == std::string::npos;
  size_t k = 0;
  while (k < kMagicSize && head[k] == kMagic[k]) ++k;
  if (k == kMagicSize) return false;
  for (size_t i = k; i < kMagicSize; ++i) {
    if (head[i] != '\0') return false;
  }
  return true;
}

// The salt of the journal last written into a file whose first bytes are
// `head` (0 when there is none).
uint32_t SaltOf(const std::string& head) {
  if (head.size() < kHeaderSize) return 0;
  return static_cast<uint32_t>(Get(head.data() + 24, 4));
}

// What a journal's bytes say.
enum class Decoded {
  kComplete,    // every checksum and the end mark agree
  kTorn,        // version 4 whose header and manifest hold but not the rest
                // (the writing was cut short): its regions are not known
  kUnreadable,  // not a journal of ours, or damaged beyond telling
};

struct Header {
  uint32_t version = 0;
  uint64_t count = 0;
  uint64_t body_len = 0;
  uint32_t salt = 0;
};

// The header of a journal that is not idle; false when it is not one of ours.
bool DecodeHeader(const std::string& j, Header* h) {
  if (j.size() < kHeaderSize || std::memcmp(j.data(), kMagic, kMagicSize) != 0) return false;
  h->version = static_cast<uint32_t>(Get(j.data() + 8, 4));
  h->count = Get(j.data() + 12, 4);
  h->body_len = Get(j.data() + 16, 8);
  if (h->version == 1) return Get(j.data() + 24, 4) == Crc(j.data(), 24);
  if (h->version < kVersionNoAfter || h->version > kVersion) return false;
  h->salt = static_cast<uint32_t>(Get(j.data() + 24, 4));
  return Get(j.data() + 28, 4) == Crc(j.data(), 28);
}

// Reads a journal's file in order from `at` up to `end`, a block at a time,
// so that reading a journal of any size holds only a block of it. Every byte
// passed over goes into the checksums given to Sum.
class JournalStream {
 public:
  static constexpr size_t kBlock = size_t{1} << 20;
  JournalStream(File& f, uint64_t at, uint64_t end) : f_(f), at_(at), end_(end) {}

  uint64_t at() const { return at_; }  // where the next byte is in the file
  uint64_t left() const { return end_ - at_; }
  // Moves the end. REQUIRES: end >= at().
  void Limit(uint64_t end) { end_ = end; }
  // Not OK when a read failed or the file was shorter than its end.
  const Status& status() const { return status_; }
  void Sum(uint32_t* a, uint32_t* b = nullptr) {
    sums_[0] = a;
    sums_[1] = b;
  }

  // The next n bytes in one piece at *p (n is at most a file's entry with
  // its name, well under a block); false, not moving, when fewer are left
  // (or they could not be read: status()).
  bool Take(size_t n, const char** p) {
    if (n > left() || !Fill(n)) return false;
    *p = buf_.data() + pos_;
    Pass(n);
    return true;
  }
  // Passes over the next n bytes (REQUIRES: n <= left()), giving each piece
  // to `use` when there is one. Bytes no one uses or sums are not read.
  Status Over(uint64_t n, const std::function<Status(const char*, size_t)>& use = nullptr) {
    while (n > 0) {
      if (pos_ == buf_.size()) {
        if (!use && sums_[0] == nullptr && sums_[1] == nullptr) {
          buf_.clear();
          pos_ = 0;
          at_ += n;
          return Status::OK();
        }
        if (!Fill(1)) return status_;
      }
      const size_t k = static_cast<size_t>(std::min<uint64_t>(n, buf_.size() - pos_));
      const char* p = buf_.data() + pos_;
      Pass(k);
      if (use) VM_RETURN_IF_ERROR(use(p, k));
      n -= k;
    }
    return Status::OK();
  }

 private:
  // At least n bytes from pos_ in the buffer (n <= left()).
  bool Fill(size_t n) {
    if (buf_.size() - pos_ >= n) return true;
    buf_.erase(0, pos_);
    pos_ = 0;
    const uint64_t from = at_ + buf_.size();
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(std::max(kBlock, n) - buf_.size(), end_ - from));
    const size_t old = buf_.size();
    buf_.resize(old + want);
    size_t got = 0;
    status_ = f_.ReadAt(from, want, buf_.data() + old, &got);
    buf_.resize(old + got);
    if (status_.ok() && got < want) status_ = Status::IOError("the journal was cut short", EIO);
    return status_.ok();
  }
  void Pass(size_t n) {
    for (uint32_t* s : sums_) {
      if (s != nullptr) *s = Crc32(*s, reinterpret_cast<const uint8_t*>(buf_.data()) + pos_, n);
    }
    pos_ += n;
    at_ += n;
  }

  File& f_;
  uint64_t at_, end_;
  std::string buf_;
  size_t pos_ = 0;  // buf_[pos_] is the byte at at_
  uint32_t* sums_[2] = {nullptr, nullptr};
  Status status_;
};

// One region's fixed part, and where its bytes before are in the journal.
struct RegionRef {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint32_t after_crc = 0;
  uint64_t journal_at = 0;
};

bool TakeRegion(JournalStream& in, bool has_after, RegionRef* r) {
  const size_t fixed = has_after ? 16 : 12;
  const char* p = nullptr;
  if (!in.Take(fixed, &p)) return false;
  r->offset = Get(p, 8);
  r->length = Get(p + 8, 4);
  r->after_crc = has_after ? static_cast<uint32_t>(Get(p + 12, 4)) : 0;
  r->journal_at = in.at();
  return true;
}

// A name as a journal gives it: no more of it is kept than shows that it is
// too long to be one of ours (rule T1 refuses it).
std::string TakeName(const char* p, size_t len) {
  return std::string(p, std::min(len, kMaxNameLength + 1));
}

// Version 4: the manifest, checked on its own, into *images, each with its
// region count (the regions are read once the body is known whole).
// *body_crc: the body's checksum over the manifest.
bool VerifyManifest(JournalStream& in, const Header& h, std::vector<Image>* images,
                    uint32_t* body_crc) {
  uint32_t manifest_crc = Seed(~h.salt);
  *body_crc = Seed(h.salt);
  in.Sum(body_crc, &manifest_crc);
  const char* p = nullptr;
  for (uint64_t i = 0; i < h.count; ++i) {
    Image im;
    if (!in.Take(2, &p)) return false;
    const size_t len = Get(p, 2);
    if (!in.Take(len + 44, &p)) return false;
    im.name = TakeName(p, len);
    p += len;
    im.has_after = im.bound = true;
    im.old_size = Get(p, 8);
    im.new_size = Get(p + 8, 8);
    im.tail_crc = static_cast<uint32_t>(Get(p + 16, 4));
    im.flags = static_cast<uint32_t>(Get(p + 20, 4));
    im.before_mtime = static_cast<int64_t>(Get(p + 24, 8));
    im.file_id = Get(p + 32, 8);
    im.region_count = Get(p + 40, 4);
    images->push_back(std::move(im));
  }
  in.Sum(nullptr);
  return in.Take(4, &p) && Get(p, 4) == manifest_crc;
}

// The regions of `im` where `in` is: false unless there are as many as it
// says, each in order, apart and never empty (a journal of ours holds
// nothing else). One reaching past the file's old size marks im.outside.
bool VerifyRegions(JournalStream& in, Image& im) {
  im.regions_at = in.at();
  uint64_t last_offset = 0, last_length = 0;
  for (uint64_t k = 0; k < im.region_count; ++k) {
    RegionRef r;
    if (!TakeRegion(in, im.has_after, &r)) return false;
    if (r.length == 0 || (k > 0 && r.offset <= last_offset + last_length)) return false;
    if (r.length > in.left() || !in.Over(r.length).ok()) return false;
    if (r.offset > im.old_size || r.length > im.old_size - r.offset) im.outside = true;
    last_offset = r.offset;
    last_length = r.length;
  }
  return true;
}

// Versions 1 to 3: each file's entry, then its regions.
bool VerifyEntries(JournalStream& in, const Header& h, std::vector<Image>* images) {
  const char* p = nullptr;
  for (uint64_t i = 0; i < h.count; ++i) {
    Image im;
    if (!in.Take(2, &p)) return false;
    const size_t len = Get(p, 2);
    if (!in.Take(len, &p)) return false;
    im.name = TakeName(p, len);
    if (!in.Take(8, &p)) return false;
    im.old_size = Get(p, 8);
    if (h.version == kVersionAfter) {
      if (!in.Take(16, &p)) return false;
      im.has_after = true;
      im.new_size = Get(p, 8);
      im.tail_crc = static_cast<uint32_t>(Get(p + 8, 4));
      im.flags = static_cast<uint32_t>(Get(p + 12, 4));
    }
    if (!in.Take(4, &p)) return false;
    im.region_count = Get(p, 4);
    if (!VerifyRegions(in, im)) return false;
    images->push_back(std::move(im));
  }
  return true;
}

// Reads what the first `length` bytes of `journal` hold, whose header is
// *h, in one pass a block at a time: each file's entry into *images (its
// regions stay in the journal: where they start, and how many), every
// checksum and the order of the regions checked. Bytes after a journal's end
// mark (versions 2 to 4) are left from longer earlier ones.
Status Verify(File& journal, uint64_t length, const Header& h, std::vector<Image>* images,
              Decoded* verdict) {
  images->clear();
  *verdict = Decoded::kUnreadable;
  const uint32_t v = h.version;
  const uint64_t avail = length - kHeaderSize;
  JournalStream in(journal, kHeaderSize, length);
  uint32_t body_crc = v == 1 ? 0 : Seed(h.salt);
  uint64_t manifest_len = 0;
  if (v == kVersion) {
    if (!VerifyManifest(in, h, images, &body_crc)) {
      images->clear();
      return in.status();
    }
    manifest_len = in.at() - kHeaderSize - 4;
  }
  // A version 4 journal whose header and manifest hold but not the rest was
  // cut short while it was written.
  const Decoded torn = v == kVersion ? Decoded::kTorn : Decoded::kUnreadable;
  if (h.body_len > avail || avail - h.body_len < kTrailerSize ||
      (v == 1 && h.body_len != avail - kTrailerSize)) {
    *verdict = torn;
    return Status::OK();
  }
  if (v == kVersion && manifest_len + 4 > h.body_len) {  // a manifest longer than its body
    images->clear();
    return Status::OK();
  }
  const uint64_t body_end = kHeaderSize + h.body_len;
  in.Limit(body_end);
  in.Sum(&body_crc);
  bool whole = true;
  if (v == kVersion) {
    for (Image& im : *images) whole = whole && VerifyRegions(in, im);
  } else {
    whole = VerifyEntries(in, h, images);
  }
  VM_RETURN_IF_ERROR(in.status());
  // Versions before 4 are unreadable either way; version 4 is torn unless its
  // body's checksum holds.
  if (!whole && v != kVersion) return Status::OK();
  whole = whole && in.left() == 0;
  VM_RETURN_IF_ERROR(in.Over(in.left()));
  in.Sum(nullptr);
  in.Limit(body_end + kTrailerSize);
  const char* t = nullptr;
  if (!in.Take(kTrailerSize, &t)) return in.status();
  if (Get(t, 4) != body_crc || std::memcmp(t + 4, kEndMagic, sizeof kEndMagic) != 0) {
    for (Image& im : *images) im.outside = false;  // its regions are not known
    *verdict = torn;
  } else {
    *verdict = whole ? Decoded::kComplete : Decoded::kUnreadable;
  }
  return Status::OK();
}

// Walks the regions of `im` in a journal Verify passed, ending at `end`:
// `visit` is given each and the stream at its bytes before, over which it
// may pass (those it leaves are skipped, unread).
Status ForEachRegion(File& journal, uint64_t end, const Image& im,
                     const std::function<Status(JournalStream&, const RegionRef&)>& visit) {
  JournalStream in(journal, im.regions_at, end);
  for (uint64_t k = 0; k < im.region_count; ++k) {
    RegionRef r;
    if (!TakeRegion(in, im.has_after, &r) || r.length > in.left()) {
      return in.status().ok() ? Status::IOError("the journal changed while it was read", EIO)
                              : in.status();
    }
    VM_RETURN_IF_ERROR(visit(in, r));
    const uint64_t bytes_end = r.journal_at + r.length;
    if (in.at() < bytes_end) VM_RETURN_IF_ERROR(in.Over(bytes_end - in.at()));
  }
  return Status::OK();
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

// Small reads of a file may come through its mapping, whose pages then count
// as this process's memory (and a read brings in the pages around it too):
// given back after every few MB so read, so that comparing a large
// journal's many regions stays bounded.
void KeepReadsBounded(File& f, uint64_t n, uint64_t* read_since) {
  constexpr uint64_t kReleaseEvery = uint64_t{4} << 20;
  constexpr uint64_t kAround = uint64_t{64} << 10;
  *read_since += n + kAround;
  if (*read_since < kReleaseEvery) return;
  f.ReleaseMemory();
  *read_since = 0;
}

// Whether the commit of a complete journal (version 3 or 4, its body ending
// at `end`) had finished: every file it syncs has its size after and, in
// every region and past its old size, the bytes the commit wrote (checked by
// their checksums). Such a commit had synced its files before it made the
// journal idle, so nothing is undone; a commit stopped earlier leaves some
// region or size as before or torn.
Status Finished(File& journal, uint64_t end, const std::vector<Image>& images,
                const std::vector<File*>& files, bool* done) {
  *done = false;
  bool compared = false;
  for (size_t i = 0; i < images.size(); ++i) {
    const Image& im = images[i];
    if (!im.has_after) return Status::OK();
    if (im.flags & kNotSynced) continue;
    if (im.flags & kDirect) return Status::OK();
    if (files[i] == nullptr) return Status::OK();
    auto size = files[i]->Size();
    if (!size.ok()) return size.status();
    if (*size != im.new_size) return Status::OK();
    bool same = true;
    uint64_t read_since = 0;
    Status walked = ForEachRegion(journal, end, im, [&](JournalStream&, const RegionRef& r) {
      if (!same || r.offset >= im.new_size) return Status::OK();
      const uint64_t n = std::min<uint64_t>(r.length, im.new_size - r.offset);
      uint32_t crc = 0;
      Status read = CrcOfFile(*files[i], r.offset, n, &crc);
      same = crc == r.after_crc;
      KeepReadsBounded(*files[i], n, &read_since);
      return read;
    });
    VM_RETURN_IF_ERROR(walked);
    if (!same) return Status::OK();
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

// The last step of playing a file back: cut to its size before, and synced.
Status CutBackAndSync(File& f, uint64_t old_size) {
  auto size = f.Size();
  if (!size.ok()) return size.status();
  if (*size != old_size) VM_RETURN_IF_ERROR(f.Truncate(old_size));
  return f.Sync();
}

// Writes the bytes before back and cuts each file to its size before (the
// first `count` files only: those a failed commit reached).
Status PlayBack(const std::vector<Image>& images, const std::vector<File*>& files,
                size_t count = SIZE_MAX, File* journal = nullptr) {
  std::string piece;
  for (size_t i = 0; i < images.size() && i < count; ++i) {
    File* f = files[i];
    if (f == nullptr) continue;
    File* from = images[i].aside != nullptr ? images[i].aside : journal;
    for (const Region& r : images[i].regions) {
      VM_RETURN_IF_ERROR(f->WriteAt(r.offset, r.before.data(), r.before.size()));
      // A commit's streamed region: copied from the journal it wrote, a piece at a time.
      for (uint64_t done = 0; done < r.streamed;) {
        if (from == nullptr) return Status::InvalidArgument("no journal to play back from");
        piece.resize(static_cast<size_t>(std::min<uint64_t>(r.streamed - done, 1 << 20)));
        size_t got = 0;
        VM_RETURN_IF_ERROR(from->ReadAt(r.journal_at + done, piece.size(), piece.data(), &got));
        if (got != piece.size()) return Status::IOError("the journal was cut short", EIO);
        VM_RETURN_IF_ERROR(f->WriteAt(r.offset + done, piece.data(), piece.size()));
        done += piece.size();
      }
    }
    VM_RETURN_IF_ERROR(CutBackAndSync(*f, images[i].old_size));
  }
  return Status::OK();
}

// Plays back a journal Verify passed (its body ending at `end`), its bytes
// before copied from its file a block at a time, whatever its size.
Status PlayBackFrom(File& journal, uint64_t end, const std::vector<Image>& images,
                    const std::vector<File*>& files) {
  for (size_t i = 0; i < images.size(); ++i) {
    File* f = files[i];
    if (f == nullptr) continue;
    VM_RETURN_IF_ERROR(
        ForEachRegion(journal, end, images[i], [&](JournalStream& in, const RegionRef& r) {
          uint64_t at = r.offset;
          return in.Over(r.length, [&](const char* p, size_t k) {
            Status w = f->WriteAt(at, p, k);
            at += k;
            return w;
          });
        }));
    VM_RETURN_IF_ERROR(CutBackAndSync(*f, images[i].old_size));
  }
  return Status::OK();
}

}  // namespace

// ---------------------------------------------------------------- trust rules

bool IsJournaledFileName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  if (name.size() < 5 || name[name.size() - 4] != '.') return false;
  std::string ext(name.substr(name.size() - 3));
  for (char& c : ext) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return ext == "DBF" || ext == "DBT" || ext == "NTX";
}

namespace {

// A journal refused by a trust rule: why, in words for the operator.
struct Refusal {
  std::string why;
  bool refused() const { return !why.empty(); }
};

// Rule T2: the most a journal of the folder's own files could hold.
// *files is how many of them there are: a journal covers no more.
Result<uint64_t> JournalBound(Env& env, const std::string& folder, uint64_t* files) {
  auto names = env.ListDir(folder);
  if (!names.ok()) return names.status();
  uint64_t bytes = 0;
  *files = 0;
  for (const std::string& n : *names) {
    if (!IsJournaledFileName(n)) continue;
    ++*files;
    auto st = env.Stamp(JoinPath(folder, n));
    if (st.ok()) bytes += st->size + kPerFileSlack;
  }
  return kBoundBase + kBoundFactor * bytes;
}

// Rules T1 and T2 on what a decoded journal names.
Refusal CheckNames(const std::vector<Image>& images, uint64_t bound) {
  std::vector<std::string> seen;
  for (const Image& im : images) {
    if (!IsJournaledFileName(im.name)) {
      std::string shown;
      for (char c : im.name.substr(0, kMaxNameLength)) {
        shown +=
            static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E ? '?' : c;
      }
      return {"names a file that is not one of this folder's tables: \"" + shown + "\""};
    }
    std::string upper = im.name;
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    if (std::find(seen.begin(), seen.end(), upper) != seen.end()) {
      return {"names " + im.name + " twice"};
    }
    seen.push_back(upper);
    // A direct change grows its files after its journal: its size after is
    // bounded by what it declared, not by the folder as it is now.
    if (im.old_size > bound || (im.new_size > bound && !(im.flags & kDirect))) {
      return {"gives " + im.name + " a size its folder could not hold"};
    }
    if (im.outside) return {"holds bytes outside " + im.name};
  }
  return {};
}

// Whether the file holds every pre-image of `im` (in the journal, whose
// body ends at `end`) and its old size already.
Status HoldsBefore(File& journal, uint64_t end, const Image& im, File& f, bool* holds) {
  *holds = false;
  auto size = f.Size();
  if (!size.ok()) return size.status();
  if (*size != im.old_size) return Status::OK();
  bool same = true;
  std::string bytes;
  uint64_t read_since = 0;
  VM_RETURN_IF_ERROR(ForEachRegion(journal, end, im, [&](JournalStream& in, const RegionRef& r) {
    uint64_t at = r.offset;
    return in.Over(r.length, [&](const char* p, size_t k) {
      bytes.resize(k);
      size_t got = 0;
      Status read = same ? f.ReadAt(at, k, bytes.data(), &got) : Status::OK();
      same = same && got == k && std::memcmp(bytes.data(), p, k) == 0;
      at += k;
      KeepReadsBounded(f, k, &read_since);
      return read;
    });
  }));
  *holds = same;
  return Status::OK();
}

// Rule T3: opens every file the journal covers (into *files, nullptr for an
// index file that is gone: it is rebuilt anyway); a refusal when one is
// missing or not a regular file.
Status OpenCovered(Env& env, const std::string& folder, const std::vector<Image>& images,
                   std::vector<std::unique_ptr<File>>* files, Refusal* refusal) {
  files->clear();
  for (const Image& im : images) {
    auto f = env.OpenRegular(JoinPath(folder, im.name), OpenMode::kReadWrite);
    if (!f.ok() && f.status().code() == Status::Code::kNotFound && (im.flags & kNotSynced)) {
      files->push_back(nullptr);
      continue;
    }
    if (!f.ok() && f.status().code() == Status::Code::kNotFound) {
      *refusal = {"names " + im.name + ", which is not in the folder"};
      return Status::OK();
    }
    if (!f.ok() && f.status().code() == Status::Code::kInvalidArgument) {
      *refusal = {"names " + im.name + ", which is not a regular file"};
      return Status::OK();
    }
    if (!f.ok()) return f.status();
    files->push_back(std::move(*f));
  }
  return Status::OK();
}

// What CheckBinding is given for the time of a torn journal: only whether
// its files are untouched is asked.
constexpr int64_t kTornJournal = INT64_MIN;

// Rule T4: every file the journal covers is the very file it was written
// for, and changed, if at all, only after the journal was written (its
// status change time, which no copy or rename keeps). *untouched is set when
// no file the commit syncs changed at all since the journal was written.
// `jnl` is the journal (its body ending at `end`), for the bytes before of
// versions 1 to 3.
Status CheckBinding(Env& env, const std::string& folder, const std::vector<Image>& images,
                    File& jnl, uint64_t end, const FileStamp& journal,
                    const std::vector<std::unique_ptr<File>>& files, Refusal* refusal,
                    bool* untouched) {
  *untouched = true;
  for (size_t i = 0; i < images.size(); ++i) {
    const Image& im = images[i];
    if (files[i] == nullptr) continue;
    auto st = files[i]->Stamp();
    if (!st.ok()) st = env.Stamp(JoinPath(folder, im.name));
    if (!st.ok()) return st.status();
    if (im.bound && im.file_id != 0 && st->id != 0 && st->id != im.file_id) {
      *refusal = {"was written for another " + im.name + " (a copy, or another folder's)"};
      return Status::OK();
    }
    if (im.flags & kNotSynced) continue;
    bool same = false;
    if (im.bound) {
      same = st->size == im.old_size && st->mtime_ns == im.before_mtime;
    } else {
      VM_RETURN_IF_ERROR(HoldsBefore(jnl, end, im, *files[i], &same));
    }
    if (same) continue;
    *untouched = false;
    if (journal.ctime_ns == kTornJournal) continue;  // refused as damaged
    if (st->mtime_ns < journal.ctime_ns ||
        (im.has_after && st->size > std::max(im.old_size, im.new_size))) {
      *refusal = {"is older than the last change to " + im.name + " (a stale journal)"};
      return Status::OK();
    }
  }
  return Status::OK();
}

// Rule T5: a refused journal is kept under the first free name of
// VELDMARK.JNL.BAD, .BAD2 .. .BAD9; its path then, or "" when all are taken
// or it cannot be renamed (it is then left where it is).
// Names already taken are looked up in the folder's listing, which shows a
// link (even one to nothing) as the name it is.
std::string SetAside(Env& env, const std::string& folder, const std::string& path) {
  auto names = env.ListDir(folder);
  if (!names.ok()) return std::string();
  for (int i = 1; i <= 9; ++i) {
    std::string name = std::string(kJournalFileName) + kRefusedSuffix;
    if (i > 1) name += std::to_string(i);
    if (std::find(names->begin(), names->end(), name) != names->end()) continue;
    const std::string bad = JoinPath(folder, name);
    if (!env.Rename(path, bad).ok()) return std::string();  // a folder only read, say
    (void)env.SyncDir(folder);  // the journal is aside either way; the name may follow late
    return bad;
  }
  return std::string();
}

Status Refuse(Env& env, const std::string& folder, const std::string& path, const Refusal& r) {
  const std::string bad = SetAside(env, folder, path);
  const std::string kept = bad.empty() ? path : bad;
  return Status::RefusedJournal(
             std::string(kJournalFileName) + " " + r.why + "; nothing was played back" +
             (bad.empty() ? ", and it is left in place" : ", and it is kept as " + NameOf(bad)))
      .WithPath(kept);
}

// A live journal found in a folder, as settling reads and judges it.
struct Found {
  std::unique_ptr<File> journal;  // locked
  FileStamp stamp;                // the journal's
  Header h;
  uint64_t bound = 0;   // rule T2's
  uint64_t length = 0;  // of its bytes, the most that are read (rule T2)
  Decoded decoded = Decoded::kUnreadable;
  std::vector<Image> images;
  std::vector<std::unique_ptr<File>> owned;  // the files it covers (rule T3)
  std::vector<File*> files;                  // the same, nullptr for one gone
  bool finished = false;                     // its commit had finished
  Refusal refusal;
};

// A journal still being written when a stop came: the files were not touched.
Status RemoveUnwritten(Env& env, const std::string& temp) {
  if (!env.Exists(temp)) return Status::OK();
  bool remove = false;
  {
    auto t = env.OpenRegular(temp, OpenMode::kReadWrite);
    remove =
        t.ok() ? (*t)->LockExclusive().ok() : t.status().code() == Status::Code::kInvalidArgument;
  }
  if (remove) VM_RETURN_IF_ERROR(env.Remove(temp));
  return Status::OK();
}

// Rule T6: only a regular file is read, never through a link, never
// waiting. The journal file stays between commits, idle; a commit makes it
// live only while it holds the lock, so an idle one needs neither lock nor
// work (and is only read: the folder may be one the tables are only read
// from). *head is empty when there is no journal.
Status PeekHead(Env& env, const std::string& path, std::string* head, Refusal* refusal) {
  auto r = env.OpenRegular(path, OpenMode::kReadOnly);
  if (!r.ok() && r.status().code() == Status::Code::kNotFound) return Status::OK();
  if (!r.ok() && r.status().code() == Status::Code::kInvalidArgument) {
    *refusal = {"is not a regular file"};
    return Status::OK();
  }
  if (!r.ok()) return r.status();
  head->assign(kHeaderSize, '\0');
  size_t got = 0;
  VM_RETURN_IF_ERROR((*r)->ReadAt(0, head->size(), head->data(), &got));
  head->resize(got);
  return Status::OK();
}

// Takes the journal's lock and reads its header again; *live is false when
// it is gone, another program is committing through it, or it went idle.
Status LockLive(Env& env, const std::string& path, Found* j, bool* live) {
  auto f = env.OpenRegular(path, OpenMode::kReadWrite);
  if (!f.ok()) return f.status().code() == Status::Code::kNotFound ? Status::OK() : f.status();
  Status locked = (*f)->LockExclusive();
  if (locked.code() == Status::Code::kConflict) return Status::OK();  // a live commit
  VM_RETURN_IF_ERROR(locked);
  auto stamp = (*f)->Stamp();
  if (!stamp.ok()) stamp = env.Stamp(path);
  if (!stamp.ok()) return stamp.status();
  j->stamp = *stamp;
  std::string head(kHeaderSize, '\0');
  size_t got = 0;
  VM_RETURN_IF_ERROR((*f)->ReadAt(0, head.size(), head.data(), &got));
  head.resize(got);
  j->journal = std::move(*f);
  if (IsIdle(head)) return Status::OK();  // its commit ended meanwhile
  *live = true;
  if (!DecodeHeader(head, &j->h)) j->refusal = {"is damaged or not a journal of this program"};
  return Status::OK();
}

// Rule T2: never more is read than the folder's files could need.
Status MeasureLive(Env& env, const std::string& folder, Found* j) {
  if (j->refusal.refused()) return Status::OK();
  uint64_t own_files = 0;
  auto bound = JournalBound(env, folder, &own_files);
  if (!bound.ok()) return bound.status();
  j->bound = *bound;
  const Header& h = j->h;
  const uint64_t want = std::min<uint64_t>(
      j->stamp.size, h.body_len > kMaxJournalBytes ? kMaxJournalBytes + 1
                                                   : kHeaderSize + h.body_len + kTrailerSize);
  if (want > std::min(*bound, kMaxJournalBytes) || h.count > own_files) {
    j->refusal = {"is larger than this folder's tables could need"};
    return Status::OK();
  }
  j->length = want;
  return Status::OK();
}

// Rules T1 to T4 on the journal's bytes: a refusal, or whether its commit
// had finished, with the files it covers open. The journal is read a block
// at a time, once to check it whole and then for each use of its regions.
Status Judge(Env& env, const std::string& folder, Found* j) {
  if (j->length >= kHeaderSize) {
    VM_RETURN_IF_ERROR(Verify(*j->journal, j->length, j->h, &j->images, &j->decoded));
  }
  const uint64_t end = kHeaderSize + j->h.body_len;
  if (j->decoded == Decoded::kUnreadable) {
    j->refusal = {"is damaged or not a journal of this program"};
  } else {
    j->refusal = CheckNames(j->images, j->bound);
  }
  if (!j->refusal.refused()) {
    VM_RETURN_IF_ERROR(OpenCovered(env, folder, j->images, &j->owned, &j->refusal));
  }
  for (auto& o : j->owned) j->files.push_back(o.get());
  // A finished commit is kept: nothing is written, so it needs no binding
  // (its idle header may have been lost after later writes to the journal).
  if (!j->refusal.refused() && j->decoded == Decoded::kComplete) {
    VM_RETURN_IF_ERROR(Finished(*j->journal, end, j->images, j->files, &j->finished));
  }
  bool untouched = false;
  if (!j->refusal.refused() && !j->finished) {
    FileStamp written = j->stamp;
    if (j->decoded == Decoded::kTorn) written.ctime_ns = kTornJournal;
    VM_RETURN_IF_ERROR(CheckBinding(env, folder, j->images, *j->journal, end, written, j->owned,
                                    &j->refusal, &untouched));
  }
  if (!j->refusal.refused() && j->decoded == Decoded::kTorn && !untouched) {
    j->refusal = {"is damaged, and the tables it covers were changed after it was written"};
  }
  return Status::OK();
}

// A journal that passed the rules: kept when its commit had finished, played
// back when complete; a torn one was cut short while it was written, and its
// files were not touched.
Status Settle(const Found& j, JournalOutcome* outcome) {
  if (j.finished) {
    // The bytes read may still be only in the system's cache (a stop
    // before the commit's syncs returned): on the disk before the journal
    // that could undo them goes.
    for (size_t i = 0; i < j.files.size(); ++i) {
      if (j.files[i] != nullptr && !(j.images[i].flags & kNotSynced)) {
        VM_RETURN_IF_ERROR(j.files[i]->Sync());
      }
    }
    *outcome = JournalOutcome::kKept;
  } else if (j.decoded == Decoded::kComplete) {
    VM_RETURN_IF_ERROR(PlayBackFrom(*j.journal, kHeaderSize + j.h.body_len, j.images, j.files));
    *outcome = JournalOutcome::kUndone;
  }
  return Status::OK();
}

}  // namespace

// ---------------------------------------------------------------- recovery

Status RecoverJournal(Env& env, const std::string& dir, bool* played_back) {
  JournalOutcome outcome = JournalOutcome::kNone;
  Status s = SettleJournalOf(env, dir, &outcome);
  if (played_back != nullptr) *played_back = outcome == JournalOutcome::kUndone;
  return s;
}

Status SettleJournalOf(Env& env, const std::string& dir, JournalOutcome* outcome) {
  *outcome = JournalOutcome::kNone;
  const std::string folder = CleanFolder(dir);
  const std::string path = JoinPath(folder, kJournalFileName);
  Found j;
  auto refuse = [&](const Refusal& r) {
    *outcome = JournalOutcome::kRefused;
    j.files.clear();
    j.owned.clear();
    j.journal.reset();
    return Refuse(env, folder, path, r);
  };
  VM_RETURN_IF_ERROR(RemoveUnwritten(env, path + kTempSuffix));
  std::string head;
  VM_RETURN_IF_ERROR(PeekHead(env, path, &head, &j.refusal));
  if (j.refusal.refused()) return refuse(j.refusal);
  if (IsIdle(head)) return Status::OK();
  bool live = false;
  VM_RETURN_IF_ERROR(LockLive(env, path, &j, &live));
  if (!live) return Status::OK();
  VM_RETURN_IF_ERROR(MeasureLive(env, folder, &j));
  if (!j.refusal.refused()) VM_RETURN_IF_ERROR(Judge(env, folder, &j));
  if (j.refusal.refused()) return refuse(j.refusal);
  VM_RETURN_IF_ERROR(Settle(j, outcome));
  j.files.clear();
  j.owned.clear();
  j.journal.reset();
  VM_RETURN_IF_ERROR(env.Remove(path));
  VM_RETURN_IF_ERROR(env.SyncDir(folder));
  return Status::OK();
}

// ---------------------------------------------------------------- overlay

class JournalFile;

namespace {

// A transaction's writes are held in blocks of kHeldBlock bytes, each at a
// multiple of it, with a bit per byte that says whether it was written: a
// write costs its own bytes and a lookup, in any order of writes.
constexpr size_t kHeldBlock = 4096;

// Sets (or clears) the bits [from, to) of `words`.
void SetBits(uint64_t* words, size_t from, size_t to, bool on) {
  while (from < to) {
    const size_t bit = from % 64, n = std::min<size_t>(64 - bit, to - from);
    const uint64_t mask = (n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1) << bit;
    words[from / 64] = on ? words[from / 64] | mask : words[from / 64] & ~mask;
    from += n;
  }
}

// The first bit at or after `from` that is `on`, below `to` (else `to`).
size_t NextBit(const uint64_t* words, size_t from, size_t to, bool on) {
  while (from < to) {
    const size_t w = from / 64;
    const uint64_t word = (on ? words[w] : ~words[w]) & (~uint64_t{0} << (from % 64));
    if (word != 0) return std::min(to, w * 64 + static_cast<size_t>(__builtin_ctzll(word)));
    from = (w + 1) * 64;
  }
  return to;
}

}  // namespace

struct JournalEnv::Block {
  char bytes[kHeldBlock];
  uint64_t written[kHeldBlock / 64];
  // Calls fn(p, q) for each run [p, q) of written bytes within [from, to).
  template <class Fn>
  void ForEachRun(size_t from, size_t to, Fn fn) const {
    for (size_t p = NextBit(written, from, to, true); p < to;) {
      const size_t q = NextBit(written, p, to, false);
      fn(p, q);
      p = NextBit(written, q, to, true);
    }
  }
};

// A held block: in memory, or in its slot of the scratch file (or both, the
// slot stale while `dirty`).
struct JournalEnv::Held {
  std::unique_ptr<Block> mem;
  int64_t slot = -1;
  bool dirty = false;
  bool whole = false;  // every byte of it written
};

struct JournalEnv::Node {
  std::string path, name;
  std::vector<JournalFile*> open;   // live handles of this file
  bool touched = false;             // written in the current transaction
  uint64_t base_size = 0;           // the file's size when first written
  uint64_t low = 0;                 // bytes at and above this read as zero unless written
  uint64_t size = 0;                // the size the transaction gives the file
  std::map<uint64_t, Held> blocks;  // held bytes, by block number
  // The file's stamp when first written; the commit refuses a file whose
  // stamp moved since (another program wrote it meanwhile).
  FileStamp base_stamp;
  bool stamped = false;
  // Written since its last sync (outside a transaction, or by a commit that
  // left it unsynced): a sync with nothing unsynced is skipped.
  bool unsynced = false;
  int in_place = -1;  // written in place: its entry in in_place_->files
};

// The files a transaction writes in place, each with the blocks it changed
// below its size before, whose bytes before are in `aside` (the i-th block
// kept at i * kHeldBlock), the last ones still in `pending` (from slot
// pending_at on), written to `aside` a megabyte at a time.
struct JournalEnv::InPlace {
  struct Kept {
    uint32_t block;
    uint32_t slot;
  };
  struct FileUndo {
    std::string path;
    uint64_t size = 0;  // before the transaction
    std::vector<Kept> kept;
    std::vector<bool> is_kept;  // by block
  };
  std::vector<FileUndo> files;
  std::unique_ptr<File> aside;
  uint32_t slots = 0;
  std::string pending;
  uint32_t pending_at = 0;
};

class JournalFile : public File {
 public:
  // `created`: a file made by this open, whose writes only this handle makes
  // (another file outside the journal is synced at every Sync).
  JournalFile(JournalEnv* env, JournalEnv::Node* node, std::unique_ptr<File> base, bool writable,
              bool created)
      : env_(env),
        node_(node),
        base_(std::move(base)),
        writable_(writable),
        created_(created),
        unsynced_(!created) {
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
    JournalEnv::Node& nd = *node_;
    if (offset >= nd.size) {
      *got = 0;
      return Status::OK();
    }
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n, nd.size - offset));
    VM_RETURN_IF_ERROR(env_->ReadHeld(nd, *base_, offset, k, buf));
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
      NoteUnsynced();
      return base_->WriteAt(offset, data, n);
    }
    if (!writable_) return ReadOnly();
    if (node_->in_place >= 0) {
      VM_RETURN_IF_ERROR(env_->KeepBefore(*node_, *base_, offset, n));
      return base_->WriteAt(offset, data, n);
    }
    VM_RETURN_IF_ERROR(Touch());
    JournalEnv::Node& nd = *node_;
    for (size_t done = 0; done < n;) {
      const uint64_t at = offset + done;
      const size_t in = static_cast<size_t>(at % kHeldBlock);
      const size_t m = std::min(n - done, kHeldBlock - in);
      if (m == kHeldBlock) {
        VM_RETURN_IF_ERROR(env_->HoldWhole(nd, at / kHeldBlock, data + done));
        done += m;
        continue;
      }
      JournalEnv::Block* b = nullptr;
      VM_RETURN_IF_ERROR(env_->HeldForWrite(nd, at / kHeldBlock, &b));
      std::memcpy(b->bytes + in, data + done, m);
      SetBits(b->written, in, in + m, true);
      done += m;
    }
    nd.size = std::max<uint64_t>(nd.size, offset + n);
    return env_->SpillIfOver();
  }

  Status Sync() override {
    VM_RETURN_IF_ERROR(Ready());
    if (Journaling()) return Status::OK();  // the commit syncs
    // Nothing written since the last sync (a commit's included): nothing to do.
    bool& unsynced = node_ != nullptr ? node_->unsynced : unsynced_;
    if (!unsynced) return Status::OK();
    VM_RETURN_IF_ERROR(base_->Sync());
    if (node_ != nullptr || created_) unsynced = false;
    return Status::OK();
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
    if (node_->in_place >= 0) VM_RETURN_IF_ERROR(env_->KeepBefore(*node_, *base_, offset, n));
    node_->unsynced = true;
    VM_RETURN_IF_ERROR(base_->WriteAt(offset, data, n));
    ++env_->syncs_;
    VM_RETURN_IF_ERROR(base_->Sync());
    node_->unsynced = false;
    if (env_->in_place_on_) env_->StartInPlace(*node_, *base_);
    return Status::OK();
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
      NoteUnsynced();
      return base_->Truncate(size);
    }
    if (!writable_) return ReadOnly();
    if (node_->in_place >= 0) {
      VM_RETURN_IF_ERROR(env_->KeepBefore(*node_, *base_, size, UINT64_MAX - size));
      return base_->Truncate(size);
    }
    VM_RETURN_IF_ERROR(Touch());
    JournalEnv::Node& nd = *node_;
    if (size < nd.size) {
      env_->DropHeld(nd, (size + kHeldBlock - 1) / kHeldBlock);
      if (size % kHeldBlock != 0 && nd.blocks.count(size / kHeldBlock) != 0) {
        JournalEnv::Block* b = nullptr;
        VM_RETURN_IF_ERROR(env_->HeldForWrite(nd, size / kHeldBlock, &b));
        SetBits(b->written, size % kHeldBlock, kHeldBlock, false);
        nd.blocks[size / kHeldBlock].whole = false;
      }
      nd.low = std::min(nd.low, size);
    }
    nd.size = size;
    return env_->SpillIfOver();
  }

  Status LockExclusive() override { return base_->LockExclusive(); }
  Status LockShared() override { return base_->LockShared(); }

 private:
  Status Ready() { return env_->broken_ ? env_->Repair() : Status::OK(); }
  bool Journaling() const { return env_->active_ && node_ != nullptr; }
  void NoteUnsynced() { (node_ != nullptr ? node_->unsynced : unsynced_) = true; }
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
    return Status::OK();
  }

  JournalEnv* env_;
  JournalEnv::Node* node_;  // nullptr: a file outside the journal
  std::unique_ptr<File> base_;
  bool writable_;
  const bool created_;
  bool unsynced_;  // a file outside the journal: written since its last sync
};

// ---------------------------------------------------------------- JournalEnv

Status JournalEnv::HeldForWrite(Node& n, uint64_t block, Block** out, bool whole) {
  Held& h = n.blocks[block];
  if (h.mem == nullptr) {
    h.mem = std::make_unique<Block>();
    if (h.slot >= 0 && !whole) {
      size_t got = 0;
      Status r = spill_->ReadAt(static_cast<uint64_t>(h.slot) * sizeof(Block), sizeof(Block),
                                reinterpret_cast<char*>(h.mem.get()), &got);
      if (r.ok() && got != sizeof(Block)) r = Status::IOError("scratch file cut short", EIO);
      if (!r.ok()) {
        h.mem.reset();
        return r;
      }
    } else {
      std::memset(h.mem->written, 0, sizeof h.mem->written);
    }
    resident_ += sizeof(Block);
  }
  h.dirty = true;
  h.whole = h.whole || whole;
  *out = h.mem.get();
  return Status::OK();
}

Status JournalEnv::HeldForRead(const Held& h, Block* scratch, const Block** out) {
  if (h.mem != nullptr) {
    *out = h.mem.get();
    return Status::OK();
  }
  size_t got = 0;
  VM_RETURN_IF_ERROR(spill_->ReadAt(static_cast<uint64_t>(h.slot) * sizeof(Block), sizeof(Block),
                                    reinterpret_cast<char*>(scratch), &got));
  if (got != sizeof(Block)) return Status::IOError("scratch file cut short", EIO);
  *out = scratch;
  return Status::OK();
}

Status JournalEnv::OpenSpill() {
  if (spill_ != nullptr) return Status::OK();
  // Unnamed: gone when the transaction ends, or with the process.
  auto f = base_.OpenTemporary(dir_, 0600);
  if (!f.ok()) return f.status();
  spill_ = std::move(*f);
  return Status::OK();
}

Status JournalEnv::HoldWhole(Node& n, uint64_t block, const char* bytes) {
  Held& h = n.blocks[block];
  // Once the hold has spilled, whole blocks go to the scratch file at once:
  // the memory is left to the blocks written in part (a table's records).
  if (h.mem != nullptr || (spill_ == nullptr && resident_ + sizeof(Block) <= held_budget_)) {
    Block* b = nullptr;
    VM_RETURN_IF_ERROR(HeldForWrite(n, block, &b, true));
    std::memcpy(b->bytes, bytes, kHeldBlock);
    SetBits(b->written, 0, kHeldBlock, true);
    return Status::OK();
  }
  VM_RETURN_IF_ERROR(OpenSpill());
  if (whole_ == nullptr) {
    whole_ = std::make_unique<Block>();
    SetBits(whole_->written, 0, kHeldBlock, true);
  }
  std::memcpy(whole_->bytes, bytes, kHeldBlock);
  if (h.slot < 0) h.slot = static_cast<int64_t>(spill_slots_++);
  h.whole = true;
  h.dirty = false;
  return spill_->WriteAt(static_cast<uint64_t>(h.slot) * sizeof(Block),
                         reinterpret_cast<const char*>(whole_.get()), sizeof(Block));
}

Status JournalEnv::SpillIfOver() {
  if (resident_ <= held_budget_) return Status::OK();
  VM_RETURN_IF_ERROR(OpenSpill());
  for (auto& [name, n] : nodes_) {
    for (auto& [block, h] : n->blocks) {
      if (h.mem == nullptr) continue;
      if (h.dirty || h.slot < 0) {
        if (h.slot < 0) h.slot = static_cast<int64_t>(spill_slots_++);
        VM_RETURN_IF_ERROR(spill_->WriteAt(static_cast<uint64_t>(h.slot) * sizeof(Block),
                                           reinterpret_cast<const char*>(h.mem.get()),
                                           sizeof(Block)));
      }
      h.mem.reset();
      h.dirty = false;
      resident_ -= sizeof(Block);
    }
  }
  return Status::OK();
}

void JournalEnv::DropHeld(Node& n, uint64_t from_block) {
  for (auto it = n.blocks.lower_bound(from_block); it != n.blocks.end();) {
    if (it->second.mem != nullptr) resident_ -= sizeof(Block);
    it = n.blocks.erase(it);
  }
}

Status JournalEnv::ReadHeld(Node& n, File& base, uint64_t offset, size_t k, char* buf) {
  // A whole block written whole (an index page): its held bytes alone.
  if (k == kHeldBlock && offset % kHeldBlock == 0) {
    auto it = n.blocks.find(offset / kHeldBlock);
    if (it != n.blocks.end() && it->second.whole) {
      const Held& h = it->second;
      if (const Block* held = h.mem.get(); held != nullptr) {
        std::memcpy(buf, held->bytes, kHeldBlock);
        return Status::OK();
      }
      size_t got = 0;
      VM_RETURN_IF_ERROR(
          spill_->ReadAt(static_cast<uint64_t>(h.slot) * sizeof(Block), kHeldBlock, buf, &got));
      if (got != kHeldBlock) return Status::IOError("scratch file cut short", EIO);
      return Status::OK();
    }
  }
  const size_t from_disk =
      offset < n.low ? static_cast<size_t>(std::min<uint64_t>(k, n.low - offset)) : 0;
  if (from_disk > 0) {
    size_t g = 0;
    VM_RETURN_IF_ERROR(base.ReadAt(offset, from_disk, buf, &g));
    std::memset(buf + g, 0, from_disk - g);
  }
  std::memset(buf + from_disk, 0, k - from_disk);
  const uint64_t end = offset + k;
  Block scratch;
  for (auto it = n.blocks.lower_bound(offset / kHeldBlock);
       it != n.blocks.end() && it->first * kHeldBlock < end; ++it) {
    const uint64_t at = it->first * kHeldBlock;
    const Block* held = nullptr;
    VM_RETURN_IF_ERROR(HeldForRead(it->second, &scratch, &held));
    const Block& b = *held;
    const size_t from = static_cast<size_t>(offset > at ? offset - at : 0);
    const size_t to = static_cast<size_t>(std::min<uint64_t>(kHeldBlock, end - at));
    b.ForEachRun(from, to, [&](size_t p, size_t q) {
      std::memcpy(buf + (at + p - offset), b.bytes + p, q - p);
    });
  }
  return Status::OK();
}

// The checksum of the bytes [a, b) of a file after the commit writes its held
// changes, as a read through it gives them now.
Status JournalEnv::HeldCrc(Node& n, File& base, uint64_t a, uint64_t b, uint32_t* crc) {
  constexpr size_t kChunk = 1 << 16;
  b = std::min(b, n.size);
  *crc = 0;
  std::string buf(static_cast<size_t>(std::min<uint64_t>(b > a ? b - a : 0, kChunk)), '\0');
  for (uint64_t p = a; p < b;) {
    const size_t k = static_cast<size_t>(std::min<uint64_t>(b - p, kChunk));
    VM_RETURN_IF_ERROR(ReadHeld(n, base, p, k, buf.data()));
    *crc = Crc32(*crc, reinterpret_cast<const uint8_t*>(buf.data()), k);
    p += k;
  }
  return Status::OK();
}

// The spans of a file below its old size that the commit overwrites or cuts
// off, in order: the runs of written bytes, joined where they are less than
// a block apart (the bytes between are journaled too, as they are), so that
// a file has at most one span a block; and the part cut off.
Status JournalEnv::HeldSpans(Node& n, std::vector<std::pair<uint64_t, uint64_t>>* spans) {
  auto add = [spans](uint64_t a, uint64_t b) {
    if (!spans->empty() && a <= spans->back().second + kHeldBlock) {
      spans->back().second = std::max(spans->back().second, b);
    } else {
      spans->emplace_back(a, b);
    }
  };
  const uint64_t cut = std::min(n.low, n.base_size);
  Block scratch;
  for (const auto& [block, h] : n.blocks) {
    const uint64_t at = block * kHeldBlock;
    if (at >= cut) break;
    const Block* held = nullptr;
    VM_RETURN_IF_ERROR(HeldForRead(h, &scratch, &held));
    const size_t to = static_cast<size_t>(std::min<uint64_t>(kHeldBlock, cut - at));
    held->ForEachRun(0, to, [&](size_t p, size_t q) { add(at + p, at + q); });
  }
  if (n.low < n.base_size) add(n.low, n.base_size);
  return Status::OK();
}

void JournalEnv::StartInPlace(Node& n, File& base) {
  if (n.in_place >= 0) return;
  auto size = base.Size();
  if (!size.ok()) return;  // then held, as any other file
  if (in_place_ == nullptr) in_place_ = std::make_unique<InPlace>();
  InPlace::FileUndo u;
  u.path = n.path;
  u.size = *size;
  in_place_->files.push_back(std::move(u));
  n.in_place = static_cast<int>(in_place_->files.size() - 1);
}

Status JournalEnv::KeepBefore(Node& n, File& base, uint64_t offset, uint64_t len) {
  InPlace& ip = *in_place_;
  InPlace::FileUndo& u = ip.files[static_cast<size_t>(n.in_place)];
  n.unsynced = true;
  const uint64_t end = offset + std::min(len, u.size > offset ? u.size - offset : 0);
  for (uint64_t b = offset / kHeldBlock; b * kHeldBlock < end; ++b) {
    if (b < u.is_kept.size() && u.is_kept[b]) continue;
    if (b > UINT32_MAX || ip.slots == UINT32_MAX) {
      return Status::IOError(n.path + " is too large to write in place", EFBIG).WithPath(n.path);
    }
    constexpr size_t kPendingBytes = size_t{1} << 20;
    if (ip.pending.size() >= kPendingBytes) {
      if (ip.aside == nullptr) {
        // Unnamed: gone when the transaction ends, or with the process.
        auto made = base_.OpenTemporary(dir_, 0600);
        if (!made.ok()) return made.status();
        ip.aside = std::move(*made);
      }
      VM_RETURN_IF_ERROR(ip.aside->WriteAt(uint64_t{ip.pending_at} * kHeldBlock, ip.pending.data(),
                                           ip.pending.size()));
      ip.pending_at = ip.slots;
      ip.pending.clear();
    }
    const size_t k = static_cast<size_t>(std::min<uint64_t>(kHeldBlock, u.size - b * kHeldBlock));
    const size_t old = ip.pending.size();
    ip.pending.resize(old + kHeldBlock, '\0');
    size_t got = 0;
    Status r = base.ReadAt(b * kHeldBlock, k, ip.pending.data() + old, &got);
    if (r.ok() && got != k)
      r = Status::IOError("cannot read " + n.path + ": it was cut short", EIO);
    if (!r.ok()) {
      ip.pending.resize(old);
      return r;
    }
    u.kept.push_back({static_cast<uint32_t>(b), ip.slots++});
    if (u.is_kept.size() <= b) u.is_kept.resize(b + 1 + u.is_kept.size() / 2);
    u.is_kept[b] = true;
  }
  return Status::OK();
}

Status JournalEnv::RestoreInPlace() {
  if (in_place_ == nullptr) return Status::OK();
  InPlace& ip = *in_place_;
  char bytes[kHeldBlock];
  for (const InPlace::FileUndo& u : ip.files) {
    auto f = base_.Open(u.path, OpenMode::kReadWrite);
    if (!f.ok()) return f.status();
    File& file = **f;
    for (const InPlace::Kept& k : u.kept) {
      const uint64_t at = uint64_t{k.block} * kHeldBlock;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kHeldBlock, u.size - at));
      const char* from = bytes;
      if (k.slot >= ip.pending_at) {
        from = ip.pending.data() + size_t{k.slot - ip.pending_at} * kHeldBlock;
      } else {
        size_t got = 0;
        VM_RETURN_IF_ERROR(ip.aside->ReadAt(uint64_t{k.slot} * kHeldBlock, n, bytes, &got));
        if (got != n) return Status::IOError("scratch file cut short", EIO);
      }
      VM_RETURN_IF_ERROR(file.WriteAt(at, from, n));
    }
    auto size = file.Size();
    if (!size.ok()) return size.status();
    if (*size != u.size) VM_RETURN_IF_ERROR(file.Truncate(u.size));
    ++syncs_;
    VM_RETURN_IF_ERROR(file.Sync());
  }
  in_place_.reset();
  return Status::OK();
}

void JournalEnv::EndInPlace(bool keep) {
  if (in_place_ == nullptr) return;
  for (auto& [name, n] : nodes_) n->in_place = -1;
  if (keep) {
    in_place_.reset();
    return;
  }
  // Not put back: the owner's dirty mark stays on the disk, and every later
  // call tries again first.
  if (!RestoreInPlace().ok()) broken_ = true;
}

struct JournalEnv::Unsynced {
  std::vector<Image> images;    // with their regions' pre-images
  std::unique_ptr<File> aside;  // where the images' streamed pre-images are
};

// The scratch file is made when first needed, and appended to.
Status JournalEnv::KeepAside(File& f, uint64_t a, uint64_t b, uint64_t* at, uint64_t* n) {
  if (aside_ == nullptr) {
    // Unnamed: gone when the commit ends, or with the process.
    auto made = base_.OpenTemporary(dir_, 0600);
    if (!made.ok()) return made.status();
    aside_ = std::move(*made);
    aside_size_ = 0;
  }
  constexpr size_t kChunk = size_t{1} << 20;
  std::string buf(static_cast<size_t>(std::min<uint64_t>(b - a, kChunk)), '\0');
  *at = aside_size_;
  *n = 0;
  for (uint64_t p = a; p < b;) {
    const size_t k = static_cast<size_t>(std::min<uint64_t>(b - p, kChunk));
    size_t got = 0;
    VM_RETURN_IF_ERROR(f.ReadAt(p, k, buf.data(), &got));
    VM_RETURN_IF_ERROR(aside_->WriteAt(aside_size_, buf.data(), got));
    aside_size_ += got;
    *n += got;
    if (got < k) break;  // the file ends here
    p += k;
  }
  return Status::OK();
}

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
  if (create && node != nullptr) {
    VM_RETURN_IF_ERROR(SettleJournal(node->name));
    node->unsynced = true;  // handles open on the name may see the new bytes
  }
  if (create) node = nullptr;
  auto f = create ? base_.Create(path, mode, perm) : base_.Open(path, mode);
  if (!f.ok()) return f.status();
  return std::unique_ptr<File>(std::make_unique<JournalFile>(this, node, std::move(*f),
                                                             mode != OpenMode::kReadOnly, create));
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
    if (Node* n = NodeFor(p)) {
      VM_RETURN_IF_ERROR(SettleJournal(n->name));
      n->unsynced = true;  // the name stands for another file now
    }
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
  // Settled by the rules every other program follows (it was reported as
  // settled at the next open); a refused journal is set aside, and reported.
  JournalOutcome outcome = JournalOutcome::kNone;
  // The files written in place are none of the journal's: put back first.
  VM_RETURN_IF_ERROR(RestoreInPlace());
  Status settled = SettleJournalOf(base_, dir_, &outcome);
  if (settled.code() == Status::Code::kRefusedJournal) {
    unsynced_.reset();
    broken_ = false;
    return settled;
  }
  VM_RETURN_IF_ERROR(settled);
  if (outcome != JournalOutcome::kUndone) unsynced_.reset();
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
  EndInPlace(true);  // none left from an earlier transaction
  active_ = true;
  return Status::OK();
}

void JournalEnv::Drop() {
  for (auto& [name, n] : nodes_) {
    n->touched = false;
    n->blocks.clear();
  }
  resident_ = 0;
  spill_.reset();
  aside_.reset();
  spills_ += spill_slots_;
  spill_slots_ = 0;
}

void JournalEnv::Rollback() {
  Drop();
  active_ = false;
  EndInPlace(false);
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
    n.unsynced = true;
    uint64_t end = n.base_size;
    if (n.low < n.base_size) {
      VM_RETURN_IF_ERROR(f.Truncate(n.low));
      end = n.low;
    }
    // Runs of written bytes that follow on from each other, or with less than
    // a block between them, are written together, in pieces of up to
    // kApplyChunk bytes: the bytes between are written as they are (a read
    // gives them; their journal covers them), so that marks scattered over a
    // table cost a write per piece, not one each.
    constexpr size_t kApplyChunk = size_t{1} << 20;
    std::string run;
    uint64_t run_at = 0;
    auto flush = [&]() -> Status {
      if (run.empty()) return Status::OK();
      VM_RETURN_IF_ERROR(f.WriteAt(run_at, run.data(), run.size()));
      end = std::max<uint64_t>(end, run_at + run.size());
      run.clear();
      return Status::OK();
    };
    Status w;
    Block scratch;
    for (const auto& [block, h] : n.blocks) {
      const uint64_t at = block * kHeldBlock;
      const Block* held = nullptr;
      VM_RETURN_IF_ERROR(HeldForRead(h, &scratch, &held));
      held->ForEachRun(0, kHeldBlock, [&](size_t p, size_t q) {
        if (!w.ok()) return;
        const uint64_t run_end = run_at + run.size();
        if (!run.empty() && run.size() < kApplyChunk && at + p > run_end &&
            at + p - run_end < kHeldBlock) {
          // Nothing between two runs is written: the file's bytes below its
          // cut-off, zeros above it.
          const size_t gap = static_cast<size_t>(at + p - run_end), old = run.size();
          const size_t below =
              run_end < n.low ? static_cast<size_t>(std::min<uint64_t>(gap, n.low - run_end)) : 0;
          run.resize(old + gap, '\0');
          size_t got = 0;
          if (below > 0) w = f.ReadAt(run_end, below, run.data() + old, &got);
          if (!w.ok()) return;
          std::memset(run.data() + old + got, 0, gap - got);
        }
        if (!run.empty() && (run_at + run.size() != at + p || run.size() >= kApplyChunk)) {
          w = flush();
        }
        if (run.empty()) run_at = at + p;
        run.append(held->bytes + p, q - p);
      });
      VM_RETURN_IF_ERROR(w);
    }
    VM_RETURN_IF_ERROR(flush());
    if (end != n.size) VM_RETURN_IF_ERROR(f.Truncate(n.size));
  }
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (std::find(unsynced.begin(), unsynced.end(), nodes[i]->path) != unsynced.end()) continue;
    VM_RETURN_IF_ERROR(handles[i]->Sync());
    nodes[i]->unsynced = false;
    ++syncs_;
  }
  return Status::OK();
}

// What one commit works through, from its first step to its last.
struct JournalEnv::Committing {
  std::vector<Node*> nodes;                  // the files the transaction wrote
  std::vector<std::unique_ptr<File>> owned;  // handles opened for the commit
  std::vector<File*> handles;                // one to write each node through
  std::vector<Image> images;                 // what the journal holds for each
  std::unique_ptr<File> journal;             // locked while the commit runs
  uint32_t salt = 0;
  size_t reached = 0;  // files the writes reached
};

Status JournalEnv::Commit(const std::vector<std::string>& unsynced) {
  assert(active_);  // REQUIRES: Begin
  active_ = false;
  Committing c;
  for (auto& [name, n] : nodes_) {
    if (n->touched) c.nodes.push_back(n.get());
  }
  if (c.nodes.empty()) return Status::OK();
  Status s = OpenTouched(c);
  if (s.ok()) s = TakeImages(c, unsynced);
  if (s.ok()) s = WriteCommitJournal(c);
  if (!s.ok()) {
    // A journal begun may reach the disk yet: made idle, or played back later.
    if (c.journal != nullptr && !Retire(*c.journal, c.salt).ok()) broken_ = true;
    c.journal.reset();
    Drop();
    return s;
  }
  // The journal on disk now holds this commit's: an earlier idle header not
  // yet written back no longer matters.
  idle_unsynced_ = false;
  s = Apply(c.nodes, c.handles, unsynced, &c.reached);
  if (s.ok()) s = RetireCommitted(c);
  if (!s.ok()) s = UndoCommit(c, s);
  c.journal.reset();  // releases the lock
  Drop();
  return s;
}

// A handle to write each file through: a live writable one when there is
// one (so that its view of the file follows), else one of our own.
Status JournalEnv::OpenTouched(Committing& c) {
  for (Node* n : c.nodes) {
    File* h = nullptr;
    for (JournalFile* jf : n->open) {
      if (jf->writable()) {
        h = jf->base();
        break;
      }
    }
    if (h == nullptr) {
      auto f = base_.Open(n->path, OpenMode::kReadWrite);
      if (!f.ok()) return f.status();
      c.owned.push_back(std::move(*f));
      h = c.owned.back().get();
    }
    c.handles.push_back(h);
    // Another program's write since this transaction first wrote the file
    // would be lost under the held changes: nothing is written.
    if (n->stamped) {
      auto now = h->Stamp();
      if (now.ok() && !SameStamp(*now, n->base_stamp)) {
        return Status::Changed(n->path +
                               " was changed by another program since this one last wrote it; "
                               "nothing was written")
            .WithPath(n->path);
      }
    }
  }
  return Status::OK();
}

// The bytes before of every region about to change, and the old sizes.
Status JournalEnv::TakeImages(Committing& c, const std::vector<std::string>& unsynced) {
  for (size_t i = 0; i < c.nodes.size(); ++i) {
    Node& n = *c.nodes[i];
    Image im;
    im.name = n.name;
    im.old_size = n.base_size;
    im.has_after = true;
    im.new_size = n.size;
    // What binds the journal to this very file: its stamp now, before the
    // commit writes it (the held writes have not reached it).
    im.bound = true;
    auto stamp = base_.Stamp(n.path);
    if (stamp.ok()) {
      im.before_mtime = stamp->mtime_ns;
      im.file_id = stamp->id;
    }
    if (std::find(unsynced.begin(), unsynced.end(), n.path) != unsynced.end()) {
      im.flags |= kNotSynced;
    }
    im.source = c.handles[i];
    c.images.push_back(std::move(im));
    VM_RETURN_IF_ERROR(TakeRegions(c, i));
  }
  return Status::OK();
}

// The regions of file i about to change, into its image, and the checksums
// of what the commit writes there and past the old size.
Status JournalEnv::TakeRegions(Committing& c, size_t i) {
  Node& n = *c.nodes[i];
  Image& im = c.images[i];
  File& f = *im.source;
  // A file left unsynced is never compared with its after state.
  const bool compared = (im.flags & kNotSynced) == 0;
  if (compared && n.size > n.base_size) {
    VM_RETURN_IF_ERROR(HeldCrc(n, f, n.base_size, n.size, &im.tail_crc));
  }
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  VM_RETURN_IF_ERROR(HeldSpans(n, &spans));
  for (const auto& [a, b] : spans) {
    Region r;
    r.offset = a;
    if (compared) {
      // Its bytes before go from the file into the journal as it is written.
      r.streamed = b - a;
      VM_RETURN_IF_ERROR(HeldCrc(n, f, a, b, &r.after_crc));
      im.regions.push_back(std::move(r));
      continue;
    }
    // Kept aside: the journal holds none of them, and a failed commit puts
    // them back from there.
    VM_RETURN_IF_ERROR(KeepAside(f, a, b, &r.journal_at, &r.streamed));
    im.aside = aside_.get();
    im.regions.push_back(std::move(r));
  }
  return Status::OK();
}

// Steps 1 and 2: the journal, complete and synced before any file changes.
// It is written in place over the idle one an earlier commit left (made when
// missing), so that the folder needs a sync only when the file is new; its
// checksums, salted afresh each time, tell a complete journal from a torn one.
Status JournalEnv::WriteCommitJournal(Committing& c) {
  bool created = false;
  VM_RETURN_IF_ERROR(OpenJournal(JoinPath(dir_, kJournalFileName), &c.journal, &created));
  File& journal = *c.journal;
  std::string head(kHeaderSize, '\0');
  size_t got = 0;
  auto old_size = journal.Size();
  Status s = old_size.status();
  if (s.ok()) s = journal.ReadAt(0, head.size(), head.data(), &got);
  head.resize(got);
  c.salt = SaltOf(head) + 1;
  uint64_t size = 0;
  if (s.ok()) s = WriteJournal(journal, c.images, c.salt, &size);
  if (s.ok() && *old_size > size + kSlackBytes) s = journal.Truncate(size);
  if (s.ok()) s = journal.Sync();
  ++syncs_;
  if (s.ok() && created) {
    s = base_.SyncDir(dir_);
    ++syncs_;
  }
  return s;
}

// Step 4. The commit point was the files' syncs: from then on, a journal
// found on the disk is recognised as finished by the files' bytes. So the
// journal is made idle without a sync, its write-back only started.
Status JournalEnv::RetireCommitted(Committing& c) {
  VM_RETURN_IF_ERROR(Retire(*c.journal, c.salt, false));
  c.journal->StartWriteBack();
  idle_unsynced_ = true;
  journaled_.clear();
  for (const Image& im : c.images) journaled_.push_back(im.name);
  return Status::OK();
}

// A failure in step 3 or 4, `s`: undone at once from the pre-images, in
// memory or (streamed ones) in the journal just written; if even that fails,
// the journal stays for the next open (or the next Begin) to play back.
Status JournalEnv::UndoCommit(Committing& c, Status s) {
  Status back = PlayBack(c.images, c.handles, c.reached, c.journal.get());
  // Undone on the disk, the change is surely gone; if not, the journal
  // decides at the next open, which may find it finished and keep it.
  if (!back.ok()) s = s.WithUnsettled();
  if (!back.ok() || !Retire(*c.journal, c.salt).ok()) {
    broken_ = true;
    // The journal on the disk holds no pre-images of the files left
    // unsynced: the repair puts them back from here (after a stop, their
    // owner rebuilds them instead).
    unsynced_ = std::make_unique<Unsynced>();
    unsynced_->aside = std::move(aside_);
    for (Image& im : c.images) {
      if (im.flags & kNotSynced) unsynced_->images.push_back(std::move(im));
    }
  }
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
    // A direct journal found live is always played back (kDirect); it is
    // bound to the very file, as a commit's is.
    im.has_after = true;
    im.flags = kDirect;
    im.new_size = std::max(df.new_size, im.old_size);
    im.bound = true;
    auto stamp = base_.Stamp(n->path);
    if (stamp.ok()) {
      im.before_mtime = stamp->mtime_ns;
      im.file_id = stamp->id;
    }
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
      if (offset + n > im.new_size) break;  // past the size the change declared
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
  auto f = base_.OpenRegular(JoinPath(dir_, kJournalFileName), OpenMode::kReadWrite);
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
  auto f = base_.OpenRegular(path, OpenMode::kReadWrite);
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

// The journal file's format: its encoding as a commit writes it, its
// decoding and checks as a playback reads it, and its checksums.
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
#include "engine/journal_internal.h"

namespace vm::engine::journal_detail {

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

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

namespace {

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

// The manifest's entries into *images, each with its region count.
bool TakeManifestEntries(JournalStream& in, const Header& h, std::vector<Image>* images) {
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
  return true;
}

// Version 4: the manifest, checked on its own, into *images, each with its
// region count (the regions are read once the body is known whole).
// *body_crc: the body's checksum over the manifest. The stream sums into
// the local checksum only while the entries are read, on every path.
bool VerifyManifest(JournalStream& in, const Header& h, std::vector<Image>* images,
                    uint32_t* body_crc) {
  uint32_t manifest_crc = Seed(~h.salt);
  *body_crc = Seed(h.salt);
  in.Sum(body_crc, &manifest_crc);
  const bool taken = TakeManifestEntries(in, h, images);
  in.Sum(nullptr);
  const char* p = nullptr;
  return taken && in.Take(4, &p) && Get(p, 4) == manifest_crc;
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

}  // namespace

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
Status Retire(File& journal, uint32_t salt, bool sync) {
  std::string head(24, '\0');
  Put32(head, salt);
  Put32(head, 0);
  VM_RETURN_IF_ERROR(journal.WriteAt(0, head.data(), head.size()));
  return sync ? journal.Sync() : Status::OK();
}

}  // namespace vm::engine::journal_detail

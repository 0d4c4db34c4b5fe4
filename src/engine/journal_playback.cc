// Settling a journal a stop left behind: the trust rules, the check that
// its commit had finished, and its playback, a block at a time.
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
namespace {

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

// The last step of playing a file back: cut to its size before, and synced.
Status CutBackAndSync(File& f, uint64_t old_size) {
  auto size = f.Size();
  if (!size.ok()) return size.status();
  if (*size != old_size) VM_RETURN_IF_ERROR(f.Truncate(old_size));
  return f.Sync();
}

}  // namespace

// Writes the bytes before back and cuts each file to its size before (the
// first `count` files only: those a failed commit reached).
Status PlayBack(const std::vector<Image>& images, const std::vector<File*>& files, size_t count,
                File* journal) {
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

namespace {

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
}  // namespace vm::engine::journal_detail

namespace vm::engine {

using namespace journal_detail;  // NOLINT(google-build-using-namespace)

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

}  // namespace vm::engine

// The rollback journal: the write overlay of a transaction, the journal file
// written at commit, and its playback after a stop.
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

namespace vm::engine {

using namespace journal_detail;  // NOLINT(google-build-using-namespace)

constexpr int kLockAttempts = 200;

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

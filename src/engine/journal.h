// The rollback journal: many changes to the files of a data folder reach the
// disk together, or none of them does.
//
// JournalEnv wraps the Env a Database works through. Outside a transaction it
// passes everything through. Between Begin and Commit it holds every write to
// a file of its folder back (an overlay per file, which reads through any
// handle of that file see: in memory up to a budget, beyond it in an unnamed
// scratch file), so that nothing reaches the disk yet; Commit
// then knows every region about to change and:
//   1. writes the journal into the file VELDMARK.JNL of the folder, in place
//      over the idle journal the last commit left there (the file is made,
//      and the folder synced, only when it is missing): for each changed file
//      its name, its sizes before and after, and the bytes before
//      (pre-images) of every region about to be overwritten or cut off, with
//      the checksum of the bytes the commit writes there (after-images);
//      none of a file the commit leaves unsynced (below), whose owner
//      rebuilds it after a stop;
//   2. syncs the journal;
//   3. writes the changes into the files and syncs each file: the commit
//      point, since from then on a journal on the disk is recognised as
//      finished by the files' bytes;
//   4. makes the journal idle (zeroes its header but for the salt) without a
//      sync, only starting its write-back. Before a file it covered is next
//      changed outside a transaction, that header is synced, so the journal
//      never lies live on the disk over newer bytes.
// A failure in 1-2 leaves the files untouched; a failure in 3-4 is undone at
// once from the pre-images (those of the files it syncs go from the files
// into the journal as it is written, and are read back from there; those of
// the files it leaves unsynced go to an unnamed scratch file; so that a
// commit of any size holds none of them in memory). When even that undo fails, the commit's
// status says so (Status::unsettled): the journal stays on the disk and the
// next open, in this process or any other, settles the change by the rules
// below, keeping it whole when the files hold all of it and undoing it
// whole otherwise; a commit reported failed without that mark is undone on
// the disk already. Rollback drops the overlays: the files never saw the
// changes.
//
// RecoverJournal, called before any table is opened, deals with a journal a
// stop left behind: an idle one is left as it is; a complete one whose files
// all have their sizes after and the after-images' checksums (files the
// commit leaves unsynced are not compared) had finished, so its files are
// only synced and it is removed; any other complete one is played back, the
// pre-images written, the files cut back to their sizes and synced, and then
// removed (a region torn by a power cut matches neither image and is rolled
// back too); one whose writing a stop cut short (its header and manifest
// whole, its files untouched since) is removed. The journal is read a block
// at a time, first all through to check it, then for each use of its
// regions, so that settling one of any size takes a few MB. A committing
// process holds a lock on the journal from step 1 to step 4, so another
// program never plays back a live one.
//
// The trust rules. A data folder may come from anyone, so its journal is
// input: nothing it says is acted on unless all of these hold.
//   T1  every name it gives is a plain name of a table, memo or index file of
//       the folder (IsJournaledFileName: no '/', no '..', a .DBF, .DBT or
//       .NTX name), each at most once;
//   T2  it is no larger, and gives no size or region larger, than the
//       folder's own files could need (their sizes, plus a little, times
//       what the format adds per byte): only that much of it is ever read
//       (the size after of a direct change's file, which grows after its
//       journal, is the one it declared, and T4 holds the file to it);
//   T3  every file it covers is in the folder as a regular file (the index
//       files the commit leaves unsynced may be gone);
//   T4  before anything is played back: every file it covers is the very file
//       it was written for (the file id recorded at the commit: a copy, or
//       another folder's file, is another file), and each file the commit
//       syncs is either exactly as stamped before the commit (size and
//       modification time) or was changed after the journal was last
//       written (its modification time not before the journal's status
//       change time, which no copy or rename keeps) and is no longer than
//       the commit could make it. A journal copied in from elsewhere, or a
//       stale one put back after later changes, fails this;
//   T5  a journal that fails a rule, or is neither idle nor readable (a
//       header that is not ours, a checksum that fails over files changed
//       since), is never played back nor removed: it is renamed to
//       VELDMARK.JNL.BAD (or .BAD2 .. .BAD9 when that is taken) and the open
//       fails once with kRefusedJournal, saying why, so that the operator
//       is told; the tables are left exactly as they are;
//   T6  the journal file is opened only as a regular file, never through a
//       symbolic link and never waiting on a FIFO (Env::OpenRegular); so
//       are the files it covers, and the journal a commit writes.
// A complete journal whose commit had finished writes nothing when it is
// kept, so T4 is not asked of it (the commit's idle header may have been
// lost after its status change time moved on). Versions 1 to 3 carry no
// stamps: for them T4 takes a file that already holds every pre-image and
// the old size as untouched, and any other as changed.
//
// Journal format (little-endian):
//   | offset | size | meaning                                             |
//   |--------|------|-----------------------------------------------------|
//   | 0      | 8    | magic 56 4D 4A 4E 4C 0D 0A 1A ("VMJNL" CR LF ^Z);   |
//   |        |      | an idle journal has zeros here and at 8..23, 28..31 |
//   |        |      | (or, where a stop cut the magic's write short, the  |
//   |        |      | magic's first bytes and then zeros)                 |
//   | 8      | 4    | format version, 4                                   |
//   | 12     | 4    | number of files                                     |
//   | 16     | 8    | length of the body that follows the 32-byte header  |
//   | 24     | 4    | salt: the last journal's in this file, plus one     |
//   | 28     | 4    | CRC-32 of bytes 0..27                               |
//   | 32     | ...  | body: first the manifest, per file: its name length |
//   |        |      | (2), name (in the folder), old size (8), new size   |
//   |        |      | (8), CRC-32 of the bytes from the old size to the   |
//   |        |      | new (4; 0 if none), flags (4; bit 0: not synced by  |
//   |        |      | the commit, so not compared), modification time in  |
//   |        |      | ns before the commit (8), file id (8; 0 if not      |
//   |        |      | known), region count (4); then CRC-32 of the salt's |
//   |        |      | complement (4 bytes) and the manifest (4); then per |
//   |        |      | file, in the same                                   |
//   |        |      | order, per region its offset (8), length (4),       |
//   |        |      | CRC-32 of its after-image (4: the bytes below the   |
//   |        |      | new size) and the bytes before                      |
//   | +0     | 4    | CRC-32 of the salt (4 bytes) and the body but for   |
//   |        |      | the manifest's checksum                             |
//   | +4     | 8    | 56 4D 4A 4E 4C 45 4E 44 ("VMJNLEND")                |
// Worked example: one region of 2 bytes of A.DBF (10 bytes, staying 10):
// header 32, manifest 2+5+44 + 4, region 16+2, trailer 12 = 117 bytes.
// The body and trailer are written first and the header last, its magic in
// a write of its own, so that until the journal is whole its header is the
// idle one. A journal is complete when both checksums and the end mark
// agree; bytes after the end mark are left from longer earlier journals. The
// salt keeps an earlier journal's body and trailer, still in the file, from
// passing for a torn new one's. (Version 3 had no manifest: each file's
// entry, without the time and id, came with its regions; version 2 had also
// no new size, tail checksum, flags or after-image checksums, and is always
// played back unless its files hold the bytes before; version 1, written
// under VELDMARK.JNL.TMP and renamed, had the header checksum at 24, no
// salt, and no bytes after its end mark. One left by a stop of any of them
// is still read.)
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/env.h"
#include "engine/status.h"

namespace vm::engine {

inline constexpr const char* kJournalFileName = "VELDMARK.JNL";
// What a refused journal's name is given (T5).
inline constexpr const char* kRefusedSuffix = ".BAD";

// T1: a name a journal may cover, a table, memo or index file of its folder.
bool IsJournaledFileName(std::string_view name);

// What settling the journal of a folder did.
enum class JournalOutcome {
  kNone,     // none, an idle one, a live one, or one cut short while written
  kKept,     // its commit had finished: the files hold the change
  kUndone,   // played back: the files are as before the change
  kRefused,  // set aside by a trust rule (the status says why)
};

// Settles a journal left in `dir` as described above; OK when there is none
// or another program is committing through it, kRefusedJournal (its path the
// name the journal is kept under) when a trust rule refused it.
Status SettleJournalOf(Env& env, const std::string& dir, JournalOutcome* outcome);
// SettleJournalOf; *played_back (when given) says whether one was played back.
Status RecoverJournal(Env& env, const std::string& dir, bool* played_back = nullptr);

class JournalEnv : public Env {
 public:
  // Journals the files of `dir`; files elsewhere pass through.
  JournalEnv(Env& base, std::string dir);
  ~JournalEnv() override;

  // Starts holding writes in memory. REQUIRES: !active(). Fails (and holds
  // nothing) when a journal that an earlier failed commit left behind cannot
  // be played back yet.
  Status Begin();
  bool active() const { return active_; }
  // Puts every held write into the files as described above; on failure the
  // files are as before Begin (or, when even that could not be written, the
  // journal stays for the next open to play back). Ends the transaction.
  // The files named in `unsynced` are written but not synced, and the
  // journal on the disk holds none of their pre-images: their owner does
  // not trust them after a stop anyway (an index file whose dirty mark is
  // already on disk is rebuilt from its table).
  Status Commit(const std::vector<std::string>& unsynced = {});
  // Forgets every held write, and puts back the files written in place.
  // Ends the transaction.
  void Rollback();
  // Writing in place (off unless set; for the next Begin): a file written
  // durably while a transaction is open (an index's dirty mark, which makes
  // its owner rebuild it after a stop) takes the transaction's later writes
  // straight into it, not held, its blocks' bytes before first kept aside in
  // an unnamed scratch file. Only for a folder no other program reads
  // meanwhile. After Commit, EndInPlace(ok of the commit) forgets them
  // (kept) or puts them back and syncs the files (failed); should that
  // fail, every later call repairs it first, as after a failed commit.
  void set_in_place(bool on) { in_place_on_ = on; }
  void EndInPlace(bool keep);
  // Direct changes, for a change too large to hold in memory (the companion
  // tool's import of a million records). BeginDirect reads the files' sizes
  // and the bytes now in their regions (the only bytes below those sizes the
  // change may overwrite; adjacent ones are merged) and writes and syncs the journal of them, as a
  // commit does before it touches a file; from then on every write to a file
  // of the folder goes straight to it (one below its size outside its
  // regions, a cut below its size, or a write past its new size, is
  // refused). CommitDirect syncs the
  // files and makes the journal idle, synced: the change is on the disk. Until
  // then a stop leaves the journal live, and RecoverJournal plays it back
  // (the regions put back, the files cut to their sizes before; a direct
  // journal is never taken for a finished one); RollbackDirect does the same
  // at once. REQUIRES: !active() and no direct change open.
  struct DirectFile {
    std::string path;
    std::vector<std::pair<uint64_t, uint64_t>> regions;  // offset and length of each
    uint64_t new_size = 0;  // the most the change makes the file (its size after)
  };
  Status BeginDirect(const std::vector<DirectFile>& files);
  Status CommitDirect();
  Status RollbackDirect();
  bool direct() const { return direct_ != nullptr; }

  // The files written in the current transaction (paths), for tests.
  std::vector<std::string> ChangedFiles() const;
  // Syncs done by the commits so far, for the benchmark.
  int syncs() const { return syncs_; }
  // The held writes kept in memory, at most (about) this many bytes: beyond
  // it they go to an unnamed scratch file in the folder, gone when the
  // transaction ends, so that a transaction of any size takes bounded memory.
  static constexpr size_t kDefaultHeldBudget = size_t{8} << 20;
  void set_held_budget(size_t bytes) { held_budget_ = bytes; }
  // Held blocks that went to the scratch file in the transactions ended so
  // far, for tests.
  uint64_t spilled_blocks() const { return spills_; }

  Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode) override;
  Result<std::unique_ptr<File>> OpenRegular(const std::string& path, OpenMode mode) override {
    return base_.OpenRegular(path, mode);
  }
  Result<std::unique_ptr<File>> Create(const std::string& path, OpenMode mode,
                                       uint32_t perm) override;
  // Scratch files are never journaled.
  Result<std::unique_ptr<File>> OpenTemporary(const std::string& dir, uint32_t perm) override {
    return base_.OpenTemporary(dir, perm);
  }
  Result<uint32_t> Permissions(const std::string& path) override { return base_.Permissions(path); }
  bool Exists(const std::string& path) override { return base_.Exists(path); }
  Status Remove(const std::string& path) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Result<std::vector<std::string>> ListDir(const std::string& dir) override {
    return base_.ListDir(dir);
  }
  Result<FileStamp> Stamp(const std::string& path) override;
  Status SyncDir(const std::string& dir) override;
  Date Today() override { return base_.Today(); }

  struct Node;   // one file of the folder (journal.cc)
  struct Block;  // held bytes of one block of a file (journal.cc)
  struct Held;   // where one held block is (journal.cc)

 private:
  friend class JournalFile;
  Node* NodeFor(const std::string& path);  // nullptr: not journaled
  // The held block `block` of `n` to write into (made when missing, brought
  // back into memory when spilled unless the caller writes it `whole`).
  Status HeldForWrite(Node& n, uint64_t block, Block** out, bool whole = false);
  // A held block to read: in memory, or read from the scratch file into *scratch.
  Status HeldForRead(const Held& h, Block* scratch, const Block** out);
  // Forgets the held blocks of `n` from `from_block` on.
  void DropHeld(Node& n, uint64_t from_block);
  // Once the held blocks in memory pass the budget, writes them all to the
  // scratch file beside the journal and lets go of their memory.
  Status SpillIfOver();
  // The scratch file, made when first needed.
  Status OpenSpill();
  // A whole block written (a changed index page evicted from its cache):
  // held in memory until the hold first spills, then written straight to its
  // slot of the scratch file, so that a large posting's pages cost one
  // write each and no memory.
  Status HoldWhole(Node& n, uint64_t block, const char* bytes);
  // Copies the bytes [a, b) of `f` to the scratch file of the commit's
  // pre-images of the files it leaves unsynced: where in *at, how many in *n.
  Status KeepAside(File& f, uint64_t a, uint64_t b, uint64_t* at, uint64_t* n);
  // The k bytes at offset of `n` as the transaction leaves them (k within its
  // size): the file's own through `base` below its cut-off, zeros above it,
  // and the held writes over them.
  Status ReadHeld(Node& n, File& base, uint64_t offset, size_t k, char* buf);
  // The checksum of the bytes [a, b) as the transaction leaves them.
  Status HeldCrc(Node& n, File& base, uint64_t a, uint64_t b, uint32_t* crc);
  // The spans below its old size that the commit of `n` overwrites or cuts off.
  Status HeldSpans(Node& n, std::vector<std::pair<uint64_t, uint64_t>>* spans);
  // Opens (or makes) the journal file and takes its lock.
  Status OpenJournal(const std::string& path, std::unique_ptr<File>* journal, bool* created);
  // Plays back a journal an earlier failed commit left, and the pre-images
  // of the files it left unsynced (kept aside: the journal has none of
  // them); OK when none.
  Status Repair();
  // Starts writing `n` in place (after its durable write), and keeps aside
  // the bytes before of its blocks in [offset, offset + len) not kept yet
  // (up to a megabyte of them in memory at a time: a small posting makes no
  // file).
  void StartInPlace(Node& n, File& base);
  Status KeepBefore(Node& n, File& base, uint64_t offset, uint64_t len);
  // Puts back the kept bytes of the files written in place, cuts them to
  // their sizes before and syncs them; forgets them once done.
  Status RestoreInPlace();
  // Syncs the idle header the last commit wrote, before a file it covered
  // changes outside a transaction: a power cut must not leave that journal
  // live over newer bytes, which it would take for a torn commit.
  Status SettleJournal(const std::string& name);
  // The steps of Commit, in order, each on the state it shares with the next.
  struct Committing;  // journal.cc
  // A handle to each file written, refusing one another program changed.
  Status OpenTouched(Committing& c);
  // What the journal is to hold of each file: sizes, stamp, regions.
  Status TakeImages(Committing& c, const std::vector<std::string>& unsynced);
  Status TakeRegions(Committing& c, size_t i);
  // Steps 1 and 2: the journal written and synced.
  Status WriteCommitJournal(Committing& c);
  // Step 3: *reached: how many of the files the writes got to.
  Status Apply(std::vector<Node*>& nodes, std::vector<File*>& handles,
               const std::vector<std::string>& unsynced, size_t* reached);
  // Step 4: the journal made idle.
  Status RetireCommitted(Committing& c);
  // After a failure `s` in step 3 or 4: the files put back; the status to report.
  Status UndoCommit(Committing& c, Status s);
  void Drop();

  Env& base_;
  std::string dir_;
  std::map<std::string, std::unique_ptr<Node>> nodes_;  // by normalised path
  bool active_ = false;
  bool broken_ = false;  // a commit failed half-way and its journal is still on disk
  struct Unsynced;       // with broken_: what Repair puts back beside the journal
  std::unique_ptr<Unsynced> unsynced_;
  bool idle_unsynced_ = false;          // the last commit's idle header may not be on disk yet
  std::vector<std::string> journaled_;  // names of the files the last commit covered
  int syncs_ = 0;
  size_t held_budget_ = kDefaultHeldBudget;
  size_t resident_ = 0;           // bytes of held blocks in memory
  std::unique_ptr<File> spill_;   // the scratch file, once a transaction spills
  std::unique_ptr<Block> whole_;  // a block every byte of which is written, for HoldWhole
  std::unique_ptr<File> aside_;   // a commit's pre-images of the files it leaves unsynced
  uint64_t aside_size_ = 0;
  uint64_t spill_slots_ = 0;  // blocks it has room for
  uint64_t spills_ = 0;       // spill_slots_ of the transactions ended
  bool in_place_on_ = false;
  struct InPlace;  // the files written in place, and their bytes before
  std::unique_ptr<InPlace> in_place_;
  struct Direct;  // the journal and pre-images of an open direct change
  std::unique_ptr<Direct> direct_;
  // With a direct change open: OK for a write of n bytes at offset (or, with
  // n == 0 and cut, a cut to offset) of file `name`.
  Status DirectWriteAllowed(const std::string& name, uint64_t offset, uint64_t n, bool cut) const;
};

}  // namespace vm::engine

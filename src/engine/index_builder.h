// The bulk builder of index files: entries in, a complete file out, in
// bounded memory.
//
//   EntrySorter   takes (key, record number) pairs with ascending record
//                 numbers, sorts them in runs of a fixed number of entries
//                 (a stable radix sort over the key bytes), writes each full
//                 run to a scratch file, and gives every entry back once in
//                 (key, record number) order by merging the runs. Memory: the
//                 run being filled (key length + 4 bytes an entry), 10 bytes an
//                 entry of sort scratch while a run is sorted, and while
//                 merging a read buffer per spilled run: 128 KiB each while
//                 their sum stays within a budget (4 MiB unless set), then
//                 that budget shared among them (an entry each at least).
//   TreeWriter    takes entries in order and writes the tree bottom-up while
//                 they come: leaves left to right, each filled to a fill
//                 factor (kBuildFillPercent) so that inserts after a build
//                 find room, then the inner levels over the first keys of the
//                 pages below, then the header. Memory: two pages and the
//                 first key of every leaf (about 1/200 of the file).
//   IndexBuilder  both, for one index file: written as path + ".tmp" beside
//                 the old file, synced and renamed over it, so a failed build
//                 leaves the old file as it was; the sort runs go to a
//                 scratch file without a name in the same folder, which
//                 nothing can be planted in place of and no stop leaves
//                 behind.
//
// Guarantees of a built file: every invariant IndexFile::Check verifies holds
// (in particular each page but the root is at least half full: the last two
// pages of a level share their entries when the last would be less); leaf j
// is page 1 + j, so a walk in key order reads the file front to back; with
// unique=true only the lowest record number of each key is kept.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/env.h"
#include "engine/index_file.h"
#include "engine/status.h"

namespace vm::engine {

// Leaves and inner pages of a bulk build are filled to this share of their
// capacity. Measured with the benchmark's 100,000 random appends after a
// build of 1,000,000 lines: 100 % splits nearly every leaf they touch; 88 %
// leaves about 30 free slots a leaf of STOCK1, enough that few split.
inline constexpr int kBuildFillPercent = 88;

class EntrySorter {
 public:
  // Runs of `run_entries` entries (at least 2). The scratch file, unnamed in
  // `scratch_dir` (Env::OpenTemporary) and readable by its owner only, is made
  // only when a first run has to leave memory, and closed by Release.
  EntrySorter(Env& env, std::string scratch_dir, int key_length, bool unique, size_t run_entries);
  EntrySorter(const EntrySorter&) = delete;
  EntrySorter& operator=(const EntrySorter&) = delete;
  ~EntrySorter();

  // Memory for this many entries is taken at the start (at most a run's worth).
  void Reserve(size_t entries);
  // The memory the merge's read buffers share; REQUIRES: called before Finish.
  void SetMergeReadBytes(size_t bytes);
  // Runs are sorted on the first `bytes` bytes of each key only, for keys
  // that carry data after the part that orders them; entries with equal
  // prefixes keep the order they were added in. REQUIRES: called before the
  // first Add, and the bytes after the prefix ascend in the order entries are
  // added (the merge of spilled runs compares whole keys).
  void SortOnPrefix(size_t bytes);
  // Writes the entries held in memory to the scratch file as a run and frees
  // the run's memory, for a sorter that waits, filled, while others work.
  Status SpillRun();
  // REQUIRES: key holds key_length bytes. Record numbers must strictly
  // ascend from one call to the next (kInvalidArgument otherwise).
  Status Add(const char* key, uint32_t recno);
  // Ends the input; Next then gives the entries.
  Status Finish();
  // The next entry in (key, record number) order, or false after the last.
  // With unique=true, only the first (lowest record number) of each key. The
  // key points into the sorter's buffers and stays valid until the next call.
  Result<bool> Next(const uint8_t** key, uint32_t* recno);

  // Frees the entries, the runs and the scratch file (the sorter gives no
  // more entries).
  void Release();

  size_t runs_written() const { return runs_.size(); }
  // The memory the merge's read buffers hold (from Finish on).
  size_t merge_buffer_bytes() const;
  // Entries of the run in memory.
  size_t held() const { return held_; }
  uint64_t entries_added() const { return added_; }

 private:
  struct FileRun;
  Status SortRun();
  void PrefetchEntry(uint32_t e) const;
  uint32_t RecnoAt(uint32_t e) const { return listed_ ? recnos_[e] : run_first_ + e; }
  Status Spill();
  Result<bool> NextRaw(const uint8_t** key, uint32_t* recno);
  Status Refill(FileRun& run);
  bool Less(size_t a, size_t b) const;
  void SiftDown(size_t i);

  Env& env_;
  std::string scratch_dir_;
  const size_t k_;
  const bool unique_;
  const size_t run_entries_;
  size_t sort_bytes_;  // the key bytes a run is sorted on
  std::unique_ptr<File> scratch_;
  uint64_t scratch_size_ = 0;
  std::string out_;  // spill buffer
  // The run in memory: keys back to back, their record numbers, and after
  // sorting the order of its entries.
  std::vector<uint8_t> keys_;  // sized for the run; held_ of them in use
  size_t held_ = 0;
  // Record numbers come in ascending order, as a rule one after another:
  // entry e of the run is then record run_first_ + e, and the numbers are
  // listed in recnos_ only from the first gap on (listed_).
  uint32_t run_first_ = 0;
  bool listed_ = false;
  std::vector<uint32_t> recnos_;
  std::vector<uint32_t> perm_;
  size_t mem_pos_ = 0;  // next entry of the sorted memory run to give
  uint32_t last_recno_ = 0;
  uint64_t added_ = 0;
  bool finished_ = false;
  // The merge: spilled runs, then the memory run as source runs_.size().
  std::vector<std::unique_ptr<FileRun>> runs_;
  size_t merge_read_bytes_ = 4 << 20;      // the budget of the read buffers ...
  size_t run_read_bytes_ = 0;              // ... each spilled run's share of ...
  std::unique_ptr<char[]> merge_buffers_;  // ... the one block of them all
  size_t merge_bytes_ = 0;
  std::vector<uint32_t> heap_;                  // sources with entries left, smallest first
  FileRun* refill_ = nullptr;                   // its buffer is used up; read on at the next call
  uint8_t prev_key_[IndexFile::kMaxKeyLength];  // key of the entry given last (unique only)
  bool have_last_ = false;
};

class TreeWriter {
 public:
  // Writes into `file` (empty); `fill_percent` 75..100.
  TreeWriter(File& file, std::string expression, int key_length, bool unique,
             int fill_percent = kBuildFillPercent);
  TreeWriter(const TreeWriter&) = delete;
  TreeWriter& operator=(const TreeWriter&) = delete;
  ~TreeWriter();

  // REQUIRES: strictly ascending (key, recno), no key twice when unique.
  Status Add(const uint8_t* key, uint32_t recno);
  // Writes the last leaves, the inner levels and the header, and starts
  // their write to the disk; the caller syncs the file.
  Status Finish(const TableStamp& stamp);

  uint64_t entries() const { return entries_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint64_t entries_ = 0;
};

class IndexBuilder {
 public:
  // kInvalidArgument for a key length or expression a file cannot hold.
  // The file is made with the permission bits `perm` (its table's,
  // TablePermissions), in place of whatever had the name path + ".tmp".
  static Result<std::unique_ptr<IndexBuilder>> Start(Env& env, const std::string& path,
                                                     const std::string& expression, int key_length,
                                                     bool unique, size_t run_entries,
                                                     uint32_t perm = kDefaultPermissions);
  IndexBuilder(const IndexBuilder&) = delete;
  IndexBuilder& operator=(const IndexBuilder&) = delete;
  ~IndexBuilder();

  void Reserve(size_t entries) { sorter_.Reserve(entries); }
  // As EntrySorter::Add.
  Status Add(const char* key, uint32_t recno) { return sorter_.Add(key, recno); }
  // Sorts, writes path + ".tmp", syncs it and renames it over `path`, then
  // syncs the directory (with sync_dir false the caller does, once for
  // several builds in one directory). Finish is Write, then Install.
  Status Finish(const TableStamp& stamp, bool sync_dir = true);
  // Sorts and writes path + ".tmp", starts its write to the disk, and frees
  // the sort's memory: several builds write their files one after another
  // and the disk catches up meanwhile, before Install syncs each. `written`
  // (may be empty) hears every so often how many entries are in the file.
  Status Write(const TableStamp& stamp,
               const std::function<void(uint64_t written)>& written = nullptr);
  // After Write: syncs path + ".tmp" and renames it over `path` (and syncs
  // the directory with sync_dir). A file written and never installed is
  // removed by the destructor, so the old index stays.
  Status Install(bool sync_dir = true);

  const EntrySorter& sorter() const { return sorter_; }

 private:
  IndexBuilder(Env& env, std::string path, std::string expression, int key_length, bool unique,
               size_t run_entries, uint32_t perm);
  Env& env_;
  std::string path_, expression_;
  int key_length_;
  bool unique_;
  uint32_t perm_;
  EntrySorter sorter_;
  std::unique_ptr<File> written_;  // path + ".tmp", between Write and Install
};

// Entries a run may hold so that sorters fed in step (one entry each per
// record), with keys of the given lengths, stay within `memory_bytes` in all:
// their runs side by side plus the scratch of one sort at a time.
size_t RunEntriesFor(size_t memory_bytes, const std::vector<int>& key_lengths);

}  // namespace vm::engine

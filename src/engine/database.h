// Database: the four numbered work areas, each holding at most one open
// table with its attached index files, and the modes that govern them
// (exclusive opening, unique indexes, soft seek).
//
// Guarantees:
//  1. Every operation works on the selected area and reports failure as a
//     Status; nothing here throws or aborts on bad data.
//  2. Attached indexes follow every append and field update (O(log n) pages
//     each); deleted records stay visible and indexed.
//  3. Staleness is detectable: an index carries the stamp (record count, size,
//     mtime) of the record file it matches and a dirty mark while an update is
//     open. Closing a table commits every attached index with the table's new
//     stamp, and re-stamps the other index files it is told of only when it can
//     prove they still match (see CloseTable). IndexIsCurrent checks a file
//     against its table from headers and stats alone.
//  4. A key is always computed from the expression text stored in the index.
//  5. Opening a table and attaching indexes read headers only.
//  6. On a table held exclusive, AppendBlank keeps the new record in memory
//     until the next change of the record or of the position (or closing):
//     then it is written once, with the values given by then, and entered in
//     the indexes once. recno() and record_count() count it meanwhile. A
//     record already current is not read again from a table held exclusive.
//
// Positions: records are numbered from 1. End of table is a position after
// the last record: eof() is true, recno() is record_count()+1 and fields read
// as empty. Skipping back before the first record sets bof() and stays on the
// first record. An empty table is at eof and bof at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/dbf_file.h"
#include "engine/env.h"
#include "engine/expression.h"
#include "engine/field.h"
#include "engine/index_file.h"
#include "engine/journal.h"
#include "engine/share.h"
#include "engine/status.h"

namespace vm::engine {

class Database;

// One index to build: its key expression text, its file name (".NTX" added
// when there is no extension) and whether it keeps one record per key.
struct IndexBuildRequest {
  std::string expression;
  std::string file_name;
  bool unique = false;
};

// Told of a build's progress: `done` of `total` units of work (every record
// read, then every entry written to each file), every so often.
using BuildProgress = std::function<void(uint64_t done, uint64_t total)>;

// Field name and value, as given to ReplaceMany and KeyFromValues.
using FieldValues = std::vector<std::pair<std::string, Value>>;

class WorkArea {
 public:
  int number() const { return number_; }
  bool used() const { return table_ != nullptr; }
  const std::string& alias() const { return alias_; }  // the table name, upper case; "" when empty
  DbfFile* table() { return table_.get(); }
  const std::vector<FieldDef>& fields() const;  // REQUIRES: used()
  const std::vector<std::string>& warnings() const;

  // --- indexes
  // Clears the attached list, then attaches the named index files in order
  // (empty names skipped); the first controls the order. Reads headers only.
  // kNotFound naming a missing file; kCorruption for one whose header is bad
  // or whose expression does not fit the table. On failure nothing is attached.
  Status SetIndexList(const std::vector<std::string>& names);
  size_t index_count() const { return indexes_.size(); }
  // File name (as found) of the index at `position` (1-based).
  const std::string& index_name(int position) const;
  // n-th attached index controls the order; 0 = record-number order.
  Status SetOrder(int n);
  int order() const { return order_; }
  // The expression of the controlling index; nullptr in record order.
  const Expression* order_expression() const;

  // --- positioning (all of them respect the filter except Goto)
  Status GoTop();
  Status GoBottom();
  // Goes to record `recno`; a number outside 1..record_count() goes to end of table.
  Status Goto(uint32_t recno);
  // Moves n records in the controlling order (n may be negative).
  Status Skip(int n = 1);
  // Seeks `key` in the controlling index: found() when an entry begins with it.
  // Otherwise, with soft seek on, the first entry with a greater key (or end of
  // table); without, end of table. kInvalidArgument in record order.
  Status Seek(std::string_view key);
  bool found() const { return found_; }
  bool eof() const { return eof_; }
  bool bof() const { return bof_; }
  uint32_t recno() const { return recno_; }
  bool deleted() const { return !eof_ && DbfFile::IsDeleted(record_); }
  uint32_t record_count() const;

  // --- fields of the current record (names in any case)
  Result<Value> Get(std::string_view field);
  // Field number `field` (0-based, as table()->FieldIndex gives it) into `out`,
  // as DbfFile::ReadField decodes it.
  Status ReadField(int field, Value* out);
  Status Replace(std::string_view field, const Value& value);
  // Writes several fields: every one of them or, when any fails (unknown name,
  // wrong type, overflow), none.
  Status ReplaceMany(const FieldValues& values);
  Result<std::string> ReadMemo(std::string_view field);
  Status WriteMemo(std::string_view field, const std::string& text);
  // Appends a blank record; it becomes current (see guarantee 6 for when it
  // reaches the file). Errors of the file may then be reported by the call
  // that writes it.
  Status AppendBlank();
  Status Delete();  // marks the current record deleted
  Status Recall();  // removes the mark
  // Removes the marked records, rebuilds the attached indexes, goes to the top.
  Status Pack();
  // Whether any record is marked deleted (a pack of a table with none would
  // only set its date of last update: see TouchDate).
  Result<bool> AnyDeleted();
  // Sets the table's date of last update to today, as its first change does.
  Status TouchDate();

  // --- keys
  // The key the controlling index would hold for a record with `values`
  // (the other fields blank). kInvalidArgument in record order.
  Result<std::string> KeyFromValues(const FieldValues& values) const;
  // The controlling index's key of the current record.
  Result<std::string> CurrentKey() const;

  // The table's other index files (not attached), which a commit in a
  // shared folder re-stamps when it proves they still match: clean, current
  // before the commit, none of their key fields changed, no record appended.
  void set_companion_indexes(std::vector<std::string> names) { companions_ = std::move(names); }

  // --- filter
  // Records for which `predicate` is false are passed over by Skip, GoTop,
  // GoBottom and Seek. The predicate is called with this area standing on the
  // record to test and may only read it. "" (or no predicate) clears the filter.
  void SetFilter(std::string text, std::function<bool(WorkArea&)> predicate);
  const std::string& filter_text() const { return filter_text_; }

 private:
  friend class Database;
  struct Attached {
    std::string name;  // as found in the directory
    std::string path;
    std::unique_ptr<IndexFile> file;
    Expression expr;
    bool current_at_attach;    // its stamp matched the table when attached
    size_t cache_outside = 0;  // its cache size outside a posting (0: none open)
  };

  WorkArea(Database* db, int number) : db_(db), number_(number) {}
  Status Open(const std::string& name);
  // Closes the table writing nothing and opens it again with the same
  // indexes, order, filter and record (a shared folder, after another
  // program's posting).
  Status Reopen();
  Status Close(const std::vector<std::string>& other_index_names);
  Status BuildIndexes(const std::vector<IndexBuildRequest>& wanted, const BuildProgress& progress);
  // The steps of BuildIndexes, in order, on the state they share.
  struct IndexBuild;  // database.cc
  Status CompileBuilds(const std::vector<IndexBuildRequest>& wanted, IndexBuild* b);
  Status StartBuilders(const std::vector<IndexBuildRequest>& wanted, IndexBuild* b);
  Status FeedBuilders(IndexBuild& b);
  Status InstallBuilt(IndexBuild& b, const TableStamp& stamp);
  Status Load(uint32_t recno);  // reads the record; recno past the end = eof
  void SetEof();
  bool Passes();
  Status IndexStep(bool forward, std::optional<IndexEntry>* e);
  // How many entries ahead an ordered step asks for the record it will need.
  static constexpr int kPrefetchAhead = 8;
  void PrefetchAhead(int ahead);
  Status WriteCurrent(const std::string& new_record);
  // Writes the record AppendBlank left in memory, as record_ holds it, and
  // enters it in the attached indexes. Kept pending when the write fails.
  Status FlushPendingAppend();
  // Appends `rec` now and enters it in the attached indexes; it becomes current.
  Status AppendNow(const std::string& rec);
  // Remembers the controlling index's entry the area now stands on.
  Status WalkToVisible(Attached& a, Result<std::optional<IndexEntry>> e, bool forward);
  void StandOn(const IndexEntry& e);
  Status RequireRecord() const;
  // Refuses a change while the changes of a failed posting stay undone.
  Status CheckChangesAllowed() const;
  // Pack and index builds replace files whole (each all or nothing on its
  // own): refused while a transaction is open.
  Status CheckNoChangesHeld() const;
  // Before a transaction: pages written out, the state of table and indexes marked.
  Status MarkForChanges();
  // While a posting is open, each index caches at most a fixed number of
  // pages: the changed pages it evicts go to the journal's hold, which keeps
  // a bounded part of them in memory, so that a posting of any size takes
  // the same memory.
  void BoundCachesForChanges(bool open);
  // After a transaction was undone: table, indexes and position as on disk.
  void Undo();

  Database* db_;
  int number_;
  std::string alias_;
  std::unique_ptr<DbfFile> table_;
  std::vector<Attached> indexes_;
  int order_ = 0;
  std::string record_;  // current record bytes (blank record at eof)
  uint32_t recno_ = 0;
  bool eof_ = true, bof_ = true, found_ = false;
  bool pending_append_ = false;  // record_ is an appended record not yet in the file
  bool record_read_ = false;     // record_ holds what the file holds for recno_
  // The controlling index's entry of the current record, when the position
  // came from that index (order 0: none); a step starts from it.
  int entry_order_ = 0;
  IndexEntry entry_;
  std::string filter_text_;
  std::function<bool(WorkArea&)> filter_;
  bool in_filter_ = false;
  // Re-stamps the companion indexes that matched `before` and that nothing
  // since touched, with `after` (a shared folder's commit).
  void RestampCompanions(const TableStamp& before, const TableStamp& after);
  // Whether an index over `expression` reads a field changed since the open.
  bool KeyTouched(const std::string& expression) const;

  std::vector<std::string> companions_;
  std::optional<TableStamp> stamp_before_commit_;
  // What changed since the table was opened, for re-stamping indexes on close.
  TableStamp stamp_at_open_;
  std::set<int> changed_fields_;
  bool appended_ = false, packed_ = false;
};

class Database {
 public:
  static constexpr int kAreaCount = 4;
  static constexpr const char* kIndexExtension = ".NTX";

  // Tables are found in `dir` (the current directory: "" or ".").
  Database(Env& env, std::string dir);
  ~Database();  // closes every area (errors are lost: call CloseAll to see them)
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  Env& env() { return *env_; }
  const std::string& dir() const { return dir_; }

  // Modes: exclusive opening (default on), unique indexes (off), soft seek (off).
  void set_exclusive(bool on) { exclusive_ = on; }
  bool exclusive() const { return exclusive_; }
  void set_unique(bool on) { unique_ = on; }
  bool unique() const { return unique_; }
  void set_soft_seek(bool on) { soft_seek_ = on; }
  bool soft_seek() const { return soft_seek_; }

  // Selects area 1..4, or the area whose table has this alias (any case).
  Status Select(int area);
  Status Select(std::string_view alias);
  // Selects an area known to exist (a table definition's, or one saved from
  // selected()); cannot fail. REQUIRES: 1 <= area <= kAreaCount
  void SelectArea(int area);
  int selected() const { return selected_; }
  WorkArea& current() { return *areas_[selected_ - 1]; }
  WorkArea& area(int n);  // REQUIRES: 1 <= n <= kAreaCount
  WorkArea* FindArea(std::string_view alias);

  // A file of this name (with extension) in the directory, in any case.
  bool FileExists(std::string_view name);
  static std::string IndexExtension() { return kIndexExtension; }

  // Opens table `name` (no extension) in the selected area, after closing what
  // it held; no index attached, positioned at the first record. A sharing
  // conflict leaves the area empty, returns kConflict and makes
  // network_error() true; other failures carry errno and the path tried.
  Status Use(std::string_view name);
  // True when the last Use met a sharing conflict.
  bool network_error() const { return network_error_; }

  // Closes the selected area's table: writes its header, commits the attached
  // indexes with the table's new stamp, and re-stamps the index files named in
  // `other_index_names` (not attached) when they matched the table at open and
  // nothing they depend on changed: none of the fields their expression reads,
  // no append, no pack. Other files are left as they are (and so read as stale).
  Status CloseTable(const std::vector<std::string>& other_index_names = {});
  Status CloseAll();

  // Builds an index over every record of the selected area's table (deleted
  // ones included), unique when unique mode is on. Replaces an existing file
  // of that name (any case); an attached index of that name is reopened.
  Status BuildIndex(std::string_view expression, std::string_view file_name);
  // Builds several indexes of the selected table in one pass over its records;
  // `progress` (may be empty) hears how far it is.
  Status BuildIndexes(const std::vector<IndexBuildRequest>& wanted,
                      const BuildProgress& progress = nullptr);

  // True when index `index_name` (".NTX" added when there is no extension)
  // matches table `table_name` on disk: same record count, size and mtime as
  // stamped, and not left dirty. Reads headers and stats only.
  bool IndexIsCurrent(std::string_view index_name, std::string_view table_name);
  // True when index `index_name` carries exactly this key expression and
  // uniqueness (a file copied from another index may be stamped current and
  // still hold other keys). Reads its header only.
  bool IndexHasKey(std::string_view index_name, std::string_view expression, bool unique);

  // --- all-or-nothing changes (engine/journal.h)
  // Between BeginChanges and CommitChanges every write to the tables, their
  // memo and index files is held in memory; CommitChanges puts all of it into
  // the files through the rollback journal (synced), or none of it. Undoing
  // (UndoChanges, or a failed commit) drops what was held and brings every
  // open table, index and work area back to the files as they are: record
  // counts, headers, cached index pages, the current record.
  enum class Changes {
    kNone,    // no transaction: writes go to the files at once
    kOpen,    // writes are held
    kUndone,  // undone after an error: changes are refused until EndChanges
  };
  // REQUIRES: changes() == kNone. On failure the state is kUndone.
  Status BeginChanges();
  // Ends the transaction; on failure nothing of it remains. From kUndone it
  // only ends it, with an error.
  Status CommitChanges();
  void UndoChanges();  // kOpen -> kUndone
  void EndChanges();   // undoes an open transaction, then kNone
  Changes changes() const { return changes_; }
  JournalEnv& journal() { return *journal_; }

  // --- a shared folder (engine/share.h)
  // With a share, tables open with shared locks (exclusive opening off) and
  // each commit leaves the indexes it changed clean and stamped with their
  // table, so that every program finds them current; without (the
  // default), every table is held exclusive as before.
  void set_share(std::unique_ptr<FolderShare> share);
  FolderShare* share() { return share_.get(); }
  // The Env the Database was made over (below the journal).
  Env& base_env() { return *base_env_; }
  // Every open table closed (writing nothing) and opened again as it was:
  // what other programs committed since is read from the files.
  Status ReopenAll();
  // With the writer's lock held, before a posting: a journal a stopped
  // writer left is played back, indexes it left unfinished are rebuilt,
  // the tables are opened again when another program committed, and the
  // posting is marked as being written. REQUIRES: share() and its writing().
  Status PrepareSharedPosting();
  // While set (not OK), every Use fails with it as a sharing conflict: the
  // folder's mode could not be followed (a share file that is not sound, a
  // shared folder whose locks do not work, a folder another program has alone).
  void set_refusal(Status why) { refusal_ = std::move(why); }
  const Status& refusal() const { return refusal_; }

 private:
  friend class WorkArea;
  std::unique_ptr<JournalEnv> journal_;
  Changes changes_ = Changes::kNone;
  Env* base_env_;
  Env* env_;
  std::unique_ptr<FolderShare> share_;
  Status refusal_;
  std::string dir_;
  std::vector<std::unique_ptr<WorkArea>> areas_;
  int selected_ = 1;
  bool exclusive_ = true, unique_ = false, soft_seek_ = false, network_error_ = false;
};

// IndexIsCurrent for a directory, without a Database.
bool IndexIsCurrent(Env& env, const std::string& dir, std::string_view index_name,
                    std::string_view table_name);

// `name` with ".NTX" added when it has no extension.
std::string IndexFileName(std::string_view name);

}  // namespace vm::engine

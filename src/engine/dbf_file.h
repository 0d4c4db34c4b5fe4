// DbfFile: one table's record file (.DBF) and, when it has memo fields, its
// memo file (.DBT, see memo_file.h).
//
// Guarantees:
//  1. Files are written in the strict form below and read in every lenient
//     form other writers produce; anything else is refused with a Status
//     (kCorruption / kUnsupported / kNotFound) naming the file, never a crash,
//     a hang or an allocation larger than the file.
//  2. The header's record count and date are right after every append. An
//     append writes the record over the old 0x1A, then a new 0x1A, then the
//     header: a stop in between leaves whole (or, torn, partial) records
//     beyond the count (the journal of a Database undoes such a stop). A
//     table whose count disagrees with its file (records or bytes past the
//     count, or fewer records than counted) is never cut at open: it is read
//     up to the records it holds and counts, and every write to it is refused
//     with kCountMismatch until SettleRecordCount, on the user's choice, takes
//     the records past the count in or cuts them off.
//  3. A field update changes the record only when every value of it encodes;
//     a number too wide is kOverflow and no byte changes.
//  4. Pack writes the packed record file beside the old one and puts it in
//     place by one rename when complete; memos keep their blocks, so a record
//     is never paired with another record's memo; see Pack().
//  5. Text passes in and out as code page 437; a file marked as code page 850
//     or 1252 is converted on the way.
//  6. Opening reads the header only: its cost does not depend on the table's size.
//  7. Nothing another program wrote is written over. Exclusive use keeps out
//     only programs that take locks, so before each write the record file's
//     size, mtime and count of names (read from the open file, so that a new
//     file renamed over its name counts as a change; its header where there
//     is no stamp to go by), and the memo file's size and next-free block,
//     are compared with what this object last left there: a table changed
//     meanwhile is refused with kChanged and no byte is written. (A change
//     within the same tick of the file system's clock as this object's last
//     write, that keeps the size, cannot be told apart.)
//  8. A rewritten record keeps the file's own bytes in every field whose text
//     did not change, so a character that code page 437 cannot show (read as
//     '?') is never lost by rewriting another field.
// Files are found without regard to the case of their names and keep the name
// they were found under; files the engine creates get upper-case names.
//
// Record file format (numbers little-endian):
//
//   | offset | size | meaning                                                    |
//   |--------|------|------------------------------------------------------------|
//   | 0      | 1    | version: 0x03, or 0x83 when a field is M                   |
//   | 1      | 3    | last update: year-1900, month, day                         |
//   | 4      | 4    | record count (uint32), deleted records included            |
//   | 8      | 2    | header length hlen = 32 + 32*fields + 1                    |
//   | 10     | 2    | record length rlen = 1 + sum of field widths               |
//   | 12     | 17   | 0x00                                                       |
//   | 29     | 1    | language driver: 0x01 = code page 437 (0x02 850, 0x03/0x57 |
//   |        |      | 1252; 0x00 = unmarked: NAME.CPG if present, else 437)      |
//   | 30     | 2    | 0x00                                                       |
//   | 32     | 32n  | field descriptors, below                                   |
//   | hlen-1 | 1    | 0x0D (readers also accept padding after it)                |
//   | hlen   | rlen | record 1, then record 2, ...                               |
//   | end    | 1    | 0x1A after the last record                                 |
//
//   field descriptor
//   | 0  | 11 | name, upper-case ASCII, NUL-padded (read up to the first NUL) |
//   | 11 | 1  | type C N D L M                                                 |
//   | 12 | 4  | 0x00 (ignored when read)                                      |
//   | 16 | 1  | width                                                          |
//   | 17 | 1  | decimals                                                       |
//   | 18 | 14 | 0x00                                                           |
//
//   record: deleted flag (0x20 live, 0x2A '*' deleted), then the fields in
//   order. C blank-padded text; N right-aligned decimal text, blank = empty;
//   D YYYYMMDD, 8 blanks = empty; L T/F, blank = unknown; M memo block number
//   right-aligned, 10 blanks = no memo.
//
// Example: a table with fields CODE C(5) and QTY N(6,0), 1 record "AB", 12,
// written on 2026-12-22:
//   00: 03 7E 0C 16 01 00 00 00 61 00 0C 00 00 .. 00 01 00 00   hlen 97, rlen 12
//   20: 43 4F 44 45 00 00 00 00 00 00 00 43 00 00 00 00 05 00 ..  CODE C 5
//   40: 51 54 59 00 .. 00 4E 00 00 00 00 06 00 ..                QTY N 6.0
//   60: 0D 20 41 42 20 20 20 20 20 20 20 31 32 1A                 ' AB       12' 1A
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/codepage.h"
#include "engine/env.h"
#include "engine/field.h"
#include "engine/memo_file.h"
#include "engine/status.h"

namespace vm::engine {

// The name under which `name` exists in `dir`, compared without regard to
// case (an exact match wins); kNotFound with the path tried otherwise.
Result<std::string> FindFileNoCase(Env& env, const std::string& dir, const std::string& name);

// True when `name` is a plain file name (letters, digits, '_', '-', '$', at
// most one '.'), so that it cannot reach outside its directory.
bool IsPlainFileName(std::string_view name);

// The fixed start of a record file's header (offsets 0 to 11 in the table
// above), decoded in this one place for every reader in the engine.
struct DbfHeader {
  static constexpr size_t kSize = 12;
  uint8_t version = 0;
  uint8_t yy = 0, mm = 0, dd = 0;  // last update: year-1900, month, day
  uint32_t record_count = 0;       // as the header says (the file may hold fewer)
  uint16_t header_length = 0, record_length = 0;
};
// Decodes the first DbfHeader::kSize bytes of `h`.
DbfHeader DecodeDbfHeader(const char* h);
// Reads and decodes the header of the record file at `path`; kCorruption
// when the file is shorter than that.
Result<DbfHeader> ReadDbfHeader(Env& env, const std::string& path);

struct DbfOpenOptions {
  bool writable = true;
  bool exclusive = true;  // hold an OS lock on the record file while open
  // Without `exclusive`: hold a shared lock (a shared folder), which keeps
  // out any program that holds the table exclusive.
  bool shared_lock = false;
};

class DbfFile {
 public:
  ~DbfFile();  // closes (errors are lost: call Close() to see them)
  DbfFile(const DbfFile&) = delete;
  DbfFile& operator=(const DbfFile&) = delete;

  // Writes a new empty table NAME.DBF (and NAME.DBT when a field is M) in
  // `dir`. kInvalidArgument for bad definitions or when a file of that name
  // exists in any case. Written beside and renamed into place.
  static Status Create(Env& env, const std::string& dir, const std::string& name,
                       const std::vector<FieldDef>& fields);

  // Opens NAME.DBF (name without extension, found in any case). With
  // `exclusive`, a file held by another open is kConflict. A missing memo
  // file is kNotFound naming it. Finishes or undoes a pack that was stopped
  // half-way (see Pack()).
  static Result<std::unique_ptr<DbfFile>> Open(Env& env, const std::string& dir,
                                               const std::string& name,
                                               const DbfOpenOptions& options = {});

  // Writes what is pending (the header), syncs and releases the files.
  Status Close();

  const std::string& path() const { return path_; }
  const std::string& memo_path() const { return memo_path_; }  // "" without memo fields
  const std::string& dir() const { return dir_; }
  const std::string& name() const { return name_; }  // base name, upper case
  const std::vector<FieldDef>& fields() const { return fields_; }
  int FieldIndex(std::string_view field_name) const;  // any case; -1 when absent
  int field_offset(int i) const { return offsets_[i]; }
  uint32_t record_count() const { return count_; }
  int header_length() const { return hlen_; }
  int record_length() const { return rlen_; }
  CodePage code_page() const { return cp_; }
  bool has_memo() const { return memo_ != nullptr; }
  // The header's last-update date: 1900 + YY, plus 100 when that is before 1980.
  Date last_update() const { return last_update_; }
  // Things the reader tolerated (count differing from the file size, ...).
  const std::vector<std::string>& warnings() const { return warnings_; }
  // Whole records found after the header count (an interrupted append).
  uint32_t records_beyond_count() const { return beyond_count_; }
  // The header count when it promised more records than the file holds, else 0.
  uint32_t header_count_claimed() const { return claimed_count_; }
  // Bytes after the last whole record that are not the one end mark (part of
  // a record), 0 for none.
  uint64_t stray_bytes() const { return stray_bytes_; }
  // OK when the header count matches the file (guarantee 2); else
  // kCountMismatch naming the table and what disagrees, the status every
  // write is refused with.
  Status CountSettled() const;
  // Settles a count that disagrees with the file, the one write such a table
  // takes: with `take` the whole records past the count are taken in (the
  // count rises to them), otherwise they are cut off; a count higher than the
  // records held comes down to them. Bytes after the last record kept (a
  // partial record among them) are cut, and the end mark follows it. A
  // no-op on a settled table.
  Status SettleRecordCount(bool take);
  // Record `n` past the header count (1..records_beyond_count()) as
  // ReadRecord gives a record, to show before the user chooses.
  Status ReadRecordPastCount(uint32_t n, std::string* rec);

  // A live record with every field empty.
  std::string BlankRecord() const;
  // Record bytes in code page 437, deleted flag first. recno 1..record_count().
  Status ReadRecord(uint32_t recno, std::string* rec);
  // Records first..first+n-1 back to back (n*rlen bytes).
  Status ReadRecords(uint32_t first, uint32_t n, std::string* out);
  // A hint that record recno will be read soon (ignored when there is none).
  void PrefetchRecord(uint32_t recno);
  Status WriteRecord(uint32_t recno, const std::string& rec);
  // Appends `rec` as record record_count()+1 and returns its number: one
  // write of the record and the new end mark, then one of the header's count
  // and date.
  Result<uint32_t> AppendRecord(const std::string& rec);
  // OK when an append can be tried now; kIOError for a table that is closed,
  // open read-only or full.
  Status CheckAppend() const;
  // Opened with exclusive use: no program that takes locks changes the files meanwhile.
  bool exclusive() const { return exclusive_; }
  // OK when the record file is exactly as this object last left it
  // (guarantee 7; the memo file checks itself before each memo it writes);
  // kChanged naming the table when another program changed it.
  Status VerifyUnchanged();

  // Bulk appends, for data sets far larger than an operator types (the
  // companion tool's generator). BulkAppend buffers `rec` (record bytes as
  // for AppendRecord) and writes it, with the records before it, in large
  // blocks after the counted records; FinishBulk writes what is buffered,
  // the end mark, syncs, and only then the header's count and date, and
  // syncs again. A stop before FinishBulk leaves the old count and whole
  // records beyond it (guarantee 2: to be settled before the next write).
  // Other appends and writes must wait until FinishBulk.
  Status BulkAppend(std::string_view rec);
  Status FinishBulk();
  // FinishBulk in two steps, so that the count can go into the header as
  // part of a larger change covered by the journal (engine/journal.h): FlushBulk writes the
  // buffered records and the end mark after them and syncs the files, leaving the header's count as
  // it was (the records lie beyond it, as after a stop); CountBulk then writes the count and date,
  // through the Env like any other write (no sync of its own). No more BulkAppend after FlushBulk
  // until CountBulk.
  Status FlushBulk();
  Status CountBulk();
  uint32_t bulk_pending() const { return bulk_count_; }
  // Writes `text` as a new memo and returns its block (0 for ""), for a record
  // built by the caller (EncodeMemoPointer puts the block into it).
  Result<uint32_t> AppendMemo(const std::string& text);

  // Reads a field from record bytes; for M the memo text is read.
  Result<Value> GetField(std::string_view rec, int field);
  // The same into `out`, reusing the text it holds: a reader of many records
  // decodes each field into one value without allocating for every record.
  // On failure `out` is unspecified.
  Status ReadField(std::string_view rec, int field, Value* out);
  // Writes several fields into `rec`: all of them or, on any failure, none
  // (memo text goes to new memo blocks first; those stay unused when a later
  // value fails). `rec` itself is not written to the file here.
  Status SetFields(std::string* rec, const std::vector<std::pair<int, Value>>& values);
  static bool IsDeleted(std::string_view rec) { return !rec.empty() && rec[0] == '*'; }
  static void SetDeleted(std::string* rec, bool deleted) { (*rec)[0] = deleted ? '*' : ' '; }

  // Removes every record marked deleted, keeping the others in order. The
  // new record file is written as NAME.DBF.PAK beside the old one, synced,
  // then renamed over it: that one rename is the moment the pack takes
  // effect. The memo file is left as it is and the kept records keep their
  // memo block numbers, so at every moment each record is read with its own
  // memo (the blocks of removed records stay unused). Open() removes a
  // leftover NAME.DBF.PAK; a NAME.DBT.PAK without it (left by a pack that
  // also rewrote the memo file) is the memo file of the packed table and is
  // renamed into place.
  Status Pack();
  // Whether any record is marked deleted.
  Result<bool> AnyDeleted();
  // Sets the header's date of last update to today, as the first change
  // after opening does (all that a pack that removes nothing would change).
  Status TouchDate();

  // The rules of Check() that need no record read: 1, 2, 3 and 7. Each
  // problem found goes to *problems with its rule number.
  struct HeaderProblem {
    int rule;
    std::string text;
  };
  Status CheckHeader(std::vector<HeaderProblem>* problems);

  // Verifies the invariants below over the whole table, reading every record;
  // every problem found goes to *problems (when given) and the first one is
  // returned as kCorruption. OK for a whole table.
  //   1. The version byte is 0x83 exactly when a field is M.
  //   2. The header's record count equals the whole records in the file.
  //   3. After the last record comes one 0x1A and nothing else (a missing
  //      0x1A is tolerated: other writers leave it out).
  //   4. Every deleted flag is ' ' or '*'.
  //   5. Every field of every record reads: numbers, dates, memo block numbers.
  //   6. Every memo a record points to lies inside the memo file and ends there.
  //   7. The memo file's next-free block number is at least 1 and not past
  //      the end of the file.
  Status Check(std::vector<std::string>* problems = nullptr);

  // The header written and everything synced (before the file is stamped).
  Status Flush();
  // Size and mtime of the record file as the file system has them now.
  Result<FileStamp> Stamp();
  bool modified() const { return modified_; }

  // All-or-nothing changes (engine/journal.h): Mark remembers what is kept in
  // memory; Undo, once the journal has dropped the held writes, reads the
  // header and the memo file's size from the files again and returns to the mark.
  void Mark() {
    marked_modified_ = modified_;
    marked_known_ = known_;
    marked_known_valid_ = known_valid_;
    written_since_mark_ = false;
  }
  // After a commit of the journal wrote this object's changes to the file: the
  // file as it is now is this object's own (its time and size moved). A table
  // the commit did not write keeps the stamp it had, so that a change another
  // program made to it meanwhile is still noticed at its next write.
  void Committed() {
    if (written_since_mark_) NoteOwnWrite();
    written_since_mark_ = false;
  }
  Status Undo();

 private:
  DbfFile() = default;
  // Opening's steps: the header read and checked, the fields, the record
  // count set against the file's size, the code page.
  Status LoadHeader();
  Status ReadHeader(uint64_t size, uint32_t* header_count);
  Status ReadFields();
  Status SettleCounts(uint64_t size, uint32_t header_count);
  void ChooseCodePage();
  Status RecoverPack();
  Status CheckOpen() const;
  Status Touch();  // the first change of a session: date into the header
  Status WriteHeaderCountAndDate();
  Status ReadRawRecords(uint32_t first, uint32_t n, std::string* out);  // file's code page
  // Record bytes in the file's code page; with `recno`, fields whose text is
  // unchanged keep the bytes the file holds (guarantee 8).
  Status EncodeForFile(const std::string& rec, std::string* bytes, uint32_t recno = 0);
  // Runs one write operation: refused when the table changed under this
  // object or (unless `settling`) its count is not settled, and the file's
  // stamp taken again afterwards (it is our change).
  template <class Op>
  auto Writing(Op op, bool settling = false) -> decltype(op());
  void NoteOwnWrite();
  Result<FileStamp> CurrentStamp();  // of the open record file
  Result<uint32_t> AppendNow(const std::string& rec);

  Env* env_ = nullptr;
  std::string dir_, name_, path_, memo_path_;
  std::unique_ptr<File> file_;
  std::unique_ptr<MemoFile> memo_;
  std::vector<FieldDef> fields_;
  std::vector<int> offsets_;
  std::string header_;  // the header bytes as read (copied into a packed file)
  uint32_t count_ = 0, beyond_count_ = 0, claimed_count_ = 0;
  uint64_t stray_bytes_ = 0;
  int hlen_ = 0, rlen_ = 0;
  CodePage cp_ = CodePage::kCp437;
  Date last_update_;
  std::vector<std::string> warnings_;
  bool writable_ = false, exclusive_ = false, modified_ = false, closed_ = false;
  bool marked_modified_ = false;
  // The file ends with the end mark this object wrote after record count_
  // (known after an append to a table held exclusive).
  bool end_known_ = false;
  std::string write_buffer_;   // record bytes on their way to the file
  std::string bulk_buffer_;    // BulkAppend's records on their way to the file
  uint32_t bulk_count_ = 0;    // records appended in bulk and not yet counted
  bool bulk_flushed_ = false;  // FlushBulk wrote them; CountBulk is next
  uint64_t bulk_offset_ = 0;   // where the buffer goes
  FileStamp known_;            // the record file as this object last left it
  bool known_valid_ = false;
  FileStamp marked_known_;  // known_ when Mark ran, which Undo puts back
  bool marked_known_valid_ = false;
  bool written_since_mark_ = false;  // a write went through Writing since Mark
};

// Creates an empty table; the same as DbfFile::Create (for the companion tool).
inline Status CreateTable(Env& env, const std::string& dir, const std::string& name,
                          const std::vector<FieldDef>& fields) {
  return DbfFile::Create(env, dir, name, fields);
}

}  // namespace vm::engine

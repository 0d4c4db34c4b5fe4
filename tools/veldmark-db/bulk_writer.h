// BulkAppender: appends many records to an existing table at once, for data
// sets far larger than an operator ever types (the generator, the benchmark).
//
// Guarantees: the table is held under the engine's exclusive lock while the
// appender lives. Records are encoded by the engine's field rules and written
// in large blocks after the last counted record; the header's record count
// and the end mark are written only by Finish(), after every record, and the
// files are synced. A stop before Finish() therefore leaves the table with
// its old count and some whole records beyond it, which the engine ignores
// (and overwrites on its next append) and `veldmark-db check` reports. Memo
// text goes to the memo file before the record that links to it.
//
// The bytes written here are those of dbf_file.h: records of the record
// length back to back from the header length on, then 0x1A; in the header,
// offset 1-3 the date of the last update (year-1900, month, day) and offset
// 4-7 the record count, a little-endian uint32. For example, 2 records of
// length 12 appended to an empty table with header length 97 go to offsets
// 97 and 109, the 0x1A to 121, and the header gets 02 00 00 00 at offset 4.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dbf_file.h"
#include "engine/env.h"
#include "engine/field.h"
#include "engine/memo_file.h"
#include "engine/status.h"

namespace vm::tool {

class BulkAppender {
 public:
  // Opens table `name` (no extension) of `dir` for appending. Only tables in
  // code page 437 are taken (the ones this system writes).
  static engine::Result<std::unique_ptr<BulkAppender>> Open(engine::Env& env,
                                                            const std::string& dir,
                                                            const std::string& name);
  ~BulkAppender();  // without Finish(), the appended records stay uncounted

  const std::vector<engine::FieldDef>& fields() const { return table_->fields(); }
  // Field position by name (any case); -1 when absent.
  int FieldIndex(std::string_view name) const { return table_->FieldIndex(name); }
  // A live record with every field blank.
  std::string BlankRecord() const { return table_->BlankRecord(); }

  // Writes field `field` of `rec`. For a memo field the text is written to the
  // memo file now and `rec` gets its block number ("" = no memo).
  engine::Status Set(std::string* rec, int field, const engine::Value& value);
  static void SetDeleted(std::string* rec, bool deleted) { (*rec)[0] = deleted ? '*' : ' '; }

  engine::Status Append(std::string_view rec);
  uint32_t appended() const { return appended_; }
  // Writes what is buffered, the end mark and the header, and syncs.
  engine::Status Finish();

 private:
  BulkAppender() = default;
  engine::Status FlushBuffer();

  engine::Env* env_ = nullptr;
  std::unique_ptr<engine::DbfFile> table_;  // read for the layout; holds the lock
  std::unique_ptr<engine::File> file_;      // the record file, written here
  std::unique_ptr<engine::MemoFile> memo_;
  uint64_t next_offset_ = 0;  // where the buffer goes
  uint32_t first_count_ = 0;  // the header count at open
  uint32_t appended_ = 0;
  std::string buffer_;
  bool finished_ = false;
};

}  // namespace vm::tool

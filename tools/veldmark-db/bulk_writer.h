// BulkAppender: appends many records to an existing table at once, for data
// sets far larger than an operator ever types (the generator, the benchmark).
//
// Guarantees: the table is held under the engine's exclusive lock while the
// appender lives. Records are encoded by the engine's field rules and written
// through the engine's bulk-append path (DbfFile::BulkAppend): in large
// blocks after the last counted record, the header's record count written
// only by Finish(), after every record, with the files synced. A stop before
// Finish() leaves the table with its old count and whole records beyond it,
// which the engine cuts off at its next read-write open and `veldmark-db
// check` reports. Memo text goes to the memo file before the record that
// links to it. No byte of the files is written here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dbf_file.h"
#include "engine/env.h"
#include "engine/field.h"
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

  std::unique_ptr<engine::DbfFile> table_;  // holds the lock; writes every byte
  uint32_t appended_ = 0;
  bool finished_ = false;
};

}  // namespace vm::tool

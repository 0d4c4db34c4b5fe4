// Bulk appends through the engine's bulk-append path.
#include "tools/veldmark-db/bulk_writer.h"

#include "engine/codepage.h"

namespace vm::tool {

using engine::Status;

// Appends records to one open table, with the engine doing the encoding and the writing. A caller
// opens the appender, fills a record buffer field by field with Set, hands it to Append, and ends
// with Finish, after which further appends are refused. Engine errors come back as the Status of
// the call that met them.
engine::Result<std::unique_ptr<BulkAppender>> BulkAppender::Open(engine::Env& env,
                                                                 const std::string& dir,
                                                                 const std::string& name) {
  engine::DbfOpenOptions options;
  options.writable = true;
  options.exclusive = true;
  auto table = engine::DbfFile::Open(env, dir, name, options);
  if (!table.ok()) return table.status();
  if ((*table)->code_page() != engine::CodePage::kCp437) {
    return Status::Unsupported("table " + (*table)->path() + " is not in code page 437");
  }
  std::unique_ptr<BulkAppender> a(new BulkAppender());
  a->table_ = std::move(*table);
  return a;
}

BulkAppender::~BulkAppender() = default;

Status BulkAppender::Set(std::string* rec, int field, const engine::Value& value) {
  const auto& fields = table_->fields();
  if (field < 0 || field >= static_cast<int>(fields.size())) {
    return Status::InvalidArgument("no field " + std::to_string(field) + " in " + table_->path());
  }
  const engine::FieldDef& f = fields[field];
  // `rec` must already have the table's full record length, as BlankRecord gives it, because the
  // field is written in place at its offset.
  char* out = rec->data() + table_->field_offset(field);
  if (f.type == engine::FieldType::kMemo) {
    auto block = table_->AppendMemo(value.text());
    if (!block.ok()) return block.status();
    // The memo text is stored first because its block number is known only then.
    engine::EncodeMemoPointer(*block, out);
    return Status::OK();
  }
  return engine::EncodeField(f, value, out);
}

Status BulkAppender::Append(std::string_view rec) {
  if (finished_) return Status::InvalidArgument("append after Finish on " + table_->path());
  if (rec.size() != static_cast<size_t>(table_->record_length())) {
    return Status::InvalidArgument("record of " + std::to_string(rec.size()) + " bytes for " +
                                   table_->path());
  }
  VM_RETURN_IF_ERROR(table_->BulkAppend(rec));
  // Counted only after the engine took the record, so a failed append leaves appended() as it was.
  ++appended_;
  return Status::OK();
}

Status BulkAppender::Finish() {
  if (finished_) return Status::OK();
  VM_RETURN_IF_ERROR(table_->FinishBulk());
  // Set only on success: a failed Finish can be called again, while a repeat after success does
  // nothing.
  finished_ = true;
  return Status::OK();
}

}  // namespace vm::tool

// Bulk appends: records buffered and written in blocks, the count last.
#include "tools/veldmark-db/bulk_writer.h"

#include <algorithm>

#include "engine/codepage.h"
#include "engine/coding.h"

namespace vm::tool {
namespace {

using engine::Status;

constexpr size_t kBufferBytes = 4 << 20;

}  // namespace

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
  a->env_ = &env;
  a->table_ = std::move(*table);
  auto file = env.Open(a->table_->path(), engine::OpenMode::kReadWrite);
  if (!file.ok()) return file.status();
  a->file_ = std::move(*file);
  if (a->table_->has_memo()) {
    auto memo = engine::MemoFile::Open(env, a->table_->memo_path(), true, engine::CodePage::kCp437);
    if (!memo.ok()) return memo.status();
    a->memo_ = std::move(*memo);
  }
  a->first_count_ = a->table_->record_count();
  a->next_offset_ =
      a->table_->header_length() + uint64_t{a->first_count_} * a->table_->record_length();
  a->buffer_.reserve(kBufferBytes + a->table_->record_length());
  return a;
}

BulkAppender::~BulkAppender() = default;

Status BulkAppender::Set(std::string* rec, int field, const engine::Value& value) {
  const auto& fields = table_->fields();
  if (field < 0 || field >= static_cast<int>(fields.size())) {
    return Status::InvalidArgument("no field " + std::to_string(field) + " in " + table_->path());
  }
  const engine::FieldDef& f = fields[field];
  char* out = rec->data() + table_->field_offset(field);
  if (f.type == engine::FieldType::kMemo) {
    if (memo_ == nullptr) return Status::NotFound("table " + table_->path() + " has no memo file");
    auto block = memo_->Append(value.text);
    if (!block.ok()) return block.status();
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
  if (uint64_t{first_count_} + appended_ >= 0xFFFFFFFFu) {
    return Status::IOError("table " + table_->path() + " is full");
  }
  buffer_.append(rec);
  ++appended_;
  if (buffer_.size() >= kBufferBytes) return FlushBuffer();
  return Status::OK();
}

Status BulkAppender::FlushBuffer() {
  if (buffer_.empty()) return Status::OK();
  VM_RETURN_IF_ERROR(file_->WriteAt(next_offset_, buffer_.data(), buffer_.size()));
  next_offset_ += buffer_.size();
  buffer_.clear();
  return Status::OK();
}

Status BulkAppender::Finish() {
  if (finished_) return Status::OK();
  VM_RETURN_IF_ERROR(FlushBuffer());
  // The end mark, then nothing after it (leftovers of an earlier stopped append).
  VM_RETURN_IF_ERROR(file_->WriteAt(next_offset_, "\x1A", 1));
  VM_RETURN_IF_ERROR(file_->Truncate(next_offset_ + 1));
  if (memo_ != nullptr) VM_RETURN_IF_ERROR(memo_->Sync());
  VM_RETURN_IF_ERROR(file_->Sync());
  // Only now, with every record on disk, the header counts them.
  uint32_t count = first_count_ + appended_;
  engine::CivilDate today = env_->Today();
  char h[7];
  h[0] = static_cast<char>(std::clamp(today.year - 1900, 0, 255));
  h[1] = static_cast<char>(today.month);
  h[2] = static_cast<char>(today.day);
  vm::engine::Store32(h + 3, count);
  VM_RETURN_IF_ERROR(file_->WriteAt(1, h, sizeof h));
  VM_RETURN_IF_ERROR(file_->Sync());
  finished_ = true;
  return Status::OK();
}

}  // namespace vm::tool

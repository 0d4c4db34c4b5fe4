// Work areas: positioning in record or index order, filters, field updates
// that keep the attached indexes in step, index builds, and the stamps that
// tell whether an index still matches its table.
#include "engine/database.h"

#include <algorithm>
#include <cstring>

#include "engine/coding.h"
#include "engine/index_builder.h"

namespace vm::engine {
namespace {

// Records read per chunk while building indexes.
constexpr size_t kBuildChunkBytes = 1 << 20;
// The sorted runs of one index build, all its indexes together.
constexpr size_t kBuildSortBytes = 40 << 20;

bool IsTableName(std::string_view name) {
  return IsPlainFileName(name) && name.find('.') == std::string_view::npos;
}

// The stamp of a record file as it is on disk: the record count the engine
// would use (the header's, or fewer when the file holds fewer whole records),
// the size and the mtime. Reads 12 bytes and stats.
Result<TableStamp> StampOfTableFile(Env& env, const std::string& path) {
  auto st = env.Stamp(path);
  if (!st.ok()) return st.status();
  auto head = ReadDbfHeader(env, path);
  if (!head.ok()) return head.status();
  uint32_t count = head->record_count;
  const uint32_t hlen = head->header_length, rlen = head->record_length;
  if (rlen > 0 && st->size >= hlen) {
    count = static_cast<uint32_t>(std::min<uint64_t>(count, (st->size - hlen) / rlen));
  }
  return TableStamp{count, st->size, st->mtime_ns};
}

Status IndexCorrupt(const std::string& path, const std::string& what) {
  return Status::CorruptIndex("index file corrupted: " + path + ": " + what).WithPath(path);
}

// An index entry must name a record of the table.
Status CheckEntry(const std::string& path, const IndexEntry& e, uint32_t count) {
  if (e.recno < 1 || e.recno > count) {
    return IndexCorrupt(path, "an entry points to record " + std::to_string(e.recno) +
                                  " of a table with " + std::to_string(count));
  }
  return Status::OK();
}

// The entry after (or before) `cur`, checked to move strictly on so that a
// damaged index cannot send a walk round for ever, and to name a record of the table.
Status StepFrom(IndexFile& file, const std::string& path, const IndexEntry& cur, bool forward,
                uint32_t count, std::optional<IndexEntry>* out) {
  auto e = forward ? file.Next(cur) : file.Prev(cur);
  if (!e.ok()) return e.status();
  if (e->has_value()) {
    const IndexEntry& n = **e;
    int c = n.key.compare(cur.key);
    bool moved = forward ? (c > 0 || (c == 0 && n.recno > cur.recno))
                         : (c < 0 || (c == 0 && n.recno < cur.recno));
    if (!moved) return IndexCorrupt(path, "entries out of order");
    VM_RETURN_IF_ERROR(CheckEntry(path, n, count));
  }
  *out = std::move(*e);
  return Status::OK();
}

}  // namespace

std::string IndexFileName(std::string_view name) {
  std::string n(name);
  if (n.find('.') == std::string::npos) n += Database::kIndexExtension;
  return n;
}

bool IndexIsCurrent(Env& env, const std::string& dir, std::string_view index_name,
                    std::string_view table_name) {
  std::string iname = IndexFileName(index_name);
  if (!IsPlainFileName(iname) || !IsTableName(table_name)) return false;
  // Judged on the files as a stopped commit's journal puts them back.
  if (!RecoverJournal(env, dir).ok()) return false;
  auto ifound = FindFileNoCase(env, dir, iname);
  auto tfound = FindFileNoCase(env, dir, AsciiUpper(table_name) + ".DBF");
  if (!ifound.ok() || !tfound.ok()) return false;
  auto ix = IndexFile::Open(env, JoinPath(dir, *ifound));
  if (!ix.ok() || (*ix)->dirty()) return false;
  auto stamp = StampOfTableFile(env, JoinPath(dir, *tfound));
  return stamp.ok() && *stamp == (*ix)->stamp();
}

// ---------------------------------------------------------------- WorkArea

const std::vector<FieldDef>& WorkArea::fields() const {
  assert(used());  // REQUIRES: a table is open here
  return table_->fields();
}

const std::vector<std::string>& WorkArea::warnings() const {
  static const std::vector<std::string> kNone;
  return used() ? table_->warnings() : kNone;
}

const std::string& WorkArea::index_name(int position) const {
  assert(position >= 1 && position <= static_cast<int>(indexes_.size()));  // REQUIRES
  return indexes_[position - 1].name;
}

const Expression* WorkArea::order_expression() const {
  return order_ == 0 ? nullptr : &indexes_[order_ - 1].expr;
}

uint32_t WorkArea::record_count() const {
  return used() ? table_->record_count() + (pending_append_ ? 1 : 0) : 0;
}

Status WorkArea::CheckChangesAllowed() const {
  if (db_->changes_ == Database::Changes::kUndone) {
    return Status::IOError("changes to " + alias_ +
                           " are refused: the posting was undone after an error");
  }
  return Status::OK();
}

Status WorkArea::CheckNoChangesHeld() const {
  if (db_->changes_ != Database::Changes::kNone) {
    return Status::InvalidArgument("table " + alias_ +
                                   " cannot be packed or indexed inside a posting");
  }
  return Status::OK();
}

Status WorkArea::MarkForChanges() {
  if (!used()) return Status::OK();
  VM_RETURN_IF_ERROR(FlushPendingAppend());
  table_->Mark();
  for (Attached& a : indexes_) {
    VM_RETURN_IF_ERROR(a.file->Flush());
    a.file->Mark();
  }
  return Status::OK();
}

void WorkArea::BoundCachesForChanges(bool open) {
  constexpr size_t kPostingCachePages = 2560;
  for (Attached& a : indexes_) {
    if (open && a.cache_outside == 0) {
      a.cache_outside = a.file->cache_pages();
      // Every changed page was written before the posting: narrowing evicts
      // unchanged pages only, and writes nothing.
      (void)a.file->SetCachePages(std::min(a.cache_outside, kPostingCachePages));
    } else if (!open && a.cache_outside != 0) {
      // Narrowing after the commit or undo evicts unchanged pages only (the
      // commit wrote every changed one); should a write fail, the page stays.
      (void)a.file->SetCachePages(a.cache_outside);
      a.cache_outside = 0;
    }
  }
}

void WorkArea::Undo() {
  if (!used()) return;
  pending_append_ = false;
  record_read_ = false;
  entry_order_ = 0;
  found_ = false;
  for (Attached& a : indexes_) a.file->Undo();
  if (!table_->Undo().ok()) {
    // The files cannot be read back: the table is closed, writing nothing.
    indexes_.clear();
    table_.reset();
    alias_.clear();
    order_ = 0;
    filter_text_.clear();
    filter_ = nullptr;
    record_.clear();
    recno_ = 0;
    eof_ = bof_ = true;
    return;
  }
  if (eof_ || recno_ < 1 || recno_ > table_->record_count() || !Load(recno_).ok()) SetEof();
}

Status WorkArea::RequireRecord() const {
  if (!used())
    return Status::NoTable("database required: work area " + std::to_string(number_) + " is empty");
  if (eof_) return Status::InvalidArgument("no current record in " + alias_ + " (end of table)");
  return Status::OK();
}

Status WorkArea::Open(const std::string& name) {
  DbfOpenOptions options;
  options.exclusive = db_->exclusive_;
  options.shared_lock = db_->share_ != nullptr;
  auto t = DbfFile::Open(*db_->env_, db_->dir_, name, options);
  if (!t.ok()) return t.status();
  table_ = std::move(*t);
  alias_ = table_->name();
  indexes_.clear();
  order_ = 0;
  filter_text_.clear();
  filter_ = nullptr;
  changed_fields_.clear();
  appended_ = packed_ = false;
  auto stamp = StampOfTableFile(*db_->env_, table_->path());
  if (!stamp.ok()) {
    table_.reset();
    alias_.clear();
    return stamp.status();
  }
  stamp_at_open_ = *stamp;
  return GoTop();
}

Status WorkArea::Reopen() {
  if (!used()) return Status::OK();
  const std::string name = alias_;
  std::vector<std::string> companions = companions_;
  std::vector<std::string> names;
  for (const Attached& a : indexes_) names.push_back(a.name);
  const int order = order_;
  const uint32_t recno = recno_;
  const bool at_end = eof_;
  std::string filter_text = filter_text_;
  std::function<bool(WorkArea&)> filter = filter_;
  // Nothing is pending outside a posting in a shared folder: dropping the
  // objects writes nothing another program could have overtaken.
  indexes_.clear();
  table_.reset();
  alias_.clear();
  VM_RETURN_IF_ERROR(Open(name));
  if (!names.empty()) VM_RETURN_IF_ERROR(SetIndexList(names));
  VM_RETURN_IF_ERROR(SetOrder(order));
  filter_text_ = std::move(filter_text);
  filter_ = std::move(filter);
  companions_ = std::move(companions);
  if (at_end) {
    SetEof();
    return Status::OK();
  }
  return Goto(recno);
}

bool WorkArea::KeyTouched(const std::string& expression) const {
  auto expr = Expression::Parse(expression);
  if (!expr.ok()) return true;
  for (const std::string& f : expr->fields_read()) {
    const int i = table_->FieldIndex(f);
    if (i < 0 || changed_fields_.count(i)) return true;
  }
  return false;
}

void WorkArea::RestampCompanions(const TableStamp& before, const TableStamp& after) {
  if (appended_ || packed_ || before == after) return;
  Env& env = *db_->env_;
  for (const std::string& other : companions_) {
    const std::string fname = IndexFileName(other);
    if (!IsPlainFileName(fname)) continue;
    const bool attached = std::any_of(indexes_.begin(), indexes_.end(), [&](const Attached& a) {
      return AsciiEqualNoCase(a.name, fname);
    });
    if (attached) continue;
    auto found = FindFileNoCase(env, db_->dir_, fname);
    if (!found.ok()) continue;
    const std::string path = JoinPath(db_->dir_, *found);
    auto ix = IndexFile::Open(env, path);
    if (!ix.ok() || (*ix)->dirty() || !((*ix)->stamp() == before)) continue;
    if (KeyTouched((*ix)->expression())) continue;
    ix->reset();  // closed before it is re-stamped
    // A failure (or a stop before the header reaches the disk) leaves it
    // stale: rebuilt at an open.
    (void)IndexFile::Restamp(env, path, after, /*durable=*/false);
  }
}

Status WorkArea::Close(const std::vector<std::string>& other_index_names) {
  if (!used()) return Status::OK();
  Env& env = *db_->env_;
  Status first;
  auto note = [&first](const Status& s) {
    if (first.ok() && !s.ok()) first = s;
  };
  note(FlushPendingAppend());
  pending_append_ = false;  // written, or lost with its error reported
  note(table_->Flush());
  // Indexes are stamped current only for the table exactly as this area left
  // it: after another program changed it, they stay as they are and read as
  // stale (or dirty), so the next open rebuilds them.
  // In a shared folder only the writer (or a program with the folder alone)
  // stamps: every commit left its indexes finished, and another program may
  // be writing the table now.
  const FolderShare* share = db_->share_.get();
  const bool as_left =
      table_->VerifyUnchanged().ok() && (share == nullptr || share->writing() || share->alone());
  auto stamp = StampOfTableFile(env, table_->path());
  note(stamp.status());
  if (stamp.ok() && as_left) {
    for (Attached& a : indexes_) {
      // An index that did not match the table when attached stays as it was,
      // so that it still reads as stale.
      if (!a.current_at_attach) continue;
      if (!a.file->dirty() && a.file->stamp() == *stamp) continue;
      note(a.file->Commit(*stamp));
    }
    bool unchanged_rows = !appended_ && !packed_;
    for (const std::string& other : other_index_names) {
      if (other.empty()) continue;
      std::string fname = IndexFileName(other);
      if (!IsPlainFileName(fname)) continue;
      bool attached = std::any_of(indexes_.begin(), indexes_.end(), [&](const Attached& a) {
        return AsciiEqualNoCase(a.name, fname);
      });
      if (attached || !unchanged_rows) continue;
      auto found = FindFileNoCase(env, db_->dir_, fname);
      if (!found.ok()) continue;
      std::string path = JoinPath(db_->dir_, *found);
      auto ix = IndexFile::Open(env, path);
      if (!ix.ok()) continue;
      if ((*ix)->dirty() || !((*ix)->stamp() == stamp_at_open_) || (*ix)->stamp() == *stamp) {
        continue;
      }
      auto expr = Expression::Parse((*ix)->expression());
      if (!expr.ok()) continue;
      bool touched = false;
      for (const std::string& f : expr->fields_read()) {
        int i = table_->FieldIndex(f);
        if (i < 0 || changed_fields_.count(i)) touched = true;
      }
      if (touched) continue;
      ix->reset();  // close before re-stamping the file
      note(IndexFile::Restamp(env, path, *stamp));
    }
  }
  indexes_.clear();
  note(table_->Close());
  table_.reset();
  alias_.clear();
  order_ = 0;
  filter_text_.clear();
  filter_ = nullptr;
  record_.clear();
  recno_ = 0;
  eof_ = bof_ = true;
  found_ = false;
  record_read_ = false;
  entry_order_ = 0;
  return first;
}

Status WorkArea::SetIndexList(const std::vector<std::string>& names) {
  if (!used())
    return Status::NoTable("database required: work area " + std::to_string(number_) + " is empty");
  VM_RETURN_IF_ERROR(FlushPendingAppend());
  Env& env = *db_->env_;
  std::vector<Attached> list;
  for (const std::string& n : names) {
    if (n.empty()) continue;
    std::string fname = IndexFileName(n);
    if (!IsPlainFileName(fname)) return Status::InvalidArgument("not an index name: " + n);
    auto found = FindFileNoCase(env, db_->dir_, fname);
    if (!found.ok()) return found.status();
    std::string path = JoinPath(db_->dir_, *found);
    auto ix = IndexFile::Open(env, path);
    if (!ix.ok()) return ix.status();
    auto expr = Expression::Compile((*ix)->expression(), table_->fields());
    if (!expr.ok()) {
      return IndexCorrupt(path, "its key expression does not fit table " + alias_ + " (" +
                                    expr.status().message() + ")");
    }
    if (expr->key_length() != (*ix)->key_length()) {
      return IndexCorrupt(path, "its key length " + std::to_string((*ix)->key_length()) +
                                    " differs from its expression's " +
                                    std::to_string(expr->key_length()));
    }
    bool current = !(*ix)->dirty() && !table_->modified() && (*ix)->stamp() == stamp_at_open_;
    list.push_back(Attached{*found, path, std::move(*ix), std::move(*expr), current});
  }
  indexes_ = std::move(list);
  order_ = indexes_.empty() ? 0 : 1;
  entry_order_ = 0;
  return GoTop();
}

Status WorkArea::SetOrder(int n) {
  if (!used()) return Status::NoTable("database required");
  if (n < 0 || n > static_cast<int>(indexes_.size())) {
    return Status::InvalidArgument("order " + std::to_string(n) + " with " +
                                   std::to_string(indexes_.size()) + " indexes attached to " +
                                   alias_);
  }
  order_ = n;
  return Status::OK();
}

// --- positioning

void WorkArea::SetEof() {
  eof_ = true;
  recno_ = table_->record_count() + 1;
  record_.assign(table_->record_length(), ' ');
  record_read_ = false;
  entry_order_ = 0;
}

Status WorkArea::Load(uint32_t recno) {
  entry_order_ = 0;
  if (recno < 1 || recno > table_->record_count()) {
    SetEof();
    return Status::OK();
  }
  // No other program changes a table held exclusive: the bytes in hand are current.
  if (record_read_ && !eof_ && recno == recno_ && table_->exclusive()) return Status::OK();
  Status s = table_->ReadRecord(recno, &record_);
  if (!s.ok()) {
    SetEof();
    return s;
  }
  recno_ = recno;
  eof_ = false;
  record_read_ = true;
  return Status::OK();
}

// From entry `e` of index `a` on, in its order, the first entry whose record
// passes the filter; end of table when there is none.
Status WorkArea::WalkToVisible(Attached& a, Result<std::optional<IndexEntry>> e, bool forward) {
  while (true) {
    if (!e.ok()) return e.status();
    if (!e->has_value()) {
      SetEof();
      return Status::OK();
    }
    VM_RETURN_IF_ERROR(CheckEntry(a.path, **e, table_->record_count()));
    VM_RETURN_IF_ERROR(Load((*e)->recno));
    StandOn(**e);
    if (Passes()) return Status::OK();
    std::optional<IndexEntry> step;
    VM_RETURN_IF_ERROR(StepFrom(*a.file, a.path, **e, forward, table_->record_count(), &step));
    e = std::move(step);
  }
}

void WorkArea::StandOn(const IndexEntry& e) {
  entry_order_ = order_;
  entry_.key.assign(e.key);
  entry_.recno = e.recno;
}

bool WorkArea::Passes() {
  if (!filter_ || in_filter_ || eof_) return true;
  in_filter_ = true;
  bool ok = filter_(*this);
  in_filter_ = false;
  return ok;
}

Status WorkArea::GoTop() {
  if (!used()) return Status::NoTable("database required");
  VM_RETURN_IF_ERROR(FlushPendingAppend());
  found_ = false;
  bof_ = false;
  if (order_ == 0) {
    for (uint32_t r = 1;; ++r) {
      VM_RETURN_IF_ERROR(Load(r));
      if (eof_ || Passes()) break;
    }
  } else {
    Attached& a = indexes_[order_ - 1];
    VM_RETURN_IF_ERROR(WalkToVisible(a, a.file->First(), /*forward=*/true));
  }
  if (eof_) bof_ = true;  // nothing to stand on
  return Status::OK();
}

Status WorkArea::GoBottom() {
  if (!used()) return Status::NoTable("database required");
  VM_RETURN_IF_ERROR(FlushPendingAppend());
  found_ = false;
  bof_ = false;
  if (order_ == 0) {
    for (uint32_t r = table_->record_count();; --r) {
      if (r == 0) {
        SetEof();
        break;
      }
      VM_RETURN_IF_ERROR(Load(r));
      if (Passes()) break;
    }
  } else {
    Attached& a = indexes_[order_ - 1];
    VM_RETURN_IF_ERROR(WalkToVisible(a, a.file->Last(), /*forward=*/false));
  }
  if (eof_) bof_ = true;
  return Status::OK();
}

Status WorkArea::Goto(uint32_t recno) {
  if (!used()) return Status::NoTable("database required");
  VM_RETURN_IF_ERROR(FlushPendingAppend());
  found_ = false;
  bof_ = false;
  return Load(recno);
}

// Steps from the entry the area stands on, or from the current record's key
// when the position did not come from the controlling index.
Status WorkArea::IndexStep(bool forward, std::optional<IndexEntry>* out) {
  Attached& a = indexes_[order_ - 1];
  if (entry_order_ == order_ && entry_.recno == recno_ && !eof_) {
    return StepFrom(*a.file, a.path, entry_, forward, table_->record_count(), out);
  }
  IndexEntry cur{a.expr.Evaluate(record_), recno_};
  return StepFrom(*a.file, a.path, cur, forward, table_->record_count(), out);
}

// Records in index order lie anywhere in the table: while one is read, the
// one a few entries on is asked for, so that its bytes are on their way.
void WorkArea::PrefetchAhead(int ahead) {
  table_->PrefetchRecord(indexes_[order_ - 1].file->RecnoAhead(ahead));
}

Status WorkArea::Skip(int n) {
  if (!used()) return Status::NoTable("database required");
  VM_RETURN_IF_ERROR(FlushPendingAppend());
  found_ = false;
  if (n == 0) return eof_ ? Status::OK() : Load(recno_);
  bool forward = n > 0;
  for (int step = 0; step < std::abs(n); ++step) {
    if (forward) {
      bof_ = false;
      if (eof_) return Status::OK();
      while (true) {
        if (order_ == 0) {
          VM_RETURN_IF_ERROR(Load(recno_ + 1));
        } else {
          std::optional<IndexEntry> e;
          VM_RETURN_IF_ERROR(IndexStep(true, &e));
          if (!e) {
            SetEof();
          } else {
            PrefetchAhead(kPrefetchAhead);
            VM_RETURN_IF_ERROR(Load(e->recno));
            StandOn(*e);
          }
        }
        if (eof_ || Passes()) break;
      }
      if (eof_) return Status::OK();
    } else {
      if (eof_) {
        VM_RETURN_IF_ERROR(GoBottom());
        if (eof_) return Status::OK();  // nothing to stand on: GoBottom set bof
        continue;
      }
      bool before_first = false;
      while (true) {
        if (order_ == 0) {
          if (recno_ <= 1) {
            before_first = true;
            break;
          }
          VM_RETURN_IF_ERROR(Load(recno_ - 1));
        } else {
          std::optional<IndexEntry> e;
          VM_RETURN_IF_ERROR(IndexStep(false, &e));
          if (!e) {
            before_first = true;
            break;
          }
          PrefetchAhead(-kPrefetchAhead);
          VM_RETURN_IF_ERROR(Load(e->recno));
          StandOn(*e);
        }
        if (Passes()) break;
      }
      if (before_first) {
        VM_RETURN_IF_ERROR(GoTop());
        bof_ = true;
        return Status::OK();
      }
      bof_ = false;
    }
  }
  return Status::OK();
}

Status WorkArea::Seek(std::string_view key) {
  if (!used()) return Status::NoTable("database required");
  if (order_ == 0) {
    return Status::InvalidArgument("seek in " + alias_ + " needs a controlling index");
  }
  VM_RETURN_IF_ERROR(FlushPendingAppend());
  Attached& a = indexes_[order_ - 1];
  std::string k(key.substr(0, std::min<size_t>(key.size(), a.file->key_length())));
  bof_ = false;
  found_ = false;
  auto e = a.file->SeekGE(k);
  while (true) {
    if (!e.ok()) return e.status();
    if (!e->has_value()) {
      SetEof();
      break;
    }
    VM_RETURN_IF_ERROR(CheckEntry(a.path, **e, table_->record_count()));
    VM_RETURN_IF_ERROR(Load((*e)->recno));
    StandOn(**e);
    if (Passes()) break;
    std::optional<IndexEntry> next;
    VM_RETURN_IF_ERROR(StepFrom(*a.file, a.path, **e, true, table_->record_count(), &next));
    e = std::move(next);
  }
  if (!eof_) {
    found_ = a.expr.Evaluate(record_).compare(0, k.size(), k) == 0;
    if (!found_ && !db_->soft_seek_) SetEof();
  }
  return Status::OK();
}

// --- fields

Result<Value> WorkArea::Get(std::string_view field) {
  if (!used()) return Status::NoTable("database required");
  int i = table_->FieldIndex(field);
  if (i < 0) return Status::InvalidArgument("no field " + std::string(field) + " in " + alias_);
  return table_->GetField(record_, i);
}

Status WorkArea::ReadField(int field, Value* out) {
  if (!used()) return Status::NoTable("database required");
  return table_->ReadField(record_, field, out);
}

Status WorkArea::Replace(std::string_view field, const Value& value) {
  return ReplaceMany({{std::string(field), value}});
}

Status WorkArea::ReplaceMany(const FieldValues& values) {
  VM_RETURN_IF_ERROR(RequireRecord());
  VM_RETURN_IF_ERROR(CheckChangesAllowed());
  std::vector<std::pair<int, Value>> by_index;
  by_index.reserve(values.size());
  for (const auto& [name, v] : values) {
    int i = table_->FieldIndex(name);
    if (i < 0) return Status::InvalidArgument("no field " + name + " in " + alias_);
    by_index.emplace_back(i, v);
  }
  std::string rec = record_;
  VM_RETURN_IF_ERROR(table_->SetFields(&rec, by_index));
  return WriteCurrent(rec);
}

Result<std::string> WorkArea::ReadMemo(std::string_view field) {
  auto v = Get(field);
  if (!v.ok()) return v.status();
  if (table_->fields()[table_->FieldIndex(field)].type != FieldType::kMemo) {
    return Status::InvalidArgument("field " + std::string(field) + " is not a memo");
  }
  return v->text();
}

Status WorkArea::WriteMemo(std::string_view field, const std::string& text) {
  // A text is a character field's value too: only a memo field takes one here.
  if (const int i = table_ ? table_->FieldIndex(field) : -1;
      i >= 0 && table_->fields()[i].type != FieldType::kMemo) {
    return Status::TypeMismatch("type mismatch: field " + table_->fields()[i].name + " is " +
                                static_cast<char>(table_->fields()[i].type) + ", value is M");
  }
  return Replace(field, Value(text));
}

Status WorkArea::WriteCurrent(const std::string& new_record) {
  if (new_record == record_) return Status::OK();
  VM_RETURN_IF_ERROR(CheckChangesAllowed());
  if (pending_append_) return AppendNow(new_record);  // written once, with its values
  std::vector<std::string> old_keys;
  old_keys.reserve(indexes_.size());
  for (const Attached& a : indexes_) old_keys.push_back(a.expr.Evaluate(record_));
  Status written = table_->WriteRecord(recno_, new_record);
  if (!written.ok()) {
    record_read_ = false;  // the file may hold part of it: read it again
    return written;
  }
  entry_order_ = 0;
  const auto& fields = table_->fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    int off = table_->field_offset(static_cast<int>(i));
    if (std::memcmp(record_.data() + off, new_record.data() + off, fields[i].width) != 0) {
      changed_fields_.insert(static_cast<int>(i));
    }
  }
  record_ = new_record;
  for (size_t i = 0; i < indexes_.size(); ++i) {
    std::string key = indexes_[i].expr.Evaluate(record_);
    if (key == old_keys[i]) continue;
    VM_RETURN_IF_ERROR(indexes_[i].file->Erase(IndexEntry{old_keys[i], recno_}));
    VM_RETURN_IF_ERROR(indexes_[i].file->Insert(IndexEntry{std::move(key), recno_}));
  }
  return Status::OK();
}

Status WorkArea::AppendNow(const std::string& rec) {
  VM_RETURN_IF_ERROR(CheckChangesAllowed());
  auto n = table_->AppendRecord(rec);
  if (!n.ok()) return n.status();
  pending_append_ = false;
  appended_ = true;
  if (&rec != &record_) record_ = rec;
  recno_ = *n;
  eof_ = bof_ = found_ = false;
  record_read_ = true;
  entry_order_ = 0;
  for (Attached& a : indexes_) {
    VM_RETURN_IF_ERROR(a.file->Insert(IndexEntry{a.expr.Evaluate(record_), recno_}));
  }
  return Status::OK();
}

Status WorkArea::FlushPendingAppend() {
  if (!pending_append_) return Status::OK();
  return AppendNow(record_);
}

Status WorkArea::AppendBlank() {
  if (!used()) return Status::NoTable("database required");
  VM_RETURN_IF_ERROR(CheckChangesAllowed());
  VM_RETURN_IF_ERROR(FlushPendingAppend());
  VM_RETURN_IF_ERROR(table_->CheckAppend());
  if (!table_->exclusive()) return AppendNow(table_->BlankRecord());
  // Held until its values come (see guarantee 6): one write instead of two.
  record_ = table_->BlankRecord();
  recno_ = table_->record_count() + 1;
  eof_ = bof_ = found_ = false;
  pending_append_ = true;
  record_read_ = false;
  entry_order_ = 0;
  return Status::OK();
}

Status WorkArea::Delete() {
  VM_RETURN_IF_ERROR(RequireRecord());
  std::string rec = record_;
  DbfFile::SetDeleted(&rec, true);
  return WriteCurrent(rec);
}

Status WorkArea::Recall() {
  VM_RETURN_IF_ERROR(RequireRecord());
  std::string rec = record_;
  DbfFile::SetDeleted(&rec, false);
  return WriteCurrent(rec);
}

Status WorkArea::Pack() {
  if (!used()) return Status::NoTable("database required");
  VM_RETURN_IF_ERROR(CheckNoChangesHeld());
  VM_RETURN_IF_ERROR(FlushPendingAppend());
  packed_ = true;
  record_read_ = false;  // records move
  entry_order_ = 0;
  VM_RETURN_IF_ERROR(table_->Pack());
  if (!indexes_.empty()) {
    std::vector<IndexBuildRequest> wanted;
    for (const Attached& a : indexes_) {
      wanted.push_back(IndexBuildRequest{a.file->expression(), a.name, a.file->unique()});
    }
    VM_RETURN_IF_ERROR(BuildIndexes(wanted, nullptr));
  }
  return GoTop();
}

Result<bool> WorkArea::AnyDeleted() {
  if (!used()) return Status::NoTable("database required");
  VM_RETURN_IF_ERROR(FlushPendingAppend());
  return table_->AnyDeleted();
}

Status WorkArea::TouchDate() {
  if (!used()) return Status::NoTable("database required");
  VM_RETURN_IF_ERROR(CheckNoChangesHeld());
  return table_->TouchDate();
}

// --- keys

Result<std::string> WorkArea::KeyFromValues(const FieldValues& values) const {
  if (!used()) return Status::NoTable("database required");
  if (order_ == 0) return Status::InvalidArgument("no controlling index in " + alias_);
  std::string rec = table_->BlankRecord();
  for (const auto& [name, v] : values) {
    int i = table_->FieldIndex(name);
    if (i < 0) return Status::InvalidArgument("no field " + name + " in " + alias_);
    const FieldDef& f = table_->fields()[i];
    if (f.type == FieldType::kMemo) continue;  // never part of a key
    VM_RETURN_IF_ERROR(EncodeField(f, v, &rec[table_->field_offset(i)]));
  }
  return indexes_[order_ - 1].expr.Evaluate(rec);
}

Result<std::string> WorkArea::CurrentKey() const {
  if (!used()) return Status::NoTable("database required");
  if (order_ == 0) return Status::InvalidArgument("no controlling index in " + alias_);
  return indexes_[order_ - 1].expr.Evaluate(record_);
}

void WorkArea::SetFilter(std::string text, std::function<bool(WorkArea&)> predicate) {
  if (text.empty() || !predicate) {
    filter_text_.clear();
    filter_ = nullptr;
    return;
  }
  filter_text_ = std::move(text);
  filter_ = std::move(predicate);
}

// --- index builds

// What one build of a table's indexes works through.
struct WorkArea::IndexBuild {
  std::vector<Expression> exprs;
  std::vector<std::string> paths;
  std::vector<std::unique_ptr<IndexBuilder>> builders;
  uint32_t count = 0;  // the table's records
  // The work: every record read, then every entry written to each file.
  uint64_t total = 0;
  const BuildProgress* progress = nullptr;
  void Tell(uint64_t done) const {
    if (*progress) (*progress)(std::min(done, total), total);
  }
};

Status WorkArea::BuildIndexes(const std::vector<IndexBuildRequest>& wanted,
                              const BuildProgress& progress) {
  if (!used()) return Status::NoTable("database required");
  VM_RETURN_IF_ERROR(CheckNoChangesHeld());
  VM_RETURN_IF_ERROR(FlushPendingAppend());
  entry_order_ = 0;  // the files are replaced
  IndexBuild b;
  b.progress = &progress;
  VM_RETURN_IF_ERROR(CompileBuilds(wanted, &b));
  VM_RETURN_IF_ERROR(table_->Flush());
  b.count = table_->record_count();
  b.total = uint64_t{b.count} * (1 + wanted.size());
  VM_RETURN_IF_ERROR(StartBuilders(wanted, &b));
  VM_RETURN_IF_ERROR(FeedBuilders(b));
  auto stamp = StampOfTableFile(*db_->env_, table_->path());
  if (!stamp.ok()) return stamp.status();
  VM_RETURN_IF_ERROR(InstallBuilt(b, *stamp));
  // The new indexes match the table as it is now; later changes are tracked from here.
  if (!table_->modified()) stamp_at_open_ = *stamp;
  return Status::OK();
}

// Each request's key expression compiled, and the path of its file.
Status WorkArea::CompileBuilds(const std::vector<IndexBuildRequest>& wanted, IndexBuild* b) {
  for (const IndexBuildRequest& s : wanted) {
    auto e = Expression::Compile(s.expression, table_->fields());
    if (!e.ok()) return e.status();
    b->exprs.push_back(std::move(*e));
    std::string fname = IndexFileName(s.file_name);
    if (!IsPlainFileName(fname))
      return Status::InvalidArgument("not an index name: " + s.file_name);
    auto found = FindFileNoCase(*db_->env_, db_->dir_, fname);
    b->paths.push_back(JoinPath(db_->dir_, found.ok() ? *found : AsciiUpper(fname)));
  }
  return Status::OK();
}

// One pass over the table feeds every index's builder; each sorts runs of
// a bounded size, so the memory taken does not grow with the table.
Status WorkArea::StartBuilders(const std::vector<IndexBuildRequest>& wanted, IndexBuild* b) {
  Env& env = *db_->env_;
  std::vector<int> key_lengths;
  for (const Expression& e : b->exprs) key_lengths.push_back(e.key_length());
  const size_t run_entries = RunEntriesFor(kBuildSortBytes, key_lengths);
  // The index files hold the table's keys: readable by whom the table is.
  const uint32_t perm = TablePermissions(env, table_->path());
  for (size_t i = 0; i < wanted.size(); ++i) {
    auto ib = IndexBuilder::Start(env, b->paths[i], wanted[i].expression, b->exprs[i].key_length(),
                                  wanted[i].unique, run_entries, perm);
    if (!ib.ok()) return ib.status();
    (*ib)->Reserve(b->count);
    b->builders.push_back(std::move(*ib));
  }
  return Status::OK();
}

// Every record read, a chunk at a time, and its key given to each builder.
Status WorkArea::FeedBuilders(IndexBuild& b) {
  const size_t rlen = table_->record_length();
  const uint32_t per_chunk = static_cast<uint32_t>(std::max<size_t>(1, kBuildChunkBytes / rlen));
  std::string chunk;
  char key[Expression::kMaxKeyLength];
  for (uint32_t first = 1; first <= b.count; first += per_chunk) {
    b.Tell(first - 1);
    uint32_t n = std::min(per_chunk, b.count - first + 1);
    VM_RETURN_IF_ERROR(table_->ReadRecords(first, n, &chunk));
    for (uint32_t r = 0; r < n; ++r) {
      std::string_view rec(chunk.data() + size_t{r} * rlen, rlen);
      for (size_t i = 0; i < b.exprs.size(); ++i) {
        b.exprs[i].EvaluateInto(rec, key);
        VM_RETURN_IF_ERROR(b.builders[i]->Add(key, first + r));
      }
    }
  }
  return Status::OK();
}

// Every file is written before the first is synced, so that the disk
// writes one while the next is sorted; they are installed in turn, and
// when one fails the ones before it are still installed (and attached
// again where this area has them open).
Status WorkArea::InstallBuilt(IndexBuild& b, const TableStamp& stamp) {
  Env& env = *db_->env_;
  // The new names are made durable once for all (every path is in the
  // table's directory), also when a later build fails.
  auto sync_names = [&] { return env.SyncDir(db_->dir_.empty() ? "." : db_->dir_); };
  size_t written = 0;
  Status failed;
  for (; written < b.builders.size() && failed.ok(); ++written) {
    const uint64_t before = uint64_t{b.count} * (1 + written);
    b.Tell(before);
    failed = b.builders[written]->Write(stamp, [&](uint64_t n) { b.Tell(before + n); });
  }
  if (failed.ok()) b.Tell(b.total);
  if (!failed.ok()) --written;
  for (size_t i = 0; i < written; ++i) {
    Status s = b.builders[i]->Install(/*sync_dir=*/false);
    b.builders[i].reset();
    if (!s.ok()) {
      if (i > 0) (void)sync_names();  // best effort: the build's own failure is reported
      return s;
    }
    for (Attached& a : indexes_) {
      if (!AsciiEqualNoCase(a.path, b.paths[i])) continue;
      auto ix = IndexFile::Open(env, b.paths[i]);
      if (!ix.ok()) return ix.status();
      a.file = std::move(*ix);
      a.expr = std::move(b.exprs[i]);
      a.current_at_attach = true;
      break;
    }
  }
  if (!failed.ok()) {
    if (written > 0) (void)sync_names();  // best effort: the build's own failure is reported
    return failed;
  }
  return sync_names();
}

// ---------------------------------------------------------------- Database

Database::Database(Env& env, std::string dir)
    : journal_(std::make_unique<JournalEnv>(env, dir)),
      base_env_(&env),
      env_(journal_.get()),
      dir_(std::move(dir)) {
  for (int i = 1; i <= kAreaCount; ++i) {
    areas_.push_back(std::unique_ptr<WorkArea>(new WorkArea(this, i)));
  }
}

// Errors are lost here (the header says so): callers that care call CloseAll.
Database::~Database() {
  EndChanges();
  (void)CloseAll();
}

Status Database::BeginChanges() {
  assert(changes_ == Changes::kNone);  // REQUIRES: one transaction at a time
  changes_ = Changes::kUndone;
  for (auto& a : areas_) VM_RETURN_IF_ERROR(a->MarkForChanges());
  // A shared folder's commit re-stamps the indexes of its tables that match
  // them now and that it does not touch.
  for (auto& a : areas_) {
    a->stamp_before_commit_.reset();
    if (share_ == nullptr || !a->used()) continue;
    auto stamp = StampOfTableFile(*env_, a->table_->path());
    if (stamp.ok()) a->stamp_before_commit_ = *stamp;
  }
  // An index is written in place while no other program reads the folder.
  journal_->set_in_place(share_ == nullptr && exclusive_);
  VM_RETURN_IF_ERROR(journal_->Begin());
  for (auto& a : areas_) a->BoundCachesForChanges(true);
  changes_ = Changes::kOpen;
  return Status::OK();
}

Status Database::CommitChanges() {
  if (changes_ != Changes::kOpen) {
    changes_ = Changes::kNone;
    return Status::IOError("the changes were undone after an error");
  }
  // Appends held back go into the journal's hold first, and changed index
  // pages into their files (in place; held where other programs read the
  // folder). A changed index has its dirty mark on the disk (written at once,
  // before its first change) and needs no sync nor pre-images in the
  // journal: after a stop it is rebuilt from its table, which is synced.
  Status s;
  std::vector<std::string> unsynced;
  for (auto& a : areas_) {
    if (!s.ok() || !a->used()) continue;
    s = a->FlushPendingAppend();
    for (auto& ix : a->indexes_) {
      if (s.ok()) s = ix.file->Flush();
      if (ix.file->dirty()) unsynced.push_back(ix.path);
    }
  }
  if (s.ok()) {
    s = journal_->Commit(unsynced);
  } else {
    journal_->Rollback();
  }
  // The indexes written in place are put back before they are undone.
  journal_->EndInPlace(s.ok());
  if (!s.ok()) {
    for (auto& a : areas_) {
      a->Undo();
      a->BoundCachesForChanges(false);
    }
    changes_ = Changes::kNone;
    if (share_ != nullptr) share_->EndWrite(true);
    return s;
  }
  changes_ = Changes::kNone;
  for (auto& a : areas_) {
    a->BoundCachesForChanges(false);
    if (a->used()) a->table_->Committed();
    (void)a->MarkForChanges();
  }
  // In a shared folder the attached indexes are finished now, while the
  // writer's lock is held: synced, clean and stamped with their table as
  // this commit left it. A failure leaves an index dirty: the next writer,
  // or the next open, rebuilds it.
  if (share_ != nullptr) {
    for (auto& a : areas_) {
      if (!a->used()) continue;
      auto stamp = StampOfTableFile(*env_, a->table_->path());
      if (!stamp.ok()) continue;
      for (auto& ix : a->indexes_) {
        if (!ix.current_at_attach) continue;
        // A clean one is re-stamped too when the commit rewrote records
        // without touching its keys, but only when it matched the table as
        // the posting began: one read before another program's commit would
        // write its old header over the one that commit left.
        const bool matched =
            a->stamp_before_commit_ && ix.file->stamp() == *a->stamp_before_commit_;
        if (ix.file->dirty() || (matched && !(ix.file->stamp() == *stamp))) {
          (void)ix.file->FinishForOthers(*stamp);
        }
      }
      if (a->stamp_before_commit_) a->RestampCompanions(*a->stamp_before_commit_, *stamp);
    }
    share_->EndWrite(true);
  }
  return Status::OK();
}

void Database::set_share(std::unique_ptr<FolderShare> share) {
  share_ = std::move(share);
  exclusive_ = share_ == nullptr;
}

Status Database::ReopenAll() {
  for (auto& a : areas_) VM_RETURN_IF_ERROR(a->Reopen());
  return Status::OK();
}

Status Database::PrepareSharedPosting() {
  assert(share_ != nullptr && share_->writing());  // REQUIRES
  bool played_back = false;
  VM_RETURN_IF_ERROR(RecoverJournal(*base_env_, dir_, &played_back));
  auto changed = share_->Changed();
  if (!changed.ok()) return changed.status();
  const bool died = share_->writer_died();
  if (*changed || played_back || died) VM_RETURN_IF_ERROR(ReopenAll());
  share_->CaughtUp();
  {
    // An attached index that does not match its table now (left unfinished
    // by a stopped writer, or stale when attached) is built again from the
    // table before anything is posted into it, as the writer's lock keeps
    // every other writer out; a posting never updates one into a file
    // that would then pass for current.
    const int selected = selected_;
    for (auto& a : areas_) {
      if (!a->used()) continue;
      std::vector<IndexBuildRequest> wanted;
      for (auto& ix : a->indexes_) {
        if (ix.file->dirty() || !ix.current_at_attach) {
          wanted.push_back({ix.file->expression(), ix.name, ix.file->unique()});
        }
      }
      if (wanted.empty()) continue;
      selected_ = a->number();
      Status s = a->BuildIndexes(wanted, nullptr);
      selected_ = selected;
      VM_RETURN_IF_ERROR(s);
      VM_RETURN_IF_ERROR(a->Reopen());
    }
  }
  return share_->BeginPosting();
}

void Database::UndoChanges() {
  if (changes_ != Changes::kOpen) return;
  journal_->Rollback();
  for (auto& a : areas_) {
    a->Undo();
    a->BoundCachesForChanges(false);
  }
  changes_ = Changes::kUndone;
  // The writer's lock goes with the posting: nobody waits on one undone.
  if (share_ != nullptr) share_->EndWrite(true);
}

void Database::EndChanges() {
  UndoChanges();
  changes_ = Changes::kNone;
  if (share_ != nullptr) share_->EndWrite(true);
}

Status Database::Select(int area) {
  if (area < 1 || area > kAreaCount) {
    return Status::InvalidArgument("no work area " + std::to_string(area));
  }
  selected_ = area;
  return Status::OK();
}

void Database::SelectArea(int area) {
  assert(area >= 1 && area <= kAreaCount);  // REQUIRES
  selected_ = area;
}

Status Database::Select(std::string_view alias) {
  WorkArea* a = FindArea(alias);
  if (a == nullptr) return Status::NotFound("no work area has alias " + std::string(alias));
  selected_ = a->number();
  return Status::OK();
}

WorkArea& Database::area(int n) {
  assert(n >= 1 && n <= kAreaCount);  // REQUIRES
  return *areas_[n - 1];
}

WorkArea* Database::FindArea(std::string_view alias) {
  for (auto& a : areas_) {
    if (a->used() && AsciiEqualNoCase(a->alias(), alias)) return a.get();
  }
  return nullptr;
}

bool Database::FileExists(std::string_view name) {
  if (!IsPlainFileName(name)) return false;
  return FindFileNoCase(*env_, dir_, std::string(name)).ok();
}

Status Database::Use(std::string_view name) {
  network_error_ = false;
  if (!refusal_.ok()) {
    network_error_ = true;
    return refusal_;
  }
  VM_RETURN_IF_ERROR(current().Close({}));
  if (!IsTableName(name)) return Status::InvalidArgument("not a table name: " + std::string(name));
  Status s = current().Open(std::string(name));
  if (s.code() == Status::Code::kConflict) network_error_ = true;
  return s;
}

Status Database::CloseTable(const std::vector<std::string>& other_index_names) {
  return current().Close(other_index_names);
}

Status Database::CloseAll() {
  Status first;
  for (auto& a : areas_) {
    Status s = a->Close({});
    if (first.ok() && !s.ok()) first = s;
  }
  selected_ = 1;
  return first;
}

Status Database::BuildIndex(std::string_view expression, std::string_view file_name) {
  return BuildIndexes(
      {IndexBuildRequest{std::string(expression), std::string(file_name), unique_}});
}

Status Database::BuildIndexes(const std::vector<IndexBuildRequest>& wanted,
                              const BuildProgress& progress) {
  return current().BuildIndexes(wanted, progress);
}

bool Database::IndexIsCurrent(std::string_view index_name, std::string_view table_name) {
  return vm::engine::IndexIsCurrent(*env_, dir_, index_name, table_name);
}

bool Database::IndexHasKey(std::string_view index_name, std::string_view expression, bool unique) {
  std::string iname = IndexFileName(index_name);
  if (!IsPlainFileName(iname)) return false;
  auto found = FindFileNoCase(*env_, dir_, iname);
  if (!found.ok()) return false;
  auto ix = IndexFile::Open(*env_, JoinPath(dir_, *found));
  return ix.ok() && (*ix)->expression() == expression && (*ix)->unique() == unique;
}

}  // namespace vm::engine

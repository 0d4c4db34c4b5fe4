// The index files of one table (X1 to X4): each present, of its definition,
// sound, current, and holding exactly the entries a rebuild would give.
#include <cstring>

#include "check/internal.h"
#include "engine/codepage.h"
#include "engine/database.h"
#include "engine/index_file.h"

namespace vm::check {
namespace {

using engine::Cp437ToUtf8;
using engine::IndexFile;
using engine::Status;

// Pages of an index file held while it is checked.
constexpr size_t kIndexCachePages = 256;

// An index file's entries, in the order its walk gives them, merged with the
// entries a rebuild would hold (the table's keys, sorted): entries only in
// the file are extra, entries only in the rebuild are missing.
class EntryComparer {
 public:
  EntryComparer(engine::EntrySorter& want, int key_length)
      : want_(want), kl_(static_cast<size_t>(key_length)) {
    Advance();
  }

  void Visit(const uint8_t* key, uint32_t recno) {
    while (has_want_) {
      const int c = std::memcmp(want_key_, key, kl_);
      if (c > 0 || (c == 0 && want_recno_ >= recno)) break;
      Count(&missing, &first_missing, want_key_, want_recno_);
      Advance();
    }
    if (has_want_ && want_recno_ == recno && std::memcmp(want_key_, key, kl_) == 0) {
      Advance();
    } else {
      Count(&extra, &first_extra, key, recno);
    }
  }
  // After the file's last entry: the rebuild's entries left are missing.
  // The error that stopped reading the sorted keys, if one did.
  Status Finish() {
    for (; has_want_; Advance()) Count(&missing, &first_missing, want_key_, want_recno_);
    return sort_error_;
  }

  uint64_t missing = 0, extra = 0;
  std::string first_missing, first_extra;  // "\"KEY\" record N"

 private:
  void Advance() {
    auto more = want_.Next(&want_key_, &want_recno_);
    if (!more.ok()) sort_error_ = more.status();
    has_want_ = more.ok() && *more;
  }
  void Count(uint64_t* count, std::string* first, const uint8_t* key, uint32_t recno) {
    if ((*count)++ == 0) {
      *first = Quote(std::string_view(reinterpret_cast<const char*>(key), kl_)) + " record " +
               std::to_string(recno);
    }
  }

  engine::EntrySorter& want_;
  const size_t kl_;
  const uint8_t* want_key_ = nullptr;  // the next entry a rebuild holds, while has_want_
  uint32_t want_recno_ = 0;
  bool has_want_ = false;
  Status sort_error_;
};

// One index file of a table, checked.
class IndexCheck {
 public:
  IndexCheck(Context& ctx, const LoadedTable& t, size_t i)
      : ctx_(ctx),
        t_(t),
        i_(i),
        ix_(t.def->indexes[i]),
        fname_(engine::IndexFileName(ix_.file)),
        // A missing or stale index file is a note: the program rebuilds it
        // when it next opens the table, and tables written by other programs
        // (or a folder copied with cp -r, which changes the times) have them so.
        rebuilt_("; the program rebuilds it at its next open of " + t.def->name) {}

  void Run() {
    std::unique_ptr<IndexFile> file = Open();
    if (file == nullptr) return;
    // Each page is visited once or twice: a small cache keeps the check's
    // memory flat however large the index (nothing is changed, so nothing
    // is written when pages leave it).
    (void)file->SetCachePages(kIndexCachePages);
    // X3: current. What X2 and X4 find in a stale index is a note, as the
    // rebuild at the next open puts it right.
    stale_ = !engine::IndexIsCurrent(ctx_.env, ctx_.dir, fname_, t_.def->name);
    bool comparable = MatchesDefinition(*file);
    // X2's walk of the tree also gives X4 the file's entries.
    const bool compare = comparable && t_.fully_read && t_.exprs[i_] &&
                         t_.exprs[i_]->key_length() == file->key_length();
    std::optional<EntryComparer> entries;
    if (compare && t_.sort_errors[i_].ok()) entries.emplace(*t_.sorted[i_], file->key_length());
    Status tree = entries ? file->Check([&](const uint8_t* key, uint32_t recno) {
      entries->Visit(key, recno);
      return Status::OK();
    })
                          : file->Check();
    if (!tree.ok()) {
      ctx_.Add(BreachKind::kIndexDamaged, shown_ + ": " + Cp437ToUtf8(tree.ToString()), stale_);
      comparable = false;
    }
    if (stale_) {
      ctx_.Note(BreachKind::kIndexStale,
                shown_ + ": stamped for another version of " + t_.def->name +
                    " (the table changed since the index was written)" + rebuilt_);
    }
    // X4: the entries of a rebuild.
    if (compare && comparable) ReportEntries(entries);
  }

 private:
  // X1: present and opens; X3: not left dirty. Null when the file is not
  // checked further.
  std::unique_ptr<IndexFile> Open() {
    auto found = engine::FindFileNoCase(ctx_.env, ctx_.dir, fname_);
    if (!found.ok()) {
      ctx_.Note(BreachKind::kIndexMissing, fname_ + ": missing (index " +
                                               std::to_string(ix_.number) + " of " + t_.def->name +
                                               ")" + rebuilt_);
      return nullptr;
    }
    shown_ = *found;
    auto opened = IndexFile::Open(ctx_.env, engine::JoinPath(ctx_.dir, *found));
    if (!opened.ok()) {
      ctx_.Add(BreachKind::kIndexDamaged, shown_ + ": " + Cp437ToUtf8(opened.status().ToString()));
      return nullptr;
    }
    // An index marked dirty claims nothing about its tree or entries (an
    // update stopped in the middle of them); the program rebuilds it at its
    // next open, so it is a note and is not checked further.
    if ((*opened)->dirty()) {
      ctx_.Note(BreachKind::kIndexStale,
                shown_ + ": left marked dirty by an update that did not finish" + rebuilt_);
      return nullptr;
    }
    return std::move(*opened);
  }

  // X2: the definition's key expression, key length and uniqueness.
  bool MatchesDefinition(const IndexFile& file) {
    bool comparable = true;
    if (file.expression() != ix_.expression) {
      ctx_.Add(BreachKind::kIndexDamaged,
               shown_ + ": key expression " + Quote(file.expression()) + ", defined as " +
                   Quote(ix_.expression),
               stale_);
      comparable = false;
    }
    if (file.key_length() != ix_.key_length) {
      ctx_.Add(BreachKind::kIndexDamaged,
               shown_ + ": key length " + std::to_string(file.key_length()) + ", defined as " +
                   std::to_string(ix_.key_length),
               stale_);
      comparable = false;
    }
    if (file.unique() != ix_.unique) {
      ctx_.Add(BreachKind::kIndexDamaged,
               shown_ + (ix_.unique ? ": not unique, defined as unique"
                                    : ": unique, defined as not unique"),
               stale_);
      comparable = false;
    }
    return comparable;
  }

  // X4: what the comparison of the index's entries with a rebuild's found.
  void ReportEntries(std::optional<EntryComparer>& entries) {
    Status sort_error = t_.sort_errors[i_];
    if (sort_error.ok()) sort_error = entries->Finish();
    if (!sort_error.ok()) {
      ctx_.Note(BreachKind::kIndexEntries,
                shown_ + ": not compared with the table: " + Cp437ToUtf8(sort_error.ToString()));
      return;
    }
    const EntryComparer& e = *entries;
    if (e.missing == 0 && e.extra == 0) return;
    std::string text = shown_ + ": differs from a rebuild over " + t_.def->name + ":";
    if (e.missing > 0) {
      text += " " + std::to_string(e.missing) + " entries missing (first " + e.first_missing + ")";
    }
    if (e.missing > 0 && e.extra > 0) text += ",";
    if (e.extra > 0) {
      text +=
          " " + std::to_string(e.extra) + " entries not in a rebuild (first " + e.first_extra + ")";
    }
    ctx_.Add(BreachKind::kIndexEntries, text, stale_);
  }

  Context& ctx_;
  const LoadedTable& t_;
  const size_t i_;
  const data::IndexDef& ix_;
  const std::string fname_;
  const std::string rebuilt_;
  std::string shown_;  // the file's name as found
  bool stale_ = false;
};

}  // namespace

void CheckIndexes(Context& ctx, LoadedTable& t) {
  if (!t.usable) return;
  for (size_t i = 0; i < t.def->indexes.size(); ++i) {
    ++ctx.report.indexes_checked;
    IndexCheck(ctx, t, i).Run();
  }
}

}  // namespace vm::check

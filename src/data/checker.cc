// The data checker: one read of each table (header, memos, values, keys),
// then its index files against a rebuild, then the rules across tables.
#include "data/checker.h"

#include <unistd.h>
#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>

#include "data/tables.h"
#include "engine/codepage.h"
#include "engine/database.h"
#include "engine/dbf_file.h"
#include "engine/expression.h"
#include "engine/field.h"
#include "engine/index_builder.h"
#include "engine/index_file.h"
#include "engine/memo_file.h"

namespace vm::data {
namespace {

using engine::DbfFile;
using engine::Env;
using engine::Expression;
using engine::FieldDef;
using engine::FieldType;
using engine::IndexFile;
using engine::Result;
using engine::Status;

// Records read at a time.
constexpr size_t kChunkBytes = 1 << 20;
// Pages of an index file held while it is checked.
constexpr size_t kIndexCachePages = 256;

std::string ScratchDirectory() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? t : "/tmp";
}

std::string TrimRight(std::string_view s) {
  size_t e = s.size();
  while (e > 0 && (s[e - 1] == ' ' || s[e - 1] == '\0')) --e;
  return std::string(s.substr(0, e));
}

// A key value quoted for a message: trailing blanks dropped, UTF-8.
std::string Quote(std::string_view raw) { return "\"" + Cp437ToUtf8(TrimRight(raw)) + "\""; }

// The supplier types for a message: "Hardware, Software or Miscellaneous".
std::string SupplierTypeList() {
  std::string out;
  for (size_t i = 0; i < kSupplierTypes.size(); ++i) {
    if (i > 0) out += i + 1 == kSupplierTypes.size() ? " or " : ", ";
    out += kSupplierTypes[i];
  }
  return out;
}

template <size_t N>
using Key = std::array<char, N>;

// A character field's text padded with blanks to N bytes (NUL padding read as blanks).
template <size_t N>
Key<N> MakeKey(std::string_view text) {
  Key<N> k;
  k.fill(' ');
  std::memcpy(k.data(), text.data(), std::min(text.size(), N));
  return k;
}

template <size_t N>
std::string_view View(const Key<N>& k) {
  return std::string_view(k.data(), N);
}

// The rows of one table in the order of one key, for the rules across tables:
// each entry is the key, the record number (big-endian, so that equal keys
// order by it) and a payload of what the rules need of the row. The entries
// are sorted in bounded runs, spilled to a scratch file beyond the budget
// (CheckLimits) and merged as they are read (engine::EntrySorter), so no rule
// holds more than a budget of a table's keys in memory.
class RowStream {
 public:
  // `by_key_and_record` false: entries are added in record order, and the
  // runs need only be sorted on the key (equal keys keep the order added).
  RowStream(Env& env, const std::string& name, size_t key_bytes, size_t payload_bytes,
            size_t run_entries, bool by_key_and_record = false)
      : k_(key_bytes),
        p_(payload_bytes),
        sorter_(env, ScratchDirectory(), static_cast<int>(key_bytes + 4 + payload_bytes), false,
                run_entries) {
    sorter_.SortOnPrefix(by_key_and_record ? k_ + 4 : k_);
    entry_.resize(k_ + 4 + p_);
  }

  // Memory for this many entries is taken at the start (at most a run's worth).
  void Reserve(size_t entries) { sorter_.Reserve(entries); }
  // The memory its merge's read buffers share.
  void SetMergeReadBytes(size_t bytes) { sorter_.SetMergeReadBytes(bytes); }

  // Bytes of an entry, for the run sizes (engine::RunEntriesFor).
  static int EntryBytes(size_t key_bytes, size_t payload_bytes) {
    return static_cast<int>(key_bytes + 4 + payload_bytes);
  }

  template <class Payload>
  void Add(const char* key, uint32_t recno, const Payload& payload) {
    static_assert(std::is_trivially_copyable_v<Payload>);
    assert(sizeof payload == p_);
    if (!status_.ok()) return;
    std::memcpy(entry_.data(), key, k_);
    for (int i = 0; i < 4; ++i) entry_[k_ + i] = static_cast<char>(recno >> (24 - 8 * i));
    std::memcpy(entry_.data() + k_ + 4, &payload, p_);
    status_ = sorter_.Add(entry_.data(), ++added_);
  }
  // The bytes of the entries held in memory.
  uint64_t held_bytes() const { return uint64_t{sorter_.held()} * entry_.size(); }
  // Moves the entries held in memory to the scratch file until Start.
  void Park() {
    if (status_.ok()) status_ = sorter_.SpillRun();
  }
  // Ends the input (if not parked) and reads the first entry.
  void Start() {
    if (status_.ok()) status_ = sorter_.Finish();
    Advance();
  }
  void Advance() {
    has_ = false;
    if (!status_.ok()) return;
    uint32_t slot = 0;
    auto more = sorter_.Next(&at_, &slot);
    if (!more.ok()) {
      status_ = more.status();
      return;
    }
    has_ = *more;
  }

  bool has() const { return has_; }
  std::string_view key() const { return std::string_view(reinterpret_cast<const char*>(at_), k_); }
  uint32_t recno() const {
    const uint8_t* r = at_ + k_;
    return uint32_t{r[0]} << 24 | uint32_t{r[1]} << 16 | uint32_t{r[2]} << 8 | r[3];
  }
  template <class Payload>
  Payload payload() const {
    Payload p;
    std::memcpy(&p, at_ + k_ + 4, sizeof p);
    return p;
  }
  const Status& status() const { return status_; }

 private:
  const size_t k_, p_;
  engine::EntrySorter sorter_;
  std::string entry_;
  uint32_t added_ = 0;
  const uint8_t* at_ = nullptr;
  bool has_ = false;
  Status status_;
};

// What the rules across tables keep of each row, after its key and record number.
struct SuppPayload {
  bool deleted;
};
struct StockPayload {  // by CODE
  int64_t qtyoo;
  Key<kRefWidth> ref;
  bool deleted;
};
struct StockRefPayload {  // live stock lines by REF
  Key<kCodeWidth> code;
};
struct HeadPayload {  // by ORDNO
  int64_t units_ord, units_del;
  Key<kRefWidth> ordsup;
  bool deleted, status;
};
struct HeadSupPayload {  // live order headers by ORDSUP
  Key<kOrdnoWidth> ordno;
};
struct LinePayload {  // by TORDNO + TORDCODE
  int64_t qty, qty_del;
  bool deleted;
};
struct LineCodePayload {  // by TORDCODE, with what the order header gave the line
  int64_t qty, qty_del;
  Key<kOrdnoWidth> tordno;
  Key<kRefWidth> ordsup;
  bool deleted, has_order;
};

// Payloads are copied as bytes: every byte set, so that two runs of the same
// data write the same scratch files.
template <class Payload>
Payload Blank() {
  Payload p;
  std::memset(&p, 0, sizeof p);
  return p;
}

// The breaches of one rule group, found in another order than they are
// listed in (a walk in key order of rules listed in record order). Keeps of
// each kind the first kMaxListedPerKind by their place in the listing, and
// counts the rest, so that handing them over in order lists exactly what a
// walk in listing order would have.
class Section {
 public:
  // The breach's place in the listing: its record number, then `nth`, its
  // position among the breaches of that record.
  void Add(uint64_t record, int nth, BreachKind kind, std::string text, bool note = false) {
    std::vector<Item>& kept = kept_[kind];
    Item item{record, nth, std::move(text), note, kind};
    auto before = [](const Item& a, const Item& b) { return a.Place() < b.Place(); };
    if (kept.size() == CheckReport::kMaxListedPerKind) {
      // A max-heap by place: the latest kept goes when an earlier one comes.
      if (!before(item, kept.front())) {
        if (!note) ++unlisted_;
        return;
      }
      std::pop_heap(kept.begin(), kept.end(), before);
      if (!kept.back().note) ++unlisted_;
      kept.back() = std::move(item);
      std::push_heap(kept.begin(), kept.end(), before);
      return;
    }
    kept.push_back(std::move(item));
    std::push_heap(kept.begin(), kept.end(), before);
  }
  // Breaches found in listing order.
  void Append(BreachKind kind, std::string text) { Add(next_++, 0, kind, std::move(text)); }

  template <class AddFn>
  void HandOver(AddFn add, uint64_t* unlisted) {
    std::vector<Item> all;
    for (auto& entry : kept_) {
      for (Item& i : entry.second) all.push_back(std::move(i));
    }
    std::sort(all.begin(), all.end(),
              [](const Item& a, const Item& b) { return a.Place() < b.Place(); });
    for (Item& i : all) add(i.kind, std::move(i.text), i.note);
    *unlisted += unlisted_;
    kept_.clear();
    unlisted_ = 0;
  }

 private:
  struct Item {
    uint64_t record;
    int nth;
    std::string text;
    bool note;
    BreachKind kind;
    std::pair<uint64_t, int> Place() const { return {record, nth}; }
  };
  std::map<BreachKind, std::vector<Item>> kept_;
  uint64_t unlisted_ = 0;
  uint64_t next_ = 0;
};

// The checker reads its files through, and rarely a part twice; large files
// are mapped: this Env has every file it opens give back the pages its reads
// hold after every kReleaseBytes read, so the check's memory stays flat
// however large the tables and index files.
class ReadOnceEnv final : public Env {
  static constexpr uint64_t kReleaseBytes = 4 << 20;

  class ReadOnceFile final : public engine::File {
   public:
    explicit ReadOnceFile(std::unique_ptr<File> base) : base_(std::move(base)) {}
    Status ReadAt(uint64_t offset, size_t n, char* buf, size_t* got) override {
      Status s = base_->ReadAt(offset, n, buf, got);
      read_ += n;
      if (read_ >= kReleaseBytes) {
        base_->ReleaseMemory();
        read_ = 0;
      }
      return s;
    }
    Status WriteAt(uint64_t offset, const char* data, size_t n) override {
      return base_->WriteAt(offset, data, n);
    }
    Status Sync() override { return base_->Sync(); }
    Result<uint64_t> Size() override { return base_->Size(); }
    Result<engine::FileStamp> Stamp() override { return base_->Stamp(); }
    Status Truncate(uint64_t size) override { return base_->Truncate(size); }
    Status LockExclusive() override { return base_->LockExclusive(); }
    void ReleaseMemory() override { base_->ReleaseMemory(); }

   private:
    std::unique_ptr<File> base_;
    uint64_t read_ = 0;
  };

 public:
  explicit ReadOnceEnv(Env& base) : base_(base) {}
  Result<std::unique_ptr<engine::File>> Open(const std::string& path,
                                             engine::OpenMode mode) override {
    auto f = base_.Open(path, mode);
    if (!f.ok()) return f.status();
    return std::unique_ptr<engine::File>(std::make_unique<ReadOnceFile>(std::move(*f)));
  }
  Result<std::unique_ptr<engine::File>> OpenTemporary(const std::string& dir,
                                                      uint32_t perm) override {
    return base_.OpenTemporary(dir, perm);
  }
  bool Exists(const std::string& path) override { return base_.Exists(path); }
  Status Remove(const std::string& path) override { return base_.Remove(path); }
  Status Rename(const std::string& from, const std::string& to) override {
    return base_.Rename(from, to);
  }
  Result<std::vector<std::string>> ListDir(const std::string& dir) override {
    return base_.ListDir(dir);
  }
  Result<engine::FileStamp> Stamp(const std::string& path) override { return base_.Stamp(path); }
  Status SyncDir(const std::string& dir) override { return base_.SyncDir(dir); }
  Date Today() override { return base_.Today(); }

 private:
  Env& base_;
};

// The tables the rules know.
enum class TableKind { kSupp, kStock, kHead, kLine, kOther };

// Positions in the table's definition of the fields the row rules read; -1
// for a field the table does not have.
struct RuleFields {
  int ref = -1, sname = -1, supadd1 = -1, type = -1;
  int code = -1, desc = -1, pricep = -1, prices = -1, qtyis = -1, qtyoo = -1;
  int ordno = -1, ordsup = -1, unitsord = -1, unitsdel = -1, ordstatus = -1;
  int tordno = -1, tordcode = -1, tordprice = -1, tordqty = -1, tordqtydel = -1;
};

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

// One table as read: the open file and the keys of its index definitions.
struct LoadedTable {
  const TableDef* def = nullptr;
  TableKind kind = TableKind::kOther;
  RuleFields at;
  std::unique_ptr<DbfFile> file;
  bool usable = false;                           // opened and laid out as defined
  bool fully_read = false;                       // every record was read (the keys are complete)
  std::vector<int> offset;                       // per definition field: offset in the record
  std::vector<std::optional<Expression>> exprs;  // per index definition
  // Per index definition: the keys of every record, sorted as a rebuild
  // would hold them (null when the expression does not compile), and the
  // error that stopped the sort, if any.
  std::vector<std::unique_ptr<engine::EntrySorter>> sorted;
  std::vector<Status> sort_errors;
};

class Checker {
 public:
  Checker(Env& env, std::string dir, const CheckLimits& limits, const CheckProgress& progress)
      : read_once_(env),
        env_(read_once_),
        dir_(std::move(dir)),
        limits_(limits),
        progress_(progress) {}

  CheckReport Run() {
    CheckJournal();
    for (const TableDef& def : Tables()) {
      LoadedTable& t = tables_[def.name];
      t.def = &def;
      Resolve(t);
      Load(t);
      Tell("checking the index files of " + def.name, 0, 0);
      CheckIndexes(t);
      // The index keys are only needed for the comparison just made.
      t.sorted.clear();
    }
    Tell("checking the rules across the tables", 0, 0);
    CrossChecks();
    return std::move(report_);
  }

 private:
  void Tell(const std::string& what, uint64_t done, uint64_t total) {
    if (progress_) progress_(what, done, total);
  }

  void Add(BreachKind kind, std::string text, bool note = false) {
    size_t& n = per_kind_[kind];
    if (n >= CheckReport::kMaxListedPerKind) {
      if (!note) ++report_.unlisted;
      return;
    }
    ++n;
    report_.breaches.push_back(Breach{kind, std::move(text), note});
  }
  void Note(BreachKind kind, std::string text) { Add(kind, std::move(text), true); }

  static std::string Where(const LoadedTable& t, uint32_t recno) {
    return t.def->name + " record " + std::to_string(recno);
  }

  // J1: a journal refused now (by this check's open, which comes first) or
  // by an earlier open, kept aside under VELDMARK.JNL.BAD*.
  void CheckJournal() {
    Status s = engine::RecoverJournal(env_, dir_);
    std::string now;
    if (s.code() == Status::Code::kRefusedJournal) {
      now = s.path().substr(s.path().find_last_of('/') + 1);
      Add(BreachKind::kRefusedJournal, Cp437ToUtf8(s.message()));
    }
    auto names = env_.ListDir(dir_);
    if (!names.ok()) return;
    std::vector<std::string> kept;
    const std::string prefix = std::string(engine::kJournalFileName) + engine::kRefusedSuffix;
    for (const std::string& n : *names) {
      if (n.rfind(prefix, 0) == 0 && n != now) kept.push_back(n);
    }
    std::sort(kept.begin(), kept.end());
    for (const std::string& n : kept) {
      Add(BreachKind::kRefusedJournal,
          Cp437ToUtf8(n) + ": a journal an earlier open refused and kept aside, not played back");
    }
  }

  // --- one table

  // H9: the leftovers of a pack. A packed record file's memo file waiting
  // under NAME.DBT.PAK means other programs read memos on the wrong records
  // until the program's next open puts it in place.
  void CheckPackLeftovers(const TableDef& def) {
    const bool dbf_pak = engine::FindFileNoCase(env_, dir_, def.name + ".DBF.PAK").ok();
    const bool dbt_pak = engine::FindFileNoCase(env_, dir_, def.name + ".DBT.PAK").ok();
    const bool dbt_tmp = engine::FindFileNoCase(env_, dir_, def.name + ".DBT.TMP").ok();
    if (dbt_pak && !dbf_pak) {
      Add(BreachKind::kUnfinishedPack,
          def.name + ": a pack did not finish: " + def.name +
              ".DBT.PAK is the memo file of the packed table, and until the program's next open "
              "of " +
              def.name + " puts it in place, memos read on the wrong records");
    } else if (dbf_pak || dbt_pak || dbt_tmp) {
      Note(BreachKind::kUnfinishedPack, def.name + ": a pack stopped before it took effect; " +
                                            "the program's next open of " + def.name +
                                            " removes what it left");
    }
  }

  void Load(LoadedTable& t) {
    const TableDef& def = *t.def;
    CheckPackLeftovers(def);
    engine::DbfOpenOptions options;
    options.writable = false;
    options.exclusive = false;
    auto opened = DbfFile::Open(env_, dir_, def.name, options);
    if (!opened.ok()) {
      // H1: the table opens.
      Add(BreachKind::kTable, def.name + ": " + Cp437ToUtf8(opened.status().ToString()));
      return;
    }
    t.file = std::move(*opened);
    DbfFile& f = *t.file;
    ++report_.tables_read;

    // H1: every field of the definition, with its type, width and decimals.
    bool layout_ok = true;
    for (const FieldDef& want : def.fields) {
      int i = f.FieldIndex(want.name);
      if (i < 0) {
        Add(BreachKind::kTable, def.name + ": field " + want.name + " is missing");
        layout_ok = false;
        continue;
      }
      const FieldDef& have = f.fields()[i];
      if (have.type != want.type || have.width != want.width || have.decimals != want.decimals) {
        Add(BreachKind::kTable, def.name + ": field " + want.name + " is " + Describe(have) +
                                    ", defined as " + Describe(want));
        layout_ok = false;
      }
      t.offset.push_back(f.field_offset(i));
    }
    // H2, H3, H6 to H8: the record file's own header rules.
    std::vector<DbfFile::HeaderProblem> header;
    Status hs = f.CheckHeader(&header);
    if (!hs.ok()) Add(BreachKind::kTable, def.name + ": " + Cp437ToUtf8(hs.ToString()));
    // H2, H3, H7: a count that disagrees with the file is settled by the user.
    const std::string settle = "; the program writes nothing to " + def.name +
                               " until 'veldmark-db repair " + (dir_.empty() ? "." : dir_) + " " +
                               def.name + "' settles its count";
    for (const DbfFile::HeaderProblem& h : header) {
      switch (h.rule) {
        case 1:
          Add(BreachKind::kVersion, def.name + ": " + h.text);
          break;
        case 2:
          if (f.header_count_claimed() > 0) {
            Add(BreachKind::kRecordCount,
                def.name + ": the header counts " + std::to_string(f.header_count_claimed()) +
                    " records, the file holds " + std::to_string(f.record_count()) +
                    " whole records" + settle);
          } else {
            Add(BreachKind::kUnfinishedAppend,
                def.name + ": " + std::to_string(f.records_beyond_count()) +
                    " whole records lie beyond the header count of " +
                    std::to_string(f.record_count()) + settle);
          }
          break;
        case 3:
          Add(BreachKind::kPartialRecord, def.name + ": " + h.text + settle);
          break;
        default:
          Add(BreachKind::kMemoHeader, def.name + ": " + Cp437ToUtf8(h.text));
          break;
      }
    }
    if (!layout_ok) return;
    t.usable = true;
    MakeStreams(t, f.record_count());

    for (const IndexDef& ix : def.indexes) {
      auto e = Expression::Compile(ix.expression, f.fields());
      if (e.ok()) {
        t.exprs.emplace_back(std::move(*e));
      } else {
        t.exprs.emplace_back(std::nullopt);
      }
    }
    std::vector<int> key_lengths;
    for (const auto& e : t.exprs) {
      if (e) key_lengths.push_back(e->key_length());
    }
    const size_t run_entries = engine::RunEntriesFor(limits_.key_sort_bytes, key_lengths);
    t.sorted.resize(def.indexes.size());
    t.sort_errors.assign(def.indexes.size(), Status::OK());
    for (size_t i = 0; i < t.exprs.size(); ++i) {
      if (!t.exprs[i]) continue;
      t.sorted[i] = std::make_unique<engine::EntrySorter>(
          env_, ScratchDirectory(), t.exprs[i]->key_length(), def.indexes[i].unique, run_entries);
      t.sorted[i]->Reserve(f.record_count());
      t.sorted[i]->SetMergeReadBytes(limits_.merge_read_bytes);
    }

    uint64_t memo_blocks = 0;
    if (f.has_memo()) {
      auto st = env_.Stamp(f.memo_path());
      // A short last block counts: other writers leave one, and it reads.
      const uint64_t bs = engine::MemoFile::kBlockSize;
      if (st.ok()) memo_blocks = (st->size + bs - 1) / bs;
    }

    const size_t rlen = f.record_length();
    const uint32_t count = f.record_count();
    const uint32_t per_chunk = static_cast<uint32_t>(std::max<size_t>(1, kChunkBytes / rlen));
    std::string chunk;
    char key[Expression::kMaxKeyLength];
    std::vector<engine::FieldView> values(def.fields.size());
    const std::string reading = "reading " + def.name;
    for (uint32_t first = 1; first <= count; first += per_chunk) {
      Tell(reading, first - 1, count);
      uint32_t n = std::min(per_chunk, count - first + 1);
      Status s = f.ReadRecords(first, n, &chunk);
      if (!s.ok()) {
        // Rules over a part of the table would report false breaches.
        Add(BreachKind::kTable, def.name + ": " + Cp437ToUtf8(s.ToString()));
        t.usable = false;
        return;
      }
      for (uint32_t k = 0; k < n; ++k) {
        std::string_view rec(chunk.data() + size_t{k} * rlen, rlen);
        uint32_t recno = first + k;
        ++report_.records;
        for (size_t i = 0; i < def.fields.size(); ++i) {
          const FieldDef& fd = def.fields[i];
          std::string_view bytes = rec.substr(t.offset[i], fd.width);
          if (fd.type == FieldType::kMemo) {
            CheckMemo(t, rec, recno, fd, bytes, memo_blocks);
            values[i] = engine::FieldView{};
            continue;
          }
          // H5: the field's bytes decode.
          Status d = engine::DecodeFieldView(fd, bytes, &values[i]);
          if (!d.ok()) Add(BreachKind::kValue, Where(t, recno) + ": " + Cp437ToUtf8(d.message()));
        }
        TakeRow(t, rec, recno, values);
        for (size_t i = 0; i < t.exprs.size(); ++i) {
          if (!t.exprs[i] || !t.sort_errors[i].ok()) continue;
          t.exprs[i]->EvaluateInto(rec, key);
          t.sort_errors[i] = t.sorted[i]->Add(key, recno);
        }
      }
    }
    for (size_t i = 0; i < t.sorted.size(); ++i) {
      if (t.sorted[i] && t.sort_errors[i].ok()) t.sort_errors[i] = t.sorted[i]->Finish();
    }
    if (&def != &Tables().back()) ParkStreams();
    t.fully_read = true;
  }

  static std::string Describe(const FieldDef& f) {
    std::string s(1, static_cast<char>(f.type));
    s += "(" + std::to_string(f.width);
    if (f.type == FieldType::kNumeric) s += "," + std::to_string(f.decimals);
    return s + ")";
  }

  // H4: a memo link inside the memo file, to a memo that reads.
  void CheckMemo(LoadedTable& t, std::string_view rec, uint32_t recno, const FieldDef& fd,
                 std::string_view bytes, uint64_t memo_blocks) {
    uint32_t block = 0;
    if (!engine::DecodeMemoPointer(bytes, &block)) {
      Add(BreachKind::kMemo, Where(t, recno) + ": " + fd.name + " holds " +
                                 Quote(std::string(bytes)) + ", not a memo block number");
      return;
    }
    if (block == 0) return;
    if (block >= memo_blocks) {
      Add(BreachKind::kMemo, Where(t, recno) + ": " + fd.name + " links to block " +
                                 std::to_string(block) + ", past the end of the memo file (" +
                                 std::to_string(memo_blocks) + " blocks)");
      return;
    }
    auto v = t.file->GetField(rec, t.file->FieldIndex(fd.name));
    if (!v.ok()) {
      Add(BreachKind::kMemo,
          Where(t, recno) + ": " + fd.name + ": " + Cp437ToUtf8(v.status().ToString()));
    }
  }

  // --- rows of each table, with the rules on single values (I2, I3)

  // The table's kind and the positions of the fields its rules read.
  static void Resolve(LoadedTable& t) {
    const TableDef& def = *t.def;
    auto at = [&](const char* name) {
      for (size_t i = 0; i < def.fields.size(); ++i) {
        if (def.fields[i].name == name) return static_cast<int>(i);
      }
      return -1;
    };
    RuleFields& f = t.at;
    if (def.name == "SUPP") {
      t.kind = TableKind::kSupp;
      f.ref = at("REF"), f.sname = at("SNAME"), f.supadd1 = at("SUPADD1"), f.type = at("TYPE");
    } else if (def.name == "STOCK") {
      t.kind = TableKind::kStock;
      f.code = at("CODE"), f.desc = at("DESC"), f.ref = at("REF");
      f.pricep = at("PRICEP"), f.prices = at("PRICES"), f.qtyis = at("QTYIS"),
      f.qtyoo = at("QTYOO");
    } else if (def.name == "ORHEAD") {
      t.kind = TableKind::kHead;
      f.ordno = at("ORDNO"), f.ordsup = at("ORDSUP"), f.ordstatus = at("ORDSTATUS");
      f.unitsord = at("UNITSORD"), f.unitsdel = at("UNITSDEL");
    } else if (def.name == "ORTRAN") {
      t.kind = TableKind::kLine;
      f.tordno = at("TORDNO"), f.tordcode = at("TORDCODE"), f.tordprice = at("TORDPRICE");
      f.tordqty = at("TORDQTY"), f.tordqtydel = at("TORDQTYDEL");
    }
  }

  using Values = std::vector<engine::FieldView>;
  static const std::string& Name(const LoadedTable& t, int field) {
    return t.def->fields[field].name;
  }
  static int64_t Whole(const Values& v, int field) { return std::llround(v[field].number); }

  // I2: a field that may not be empty.
  void Required(const LoadedTable& t, uint32_t recno, const Values& v, int field) {
    if (v[field].text.empty()) {
      Add(BreachKind::kFieldRule, Where(t, recno) + ": " + Name(t, field) + " is empty");
    }
  }
  // I2: a field that holds upper-case text.
  void Upper(const LoadedTable& t, uint32_t recno, const Values& v, int field) {
    const std::string_view s = v[field].text;
    if (std::any_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
      Add(BreachKind::kFieldRule,
          Where(t, recno) + ": " + Name(t, field) + " " + Quote(s) + " holds lower-case letters");
    }
  }
  // I3: a price or quantity that may not be negative.
  void NotNegative(const LoadedTable& t, uint32_t recno, const Values& v,
                   std::initializer_list<int> fields) {
    for (int field : fields) {
      const double x = v[field].number;
      if (x >= 0) continue;
      char shown[64];
      std::snprintf(shown, sizeof shown, "%.*f", t.def->fields[field].decimals, x);
      Add(BreachKind::kNegative,
          Where(t, recno) + ": " + Name(t, field) + " is negative (" + shown + ")");
    }
  }

  void TakeRow(LoadedTable& t, std::string_view rec, uint32_t recno, const Values& v) {
    const bool deleted = DbfFile::IsDeleted(rec);
    const RuleFields& f = t.at;
    switch (t.kind) {
      case TableKind::kSupp: {
        Required(t, recno, v, f.ref);
        Required(t, recno, v, f.sname);
        Required(t, recno, v, f.supadd1);
        Upper(t, recno, v, f.ref);
        const std::string_view type = v[f.type].text;
        if (std::find(kSupplierTypes.begin(), kSupplierTypes.end(), type) == kSupplierTypes.end()) {
          Add(BreachKind::kFieldRule,
              Where(t, recno) + ": TYPE " + Quote(type) + " is not " + SupplierTypeList());
        }
        auto p = Blank<SuppPayload>();
        p.deleted = deleted;
        supp_by_ref_->Add(MakeKey<kRefWidth>(v[f.ref].text).data(), recno, p);
        break;
      }
      case TableKind::kStock: {
        const std::string_view code = v[f.code].text;
        if (code.size() != static_cast<size_t>(kCodeWidth)) {
          Add(BreachKind::kFieldRule, Where(t, recno) + ": CODE " + Quote(code) + " is not " +
                                          std::to_string(kCodeWidth) + " characters");
        }
        Upper(t, recno, v, f.code);
        Required(t, recno, v, f.desc);
        Upper(t, recno, v, f.ref);
        NotNegative(t, recno, v, {f.pricep, f.prices, f.qtyis, f.qtyoo});
        auto p = Blank<StockPayload>();
        p.qtyoo = Whole(v, f.qtyoo);
        p.ref = MakeKey<kRefWidth>(v[f.ref].text);
        p.deleted = deleted;
        stock_by_code_->Add(MakeKey<kCodeWidth>(code).data(), recno, p);
        if (!deleted) {
          auto r = Blank<StockRefPayload>();
          r.code = MakeKey<kCodeWidth>(code);
          stock_by_ref_->Add(p.ref.data(), recno, r);
        }
        break;
      }
      case TableKind::kHead: {
        Upper(t, recno, v, f.ordsup);
        NotNegative(t, recno, v, {f.unitsord, f.unitsdel});
        auto p = Blank<HeadPayload>();
        p.units_ord = Whole(v, f.unitsord);
        p.units_del = Whole(v, f.unitsdel);
        p.ordsup = MakeKey<kRefWidth>(v[f.ordsup].text);
        p.deleted = deleted;
        // An unknown (blank) ORDSTATUS reads as false, as the program reads it.
        p.status = v[f.ordstatus].logical;
        const Key<kOrdnoWidth> ordno = MakeKey<kOrdnoWidth>(v[f.ordno].text);
        head_by_ordno_->Add(ordno.data(), recno, p);
        if (!deleted) {
          auto r = Blank<HeadSupPayload>();
          r.ordno = ordno;
          head_by_ordsup_->Add(p.ordsup.data(), recno, r);
        }
        break;
      }
      case TableKind::kLine: {
        Upper(t, recno, v, f.tordcode);
        NotNegative(t, recno, v, {f.tordprice, f.tordqty, f.tordqtydel});
        auto p = Blank<LinePayload>();
        p.qty = Whole(v, f.tordqty);
        p.qty_del = Whole(v, f.tordqtydel);
        p.deleted = deleted;
        char key[kOrdnoWidth + kCodeWidth];
        std::memcpy(key, MakeKey<kOrdnoWidth>(v[f.tordno].text).data(), kOrdnoWidth);
        std::memcpy(key + kOrdnoWidth, MakeKey<kCodeWidth>(v[f.tordcode].text).data(), kCodeWidth);
        line_by_order_->Add(key, recno, p);
        break;
      }
      case TableKind::kOther:
        break;
    }
  }

  // --- index files of one table (X1 to X4)

  void CheckIndexes(LoadedTable& t) {
    if (!t.usable) return;
    for (size_t i = 0; i < t.def->indexes.size(); ++i) {
      const IndexDef& ix = t.def->indexes[i];
      ++report_.indexes_checked;
      std::string fname = engine::IndexFileName(ix.file);
      // X1: present and opens.
      auto found = engine::FindFileNoCase(env_, dir_, fname);
      // A missing or stale index file is a note: the program rebuilds it when
      // it next opens the table, and tables written by other programs (or a
      // folder copied with cp -r, which changes the times) have them so.
      const std::string rebuilt = "; the program rebuilds it at its next open of " + t.def->name;
      if (!found.ok()) {
        Note(BreachKind::kIndexMissing, fname + ": missing (index " + std::to_string(ix.number) +
                                            " of " + t.def->name + ")" + rebuilt);
        continue;
      }
      std::string shown = *found;
      auto opened = IndexFile::Open(env_, engine::JoinPath(dir_, *found));
      if (!opened.ok()) {
        Add(BreachKind::kIndexDamaged, shown + ": " + Cp437ToUtf8(opened.status().ToString()));
        continue;
      }
      IndexFile& file = **opened;
      // X3: an index marked dirty claims nothing about its tree or entries
      // (an update stopped in the middle of them); the program rebuilds it
      // at its next open, so it is a note and is not checked further.
      if (file.dirty()) {
        Note(BreachKind::kIndexStale,
             shown + ": left marked dirty by an update that did not finish" + rebuilt);
        continue;
      }
      // Each page is visited once or twice: a small cache keeps the check's
      // memory flat however large the index (nothing is changed, so nothing
      // is written when pages leave it).
      (void)file.SetCachePages(kIndexCachePages);
      // X3: current. What X2 and X4 find in a stale index is a note, as the
      // rebuild at the next open puts it right.
      const bool stale = !engine::IndexIsCurrent(env_, dir_, fname, t.def->name);
      // X2: definition and tree.
      bool comparable = true;
      if (file.expression() != ix.expression) {
        Add(BreachKind::kIndexDamaged,
            shown + ": key expression " + Quote(file.expression()) + ", defined as " +
                Quote(ix.expression),
            stale);
        comparable = false;
      }
      if (file.key_length() != ix.key_length) {
        Add(BreachKind::kIndexDamaged,
            shown + ": key length " + std::to_string(file.key_length()) + ", defined as " +
                std::to_string(ix.key_length),
            stale);
        comparable = false;
      }
      if (file.unique() != ix.unique) {
        Add(BreachKind::kIndexDamaged,
            shown +
                (ix.unique ? ": not unique, defined as unique" : ": unique, defined as not unique"),
            stale);
        comparable = false;
      }
      // X2's walk of the tree also gives X4 the file's entries.
      const bool compare =
          comparable && t.fully_read && t.exprs[i] && t.exprs[i]->key_length() == file.key_length();
      std::optional<EntryComparer> entries;
      if (compare && t.sort_errors[i].ok()) entries.emplace(*t.sorted[i], file.key_length());
      Status tree = entries ? file.Check([&](const uint8_t* key, uint32_t recno) {
        entries->Visit(key, recno);
        return Status::OK();
      })
                            : file.Check();
      if (!tree.ok()) {
        Add(BreachKind::kIndexDamaged, shown + ": " + Cp437ToUtf8(tree.ToString()), stale);
        comparable = false;
      }
      if (stale) {
        Note(BreachKind::kIndexStale, shown + ": stamped for another version of " + t.def->name +
                                          " (the table changed since the index was written)" +
                                          rebuilt);
      }
      // X4: the entries of a rebuild.
      if (compare && comparable) ReportEntries(t, i, entries, shown, stale);
    }
  }

  // X4: what the comparison of an index's entries with a rebuild's found.
  void ReportEntries(const LoadedTable& t, size_t i, std::optional<EntryComparer>& entries,
                     const std::string& shown, bool stale) {
    Status sort_error = t.sort_errors[i];
    if (sort_error.ok()) sort_error = entries->Finish();
    if (!sort_error.ok()) {
      Note(BreachKind::kIndexEntries,
           shown + ": not compared with the table: " + Cp437ToUtf8(sort_error.ToString()));
      return;
    }
    const EntryComparer& e = *entries;
    if (e.missing == 0 && e.extra == 0) return;
    std::string text = shown + ": differs from a rebuild over " + t.def->name + ":";
    if (e.missing > 0) {
      text += " " + std::to_string(e.missing) + " entries missing (first " + e.first_missing + ")";
    }
    if (e.missing > 0 && e.extra > 0) text += ",";
    if (e.extra > 0) {
      text +=
          " " + std::to_string(e.extra) + " entries not in a rebuild (first " + e.first_extra + ")";
    }
    Add(BreachKind::kIndexEntries, text, stale);
  }

  // --- rules across tables
  //
  // Three walks, each merging the streams of one key in key order:
  //   REF    suppliers, live stock lines by REF, live order headers by
  //          ORDSUP (I1 of SUPP, I4, I5 of suppliers)
  //   ORDNO  order headers, order lines by TORDNO + TORDCODE (I1 of ORHEAD
  //          and ORTRAN, I7, I8); it also gives every order line its
  //          order's ORDSUP in a new stream by TORDCODE, for the next walk
  //   CODE   stock lines, order lines by TORDCODE (I1 of STOCK, I4, I5 of
  //          stock lines, I6, I9, I10)
  // The breaches are listed as a walk in listing order would list them
  // (Section): duplicates per table in key order, then each rule group in
  // record order.

  // The streams of one table, made before its records are read.
  void MakeStreams(const LoadedTable& t, uint32_t records) {
    const std::string& name = t.def->name;
    auto stream = [&](const char* what, size_t key_bytes, size_t payload_bytes, size_t run) {
      auto s = std::make_unique<RowStream>(env_, name + "-" + what, key_bytes, payload_bytes, run);
      s->Reserve(records);
      s->SetMergeReadBytes(limits_.merge_read_bytes);
      return s;
    };
    auto run = [this](std::vector<int> entry_bytes) {
      return engine::RunEntriesFor(limits_.row_sort_bytes, entry_bytes);
    };
    using E = RowStream;
    if (t.kind == TableKind::kSupp) {
      const size_t r = run({E::EntryBytes(kRefWidth, sizeof(SuppPayload))});
      supp_by_ref_ = stream("REF", kRefWidth, sizeof(SuppPayload), r);
    } else if (t.kind == TableKind::kStock) {
      const size_t r = run({E::EntryBytes(kCodeWidth, sizeof(StockPayload)),
                            E::EntryBytes(kRefWidth, sizeof(StockRefPayload))});
      stock_by_code_ = stream("CODE", kCodeWidth, sizeof(StockPayload), r);
      stock_by_ref_ = stream("REF", kRefWidth, sizeof(StockRefPayload), r);
    } else if (t.kind == TableKind::kHead) {
      const size_t r = run({E::EntryBytes(kOrdnoWidth, sizeof(HeadPayload)),
                            E::EntryBytes(kRefWidth, sizeof(HeadSupPayload))});
      head_by_ordno_ = stream("ORDNO", kOrdnoWidth, sizeof(HeadPayload), r);
      head_by_ordsup_ = stream("ORDSUP", kRefWidth, sizeof(HeadSupPayload), r);
    } else if (t.kind == TableKind::kLine) {
      const size_t r = run({E::EntryBytes(kOrdnoWidth + kCodeWidth, sizeof(LinePayload))});
      line_by_order_ = stream("ORDER", kOrdnoWidth + kCodeWidth, sizeof(LinePayload), r);
    }
  }

  // Before the next table is read: the streams held in memory beyond their
  // budget wait on disk meanwhile, the largest first.
  void ParkStreams() {
    std::vector<RowStream*> held;
    uint64_t bytes = 0;
    for (auto* s : {&supp_by_ref_, &stock_by_code_, &stock_by_ref_, &head_by_ordno_,
                    &head_by_ordsup_, &line_by_order_}) {
      if (*s == nullptr) continue;
      held.push_back(s->get());
      bytes += (*s)->held_bytes();
    }
    std::sort(held.begin(), held.end(), [](const RowStream* a, const RowStream* b) {
      return a->held_bytes() > b->held_bytes();
    });
    for (RowStream* s : held) {
      if (bytes <= limits_.held_rows_bytes) break;
      bytes -= s->held_bytes();
      s->Park();
    }
  }

  // The stream of a table whose rules apply (null otherwise), started.
  RowStream* Use(const LoadedTable& t, const std::unique_ptr<RowStream>& s, bool also = true) {
    if (!t.usable || !also || s == nullptr) return nullptr;
    s->Start();
    return s.get();
  }
  // Done with a stream: its first error, if any, stops the rules across
  // tables; its memory and scratch file go.
  void Drop(std::unique_ptr<RowStream>& s) {
    if (s != nullptr && !s->status().ok() && cross_error_.ok()) cross_error_ = s->status();
    s.reset();
  }
  // The smallest key of the first `bytes` of the streams' current entries.
  static std::string NextKey(std::initializer_list<RowStream*> streams, size_t bytes) {
    std::string least;
    bool any = false;
    for (RowStream* s : streams) {
      if (s == nullptr || !s->has()) continue;
      std::string_view k = s->key().substr(0, bytes);
      if (!any || k < least) least.assign(k);
      any = true;
    }
    return least;
  }
  static bool More(std::initializer_list<RowStream*> streams) {
    return std::any_of(streams.begin(), streams.end(),
                       [](RowStream* s) { return s != nullptr && s->has(); });
  }
  static bool At(RowStream* s, std::string_view key) {
    return s != nullptr && s->has() && s->key().substr(0, key.size()) == key;
  }

  void WalkReferences(Section& dups, Section& stock_refs, Section& head_refs) {
    const LoadedTable& supp = tables_["SUPP"];
    const LoadedTable& stock = tables_["STOCK"];
    const LoadedTable& head = tables_["ORHEAD"];
    RowStream* sp = Use(supp, supp_by_ref_);
    RowStream* st = Use(stock, stock_by_ref_, supp.usable);
    RowStream* hd = Use(head, head_by_ordsup_, supp.usable);
    while (More({sp, st, hd})) {
      const std::string ref = NextKey({sp, st, hd}, kRefWidth);
      // Lookups find the first supplier (lowest record number) with the REF.
      bool found = false, first_deleted = false;
      uint32_t first = 0;
      for (; At(sp, ref); sp->Advance()) {
        if (found) {
          dups.Append(BreachKind::kDuplicateKey, Where(supp, sp->recno()) + ": REF " + Quote(ref) +
                                                     " is already the key of record " +
                                                     std::to_string(first));
          continue;
        }
        found = true;
        first = sp->recno();
        first_deleted = sp->payload<SuppPayload>().deleted;
      }
      for (; At(st, ref); st->Advance()) {
        if (found) continue;
        const auto p = st->payload<StockRefPayload>();
        stock_refs.Add(st->recno(), 0, BreachKind::kDanglingReference,
                       Where(stock, st->recno()) + " (CODE " + Quote(View(p.code)) + "): REF " +
                           Quote(ref) + " names no supplier");
      }
      for (; At(hd, ref); hd->Advance()) {
        const auto p = hd->payload<HeadSupPayload>();
        if (!found) {
          head_refs.Add(hd->recno(), 0, BreachKind::kDanglingReference,
                        Where(head, hd->recno()) + " (ORDNO " + Quote(View(p.ordno)) +
                            "): ORDSUP " + Quote(ref) + " names no supplier");
        } else if (first_deleted) {
          head_refs.Add(hd->recno(), 0, BreachKind::kDeletedReferenced,
                        Where(supp, first) + " (REF " + Quote(ref) +
                            ") is marked for deletion but order " + Quote(View(p.ordno)) +
                            " names it");
        }
      }
    }
    Drop(supp_by_ref_);
    Drop(stock_by_ref_);
    Drop(head_by_ordsup_);
  }

  void WalkOrders(Section& head_dups, Section& line_dups, Section& totals) {
    const LoadedTable& head = tables_["ORHEAD"];
    const LoadedTable& line = tables_["ORTRAN"];
    RowStream* hd = Use(head, head_by_ordno_);
    RowStream* ln = Use(line, line_by_order_);
    if (ln != nullptr) {
      line_by_code_ = std::make_unique<RowStream>(
          env_, "ORTRAN-CODE", kCodeWidth, sizeof(LineCodePayload),
          engine::RunEntriesFor(limits_.row_sort_bytes,
                                {RowStream::EntryBytes(kCodeWidth, sizeof(LineCodePayload))}),
          true);
      line_by_code_->SetMergeReadBytes(limits_.merge_read_bytes);
    }
    while (More({hd, ln})) {
      const std::string ordno = NextKey({hd, ln}, kOrdnoWidth);
      // The first header (lowest record number) with the number; the totals
      // rules apply to a number only one header has.
      bool found = false;
      uint32_t first = 0, headers = 0;
      HeadPayload h = Blank<HeadPayload>();
      for (; At(hd, ordno); hd->Advance()) {
        if (headers++ > 0) {
          head_dups.Append(BreachKind::kDuplicateKey,
                           Where(head, hd->recno()) + ": ORDNO " + Quote(ordno) +
                               " is already the key of record " + std::to_string(first));
          continue;
        }
        found = true;
        first = hd->recno();
        h = hd->payload<HeadPayload>();
      }
      int64_t lines_ord = 0, lines_del = 0;
      std::string last_key;  // TORDNO + TORDCODE of the line before, and its first record
      uint32_t key_first = 0;
      for (; At(ln, ordno); ln->Advance()) {
        const auto l = ln->payload<LinePayload>();
        const std::string_view key = ln->key();
        const std::string_view code = key.substr(kOrdnoWidth, kCodeWidth);
        if (key == last_key) {
          line_dups.Append(BreachKind::kDuplicateKey,
                           Where(line, ln->recno()) + ": TORDNO+TORDCODE " + Quote(ordno) + " + " +
                               Quote(code) + " is already the key of record " +
                               std::to_string(key_first));
        } else {
          last_key.assign(key);
          key_first = ln->recno();
        }
        lines_ord += l.qty;
        lines_del += l.qty_del;
        auto c = Blank<LineCodePayload>();
        c.qty = l.qty;
        c.qty_del = l.qty_del;
        std::memcpy(c.tordno.data(), ordno.data(), kOrdnoWidth);
        c.ordsup = h.ordsup;
        c.deleted = l.deleted;
        c.has_order = found;
        line_by_code_->Add(code.data(), ln->recno(), c);
      }
      if (!found || headers > 1) continue;  // I1 reported a shared number
      // I7, I8: the header's totals and status against its lines.
      auto where = [&] { return Where(head, first) + " (ORDNO " + Quote(ordno) + ")"; };
      int64_t ordered = h.units_ord, delivered = h.units_del;
      if (ln != nullptr) {
        if (h.units_ord != lines_ord) {
          totals.Add(first, 0, BreachKind::kUnitsOrdered,
                     where() + ": UNITSORD is " + std::to_string(h.units_ord) +
                         ", its lines' TORDQTY sum to " + std::to_string(lines_ord));
        }
        if (h.units_del != lines_del) {
          totals.Add(first, 1, BreachKind::kUnitsDelivered,
                     where() + ": UNITSDEL is " + std::to_string(h.units_del) +
                         ", its lines' TORDQTYDEL sum to " + std::to_string(lines_del));
        }
        ordered = lines_ord;
        delivered = lines_del;
      }
      if (h.status && delivered != ordered) {
        totals.Add(first, 2, BreachKind::kOrderStatus,
                   where() + ": ORDSTATUS is true but " + std::to_string(delivered) + " of " +
                       std::to_string(ordered) + " units are delivered");
      } else if (!h.status && ordered > 0 && delivered == ordered) {
        totals.Add(first, 2, BreachKind::kOrderStatus,
                   where() + ": ORDSTATUS is false but all " + std::to_string(ordered) +
                       " units are delivered");
      }
    }
    Drop(head_by_ordno_);
    Drop(line_by_order_);
  }

  void WalkCodes(Section& dups, Section& line_refs, Section& on_order) {
    const LoadedTable& stock = tables_["STOCK"];
    const LoadedTable& head = tables_["ORHEAD"];
    const LoadedTable& line = tables_["ORTRAN"];
    RowStream* sk = Use(stock, stock_by_code_);
    RowStream* lc = Use(line, line_by_code_);
    while (More({sk, lc})) {
      const std::string code = NextKey({sk, lc}, kCodeWidth);
      // The first stock line (lowest record number) with the code; QTYOO is
      // checked for a code only one stock line has.
      bool found = false;
      uint32_t first = 0, lines = 0;
      StockPayload s = Blank<StockPayload>();
      for (; At(sk, code); sk->Advance()) {
        if (lines++ > 0) {
          dups.Append(BreachKind::kDuplicateKey,
                      Where(stock, sk->recno()) + ": CODE " + Quote(code) +
                          " is already the key of record " + std::to_string(first));
          continue;
        }
        found = true;
        first = sk->recno();
        s = sk->payload<StockPayload>();
      }
      int64_t ordered = 0, delivered = 0;
      for (; At(lc, code); lc->Advance()) {
        const auto l = lc->payload<LineCodePayload>();
        ordered += l.qty;
        delivered += l.qty_del;
        if (l.deleted) continue;
        const uint32_t recno = lc->recno();
        auto where = [&] {
          return Where(line, recno) + " (order " + Quote(View(l.tordno)) + ", code " + Quote(code) +
                 ")";
        };
        if (head.usable && !l.has_order) {
          line_refs.Add(recno, 0, BreachKind::kDanglingReference,
                        where() + ": TORDNO names no order header");
        }
        if (stock.usable && !found) {
          line_refs.Add(recno, 1, BreachKind::kDanglingReference,
                        where() + ": TORDCODE names no stock line");
        } else if (found && s.deleted) {
          line_refs.Add(recno, 1, BreachKind::kDeletedReferenced,
                        Where(stock, first) + " (CODE " + Quote(code) +
                            ") is marked for deletion but order " + Quote(View(l.tordno)) +
                            " names it");
        }
        // I6: the stock line's supplier is the order's.
        if (l.has_order && found && s.ref != l.ordsup) {
          line_refs.Add(recno, 2, BreachKind::kOrderSupplier,
                        where() + ": the stock line's REF " + Quote(View(s.ref)) +
                            " is not the order's ORDSUP " + Quote(View(l.ordsup)),
                        true);
        }
        // I10: never more delivered than ordered.
        if (l.qty_del > l.qty) {
          line_refs.Add(recno, 3, BreachKind::kOverDelivered,
                        where() + ": TORDQTYDEL " + std::to_string(l.qty_del) +
                            " is more than TORDQTY " + std::to_string(l.qty));
        }
      }
      // I9: quantity on order = what the stock line's order lines still await.
      if (found && lines == 1 && lc != nullptr) {
        const int64_t want = ordered - delivered;
        if (s.qtyoo != want) {
          on_order.Add(first, 0, BreachKind::kQuantityOnOrder,
                       Where(stock, first) + " (CODE " + Quote(code) + "): QTYOO is " +
                           std::to_string(s.qtyoo) + ", its open order quantities sum to " +
                           std::to_string(want));
        }
      }
    }
    Drop(stock_by_code_);
    Drop(line_by_code_);
  }

  void CrossChecks() {
    Section supp_dups, stock_dups, head_dups, line_dups;
    Section stock_refs, head_refs, line_refs, totals, on_order;
    WalkReferences(supp_dups, stock_refs, head_refs);
    WalkOrders(head_dups, line_dups, totals);
    WalkCodes(stock_dups, line_refs, on_order);
    if (!cross_error_.ok()) {
      // Rules over a part of the rows would report false breaches.
      Add(BreachKind::kTable,
          "the rules across tables were not checked: " + Cp437ToUtf8(cross_error_.ToString()));
      return;
    }
    auto add = [this](BreachKind kind, std::string text, bool note) {
      Add(kind, std::move(text), note);
    };
    for (Section* s : {&supp_dups, &stock_dups, &head_dups, &line_dups, &stock_refs, &head_refs,
                       &line_refs, &totals, &on_order}) {
      s->HandOver(add, &report_.unlisted);
    }
  }

  ReadOnceEnv read_once_;
  Env& env_;  // read_once_
  std::string dir_;
  const CheckLimits limits_;
  const CheckProgress& progress_;
  CheckReport report_;
  std::map<BreachKind, size_t> per_kind_;
  std::map<std::string, LoadedTable> tables_;
  // The rows of the tables in key order, for the rules across tables.
  std::unique_ptr<RowStream> supp_by_ref_, stock_by_code_, stock_by_ref_, head_by_ordno_,
      head_by_ordsup_, line_by_order_, line_by_code_;
  Status cross_error_;  // what stopped a stream, if anything
};

}  // namespace

const char* BreachKindName(BreachKind kind) {
  switch (kind) {
    case BreachKind::kTable:
      return "table";
    case BreachKind::kRecordCount:
      return "record-count";
    case BreachKind::kUnfinishedAppend:
      return "unfinished-append";
    case BreachKind::kVersion:
      return "version";
    case BreachKind::kPartialRecord:
      return "partial-record";
    case BreachKind::kMemoHeader:
      return "memo-header";
    case BreachKind::kUnfinishedPack:
      return "unfinished-pack";
    case BreachKind::kRefusedJournal:
      return "refused-journal";
    case BreachKind::kMemo:
      return "memo";
    case BreachKind::kValue:
      return "value";
    case BreachKind::kIndexMissing:
      return "index-missing";
    case BreachKind::kIndexDamaged:
      return "index-damaged";
    case BreachKind::kIndexStale:
      return "index-stale";
    case BreachKind::kIndexEntries:
      return "index-entries";
    case BreachKind::kDuplicateKey:
      return "duplicate-key";
    case BreachKind::kFieldRule:
      return "field";
    case BreachKind::kNegative:
      return "negative";
    case BreachKind::kDanglingReference:
      return "dangling-reference";
    case BreachKind::kDeletedReferenced:
      return "deleted-referenced";
    case BreachKind::kOrderSupplier:
      return "order-supplier";
    case BreachKind::kUnitsOrdered:
      return "unitsord";
    case BreachKind::kUnitsDelivered:
      return "unitsdel";
    case BreachKind::kOrderStatus:
      return "ordstatus";
    case BreachKind::kQuantityOnOrder:
      return "qtyoo";
    case BreachKind::kOverDelivered:
      return "over-delivered";
  }
  return "?";
}

std::string Breach::ToString() const { return std::string(BreachKindName(kind)) + ": " + text; }

bool CheckReport::ok() const {
  return unlisted == 0 &&
         std::none_of(breaches.begin(), breaches.end(), [](const Breach& b) { return !b.note; });
}

std::vector<std::string> CheckReport::Lines() const {
  std::vector<std::string> lines;
  lines.reserve(breaches.size() + 1);
  for (const Breach& b : breaches) lines.push_back((b.note ? "note: " : "") + b.ToString());
  if (unlisted > 0)
    lines.push_back("... and " + std::to_string(unlisted) + " more breaches not listed");
  return lines;
}

std::string CheckReport::Summary() const {
  std::string s = std::to_string(tables_read) + " tables, " + std::to_string(records) +
                  " records, " + std::to_string(indexes_checked) + " index files: ";
  const auto notes =
      std::count_if(breaches.begin(), breaches.end(), [](const Breach& b) { return b.note; });
  const uint64_t n = breaches.size() - notes + unlisted;
  s += n == 0 ? "no breaches" : std::to_string(n) + (n == 1 ? " breach" : " breaches");
  if (notes > 0) s += ", " + std::to_string(notes) + (notes == 1 ? " note" : " notes");
  return s;
}

bool CheckReport::Has(BreachKind kind) const {
  return std::any_of(breaches.begin(), breaches.end(),
                     [&](const Breach& b) { return b.kind == kind; });
}

CheckReport CheckData(Env& env, const std::string& dir, const CheckLimits& limits,
                      const CheckProgress& progress) {
  return Checker(env, dir, limits, progress).Run();
}

std::vector<std::string> CheckDirectory(Env& env, const std::string& dir) {
  std::vector<std::string> lines;
  for (const Breach& b : CheckData(env, dir).breaches)
    if (!b.note) lines.push_back(b.ToString());
  return lines;
}

}  // namespace vm::data

// The data checker: one read of each table (header, memos, values, keys),
// then its index files against a rebuild, then the rules across tables.
#include "data/checker.h"

#include <unistd.h>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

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
using engine::Status;

// Records read at a time.
constexpr size_t kChunkBytes = 1 << 20;
// The index keys of one table are sorted in runs of this much memory in all;
// longer tables spill runs to a scratch file in the temporary directory.
constexpr size_t kKeySortBytes = 16 << 20;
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

template <size_t N>
using Key = std::array<char, N>;

// A character field's text padded with blanks to N bytes (NUL padding read as blanks).
template <size_t N>
Key<N> MakeKey(const std::string& text) {
  Key<N> k;
  k.fill(' ');
  std::memcpy(k.data(), text.data(), std::min(text.size(), N));
  return k;
}

template <size_t N>
std::string_view View(const Key<N>& k) {
  return std::string_view(k.data(), N);
}

// Keys as numbers that order as their bytes compared unsigned (for sorting
// and searching a million rows without a call per comparison).
using Packed = unsigned __int128;
template <size_t N>
Packed Pack(const Key<N>& k, Packed v = 0) {
  static_assert(N <= 16);
  for (char c : k) v = v << 8 | static_cast<unsigned char>(c);
  return v;
}

struct SuppRow {
  Key<6> ref;
  uint32_t recno;
  bool deleted;
};
struct StockRow {
  Key<5> code;
  Key<6> ref;
  uint32_t recno;
  bool deleted;
  int64_t qtyoo;
};
struct HeadRow {
  Key<8> ordno;
  Key<6> ordsup;
  uint32_t recno;
  bool deleted;
  bool status;
  int64_t units_ord, units_del;
};
struct LineRow {
  Key<8> tordno;
  Key<5> tordcode;
  uint32_t recno;
  bool deleted;
  int64_t qty, qty_del;
};

// Row positions sorted by a key, then by record number; lookups find the
// lowest record number with a key, as a unique index would. The keys are kept
// beside the positions so that a search reads one contiguous array.
template <class Row, class KeyOf>
class SortedView {
 public:
  SortedView(const std::vector<Row>& rows, KeyOf key_of) : rows_(&rows) {
    entries_.resize(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      entries_[i] = Entry{key_of(rows[i]), rows[i].recno, static_cast<uint32_t>(i)};
    }
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
      return a.key != b.key ? a.key < b.key : a.recno < b.recno;
    });
    order_.resize(entries_.size());
    duplicated_.assign(rows.size(), false);
    for (size_t i = 0; i < entries_.size(); ++i) {
      order_[i] = entries_[i].row;
      if (i > 0 && entries_[i].key == entries_[i - 1].key) {
        duplicated_[entries_[i].row] = duplicated_[entries_[i - 1].row] = true;
      }
    }
  }
  const std::vector<uint32_t>& order() const { return order_; }
  const Row* Find(Packed key) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const Entry& e, Packed k) { return e.key < k; });
    if (it == entries_.end() || it->key != key) return nullptr;
    return &(*rows_)[it->row];
  }
  // True when another row has the same key as row `row` (a position in the rows).
  bool Duplicated(size_t row) const { return duplicated_[row]; }

 private:
  struct Entry {
    Packed key;
    uint32_t recno, row;
  };
  const std::vector<Row>* rows_;
  std::vector<Entry> entries_;
  std::vector<uint32_t> order_;
  std::vector<bool> duplicated_;
};

template <class Row, class KeyOf>
SortedView<Row, KeyOf> SortBy(const std::vector<Row>& rows, KeyOf key_of) {
  return SortedView<Row, KeyOf>(rows, key_of);
}

// One table as read: the open file and the keys of its index definitions.
struct LoadedTable {
  const TableDef* def = nullptr;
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
  Checker(Env& env, std::string dir) : env_(env), dir_(std::move(dir)) {}

  CheckReport Run() {
    for (const TableDef& def : Tables()) {
      LoadedTable& t = tables_[def.name];
      t.def = &def;
      Load(t);
      CheckIndexes(t);
      // The index keys are only needed for the comparison just made.
      t.sorted.clear();
    }
    CrossChecks();
    return std::move(report_);
  }

 private:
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
    for (const DbfFile::HeaderProblem& h : header) {
      switch (h.rule) {
        case 1:
          Add(BreachKind::kVersion, def.name + ": " + h.text);
          break;
        case 2:
          if (f.header_count_claimed() > 0) {
            Add(BreachKind::kRecordCount, def.name + ": the header counts " +
                                              std::to_string(f.header_count_claimed()) +
                                              " records, the file holds " +
                                              std::to_string(f.record_count()) + " whole records");
          } else {
            Add(BreachKind::kUnfinishedAppend,
                def.name + ": " + std::to_string(f.records_beyond_count()) +
                    " whole records lie beyond the header count of " +
                    std::to_string(f.record_count()) +
                    " (an append that did not finish; the program's next open of " + def.name +
                    " cuts them off)");
          }
          break;
        case 3:
          Add(BreachKind::kPartialRecord, def.name + ": " + h.text +
                                              "; the program's next open of " + def.name +
                                              " cuts it off");
          break;
        default:
          Add(BreachKind::kMemoHeader, def.name + ": " + Cp437ToUtf8(h.text));
          break;
      }
    }
    if (!layout_ok) return;
    t.usable = true;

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
    const size_t run_entries = engine::RunEntriesFor(kKeySortBytes, key_lengths);
    t.sorted.resize(def.indexes.size());
    t.sort_errors.assign(def.indexes.size(), Status::OK());
    for (size_t i = 0; i < t.exprs.size(); ++i) {
      if (!t.exprs[i]) continue;
      const std::string scratch =
          engine::JoinPath(ScratchDirectory(), "veldmark-check-" + std::to_string(::getpid()) +
                                                   "-" + def.indexes[i].file + ".srt");
      t.sorted[i] = std::make_unique<engine::EntrySorter>(env_, scratch, t.exprs[i]->key_length(),
                                                          def.indexes[i].unique, run_entries);
      t.sorted[i]->Reserve(f.record_count());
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
    std::vector<Value> values(def.fields.size());
    for (uint32_t first = 1; first <= count; first += per_chunk) {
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
            values[i] = Value("");
            continue;
          }
          // H5: the field's bytes decode.
          Status d = engine::DecodeField(fd, bytes, &values[i]);
          if (!d.ok()) {
            Add(BreachKind::kValue, Where(t, recno) + ": " + Cp437ToUtf8(d.message()));
            values[i] = EmptyValue(fd.type);
          }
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

  static int Field(const TableDef& def, const char* name) {
    for (size_t i = 0; i < def.fields.size(); ++i) {
      if (def.fields[i].name == name) return static_cast<int>(i);
    }
    return -1;  // not reached: the definitions name these fields
  }

  const std::string& Text(const LoadedTable& t, const std::vector<Value>& v, const char* name) {
    return v[Field(*t.def, name)].text();
  }
  double Number(const LoadedTable& t, const std::vector<Value>& v, const char* name) {
    return v[Field(*t.def, name)].number();
  }
  int64_t Whole(const LoadedTable& t, const std::vector<Value>& v, const char* name) {
    return std::llround(Number(t, v, name));
  }

  // I2: a field that may not be empty.
  void Required(const LoadedTable& t, uint32_t recno, const std::vector<Value>& v,
                const char* name) {
    if (Text(t, v, name).empty()) {
      Add(BreachKind::kFieldRule, Where(t, recno) + ": " + name + " is empty");
    }
  }
  // I2: a field that holds upper-case text.
  void Upper(const LoadedTable& t, uint32_t recno, const std::vector<Value>& v, const char* name) {
    const std::string& s = Text(t, v, name);
    if (std::any_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
      Add(BreachKind::kFieldRule,
          Where(t, recno) + ": " + name + " " + Quote(s) + " holds lower-case letters");
    }
  }
  // I3: a price or quantity that may not be negative.
  void NotNegative(const LoadedTable& t, uint32_t recno, const std::vector<Value>& v,
                   const char* name) {
    double x = Number(t, v, name);
    if (x < 0) {
      char shown[64];
      std::snprintf(shown, sizeof shown, "%.*f", t.def->field(name)->decimals, x);
      Add(BreachKind::kNegative, Where(t, recno) + ": " + name + " is negative (" + shown + ")");
    }
  }

  void TakeRow(LoadedTable& t, std::string_view rec, uint32_t recno, const std::vector<Value>& v) {
    bool deleted = DbfFile::IsDeleted(rec);
    const std::string& name = t.def->name;
    if (name == "SUPP") {
      Required(t, recno, v, "REF");
      Required(t, recno, v, "SNAME");
      Required(t, recno, v, "SUPADD1");
      Upper(t, recno, v, "REF");
      const std::string& type = Text(t, v, "TYPE");
      if (type != "Hardware" && type != "Software" && type != "Miscellaneous") {
        Add(BreachKind::kFieldRule, Where(t, recno) + ": TYPE " + Quote(type) +
                                        " is not Hardware, Software or Miscellaneous");
      }
      supp_.push_back({MakeKey<6>(Text(t, v, "REF")), recno, deleted});
    } else if (name == "STOCK") {
      const std::string& code = Text(t, v, "CODE");
      if (code.size() != 5) {
        Add(BreachKind::kFieldRule,
            Where(t, recno) + ": CODE " + Quote(code) + " is not 5 characters");
      }
      Upper(t, recno, v, "CODE");
      Required(t, recno, v, "DESC");
      Upper(t, recno, v, "REF");
      for (const char* f : {"PRICEP", "PRICES", "QTYIS", "QTYOO"}) NotNegative(t, recno, v, f);
      stock_.push_back(
          {MakeKey<5>(code), MakeKey<6>(Text(t, v, "REF")), recno, deleted, Whole(t, v, "QTYOO")});
    } else if (name == "ORHEAD") {
      Upper(t, recno, v, "ORDSUP");
      for (const char* f : {"UNITSORD", "UNITSDEL"}) NotNegative(t, recno, v, f);
      // An unknown (blank) ORDSTATUS reads as false, as the program reads it.
      bool status = v[Field(*t.def, "ORDSTATUS")].logical();
      head_.push_back({MakeKey<8>(Text(t, v, "ORDNO")), MakeKey<6>(Text(t, v, "ORDSUP")), recno,
                       deleted, status, Whole(t, v, "UNITSORD"), Whole(t, v, "UNITSDEL")});
    } else if (name == "ORTRAN") {
      Upper(t, recno, v, "TORDCODE");
      for (const char* f : {"TORDPRICE", "TORDQTY", "TORDQTYDEL"}) NotNegative(t, recno, v, f);
      line_.push_back({MakeKey<8>(Text(t, v, "TORDNO")), MakeKey<5>(Text(t, v, "TORDCODE")), recno,
                       deleted, Whole(t, v, "TORDQTY"), Whole(t, v, "TORDQTYDEL")});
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
      // Each page is visited once or twice: a small cache keeps the check's
      // memory flat however large the index (nothing is changed, so nothing
      // is written when pages leave it).
      (void)file.SetCachePages(kIndexCachePages);
      // X2: definition and tree.
      bool comparable = true;
      if (file.expression() != ix.expression) {
        Add(BreachKind::kIndexDamaged, shown + ": key expression " + Quote(file.expression()) +
                                           ", defined as " + Quote(ix.expression));
        comparable = false;
      }
      if (file.key_length() != ix.key_length) {
        Add(BreachKind::kIndexDamaged, shown + ": key length " + std::to_string(file.key_length()) +
                                           ", defined as " + std::to_string(ix.key_length));
        comparable = false;
      }
      if (file.unique() != ix.unique) {
        Add(BreachKind::kIndexDamaged, shown + (ix.unique ? ": not unique, defined as unique"
                                                          : ": unique, defined as not unique"));
        comparable = false;
      }
      Status tree = file.Check();
      if (!tree.ok()) {
        Add(BreachKind::kIndexDamaged, shown + ": " + Cp437ToUtf8(tree.ToString()));
        comparable = false;
      }
      // X3: current.
      const bool stale = file.dirty() || !engine::IndexIsCurrent(env_, dir_, fname, t.def->name);
      if (file.dirty()) {
        Note(BreachKind::kIndexStale,
             shown + ": left marked dirty by an update that did not finish" + rebuilt);
      } else if (stale) {
        Note(BreachKind::kIndexStale, shown + ": stamped for another version of " + t.def->name +
                                          " (the table changed since the index was written)" +
                                          rebuilt);
      }
      // X4: the entries of a rebuild; of a stale index only a note, as the
      // rebuild at the next open puts them right.
      if (comparable && t.fully_read && t.exprs[i] &&
          t.exprs[i]->key_length() == file.key_length()) {
        CompareEntries(t, i, file, shown, stale);
      }
    }
  }

  // Walks the index and the table's sorted keys side by side, once.
  void CompareEntries(const LoadedTable& t, size_t i, IndexFile& file, const std::string& shown,
                      bool stale) {
    if (!t.sort_errors[i].ok()) {
      Note(BreachKind::kIndexEntries,
           shown + ": not compared with the table: " + Cp437ToUtf8(t.sort_errors[i].ToString()));
      return;
    }
    engine::EntrySorter& want_keys = *t.sorted[i];
    const size_t kl = static_cast<size_t>(t.exprs[i]->key_length());
    // The next entry a rebuild would hold; has_want false past the last.
    const uint8_t* want_key = nullptr;
    uint32_t want_recno = 0;
    bool has_want = false;
    Status sort_error;
    auto advance = [&] {
      auto more = want_keys.Next(&want_key, &want_recno);
      if (!more.ok()) sort_error = more.status();
      has_want = more.ok() && *more;
    };
    auto want_view = [&] { return std::string_view(reinterpret_cast<const char*>(want_key), kl); };
    advance();
    uint64_t missing = 0, extra = 0;
    std::string first_missing, first_extra;
    auto note = [&](uint64_t* count, std::string* first, std::string_view key, uint32_t recno) {
      if ((*count)++ == 0) *first = Quote(key) + " record " + std::to_string(recno);
    };
    // Merge the two ordered lists: entries only in the file are extra,
    // entries only in the rebuild are missing.
    Status walked = file.ForEachEntry([&](const uint8_t* key, uint32_t recno) {
      const std::string_view got(reinterpret_cast<const char*>(key), kl);
      while (has_want) {
        const int c = std::memcmp(want_key, key, kl);
        if (c < 0 || (c == 0 && want_recno < recno)) {
          note(&missing, &first_missing, want_view(), want_recno);
          advance();
        } else {
          break;
        }
      }
      if (has_want && want_recno == recno && std::memcmp(want_key, key, kl) == 0) {
        advance();
      } else {
        note(&extra, &first_extra, got, recno);
      }
      return Status::OK();
    });
    if (!walked.ok()) {
      Add(BreachKind::kIndexDamaged, shown + ": " + Cp437ToUtf8(walked.ToString()));
      return;
    }
    for (; has_want; advance()) note(&missing, &first_missing, want_view(), want_recno);
    if (!sort_error.ok()) {
      Note(BreachKind::kIndexEntries,
           shown + ": not compared with the table: " + Cp437ToUtf8(sort_error.ToString()));
      return;
    }
    if (missing == 0 && extra == 0) return;
    std::string text = shown + ": differs from a rebuild over " + t.def->name + ":";
    if (missing > 0)
      text += " " + std::to_string(missing) + " entries missing (first " + first_missing + ")";
    if (missing > 0 && extra > 0) text += ",";
    if (extra > 0)
      text += " " + std::to_string(extra) + " entries not in a rebuild (first " + first_extra + ")";
    Add(BreachKind::kIndexEntries, text, stale);
  }

  // --- rules across tables

  void CrossChecks() {
    const LoadedTable& supp = tables_["SUPP"];
    const LoadedTable& stock = tables_["STOCK"];
    const LoadedTable& head = tables_["ORHEAD"];
    const LoadedTable& line = tables_["ORTRAN"];
    auto supp_key = [](const SuppRow& r) { return Pack(r.ref); };
    auto stock_key = [](const StockRow& r) { return Pack(r.code); };
    auto head_key = [](const HeadRow& r) { return Pack(r.ordno); };
    auto line_key = [](const LineRow& r) { return Pack(r.tordcode, Pack(r.tordno)); };
    auto by_ref = SortBy(supp_, supp_key);
    auto by_code = SortBy(stock_, stock_key);
    auto by_ordno = SortBy(head_, head_key);
    auto by_line = SortBy(line_, line_key);

    // I1: unique keys, over all records.
    Duplicates(supp, supp_, by_ref.order(), supp_key, "REF");
    Duplicates(stock, stock_, by_code.order(), stock_key, "CODE");
    Duplicates(head, head_, by_ordno.order(), head_key, "ORDNO");
    Duplicates(line, line_, by_line.order(), line_key, "TORDNO+TORDCODE");

    // I4, I5: relations of live records.
    if (stock.usable && supp.usable) {
      for (const StockRow& s : stock_) {
        if (s.deleted) continue;
        if (by_ref.Find(Pack(s.ref)) == nullptr) {
          Add(BreachKind::kDanglingReference, Where(stock, s.recno) + " (CODE " +
                                                  Quote(View(s.code)) + "): REF " +
                                                  Quote(View(s.ref)) + " names no supplier");
        }
      }
    }
    if (head.usable && supp.usable) {
      for (const HeadRow& h : head_) {
        if (h.deleted) continue;
        const SuppRow* s = by_ref.Find(Pack(h.ordsup));
        if (s == nullptr) {
          Add(BreachKind::kDanglingReference, Where(head, h.recno) + " (ORDNO " +
                                                  Quote(View(h.ordno)) + "): ORDSUP " +
                                                  Quote(View(h.ordsup)) + " names no supplier");
        } else if (s->deleted) {
          Add(BreachKind::kDeletedReferenced,
              Where(supp, s->recno) + " (REF " + Quote(View(s->ref)) +
                  ") is marked for deletion but order " + Quote(View(h.ordno)) + " names it");
        }
      }
    }
    if (line.usable) {
      for (const LineRow& l : line_) {
        if (l.deleted) continue;
        auto where = [&] {
          return Where(line, l.recno) + " (order " + Quote(View(l.tordno)) + ", code " +
                 Quote(View(l.tordcode)) + ")";
        };
        const HeadRow* h = head.usable ? by_ordno.Find(Pack(l.tordno)) : nullptr;
        const StockRow* s = stock.usable ? by_code.Find(Pack(l.tordcode)) : nullptr;
        if (head.usable && h == nullptr) {
          Add(BreachKind::kDanglingReference, where() + ": TORDNO names no order header");
        }
        if (stock.usable && s == nullptr) {
          Add(BreachKind::kDanglingReference, where() + ": TORDCODE names no stock line");
        } else if (s != nullptr && s->deleted) {
          Add(BreachKind::kDeletedReferenced,
              Where(stock, s->recno) + " (CODE " + Quote(View(s->code)) +
                  ") is marked for deletion but order " + Quote(View(l.tordno)) + " names it");
        }
        // I6: the stock line's supplier is the order's.
        if (h != nullptr && s != nullptr && s->ref != h->ordsup) {
          Note(BreachKind::kOrderSupplier, where() + ": the stock line's REF " +
                                               Quote(View(s->ref)) + " is not the order's ORDSUP " +
                                               Quote(View(h->ordsup)));
        }
        // I10: never more delivered than ordered.
        if (l.qty_del > l.qty) {
          Add(BreachKind::kOverDelivered, where() + ": TORDQTYDEL " + std::to_string(l.qty_del) +
                                              " is more than TORDQTY " + std::to_string(l.qty));
        }
      }
    }

    // I7, I8: the header's totals and status against its lines.
    if (head.usable) {
      // Sums over every line with the order's number (by_line is sorted by it).
      auto sums = GroupSums(by_line.order(), [](const LineRow& l) { return Pack(l.tordno); });
      for (size_t row = 0; row < head_.size(); ++row) {
        const HeadRow& h = head_[row];
        if (by_ordno.Duplicated(row)) continue;  // I1 reported it; the sums are shared
        auto where = [&] { return Where(head, h.recno) + " (ORDNO " + Quote(View(h.ordno)) + ")"; };
        int64_t ordered = h.units_ord, delivered = h.units_del;
        if (line.usable) {
          auto [lines_ord, lines_del] = FindSum(sums, Pack(h.ordno));
          if (h.units_ord != lines_ord) {
            Add(BreachKind::kUnitsOrdered,
                where() + ": UNITSORD is " + std::to_string(h.units_ord) +
                    ", its lines' TORDQTY sum to " + std::to_string(lines_ord));
          }
          if (h.units_del != lines_del) {
            Add(BreachKind::kUnitsDelivered,
                where() + ": UNITSDEL is " + std::to_string(h.units_del) +
                    ", its lines' TORDQTYDEL sum to " + std::to_string(lines_del));
          }
          ordered = lines_ord;
          delivered = lines_del;
        }
        if (h.status && delivered != ordered) {
          Add(BreachKind::kOrderStatus, where() + ": ORDSTATUS is true but " +
                                            std::to_string(delivered) + " of " +
                                            std::to_string(ordered) + " units are delivered");
        } else if (!h.status && ordered > 0 && delivered == ordered) {
          Add(BreachKind::kOrderStatus, where() + ": ORDSTATUS is false but all " +
                                            std::to_string(ordered) + " units are delivered");
        }
      }
    }

    // I9: quantity on order = what the stock line's order lines still await.
    if (stock.usable && line.usable) {
      auto code_of = [](const LineRow& l) { return Pack(l.tordcode); };
      auto by_tordcode = SortBy(line_, code_of);
      auto open = GroupSums(by_tordcode.order(), code_of);
      for (size_t row = 0; row < stock_.size(); ++row) {
        const StockRow& s = stock_[row];
        if (by_code.Duplicated(row)) continue;
        auto [ordered, delivered] = FindSum(open, Pack(s.code));
        int64_t want = ordered - delivered;
        if (s.qtyoo != want) {
          Add(BreachKind::kQuantityOnOrder,
              Where(stock, s.recno) + " (CODE " + Quote(View(s.code)) + "): QTYOO is " +
                  std::to_string(s.qtyoo) + ", its open order quantities sum to " +
                  std::to_string(want));
        }
      }
    }
  }

  // Per key, in key order: the sums of TORDQTY and TORDQTYDEL of the lines
  // (given in an order sorted by that key).
  struct KeySum {
    Packed key;
    int64_t ordered = 0, delivered = 0;
  };
  template <class KeyOf>
  std::vector<KeySum> GroupSums(const std::vector<uint32_t>& order, KeyOf key_of) const {
    std::vector<KeySum> sums;
    for (uint32_t i : order) {
      const LineRow& l = line_[i];
      Packed k = key_of(l);
      if (sums.empty() || sums.back().key != k) sums.push_back(KeySum{k});
      sums.back().ordered += l.qty;
      sums.back().delivered += l.qty_del;
    }
    return sums;
  }
  static std::pair<int64_t, int64_t> FindSum(const std::vector<KeySum>& sums, Packed key) {
    auto it = std::lower_bound(sums.begin(), sums.end(), key,
                               [](const KeySum& s, Packed k) { return s.key < k; });
    if (it == sums.end() || it->key != key) return {0, 0};
    return {it->ordered, it->delivered};
  }

  static std::string Shown(const SuppRow& r) { return Quote(View(r.ref)); }
  static std::string Shown(const StockRow& r) { return Quote(View(r.code)); }
  static std::string Shown(const HeadRow& r) { return Quote(View(r.ordno)); }
  static std::string Shown(const LineRow& r) {
    return Quote(View(r.tordno)) + " + " + Quote(View(r.tordcode));
  }

  template <class Row, class KeyOf>
  void Duplicates(const LoadedTable& t, const std::vector<Row>& rows,
                  const std::vector<uint32_t>& order, KeyOf key_of, const char* what) {
    if (!t.usable) return;
    size_t run_start = 0;  // the first (lowest record number) of the current key
    for (size_t i = 1; i < order.size(); ++i) {
      const Row& a = rows[order[i - 1]];
      const Row& b = rows[order[i]];
      if (key_of(a) != key_of(b)) {
        run_start = i;
        continue;
      }
      size_t j = run_start;
      Add(BreachKind::kDuplicateKey, Where(t, b.recno) + ": " + what + " " + Shown(a) +
                                         " is already the key of record " +
                                         std::to_string(rows[order[j]].recno));
    }
  }

  Env& env_;
  std::string dir_;
  CheckReport report_;
  std::map<BreachKind, size_t> per_kind_;
  std::map<std::string, LoadedTable> tables_;
  std::vector<SuppRow> supp_;
  std::vector<StockRow> stock_;
  std::vector<HeadRow> head_;
  std::vector<LineRow> line_;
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

CheckReport CheckData(Env& env, const std::string& dir) { return Checker(env, dir).Run(); }

std::vector<std::string> CheckDirectory(Env& env, const std::string& dir) {
  std::vector<std::string> lines;
  for (const Breach& b : CheckData(env, dir).breaches)
    if (!b.note) lines.push_back(b.ToString());
  return lines;
}

}  // namespace vm::data

// Import of suppliers and stock lines from CSV files, all or nothing.
#include "tools/veldmark-db/import.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "data/rules.h"
#include "data/tables.h"
#include "engine/codepage.h"
#include "engine/database.h"
#include "engine/dbf_file.h"
#include "engine/field.h"
#include "engine/memo_file.h"
#include "tools/veldmark-db/csv_reader.h"

namespace vm::tool {
namespace {

using engine::DbfFile;
using engine::FieldDef;
using engine::FieldType;
using engine::Status;

// A key field's bytes (at most 8) packed big-endian, so that keys compare as
// their bytes do; padded with blanks, as the index keys are (trailing NULs,
// which other writers pad with, read as blanks).
using Key = uint64_t;
Key PackKey(std::string_view bytes, size_t width) {
  while (!bytes.empty() && (bytes.back() == ' ' || bytes.back() == '\0')) bytes.remove_suffix(1);
  Key k = 0;
  for (size_t i = 0; i < width; ++i) {
    k = (k << 8) | (i < bytes.size() ? static_cast<uint8_t>(bytes[i]) : uint8_t{' '});
  }
  return k;
}

// A record of a table on file, as the rules need it.
struct OnFile {
  Key key = 0;
  uint32_t recno = 0;
  bool deleted = false;
  Key ref = 0;  // STOCK: the supplier
};
bool ByKey(const OnFile& a, const OnFile& b) {
  return a.key != b.key ? a.key < b.key : a.recno < b.recno;
}
// The first record (lowest number) with the key, as the index finds it.
const OnFile* Find(const std::vector<OnFile>& v, Key key) {
  auto it = std::lower_bound(v.begin(), v.end(), OnFile{key, 0, false, 0}, ByKey);
  return it != v.end() && it->key == key ? &*it : nullptr;
}

// The order lines of one stock code.
struct CodeOrders {
  Key code = 0;
  int64_t open = 0;        // sum of TORDQTY - TORDQTYDEL over all of them
  bool live_line = false;  // one of them is not marked for deletion
};

constexpr const char* kRecnoColumn = "RECNO";
constexpr const char* kDeletedColumn = "DELETED";

// Fields the forms turn to upper case.
bool UpperCaseField(const std::string& table, const std::string& field) {
  return field == "REF" || (table == "STOCK" && field == "CODE");
}

// The fields a new record of the table cannot do without.
std::vector<std::string> RequiredFields(const std::string& table) {
  if (table == "SUPP") return {"REF", "SNAME", "SUPADD1", "TYPE"};
  return {"CODE", "DESC", "REF"};
}

// "Hardware, Software or Miscellaneous".
std::string SupplierTypeList() {
  std::string list;
  for (size_t k = 0; k < data::kSupplierTypes.size(); ++k) {
    list += (k == 0 ? "" : k + 1 == data::kSupplierTypes.size() ? " or " : ", ");
    list += data::kSupplierTypes[k];
  }
  return list;
}

std::string Hex4(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

// UTF-8 text as code page 437 bytes. Control characters are refused but for
// line breaks where `line_breaks` allows them: CR LF, a lone LF and a lone CR
// all become CR LF. False with *problem saying what could not be taken.
bool TextToCp437(std::string_view s, bool line_breaks, std::string* out, std::string* problem) {
  // Printable ASCII, the usual case, is its own code page 437 text.
  if (std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) {
    out->assign(s);
    return true;
  }
  out->clear();
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    char32_t cp = 0;
    size_t n = 1;
    if (c < 0x80) {
      cp = c;
    } else {
      n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
      if (n == 0 || i + n > s.size()) {
        *problem = "bytes that are not UTF-8";
        return false;
      }
      cp = c & (0x7F >> n);
      for (size_t k = 1; k < n; ++k) {
        const auto d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) {
          *problem = "bytes that are not UTF-8";
          return false;
        }
        cp = (cp << 6) | (d & 0x3F);
      }
      if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
          (cp >= 0xD800 && cp <= 0xDFFF)) {
        *problem = "bytes that are not UTF-8";
        return false;
      }
    }
    if (cp == '\r' || cp == '\n') {
      if (!line_breaks) {
        *problem = "a line break, which a field of one line cannot hold";
        return false;
      }
      if (cp == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++n;
      *out += "\r\n";
      i += n;
      continue;
    }
    if (cp < 0x20 || cp == 0x7F) {
      *problem = "a control character (" + Hex4(cp) + ")";
      return false;
    }
    const int b = engine::UnicodeToCp437(cp);
    if (b < 0) {
      *problem = "the character " + std::string(s.substr(i, n)) + " (" + Hex4(cp) +
                 "), which code page 437 cannot hold";
      return false;
    }
    out->push_back(static_cast<char>(b));
    i += n;
  }
  return true;
}

// What a number field takes, for the error messages: "a number from 0 to
// 99999.99 with at most 2 decimals".
std::string NumberExpected(const FieldDef& f, char mark) {
  std::string max(static_cast<size_t>(f.width - (f.decimals > 0 ? f.decimals + 1 : 0)), '9');
  if (f.decimals > 0) max += mark + std::string(static_cast<size_t>(f.decimals), '9');
  if (f.decimals == 0) return "a whole number from 0 to " + max;
  return "a number from 0 to " + max + " with at most " + std::to_string(f.decimals) + " decimals";
}

// A cell as a number field's bytes: decimal digits with one decimal mark
// ('.', or ',' where `comma` allows it), blanks around; empty = the blank
// field. False (nothing written) on anything else.
bool NumberCell(const FieldDef& f, std::string_view cell, bool comma, char* out) {
  size_t b = 0, e = cell.size();
  while (b < e && cell[b] == ' ') ++b;
  while (e > b && cell[e - 1] == ' ') --e;
  std::string_view s = cell.substr(b, e - b);
  if (s.empty()) {
    std::memset(out, ' ', static_cast<size_t>(f.width));
    return true;
  }
  bool negative = false;
  if (s[0] == '-' || s[0] == '+') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int64_t units = 0;
  int digits = 0, decimals = -1;
  for (char c : s) {
    if (c == '.' || (comma && c == ',')) {
      if (decimals >= 0) return false;
      decimals = 0;
      continue;
    }
    if (c < '0' || c > '9') return false;
    if (decimals >= 0 && decimals >= f.decimals) {
      if (c != '0') return false;  // more decimals than the field keeps
      continue;
    }
    if (++digits > 18) return false;
    units = units * 10 + (c - '0');
    if (decimals >= 0) ++decimals;
  }
  if (digits == 0) return false;
  for (int d = std::max(decimals, 0); d < f.decimals; ++d) units *= 10;
  if (negative && units != 0) return false;
  return engine::FormatUnitsInto(units, f.width, f.decimals, out);
}

// A value as shown in a message: cut to a length that reads on one line.
std::string Shown(std::string_view v) {
  constexpr size_t kMax = 40;
  std::string s(v.substr(0, kMax));
  if (v.size() > kMax) {
    // Not in the middle of a UTF-8 sequence.
    while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
    if (!s.empty() && static_cast<unsigned char>(s.back()) >= 0xC0) s.pop_back();
    s += "...";
  }
  std::string q = "\"";
  for (char c : s) {
    if (c == '\r') {
      q += "\\r";
    } else if (c == '\n') {
      q += "\\n";
    } else {
      q += c;
    }
  }
  return q + "\"";
}

// The errors of an import: the first `limit` kept in the order of the files
// and rows, the rest counted.
class Errors {
 public:
  explicit Errors(size_t limit) : limit_(limit) {}
  void Add(int file, uint64_t row, std::string text) {
    ++count_;
    if (kept_.size() < limit_) {
      kept_.push_back({file, row, std::move(text)});
    } else {
      // Keep the earliest rows: errors found late (duplicates) may be earlier ones.
      auto last = std::max_element(kept_.begin(), kept_.end(), Before);
      Entry e{file, row, std::move(text)};
      if (last != kept_.end() && Before(e, *last)) *last = std::move(e);
    }
  }
  uint64_t count() const { return count_; }
  void Into(ImportResult* r) {
    std::stable_sort(kept_.begin(), kept_.end(), Before);
    for (Entry& e : kept_) r->errors.push_back(std::move(e.text));
    r->more_errors = count_ - kept_.size();
  }

 private:
  struct Entry {
    int file;
    uint64_t row;
    std::string text;
  };
  static bool Before(const Entry& a, const Entry& b) {
    return a.file != b.file ? a.file < b.file : a.row < b.row;
  }
  size_t limit_;
  uint64_t count_ = 0;
  std::vector<Entry> kept_;
};

// One table being imported.
struct TableJob {
  const data::TableDef* def = nullptr;
  std::string csv;
  int index = 0;  // position among the jobs, for the order of errors
  DbfFile* file = nullptr;
  ImportTableResult* result = nullptr;
  int key_field = -1;
  std::vector<int> column;  // per field of the table: its CSV column, -1 when none
  int deleted_column = -1;
  size_t columns = 0;
  std::vector<std::pair<Key, uint64_t>> keys;  // the import's keys, with their rows
  std::vector<uint32_t> changed_recnos;        // the records the rows change
  uint64_t memo_blocks = 0;                    // the memo blocks the new notes take
  // Positions of the fields the rules read (-1 where the table has none).
  struct At {
    int ref = -1, sname = -1, supadd1 = -1, type = -1, desc = -1, info = -1, qtyoo = -1;
  } at;
  std::string blank;        // a new record before its row: blank text, numbers 0
  std::vector<bool> upper;  // per field: the form turns it to upper case
};

// One row judged: the record it gives and whether that is new.
struct Row {
  TableJob* t = nullptr;
  const std::vector<std::string>* cells = nullptr;
  uint64_t number = 0;  // its row in the file
  bool have_key = false;
  Key packed_key = 0;
  bool ok = true;
  const OnFile* existing = nullptr;
  std::string rec;   // the record as it would be written (memo field: see memo)
  std::string memo;  // INFO's text in code page 437, when named
  bool memo_named = false;
  bool memo_changed = false;
  std::string old_rec;    // the record on file
  std::string key, text;  // the key's text; the last character field's
  bool changed = false;
  bool marked_now = false;  // marked for deletion by this row (not before)
};

class Importer {
 public:
  Importer(engine::Env& env, const std::string& dir, const ImportOptions& options,
           ImportResult* result, const Progress& progress)
      : env_(env),
        dir_(dir),
        options_(options),
        result_(result),
        progress_(progress),
        errors_(options.max_errors),
        db_(env, dir) {}

  Status Run(const std::vector<ImportJob>& jobs) {
    VM_RETURN_IF_ERROR(Prepare(jobs));
    VM_RETURN_IF_ERROR(LoadFolder());
    for (TableJob& t : tables_) {
      Status s = ReadRows(t, Pass::kJudge);
      if (!s.ok()) return Abandon(s);
      Duplicates(t);
    }
    DeletedSupplierRule();
    errors_.Into(result_);
    if (!result_->ok() || options_.dry_run) return Abandon(Status::OK());
    return Write();
  }

 private:
  // --- opening

  Status Prepare(const std::vector<ImportJob>& jobs) {
    for (const ImportJob& j : jobs) {
      const data::TableDef* def = data::FindTable(j.table);
      if (def == nullptr || (def->name != "SUPP" && def->name != "STOCK")) {
        return Status::InvalidArgument("cannot import into table '" + j.table +
                                       "': only SUPP and STOCK");
      }
      for (const TableJob& t : tables_) {
        if (t.def == def) return Status::InvalidArgument("table " + def->name + " given twice");
      }
      TableJob t;
      t.def = def;
      t.csv = j.csv;
      tables_.push_back(std::move(t));
    }
    // Suppliers first: the stock lines may name suppliers of the same import.
    std::stable_sort(tables_.begin(), tables_.end(), [](const TableJob& a, const TableJob& b) {
      return a.def->name == "SUPP" && b.def->name != "SUPP";
    });
    result_->tables.resize(tables_.size());
    for (size_t i = 0; i < tables_.size(); ++i) {
      tables_[i].index = static_cast<int>(i);
      tables_[i].result = &result_->tables[i];
      tables_[i].result->table = tables_[i].def->name;
      tables_[i].result->csv = tables_[i].csv;
    }
    // Every table of the folder is held for exclusive use meanwhile.
    for (const data::TableDef& def : data::Tables()) {
      VM_RETURN_IF_ERROR(db_.Select(def.area));
      Status s = db_.Use(def.name);
      if (s.code() == Status::Code::kConflict) {
        return Status::Conflict(def.name + ".DBF is in use by another program (" + s.message() +
                                ")");
      }
      VM_RETURN_IF_ERROR(s);
      const auto& fields = db_.area(def.area).table()->fields();
      bool same = fields.size() == def.fields.size();
      for (size_t i = 0; same && i < fields.size(); ++i) {
        const FieldDef& a = fields[i];
        const FieldDef& b = def.fields[i];
        same =
            a.name == b.name && a.type == b.type && a.width == b.width && a.decimals == b.decimals;
      }
      if (!same) {
        return Status::InvalidArgument(db_.area(def.area).table()->path() +
                                       " does not have the fields of the " + def.name +
                                       " table of this system");
      }
    }
    for (TableJob& t : tables_) {
      DbfFile& f = *db_.area(t.def->area).table();
      t.file = &f;
      t.key_field = 0;  // REF of SUPP, CODE of STOCK
      TableJob::At& at = t.at;
      at.ref = f.FieldIndex("REF"), at.sname = f.FieldIndex("SNAME");
      at.supadd1 = f.FieldIndex("SUPADD1"), at.type = f.FieldIndex("TYPE");
      at.desc = f.FieldIndex("DESC"), at.info = f.FieldIndex("INFO");
      at.qtyoo = f.FieldIndex("QTYOO");
      if (t.def->name == "SUPP") at.desc = at.info = at.qtyoo = -1;
      t.blank = f.BlankRecord();
      for (const FieldDef& fd : f.fields()) t.upper.push_back(UpperCaseField(t.def->name, fd.name));
      for (size_t i = 0; i < f.fields().size(); ++i) {
        const FieldDef& fd = f.fields()[i];
        if (fd.type == FieldType::kNumeric) {
          engine::FormatUnitsInto(0, fd.width, fd.decimals,
                                  t.blank.data() + f.field_offset(static_cast<int>(i)));
        }
      }
    }
    return Status::OK();
  }

  // Reads every record of `def`'s table in chunks.
  template <class Fn>
  Status Scan(const data::TableDef& def, Fn fn) {
    DbfFile& f = *db_.area(def.area).table();
    const size_t rlen = f.record_length();
    const uint32_t count = f.record_count();
    const uint32_t per = static_cast<uint32_t>(std::max<size_t>(1, (1 << 20) / rlen));
    std::string chunk;
    for (uint32_t first = 1; first <= count; first += per) {
      const uint32_t n = std::min(per, count - first + 1);
      VM_RETURN_IF_ERROR(f.ReadRecords(first, n, &chunk));
      for (uint32_t k = 0; k < n; ++k) {
        fn(first + k, std::string_view(chunk.data() + size_t{k} * rlen, rlen));
      }
    }
    return Status::OK();
  }

  std::string_view FieldBytes(const data::TableDef& def, std::string_view rec, const char* name) {
    DbfFile& f = *db_.area(def.area).table();
    const int i = f.FieldIndex(name);
    return rec.substr(f.field_offset(i), f.fields()[i].width);
  }

  static int64_t Whole(const FieldDef& f, std::string_view bytes) {
    engine::FieldView v;
    if (!engine::DecodeFieldView(f, bytes, &v).ok()) return 0;
    return static_cast<int64_t>(v.number >= 0 ? v.number + 0.5 : v.number - 0.5);
  }

  // The keys of the tables on file and what the rules across tables need.
  Status LoadFolder() {
    const data::TableDef& supp = *data::FindTable("SUPP");
    const data::TableDef& stock = *data::FindTable("STOCK");
    const data::TableDef& head = *data::FindTable("ORHEAD");
    const data::TableDef& line = *data::FindTable("ORTRAN");
    VM_RETURN_IF_ERROR(Scan(supp, [&](uint32_t recno, std::string_view rec) {
      supp_.push_back({PackKey(FieldBytes(supp, rec, "REF"), data::kRefWidth), recno,
                       DbfFile::IsDeleted(rec), 0});
    }));
    VM_RETURN_IF_ERROR(Scan(stock, [&](uint32_t recno, std::string_view rec) {
      stock_.push_back({PackKey(FieldBytes(stock, rec, "CODE"), data::kCodeWidth), recno,
                        DbfFile::IsDeleted(rec),
                        PackKey(FieldBytes(stock, rec, "REF"), data::kRefWidth)});
    }));
    VM_RETURN_IF_ERROR(Scan(head, [&](uint32_t, std::string_view rec) {
      if (!DbfFile::IsDeleted(rec)) {
        live_order_suppliers_.push_back(PackKey(FieldBytes(head, rec, "ORDSUP"), data::kRefWidth));
      }
    }));
    const FieldDef& qty = *line.field("TORDQTY");
    const FieldDef& del = *line.field("TORDQTYDEL");
    VM_RETURN_IF_ERROR(Scan(line, [&](uint32_t, std::string_view rec) {
      orders_.push_back({PackKey(FieldBytes(line, rec, "TORDCODE"), data::kCodeWidth),
                         Whole(qty, FieldBytes(line, rec, "TORDQTY")) -
                             Whole(del, FieldBytes(line, rec, "TORDQTYDEL")),
                         !DbfFile::IsDeleted(rec)});
    }));
    std::sort(supp_.begin(), supp_.end(), ByKey);
    std::sort(stock_.begin(), stock_.end(), ByKey);
    std::sort(live_order_suppliers_.begin(), live_order_suppliers_.end());
    std::sort(orders_.begin(), orders_.end(),
              [](const CodeOrders& a, const CodeOrders& b) { return a.code < b.code; });
    // One entry per code.
    std::vector<CodeOrders> merged;
    for (const CodeOrders& o : orders_) {
      if (!merged.empty() && merged.back().code == o.code) {
        merged.back().open += o.open;
        merged.back().live_line |= o.live_line;
      } else {
        merged.push_back(o);
      }
    }
    orders_ = std::move(merged);
    orders_.shrink_to_fit();
    return Status::OK();
  }

  const CodeOrders* OrdersOf(Key code) const {
    auto it = std::lower_bound(orders_.begin(), orders_.end(), code,
                               [](const CodeOrders& o, Key k) { return o.code < k; });
    return it != orders_.end() && it->code == code ? &*it : nullptr;
  }

  // --- reading the rows

  void Error(const TableJob& t, uint64_t row, const std::string& column,
             std::optional<std::string_view> value, const std::string& expected) {
    std::string text = t.csv + " row " + std::to_string(row);
    if (!column.empty()) text += ", " + column;
    text += ": ";
    if (value) text += Shown(*value) + ": ";
    text += "expected " + expected;
    errors_.Add(t.index, row, std::move(text));
  }

  // The header row: which column holds which field.
  bool Header(TableJob& t, const std::vector<std::string>& cells) {
    const auto& fields = t.file->fields();
    t.column.assign(fields.size(), -1);
    t.columns = cells.size();
    bool ok = true;
    std::string names;
    for (const FieldDef& f : fields) names += (names.empty() ? "" : ", ") + f.name;
    for (size_t c = 0; c < cells.size(); ++c) {
      std::string name = engine::AsciiUpper(engine::TrimRightCopy(cells[c]));
      while (!name.empty() && name.front() == ' ') name.erase(0, 1);
      int* slot = nullptr;
      if (name == kRecnoColumn) continue;
      if (name == kDeletedColumn) {
        slot = &t.deleted_column;
      } else {
        const int i = t.file->FieldIndex(name);
        if (i >= 0) slot = &t.column[i];
      }
      if (slot == nullptr) {
        Error(t, 1, "column " + std::to_string(c + 1), cells[c],
              "a field of " + t.def->name + " (" + names + "), RECNO or DELETED");
        ok = false;
      } else if (*slot >= 0) {
        Error(t, 1, "column " + std::to_string(c + 1), cells[c],
              "each field named once (column " + std::to_string(*slot + 1) + " names it too)");
        ok = false;
      } else {
        *slot = static_cast<int>(c);
      }
    }
    if (t.column[t.key_field] < 0) {
      Error(t, 1, "", std::nullopt, "a column " + fields[t.key_field].name + ", the key");
      return false;
    }
    if (!options_.update) {
      for (const std::string& name : RequiredFields(t.def->name)) {
        if (t.column[t.file->FieldIndex(name)] < 0) {
          Error(t, 1, "", std::nullopt,
                "a column " + name + ", which every new record of " + t.def->name + " needs");
          ok = false;
        }
      }
    }
    return ok;
  }

  // --- judging one row

  // The record a row gives, and whether it may be written: its key (which
  // says whether the record is new), the cells it names, then the rules on
  // the record as a whole.
  Status Judge(TableJob& t, const std::vector<std::string>& cells, uint64_t row, Row* out) {
    Row& r = *out;
    r.t = &t;
    r.cells = &cells;
    r.number = row;
    r.ok = true;
    r.existing = nullptr;
    r.memo_named = r.memo_changed = r.changed = r.marked_now = false;
    if (cells.size() > t.columns) {
      for (size_t c = t.columns; c < cells.size(); ++c) {
        if (cells[c].empty()) continue;
        Fail(r, "column " + std::to_string(c + 1), cells[c],
             "at most " + std::to_string(t.columns) + " values, as the header names");
        break;
      }
    }
    VM_RETURN_IF_ERROR(TakeKey(r));
    TakeCells(r);
    r.marked_now = r.rec[0] == '*' && (r.existing == nullptr || r.old_rec[0] != '*');
    if (t.def->name == "SUPP") {
      SupplierRules(r);
    } else {
      StockLineRules(r);
    }
    return CompareWithFile(r);
  }

  void Fail(Row& r, const std::string& column, std::optional<std::string_view> value,
            const std::string& expected) {
    Error(*r.t, r.number, column, value, expected);
    r.ok = false;
  }
  static std::string_view CellAt(const Row& r, int column) {
    return column >= 0 && static_cast<size_t>(column) < r.cells->size()
               ? std::string_view((*r.cells)[column])
               : std::string_view();
  }
  static bool Named(const Row& r, int field) { return field >= 0 && r.t->column[field] >= 0; }
  static std::string_view Cell(const Row& r, int field) { return CellAt(r, r.t->column[field]); }
  static std::optional<std::string_view> NamedCell(const Row& r, int field) {
    if (!Named(r, field)) return std::nullopt;
    return Cell(r, field);
  }
  // The bytes of a field of the record the row gives.
  static std::string_view Value(const Row& r, int field) {
    return std::string_view(r.rec).substr(r.t->file->field_offset(field),
                                          r.t->file->fields()[field].width);
  }

  // A character field's cell as code page 437 text, upper case where the
  // form makes it so, into r.text; false after an error.
  bool Character(Row& r, int i) {
    const FieldDef& f = r.t->file->fields()[i];
    const engine::CodePage cp = r.t->file->code_page();
    const std::string_view v = Cell(r, i);
    std::string problem;
    if (!TextToCp437(v, false, &r.text, &problem)) {
      Fail(r, f.name, v, "text of one line in code page 437, not " + problem);
      return false;
    }
    if (r.t->upper[i]) {
      for (char& ch : r.text) ch = engine::Upper(ch);
    }
    if (engine::TrimRight(r.text).size() > static_cast<size_t>(f.width)) {
      Fail(r, f.name, v, "at most " + std::to_string(f.width) + " characters");
      return false;
    }
    if (cp != engine::CodePage::kCp437) {
      std::string in_file = r.text;
      if (!engine::FromCp437(cp, &in_file)) {
        Fail(r, f.name, v,
             std::string("text that the table's code page (") + engine::CodePageName(cp) +
                 ") can hold");
        return false;
      }
    }
    return true;
  }

  // The key: present, a full stock code for STOCK, not yet on file unless
  // updating; then the record the row starts from (a new one, or the one on file).
  Status TakeKey(Row& r) {
    TableJob& t = *r.t;
    const bool supp = t.def->name == "SUPP";
    const int kf = t.key_field;
    const FieldDef& key_def = t.file->fields()[kf];
    r.have_key = Character(r, kf);
    if (r.have_key) {
      r.key = r.text;
      if (data::IsBlankEntry(r.key)) {
        Fail(r, key_def.name, Cell(r, kf), supp ? "a supplier reference" : "a stock code");
        r.have_key = false;
      } else if (!supp && !data::IsFullStockCode(r.key)) {
        Fail(r, key_def.name, Cell(r, kf),
             "a stock code of exactly " + std::to_string(data::kCodeWidth) + " characters");
        r.have_key = false;
      }
    }
    r.packed_key = r.have_key ? PackKey(r.key, key_def.width) : 0;
    if (r.have_key) {
      if (!second_pass_) t.keys.emplace_back(r.packed_key, r.number);
      r.existing = Find(supp ? supp_ : stock_, r.packed_key);
      if (r.existing != nullptr && !options_.update) {
        Fail(r, key_def.name, Cell(r, kf),
             std::string(supp ? "a reference" : "a code") + " not yet on file (record " +
                 std::to_string(r.existing->recno) + " has it; --update rewrites it)");
      }
    }
    if (r.existing == nullptr) {
      r.rec = t.blank;
      return Status::OK();
    }
    VM_RETURN_IF_ERROR(t.file->ReadRecord(r.existing->recno, &r.old_rec));
    r.rec = r.old_rec;
    return Status::OK();
  }

  // The cells the file names, each into its field of r.rec (INFO into
  // r.memo), and the deletion mark.
  void TakeCells(Row& r) {
    const TableJob& t = *r.t;
    DbfFile& file = *t.file;
    const auto& fields = file.fields();
    const engine::CodePage cp = file.code_page();
    const bool comma = t.result->separator == ';';
    for (size_t i = 0; i < fields.size(); ++i) {
      const FieldDef& f = fields[i];
      if (t.column[i] < 0) continue;
      char* dest = r.rec.data() + file.field_offset(static_cast<int>(i));
      const std::string_view v = Cell(r, static_cast<int>(i));
      switch (f.type) {
        case FieldType::kCharacter: {
          if (static_cast<int>(i) == t.key_field) {
            if (!r.have_key) break;
            r.text = r.key;
          } else if (!Character(r, static_cast<int>(i))) {
            break;
          }
          if (static_cast<int>(i) == t.at.type) {
            const std::string_view type = data::FindSupplierType(r.text);
            if (type.empty()) {
              Fail(r, f.name, v, "a supplier type: " + SupplierTypeList());
              break;
            }
            r.text = std::string(type);
          }
          std::memset(dest, ' ', static_cast<size_t>(f.width));
          std::memcpy(dest, r.text.data(),
                      std::min<size_t>(r.text.size(), static_cast<size_t>(f.width)));
          break;
        }
        case FieldType::kNumeric:
          if (!NumberCell(f, v, comma, dest))
            Fail(r, f.name, v, NumberExpected(f, comma ? ',' : '.'));
          break;
        case FieldType::kMemo: {
          std::string problem;
          r.memo_named = true;
          if (!TextToCp437(v, true, &r.memo, &problem)) {
            Fail(r, f.name, v, "text in code page 437, not " + problem);
          } else if (r.memo.find('\x1A') != std::string::npos) {
            Fail(r, f.name, v, "notes without the character \xE2\x86\x92 (U+2192)");
          } else if (r.memo.size() > engine::MemoFile::kMaxMemoBytes) {
            Fail(r, f.name, std::nullopt,
                 "notes of at most " + std::to_string(engine::MemoFile::kMaxMemoBytes) + " bytes");
          } else if (cp != engine::CodePage::kCp437) {
            std::string m = r.memo;
            if (!engine::FromCp437(cp, &m)) {
              Fail(r, f.name, v,
                   std::string("notes that the table's code page (") + engine::CodePageName(cp) +
                       ") can hold");
            }
          }
          break;
        }
        default:
          Fail(r, f.name, v, "a field this import writes");
          break;
      }
    }
    if (t.deleted_column >= 0) {
      const std::string_view v = CellAt(r, t.deleted_column);
      if (v == "*") {
        r.rec[0] = '*';
      } else if (v.empty()) {
        r.rec[0] = ' ';
      } else {
        Fail(r, kDeletedColumn, v, "* (marked for deletion) or nothing");
      }
    }
  }

  // A field a new record needs: blank is refused; a column missing from a
  // file of updates is refused for the rows that add (without --update the
  // header says so once).
  void Required(Row& r, int field, const std::string& what) {
    const std::string& name = r.t->file->fields()[field].name;
    if (Named(r, field)) {
      if (data::IsBlankEntry(Cell(r, field))) Fail(r, name, Cell(r, field), what);
    } else if (r.existing == nullptr && options_.update) {
      Fail(r, name, std::nullopt, what + " (the file has no column " + name + ")");
    }
  }

  void SupplierRules(Row& r) {
    const TableJob::At& at = r.t->at;
    Required(r, at.sname, "the supplier's name");
    Required(r, at.supadd1, "the first line of the address");
    if (!Named(r, at.type)) Required(r, at.type, "a supplier type");
    if (r.have_key && !second_pass_) {
      supp_final_.emplace_back(r.packed_key, r.rec[0] == '*');
      if (r.marked_now) marked_suppliers_.emplace_back(r.packed_key, r.number);
    }
  }

  void StockLineRules(Row& r) {
    const TableJob::At& at = r.t->at;
    const bool is_new = r.existing == nullptr;
    const bool deleted = r.rec[0] == '*';
    Required(r, at.desc, "a description");
    if (!Named(r, at.ref)) Required(r, at.ref, "a supplier reference");
    const Key ref = PackKey(Value(r, at.ref), data::kRefWidth);
    // A live stock line names a supplier on file that is not marked: when
    // it is added, given another supplier or has its mark removed.
    const bool recalled = !is_new && r.old_rec[0] == '*' && !deleted;
    if (!deleted && (Named(r, at.ref) || recalled)) {
      std::optional<bool> marked = SupplierMarked(ref);
      if (!marked) {
        Fail(r, "REF", NamedCell(r, at.ref),
             "the reference of a supplier on file or in this import");
      } else if (*marked) {
        Fail(r, "REF", NamedCell(r, at.ref), "a supplier not marked for deletion");
      }
    }
    if (!r.have_key) return;
    const CodeOrders* orders = OrdersOf(r.packed_key);
    if (is_new || Named(r, at.qtyoo)) {
      const int64_t want = orders != nullptr ? orders->open : 0;
      const int64_t got = Whole(r.t->file->fields()[at.qtyoo], Value(r, at.qtyoo));
      if (got != want) {
        Fail(r, "QTYOO", NamedCell(r, at.qtyoo),
             std::to_string(want) + " (the quantity the order lines of " +
                 engine::TrimRightCopy(r.key) + " leave open)");
      }
    }
    if (r.marked_now && orders != nullptr && orders->live_line) {
      Fail(r, kDeletedColumn, CellAt(r, r.t->deleted_column),
           "no mark: order lines name stock line " + engine::TrimRightCopy(r.key));
    }
    if (collect_stock_ && !second_pass_) stock_final_.push_back({r.packed_key, 0, deleted, ref});
  }

  // Whether a row that names a record on file changes it (the notes by
  // their text: unchanged ones keep their block).
  Status CompareWithFile(Row& r) {
    if (r.existing == nullptr || !r.ok) return Status::OK();
    if (r.memo_named) {
      DbfFile& file = *r.t->file;
      auto old = file.GetField(r.old_rec, r.t->at.info);
      if (!old.ok()) return old.status();
      r.memo_changed = old->text() != r.memo;
      const int off = file.field_offset(r.t->at.info);
      std::memcpy(r.rec.data() + off, r.old_rec.data() + off, 10);
    }
    r.changed = r.memo_changed || r.rec != r.old_rec;
    return Status::OK();
  }

  // Whether the supplier is marked for deletion once the import is done;
  // nullopt when there is no such supplier.
  std::optional<bool> SupplierMarked(Key ref) const {
    auto it = std::lower_bound(supp_final_sorted_.begin(), supp_final_sorted_.end(),
                               std::make_pair(ref, false));
    if (it != supp_final_sorted_.end() && it->first == ref) return it->second;
    if (const OnFile* s = Find(supp_, ref)) return s->deleted;
    return std::nullopt;
  }

  // What a reading of a file's rows does.
  enum class Pass {
    kJudge,   // judges every row, counts and collects the keys; writes nothing
    kAppend,  // appends the new records in bulk (memos first)
    kUpdate,  // rewrites the records the rows change (in the transaction)
  };

  // The rows a reading counts.
  struct RowCounts {
    uint64_t rows = 0, added = 0, changed = 0;
  };

  Status ChangedMeanwhile(const TableJob& t) const {
    return Status::Changed(t.csv + " changed while it was imported; nothing was written");
  }

  // A record the reader cannot make is an error of its row (I/O errors stop the import).
  Status BadRecord(TableJob& t, const CsvReader& reader, const Status& s, bool judging) {
    if (s.code() != Status::Code::kInvalidArgument) {
      return Status::IOError("cannot read " + t.csv + ": " + s.message());
    }
    if (!judging) return ChangedMeanwhile(t);
    Error(t, reader.row(), "", std::nullopt, s.message());
    return Status::OK();
  }

  // The header row naming the columns; *named false when there is none to
  // go by (its error is recorded).
  Status ReadHeaderRow(TableJob& t, CsvReader& reader, bool judging, bool* named) {
    *named = false;
    auto more = reader.Next(&cells_);
    if (!more.ok()) return BadRecord(t, reader, more.status(), judging);
    if (!*more) {
      if (!judging) return ChangedMeanwhile(t);
      Error(t, 1, "", std::nullopt, "a header row naming the columns (the file is empty)");
      return Status::OK();
    }
    t.result->separator = reader.separator();
    if (judging) {
      if (!Header(t, cells_)) return Status::OK();
      collect_stock_ = t.def->name == "STOCK" && !marked_suppliers_.empty();
      if (t.def->name == "STOCK") {
        supp_final_sorted_ = std::move(supp_final_);
        std::sort(supp_final_sorted_.begin(), supp_final_sorted_.end());
      }
    }
    *named = true;
    return Status::OK();
  }

  // Reads the rows of one file for `pass`. The writing passes judge every
  // row again; a row that now fails means the file changed since the first
  // reading, and stops the import.
  Status ReadRows(TableJob& t, Pass pass) {
    auto f = env_.Open(t.csv, engine::OpenMode::kReadOnly);
    if (!f.ok()) return Status::IOError("cannot read " + t.csv + ": " + f.status().message());
    auto size = (*f)->Size();
    const uint64_t file_size = size.ok() ? *size : 0;
    CsvReader reader(**f, options_.separator);
    const bool judging = pass == Pass::kJudge;
    second_pass_ = !judging;
    bool named = false;
    VM_RETURN_IF_ERROR(ReadHeaderRow(t, reader, judging, &named));
    if (!named) return Status::OK();
    RowCounts counts;
    for (;;) {
      auto more = reader.Next(&cells_);
      if (!more.ok()) return BadRecord(t, reader, more.status(), judging);
      if (!*more) break;
      if (cells_.size() == 1 && cells_[0].empty()) continue;  // a blank line
      ++counts.rows;
      if (progress_ && (counts.rows & 0x3FFF) == 0) {
        progress_(t.def->name + ": " + (judging ? "checking " : "writing ") + t.csv,
                  reader.offset(), file_size);
      }
      VM_RETURN_IF_ERROR(Judge(t, cells_, reader.row(), &row_));
      if (!judging && !row_.ok) return ChangedMeanwhile(t);
      if (!row_.ok) continue;
      VM_RETURN_IF_ERROR(TakeRow(t, row_, reader.row(), pass, &counts));
    }
    ImportTableResult& res = *t.result;
    if (judging) {
      res.rows = counts.rows;
      res.added = counts.added;
      res.changed = counts.changed;
    } else if (counts.rows != res.rows || counts.added != res.added ||
               counts.changed != res.changed) {
      return ChangedMeanwhile(t);
    }
    return Status::OK();
  }

  // A row that passed: counted, shown on a dry run, and written by its
  // writing pass (new records by the append, changed ones by the update).
  Status TakeRow(TableJob& t, Row& r, uint64_t row, Pass pass, RowCounts* counts) {
    ImportTableResult& res = *t.result;
    const bool judging = pass == Pass::kJudge;
    const bool preview = judging && options_.dry_run && res.preview.size() < options_.preview;
    if (r.existing == nullptr) {
      ++counts->added;
      if (preview) {
        res.preview.push_back("add row " + std::to_string(row) + ": " + Describe(t, r.rec));
      }
      if (judging && r.memo_named) t.memo_blocks += engine::MemoFile::BlocksFor(r.memo.size());
      if (pass != Pass::kAppend) return Status::OK();
      if (r.memo_named) VM_RETURN_IF_ERROR(PlaceMemo(t, r));
      return t.file->BulkAppend(r.rec);
    }
    if (r.changed) {
      ++counts->changed;
      if (judging) {
        t.changed_recnos.push_back(r.existing->recno);
        if (r.memo_changed) t.memo_blocks += engine::MemoFile::BlocksFor(r.memo.size());
      }
      if (preview) {
        res.preview.push_back("change row " + std::to_string(row) + " (record " +
                              std::to_string(r.existing->recno) + "): " + Changes(t, r));
      }
      if (pass != Pass::kUpdate) return Status::OK();
      if (r.memo_changed) VM_RETURN_IF_ERROR(PlaceMemo(t, r));
      return t.file->WriteRecord(r.existing->recno, r.rec);
    }
    if (judging) ++res.unchanged;
    return Status::OK();
  }

  // The row's memo appended to the memo file, its block number put in the record.
  Status PlaceMemo(TableJob& t, Row& r) {
    auto block = t.file->AppendMemo(r.memo);
    if (!block.ok()) return block.status();
    engine::EncodeMemoPointer(*block, r.rec.data() + t.file->field_offset(t.at.info));
    return Status::OK();
  }

  // "CODE AN001, DESC M6 hex bolts" for the dry run's list.
  std::string Describe(const TableJob& t, const std::string& rec) {
    std::string s;
    const auto& fields = t.file->fields();
    for (size_t i = 0; i < fields.size() && i < 3; ++i) {
      if (fields[i].type == FieldType::kMemo) continue;
      s += (s.empty() ? "" : ", ") + fields[i].name + " " +
           engine::Cp437ToUtf8(engine::TrimRightCopy(std::string_view(rec).substr(
               t.file->field_offset(static_cast<int>(i)), fields[i].width)));
    }
    if (rec[0] == '*') s += " (marked for deletion)";
    return s;
  }
  std::string Changes(const TableJob& t, const Row& r) {
    std::string s;
    const auto& fields = t.file->fields();
    for (size_t i = 0; i < fields.size(); ++i) {
      const int off = t.file->field_offset(static_cast<int>(i));
      const FieldDef& f = fields[i];
      if (f.type == FieldType::kMemo) {
        if (r.memo_changed) s += (s.empty() ? "" : ", ") + f.name + " (notes) rewritten";
        continue;
      }
      const std::string_view a = std::string_view(r.old_rec).substr(off, f.width);
      const std::string_view b = std::string_view(r.rec).substr(off, f.width);
      if (a == b) continue;
      auto show = [](std::string_view x) {
        std::string v = engine::TrimRightCopy(x);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        return engine::Cp437ToUtf8(v);
      };
      s += (s.empty() ? "" : ", ") + f.name + " " + show(a) + " -> " + show(b);
    }
    if (r.old_rec[0] != r.rec[0]) {
      s += std::string(s.empty() ? "" : ", ") +
           (r.rec[0] == '*' ? "marked for deletion" : "mark removed");
    }
    return s;
  }

  // Keys given twice in one file.
  void Duplicates(TableJob& t) {
    std::vector<std::pair<Key, uint64_t>>& keys = t.keys;
    std::sort(keys.begin(), keys.end());
    const FieldDef& kd = t.file->fields()[t.key_field];
    for (size_t i = 1; i < keys.size(); ++i) {
      if (keys[i].first != keys[i - 1].first) continue;
      size_t first = i - 1;
      while (first > 0 && keys[first - 1].first == keys[i].first) --first;
      std::string bytes;
      for (int b = kd.width - 1; b >= 0; --b) bytes += static_cast<char>(keys[i].first >> (8 * b));
      Error(t, keys[i].second, kd.name, engine::Cp437ToUtf8(engine::TrimRightCopy(bytes)),
            "a key not given before in this file (row " + std::to_string(keys[first].second) +
                " has it)");
    }
    std::vector<std::pair<Key, uint64_t>>().swap(keys);
  }

  // A supplier this import marks for deletion may not be named by a live
  // order header or a live stock line (as the supplier form refuses it).
  void DeletedSupplierRule() {
    if (marked_suppliers_.empty()) return;
    const TableJob* supp = nullptr;
    const TableJob* stock = nullptr;
    for (const TableJob& t : tables_) (t.def->name == "SUPP" ? supp : stock) = &t;
    // The live stock lines once the import is done: those of the import, and
    // those on file that it does not give.
    std::sort(stock_final_.begin(), stock_final_.end(), ByKey);
    std::vector<Key> live_refs;
    for (const OnFile& s : stock_final_) {
      if (!s.deleted) live_refs.push_back(s.ref);
    }
    for (const OnFile& s : stock_) {
      if (s.deleted) continue;
      if (stock != nullptr && Find(stock_final_, s.key) != nullptr) continue;
      live_refs.push_back(s.ref);
    }
    std::sort(live_refs.begin(), live_refs.end());
    for (const auto& [ref, row] : marked_suppliers_) {
      if (std::binary_search(live_order_suppliers_.begin(), live_order_suppliers_.end(), ref)) {
        Error(*supp, row, kDeletedColumn, "*", "no mark: an order names this supplier");
      } else if (std::binary_search(live_refs.begin(), live_refs.end(), ref)) {
        Error(*supp, row, kDeletedColumn, "*", "no mark: a stock line names this supplier");
      }
    }
  }

  // --- writing

  // Ends an import that writes nothing (or whose change was undone).
  Status Abandon(Status s) {
    Status closed = db_.CloseAll();
    return s.ok() ? closed : s;
  }

  // One direct change of the journal (engine/journal.h): the regions it may
  // overwrite below the files' sizes are each changed table's header, what
  // lies after its last record (the end mark), the records the rows change
  // and the memo file's header; the new records and memos go after the ends
  // of the files. A stop before the end leaves the journal to put it all
  // back. Then the changed tables' index files are rebuilt.
  Status Write() {
    std::vector<engine::JournalEnv::DirectFile> files;
    for (const TableJob& t : tables_) {
      if (t.result->added == 0 && t.result->changed == 0) continue;
      const DbfFile& f = *t.file;
      const uint64_t rlen = f.record_length();
      const uint64_t end = f.header_length() + uint64_t{f.record_count()} * rlen;
      // The new records after the last one, then the end mark.
      const uint64_t table_size = end + t.result->added * rlen + 1;
      engine::JournalEnv::DirectFile table{
          f.path(), {{0, 32}, {end, UINT64_MAX - end}}, table_size};
      for (uint32_t recno : t.changed_recnos) {
        table.regions.emplace_back(f.header_length() + uint64_t{recno - 1} * rlen, rlen);
      }
      files.push_back(std::move(table));
      if (f.has_memo()) {
        // New notes go after the blocks the memo file holds.
        constexpr uint64_t kBlock = engine::MemoFile::kBlockSize;
        auto memo = env_.Stamp(f.memo_path());
        if (!memo.ok()) return Abandon(memo.status());
        const uint64_t blocks = std::max<uint64_t>((memo->size + kBlock - 1) / kBlock, 1);
        files.push_back({f.memo_path(), {{0, kBlock}}, (blocks + t.memo_blocks) * kBlock});
      }
    }
    if (files.empty()) return Abandon(Status::OK());
    engine::JournalEnv& journal = db_.journal();
    Status s = journal.BeginDirect(files);
    if (!s.ok()) return Abandon(s);
    for (TableJob& t : tables_) {
      if (s.ok() && t.result->added > 0) s = ReadRows(t, Pass::kAppend);
      if (s.ok()) s = t.file->FlushBulk();
      if (s.ok() && t.result->changed > 0) s = ReadRows(t, Pass::kUpdate);
      if (s.ok()) s = t.file->CountBulk();
    }
    if (s.ok()) {
      s = journal.CommitDirect();
    } else {
      (void)journal.RollbackDirect();  // the failure that stopped the import is the one reported
    }
    if (!s.ok()) return Abandon(s);
    result_->written = true;
    VM_RETURN_IF_ERROR(db_.CloseAll());
    // What the rules needed goes before the index builds take their memory.
    std::vector<OnFile>().swap(supp_);
    std::vector<OnFile>().swap(stock_);
    std::vector<OnFile>().swap(stock_final_);
    std::vector<CodeOrders>().swap(orders_);
    std::vector<Key>().swap(live_order_suppliers_);
    decltype(supp_final_)().swap(supp_final_sorted_);
    // The index files of the changed tables, rebuilt over the new records.
    for (const TableJob& t : tables_) {
      const ImportTableResult& r = *t.result;
      if (r.added == 0 && r.changed == 0) continue;
      if (progress_) progress_(t.def->name + ": rebuilding its index files", 0, 0);
      Status b = BuildTableIndexes(env_, dir_, *t.def);
      if (!b.ok()) {
        result_->warnings.push_back("the index files of " + t.def->name + " were not rebuilt (" +
                                    b.message() + "); the program rebuilds them at its next open");
      }
    }
    return Status::OK();
  }

  engine::Env& env_;
  std::string dir_;
  const ImportOptions& options_;
  ImportResult* result_;
  const Progress& progress_;
  Errors errors_;
  engine::Database db_;
  std::vector<TableJob> tables_;
  std::vector<OnFile> supp_, stock_;
  std::vector<Key> live_order_suppliers_;
  std::vector<CodeOrders> orders_;
  // Suppliers of the import and whether each ends marked for deletion.
  std::vector<std::pair<Key, bool>> supp_final_, supp_final_sorted_;
  std::vector<std::pair<Key, uint64_t>> marked_suppliers_;  // marked by the import, with rows
  bool collect_stock_ = false;
  std::vector<OnFile> stock_final_;  // the import's stock lines (code, mark, supplier)
  bool second_pass_ = false;         // the rows read again to write them
  std::vector<std::string> cells_;
  Row row_;
};

}  // namespace

Status Import(engine::Env& env, const std::string& dir, const std::vector<ImportJob>& jobs,
              const ImportOptions& options, ImportResult* result, const Progress& progress) {
  *result = ImportResult();
  Importer importer(env, dir, options, result, progress);
  return importer.Run(jobs);
}

}  // namespace vm::tool

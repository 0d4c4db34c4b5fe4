// Dump of one table as aligned text or CSV, in record or index order.
#include "tools/veldmark-db/dump.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "check/checker.h"
#include "data/tables.h"
#include "engine/database.h"
#include "engine/dbf_file.h"
#include "engine/expression.h"
#include "engine/index_file.h"

namespace vm::tool {
namespace {

using engine::DbfFile;
using engine::FieldDef;
using engine::FieldType;
using engine::Status;

// Upper bound on the record bytes read per call in whole-table passes. With 200-byte records a
// chunk holds 1048576 / 200 = 5242 of them.
constexpr size_t kChunkBytes = 1 << 20;

// How a field shows in a column: its stored text, tidied (code page 437).
std::string Show(const FieldDef& f, std::string_view bytes) {
  // Results stay in code page 437, one byte per character, so callers can pad by byte count before
  // converting to UTF-8.
  switch (f.type) {
    case FieldType::kCharacter:
      return std::string(engine::TrimPaddingRight(bytes));
    case FieldType::kNumeric: {
      // All asterisks is how other writers store an empty number.
      std::string n(engine::TrimPadding(bytes));
      // An all-blank field trims to the empty string, for which find_first_not_of also returns
      // npos, so blank and "****" both show as empty. A value with any other character in it is
      // kept whole.
      return n.find_first_not_of('*') == std::string::npos ? "" : n;
    }
    case FieldType::kDate: {
      std::string d(engine::TrimPadding(bytes));
      if (d.empty() || d == "00000000") return "";
      // Only eight digits are split up, 19931224 becoming 1993-12-24. Anything else falls through
      // and is shown as stored, so that a damaged date stays visible in the dump.
      if (d.size() == 8 &&
          std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2);
      }
      return d;
    }
    case FieldType::kLogical: {
      char c = bytes.empty() ? ' ' : bytes[0];
      if (c == 'T' || c == 't' || c == 'Y' || c == 'y') return "T";
      if (c == 'F' || c == 'f' || c == 'N' || c == 'n') return "F";
      return "";
    }
    case FieldType::kMemo:
      // The record itself does not hold the memo's text. Dumper::Record fetches it through
      // GetField and prints it separately.
      return "";
  }
  return "";
}

int ColumnWidth(const FieldDef& f) {
  // A date is stored in 8 bytes but shown in 10 because of its two hyphens. The width is also at
  // least that of the field name, so the header fits above its column.
  int w = f.type == FieldType::kDate ? 10 : f.width;
  return std::max<int>(w, static_cast<int>(f.name.size()));
}

// Splits memo text at CR LF (or a lone CR or LF).
std::vector<std::string> MemoLines(const std::string& text) {
  // Starting with one line means even empty text yields an entry, and text ending in a line break
  // yields a last empty one: "A", CR, LF gives "A" and "".
  std::vector<std::string> lines(1);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      // Skips the LF of a CR LF pair, which would otherwise count as a second break and add an
      // empty line.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      lines.emplace_back();
    } else {
      lines.back().push_back(c);
    }
  }
  return lines;
}

// Appends value to line, filled with blanks to width; right puts the blanks in front, so "12" at
// width 5 becomes three blanks and "12". A longer value is not cut but pushes the rest of the line
// along.
void Pad(std::string* line, const std::string& value, int width, bool right) {
  int fill = std::max(0, width - static_cast<int>(value.size()));
  if (right) line->append(fill, ' ');
  line->append(value);
  if (!right) line->append(fill, ' ');
}

// Writes the header and rows of one dump as text or CSV. Call Header once, then Record for each
// row in the wanted order, then Finish, which gives the verdict on the whole run. It keeps
// references to the table, options and streams, so these must outlive it.
class Dumper {
 public:
  Dumper(DbfFile& t, const DumpOptions& o, std::ostream& out, std::ostream& warn)
      : t_(t), o_(o), out_(out), warn_(warn) {
    // At least 5, the length of the RECNO heading; a table of 1234567 records gets 7.
    recno_width_ = std::max<int>(5, static_cast<int>(std::to_string(t.record_count()).size()));
  }

  void Header() {
    const auto& fields = t_.fields();
    if (o_.csv) {
      std::string row = "RECNO,DELETED";
      // Memo fields get a CSV column too, while the text layout leaves them out here and prints
      // them below the row. Record must make the same choice, or values land under the wrong
      // names.
      for (const FieldDef& f : fields) row += "," + CsvField(f.name);
      out_ << row << "\r\n";
      return;
    }
    std::string line;
    Pad(&line, "RECNO", recno_width_, true);
    line += " DEL";
    for (const FieldDef& f : fields) {
      if (f.type == FieldType::kMemo) continue;
      line += ' ';
      Pad(&line, f.name, ColumnWidth(f), f.type == FieldType::kNumeric);
    }
    out_ << engine::TrimPaddingRight(line) << '\n';
  }

  void Record(uint32_t recno, std::string_view rec) {
    const auto& fields = t_.fields();
    bool deleted = DbfFile::IsDeleted(rec);
    // Indexed by field number, with entries for non-memo fields left empty. Memos are read before
    // any of the row is written, so a warning about one comes ahead of its row.
    std::vector<std::string> memos(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].type != FieldType::kMemo) continue;
      auto v = t_.GetField(rec, static_cast<int>(i));
      if (v.ok()) {
        memos[i] = v->text();
      } else {
        // An unreadable memo does not stop the dump: its value stays empty, the row is still
        // written, and the count makes Finish report corruption at the end.
        ++unreadable_;
        warn_ << "warning: record " << recno << ", " << fields[i].name << ": "
              << check::Cp437ToUtf8(v.status().ToString()) << '\n';
      }
    }
    if (o_.csv) {
      std::string row = std::to_string(recno) + (deleted ? ",*" : ",");
      for (size_t i = 0; i < fields.size(); ++i) {
        const FieldDef& f = fields[i];
        std::string value =
            f.type == FieldType::kMemo
                ? check::Cp437ToUtf8(memos[i], true)
                : check::Cp437ToUtf8(
                      Show(f, rec.substr(t_.field_offset(static_cast<int>(i)), f.width)));
        row += "," + CsvField(value);
      }
      out_ << row << "\r\n";
      return;
    }
    std::string line;
    Pad(&line, std::to_string(recno), recno_width_, true);
    // Four characters wide like " DEL" in the header, with the asterisk under the L.
    line += deleted ? "   *" : "    ";
    for (size_t i = 0; i < fields.size(); ++i) {
      const FieldDef& f = fields[i];
      if (f.type == FieldType::kMemo) continue;
      line += ' ';
      Pad(&line, Show(f, rec.substr(t_.field_offset(static_cast<int>(i)), f.width)), ColumnWidth(f),
          f.type == FieldType::kNumeric);
    }
    // Converted only after padding: a character such as é is one byte in code page 437 but two in
    // UTF-8, so padding converted text would shift the columns after it.
    out_ << check::Cp437ToUtf8(engine::TrimPaddingRight(line)) << '\n';
    // Record number width, plus 4 for the DEL column and 1 separating blank, so memo lines begin
    // where the first field does: column offset 10 for a width of 5.
    const std::string indent(recno_width_ + 5, ' ');
    for (size_t i = 0; i < fields.size(); ++i) {
      // Passes over non-memo fields, empty memos and those that could not be read alike.
      if (memos[i].empty()) continue;
      std::string label = fields[i].name + ": ";
      bool first = true;
      for (const std::string& l : MemoLines(memos[i])) {
        // The field name stands before the first line only; later lines get as many blanks, which
        // keeps the memo text aligned.
        std::string text = indent + (first ? label : std::string(label.size(), ' ')) + l;
        out_ << check::Cp437ToUtf8(engine::TrimPaddingRight(text)) << '\n';
        first = false;
      }
    }
  }

  Status Finish() {
    // Flushing first brings out a failure of buffered output, which the test of the stream would
    // otherwise miss.
    out_.flush();
    if (!out_) return Status::IOError("cannot write the output");
    if (unreadable_ > 0) {
      return Status::Corruption(std::to_string(unreadable_) + " memo values of " + t_.path() +
                                " could not be read (see the warnings)");
    }
    return Status::OK();
  }

 private:
  DbfFile& t_;
  const DumpOptions& o_;
  std::ostream& out_;
  std::ostream& warn_;
  int recno_width_ = 5;
  uint64_t unreadable_ = 0;
};

// The record numbers of `t` in the order an index over `expr` lists them:
// by key, then by record number; with `unique`, the first record of each key only.
Status SortByKey(DbfFile& t, const engine::Expression& expr, bool unique,
                 std::vector<uint32_t>* recnos) {
  // Holds every key in memory in one string, klen bytes per record, so 100000 records with 10-byte
  // keys take about 1 MB. Fixed-length slots let a key be found from its record number alone.
  const size_t rlen = t.record_length(), klen = expr.key_length();
  const uint32_t count = t.record_count();
  // At least one record per chunk, since a step of 0 would keep the loop from advancing.
  const uint32_t per_chunk = static_cast<uint32_t>(std::max<size_t>(1, kChunkBytes / rlen));
  std::string keys, chunk, key;
  keys.reserve(size_t{count} * klen);
  for (uint32_t first = 1; first <= count; first += per_chunk) {
    // The last chunk may be short: with 6000 records and 5242 per chunk, the second starts at 5243
    // and takes 6000 - 5243 + 1 = 758.
    uint32_t n = std::min(per_chunk, count - first + 1);
    VM_RETURN_IF_ERROR(t.ReadRecords(first, n, &chunk));
    for (uint32_t k = 0; k < n; ++k) {
      expr.Evaluate(std::string_view(chunk.data() + size_t{k} * rlen, rlen), &key);
      // Forces each key to exactly klen bytes; one key of another length would shift the slots of
      // all records after it.
      key.resize(klen, ' ');
      keys.append(key);
    }
  }
  recnos->resize(count);
  for (uint32_t i = 0; i < count; ++i) (*recnos)[i] = i + 1;
  auto key_of = [&](uint32_t r) {
    return std::string_view(keys).substr(size_t{r - 1} * klen, klen);
  };
  // The list starts in ascending record order and the sort is stable, so equal keys stay in record
  // order. The unique step below relies on that: keys B, A, B, A sort to records 2, 4, 1, 3 and
  // reduce to 2, 1.
  std::stable_sort(recnos->begin(), recnos->end(),
                   [&](uint32_t a, uint32_t b) { return key_of(a) < key_of(b); });
  if (unique) {
    recnos->erase(std::unique(recnos->begin(), recnos->end(),
                              [&](uint32_t a, uint32_t b) { return key_of(a) == key_of(b); }),
                  recnos->end());
  }
  return Status::OK();
}

// The order of a dump in the order of an index: the index file itself, or
// the record numbers sorted as a rebuild of it would list them.
struct DumpOrder {
  // Set when the index file itself gives the order. When this is null and use_sorted is false, the
  // dump runs in record order.
  std::unique_ptr<engine::IndexFile> index;
  std::vector<uint32_t> sorted;
  // Needed besides the vector because sorted is also empty for a table without records.
  bool use_sorted = false;
};

// The definition of the index that `stem` ("STOCK3") names, if it names one
// of the table's; `named_after` tells whether the name is the table's name
// followed by a number, as the index files of a table are named (STOCK1 to
// STOCK14).
const data::IndexDef* DefinedIndex(const DbfFile& t, const std::string& stem, bool* named_after) {
  *named_after = stem.size() > t.name().size() && stem.compare(0, t.name().size(), t.name()) == 0 &&
                 stem.find_first_not_of("0123456789", t.name().size()) == std::string::npos;
  const data::TableDef* table = data::FindTable(t.name());
  if (table == nullptr || !*named_after) return nullptr;
  const int number = std::atoi(stem.c_str() + t.name().size());
  const data::IndexDef* def = nullptr;
  for (const data::IndexDef& ix : table->indexes) {
    if (ix.number == number) def = &ix;
  }
  return def;
}

// Why an index file does not give the order, as a warning.
void WarnOfIndex(std::ostream& warn, const std::string& shown, bool found,
                 const engine::IndexFile* ix, const std::string& expression, bool unique,
                 const std::string& file) {
  // The tests go from the least known to the most: ix may be null when the file is missing or
  // unreadable, so it is dereferenced only after both cases are ruled out.
  if (!found) {
    warn << "warning: " << shown << " is missing";
  } else if (ix == nullptr) {
    warn << "warning: " << shown << " cannot be read";
  } else if (ix->expression() != expression || ix->unique() != unique) {
    warn << "warning: " << shown << " holds another key than " << check::Cp437ToUtf8(expression);
  } else {
    warn << "warning: " << shown << " does not match " << file << " as it is now (stale index)";
  }
  warn << ": the order is worked out from its key expression (the program rebuilds the file "
          "at its next open)\n";
}

// Index order: from the index file when it is there and current, else
// worked out from the key expression (as a rebuild would order the
// records), so that tables written by other programs, which have no index
// files, and copied folders, whose index files read as stale, dump in the
// right order. Nothing is written either way.
Status ChooseOrder(engine::Env& env, const std::string& dir, const std::string& base, DbfFile& t,
                   const std::string& name, std::ostream& warn, DumpOrder* order) {
  const std::string file = base + ".DBF";
  std::string iname = engine::IndexFileName(name);
  if (!engine::IsPlainFileName(iname)) {
    return Status::InvalidArgument("not an index file name: " + name);
  }
  // The key expression must fit the table in any case.
  bool named_after = false;
  // Looked up by the upper-case name up to the first dot, so "stock3" finds the definition
  // numbered 3 of table STOCK.
  const data::IndexDef* def =
      DefinedIndex(t, engine::AsciiUpper(iname.substr(0, iname.find('.'))), &named_after);
  auto found = engine::FindFileNoCase(env, dir, iname);
  std::unique_ptr<engine::IndexFile> ix;
  if (found.ok()) {
    auto o = engine::IndexFile::Open(env, engine::JoinPath(dir, *found));
    if (o.ok()) {
      ix = std::move(*o);
    } else if (def == nullptr) {
      return o.status();
    }
  } else if (def == nullptr) {
    return found.status();  // neither a file nor a definition to go by
  }
  const std::string shown = found.ok() ? *found : iname;
  // The definition takes precedence over what the file says, which is how a file holding another
  // key is noticed below. Where def is null, ix is not, as the returns above ensure.
  const std::string expression = def != nullptr ? def->expression : ix->expression();
  const bool unique = def != nullptr ? def->unique : ix->unique();
  auto expr = engine::Expression::Compile(expression, t.fields());
  // The name must belong to the table and the expression must compile against its fields. For an
  // index known only from its file, the key lengths must agree as well.
  if (!named_after || !expr.ok() || (def == nullptr && expr->key_length() != ix->key_length())) {
    return Status::InvalidArgument("index " + shown + " does not belong to table " + file +
                                   " (its key is " + check::Cp437ToUtf8(expression) + ")");
  }
  const bool current = ix != nullptr && ix->expression() == expression && ix->unique() == unique &&
                       ix->key_length() == expr->key_length() &&
                       engine::IndexIsCurrent(env, dir, shown, base);
  if (current) {
    order->index = std::move(ix);
    return Status::OK();
  }
  WarnOfIndex(warn, shown, found.ok(), ix.get(), expression, unique, file);
  order->use_sorted = true;
  return SortByKey(t, *expr, unique, &order->sorted);
}

Status DumpInRecordOrder(DbfFile& t, Dumper& d) {
  const uint32_t count = t.record_count();
  const size_t rlen = t.record_length();
  const uint32_t per_chunk = static_cast<uint32_t>(std::max<size_t>(1, kChunkBytes / rlen));
  std::string chunk;
  for (uint32_t first = 1; first <= count; first += per_chunk) {
    uint32_t n = std::min(per_chunk, count - first + 1);
    VM_RETURN_IF_ERROR(t.ReadRecords(first, n, &chunk));
    for (uint32_t k = 0; k < n; ++k) {
      // The view points into chunk, which the next read overwrites, so Record has to finish with
      // it before returning.
      d.Record(first + k, std::string_view(chunk.data() + size_t{k} * rlen, rlen));
    }
  }
  return Status::OK();
}

// Follows the index entries from First through Next, reading each record singly because neighbours
// in key order may lie far apart in the table. An entry without a value marks the end.
Status DumpInIndexOrder(DbfFile& t, engine::IndexFile& index, Dumper& d) {
  const uint32_t count = t.record_count();
  std::string rec;
  auto e = index.First();
  while (true) {
    if (!e.ok()) return e.status();
    if (!e->has_value()) break;
    uint32_t recno = (*e)->recno;
    // Checked before the read, so a damaged index is reported as such and not as a failed table
    // read.
    if (recno < 1 || recno > count) {
      return Status::Corruption("index file corrupted: an entry points to record " +
                                std::to_string(recno) + " of a table with " +
                                std::to_string(count));
    }
    VM_RETURN_IF_ERROR(t.ReadRecord(recno, &rec));
    d.Record(recno, rec);
    e = index.Next(**e);
  }
  return Status::OK();
}

}  // namespace

// Quotes a value only if it contains a comma, quote, CR or LF, and doubles inner quotes: 5" pipe
// becomes "5"" pipe".
std::string CsvField(const std::string& value) {
  if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
  std::string q = "\"";
  for (char c : value) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

// Splits "data/stock.dbf" into "data" and "stock"; the extension may be left out and its case does
// not matter. A bare name gives an empty dir, and "/STOCK" gives "/".
Status SplitTablePath(const std::string& path, std::string* dir, std::string* base) {
  size_t slash = path.find_last_of('/');
  *dir = slash == std::string::npos ? "" : (slash == 0 ? "/" : path.substr(0, slash));
  std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  *base = file;
  // Searches for the first dot, so a name with a further dot, such as "a.b.dbf", is refused.
  size_t dot = file.find('.');
  if (dot != std::string::npos) {
    if (engine::AsciiUpper(file.substr(dot)) != ".DBF")
      return Status::InvalidArgument("not a .DBF table: " + path);
    *base = file.substr(0, dot);
  }
  if (base->empty() || !engine::IsPlainFileName(*base)) {
    return Status::InvalidArgument("not a table file name: " + path);
  }
  return Status::OK();
}

Status DumpTable(engine::Env& env, const std::string& path, const DumpOptions& options,
                 std::ostream& out, std::ostream& warn) {
  std::string dir, base;
  VM_RETURN_IF_ERROR(SplitTablePath(path, &dir, &base));
  engine::DbfOpenOptions open_options;
  open_options.writable = false;
  open_options.exclusive = false;
  auto opened = DbfFile::Open(env, dir, base, open_options);
  if (!opened.ok()) return opened.status();
  DbfFile& t = **opened;
  for (const std::string& w : t.warnings()) warn << "warning: " << check::Cp437ToUtf8(w) << '\n';
  DumpOrder order;
  // Settled before the header is written, so a bad index name fails without any output.
  if (!options.order.empty()) {
    VM_RETURN_IF_ERROR(ChooseOrder(env, dir, base, t, options.order, warn, &order));
  }
  Dumper d(t, options, out, warn);
  d.Header();
  // Tested ahead of the null index, because a sorted order leaves that pointer null too.
  if (order.use_sorted) {
    std::string rec;
    for (uint32_t recno : order.sorted) {
      VM_RETURN_IF_ERROR(t.ReadRecord(recno, &rec));
      d.Record(recno, rec);
    }
  } else if (order.index == nullptr) {
    VM_RETURN_IF_ERROR(DumpInRecordOrder(t, d));
  } else {
    VM_RETURN_IF_ERROR(DumpInIndexOrder(t, *order.index, d));
  }
  return d.Finish();
}

// Shows up to limit records lying behind the count in the table's header, always as text. They are
// numbered on from the count: in a table of 100 records the first appears as 101.
Status DumpRecordsPastCount(DbfFile& table, uint32_t limit, std::ostream& out, std::ostream& warn) {
  DumpOptions text;
  Dumper d(table, text, out, warn);
  d.Header();
  std::string rec;
  const uint32_t n = std::min(limit, table.records_beyond_count());
  for (uint32_t k = 1; k <= n; ++k) {
    VM_RETURN_IF_ERROR(table.ReadRecordPastCount(k, &rec));
    d.Record(table.record_count() + k, rec);
  }
  return d.Finish();
}

}  // namespace vm::tool

// Dump of one table as aligned text or CSV, in record or index order.
#include "tools/veldmark-db/dump.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

#include "data/checker.h"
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

constexpr size_t kChunkBytes = 1 << 20;

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(std::string_view s, bool left) {
  size_t b = 0, e = s.size();
  while (left && b < e && (s[b] == ' ' || s[b] == '\0')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\0')) --e;
  return std::string(s.substr(b, e - b));
}

// How a field shows in a column: its stored text, tidied (code page 437).
std::string Show(const FieldDef& f, std::string_view bytes) {
  switch (f.type) {
    case FieldType::kCharacter:
      return Trim(bytes, false);
    case FieldType::kNumeric:
      return Trim(bytes, true);
    case FieldType::kDate: {
      std::string d = Trim(bytes, true);
      if (d.empty() || d == "00000000") return "";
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
      return "";
  }
  return "";
}

int ColumnWidth(const FieldDef& f) {
  int w = f.type == FieldType::kDate ? 10 : f.width;
  return std::max<int>(w, static_cast<int>(f.name.size()));
}

// Splits memo text at CR LF (or a lone CR or LF).
std::vector<std::string> MemoLines(const std::string& text) {
  std::vector<std::string> lines(1);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      lines.emplace_back();
    } else {
      lines.back().push_back(c);
    }
  }
  return lines;
}

void Pad(std::string* line, const std::string& value, int width, bool right) {
  int fill = std::max(0, width - static_cast<int>(value.size()));
  if (right) line->append(fill, ' ');
  line->append(value);
  if (!right) line->append(fill, ' ');
}

class Dumper {
 public:
  Dumper(DbfFile& t, const DumpOptions& o, std::ostream& out, std::ostream& warn)
      : t_(t), o_(o), out_(out), warn_(warn) {
    recno_width_ = std::max<int>(5, static_cast<int>(std::to_string(t.record_count()).size()));
  }

  void Header() {
    const auto& fields = t_.fields();
    if (o_.csv) {
      std::string row = "RECNO,DELETED";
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
    out_ << Trim(line, false) << '\n';
  }

  void Record(uint32_t recno, std::string_view rec) {
    const auto& fields = t_.fields();
    bool deleted = DbfFile::IsDeleted(rec);
    std::vector<std::string> memos(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].type != FieldType::kMemo) continue;
      auto v = t_.GetField(rec, static_cast<int>(i));
      if (v.ok()) {
        memos[i] = v->text;
      } else {
        ++unreadable_;
        warn_ << "warning: record " << recno << ", " << fields[i].name << ": "
              << data::Cp437ToUtf8(v.status().ToString()) << '\n';
      }
    }
    if (o_.csv) {
      std::string row = std::to_string(recno) + (deleted ? ",*" : ",");
      for (size_t i = 0; i < fields.size(); ++i) {
        const FieldDef& f = fields[i];
        std::string value =
            f.type == FieldType::kMemo
                ? data::Cp437ToUtf8(memos[i], true)
                : data::Cp437ToUtf8(
                      Show(f, rec.substr(t_.field_offset(static_cast<int>(i)), f.width)));
        row += "," + CsvField(value);
      }
      out_ << row << "\r\n";
      return;
    }
    std::string line;
    Pad(&line, std::to_string(recno), recno_width_, true);
    line += deleted ? "   *" : "    ";
    for (size_t i = 0; i < fields.size(); ++i) {
      const FieldDef& f = fields[i];
      if (f.type == FieldType::kMemo) continue;
      line += ' ';
      Pad(&line, Show(f, rec.substr(t_.field_offset(static_cast<int>(i)), f.width)), ColumnWidth(f),
          f.type == FieldType::kNumeric);
    }
    out_ << data::Cp437ToUtf8(Trim(line, false)) << '\n';
    const std::string indent(recno_width_ + 5, ' ');
    for (size_t i = 0; i < fields.size(); ++i) {
      if (memos[i].empty()) continue;
      std::string label = fields[i].name + ": ";
      bool first = true;
      for (const std::string& l : MemoLines(memos[i])) {
        std::string text = indent + (first ? label : std::string(label.size(), ' ')) + l;
        out_ << data::Cp437ToUtf8(Trim(text, false)) << '\n';
        first = false;
      }
    }
  }

  Status Finish() {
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

}  // namespace

std::string CsvField(const std::string& value) {
  if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
  std::string q = "\"";
  for (char c : value) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

Status SplitTablePath(const std::string& path, std::string* dir, std::string* base) {
  size_t slash = path.find_last_of('/');
  *dir = slash == std::string::npos ? "" : (slash == 0 ? "/" : path.substr(0, slash));
  std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  *base = file;
  size_t dot = file.find('.');
  if (dot != std::string::npos) {
    if (Upper(file.substr(dot)) != ".DBF")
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
  const std::string file = base + ".DBF";
  engine::DbfOpenOptions open_options;
  open_options.writable = false;
  open_options.exclusive = false;
  auto opened = DbfFile::Open(env, dir, base, open_options);
  if (!opened.ok()) return opened.status();
  DbfFile& t = **opened;
  for (const std::string& w : t.warnings()) warn << "warning: " << data::Cp437ToUtf8(w) << '\n';

  std::unique_ptr<engine::IndexFile> index;
  if (!options.order.empty()) {
    std::string iname = engine::IndexFileName(options.order);
    if (!engine::IsPlainFileName(iname)) {
      return Status::InvalidArgument("not an index file name: " + options.order);
    }
    auto found = engine::FindFileNoCase(env, dir, iname);
    if (!found.ok()) return found.status();
    auto ix = engine::IndexFile::Open(env, engine::JoinPath(dir, *found));
    if (!ix.ok()) return ix.status();
    // The index files of a table are named after it (STOCK1 to STOCK14); the
    // key expression must fit the table in any case.
    std::string stem = Upper(found->substr(0, found->find('.')));
    bool named_after = stem.size() > t.name().size() &&
                       stem.compare(0, t.name().size(), t.name()) == 0 &&
                       stem.find_first_not_of("0123456789", t.name().size()) == std::string::npos;
    auto expr = engine::Expression::Compile((*ix)->expression(), t.fields());
    if (!named_after || !expr.ok() || expr->key_length() != (*ix)->key_length()) {
      return Status::InvalidArgument("index " + *found + " does not belong to table " + file +
                                     " (its key is " + data::Cp437ToUtf8((*ix)->expression()) +
                                     ")");
    }
    if (!engine::IndexIsCurrent(env, dir, *found, base)) {
      warn << "warning: " << *found << " does not match " << file
           << " as it is now (stale index): the order shown may be wrong; run reindex\n";
    }
    index = std::move(*ix);
  }

  Dumper d(t, options, out, warn);
  d.Header();
  const uint32_t count = t.record_count();
  std::string chunk;
  if (index == nullptr) {
    const size_t rlen = t.record_length();
    const uint32_t per_chunk = static_cast<uint32_t>(std::max<size_t>(1, kChunkBytes / rlen));
    for (uint32_t first = 1; first <= count; first += per_chunk) {
      uint32_t n = std::min(per_chunk, count - first + 1);
      VM_RETURN_IF_ERROR(t.ReadRecords(first, n, &chunk));
      for (uint32_t k = 0; k < n; ++k) {
        d.Record(first + k, std::string_view(chunk.data() + size_t{k} * rlen, rlen));
      }
    }
  } else {
    auto e = index->First();
    while (true) {
      if (!e.ok()) return e.status();
      if (!e->has_value()) break;
      uint32_t recno = (*e)->recno;
      if (recno < 1 || recno > count) {
        return Status::Corruption("index file corrupted: an entry points to record " +
                                  std::to_string(recno) + " of a table with " +
                                  std::to_string(count));
      }
      VM_RETURN_IF_ERROR(t.ReadRecord(recno, &chunk));
      d.Record(recno, chunk);
      e = index->Next(**e);
    }
  }
  return d.Finish();
}

}  // namespace vm::tool

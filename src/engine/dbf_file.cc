// The record file: header parsing (lenient), record reads and writes,
// appends, pack, and table creation (strict).
#include "engine/dbf_file.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "engine/journal.h"

namespace vm::engine {
namespace {

// Keeps a table as fixed-length records after a variable-length header and finds record n by
// arithmetic alone, at hlen_ + (n - 1) * rlen_. Open loads the header, squares its record count
// with the file size and notes the file's stamp; later changes first compare that stamp and the
// settled count, then note the new one. Callers see text in code page 437, translated to and from
// the table's own page at the file. Appends write record bytes before the header counts them, and
// a bulk load runs BulkAppend, then FlushBulk, then CountBulk. Pack builds a second file and
// renames it over the table.
constexpr int kMaxFields = 255;
// Pack, AnyDeleted and Check read this many records at a time, so their memory depends on the
// record length and not on the table size: 100-byte records make chunks of 409,600 bytes.
constexpr uint32_t kPackChunkRecords = 4096;

uint16_t LoadLE16(const char* p) {
  // Read as unsigned bytes, since a plain char of 0x80 or more could be negative and spoil the
  // sum. Bytes 41 01 give 0x0141, which is 321.
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>(u[0] | (u[1] << 8));
}

uint32_t LoadLE32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  // The top byte is widened to uint32_t before the shift; as an int, a value of 0x80 or more would
  // be shifted into the sign bit.
  return u[0] | (u[1] << 8) | (u[2] << 16) | (static_cast<uint32_t>(u[3]) << 24);
}

void StoreLE16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v & 0xFF);
  p[1] = static_cast<char>(v >> 8);
}

void StoreLE32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The mask keeps the text at two digits even for a negative char that was sign-extended on the way
// in: 0xFFFFFFFF prints as 0xFF. Check relies on this when it passes a record's flag byte
// directly.
std::string Hex(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", v & 0xFF);
  return buf;
}

void StoreDate(char* p, const Date& d) {
  // The year is one byte counted from 1900 and clamped to what a byte holds: 2024 is stored as
  // 124, and any year past 2155 as 255.
  p[0] = static_cast<char>(std::clamp(d.year() - 1900, 0, 255));
  p[1] = static_cast<char>(d.month());
  p[2] = static_cast<char>(d.day());
}

// The strict header of a new table.
std::string BuildHeader(const std::vector<FieldDef>& fields, uint32_t count, const Date& d) {
  bool memo = std::any_of(fields.begin(), fields.end(),
                          [](const FieldDef& f) { return f.type == FieldType::kMemo; });
  // The fixed 32 bytes, 32 for each field and one for the 0x0D terminator: three fields make 129.
  int hlen = 32 + 32 * static_cast<int>(fields.size()) + 1;
  // The count starts at 1 for the deletion flag in front of the fields, so widths 10, 8 and 1 make
  // records of 20 bytes. ReadFields refuses a table where the two disagree.
  int rlen = 1;
  for (const FieldDef& f : fields) rlen += f.width;
  // Zero filling matters: it ends short field names with a NUL and leaves the bytes not set below
  // at zero.
  std::string h(hlen, '\0');
  h[0] = static_cast<char>(memo ? 0x83 : 0x03);
  StoreDate(&h[1], d);
  StoreLE32(&h[4], count);
  StoreLE16(&h[8], static_cast<uint16_t>(hlen));
  StoreLE16(&h[10], static_cast<uint16_t>(rlen));
  // This is the driver byte ChooseCodePage looks at. As it is not zero, a .CPG file lying beside a
  // table made here is never consulted.
  h[29] = 0x01;
  for (size_t i = 0; i < fields.size(); ++i) {
    char* d32 = &h[32 + 32 * i];
    // At most 10 of the 11 name bytes are filled, so a NUL always follows the name.
    std::memcpy(d32, fields[i].name.data(), std::min<size_t>(fields[i].name.size(), 10));
    d32[11] = static_cast<char>(fields[i].type);
    d32[16] = static_cast<char>(fields[i].width);
    d32[17] = static_cast<char>(fields[i].decimals);
  }
  h[hlen - 1] = 0x0D;
  return h;
}

Status ReadExactly(File& f, uint64_t offset, size_t n, char* buf, const std::string& path,
                   const char* what) {
  // A read that succeeds but comes up short is turned into kCorruption here, so callers never work
  // on a partly filled buffer.
  size_t got = 0;
  VM_RETURN_IF_ERROR(f.ReadAt(offset, n, buf, &got));
  if (got != n) {
    return Status::Corruption(std::string("table ") + path + " ends inside " + what).WithPath(path);
  }
  return Status::OK();
}

// Only version 0x03/0x83 tables are read; a later format is told apart from
// a file that is no table at all.
Status CheckVersion(const std::string& p, uint8_t version) {
  if (version == 0x03 || version == 0x83) return Status::OK();
  if (version == 0x8B || version == 0x8E || version == 0x30 || version == 0x31 || version == 0xF5 ||
      version == 0x04 || version == 0x43 || version == 0x63 || version == 0xCB || version == 0xFB) {
    return Status::Unsupported("table " + p + " has version byte " + Hex(version) +
                               ", a later table format; only version 0x03/0x83 tables are "
                               "read")
        .WithPath(p);
  }
  return Status::Corruption("not a table: " + p + " has version byte " + Hex(version)).WithPath(p);
}

// The 32 bytes of one field descriptor.
FieldDef DecodeFieldDescriptor(const char* d) {
  // The scan may run through all 11 bytes when there is no NUL; the name is then cut to 10, the
  // longest BuildHeader writes.
  size_t nlen = 0;
  while (nlen < 11 && d[nlen] != '\0') ++nlen;
  FieldDef f;
  f.name = AsciiUpper(std::string_view(d, std::min<size_t>(nlen, 10)));
  f.type = static_cast<FieldType>(d[11]);
  f.width = static_cast<uint8_t>(d[16]);
  f.decimals = static_cast<uint8_t>(d[17]);
  return f;
}

// A field's name, type and width as a table may give them (`which` names
// the field in the message); a character field's decimals are cleared.
Status CheckField(FieldDef& f, const std::string& which, const std::string& p) {
  // Checked before the type, because later messages and lookups identify a field by its name.
  if (f.name.empty()) return Status::Corruption(which + " has no name").WithPath(p);
  for (char c : f.name) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
      return Status::Corruption(which + " has a name with non-ASCII bytes").WithPath(p);
    }
  }
  switch (f.type) {
    case FieldType::kCharacter:
      if (f.width < 1) return Status::Corruption(which + " has width 0").WithPath(p);
      f.decimals = 0;  // some writers keep a high width byte here; widths above 255 are not read
      return Status::OK();
    case FieldType::kNumeric:
      // Decimals must be fewer than the width, so width 5 with 5 decimals is refused while 5 with
      // 4 passes.
      if (f.width < 1 || f.width > 32 || f.decimals >= f.width) {
        return Status::Corruption(which + " has a bad numeric width or decimals").WithPath(p);
      }
      return Status::OK();
    case FieldType::kDate:
      if (f.width != 8) return Status::Corruption(which + " is a date not 8 wide").WithPath(p);
      return Status::OK();
    case FieldType::kLogical:
      if (f.width != 1) return Status::Corruption(which + " is a logical not 1 wide").WithPath(p);
      return Status::OK();
    case FieldType::kMemo:
      if (f.width != 10) return Status::Corruption(which + " is a memo not 10 wide").WithPath(p);
      return Status::OK();
    default:
      return Status::Unsupported(which + " has type '" + std::string(1, static_cast<char>(f.type)) +
                                 "', which this engine does not read")
          .WithPath(p);
  }
}

}  // namespace

DbfHeader DecodeDbfHeader(const char* h) {
  DbfHeader d;
  d.version = static_cast<uint8_t>(h[0]);
  d.yy = static_cast<uint8_t>(h[1]);
  d.mm = static_cast<uint8_t>(h[2]);
  d.dd = static_cast<uint8_t>(h[3]);
  d.record_count = LoadLE32(h + 4);
  d.header_length = LoadLE16(h + 8);
  d.record_length = LoadLE16(h + 10);
  return d;
}

// Decodes the fixed part of the header and checks nothing in it beyond its being complete.
// Version, lengths and count are as found, and the count is not compared with the file size as
// LoadHeader does.
Result<DbfHeader> ReadDbfHeader(Env& env, const std::string& path) {
  auto f = env.Open(path, OpenMode::kReadOnly);
  if (!f.ok()) return f.status().WithPath(path);
  char h[DbfHeader::kSize];
  VM_RETURN_IF_ERROR(ReadExactly(**f, 0, sizeof h, h, path, "its header"));
  return DecodeDbfHeader(h);
}

bool IsPlainFileName(std::string_view name) {
  // Since path separators are not among the accepted characters, a name that passes cannot lead
  // out of the directory it is joined to. CUSTOMER.DBF passes; .DBF and A.B.C do not.
  if (name.empty() || name.size() > 64) return false;
  int dots = 0;
  for (char c : name) {
    if (c == '.') {
      ++dots;
    } else if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '$') {
      return false;
    }
  }
  return dots <= 1 && name.front() != '.';
}

// Returns the name as the directory spells it, without the directory, so the caller joins it again
// before opening.
Result<std::string> FindFileNoCase(Env& env, const std::string& dir, const std::string& name) {
  std::string path = JoinPath(dir, name);
  auto names = env.ListDir(dir);
  if (!names.ok()) return names.status().WithPath(path);
  const std::string* match = nullptr;
  for (const std::string& n : *names) {
    // An exact match wins wherever it stands in the listing. Failing that, the first name
    // differing only in case is taken, so with two such files the listing order decides.
    if (n == name) return n;
    if (match == nullptr && AsciiEqualNoCase(n, name)) match = &n;
  }
  if (match != nullptr) return *match;
  return Status::NotFound("file not found: " + path, 2).WithPath(path);
}

// --- creation

Status DbfFile::Create(Env& env, const std::string& dir, const std::string& name,
                       const std::vector<FieldDef>& in_fields) {
  // Everything is validated before a file is touched. The files are then written under .TMP names
  // and renamed, so a half-written table never bears the real name.
  if (!IsPlainFileName(name) || name.find('.') != std::string::npos) {
    return Status::InvalidArgument("not a table name: \"" + name + "\"");
  }
  std::string base = AsciiUpper(name);
  if (in_fields.empty() || in_fields.size() > kMaxFields) {
    return Status::InvalidArgument("a table needs 1 to 255 fields");
  }
  std::vector<FieldDef> fields = in_fields;
  int rlen = 1;
  bool memo = false;
  for (size_t i = 0; i < fields.size(); ++i) {
    FieldDef& f = fields[i];
    f.name = AsciiUpper(f.name);
    // A width of 0 means the caller left it out for a type with one possible width; it is filled
    // in before ValidateFieldDef sees it.
    if (f.type == FieldType::kDate && f.width == 0) f.width = 8;
    if (f.type == FieldType::kLogical && f.width == 0) f.width = 1;
    if (f.type == FieldType::kMemo && f.width == 0) f.width = 10;
    VM_RETURN_IF_ERROR(ValidateFieldDef(f));
    // Compared after upper-casing, so "Name" and "NAME" count as the same field. Open would refuse
    // a table holding both.
    for (size_t j = 0; j < i; ++j) {
      if (fields[j].name == f.name) {
        return Status::InvalidArgument("two fields are named " + f.name);
      }
    }
    rlen += f.width;
    memo = memo || f.type == FieldType::kMemo;
  }
  // The header stores the record length in two bytes, so a longer one could not be written down.
  if (rlen > 65535) return Status::InvalidArgument("records would be longer than 65535 bytes");
  std::string dbf = base + ".DBF", dbt = base + ".DBT";
  for (const std::string& n : {dbf, dbt}) {
    // Both names are checked even when no field is a memo, so a leftover .DBT also stops the
    // creation.
    if (FindFileNoCase(env, dir, n).ok()) {
      return Status::InvalidArgument("file exists: " + JoinPath(dir, n)).WithPath(JoinPath(dir, n));
    }
  }
  std::string header = BuildHeader(fields, 0, env.Today());
  // An empty table is its header and the end mark right after it. SettleCounts accepts exactly
  // that: no whole records and one trailing 0x1A.
  header += '\x1A';
  std::string tmp = JoinPath(dir, dbf + ".TMP");
  {
    auto f = env.Open(tmp, OpenMode::kReplace);
    if (!f.ok()) return f.status();
    Status s = (*f)->WriteAt(0, header.data(), header.size());
    // Synced before the rename below, so that the final name does not appear on disk ahead of the
    // contents.
    if (s.ok()) s = (*f)->Sync();
    if (!s.ok()) {
      (void)env.Remove(tmp);  // cleanup: the write's error is the one to report
      return s;
    }
  }
  // The memo file gets its final name before the record file does, because Open fails on a table
  // with memo fields whose .DBT is not there.
  if (memo) {
    std::string mtmp = JoinPath(dir, dbt + ".TMP");
    Status s = MemoFile::Create(env, mtmp);
    if (s.ok()) s = env.Rename(mtmp, JoinPath(dir, dbt));
    if (!s.ok()) {
      (void)env.Remove(mtmp);  // cleanup: the first error is the one to report
      (void)env.Remove(tmp);
      return s;
    }
  }
  Status s = env.Rename(tmp, JoinPath(dir, dbf));
  if (!s.ok()) {
    (void)env.Remove(tmp);  // cleanup: the rename's error is the one to report
    return s;
  }
  // The renames live in the directory, which needs its own sync to make them last through a power
  // failure.
  return env.SyncDir(dir);
}

// --- opening

Result<std::unique_ptr<DbfFile>> DbfFile::Open(Env& env, const std::string& dir,
                                               const std::string& name,
                                               const DbfOpenOptions& options) {
  // Steps depend on each other: journal recovery before anything is read, the lock before pack
  // recovery and the header, the header before the memo file, and the stamp last.
  if (!IsPlainFileName(name) || name.find('.') != std::string::npos) {
    return Status::InvalidArgument("not a table name: \"" + name + "\"");
  }
  std::string base = AsciiUpper(name);
  // A commit stopped half-way is played back before any table of the folder is read.
  VM_RETURN_IF_ERROR(RecoverJournal(env, dir));
  auto found = FindFileNoCase(env, dir, base + ".DBF");
  if (!found.ok()) return found.status();
  std::unique_ptr<DbfFile> t(new DbfFile());
  t->env_ = &env;
  t->dir_ = dir;
  t->name_ = base;
  t->path_ = JoinPath(dir, *found);
  t->writable_ = options.writable;
  t->exclusive_ = options.exclusive;
  auto f = env.Open(t->path_, options.writable ? OpenMode::kReadWrite : OpenMode::kReadOnly);
  if (!f.ok()) return f.status().WithPath(t->path_);
  t->file_ = std::move(*f);
  // The lock comes before RecoverPack, which renames and removes files and must not do so under
  // another program, and before LoadHeader, so that the count is read with the lock held.
  if (options.exclusive) {
    VM_RETURN_IF_ERROR(t->file_->LockExclusive());
    if (options.writable) VM_RETURN_IF_ERROR(t->RecoverPack());
  } else if (options.shared_lock) {
    VM_RETURN_IF_ERROR(t->file_->LockShared());
  }
  VM_RETURN_IF_ERROR(t->LoadHeader());
  bool has_memo_field = std::any_of(t->fields_.begin(), t->fields_.end(),
                                    [](const FieldDef& fd) { return fd.type == FieldType::kMemo; });
  if (has_memo_field) {
    auto memo_name = FindFileNoCase(env, dir, base + ".DBT");
    if (!memo_name.ok()) {
      std::string mp = JoinPath(dir, base + ".DBT");
      return Status::NotFound("memo file " + mp + " of table " + t->path_ + " not found", 2)
          .WithPath(mp);
    }
    t->memo_path_ = JoinPath(dir, *memo_name);
    // The memo file is given cp_, which LoadHeader has chosen by now.
    auto memo = MemoFile::Open(env, t->memo_path_, options.writable, t->cp_);
    if (!memo.ok()) return memo.status();
    t->memo_ = std::move(*memo);
  }
  // This first stamp is what VerifyUnchanged compares with before the first write.
  t->NoteOwnWrite();
  return t;
}

// Works out from the leftover files how far a pack got. The rename of .DBF.PAK over the table is
// the turning point: while that file exists the old table still holds, and once it is gone the
// pack has to be completed. Called only with the exclusive lock on a writable table.
Status DbfFile::RecoverPack() {
  auto dbf_pak = FindFileNoCase(*env_, dir_, name_ + ".DBF.PAK");
  auto dbt_pak = FindFileNoCase(*env_, dir_, name_ + ".DBT.PAK");
  auto dbt_tmp = FindFileNoCase(*env_, dir_, name_ + ".DBT.TMP");
  // Only the memo half is left, so the record file was already replaced and its memo numbers
  // belong to the packed memo file. Removing that file here would leave the records pointing into
  // the wrong one.
  if (dbt_pak.ok() && !dbf_pak.ok()) {
    // The packed record file is in place; its memo file is not yet.
    auto memo_name = FindFileNoCase(*env_, dir_, name_ + ".DBT");
    std::string target = JoinPath(dir_, memo_name.ok() ? *memo_name : name_ + ".DBT");
    VM_RETURN_IF_ERROR(env_->Rename(JoinPath(dir_, *dbt_pak), target));
    VM_RETURN_IF_ERROR(env_->SyncDir(dir_));
    warnings_.push_back("finished an interrupted pack of " + path_);
  } else {
    // A pack stopped before it took effect: the old files are whole.
    if (dbf_pak.ok()) VM_RETURN_IF_ERROR(env_->Remove(JoinPath(dir_, *dbf_pak)));
    // With both halves present the record file was not yet replaced, so the packed memo goes as
    // well and the old pair stays in use.
    if (dbt_pak.ok()) VM_RETURN_IF_ERROR(env_->Remove(JoinPath(dir_, *dbt_pak)));
    if (dbf_pak.ok() || dbt_pak.ok()) warnings_.push_back("removed an unfinished pack of " + path_);
  }
  if (dbt_tmp.ok()) VM_RETURN_IF_ERROR(env_->Remove(JoinPath(dir_, *dbt_tmp)));
  return Status::OK();
}

// The gate for ordinary writes. A count is unsettled when the header claims more records than the
// file holds, when whole records lie past the count, or when odd bytes follow the last one.
// Appending in that state could overwrite data nobody has decided about.
Status DbfFile::CountSettled() const {
  if (claimed_count_ == 0 && beyond_count_ == 0 && stray_bytes_ == 0) return Status::OK();
  std::string what;
  if (claimed_count_ != 0) {
    // count_ was already lowered to what the file holds, so the header's own number comes from
    // claimed_count_: header 10 with 7 present gives claimed_count_ 10 and count_ 7.
    what = "its header counts " + std::to_string(claimed_count_) + " records, the file holds " +
           std::to_string(count_);
  } else if (beyond_count_ != 0) {
    what = "its header counts " + std::to_string(count_) + " records, the file holds " +
           std::to_string(uint64_t{count_} + beyond_count_);
  } else {
    what = "its file holds " + std::to_string(stray_bytes_) + " bytes after record " +
           std::to_string(count_) + " that are no whole record";
  }
  return Status::CountMismatch("table " + path_ + ": " + what +
                               "; nothing is written to it until its record count is settled")
      .WithPath(path_);
}

// Resolves what CountSettled complains of. With `take`, whole records past the count become part
// of the table; without, they are cut off. Header 10 and file 12 give 12 or 10. When the file
// holds fewer than the header claims, both choices give the number present.
Status DbfFile::SettleRecordCount(bool take) {
  VM_RETURN_IF_ERROR(CheckOpen());
  if (!writable_) return Status::IOError("table " + path_ + " is open read-only").WithPath(path_);
  if (CountSettled().ok()) return Status::OK();
  // Refused before anything is changed, so the addition below cannot wrap round in 32 bits.
  if (take && uint64_t{count_} + beyond_count_ >= 0xFFFFFFFFu) {
    return Status::IOError("table " + path_ + " would hold more records than a count can say")
        .WithPath(path_);
  }
  return Writing(
      [&]() -> Status {
        // count_ is at most the whole records the file holds.
        const uint32_t n = take ? count_ + beyond_count_ : count_;
        const uint64_t end = hlen_ + uint64_t{n} * rlen_;
        VM_RETURN_IF_ERROR(Touch());
        // Removes the partial record and, without `take`, the uncounted ones. The end mark and
        // then the header follow, so the header states the new count only once the file has that
        // shape.
        VM_RETURN_IF_ERROR(file_->Truncate(end));
        VM_RETURN_IF_ERROR(file_->WriteAt(end, "\x1A", 1));
        count_ = n;
        VM_RETURN_IF_ERROR(WriteHeaderCountAndDate());
        claimed_count_ = beyond_count_ = 0;
        stray_bytes_ = 0;
        end_known_ = exclusive_;
        return Status::OK();
      },
      /*settling=*/true);
}

// The order is needed: ReadFields uses the lengths and bytes ReadHeader stored, and SettleCounts
// divides by rlen_, which ReadFields has shown to equal 1 plus the field widths and so not to be
// zero.
Status DbfFile::LoadHeader() {
  auto size = file_->Size();
  if (!size.ok()) return size.status();
  uint32_t header_count = 0;
  VM_RETURN_IF_ERROR(ReadHeader(*size, &header_count));
  VM_RETURN_IF_ERROR(ReadFields());
  VM_RETURN_IF_ERROR(SettleCounts(*size, header_count));
  ChooseCodePage();
  return Status::OK();
}

// The fixed part of the header, checked, then the whole header into header_.
Status DbfFile::ReadHeader(uint64_t size, uint32_t* header_count) {
  const std::string& p = path_;
  if (size < 32) {
    return Status::Corruption("not a table: " + p + " is shorter than a header").WithPath(p);
  }
  char h[32];
  VM_RETURN_IF_ERROR(ReadExactly(*file_, 0, 32, h, p, "its header"));
  const DbfHeader head = DecodeDbfHeader(h);
  VM_RETURN_IF_ERROR(CheckVersion(p, head.version));
  // Two conventions are read: 124 is 1900 + 124 = 2024, while 24 would be 1924, lies before 1980
  // and is taken as 2024 too. 95 stays 1995.
  int yy = head.yy;
  // Month and day are kept to two digits so that a stray byte cannot carry into the year.
  last_update_ = Date(1900 + yy < 1980 ? 2000 + yy : 1900 + yy, std::min<int>(head.mm, 99),
                      std::min<int>(head.dd, 99));
  *header_count = head.record_count;
  hlen_ = head.header_length;
  rlen_ = head.record_length;
  // 65 bytes is the least that holds the fixed part, one descriptor and the terminator.
  if (hlen_ < 32 + 32 + 1) {
    return Status::Corruption("table " + p + " has a header length of " + std::to_string(hlen_) +
                              ", too short for one field")
        .WithPath(p);
  }
  // Also keeps size - hlen_ in SettleCounts from going below zero.
  if (static_cast<uint64_t>(hlen_) > size) {
    return Status::Corruption("table " + p + " is shorter than its header length").WithPath(p);
  }
  header_.resize(hlen_);
  return ReadExactly(*file_, 0, hlen_, header_.data(), p, "its header");
}

// Field descriptors up to the 0x0D terminator; padding may follow it.
Status DbfFile::ReadFields() {
  const std::string& p = path_;
  fields_.clear();
  offsets_.clear();
  // Field data starts at byte 1 of a record, after the deletion flag.
  int offset = 1;
  for (size_t pos = 32;; pos += 32) {
    if (pos >= static_cast<size_t>(hlen_)) {
      return Status::Corruption("table " + p + " has no end mark (0x0D) after its fields")
          .WithPath(p);
    }
    // Tested before the check for a full descriptor, because the terminator may be the last byte
    // of the header, with fewer than 32 bytes left.
    if (header_[pos] == 0x0D) break;
    if (pos + 32 > static_cast<size_t>(hlen_)) {
      return Status::Corruption("table " + p +
                                " has no end mark (0x0D) after its fields: a "
                                "field descriptor runs past the header length")
          .WithPath(p);
    }
    FieldDef f = DecodeFieldDescriptor(&header_[pos]);
    VM_RETURN_IF_ERROR(CheckField(
        f, "field " + std::to_string(fields_.size() + 1) + " (" + f.name + ") of " + p, p));
    for (const FieldDef& other : fields_) {
      if (other.name == f.name) {
        return Status::Corruption("table " + p + " has two fields named " + f.name).WithPath(p);
      }
    }
    if (fields_.size() >= kMaxFields) {
      return Status::Corruption("table " + p + " has more than 255 fields").WithPath(p);
    }
    offsets_.push_back(offset);
    offset += f.width;
    fields_.push_back(std::move(f));
  }
  if (fields_.empty()) return Status::Corruption("table " + p + " has no fields").WithPath(p);
  // By now offset is 1 plus all widths. A mismatch would shift every record after the first, so it
  // is an error and not a warning.
  if (offset != rlen_) {
    return Status::Corruption("table " + p + " has a record length of " + std::to_string(rlen_) +
                              " where its fields make " + std::to_string(offset))
        .WithPath(p);
  }
  bool memo = std::any_of(fields_.begin(), fields_.end(),
                          [](const FieldDef& f) { return f.type == FieldType::kMemo; });
  if (static_cast<uint8_t>(header_[0]) == 0x03 && memo) {  // header_ starts with the version
    warnings_.push_back("table " + p + " has memo fields but version byte 0x03");
  }
  return Status::OK();
}

// Record count: what the header says, unless the file holds fewer whole records.
Status DbfFile::SettleCounts(uint64_t size, uint32_t header_count) {
  const std::string& p = path_;
  // The division drops a partial record. With a header of 129, records of 20 and a size of 190, 61
  // bytes make 3 records and one byte is left over.
  uint64_t present = (size - hlen_) / rlen_;
  claimed_count_ = 0;
  beyond_count_ = 0;
  // The table stays readable up to the records really present. The header's number is kept in
  // claimed_count_, which blocks writes until it is settled.
  if (present < header_count) {
    count_ = static_cast<uint32_t>(present);
    claimed_count_ = header_count;
    warnings_.push_back("table " + p + " holds " + std::to_string(present) +
                        " whole records where its header counts " + std::to_string(header_count));
  } else {
    count_ = header_count;
    uint64_t extra = present - header_count;
    // A 0x1A written after an interrupted append is not a record; only whole
    // records beyond the count are counted.
    beyond_count_ = static_cast<uint32_t>(std::min<uint64_t>(extra, 0xFFFFFFFFu));
    if (beyond_count_ > 0) {
      warnings_.push_back("table " + p + " has " + std::to_string(beyond_count_) +
                          " whole records after its counted ones");
    }
  }
  // Bytes after the last whole record other than the one end mark: a partial
  // record (an append another program did not finish, or damage).
  const uint64_t whole_end = hlen_ + (uint64_t{count_} + beyond_count_) * rlen_;
  // For a header of 129, two records of 20 and a size of 179, whole_end is 169 and 10 stray bytes
  // remain.
  stray_bytes_ = size - whole_end;
  // A single trailing byte is harmless only if it is the end mark. A file with no end mark at all
  // has no stray bytes and is accepted as well.
  if (stray_bytes_ == 1) {
    char c = 0;
    size_t got = 0;
    VM_RETURN_IF_ERROR(file_->ReadAt(whole_end, 1, &c, &got));
    if (got == 1 && c == 0x1A) stray_bytes_ = 0;
  }
  return Status::OK();
}

// Code page from the language-driver byte, else from a NAME.CPG side file.
void DbfFile::ChooseCodePage() {
  uint8_t ldid = static_cast<uint8_t>(header_[29]);
  if (auto cp = CodePageFromDriverByte(ldid)) {
    cp_ = *cp;
    return;
  }
  // The fallback from here on: a .CPG file that is absent, unreadable or names an unknown page
  // leaves code page 437 in place without an error.
  cp_ = CodePage::kCp437;
  if (ldid != 0) {
    warnings_.push_back("table " + path_ + " names an unknown code page (" + Hex(ldid) +
                        "); read as code page 437");
    return;
  }
  auto cpg = FindFileNoCase(*env_, dir_, name_ + ".CPG");
  if (!cpg.ok()) return;
  auto cf = env_->Open(JoinPath(dir_, *cpg), OpenMode::kReadOnly);
  if (!cf.ok()) return;
  char buf[64];
  size_t got = 0;
  if ((*cf)->ReadAt(0, sizeof buf, buf, &got).ok()) {
    if (auto named = CodePageFromName(std::string_view(buf, got))) cp_ = *named;
  }
}

// Releases both files even when the flush fails and hands back that error. A second call returns
// OK, so the destructor can follow an explicit Close.
Status DbfFile::Close() {
  if (closed_) return Status::OK();
  Status s = Flush();
  memo_.reset();
  file_.reset();
  closed_ = true;
  return s;
}

// Errors are lost here (the header says so): callers that care call Close.
DbfFile::~DbfFile() { (void)Close(); }

// Returns -1 for an unknown name. The exact pass comes first only for speed.
int DbfFile::FieldIndex(std::string_view field_name) const {
  // Names are stored in upper case, as callers mostly write them.
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].name == field_name) return static_cast<int>(i);
  }
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (AsciiEqualNoCase(fields_[i].name, field_name)) return static_cast<int>(i);
  }
  return -1;
}

// --- records

std::string DbfFile::BlankRecord() const { return std::string(rlen_, ' '); }

Status DbfFile::CheckOpen() const {
  if (closed_ || file_ == nullptr) {
    return Status::IOError("table " + path_ + " is closed (reopen it)").WithPath(path_);
  }
  return Status::OK();
}

// Gives the file's bytes untranslated. Pack copies them as they are, and EncodeForFile needs them
// to preserve what the translation cannot express.
Status DbfFile::ReadRawRecords(uint32_t first, uint32_t n, std::string* out) {
  VM_RETURN_IF_ERROR(CheckOpen());
  // Written without first + n, which could wrap. n > count_ is ruled out before count_ - n is
  // formed. With 10 records, first 8 and n 3 gives 7 > 7 and passes; n 4 gives 7 > 6 and fails.
  if (first < 1 || n > count_ || first - 1 > count_ - n) {
    return Status::InvalidArgument("record " + std::to_string(first) + " is not in " + path_);
  }
  out->resize(size_t{n} * rlen_);
  return ReadExactly(*file_, hlen_ + uint64_t{first - 1} * rlen_, out->size(), out->data(), path_,
                     "a record");
}

Status DbfFile::ReadRecords(uint32_t first, uint32_t n, std::string* out) {
  VM_RETURN_IF_ERROR(ReadRawRecords(first, n, out));
  ToCp437(cp_, out);
  return Status::OK();
}

Status DbfFile::ReadRecord(uint32_t recno, std::string* rec) { return ReadRecords(recno, 1, rec); }

// Reads a record the header does not count, numbered from 1 after the counted ones: with count_
// 10, n = 1 is the eleventh in the file. It lets a caller look before choosing in
// SettleRecordCount.
Status DbfFile::ReadRecordPastCount(uint32_t n, std::string* rec) {
  VM_RETURN_IF_ERROR(CheckOpen());
  if (n < 1 || n > beyond_count_) {
    return Status::InvalidArgument("no record " + std::to_string(n) + " past the count of " +
                                   path_);
  }
  rec->resize(rlen_);
  VM_RETURN_IF_ERROR(ReadExactly(*file_, hlen_ + (uint64_t{count_} + n - 1) * rlen_, rlen_,
                                 rec->data(), path_, "a record"));
  ToCp437(cp_, rec);
  return Status::OK();
}

// Merely a hint, so a bad number or a closed table is ignored where a read would report it.
void DbfFile::PrefetchRecord(uint32_t recno) {
  if (closed_ || file_ == nullptr || recno < 1 || recno > count_) return;
  file_->Prefetch(hlen_ + uint64_t{recno - 1} * rlen_, rlen_);
}

// Sets the date of last update on the first change and does nothing once modified_ is set. It also
// refuses a read-only table, so writers call it before their own write.
Status DbfFile::Touch() {
  if (!writable_) return Status::IOError("table " + path_ + " is open read-only").WithPath(path_);
  if (modified_) return Status::OK();
  Date today = env_->Today();
  char d[3];
  StoreDate(d, today);
  if (std::memcmp(d, &header_[1], 3) != 0) {
    VM_RETURN_IF_ERROR(file_->WriteAt(1, d, 3));
    // header_ follows the file after each header write, because VerifyUnchanged may compare the
    // two.
    std::memcpy(&header_[1], d, 3);
  }
  modified_ = true;
  return Status::OK();
}

// Turns a record in code page 437 into the table's own bytes. A recno of 0 means a new record,
// which has no earlier bytes to preserve.
Status DbfFile::EncodeForFile(const std::string& rec, std::string* bytes, uint32_t recno) {
  if (rec.size() != static_cast<size_t>(rlen_)) {
    return Status::InvalidArgument("record of " + std::to_string(rec.size()) + " bytes for " +
                                   path_ + ", which has " + std::to_string(rlen_));
  }
  *bytes = rec;
  if (cp_ == CodePage::kCp437) return Status::OK();
  // Every field on its own: one whose text reads as the file's bytes do keeps
  // those bytes, so that what code page 437 shows as '?' survives.
  std::string old_raw, old_view;
  if (recno != 0) {
    VM_RETURN_IF_ERROR(ReadRawRecords(recno, 1, &old_raw));
    old_view = old_raw;
    ToCp437(cp_, &old_view);
  }
  for (size_t i = 0; i <= fields_.size(); ++i) {
    // Field 0 here is the deletion flag.
    const size_t at = i == 0 ? 0 : offsets_[i - 1];
    const size_t width = i == 0 ? 1 : fields_[i - 1].width;
    // The field reads the same as before, so its original bytes are kept. Encoding it again would
    // turn a character shown as '?' into a real question mark.
    if (recno != 0 && rec.compare(at, width, old_view, at, width) == 0) {
      bytes->replace(at, width, old_raw, at, width);
      continue;
    }
    std::string part = rec.substr(at, width);
    // Callers that write one record encode before Touch, so a character the page lacks leaves the
    // file as it was.
    if (!FromCp437(cp_, &part)) {
      return Status::InvalidArgument(
          "text for " + (i == 0 ? std::string("the deletion flag") : fields_[i - 1].name) +
          " holds a character that code page " + CodePageName(cp_) + " of " + path_ + " lacks");
    }
    bytes->replace(at, width, part);
  }
  return Status::OK();
}

// Runs `op` only after checking that nobody else changed the file and that the count is settled.
// The stamp is noted even when `op` fails, since part of it may have reached the file and would
// otherwise be taken for another program's change.
template <class Op>
auto DbfFile::Writing(Op op, bool settling) -> decltype(op()) {
  VM_RETURN_IF_ERROR(VerifyUnchanged());
  if (!settling) VM_RETURN_IF_ERROR(CountSettled());
  auto result = op();
  written_since_mark_ = true;
  NoteOwnWrite();
  return result;
}

Result<FileStamp> DbfFile::CurrentStamp() {
  auto st = file_->Stamp();
  // Some files cannot give a stamp through their open handle; only then is the path asked. Other
  // errors are passed on.
  if (!st.ok() && st.status().code() == Status::Code::kUnsupported) return env_->Stamp(path_);
  return st;
}

// Without a stamp known_valid_ becomes false, and VerifyUnchanged falls back to comparing the
// header.
void DbfFile::NoteOwnWrite() {
  auto st = file_ != nullptr ? CurrentStamp() : Result<FileStamp>(Status::IOError("closed"));
  known_valid_ = st.ok();
  if (st.ok()) known_ = *st;
}

// Refuses to write over another program's changes. It returns kChanged when the stamp differs from
// the one noted after this object's last write, and an error when the stamp cannot be read now
// though it could before.
Status DbfFile::VerifyUnchanged() {
  VM_RETURN_IF_ERROR(CheckOpen());
  bool same = true;
  if (known_valid_) {
    auto st = CurrentStamp();
    if (!st.ok()) return st.status();
    // A new file put in the table's place (written beside it and renamed over
    // its name) leaves the open one unchanged but without its name.
    same = SameStamp(*st, known_);
  }
  if (!known_valid_) {
    // Without a stamp to go by, the header (record count, lengths, date) tells.
    char h[32];
    size_t got = 0;
    VM_RETURN_IF_ERROR(file_->ReadAt(0, sizeof h, h, &got));
    same = got == sizeof h && std::memcmp(h, header_.data(), sizeof h) == 0;
  }
  // The memo file is checked by the memo file itself before each memo it writes.
  if (!same) {
    return Status::Changed("table " + path_ +
                           " was changed by another program since this one last wrote it; "
                           "nothing was written")
        .WithPath(path_);
  }
  return Status::OK();
}

Status DbfFile::WriteRecord(uint32_t recno, const std::string& rec) {
  VM_RETURN_IF_ERROR(CheckOpen());
  if (recno < 1 || recno > count_) {
    return Status::InvalidArgument("record " + std::to_string(recno) + " is not in " + path_);
  }
  return Writing([&]() -> Status {
    // The record number is passed so that fields left alone keep their exact bytes.
    VM_RETURN_IF_ERROR(EncodeForFile(rec, &write_buffer_, recno));
    VM_RETURN_IF_ERROR(Touch());
    return file_->WriteAt(hlen_ + uint64_t{recno - 1} * rlen_, write_buffer_.data(),
                          write_buffer_.size());
  });
}

// Writes version, date and count as one block of 8 bytes. header_ takes them only after the write
// succeeded, so it does not run ahead of the file.
Status DbfFile::WriteHeaderCountAndDate() {
  char h[8];
  std::memcpy(h, header_.data(), 8);
  StoreDate(h + 1, env_->Today());
  StoreLE32(h + 4, count_);
  VM_RETURN_IF_ERROR(file_->WriteAt(0, h, 8));
  std::memcpy(header_.data(), h, 8);
  return Status::OK();
}

// Lets a caller learn beforehand whether an append would be refused. The highest 32-bit value is
// the limit, as one more would wrap the count to 0.
Status DbfFile::CheckAppend() const {
  VM_RETURN_IF_ERROR(CheckOpen());
  if (!writable_) return Status::IOError("table " + path_ + " is open read-only").WithPath(path_);
  if (count_ == 0xFFFFFFFFu) return Status::IOError("table " + path_ + " is full").WithPath(path_);
  return CountSettled();
}

Result<uint32_t> DbfFile::AppendRecord(const std::string& rec) {
  VM_RETURN_IF_ERROR(CheckOpen());
  if (count_ == 0xFFFFFFFFu) return Status::IOError("table " + path_ + " is full");
  return Writing([&]() { return AppendNow(rec); });
}

// Writes one record at the end and returns its number. Must run inside Writing, which makes the
// checks that this method leaves out.
Result<uint32_t> DbfFile::AppendNow(const std::string& rec) {
  std::string& bytes = write_buffer_;
  VM_RETURN_IF_ERROR(EncodeForFile(rec, &bytes));
  VM_RETURN_IF_ERROR(Touch());
  // Record over the old end mark, then the new end mark, then the header.
  uint64_t at = hlen_ + uint64_t{count_} * rlen_;
  // The new end mark travels in the same write. With a header of 129, records of 20 and count_ 2,
  // 21 bytes go to offset 169 and the file ends at 190.
  bytes += '\x1A';
  Status written = file_->WriteAt(at, bytes.data(), bytes.size());
  if (!written.ok()) {
    // A failed write may have left part of a record, so the next append has to look at the file
    // size again.
    end_known_ = false;
    return written;
  }
  uint64_t end = at + bytes.size();
  if (!end_known_) {
    // Leftovers of a stopped append lie past the new end mark. Once this
    // object has written the end of a table no other program writes, the
    // file is known to end there.
    auto size = file_->Size();
    if (!size.ok()) return size.status();
    if (*size > end) VM_RETURN_IF_ERROR(file_->Truncate(end));
    // In a table that others may also write, the end has to be checked at every append.
    end_known_ = exclusive_;
  }
  ++count_;
  beyond_count_ = 0;
  claimed_count_ = 0;
  VM_RETURN_IF_ERROR(WriteHeaderCountAndDate());
  return count_;
}

// Collects records for a large load without counting them. They become part of the table in
// CountBulk, so a load stopped earlier leaves the header's count as it was.
Status DbfFile::BulkAppend(std::string_view rec) {
  VM_RETURN_IF_ERROR(CheckAppend());
  if (uint64_t{count_} + bulk_count_ >= 0xFFFFFFFFu) {
    return Status::IOError("table " + path_ + " is full").WithPath(path_);
  }
  // FlushBulk has put the end mark after the last record; another one would land behind that mark.
  if (bulk_flushed_) {
    return Status::InvalidArgument("append after the bulk records of " + path_ + " were flushed");
  }
  // True only for the first record of a load. The checks and the start offset are done once; the
  // offset comes from count_, which must not change until CountBulk.
  if (bulk_count_ == 0 && bulk_buffer_.empty()) {
    VM_RETURN_IF_ERROR(VerifyUnchanged());
    VM_RETURN_IF_ERROR(Touch());
    bulk_offset_ = hlen_ + uint64_t{count_} * rlen_;
  }
  std::string bytes;
  VM_RETURN_IF_ERROR(EncodeForFile(std::string(rec), &bytes));
  bulk_buffer_ += bytes;
  ++bulk_count_;
  constexpr size_t kBulkBufferBytes = 4 << 20;
  // Writes about every 4 MiB, so records of 100 bytes go out after each 41,944.
  if (bulk_buffer_.size() >= kBulkBufferBytes) {
    VM_RETURN_IF_ERROR(file_->WriteAt(bulk_offset_, bulk_buffer_.data(), bulk_buffer_.size()));
    bulk_offset_ += bulk_buffer_.size();
    bulk_buffer_.clear();
  }
  return Status::OK();
}

// The whole end of a bulk load in one call. FlushBulk and CountBulk can also be called apart, with
// other work in between.
Status DbfFile::FinishBulk() {
  if (bulk_count_ == 0) return Status::OK();
  VM_RETURN_IF_ERROR(FlushBulk());
  VM_RETURN_IF_ERROR(CountBulk());
  VM_RETURN_IF_ERROR(file_->Sync());
  NoteOwnWrite();
  return Status::OK();
}

// Puts the records on disk without counting them. A repeated call does nothing, which lets
// CountBulk call it whether or not the caller did.
Status DbfFile::FlushBulk() {
  if (bulk_count_ == 0 || bulk_flushed_) return Status::OK();
  VM_RETURN_IF_ERROR(CheckOpen());
  bulk_buffer_ += '\x1A';
  VM_RETURN_IF_ERROR(file_->WriteAt(bulk_offset_, bulk_buffer_.data(), bulk_buffer_.size()));
  bulk_offset_ += bulk_buffer_.size();
  bulk_buffer_.clear();
  // Nothing after the end mark (leftovers of an earlier stopped append).
  VM_RETURN_IF_ERROR(file_->Truncate(bulk_offset_));
  // Memo blocks are synced before the records that point to them.
  if (memo_ != nullptr) VM_RETURN_IF_ERROR(memo_->Sync());
  VM_RETURN_IF_ERROR(file_->Sync());
  bulk_flushed_ = true;
  // Without this, Writing in CountBulk would take the bulk records for another program's change
  // and refuse.
  NoteOwnWrite();
  return Status::OK();
}

Status DbfFile::CountBulk() {
  if (bulk_count_ == 0) return Status::OK();
  VM_RETURN_IF_ERROR(FlushBulk());
  // Only now, with every record on disk, the header counts them.
  return Writing([&]() -> Status {
    // If the header cannot be written, the old count returns while bulk_count_ and bulk_flushed_
    // stay set, so a further call tries the header again without writing the records twice.
    const uint32_t before = count_;
    count_ += bulk_count_;
    Status s = WriteHeaderCountAndDate();
    if (!s.ok()) {
      count_ = before;
      return s;
    }
    bulk_count_ = 0;
    bulk_flushed_ = false;
    beyond_count_ = claimed_count_ = 0;
    end_known_ = exclusive_;
    return Status::OK();
  });
}

// Stores the text and returns its block number. No record changes: the caller has to put the
// number into a memo field.
Result<uint32_t> DbfFile::AppendMemo(const std::string& text) {
  VM_RETURN_IF_ERROR(CheckOpen());
  if (memo_ == nullptr) return Status::NotFound("table " + path_ + " has no memo file");
  VM_RETURN_IF_ERROR(CountSettled());
  return memo_->Append(text);
}

// --- fields

Result<Value> DbfFile::GetField(std::string_view rec, int field) {
  Value v;
  VM_RETURN_IF_ERROR(ReadField(rec, field, &v));
  return v;
}

// `rec` must be one whole record in code page 437, as ReadRecord gives it. For a memo field the
// pointer is decoded and the text fetched from the memo file.
Status DbfFile::ReadField(std::string_view rec, int field, Value* out) {
  if (field < 0 || field >= static_cast<int>(fields_.size()) ||
      rec.size() != static_cast<size_t>(rlen_)) {
    return Status::InvalidArgument("no field " + std::to_string(field) + " in " + path_);
  }
  const FieldDef& f = fields_[field];
  std::string_view bytes = rec.substr(offsets_[field], f.width);
  Status s = DecodeField(f, bytes, out);
  if (!s.ok()) return Status::Corruption(s.message() + " of " + path_).WithPath(path_);
  if (f.type == FieldType::kMemo) {
    uint32_t block = 0;
    if (!DecodeMemoPointer(bytes, &block)) {
      return Status::Corruption("bad memo block number \"" + std::string(bytes) + "\" in field " +
                                f.name + " of " + path_)
          .WithPath(path_);
    }
    // Block 0 means that the record has no memo, and `out` keeps what DecodeField gave.
    if (block != 0) {
      if (memo_ == nullptr) return Status::NotFound("table " + path_ + " has no memo file");
      auto text = memo_->Read(block);
      if (!text.ok()) return text.status();
      *out = Value(std::move(*text));
    }
  }
  return Status::OK();
}

// Changes a record in memory; of the files only the memo file may be written. The values go into a
// copy, so on any error `rec` is as it was, and WriteRecord or AppendRecord has to follow.
Status DbfFile::SetFields(std::string* rec, const std::vector<std::pair<int, Value>>& values) {
  VM_RETURN_IF_ERROR(CheckOpen());
  if (rec->size() != static_cast<size_t>(rlen_)) {
    return Status::InvalidArgument("record of the wrong length for " + path_);
  }
  std::string out = *rec;
  std::vector<std::pair<int, const std::string*>> memos;
  for (const auto& [i, v] : values) {
    if (i < 0 || i >= static_cast<int>(fields_.size())) {
      return Status::InvalidArgument("no field " + std::to_string(i) + " in " + path_);
    }
    const FieldDef& f = fields_[i];
    if (f.type == FieldType::kMemo) {
      if (!v.is_text()) {
        return Status::TypeMismatch("type mismatch: field " + f.name + " is a memo");
      }
      // 0x1A marks the end of a memo's text in the memo file, so text holding it would read back
      // cut short.
      if (v.text().find('\x1A') != std::string::npos) {
        return Status::InvalidArgument("memo text for " + f.name + " may not hold 0x1A");
      }
      if (memo_ == nullptr) return Status::NotFound("table " + path_ + " has no memo file");
      memos.emplace_back(i, &v.text());
      continue;
    }
    char buf[256];
    VM_RETURN_IF_ERROR(EncodeField(f, v, buf));
    // Only a test on a copy: `out` stays in code page 437, and EncodeForFile does the real
    // translation when the record is written.
    std::string check(buf, f.width);
    if (cp_ != CodePage::kCp437 && !FromCp437(cp_, &check)) {
      return Status::InvalidArgument("text for " + f.name + " holds a character that code page " +
                                     CodePageName(cp_) + " lacks");
    }
    std::memcpy(&out[offsets_[i]], buf, f.width);
  }
  // Memos last: their blocks are written before the record points to them,
  // and only once every other value is known to fit.
  if (!memos.empty()) {
    // Memo blocks go straight to their file without passing through Writing, so its two checks are
    // made here.
    VM_RETURN_IF_ERROR(VerifyUnchanged());
    VM_RETURN_IF_ERROR(CountSettled());
  }
  for (const auto& [i, text] : memos) {
    auto current = GetField(*rec, i);
    // Saving a record with an untouched memo thus does not make the memo file grow. A memo that
    // cannot be read is replaced by a new block.
    if (current.ok() && current->text() == *text) continue;  // unchanged: keep its block
    auto block = memo_->Append(*text);
    if (!block.ok()) return block.status();
    EncodeMemoPointer(*block, &out[offsets_[i]]);
  }
  *rec = std::move(out);
  return Status::OK();
}

// --- pack

Status DbfFile::Pack() {
  // Copies the unmarked records to .DBF.PAK and renames that over the table. Until the rename the
  // old table is whole; afterwards records have new numbers, so any index over them must be
  // rebuilt.
  VM_RETURN_IF_ERROR(CheckOpen());
  if (!writable_) return Status::IOError("table " + path_ + " is open read-only").WithPath(path_);
  VM_RETURN_IF_ERROR(VerifyUnchanged());
  VM_RETURN_IF_ERROR(CountSettled());
  std::string dbf_pak = JoinPath(dir_, name_ + ".DBF.PAK");
  std::unique_ptr<File> out;
  uint32_t kept = 0;
  Status s = [&]() -> Status {
    // Made with the table's permission bits: it becomes the table.
    auto f = env_->Create(dbf_pak, OpenMode::kReplace, TablePermissions(*env_, path_));
    if (!f.ok()) return f.status();
    out = std::move(*f);
    // Locked before it takes the table's name, so no other program can get in between.
    if (exclusive_) VM_RETURN_IF_ERROR(out->LockExclusive());
    // The whole header is copied, with field descriptors and padding; only the date and the count
    // differ.
    std::string header = header_;
    StoreDate(&header[1], env_->Today());
    uint64_t at = hlen_;
    std::string chunk, packed;
    for (uint32_t first = 1; first <= count_; first += kPackChunkRecords) {
      uint32_t n = std::min(kPackChunkRecords, count_ - first + 1);
      VM_RETURN_IF_ERROR(ReadRawRecords(first, n, &chunk));
      packed.clear();
      for (uint32_t k = 0; k < n; ++k) {
        std::string_view rec(chunk.data() + size_t{k} * rlen_, rlen_);
        if (IsDeleted(rec)) continue;
        packed.append(rec);  // memo block numbers as they are
        ++kept;
      }
      VM_RETURN_IF_ERROR(out->WriteAt(at, packed.data(), packed.size()));
      at += packed.size();
    }
    VM_RETURN_IF_ERROR(out->WriteAt(at, "\x1A", 1));
    // The number kept is known only after the loop, so the header is written last, into the gap
    // left at the start of the file.
    StoreLE32(&header[4], kept);
    VM_RETURN_IF_ERROR(out->WriteAt(0, header.data(), header.size()));
    VM_RETURN_IF_ERROR(out->Sync());
    // The memo file stays: every memo a kept record points to is where it was.
    if (memo_ != nullptr) VM_RETURN_IF_ERROR(memo_->Sync());
    // The pack takes effect here.
    return env_->Rename(dbf_pak, path_);
  }();
  if (!s.ok()) {
    // The file is closed before it is removed, as some platforms do not delete an open one.
    out.reset();
    // Best effort: a leftover is removed by the next Open, and the pack's own
    // error is the one to report.
    (void)env_->Remove(dbf_pak);
    return s;
  }
  // From here the packed record file is the table; a failure leaves this
  // object unusable.
  file_ = std::move(out);
  auto fail = [&](Status st) {
    file_.reset();
    memo_.reset();
    closed_ = true;
    return st;
  };
  Status r = env_->SyncDir(dir_);
  if (!r.ok()) return fail(r);
  modified_ = true;
  // The next append has to check the size of this new file first.
  end_known_ = false;
  // LoadHeader adds the warnings that still hold; the old ones described the replaced file.
  warnings_.clear();
  r = LoadHeader();
  if (!r.ok()) return fail(r);
  NoteOwnWrite();
  return Status::OK();
}

// Stops at the first marked record. It reads raw bytes, since the flag needs no translation.
Result<bool> DbfFile::AnyDeleted() {
  VM_RETURN_IF_ERROR(CheckOpen());
  std::string chunk;
  for (uint32_t first = 1; first <= count_; first += kPackChunkRecords) {
    const uint32_t n = std::min(kPackChunkRecords, count_ - first + 1);
    VM_RETURN_IF_ERROR(ReadRawRecords(first, n, &chunk));
    for (uint32_t k = 0; k < n; ++k) {
      if (chunk[size_t{k} * rlen_] == '*') return true;
    }
  }
  return false;
}

// Goes through Writing, so a changed file or an unsettled count is refused here as for any other
// write.
Status DbfFile::TouchDate() {
  VM_RETURN_IF_ERROR(CheckOpen());
  return Writing([&] { return Touch(); });
}

// Adds what it finds to `problems`, each with a rule number, and still returns OK. An error means
// that the file could not be examined.
Status DbfFile::CheckHeader(std::vector<HeaderProblem>* problems) {
  VM_RETURN_IF_ERROR(CheckOpen());
  auto note = [&](int rule, std::string what) { problems->push_back({rule, std::move(what)}); };
  bool memo = std::any_of(fields_.begin(), fields_.end(),
                          [](const FieldDef& f) { return f.type == FieldType::kMemo; });
  uint8_t version = static_cast<uint8_t>(header_[0]);
  if ((version == 0x83) != memo) {
    note(1, "version byte " + Hex(version) +
                (memo ? " on a table with a memo field (0x83 is due)"
                      : " on a table without a memo field (0x03 is due)"));
  }
  if (claimed_count_ != 0) {
    note(2, "header counts " + std::to_string(claimed_count_) + " records, the file holds " +
                std::to_string(count_));
  }
  if (beyond_count_ != 0) {
    note(2, std::to_string(beyond_count_) + " whole records after the counted ones");
  }
  auto size = file_->Size();
  if (!size.ok()) return size.status();
  // Skipped when the header claims more records than are there, as rule 2 has reported that
  // shortfall already.
  if (claimed_count_ == 0) {
    const uint64_t end = hlen_ + (uint64_t{count_} + beyond_count_) * rlen_;
    if (*size > end) {
      char c = 0;
      size_t got = 0;
      VM_RETURN_IF_ERROR(file_->ReadAt(end, 1, &c, &got));
      // With the records ending at 190, a size of 191 and a last byte 0x1A is right; a size of 192
      // is reported whatever the bytes are.
      if (c != 0x1A || *size > end + 1) {
        note(3, std::to_string(*size - end) +
                    " bytes after the last whole record are not one 0x1A (a partial record)");
      }
    }
  }
  if (memo_ != nullptr) {
    const uint32_t next = memo_->header_next_free(), blocks = memo_->blocks_in_file();
    // The next free block may be at most the number of blocks: with 5 in the file, 5 passes and 6
    // is reported. The maximum with 1 lets a memo file that holds no full block name block 1.
    if (next == 0 || next > std::max<uint32_t>(blocks, 1)) {
      note(7, "memo file " + memo_path_ + " gives block " + std::to_string(next) +
                  " as its next free one, the file holds " + std::to_string(blocks));
    }
  }
  return Status::OK();
}

// Reads every counted record and decodes every field, following memo pointers, so its cost grows
// with the whole table. `problems` may be null; the returned kCorruption carries the first finding
// either way.
Status DbfFile::Check(std::vector<std::string>* problems) {
  VM_RETURN_IF_ERROR(CheckOpen());
  std::vector<std::string> found;
  auto note = [&](std::string what) {
    // At most 100 findings are kept, so a badly damaged table cannot fill the memory with
    // messages.
    if (found.size() < 100) found.push_back(std::move(what));
  };
  std::vector<HeaderProblem> header_problems;
  VM_RETURN_IF_ERROR(CheckHeader(&header_problems));
  for (const HeaderProblem& h : header_problems) note(std::to_string(h.rule) + ": " + h.text);
  std::string chunk;
  for (uint32_t first = 1; first <= count_; first += kPackChunkRecords) {
    uint32_t n = std::min(kPackChunkRecords, count_ - first + 1);
    VM_RETURN_IF_ERROR(ReadRecords(first, n, &chunk));
    for (uint32_t k = 0; k < n; ++k) {
      std::string_view rec(chunk.data() + size_t{k} * rlen_, rlen_);
      std::string where = "record " + std::to_string(first + k);
      if (rec[0] != ' ' && rec[0] != '*') note("4: " + where + " has deletion flag " + Hex(rec[0]));
      for (size_t i = 0; i < fields_.size(); ++i) {
        auto v = GetField(rec, static_cast<int>(i));
        if (!v.ok())
          note((fields_[i].type == FieldType::kMemo ? "6: " : "5: ") + where + ": " +
               v.status().message());
      }
    }
  }
  if (problems != nullptr) *problems = found;
  if (found.empty()) return Status::OK();
  return Status::Corruption("table " + path_ + ": " + found.front()).WithPath(path_);
}

// Syncs the memo file before the record file, so that records on disk do not point to blocks that
// are not. An unchanged or read-only table costs nothing.
Status DbfFile::Flush() {
  if (closed_ || file_ == nullptr || !writable_ || !modified_) return Status::OK();
  if (memo_ != nullptr) VM_RETURN_IF_ERROR(memo_->Sync());
  return file_->Sync();
}

// Asks by path, not through the open handle as CurrentStamp first does.
Result<FileStamp> DbfFile::Stamp() { return env_->Stamp(path_); }

// Brings the object back to the file after held writes were dropped: count, fields and header are
// read again, and the state saved at the mark returns.
Status DbfFile::Undo() {
  VM_RETURN_IF_ERROR(CheckOpen());
  const size_t known = warnings_.size();
  Status s = LoadHeader();
  // LoadHeader adds its warnings again on each call; those past the earlier number are dropped so
  // that they do not pile up.
  warnings_.resize(std::min(known, warnings_.size()));
  end_known_ = false;
  modified_ = marked_modified_;
  // The stamp this object knew at the mark comes back: the undone writes never
  // reached the file, and a change another program made meanwhile must still
  // be noticed.
  known_ = marked_known_;
  known_valid_ = marked_known_valid_;
  // The memo file has its own state to read again, which makes sense only if the table's header
  // could be read.
  if (s.ok() && memo_ != nullptr) s = memo_->Reload();
  return s;
}

}  // namespace vm::engine

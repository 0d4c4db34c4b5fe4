/*
 * Shows how a table's header record count differs from its file, and settles it when the caller
 * chose to. RepairTable first opens the table read-only and stops if the count is already settled;
 * otherwise Describe prints the mismatch and what each choice would do. With kShow it ends there.
 * With kTake or kCut, Settle opens the table again through a Database, changes the count between
 * BeginChanges and CommitChanges, closes the table and rebuilds its indexes.
 */
#include "tools/veldmark-db/repair.h"

#include <algorithm>

#include "engine/database.h"
#include "engine/dbf_file.h"
#include "tools/veldmark-db/dataset.h"
#include "tools/veldmark-db/dump.h"

namespace vm::tool {
namespace {

using engine::DbfFile;
using engine::Result;
using engine::Status;

// Records past the count shown before the user chooses; the rest are counted.
constexpr uint32_t kShownRecords = 20;
// Bytes of a partial record shown, in hex.
constexpr uint64_t kShownBytes = 32;

// Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole path comes back.
std::string FileName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Up to kShownBytes bytes of the file from `at`, as hex pairs.
Result<std::string> HexBytes(engine::Env& env, const std::string& path, uint64_t at, uint64_t n) {
  auto f = env.Open(path, engine::OpenMode::kReadOnly);
  if (!f.ok()) return f.status();
  std::string bytes(std::min(n, kShownBytes), '\0');
  size_t got = 0;
  VM_RETURN_IF_ERROR((*f)->ReadAt(at, bytes.size(), bytes.data(), &got));
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < got; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (i > 0) out += ' ';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  // n is the full length asked for, not the capped one: 40 bytes print as 32 pairs and the dots.
  if (n > got) out += " ...";
  return out;
}

// What disagrees, the records past the count, and what each choice would do.
Status Describe(engine::Env& env, DbfFile& t, std::ostream& out, std::ostream& warn) {
  const std::string file = FileName(t.path());
  const uint64_t count = t.record_count(), beyond = t.records_beyond_count();
  const uint64_t stray = t.stray_bytes();
  const std::string partial =
      stray > 0 ? " and " + std::to_string(stray) + " bytes of a partial record after them" : "";
  // A nonzero claim is a header count the file can't meet; record_count() then gives the whole
  // records held. Both choices lead to that number, so one line describes them.
  if (t.header_count_claimed() != 0) {
    out << file << ": the header counts " << t.header_count_claimed() << " records, the file holds "
        << count << " whole records" << partial << ".\n"
        << "  --take or --cut: the count becomes " << count
        << (stray > 0 ? " and the partial record is cut off" : "") << "\n";
    return Status::OK();
  }
  if (beyond > 0) {
    out << file << ": the header counts " << count << " records, the file holds " << count + beyond
        << " whole records" << partial << ": " << beyond << " past the count.\n"
        << "The records past the count:\n";
    Status shown = DumpRecordsPastCount(t, kShownRecords, out, warn);
    // A failed listing is only a warning, so the user still gets to see the choices below.
    if (!shown.ok()) warn << "warning: " << shown.message() << "\n";
    if (beyond > kShownRecords) out << "... and " << beyond - kShownRecords << " more\n";
    out << "  --take: the count becomes " << count + beyond
        << ", the records past it are part of the table"
        << (stray > 0 ? " (the partial record is cut off)" : "") << "\n"
        << "  --cut:  the count stays " << count << ", the records past it are cut off\n";
    return Status::OK();
  }
  // Reached only when no whole records lie past the count, so the stray bytes start right after
  // the last counted record: a 100-byte header and 10 records of 50 bytes put them at offset 600.
  auto hex = HexBytes(env, t.path(), t.header_length() + count * t.record_length(), stray);
  if (!hex.ok()) return hex.status();
  out << file << ": after its " << count << " records the file holds " << stray
      << " bytes that are no whole record: " << *hex << "\n"
      << "  --take or --cut: they are cut off\n";
  return Status::OK();
}

Status Settle(engine::Env& env, const std::string& dir, const data::TableDef& def, bool take,
              std::ostream& out) {
  engine::Database db(env, dir);
  VM_RETURN_IF_ERROR(db.Use(def.name));
  DbfFile& t = *db.current().table();
  const std::string file = FileName(t.path());
  // Read before settling, because the closing message is worked out from the old figures.
  const uint32_t before = t.record_count(), beyond = t.records_beyond_count();
  VM_RETURN_IF_ERROR(db.BeginChanges());
  Status s = t.SettleRecordCount(take);
  // A failed settle goes to EndChanges instead of a commit, and s keeps the settle's error for the
  // return below.
  if (s.ok()) {
    s = db.CommitChanges();
  } else {
    db.EndChanges();
  }
  if (s.ok()) s = db.CloseTable();
  if (!s.ok()) return s;
  // With 100 counted and 3 past them, take gives 103 and cut gives 100. If the header claimed too
  // many, beyond is 0 and both give the records held.
  const uint32_t after = take ? before + beyond : before;
  out << file << ": the record count is now " << after;
  if (beyond > 0) out << " (" << beyond << " records " << (take ? "taken in" : "cut off") << ")";
  out << "\n";
  Status built = BuildTableIndexes(env, dir, def);
  if (!built.ok()) {
    // The count is already committed here, so the message says that this part stands. The caller
    // gets the error in place of an outcome.
    return Status::IOError(
        "the count is settled, but its index files were not rebuilt (the "
        "program rebuilds them at its next open of " +
        def.name + "): " + built.message());
  }
  out << "Rebuilt the index files of " << def.name << "\n";
  return Status::OK();
}

}  // namespace

Result<RepairOutcome> RepairTable(engine::Env& env, const std::string& dir,
                                  const std::string& shown_dir, const data::TableDef& def,
                                  RepairChoice choice, std::ostream& out, std::ostream& warn) {
  RepairOutcome outcome;
  {
    // The block ends the read-only table's lifetime before Settle opens the same table for
    // changes.
    engine::DbfOpenOptions read_only;
    read_only.writable = false;
    read_only.exclusive = false;
    auto opened = DbfFile::Open(env, dir, def.name, read_only);
    if (!opened.ok()) return opened.status();
    DbfFile& t = **opened;
    outcome.needed = !t.CountSettled().ok();
    if (!outcome.needed) {
      out << FileName(t.path()) << ": the header counts " << t.record_count()
          << " records, as the file holds; nothing to settle\n";
      return outcome;
    }
    VM_RETURN_IF_ERROR(Describe(env, t, out, warn));
  }
  if (choice == RepairChoice::kShow) {
    out << "Nothing was changed. Choose with 'veldmark-db repair " << shown_dir << " " << def.name
        << " --take' or '... --cut'.\n";
    return outcome;
  }
  VM_RETURN_IF_ERROR(Settle(env, dir, def, choice == RepairChoice::kTake, out));
  // Set only after Settle succeeds, index rebuild included; a failure has already returned above.
  outcome.changed = true;
  return outcome;
}

}  // namespace vm::tool

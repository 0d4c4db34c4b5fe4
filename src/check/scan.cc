// The table scan: the journal and pack leftovers of the folder, then one read
// of each table (its layout and header, its memos and values), which hands
// every row to the rules across tables and sorts the keys of its index
// definitions for the index checks.
#include <algorithm>

#include "check/cross.h"
#include "engine/codepage.h"
#include "engine/journal.h"
#include "engine/memo_file.h"

namespace vm::check {
namespace {

using engine::Cp437ToUtf8;
using engine::DbfFile;
using engine::Expression;
using engine::FieldDef;
using engine::FieldType;
using engine::Status;

// Records read at a time.
constexpr size_t kChunkBytes = 1 << 20;

std::string Describe(const FieldDef& f) {
  std::string s(1, static_cast<char>(f.type));
  s += "(" + std::to_string(f.width);
  if (f.type == FieldType::kNumeric) s += "," + std::to_string(f.decimals);
  return s + ")";
}

// H9: the leftovers of a pack. A packed record file's memo file waiting
// under NAME.DBT.PAK means other programs read memos on the wrong records
// until the program's next open puts it in place.
void CheckPackLeftovers(Context& ctx, const data::TableDef& def) {
  auto present = [&](const char* suffix) {
    return engine::FindFileNoCase(ctx.env, ctx.dir, def.name + suffix).ok();
  };
  const bool dbf_pak = present(".DBF.PAK");
  const bool dbt_pak = present(".DBT.PAK");
  const bool dbt_tmp = present(".DBT.TMP");
  if (dbt_pak && !dbf_pak) {
    ctx.Add(BreachKind::kUnfinishedPack,
            def.name + ": a pack did not finish: " + def.name +
                ".DBT.PAK is the memo file of the packed table, and until the program's next "
                "open of " +
                def.name + " puts it in place, memos read on the wrong records");
  } else if (dbf_pak || dbt_pak || dbt_tmp) {
    ctx.Note(BreachKind::kUnfinishedPack, def.name + ": a pack stopped before it took effect; " +
                                              "the program's next open of " + def.name +
                                              " removes what it left");
  }
}

// One read of one table.
class TableScan {
 public:
  TableScan(Context& ctx, LoadedTable& t, CrossRules& rows)
      : ctx_(ctx), t_(t), def_(*t.def), rows_(rows) {}

  void Run(bool last) {
    CheckPackLeftovers(ctx_, def_);
    if (!Open()) return;
    const bool layout_ok = CheckLayout();
    CheckHeader();
    if (!layout_ok) return;
    t_.usable = true;
    rows_.Begin(t_, t_.file->record_count());
    PrepareKeys();
    if (!ReadRecords()) return;
    for (size_t i = 0; i < t_.sorted.size(); ++i) {
      if (t_.sorted[i] && t_.sort_errors[i].ok()) t_.sort_errors[i] = t_.sorted[i]->Finish();
    }
    if (!last) rows_.Park();
    t_.fully_read = true;
  }

 private:
  // H1: the table opens.
  bool Open() {
    engine::DbfOpenOptions options;
    options.writable = false;
    options.exclusive = false;
    auto opened = DbfFile::Open(ctx_.env, ctx_.dir, def_.name, options);
    if (!opened.ok()) {
      ctx_.Add(BreachKind::kTable, def_.name + ": " + Cp437ToUtf8(opened.status().ToString()));
      return false;
    }
    t_.file = std::move(*opened);
    ++ctx_.report.tables_read;
    return true;
  }

  // H1: every field of the definition, with its type, width and decimals.
  bool CheckLayout() {
    const DbfFile& f = *t_.file;
    bool layout_ok = true;
    for (const FieldDef& want : def_.fields) {
      int i = f.FieldIndex(want.name);
      if (i < 0) {
        ctx_.Add(BreachKind::kTable, def_.name + ": field " + want.name + " is missing");
        layout_ok = false;
        continue;
      }
      const FieldDef& have = f.fields()[i];
      if (have.type != want.type || have.width != want.width || have.decimals != want.decimals) {
        ctx_.Add(BreachKind::kTable, def_.name + ": field " + want.name + " is " + Describe(have) +
                                         ", defined as " + Describe(want));
        layout_ok = false;
      }
      t_.offset.push_back(f.field_offset(i));
    }
    return layout_ok;
  }

  // H2, H3, H6 to H8: the record file's own header rules.
  void CheckHeader() {
    DbfFile& f = *t_.file;
    std::vector<DbfFile::HeaderProblem> header;
    Status hs = f.CheckHeader(&header);
    if (!hs.ok()) ctx_.Add(BreachKind::kTable, def_.name + ": " + Cp437ToUtf8(hs.ToString()));
    // H2, H3, H7: a count that disagrees with the file is settled by the user.
    const std::string settle = "; the program writes nothing to " + def_.name +
                               " until 'veldmark-db repair " + (ctx_.dir.empty() ? "." : ctx_.dir) +
                               " " + def_.name + "' settles its count";
    for (const DbfFile::HeaderProblem& h : header) {
      switch (h.rule) {
        case 1:
          ctx_.Add(BreachKind::kVersion, def_.name + ": " + h.text);
          break;
        case 2:
          CheckRecordCount(settle);
          break;
        case 3:
          ctx_.Add(BreachKind::kPartialRecord, def_.name + ": " + h.text + settle);
          break;
        default:
          ctx_.Add(BreachKind::kMemoHeader, def_.name + ": " + Cp437ToUtf8(h.text));
          break;
      }
    }
  }

  // H2, H3: records missing from the count, or lying beyond it.
  void CheckRecordCount(const std::string& settle) {
    const DbfFile& f = *t_.file;
    if (f.header_count_claimed() > 0) {
      ctx_.Add(BreachKind::kRecordCount,
               def_.name + ": the header counts " + std::to_string(f.header_count_claimed()) +
                   " records, the file holds " + std::to_string(f.record_count()) +
                   " whole records" + settle);
    } else {
      ctx_.Add(BreachKind::kUnfinishedAppend, def_.name + ": " +
                                                  std::to_string(f.records_beyond_count()) +
                                                  " whole records lie beyond the header count of " +
                                                  std::to_string(f.record_count()) + settle);
    }
  }

  // The sorters of the keys of the index definitions whose expression compiles.
  void PrepareKeys() {
    const DbfFile& f = *t_.file;
    for (const data::IndexDef& ix : def_.indexes) {
      auto e = Expression::Compile(ix.expression, f.fields());
      if (e.ok()) {
        t_.exprs.emplace_back(std::move(*e));
      } else {
        t_.exprs.emplace_back(std::nullopt);
      }
    }
    std::vector<int> key_lengths;
    for (const auto& e : t_.exprs) {
      if (e) key_lengths.push_back(e->key_length());
    }
    const size_t run_entries = engine::RunEntriesFor(ctx_.limits.key_sort_bytes, key_lengths);
    t_.sorted.resize(def_.indexes.size());
    t_.sort_errors.assign(def_.indexes.size(), Status::OK());
    for (size_t i = 0; i < t_.exprs.size(); ++i) {
      if (!t_.exprs[i]) continue;
      t_.sorted[i] = std::make_unique<engine::EntrySorter>(ctx_.env, ctx_.scratch_dir,
                                                           t_.exprs[i]->key_length(),
                                                           def_.indexes[i].unique, run_entries);
      t_.sorted[i]->Reserve(f.record_count());
      t_.sorted[i]->SetMergeReadBytes(ctx_.limits.merge_read_bytes);
    }
  }

  // The memo file's length in blocks; a short last block counts: other
  // writers leave one, and it reads.
  uint64_t MemoBlocks() const {
    const DbfFile& f = *t_.file;
    if (!f.has_memo()) return 0;
    auto st = ctx_.env.Stamp(f.memo_path());
    const uint64_t bs = engine::MemoFile::kBlockSize;
    return st.ok() ? (st->size + bs - 1) / bs : 0;
  }

  // Every record, a chunk at a time. False when a read failed: rules over a
  // part of the table would report false breaches.
  bool ReadRecords() {
    DbfFile& f = *t_.file;
    memo_blocks_ = MemoBlocks();
    values_.resize(def_.fields.size());
    const size_t rlen = f.record_length();
    const uint32_t count = f.record_count();
    const uint32_t per_chunk = static_cast<uint32_t>(std::max<size_t>(1, kChunkBytes / rlen));
    std::string chunk;
    const std::string reading = "reading " + def_.name;
    for (uint32_t first = 1; first <= count; first += per_chunk) {
      ctx_.Tell(reading, first - 1, count);
      uint32_t n = std::min(per_chunk, count - first + 1);
      Status s = f.ReadRecords(first, n, &chunk);
      if (!s.ok()) {
        ctx_.Add(BreachKind::kTable, def_.name + ": " + Cp437ToUtf8(s.ToString()));
        t_.usable = false;
        return false;
      }
      for (uint32_t k = 0; k < n; ++k) {
        ReadRecord(std::string_view(chunk.data() + size_t{k} * rlen, rlen), first + k);
      }
    }
    return true;
  }

  // H4, H5 over one record's fields; then its row and its keys.
  void ReadRecord(std::string_view rec, uint32_t recno) {
    ++ctx_.report.records;
    for (size_t i = 0; i < def_.fields.size(); ++i) {
      const FieldDef& fd = def_.fields[i];
      std::string_view bytes = rec.substr(t_.offset[i], fd.width);
      if (fd.type == FieldType::kMemo) {
        CheckMemo(rec, recno, fd, bytes);
        values_[i] = engine::FieldView{};
        continue;
      }
      // H5: the field's bytes decode.
      Status d = engine::DecodeFieldView(fd, bytes, &values_[i]);
      if (!d.ok()) {
        ctx_.Add(BreachKind::kValue, Where(t_, recno) + ": " + Cp437ToUtf8(d.message()));
      }
    }
    rows_.Take(t_, rec, recno, values_);
    for (size_t i = 0; i < t_.exprs.size(); ++i) {
      if (!t_.exprs[i] || !t_.sort_errors[i].ok()) continue;
      t_.exprs[i]->EvaluateInto(rec, key_);
      t_.sort_errors[i] = t_.sorted[i]->Add(key_, recno);
    }
  }

  // H4: a memo link inside the memo file, to a memo that reads.
  void CheckMemo(std::string_view rec, uint32_t recno, const FieldDef& fd, std::string_view bytes) {
    uint32_t block = 0;
    if (!engine::DecodeMemoPointer(bytes, &block)) {
      ctx_.Add(BreachKind::kMemo, Where(t_, recno) + ": " + fd.name + " holds " +
                                      Quote(std::string(bytes)) + ", not a memo block number");
      return;
    }
    if (block == 0) return;
    if (block >= memo_blocks_) {
      ctx_.Add(BreachKind::kMemo, Where(t_, recno) + ": " + fd.name + " links to block " +
                                      std::to_string(block) + ", past the end of the memo file (" +
                                      std::to_string(memo_blocks_) + " blocks)");
      return;
    }
    auto v = t_.file->GetField(rec, t_.file->FieldIndex(fd.name));
    if (!v.ok()) {
      ctx_.Add(BreachKind::kMemo,
               Where(t_, recno) + ": " + fd.name + ": " + Cp437ToUtf8(v.status().ToString()));
    }
  }

  Context& ctx_;
  LoadedTable& t_;
  const data::TableDef& def_;
  CrossRules& rows_;
  uint64_t memo_blocks_ = 0;
  Values values_;
  char key_[Expression::kMaxKeyLength];
};

}  // namespace

// J1: a journal refused now (by this check's open, which comes first) or
// by an earlier open, kept aside under VELDMARK.JNL.BAD*.
void CheckJournal(Context& ctx) {
  Status s = engine::RecoverJournal(ctx.env, ctx.dir);
  std::string now;
  if (s.code() == Status::Code::kRefusedJournal) {
    now = s.path().substr(s.path().find_last_of('/') + 1);
    ctx.Add(BreachKind::kRefusedJournal, Cp437ToUtf8(s.message()));
  }
  auto names = ctx.env.ListDir(ctx.dir);
  if (!names.ok()) return;
  std::vector<std::string> kept;
  const std::string prefix = std::string(engine::kJournalFileName) + engine::kRefusedSuffix;
  for (const std::string& n : *names) {
    if (n.rfind(prefix, 0) == 0 && n != now) kept.push_back(n);
  }
  std::sort(kept.begin(), kept.end());
  for (const std::string& n : kept) {
    ctx.Add(BreachKind::kRefusedJournal,
            Cp437ToUtf8(n) + ": a journal an earlier open refused and kept aside, not played back");
  }
}

void ScanTable(Context& ctx, LoadedTable& t, CrossRules& rows, bool last) {
  TableScan(ctx, t, rows).Run(last);
}

}  // namespace vm::check

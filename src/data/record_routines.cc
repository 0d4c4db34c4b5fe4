// The record routines: emptying the buffer, searching and loading it,
// writing it to a new or the current record, the deletion mark, and the two
// lock-conflict prompts.
//
// The buffer of a table is the set of settings fields that mirror its
// fields, found by the field names (data/store.h: BufferDesignator); REF is
// one field shared by the supplier and the stock buffer, SUPADD[1..4]
// mirrors SUPADD1..SUPADD4.
//
// The LINE a routine reports to the error handlers names the part of it that
// failed: search 3 move, 5 load; add 1 check, 2 position, 3 write; delete
// and recall 1 position, 2 mark.
#include "data/data.h"
#include "data/posting.h"
#include "data/share.h"
#include "data/store.h"
#include "program/helpers.h"

namespace vm::data {
namespace {

using data::ResolveBuffer;
using data::RunDb;
using engine::Database;
using engine::FieldDef;
using engine::Status;
using engine::WorkArea;

// Seconds RETRY_LOCK waits for an answer before it tries again by itself.
constexpr double kRetryLockWait = 5;

const FieldDef* FindField(const std::vector<FieldDef>& fields, std::string_view name) {
  for (const FieldDef& f : fields) {
    if (engine::AsciiEqualNoCase(f.name, name)) return &f;
  }
  return nullptr;
}

// Whether every value would fit its field of the open table: the same
// encoding the write will use, into scratch space. Memo texts always fit.
Status CheckFits(const WorkArea& area, const engine::FieldValues& values) {
  for (const auto& [name, v] : values) {
    const FieldDef* f = FindField(area.fields(), name);
    if (f == nullptr) return Status::InvalidArgument("no field " + name);
    if (f->type == engine::FieldType::kMemo) continue;
    std::string scratch(f->width, ' ');
    Status s = engine::EncodeField(*f, v, scratch.data());
    if (!s.ok()) return s;
  }
  return Status::OK();
}

// The record number kept in R_T as the engine takes it (0 and below: none).
uint32_t RecordNumber(int r) { return r > 0 ? static_cast<uint32_t>(r) : 0; }

// A key, read as the character it stands for and upper-cased, equals `letter`.
bool IsLetterKey(int key, const std::string& letter) {
  if (key <= 0 || key > 255) return false;
  return engine::Upper(std::string(1, static_cast<char>(key))) == letter;
}

// The key the controlling index would hold for the buffer's values,
// without its trailing blanks: a short value matches any key that
// begins with it, and soft seek stops on the next greater key. SEEK_STAT
// is 1 when none is found, or only a longer key that begins with it.
void SeekBufferKey(program::Program& p, const std::string& routine, WorkArea& area) {
  program::Settings& s = p.s;
  std::string key;
  const bool built = RunDb(p, routine, 3, [&] {
    engine::FieldValues values;
    if (const engine::Expression* expr = area.order_expression()) {
      for (const std::string& name : expr->fields_read()) {
        const FieldDef* f = FindField(area.fields(), name);
        auto var = ResolveBuffer(p, routine, 3, name);
        if (f == nullptr || !var) continue;
        values.emplace_back(name, data::FromBuffer(var->Get(), f->type));
      }
    }
    auto k = area.KeyFromValues(values);
    if (!k.ok()) return k.status();
    key = engine::TrimRightCopy(*k);
    return Status::OK();
  });
  if (built && RunDb(p, routine, 3, [&] { return area.Seek(key); })) {
    if (!area.found()) {
      s.SEEK_STAT = 1;
    } else {
      // A longer key that only begins with the search key is a near miss.
      std::string found_key;
      RunDb(p, routine, 3, [&] {
        auto k = area.CurrentKey();
        if (!k.ok()) return k.status();
        found_key = *k;
        return Status::OK();
      });
      if (!engine::ExactEqual(found_key, key)) s.SEEK_STAT = 1;
    }
  }
}

// The search or move `func` names; its failures reach the handlers as line 3.
void SearchOrMove(program::Program& p, const std::string& routine, WorkArea& area,
                  data::TableState& state, const std::string& func) {
  if (func == "RG") {
    SeekBufferKey(p, routine, area);
  } else if (func == "RN") {
    RunDb(p, routine, 3, [&] { return area.Skip(1); });
  } else if (func == "RP") {
    RunDb(p, routine, 3, [&] { return area.Skip(-1); });
  } else if (func == "RR") {
    const uint32_t recno = RecordNumber(state.recno());
    RunDb(p, routine, 3, [&] { return area.Goto(recno); });
  } else if (func == "RF") {
    RunDb(p, routine, 3, [&] { return area.GoTop(); });
  } else if (func == "RL") {
    RunDb(p, routine, 3, [&] { return area.GoBottom(); });
  }
}

// The record found into the buffer (line 5 to the handlers). Deleted
// records are loaded like any other.
void LoadBuffer(program::Program& p, const data::TableDef& def, const std::string& routine,
                WorkArea& area) {
  for (const FieldDef& f : def.fields) {
    auto var = ResolveBuffer(p, routine, 5, f.name);
    if (!var) continue;
    engine::Value v;
    const bool read = RunDb(p, routine, 5, [&] {
      auto r = area.Get(f.name);
      if (!r.ok()) return r.status();
      v = std::move(*r);
      return Status::OK();
    });
    if (read) var->Set(data::ToBuffer(v));
  }
}

}  // namespace

void TableRoutines::I() {
  const std::string routine = def_.name + "_I";
  data::TableState state(p_, def_.name, routine);
  state.set_recno(0);
  state.set_deleted(false);
  state.set_veto(false);
  for (const FieldDef& f : def_.fields) {
    if (auto var = ResolveBuffer(p_, routine, 1, f.name)) var->Set(data::EmptyBufferValue(f.type));
  }
}

void TableRoutines::S(int index_key, const std::string& seek_func) {
  program::Settings& s = p_.s;
  const std::string routine = def_.name + "_S";
  Database& db = p_.db;
  data::TableState state(p_, def_.name, routine);
  // In a shared folder: never half of another program's posting, and the
  // tables read again after one.
  data::SharedRead shared_read(p_, routine, 3);

  // The table's work area; the status starts as found.
  db.SelectArea(def_.area);
  s.SEEK_STAT = 0;
  const std::string func = engine::Upper(engine::TrimRight(seek_func));
  // Another index, unless going back to a remembered record.
  if (index_key != 0 && index_key != state.seq() && func != "RR") {
    SORDER(p_, def_.name, index_key);
  }
  WorkArea& area = db.current();

  SearchOrMove(p_, routine, area, state, func);

  // Past either end: nothing of the buffer or the state changes.
  if (area.eof() || area.bof()) {
    s.SEEK_STAT = 4;
    return;
  }
  // The record found into the buffer.
  if (s.SEEK_STAT == 0) {
    LoadBuffer(p_, def_, routine, area);
  }
  // The table state remembers the record and its deletion mark.
  state.set_recno(static_cast<int>(area.recno()));
  state.set_deleted(area.deleted());
}

void TableRoutines::A(bool new_record) {
  const std::string routine = def_.name + "_A";
  Database& db = p_.db;
  data::TableState state(p_, def_.name, routine);
  db.SelectArea(def_.area);
  WorkArea& area = db.current();
  // The whole write, memo and indexes included, is one posting: stored and
  // synced, or (on any failure) not begun.
  data::Posting posting(p_, routine, 3);
  if (posting.cancelled()) return;

  engine::FieldValues values;
  for (const FieldDef& f : def_.fields) {
    if (auto var = ResolveBuffer(p_, routine, 1, f.name)) {
      values.emplace_back(f.name, data::FromBuffer(var->Get(), f.type));
    }
  }
  // Every value must fit before anything is written (line 1 to the
  // handlers), so that a number too wide neither changes the record nor
  // leaves a blank one appended. A skip skips the whole write.
  if (!RunDb(p_, routine, 1, [&] {
        return area.used() ? CheckFits(area, values) : Status::InvalidArgument("database required");
      })) {
    return;
  }
  // A blank record appended, or the remembered one gone to (line 2).
  if (new_record) {
    if (!RunDb(p_, routine, 2, [&] { return area.AppendBlank(); })) return;
    state.set_recno(static_cast<int>(area.recno()));
  } else {
    const uint32_t recno = RecordNumber(state.recno());
    if (!RunDb(p_, routine, 2, [&] { return area.Goto(recno); })) return;
  }
  // All fields at once (line 3; the memo included); attached indexes follow.
  if (!RunDb(p_, routine, 3, [&] { return area.ReplaceMany(values); })) return;
  posting.Commit();
}

void TableRoutines::D() { SetDeletionMark(true); }

void TableRoutines::R() { SetDeletionMark(false); }

// Goes to record R_ and sets (D) or removes (R) its deletion mark.
void TableRoutines::SetDeletionMark(bool deleted) {
  const std::string routine = def_.name + (deleted ? "_D" : "_R");
  Database& db = p_.db;
  db.SelectArea(def_.area);
  WorkArea& area = db.current();
  const uint32_t recno = RecordNumber(data::TableState(p_, def_.name, routine).recno());
  data::Posting posting(p_, routine, 2);
  if (posting.cancelled()) return;
  if (!RunDb(p_, routine, 1, [&] { return area.Goto(recno); })) return;
  if (!RunDb(p_, routine, 2, [&] { return deleted ? area.Delete() : area.Recall(); })) return;
  posting.Commit();
}

bool RETRY_LOCK(program::Program& p, const std::string& table_name) {
  program::Settings& s = p.s;
  // The message that the record is locked, and the question: retry or cancel.
  ShowError(p, s.T(program::Text::kRecordOnDatabase) + " " + table_name + " " +
                   s.T(program::Text::kCurrentlyLocked));
  const std::string& prompt = s.T(program::Text::kRetryOrCancelLock);
  p.con.Say(s.MSG_ROW1, (80 - static_cast<int>(prompt.size())) / 2, prompt);
  // A key answers; none within the wait retries.
  for (;;) {
    p.con.ClearTypeahead();
    const int key = p.con.Inkey(kRetryLockWait);
    const bool cancel = key != 0 && (key == s.ESCAPE_KEY || key == s.PGUP_KEY ||
                                     IsLetterKey(key, s.T(program::Text::kCancelLetter)));
    const bool retry = !cancel && (key == 0 || IsLetterKey(key, s.T(program::Text::kRetryLetter)));
    if (cancel || retry) {
      p.con.ClearEol(s.MSG_ROW1, 0);
      p.con.ClearEol(s.MSG_ROW2, 0);
      return retry;
    }
  }
}

void LOCKED(program::Program& p, const std::string& table_name) {
  const program::Settings& s = p.s;
  ShowError(p, s.T(program::Text::kRecordOnDatabase) + " " + table_name + " " +
                   s.T(program::Text::kCurrentlyLocked) + s.T(program::Text::kRepeatingLock));
}

}  // namespace vm::data

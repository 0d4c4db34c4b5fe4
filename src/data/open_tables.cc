// Opening a table with its index files, rebuilding and closing them, and the
// shared routines OPENFILE, SETNTX and SORDER.
//
// The LINE a routine reports to the error handlers names the part of it that
// failed: rebuild 3 record file missing, 4 open, 5 build; close 1; OPENFILE
// 3 file missing, 4 open; SETNTX 3 attach, 4 first record; SORDER 2 order.
// The open routine reports a journal it cannot settle as line 1, and all
// else through the ones it calls.
#include <algorithm>

#include "data/data.h"
#include "data/share.h"
#include "data/store.h"
#include "engine/scope_guard.h"
#include "program/helpers.h"

namespace vm::data {
namespace {

using data::IndexDef;
using data::RunDb;
using data::RunOpen;
using engine::Database;
using engine::Status;

// Index numbers run from 1 to 14 in an open-key string.
constexpr int kMaxIndexes = 14;

// Whether index `number` is marked "Y" in an open-key string.
bool Marked(const std::string& open_key, int number) {
  return number >= 1 && number <= static_cast<int>(open_key.size()) && open_key[number - 1] == 'Y';
}

// "Index rebuild for file STOCK in progress. Please wait..."
std::string RebuildNotice(program::Program& p, const std::string& table) {
  return p.s.T(program::Text::kIndexRebuildFor) + " " + table + " " +
         p.s.T(program::Text::kInProgressPleaseWait);
}

// How far a rebuild is, as a percentage at the end of the second message
// row, where its notice stands, in the notice's colour: written when the
// whole percent changes, at most a few times a second (and at the end),
// straight to the row (the message routine's wait between messages does not
// apply to it). It ends the row as the notice did, so that the terminal's
// cursor, which a hidden cursor leaves after the last character written,
// is where the notice left it. A rebuild in several builds counts them as
// equal parts of the whole.
class BuildPercent {
 public:
  BuildPercent(program::Program& p, const std::string& notice) : p_(p) {
    if (notice.empty()) return;
    const std::string row = program::CENTRE(notice, console::kCols);
    if (row.find(notice) + notice.size() < static_cast<size_t>(console::kCols - kWidth)) {
      col_ = console::kCols - kWidth;
    }
  }
  // For build `part` of `parts`; empty when there is no notice to add to.
  engine::BuildProgress Progress(size_t part, size_t parts) {
    if (col_ < 0) return nullptr;
    return [this, part, parts](uint64_t done, uint64_t total) {
      const double share =
          total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
      const int percent =
          static_cast<int>((static_cast<double>(part) + share) * 100 / static_cast<double>(parts));
      if (percent == shown_) return;
      const double now = p_.con.Seconds();
      const bool end = percent == 100;
      if (!end && shown_ >= 0 && now >= last_ && now - last_ < kEverySeconds) return;
      shown_ = percent;
      last_ = now;
      std::string text = std::to_string(percent) + "%";
      text.insert(0, kWidth - text.size(), ' ');
      p_.con.SetColor(p_.s.c_inverse);
      p_.con.Say(p_.s.MSG_ROW2, col_, engine::Value(text));
      p_.con.SetColor(p_.s.c_screen);
      p_.con.Refresh();
    };
  }

 private:
  static constexpr int kWidth = 4;  // "100%"
  static constexpr double kEverySeconds = 0.25;
  program::Program& p_;
  int col_ = -1;
  int shown_ = -1;
  double last_ = 0;
};

// Whether the table just opened in the current work area has every field
// its routines read by name, with its type. If not (a header another program
// or damage changed), the table is closed again, the failure is a database
// error that names the file and the field (line `line` to the handlers),
// before any routine reads the table, and RET_MASTER is set: the caller ends
// the module.
bool FieldsServe(program::Program& p, const std::string& routine, int line,
                 const std::string& table) {
  const data::TableDef* def = data::FindTable(table);
  engine::WorkArea& area = p.db.current();
  if (def == nullptr || !area.used()) return true;
  const std::string problem = data::FieldLayoutProblem(*def, area.fields());
  if (problem.empty()) return true;
  const std::string& path = area.table()->path();
  const std::string file = path.substr(path.rfind('/') + 1);
  (void)p.db.CloseTable();  // nothing was written: there is nothing to lose
  (void)p.handlers.DB_ERROR(routine, line, file + ": " + problem);
  p.s.RET_MASTER = true;
  return false;
}

// A journal a stop left is settled before anything of the table is
// judged; one refused by a trust rule is reported here, before the checks
// of the index files below would pass over it (engine/journal.h). In a
// shared folder every look at the files below is a read (data/share.h):
// never beside a posting, so that a journal is never played back while
// another program writes, nor half a posting judged. False when it failed.
bool SettleJournalFirst(program::Program& p, const std::string& routine) {
  Database& db = p.db;
  data::SharedRead read(p, routine, 1);
  return RunDb(p, routine, 1, [&] { return engine::RecoverJournal(db.env(), db.dir()); });
}

// Every index file of the table, attached or not, that is missing, no
// longer matches its record file (changed behind its back, or left in the
// middle of an update) or holds another key (a file copied over it): the
// numbers of those to rebuild. Staleness is only judged while the record
// file is there (`table_present`): without it the open reports the table.
// In a shared folder `writer` is taken before a file is rebuilt.
std::vector<int> IndexesToBuild(program::Program& p, const data::TableDef& def,
                                const std::string& routine, bool table_present,
                                data::WriterHold& writer) {
  Database& db = p.db;
  std::vector<int> needed;
  for (const IndexDef& ix : def.indexes) {
    const std::string file = data::IndexFile(def, ix.number);
    // What a stopped build left (STOCK1.NTX.tmp, and the sort runs
    // STOCK1.NTX.srt of earlier versions) goes: only the name, a link is not
    // followed. Best effort: a leftover that stays harms nothing, and the
    // next build replaces it. In a shared folder it may be another
    // program's build in progress: only the holder of the writer removes it.
    auto remove_leftovers = [&] {
      for (const char* leftover : {".tmp", ".srt"}) {
        if (auto tmp = engine::FindFileNoCase(db.env(), db.dir(), file + leftover); tmp.ok()) {
          (void)db.env().Remove(engine::JoinPath(db.dir(), *tmp));
        }
      }
    };
    if (db.share() == nullptr) remove_leftovers();
    auto needs_build = [&] {
      const bool missing = !db.FileExists(file);
      const bool stale =
          !missing && table_present &&
          (!db.IndexIsCurrent(file, def.name) || !db.IndexHasKey(file, ix.expression, ix.unique));
      return missing || stale;
    };
    bool build = false;
    {
      data::SharedRead read(p, routine, 1);
      build = needs_build();
    }
    if (build && db.share() != nullptr && !writer.held()) {
      if (!writer.Take()) p.Unwind();
      build = needs_build();  // another program may have built it meanwhile
    }
    if (writer.held()) remove_leftovers();
    if (build) needed.push_back(ix.number);
  }
  return needed;
}

// Opens the record file and the index files `open_key` attaches, sets the
// table's own order, and keeps the others as companions kept up to date.
void OpenWithIndexes(program::Program& p, const data::TableDef& def, const std::string& routine,
                     const std::string& open_key) {
  Database& db = p.db;
  data::SharedRead read(p, routine, 1);
  // The record file.
  db.SelectArea(def.area);
  OPENFILE(p, def.name, 1);
  // The index files the caller attaches must exist.
  for (const IndexDef& ix : def.indexes) {
    if (!Marked(open_key, ix.number)) continue;
    OPENFILE(p, data::IndexName(def, ix.number), 2);
  }
  // Attach them and set the table's own order.
  data::TableState state(p, def.name, routine);
  state.set_seq(0);
  state.set_ntx(open_key);
  SETNTX(p, def.name);
  {
    std::vector<std::string> companions;
    for (const IndexDef& ix : def.indexes) {
      if (!Marked(open_key, ix.number)) companions.push_back(data::IndexFile(def, ix.number));
    }
    db.current().set_companion_indexes(std::move(companions));
  }
  SORDER(p, def.name, def.order_after_open);
  data::FollowTableCodePages(p);
}

}  // namespace

void TableRoutines::U(bool auto_build, const std::string& open_key) {
  program::Settings& s = p_.s;
  const std::string routine = def_.name + "_U";
  Database& db = p_.db;

  if (!SettleJournalFirst(p_, routine)) return;
  // A full rebuild when the caller asks for one.
  if (auto_build) B(0);
  // Stale or missing index files are rebuilt, under the quiet notice a full
  // rebuild shows for as long as the work takes (on a large table, a while).
  const bool table_present = db.FileExists(def_.name + ".DBF");
  // In a shared folder a rebuild replaces files that other programs may
  // have open: it is made under the folder's writer, whose end tells them
  // to open their tables again.
  data::WriterHold writer(p_, def_.name);
  const std::vector<int> needed = IndexesToBuild(p_, def_, routine, table_present, writer);
  // Each is rebuilt on its own (as B does), under one notice that tells
  // how far the whole is.
  const bool notice_shown = table_present && !needed.empty();
  const std::string notice = notice_shown ? RebuildNotice(p_, def_.name) : "";
  if (notice_shown) {
    s.BELL_REQ = false;
    ShowError(p_, notice);
  }
  BuildPercent percent(p_, notice);
  for (size_t k = 0; k < needed.size(); ++k) {
    if (table_present) {
      Rebuild({needed[k]}, percent.Progress(k, needed.size()));
    } else {
      B(needed[k]);
    }
  }
  // The notice goes once the work is done; it owes no wait.
  if (notice_shown) {
    p_.con.ClearEol(s.MSG_ROW2, 0);
    s.WARNING = 0;
  }
  writer.Release();
  OpenWithIndexes(p_, def_, routine, open_key);
}

void TableRoutines::B(int index_num) {
  program::Settings& s = p_.s;
  const std::string routine = def_.name + "_B";
  Database& db = p_.db;

  // The table's own work area.
  db.SelectArea(def_.area);
  // A full rebuild says so, without the bell.
  std::string notice;
  if (index_num == 0) {
    notice = RebuildNotice(p_, def_.name);
    s.BELL_REQ = false;
    ShowError(p_, notice);
  }
  std::vector<int> numbers;
  for (const IndexDef& ix : def_.indexes) {
    if (index_num == 0 || index_num == ix.number) numbers.push_back(ix.number);
  }
  BuildPercent percent(p_, notice);
  Rebuild(numbers, percent.Progress(0, 1));
}

void TableRoutines::Rebuild(const std::vector<int>& numbers,
                            const engine::BuildProgress& progress) {
  program::Settings& s = p_.s;
  const std::string routine = def_.name + "_B";
  Database& db = p_.db;
  db.SelectArea(def_.area);
  // Without its record file the table cannot be rebuilt: the shell's
  // FINISH decides whether the program goes on (when it ends, the end of
  // the module breaks to the recovery point).
  const std::string dbf = def_.name + ".DBF";
  if (!db.FileExists(dbf)) {
    ShowError(p_, s.T(program::Text::kDatabase) + " " + def_.name + " " +
                      s.T(program::Text::kNotFoundOnDisk));
    data::AskEndProgram(p_);
    p_.upcalls().EndModule();
    return;
  }
  // Opened alone, no index attached; its failures reach the handlers as
  // line 4. A sharing conflict passes the open handler silently and is
  // reported here.
  RunOpen(p_, routine, 4, "USE", engine::JoinPath(db.dir(), dbf),
          [&] { return db.Use(def_.name); });
  if (db.network_error()) {
    ShowError(p_, s.T(program::Text::kNoExclusiveUse) + " " + def_.name);
    data::AskEndProgram(p_);
    p_.upcalls().EndModule();
    return;
  }
  if (!FieldsServe(p_, routine, 4, def_.name)) throw program::Break{};
  // Every index asked for, in one pass over the records (line 5 to the
  // handlers). Each keeps its
  // own uniqueness (STOCK2 is not unique); unique mode is on only while a
  // unique index is being built.
  std::vector<engine::IndexBuildRequest> specs;
  bool any_unique = false;
  for (const IndexDef& ix : def_.indexes) {
    if (std::find(numbers.begin(), numbers.end(), ix.number) == numbers.end()) continue;
    specs.push_back({ix.expression, data::IndexFile(def_, ix.number), ix.unique});
    any_unique = any_unique || ix.unique;
  }
  if (!specs.empty()) {
    // Unique mode is the resting state "off"; it goes back off however a build ends.
    db.set_unique(any_unique);
    const engine::ScopeGuard unique_off([&db] { db.set_unique(false); });
    RunOpen(p_, routine, 5, "INDEX", engine::JoinPath(db.dir(), specs.front().file_name),
            [&] { return db.BuildIndexes(specs, progress); });
  }
  // The work area is left empty; the open routine opens the table again.
  C();
}

void TableRoutines::C() {
  const std::string routine = def_.name + "_C";
  Database& db = p_.db;
  db.SelectArea(def_.area);
  // The index files not attached are named so that closing can keep them
  // current when nothing they depend on changed.
  engine::WorkArea& area = db.current();
  std::vector<std::string> others;
  for (const IndexDef& ix : def_.indexes) {
    const std::string file = data::IndexFile(def_, ix.number);
    bool attached = false;
    for (int i = 1; i <= static_cast<int>(area.index_count()); ++i) {
      if (engine::AsciiEqualNoCase(area.index_name(i), file)) attached = true;
    }
    if (!attached) others.push_back(file);
  }
  RunDb(p_, routine, 1, [&] { return db.CloseTable(others); });
  data::FollowTableCodePages(p_);
}

std::string OpenForCheck(program::Program& p, std::string_view table, const std::string& open_key) {
  const data::TableDef& def = *data::FindTable(table);
  Database& db = p.db;
  const engine::ScopeGuard keep([&db, area = db.selected()] { db.SelectArea(area); });
  if (db.area(def.area).used()) return "";
  // What would make the open fail, found without the handlers.
  if (!db.FileExists(def.name + ".DBF")) return def.name + ".DBF not found";
  if (def.has_memo() && !db.FileExists(def.name + ".DBT")) return def.name + ".DBT not found";
  db.SelectArea(def.area);
  const Status tried = db.Use(def.name);
  if (!tried.ok()) {
    return db.network_error() ? def.name + " is in use by another program"
                              : def.name + " cannot be opened";
  }
  (void)db.CloseTable();
  // It opens: now as the module's own tables open, indexes and all.
  Routines(p, def.name).U(false, open_key);
  return db.area(def.area).used() ? "" : def.name + " cannot be opened";
}

void OPENFILE(program::Program& p, const std::string& table_name, int file_type) {
  static const std::string kRoutine = "OPENFILE";
  program::Settings& s = p.s;
  Database& db = p.db;
  // The running module's finish routine ends the module on failure, told
  // the line of the check that failed.
  const std::string finish = s.PROGRAM_ID + "finish";
  auto fail = [&](const std::string& text, int line) {
    ShowError(p, text);
    data::AskEndProgram(p);
    p.Run(finish, kRoutine, line);
    p.Unwind();
  };
  // The file must be there (line 3).
  const std::string file = table_name + (file_type == 1 ? ".DBF" : Database::IndexExtension());
  if (!db.FileExists(file)) {
    fail(s.T(program::Text::kFile) + " " + table_name + " " + s.T(program::Text::kNotFoundOnDisk),
         3);
    return;
  }
  // An index file is only checked; a record file is opened (line 4).
  if (file_type != 1) return;
  RunOpen(p, kRoutine, 4, "USE", engine::JoinPath(db.dir(), file),
          [&] { return db.Use(table_name); });
  if (db.network_error()) {
    const std::string refused = data::FolderRefusal(p);
    fail(refused.empty() ? s.T(program::Text::kUnableToOpenFile) + " " + table_name : refused, 4);
  } else if (!FieldsServe(p, kRoutine, 4, table_name)) {
    p.Run(finish, kRoutine, 4);
    throw program::Break{};  // RET_MASTER is set: the module ends
  }
}

void SETNTX(program::Program& p, const std::string& table_name) {
  static const std::string kRoutine = "SETNTX";
  Database& db = p.db;
  // The names marked in the open-key string, in index-number order.
  const std::string ntx = data::TableState(p, table_name, kRoutine).ntx();
  std::vector<std::string> names(kMaxIndexes);
  int j = 0;
  for (int i = 1; i <= kMaxIndexes; ++i) {
    if (Marked(ntx, i)) names[j++] = table_name + std::to_string(i);
  }
  // Attached (line 3 to the handlers); the first one controls the order for now.
  engine::WorkArea& area = db.current();
  RunOpen(p, kRoutine, 3, "SET INDEX", "", [&] { return area.SetIndexList(names); });
  // At the first record in that order (line 4).
  RunDb(p, kRoutine, 4, [&] { return area.GoTop(); });
}

void SORDER(program::Program& p, const std::string& table_name, int key_num) {
  static const std::string kRoutine = "SORDER";
  Database& db = p.db;
  data::TableState state(p, table_name, kRoutine);
  // The position of index key_num among the attached ones.
  const std::string ntx = state.ntx();
  int position = 0;
  for (int i = 1; i <= std::min(key_num, kMaxIndexes); ++i) {
    if (Marked(ntx, i)) ++position;
  }
  // That index controls the order (line 2 to the handlers), and the table
  // state remembers which one it is.
  RunDb(p, kRoutine, 2, [&] { return db.current().SetOrder(position); });
  state.set_seq(key_num);
}

}  // namespace vm::data

#include "data/store.h"
#include "program/helpers.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace vm::data {
namespace {

using engine::FieldType;
using engine::Status;

// What the open-error handler reports: a file that cannot be found, read,
// created, locked or made sense of as a table. Damage inside an index file,
// a table changed by another program and a caller's mistake (an empty work
// area, a value of the wrong type) are database errors. Every code is named,
// so that a new one is routed here by choice (the compiler asks).
bool IsOpenFailure(const Status& s) {
  switch (s.code()) {
    case Status::Code::kOk:
    case Status::Code::kNotFound:
    case Status::Code::kCorruption:
    case Status::Code::kIOError:
    case Status::Code::kConflict:
    case Status::Code::kOverflow:
    case Status::Code::kUnsupported:
      return true;
    case Status::Code::kCorruptIndex:
    case Status::Code::kInvalidArgument:
    case Status::Code::kTypeMismatch:
    case Status::Code::kNoTable:
    case Status::Code::kChanged:
    case Status::Code::kRefusedJournal:
    case Status::Code::kCountMismatch:
      return false;
  }
  return true;
}

// The file's name without its folder.
std::string FileName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// " STOCK.DBT (disk full)": the file and the cause of a failed read or write.
std::string IoDetail(const Status& s) {
  std::string out;
  if (!s.path().empty()) out = " " + FileName(s.path());
  const char* cause = nullptr;
  switch (s.sys_errno()) {
    case ENOSPC:
      cause = "disk full";
      break;
    case EDQUOT:
      cause = "disk quota exceeded";
      break;
    case EACCES:
    case EPERM:
      cause = "permission denied";
      break;
    case EROFS:
      cause = "read-only file system";
      break;
    case EIO:
      cause = "I/O error";
      break;
    case EFBIG:
      cause = "file too large";
      break;
    default:
      break;
  }
  std::string words;
  if (cause != nullptr) {
    words = cause;
  } else if (s.sys_errno() != 0) {
    // Any other cause in the system's own words, as a phrase.
    words = std::strerror(s.sys_errno());
    if (!words.empty()) {
      words[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(words[0])));
    }
  }
  if (!words.empty()) out += " (" + words + ")";
  return out;
}

// An error reaching a handler undoes the posting in progress first, so the
// operator's message stands over the tables as they were before it.
void UndoPosting(program::Program& p) {
  if (p.db.changes() == engine::Database::Changes::kOpen) p.db.UndoChanges();
}

}  // namespace

std::string DbErrorInfo(const Status& s) {
  // A commit whose undo failed too: the next open keeps or undoes it whole,
  // so the operator is not told it failed.
  if (s.unsettled()) {
    const std::string detail = IoDetail(s);
    return (detail.empty() ? std::string("write error") : detail.substr(1)) +
           ": settled at next open";
  }
  switch (s.code()) {
    case Status::Code::kOk:
      return "";
    case Status::Code::kOverflow:
      return "field numeric overflow";
    case Status::Code::kCorruption:
      return "database file corrupted";
    case Status::Code::kCorruptIndex:
      return "index file corrupted";
    case Status::Code::kConflict:
      return "exclusive required";
    case Status::Code::kNotFound:
      return "file not found";
    case Status::Code::kIOError:
      return "read or write error" + IoDetail(s);
    case Status::Code::kUnsupported:
      return "unsupported file";
    case Status::Code::kNoTable:
      return "database required";
    case Status::Code::kTypeMismatch:
      return "type mismatch";
    case Status::Code::kChanged:
      // Names the file: the other program's data is kept and this write is not made.
      return FileName(s.path()) + " changed by another program";
    case Status::Code::kInvalidArgument:
      return "invalid operation";
    case Status::Code::kRefusedJournal: {
      // The journal is not played back; the message names where it was kept.
      const std::string kept = FileName(s.path());
      return std::string(engine::kJournalFileName) + " refused" +
             (kept == engine::kJournalFileName ? std::string(", left in place")
                                               : ", kept as " + kept);
    }
    case Status::Code::kCountMismatch: {
      // The table is read but not written until the companion tool settles
      // its count; the message says how (the data folder is the current one).
      const std::string file = FileName(s.path());
      return file + " bad count: veldmark-db repair . " +
             engine::AsciiUpper(file.substr(0, file.find('.')));
    }
  }
  return "database error";
}

bool RunDb(program::Program& p, const std::string& routine, int line,
           const std::function<Status()>& op) {
  for (;;) {
    Status s = op();
    if (s.ok()) return true;
    UndoPosting(p);
    if (!p.handlers.DB_ERROR(routine, line, DbErrorInfo(s))) return false;
  }
}

bool RunOpen(program::Program& p, const std::string& routine, int line, const std::string& model,
             const std::string& path_hint, const std::function<Status()>& op) {
  for (;;) {
    Status s = op();
    if (s.ok()) return true;
    UndoPosting(p);
    bool retry;
    // A read or write that failed on a file already open (a full disk while
    // an index is built) is a database error, whatever the operation.
    if (IsOpenFailure(s) && !s.read_or_write()) {
      const std::string path = s.path().empty() ? path_hint : s.path();
      retry = p.handlers.OPEN_ERROR(routine, line, "open error", model, path, s.sys_errno(),
                                    s.code() == Status::Code::kConflict);
    } else {
      retry = p.handlers.DB_ERROR(routine, line, DbErrorInfo(s));
    }
    if (!retry) return false;
  }
}

void FollowTableCodePages(program::Program& p) {
  std::vector<engine::CodePage> pages;
  for (int i = 1; i <= engine::Database::kAreaCount; ++i) {
    engine::WorkArea& a = p.db.area(i);
    if (a.used() && a.table()->code_page() != engine::CodePage::kCp437) {
      pages.push_back(a.table()->code_page());
    }
  }
  if (pages.empty()) {
    p.con.SetCharFilter(nullptr);
    return;
  }
  p.con.SetCharFilter([pages](unsigned char c) {
    for (engine::CodePage cp : pages) {
      std::string one(1, static_cast<char>(c));
      if (!engine::FromCp437(cp, &one)) return false;
    }
    return true;
  });
}

void AskEndProgram(program::Program& p) {
  p.s.QT_TEXT = p.s.T(program::Text::kEndProgram);
  p.upcalls().Ask();
}

// --- per-table state

std::optional<program::VarRef> TableState::Ref(const std::string& name) {
  return ResolveVar(p_, name, routine_, 0);
}

int TableState::recno() {
  auto r = Ref("R_" + table_);
  return r ? static_cast<int>(r->Get().number()) : 0;
}
void TableState::set_recno(int n) {
  if (auto r = Ref("R_" + table_)) r->Set(engine::Value(n));
}
void TableState::set_deleted(bool d) {
  if (auto r = Ref("D_" + table_)) r->Set(engine::Value(d));
}
void TableState::set_veto(bool u) {
  if (auto r = Ref("U_" + table_)) r->Set(engine::Value(u));
}
int TableState::seq() {
  auto r = Ref(table_ + "_SEQ");
  return r ? static_cast<int>(r->Get().number()) : 0;
}
void TableState::set_seq(int n) {
  if (auto r = Ref(table_ + "_SEQ")) r->Set(engine::Value(n));
}
std::string TableState::ntx() {
  auto r = Ref(table_ + "_NTX");
  return r ? r->Get().text() : std::string();
}
void TableState::set_ntx(const std::string& s) {
  if (auto r = Ref(table_ + "_NTX")) r->Set(engine::Value(s));
}

// --- buffer mapping

std::optional<std::string> BufferDesignator(const program::Registry& reg, std::string_view field) {
  if (reg.HasVar(field)) return std::string(field);
  size_t digits = field.size();
  while (digits > 0 && std::isdigit(static_cast<unsigned char>(field[digits - 1]))) --digits;
  if (digits == 0 || digits == field.size()) return std::nullopt;
  std::string designator =
      std::string(field.substr(0, digits)) + "[" + std::string(field.substr(digits)) + "]";
  if (!reg.Var(designator)) return std::nullopt;
  return designator;
}

std::optional<program::VarRef> ResolveBuffer(program::Program& p, const std::string& routine,
                                             int line, std::string_view field) {
  for (;;) {
    if (auto designator = BufferDesignator(p.reg, field)) return p.reg.Var(*designator);
    if (!p.handlers.UNDEF_ERRO(routine, line, "undefined identifier", "", std::string(field))) {
      return std::nullopt;
    }
  }
}

engine::Value EmptyBufferValue(FieldType type) {
  switch (type) {
    case FieldType::kNumeric:
      return engine::Value(0.0);
    case FieldType::kDate:
      return engine::Value(engine::Date{});
    case FieldType::kLogical:
      return engine::Value(false);
    case FieldType::kCharacter:
    case FieldType::kMemo:
      break;
  }
  return engine::Value(std::string());
}

engine::Value ToBuffer(const engine::Value& v) {
  // A blank number reads as 0 and an unknown logical as false; a field's
  // text comes without trailing blanks already (a memo's is kept whole).
  return v.blank() ? engine::Value(std::string()).As(v.type()) : v;
}

engine::Value FromBuffer(const engine::Value& v, FieldType type) {
  switch (type) {
    case FieldType::kNumeric:
      return engine::Value(v.number());
    case FieldType::kDate:
      return engine::Value(v.date());
    case FieldType::kLogical:
      return engine::Value(v.logical());
    case FieldType::kMemo:
    case FieldType::kCharacter:
      break;
  }
  return engine::Value(v.text());
}

// MakeTables writes the same names out in IndexDef::file, so the two spellings have to stay in
// step.
std::string IndexName(const TableDef& def, int number) { return def.name + std::to_string(number); }

std::string IndexFile(const TableDef& def, int number) {
  return IndexName(def, number) + engine::Database::kIndexExtension;
}

}  // namespace vm::data

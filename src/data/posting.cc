// Posting: a transaction of the table engine (engine/journal.h) with its
// failures reported to the database-error handler.
#include "data/posting.h"

#include "data/share.h"
#include "data/store.h"

namespace vm::data {

using engine::Database;

Posting::Posting(program::Program& p, std::string routine, int line)
    : p_(p), routine_(std::move(routine)), line_(line) {
  Database& db = p_.db;
  // Inside another posting this one joins it: the outer one commits.
  if (db.changes() != Database::Changes::kNone) return;
  owner_ = true;
  engine::Status s;
  if (db.share() != nullptr) {
    const std::string table = db.current().used() ? db.current().alias() : std::string("VELDMARK");
    if (!WaitForWriter(p_, table)) {
      // Nothing may be written: the changes are refused until the end.
      cancelled_ = true;
      if (db.BeginChanges().ok()) db.UndoChanges();
      return;
    }
    s = db.PrepareSharedPosting();
  }
  if (s.ok()) s = db.BeginChanges();
  if (s.ok()) return;
  // Changes stay refused until this posting ends, whatever the handler answers.
  try {
    (void)p_.handlers.DB_ERROR(routine_, line_, DbErrorInfo(s));
  } catch (...) {
    db.EndChanges();
    throw;
  }
}

Posting::~Posting() {
  if (owner_ && !done_) p_.db.EndChanges();
}

Committed Posting::Commit() {
  if (done_) return Committed::kReported;
  done_ = true;
  Database& db = p_.db;
  if (!owner_) {
    return db.changes() == Database::Changes::kOpen ? Committed::kWritten : Committed::kReported;
  }
  // Undone already: the error that undid it has been reported.
  if (db.changes() != Database::Changes::kOpen) {
    db.EndChanges();
    return Committed::kReported;
  }
  engine::Status s = db.CommitChanges();
  if (s.ok()) return Committed::kWritten;
  (void)p_.handlers.DB_ERROR(routine_, line_, DbErrorInfo(s));
  return Committed::kReported;
}

}  // namespace vm::data

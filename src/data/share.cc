#include "data/share.h"

#include <chrono>
#include <thread>

#include "data/data.h"
#include "data/store.h"
#include "engine/database.h"
#include "program/helpers.h"

namespace vm::data {
namespace {

using engine::FolderShare;
using engine::Status;
using Clock = std::chrono::steady_clock;

// How often a wait tries the lock again, when LOCKED says that it waits, and
// when RETRY_LOCK asks whether to go on.
constexpr auto kPoll = std::chrono::milliseconds(20);
constexpr auto kShowLocked = std::chrono::milliseconds(500);
constexpr auto kAskRetry = std::chrono::seconds(5);

constexpr const char* kInUseAlone = "Folder in use alone by another program: try later";

// Waits for `attempt` to stop meeting a conflict, with the prompts.
template <class Attempt>
bool WaitWithPrompts(program::Program& p, const std::string& table, Attempt attempt) {
  Status s = attempt();
  if (s.ok()) return true;
  auto start = Clock::now();
  bool shown = false;
  for (;;) {
    if (s.code() != Status::Code::kConflict) {
      ShowError(p, "Lock failed: " + s.message());
      return false;
    }
    const auto waited = Clock::now() - start;
    if (waited >= kAskRetry) {
      if (!RETRY_LOCK(p, table)) return false;
      start = Clock::now();
      shown = false;
    } else if (!shown && waited >= kShowLocked) {
      LOCKED(p, table);
      shown = true;
    } else {
      std::this_thread::sleep_for(kPoll);
    }
    s = attempt();
    if (s.ok()) {
      if (shown) p.con.ClearEol(p.s.MSG_ROW2, 0);
      return true;
    }
  }
}

}  // namespace

void FollowFolderMode(program::Program& p) {
  engine::Database& db = p.db;
  db.set_refusal(Status::OK());
  auto mode = engine::ReadFolderMode(db.base_env(), db.dir());
  if (!mode.ok()) {
    db.set_share(nullptr);
    db.set_refusal(Status::Conflict(std::string("Data folder refused: ") + engine::kShareFileName +
                                    " is unsound"));
    return;
  }
  if (*mode == engine::FolderMode::kExclusive) {
    db.set_share(nullptr);
    return;
  }
  if (db.share() != nullptr) {
    db.set_exclusive(false);  // joined already: shared opens, as at the join
    // Back from the menu, where it stepped out of the folder.
    if (db.share()->Return().code() == Status::Code::kConflict) {
      db.set_refusal(Status::Conflict(kInUseAlone));
    }
    return;
  }
  auto share = FolderShare::Join(db.base_env(), db.dir());
  if (share.ok()) {
    db.set_share(std::move(*share));
    return;
  }
  const Status& s = share.status();
  if (s.code() == Status::Code::kUnsupported) {
    db.set_refusal(
        Status::Conflict("Shared folder refused: its file system keeps no record locks"));
  } else if (s.code() == Status::Code::kConflict) {
    db.set_refusal(Status::Conflict(kInUseAlone));
  } else {
    db.set_refusal(Status::Conflict(std::string("Data folder refused: ") + engine::kShareFileName +
                                    " is unsound"));
  }
}

void LeaveFolder(program::Program& p) {
  engine::Database& db = p.db;
  FolderShare* share = db.share();
  if (share == nullptr || share->writing() || share->alone()) return;
  for (int n = 1; n <= engine::Database::kAreaCount; ++n) {
    if (db.area(n).used()) return;
  }
  share->StepOut();
}

std::string FolderRefusal(program::Program& p) {
  return p.db.refusal().ok() ? std::string() : p.db.refusal().message();
}

bool WaitForWriter(program::Program& p, const std::string& table) {
  FolderShare* share = p.db.share();
  if (share == nullptr || share->writing()) return true;
  return WaitWithPrompts(p, table, [&] { return share->TryWrite(); });
}

bool WriterHold::Take() {
  FolderShare* share = p_.db.share();
  if (share == nullptr || share->writing()) return true;
  if (!WaitForWriter(p_, table_)) return false;
  held_ = true;
  return true;
}

void WriterHold::Release() {
  if (held_ && p_.db.share() != nullptr) p_.db.share()->EndWrite(true);
  held_ = false;
}

SharedRead::SharedRead(program::Program& p, const std::string& routine, int line) : p_(p) {
  FolderShare* share = p.db.share();
  if (share == nullptr || share->writing() || p.db.changes() != engine::Database::Changes::kNone) {
    return;
  }
  // A posting in progress ends in a moment; should it take longer, the
  // message row says what the program waits for.
  Status s = share->BeginRead(false);
  const auto start = Clock::now();
  bool shown = false;
  while (s.code() == Status::Code::kConflict) {
    if (!shown && Clock::now() - start >= kShowLocked) {
      LOCKED(p, routine.substr(0, routine.find('_')));
      shown = true;
    }
    std::this_thread::sleep_for(kPoll);
    s = share->BeginRead(false);
  }
  if (shown) p.con.ClearEol(p.s.MSG_ROW2, 0);
  if (!s.ok()) return;  // locks that fail now: read without, as an exclusive folder does
  held_ = true;
  auto changed = share->Changed();
  if (!changed.ok()) return;
  if (!*changed || RunDb(p, routine, line, [&] { return p.db.ReopenAll(); })) share->CaughtUp();
}

SharedRead::~SharedRead() {
  if (held_ && p_.db.share() != nullptr) p_.db.share()->EndRead();
}

bool RecordLock::Lock(const std::string& table, int area, uint32_t recno) {
  Unlock();
  FolderShare* share = p_.db.share();
  if (share == nullptr || recno == 0) return true;
  // Another operator holds a record for as long as the entry takes: the
  // choice comes at once, and each Retry (or five seconds without a key)
  // tries again.
  for (;;) {
    Status s = share->TryRecordLock(area, recno);
    if (s.ok()) break;
    if (s.code() != Status::Code::kConflict) {
      ShowError(p_, "Lock failed: " + s.message());
      return false;
    }
    if (!RETRY_LOCK(p_, table)) return false;
  }
  area_ = area;
  recno_ = recno;
  return true;
}

void RecordLock::Unlock() {
  if (recno_ != 0 && p_.db.share() != nullptr) p_.db.share()->EndRecordLock(area_, recno_);
  recno_ = 0;
}

FolderAlone::FolderAlone(program::Program& p) : p_(p) {
  FolderShare* share = p.db.share();
  if (share == nullptr || share->alone()) return;
  ok_ = share->TakeAlone().ok();
  taken_ = ok_;
}

FolderAlone::~FolderAlone() {
  if (taken_ && p_.db.share() != nullptr) p_.db.share()->EndAlone();
}

std::string FolderAlone::message() {
  return "Another program has the folder open: this needs it alone";
}

}  // namespace vm::data

#include "masters/maintenance.h"

#include <algorithm>

#include "data/posting.h"
#include "data/rules.h"
#include "data/store.h"
#include "data/tables.h"
#include "engine/database.h"
#include "forms/form_helpers.h"
#include "forms/skeleton.h"
#include "program/helpers.h"

namespace vm::masters {

namespace {

constexpr char kDataEntryRequired[] = "Data entry required, no spaces allowed";

}  // namespace

bool Blank(const std::string& text) { return data::IsBlankEntry(text); }

void SayValue(program::Program& p, int row, int col, const engine::Value& v,
              const std::string& picture) {
  forms::SayIn(p, p.s.f_say, row, col, v, picture);
}

void SayText(program::Program& p, int row, int col, const std::string& text, int width) {
  forms::SayTextIn(p, p.s.f_say, row, col, text, width);
}

void RequireEntry(program::Program& p, const std::string& value, bool& redo) {
  if (!Blank(value)) return;
  ShowError(p, kDataEntryRequired);
  redo = true;
}

void Maintenance::Message(const std::string& text, bool bell) { ShowError(p_, text, bell); }

void Maintenance::Run() {
  program::Settings& s = p_.s;
  // The reference loop: one key asked for on a blank form per round.
  for (;;) {
    form_.clear();
    // The blank form comes back over everything but the message rows, so a
    // refusal shown on the way out of the last round ("Supplier active - not
    // deleted") stays readable while the next key is typed; the key's input
    // clears the rows when it ends.
    const console::Region messages = p_.con.Save(s.MSG_ROW1, 0, s.MSG_ROW2, console::kCols - 1);
    p_.con.Restore(s.IMAGE_1);
    p_.con.Restore(messages);
    form_.read(false, "B");
    if (s.EXIT_REQ) {
      form_.finish();
      return;  // a finish routine that left RET_MASTER clear still ends the module
    }
    seek_func_ = "RG";
    RecordLoop();
  }
}

void Maintenance::RecordLoop() {
  program::Settings& s = p_.s;
  for (;;) {
    form_.seek(seek_func_);
    // The status of this seek, kept apart from SEEK_STAT: showing a record
    // may search other tables (the stock form looks its supplier up).
    int status = s.SEEK_STAT;
    std::string options;
    if (status == 0) {
      form_.say();
      if (form_.deleted()) {
        Message(s.T(program::Text::kMarkedForDeletion), false);
        options = s.T(program::Text::kUndoOptions);
      } else {
        options = s.T(program::Text::kAmendOptions);
      }
    } else if (status == 1) {
      Message(s.T(program::Text::kNotFoundOnDatabase), false);
      options = s.T(program::Text::kInsertOptions);
    } else if (seek_func_ == "RG") {
      Message(s.T(program::Text::kNotFoundOnDatabase), false);
      options = s.T(program::Text::kInsertReenter);
    } else {
      // Stepped past an end: the record last shown stays, found again by its key.
      Message(seek_func_ == "RP" ? s.T(program::Text::kStartOfDatabase)
                                 : s.T(program::Text::kEndOfDatabase),
              true);
      form_.seek("RG");
      status = s.SEEK_STAT;
      if (status != 0) {
        options = s.T(program::Text::kInsertReenter);
      } else {
        options =
            form_.deleted() ? s.T(program::Text::kUndoOptions) : s.T(program::Text::kAmendOptions);
      }
    }

    forms::AskOptions(p_, options);
    const std::string reply = s.REPLY_OUT;
    if (s.EXIT_REQ || reply == s.T(program::Text::kReenterLetter)) return;  // Re-enter
    if (reply == s.T(program::Text::kNextLetter)) {  // Next: after a miss the seek stands on it
      seek_func_ = status == 1 ? "RR" : "RN";
      continue;
    }
    if (reply == s.T(program::Text::kPreviousLetter)) {  // Previous
      seek_func_ = "RP";
      continue;
    }
    action_ = reply;
    // Amend, Delete and Undo (the recall) each rewrite the record: held
    // from the choice to the write.
    data::RecordLock record_lock(p_);
    if ((reply == s.T(program::Text::kAmendLetter) || reply == s.T(program::Text::kDeleteLetter) ||
         reply == s.T(program::Text::kUndoLetter)) &&
        !LockRecord(record_lock)) {
      return;
    }
    if (reply == s.T(program::Text::kUndoLetter)) {  // Undo
      form_.before_update(action_);
      if (!form_.vetoed()) {
        form_.recall();
      }
    } else if (reply == s.T(program::Text::kDeleteLetter)) {  // Delete
      s.MSG_LINE1.clear();
      s.MSG_LINE2.clear();
      forms::AskOptions(p_, s.T(program::Text::kYesNo),
                        {s.T(program::Text::kProceedToDelete), s.T(program::Text::kCancelDelete)});
      if (!s.EXIT_REQ && s.REPLY_OUT == s.T(program::Text::kYesLetter)) {
        form_.before_update(action_);
        if (!form_.vetoed()) {
          form_.mark();
        }
      }
    } else if (reply == s.T(program::Text::kAmendLetter) ||
               reply == s.T(program::Text::kInsertLetter)) {  // Amend, Insert
      EntryLoop();
    }
    return;
  }
}

void Maintenance::EntryLoop() {
  program::Settings& s = p_.s;
  resume_at_last_ = false;
  screen_ = 1;
  inserting_ = action_ == s.T(program::Text::kInsertLetter);
  // F2 may skip the remaining fields only when amending.
  s.SKIP_ON = action_ == s.T(program::Text::kAmendLetter);
  while (screen_ == 1) {
    form_.read(resume_at_last_, "A");
    if (s.EXIT_REQ) {
      screen_ = 0;  // back past the first field: abandoned
      break;
    }
    forms::AskOptions(
        p_, s.T(program::Text::kYesNoReenter),
        {s.T(program::Text::kEntriesCorrect), s.T(program::Text::kEntryIncorrectGoBack),
         s.T(program::Text::kCancelEntries)});
    if (s.EXIT_REQ || s.REPLY_OUT == s.T(program::Text::kNoLetter)) {
      resume_at_last_ = true;  // No: resume at the last field
    } else if (s.REPLY_OUT == s.T(program::Text::kReenterLetter)) {
      screen_ = 0;  // Re-enter: abandoned
    } else if (s.REPLY_OUT == s.T(program::Text::kYesLetter)) {
      screen_ = 2;
    }
  }
  if (screen_ == 0) return;
  form_.before_update(action_);
  if (!form_.vetoed()) {
    if (inserting_ || p_.db.share() == nullptr) {
      form_.write(inserting_);
    } else {
      WriteAmend();
    }
  }
}

bool Maintenance::LockRecord(data::RecordLock& lock) {
  if (p_.db.share() == nullptr || form_.table.empty()) return true;
  const data::TableDef* def = data::FindTable(form_.table);
  if (def == nullptr) return true;
  const int recno = data::TableState(p_, form_.table, form_.table + "_S").recno();
  if (!lock.Lock(form_.table, def->area, static_cast<uint32_t>(std::max(recno, 0)))) return false;
  // Another operator may have changed it just before: shown as it is now.
  form_.seek("RR");
  form_.say();
  return true;
}

void Maintenance::WriteAmend() {
  data::Posting posting(p_, form_.table + "_A", 3);
  if (posting.cancelled()) return;
  // The operator's entries, the kept fields read again, then the entries back.
  std::vector<std::pair<std::string, engine::Value>> entries;
  const data::TableDef* def = data::FindTable(form_.table);
  const std::string routine = form_.table + "_A";
  if (def != nullptr) {
    for (const engine::FieldDef& f : def->fields) {
      if (auto var = data::ResolveBuffer(p_, routine, 1, f.name)) {
        entries.emplace_back(f.name, var->Get());
      }
    }
  }
  form_.seek("RR");
  const bool found = p_.s.SEEK_STAT == 0;
  for (auto& [name, value] : entries) {
    const bool kept =
        std::find(form_.kept.begin(), form_.kept.end(), name) != form_.kept.end() && found;
    if (kept) continue;
    if (auto var = data::ResolveBuffer(p_, routine, 1, name)) var->Set(value);
  }
  form_.write(false);
  posting.Commit();
}

}  // namespace vm::masters

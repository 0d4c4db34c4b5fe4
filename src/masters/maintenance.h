// The flow both master-file maintenance modules follow, and the small screen
// helpers they share.
//
// A maintenance form asks for a key on a blank form (the reference loop),
// looks the record up and offers what can be done with it on the option bar
// (the record loop: amend, delete, undo, insert, next, previous, re-enter),
// and for amend and insert walks the form's fields until the operator
// confirms or abandons the entry (the entry loop). What depends on the table
// and the screen comes from the module through MaintenanceForm.
//
// Guarantees:
//  1. Nothing is written unless the operator confirmed it: an abandoned entry,
//     a "No" to the deletion question and an exit request write nothing.
//  2. A write, mark or recall is made only when the module's before-update
//     check left its veto (U_SUPP, U_STOCK) clear.
//  3. The end of the module (a table that cannot be opened, the finish
//     routine) breaks to the module's recovery point (Program::Unwind);
//     leaving at the key prompt runs the module's finish routine.
//  4. The option bar offered for a record marked for deletion never offers
//     Amend or Delete: only Undo, Next, Previous and Re-enter.
//  5. A refusal shown when an action ends (the before-update check's
//     message) stays on its message row while the next key is typed.
//  6. In a shared folder, Amend and Delete hold the record's lock from the
//     choice to the write (another operator choosing either on the same
//     record waits, with RETRY_LOCK), the record is shown again as it is
//     when the lock is taken, and an amend takes the fields postings keep
//     as they are at the write.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "data/share.h"
#include "engine/value.h"
#include "program/program.h"

namespace vm::masters {

// The module's side of the flow. Every member must be set.
struct MaintenanceForm {
  // Empties the record buffers at the top of each round (SUPP_I, ORHEAD_I).
  std::function<void()> clear;
  // The field sequence: mode "B" asks for the key only, "A" the other fields
  // (from the last one when last_field is true). EXIT_REQ tells the way out.
  std::function<void(bool last_field, const std::string& mode)> read;
  // Searches the table by its key index: "RG" by the key in the buffer,
  // "RN", "RP", "RR" (SUPP_S with index 1).
  std::function<void(const std::string& func)> seek;
  // Shows the record in the buffer on the form (BSAY_1).
  std::function<void()> say;
  std::function<bool()> deleted;  // the record loaded carries the deletion mark (D_SUPP)
  std::function<bool()> vetoed;   // the before-update check refused the update (U_SUPP)
  // The check before an update; action_ is the action letter (BBFU_STMT).
  std::function<void(const std::string& action_)> before_update;
  std::function<void(bool new_rec)> write;  // SUPP_A
  std::function<void()> mark;               // SUPP_D
  std::function<void()> recall;             // SUPP_R
  std::function<void()> finish;             // BFINISH: closes the tables, breaks
  // The table (SUPP, STOCK), and the fields of it that postings keep and the
  // form only shows (SALES): in a shared folder an amend or deletion holds
  // the record's lock, and an amend writes those fields as they are then.
  std::string table;
  std::vector<std::string> kept;
};

// The reference, record and entry loops. Run returns only by a break (the
// finish routine breaks when the operator leaves at the key prompt).
class Maintenance {
 public:
  Maintenance(program::Program& p, MaintenanceForm form) : p_(p), form_(std::move(form)) {}
  void Run();

 private:
  void RecordLoop();
  void EntryLoop();
  // Shows `text` on the second message row as an error; without the bell
  // when `bell` is false.
  void Message(const std::string& text, bool bell);
  // Takes the lock of the record loaded (a shared folder) and shows it again;
  // false when the operator cancelled the wait.
  bool LockRecord(data::RecordLock& lock);
  // The amend's write: in a shared folder one posting that reads the kept
  // fields again and writes the operator's entries with them.
  void WriteAmend();

  program::Program& p_;
  MaintenanceForm form_;
  // The module's locals: the next seek, the action chosen, the entry's screen
  // number, whether the entry resumes at the last field, whether it inserts.
  std::string seek_func_, action_;
  int screen_ = 0;
  bool resume_at_last_ = false, inserting_ = false;
};

// True when a text is empty or all blanks.
bool Blank(const std::string& text);

// Writes a value at (row, col) in colour f_say, under `picture` when given;
// the console colours are c_screen and f_get afterwards.
void SayValue(program::Program& p, int row, int col, const engine::Value& v,
              const std::string& picture = "");
// A text filled with blanks (or cut) to exactly `width`, in colour f_say.
void SayText(program::Program& p, int row, int col, const std::string& text, int width);

// The mode-2 rule of a required field: an empty or blank value is refused
// with "Data entry required, no spaces allowed" and the field input again.
void RequireEntry(program::Program& p, const std::string& value, bool& redo);

}  // namespace vm::masters

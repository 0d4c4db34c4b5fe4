// Posting: one all-or-nothing change to the tables open in the work areas.
//
// Everything the record routines and the engine write between the start of a
// Posting and its Commit (records rewritten, records appended, index pages,
// header counts) reaches the files together, or none of it does: a stop at any
// moment (kill, power loss), a failed write or sync, or an error that reaches
// the database-error handler in the middle leaves the tables as they were
// before the Posting began.
//
// Use:
//   data::Posting posting(p, "DPOST_1", 3);   // routine and line for error reports
//   ... the record routines (T_S, T_A, ...) change the records ...
//   if (posting.Commit() != Committed::kWritten) return;  // nothing was written
//   posting.Commit();                           // or, with nothing left to do
//
// A Posting destroyed without Commit (F9, a Break to the recovery point, an
// exception) undoes every change made under it. An error reported to the
// database-error handler while a Posting is open undoes the Posting first,
// so the operator sees the message over tables exactly as before.
// A Posting made while another is open joins it: its Commit only says whether
// the outer one is still whole, and the outer one commits.
// Until Commit the changed bytes are held in memory (about twice what the
// posting changes, with the bytes they replace): a posting that rewrites a
// whole large table needs that much.
// Packing a table and building its indexes are refused inside a Posting:
// they replace whole files, each all or nothing on its own.
// In a shared folder the Posting holds the folder's writer from its start to
// its end: a posting of another program waits, and this one first reads
// what others committed (engine/share.h).
// REQUIRES: the tables it changes stay open until it ends.
#pragma once

#include <string>

#include "program/program.h"

namespace vm::data {

// What a Commit came to. A failure needs no handling by the caller: it has
// gone to the database-error handler already and nothing of the Posting
// remains, so a caller with nothing left to do may leave the answer unread.
enum class Committed {
  kWritten,   // every change is durable
  kReported,  // nothing was written; the failure (or the undo before it) was reported
};

class Posting {
 public:
  Posting(program::Program& p, std::string routine, int line);
  ~Posting();
  Posting(const Posting&) = delete;
  Posting& operator=(const Posting&) = delete;

  // Makes every change durable (synced). Inside another posting it says
  // whether the outer one is still whole.
  Committed Commit();

  // In a shared folder a posting first waits for the folder's writer (with
  // the lock-conflict prompts); when the operator cancels that wait, nothing
  // can be written under it and the caller goes back to its screen.
  bool cancelled() const { return cancelled_; }

 private:
  program::Program& p_;
  std::string routine_;
  int line_;
  bool done_ = false;
  bool owner_ = false;  // began the transaction (not joined to an outer one)
  bool cancelled_ = false;
};

}  // namespace vm::data

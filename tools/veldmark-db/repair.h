// Repair: settles a table whose header record count disagrees with its file:
// whole records past the count (another program's append that did not
// finish, or damage), fewer records than counted, or part of a record after
// the last whole one. The program reads such a table and writes nothing to
// it until it is settled; nothing settles it but the user's choice here.
//
// Guarantees: without a choice the table is only read: what the header
// counts, what the file holds and the records past the count are shown, and
// no byte changes. With kTake the whole records past the count are taken in
// (the count rises to them); with kCut they are cut off; a count higher than
// the records held comes down to them either way, and part of a record after
// the last one kept is cut. The change goes through the rollback journal
// (all of it or none), then the table's index files are rebuilt.
#pragma once

#include <ostream>
#include <string>

#include "data/tables.h"
#include "engine/env.h"
#include "engine/status.h"

namespace vm::tool {

enum class RepairChoice { kShow, kTake, kCut };

struct RepairOutcome {
  bool needed = false;   // the count disagreed with the file
  bool changed = false;  // and was settled now
};

// Shows or settles the record count of table `def` in `dir`; what it found
// and did goes to `out`, warnings to `warn`. `shown_dir` is the folder as the
// user named it, for the commands it suggests.
engine::Result<RepairOutcome> RepairTable(engine::Env& env, const std::string& dir,
                                          const std::string& shown_dir, const data::TableDef& def,
                                          RepairChoice choice, std::ostream& out,
                                          std::ostream& warn);

}  // namespace vm::tool

/*
 * Sets the engine's modes and closes its tables through p.db, doing nothing while no database is
 * attached.
 */
#include "shell/tables.h"

#include "data/engine/database.h"

namespace vm {

void SetTableModes(Program& p) {
  if (p.db == nullptr) return;
  p.db->set_unique(false);
  p.db->set_soft_seek(true);
}

void SetExclusiveOpening(Program& p) {
  if (p.db != nullptr) p.db->set_exclusive(true);
}

void CloseAllTables(Program& p) {
  if (p.db != nullptr) (void)p.db->CloseAll();
}

}  // namespace vm

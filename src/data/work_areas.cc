#include "data/work_areas.h"

#include <string>
#include <vector>

#include "data/share.h"
#include "data/tables.h"
#include "engine/database.h"

namespace vm::data {
namespace {

std::string BaseUpper(std::string name) {
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  return engine::AsciiUpper(name);
}

}  // namespace

void SetTableModes(program::Program& p) {
  p.db.set_unique(false);
  p.db.set_soft_seek(true);
}

void SetExclusiveOpening(program::Program& p) {
  p.db.set_exclusive(true);
  // A shared folder opens its tables for shared use instead.
  data::FollowFolderMode(p);
}

void CloseAllTables(program::Program& p) {
  const int selected = p.db.selected();
  for (int n = 1; n <= engine::Database::kAreaCount; ++n) {
    engine::WorkArea& area = p.db.area(n);
    if (!area.used()) continue;
    // Name the table's index files that are not attached, so that closing
    // keeps them current when nothing their keys depend on changed.
    std::vector<std::string> others;
    if (const data::TableDef* def = data::FindTable(area.alias())) {
      for (const data::IndexDef& ix : def->indexes) {
        bool attached = false;
        for (int i = 1; i <= static_cast<int>(area.index_count()); ++i)
          if (BaseUpper(area.index_name(i)) == ix.file) attached = true;
        if (!attached) others.push_back(ix.file);
      }
    }
    if (p.db.Select(n).ok()) (void)p.db.CloseTable(others);
  }
  p.db.SelectArea(selected);
}

}  // namespace vm::data

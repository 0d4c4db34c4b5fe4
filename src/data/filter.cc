#include "data/filter.h"

#include <map>
#include <memory>

#include "data/tables.h"
#include "engine/database.h"

namespace vm::data {
namespace {

struct Filter {
  std::string text;
  TableFilterTest test;
  bool known = true;  // false: a text whose test was set on the engine directly
};

// The filters of one program, by table name.
struct FilterBook {
  std::map<std::string, Filter> set;    // as SetTableFilter left them
  std::map<std::string, Filter> saved;  // as T_filter_save found them
};

// The open work area of a table, selected; nullptr when the table is not open.
engine::WorkArea* SelectTable(program::Program& p, const data::TableDef& def) {
  engine::WorkArea* area = p.db.FindArea(def.name);
  if (area == nullptr) return nullptr;
  p.db.SelectArea(area->number());
  return area;
}

// T_filter_save (save true) or T_filter_restore of one table. The routines
// of one program share one book, which SetTableFilter finds through them.
struct FilterRoutine {
  program::Program* p;
  std::shared_ptr<FilterBook> book;
  const data::TableDef* def;
  bool save;

  void operator()() const {
    engine::WorkArea* area = SelectTable(*p, *def);
    if (save) {
      Filter found{area != nullptr ? area->filter_text() : std::string(), nullptr, true};
      if (!found.text.empty()) {
        auto set = book->set.find(def->name);
        if (set != book->set.end() && set->second.text == found.text)
          found.test = set->second.test;
        else
          found.known = false;
      }
      book->saved[def->name] = std::move(found);
      return;
    }
    auto saved = book->saved.find(def->name);
    if (saved == book->saved.end()) return;
    Filter f = std::move(saved->second);
    book->saved.erase(saved);
    if (area == nullptr || !f.known) return;
    area->SetFilter(f.text, f.test);
    book->set[def->name] = std::move(f);
  }
};

std::string SaveName(const data::TableDef& def) { return def.name + "_filter_save"; }

}  // namespace

void SetTableFilter(program::Program& p, std::string_view table, std::string text,
                    TableFilterTest test) {
  const data::TableDef* def = data::FindTable(table);
  if (def == nullptr) return;
  engine::WorkArea* area = SelectTable(p, *def);
  if (area == nullptr) return;
  if (text.empty() || !test) {
    text.clear();
    test = nullptr;
  }
  area->SetFilter(text, test);
  const program::Registry::Proc* proc = p.reg.FindProc(SaveName(*def));
  const FilterRoutine* routine = proc != nullptr ? proc->target<FilterRoutine>() : nullptr;
  if (routine != nullptr) routine->book->set[def->name] = Filter{std::move(text), std::move(test)};
}

void RegisterTableFilters(program::Program& p) {
  auto book = std::make_shared<FilterBook>();
  for (const data::TableDef& def : data::Tables()) {
    p.reg.DefProc(SaveName(def), FilterRoutine{&p, book, &def, true});
    p.reg.DefProc(def.name + "_filter_restore", FilterRoutine{&p, book, &def, false});
  }
}

}  // namespace vm::data

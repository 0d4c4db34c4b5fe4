// What the parts of the data checker share: the state of one check (the
// folder, its limits, the report being written), the tables as read, and the
// ordering of breaches found out of listing order. Not for use outside
// src/check.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check/checker.h"
#include "data/tables.h"
#include "engine/dbf_file.h"
#include "engine/expression.h"
#include "engine/field.h"
#include "engine/index_builder.h"
#include "engine/status.h"

namespace vm::check {

// One check: where it reads and sorts, and the report it writes.
class Context {
 public:
  Context(engine::Env& env_in, std::string dir_in, std::string scratch_dir_in,
          const CheckLimits& limits_in, const CheckProgress& progress)
      : env(env_in),
        dir(std::move(dir_in)),
        scratch_dir(std::move(scratch_dir_in)),
        limits(limits_in),
        progress_(progress) {}

  // Lists a breach (a note when `note`), up to kMaxListedPerKind of each kind;
  // the breaches past that are only counted.
  void Add(BreachKind kind, std::string text, bool note = false);
  void Note(BreachKind kind, std::string text) { Add(kind, std::move(text), true); }
  // Tells the caller how far the check is.
  void Tell(const std::string& what, uint64_t done, uint64_t total) const {
    if (progress_) progress_(what, done, total);
  }

  engine::Env& env;
  const std::string dir;
  const std::string scratch_dir;
  const CheckLimits limits;
  CheckReport report;

 private:
  const CheckProgress& progress_;
  std::map<BreachKind, size_t> per_kind_;
};

// A key value quoted for a message: trailing blanks dropped, UTF-8.
std::string Quote(std::string_view raw);

// The tables the rules know.
enum class TableKind { kSupp, kStock, kHead, kLine, kOther };

// Positions in the table's definition of the fields the row rules read; -1
// for a field the table does not have.
struct RuleFields {
  int ref = -1, sname = -1, supadd1 = -1, type = -1;
  int code = -1, desc = -1, pricep = -1, prices = -1, qtyis = -1, qtyoo = -1;
  int ordno = -1, ordsup = -1, unitsord = -1, unitsdel = -1, ordstatus = -1;
  int tordno = -1, tordcode = -1, tordprice = -1, tordqty = -1, tordqtydel = -1;
};

// One table as read: the open file and the keys of its index definitions.
struct LoadedTable {
  const data::TableDef* def = nullptr;
  TableKind kind = TableKind::kOther;
  RuleFields at;
  std::unique_ptr<engine::DbfFile> file;
  bool usable = false;      // opened and laid out as defined
  bool fully_read = false;  // every record was read (the keys are complete)
  std::vector<int> offset;  // per definition field: offset in the record
  std::vector<std::optional<engine::Expression>> exprs;  // per index definition
  // Per index definition: the keys of every record, sorted as a rebuild
  // would hold them (null when the expression does not compile), and the
  // error that stopped the sort, if any.
  std::vector<std::unique_ptr<engine::EntrySorter>> sorted;
  std::vector<engine::Status> sort_errors;
};
// The tables as read, by name.
using LoadedTables = std::map<std::string, LoadedTable>;
// A record's field values, per definition field.
using Values = std::vector<engine::FieldView>;

// "SUPP record 7"
std::string Where(const LoadedTable& t, uint32_t recno);

// The breaches of one rule group, found in another order than they are
// listed in (a walk in key order of rules listed in record order). Keeps of
// each kind the first kMaxListedPerKind by their place in the listing, and
// counts the rest, so that handing them over in order lists exactly what a
// walk in listing order would have.
class Section {
 public:
  // The breach's place in the listing: its record number, then `nth`, its
  // position among the breaches of that record.
  void Add(uint64_t record, int nth, BreachKind kind, std::string text, bool note = false);
  // Breaches found in listing order.
  void Append(BreachKind kind, std::string text) { Add(next_++, 0, kind, std::move(text)); }
  // Lists the breaches kept in their order, and counts the rest as unlisted.
  void HandOver(Context& ctx);

 private:
  struct Item {
    uint64_t record;
    int nth;
    std::string text;
    bool note;
    BreachKind kind;
    std::pair<uint64_t, int> Place() const { return {record, nth}; }
  };
  std::map<BreachKind, std::vector<Item>> kept_;
  uint64_t unlisted_ = 0;
  uint64_t next_ = 0;
};

// The steps of a check, in the order CheckData runs them.
class CrossRules;
// J1: journals refused now or before.
void CheckJournal(Context& ctx);
// The table's kind and the positions of the fields its row rules read.
void ResolveRuleFields(LoadedTable& t);
// One read of the table: its header, memo and value rules, its rows to
// `rows`, and the keys of its index definitions sorted. `last`: no table is
// read after it (its rows need not wait on disk).
void ScanTable(Context& ctx, LoadedTable& t, CrossRules& rows, bool last);
// X1 to X4 over the table's index files, against the keys ScanTable sorted.
void CheckIndexes(Context& ctx, LoadedTable& t);

}  // namespace vm::check

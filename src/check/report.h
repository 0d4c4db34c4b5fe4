// What the data checker finds: the kinds of breach (numbered by the rules of
// check/checker.h), one breach, and the report of one check.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vm::check {

enum class BreachKind {
  kTable,              // H1
  kRecordCount,        // H2
  kUnfinishedAppend,   // H3
  kMemo,               // H4
  kValue,              // H5
  kIndexMissing,       // X1 (a note)
  kIndexDamaged,       // X1 (does not open), X2
  kIndexStale,         // X3 (a note)
  kIndexEntries,       // X4
  kDuplicateKey,       // I1
  kFieldRule,          // I2
  kNegative,           // I3
  kDanglingReference,  // I4
  kDeletedReferenced,  // I5
  kOrderSupplier,      // I6
  kUnitsOrdered,       // I7
  kUnitsDelivered,     // I7
  kOrderStatus,        // I8
  kQuantityOnOrder,    // I9
  kOverDelivered,      // I10
  kVersion,            // H6
  kPartialRecord,      // H7
  kMemoHeader,         // H8
  kUnfinishedPack,     // H9
  kRefusedJournal,     // J1
};

// The short name printed before a breach ("qtyoo", "index-stale", ...).
const char* BreachKindName(BreachKind kind);

struct Breach {
  BreachKind kind;
  std::string text;   // UTF-8, one line: where, then what is wrong
  bool note = false;  // worth knowing, but the data is still coherent
  // "kind: text"
  std::string ToString() const;
};

struct CheckReport {
  // At most kMaxListedPerKind breaches of each kind are listed; the rest are
  // only counted in `unlisted`.
  static constexpr size_t kMaxListedPerKind = 1000;

  std::vector<Breach> breaches;
  uint64_t unlisted = 0;
  int tables_read = 0;
  int indexes_checked = 0;
  uint64_t records = 0;  // records read, over all tables

  // No breaches (notes do not count).
  bool ok() const;
  // One line per breach ("kind: text"; notes as "note: kind: text"), then one
  // for the unlisted ones if any.
  std::vector<std::string> Lines() const;
  // "4 tables, 1234 records, 8 index files: no breaches" (or the breach count).
  std::string Summary() const;
  bool Has(BreachKind kind) const;
};

}  // namespace vm::check

// The data sets the companion tool writes: the four empty tables, the small
// demonstration set, large generated sets for benchmarks, and the index
// files over them.
//
// Guarantees: nothing is written over an existing table (any case of its
// file names); a write that fails removes every file it created, so a
// directory is left either complete or as it was. Every data set written
// here passes the checker (check/checker.h): keys unique, each order's lines
// name stock lines of the order's supplier, QTYOO = the open quantities,
// UNITSORD / UNITSDEL = the sums of the lines, ORDSTATUS true exactly when
// complete, SALES = delivered quantity x line price, QTYIS >= delivered.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "data/tables.h"
#include "engine/database.h"
#include "engine/env.h"
#include "engine/status.h"

namespace vm::tool {

// Told how far a long piece of work is: what it does ("STOCK: rebuilding
// STOCK1, STOCK2, STOCK3"), and `done` of `total` units (0 when not known).
// Called every few thousand records.
using Progress = std::function<void(const std::string& what, uint64_t done, uint64_t total)>;

// The record and memo files the four tables consist of: SUPP.DBF, ORHEAD.DBF,
// STOCK.DBF, STOCK.DBT, ORTRAN.DBF.
std::vector<std::string> TableFileNames();
// Those of them present in `dir`, as named there (any case).
std::vector<std::string> ExistingTableFiles(engine::Env& env, const std::string& dir);

// The four empty tables with the layouts of tables.h, and their index files.
// kInvalidArgument naming the files when any table file exists already.
engine::Status CreateTables(engine::Env& env, const std::string& dir);

// Rebuilds every index file of one table in one pass over its records;
// `progress` (may be empty) hears how far it is.
engine::Status BuildTableIndexes(engine::Env& env, const std::string& dir,
                                 const data::TableDef& def,
                                 const engine::BuildProgress& progress = nullptr);
// The same for the four tables; `progress` (may be empty) hears how far each is.
engine::Status RebuildAllIndexes(engine::Env& env, const std::string& dir,
                                 const Progress& progress = {});

struct DataSetCounts {
  uint64_t suppliers = 0, stock_lines = 0, orders = 0, order_lines = 0;
};

// CreateTables, then the demonstration data set, then the index files: a
// dozen suppliers of the three types, forty stock lines with notes, open,
// part-delivered and complete orders, one supplier and one stock line marked
// deleted (neither named by an order).
engine::Result<DataSetCounts> WriteSample(engine::Env& env, const std::string& dir);

struct GenerateOptions {
  static constexpr uint64_t kMaxSuppliers = 60466176;  // 36^5 references
  static constexpr uint64_t kMaxStock = 60466176;      // 36^5 codes
  static constexpr uint64_t kMaxOrders = 9999999;      // "P" + 7 digits

  uint64_t suppliers = 100;
  uint64_t stock = 1000;
  uint64_t orders = 100;
  uint64_t seed = 1;
  // Every n-th stock line is marked deleted (and not ordered); 0 = none.
  uint64_t deleted_stock_every = 0;
  // One stock line in this many has notes; 0 = none.
  uint64_t memo_every = 50;
  // Percentage of orders that are completely delivered, the rest open or
  // part-delivered; -1 = a third each.
  int complete_percent = -1;
};

// CreateTables, then a data set of the given size with the same rules as the
// sample, written in bulk, then the index files. The same options give the
// same files. Memory: a fixed budget and about 24 bytes a supplier, however
// many stock lines and orders; the order lines' quantities are sorted by
// stock line through an unnamed scratch file in `dir`. kInvalidArgument for
// sizes out of range (orders without stock lines, or so many orders that a quantity or turnover
// field would overflow).
engine::Result<DataSetCounts> Generate(engine::Env& env, const std::string& dir,
                                       const GenerateOptions& options,
                                       const Progress& progress = {});

}  // namespace vm::tool

// The order and delivery postings of veldmark_bench: the real modules (C and
// D of the main menu) driven on an in-memory terminal over the generated
// tables, F10 timed, against SQLite doing the same writes.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace vm::bench {

// Posts `orders` orders of 20 lines each through the order module and then
// delivers each in full through the delivery module, over the tables in
// `dir` (their indexes current); `sql` (rollback journal,
// synchronous=EXTRA: the goal's ratio) and `wal` (WAL, synchronous=FULL:
// for reference) each hold the same stock, ortran and orhead tables (supp is
// loaded here). Prints the figures and their floors.
void ModulePostingFigures(const std::string& dir, sqlite3* sql, sqlite3* wal, int orders,
                          uint64_t seed);

}  // namespace vm::bench

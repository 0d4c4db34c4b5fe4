// The import figure of veldmark_bench (--import): `veldmark-db import` of a
// generated stock table's CSV beside sqlite3's .import of the same file.
#pragma once

#include <cstdint>
#include <string>

namespace vm::bench {

// Generates the data, runs the figure and prints it; 0 when done.
int RunImportBench(uint64_t stock, std::string dir, bool keep);
// The child process's side ("--phase import"): imports DIR/supp.csv and
// DIR/stock.csv into a new folder DIR/peak, printing "seconds peak_kb" of
// the stock import.
int ImportPhase(const std::string& dir);

}  // namespace vm::bench

// The import of N generated stock lines (N/100 suppliers, notes on one line
// in 50, no orders) from the CSV that `dump --csv` writes of them:
//   engine   Import() of STOCK into a folder made by CreateTables whose
//            suppliers were imported before (untimed), the index files
//            rebuilt, everything synced
//   SQLite   the sqlite3 shell's .import of the same CSV into a table of the
//            same columns with the same three indexes (CODE unique,
//            PRICES-PRICEP, REF+CODE unique), a page cache of 64 MB (the
//            engine's memory bound), its default rollback journal and
//            synchronous=FULL; timed around the shell's process
// Best of three each, taking turns. Then the round trip: the dump of the
// imported tables must be the CSV files byte for byte; and the peak memory
// of the import, in a child process of its own.
#include "bench/import_bench.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "tools/veldmark-db/dataset.h"
#include "tools/veldmark-db/dump.h"
#include "tools/veldmark-db/import.h"

namespace vm::bench {
namespace {

using engine::Env;

std::string DumpCsv(Env& env, const std::string& table_path) {
  std::ostringstream out, warn;
  tool::DumpOptions o;
  o.csv = true;
  Check(tool::DumpTable(env, table_path, o, out, warn), "dump --csv");
  return out.str();
}

void Write(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
  if (!f) Die("cannot write " + path);
}

// A folder made by CreateTables with the suppliers imported; then the stock
// lines, timed.
double ImportInto(Env& env, const std::string& dir, const std::string& folder) {
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  Check(tool::CreateTables(env, folder), "create");
  tool::ImportOptions o;
  tool::ImportResult r;
  Check(tool::Import(env, folder, {{"SUPP", dir + "/supp.csv"}}, o, &r), "import SUPP");
  if (!r.ok()) Die("import SUPP: " + (r.errors.empty() ? "" : r.errors[0]));
  const double t0 = Now();
  Check(tool::Import(env, folder, {{"STOCK", dir + "/stock.csv"}}, o, &r), "import STOCK");
  const double seconds = Now() - t0;
  if (!r.ok()) Die("import STOCK: " + (r.errors.empty() ? "" : r.errors[0]));
  return seconds;
}

// sqlite3's .import, timed around the shell; < 0 when there is no sqlite3.
double SqliteImport(const std::string& dir) {
  const std::string db = dir + "/import.db";
  std::filesystem::remove(db);
  std::filesystem::remove(db + "-journal");
  Write(dir + "/import.sql",
        "PRAGMA cache_size=-65536;\n"
        "CREATE TABLE stock(RECNO INTEGER, DELETED TEXT, CODE TEXT, DESC TEXT, INFO TEXT,\n"
        "  REF TEXT, PRICEP REAL, PRICES REAL, QTYIS INTEGER, QTYOO INTEGER);\n"
        "CREATE UNIQUE INDEX stock1 ON stock(CODE);\n"
        "CREATE INDEX stock2 ON stock(PRICES-PRICEP);\n"
        "CREATE UNIQUE INDEX stock3 ON stock(REF, CODE);\n"
        ".import --csv --skip 1 '" +
            dir + "/stock.csv' stock\n");
  const std::string cmd = "sqlite3 '" + db + "' < '" + dir + "/import.sql' > /dev/null";
  const double t0 = Now();
  const int rc = std::system(cmd.c_str());
  const double seconds = Now() - t0;
  if (rc != 0) return -1;
  return seconds;
}

}  // namespace

int ImportPhase(const std::string& dir) {
  const double seconds = ImportInto(*Env::Posix(), dir, dir + "/peak");
  std::printf("%.6f %lld\n", seconds, PeakResidentKb());
  return 0;
}

int RunImportBench(uint64_t stock, std::string dir, bool keep) {
  Env& env = *Env::Posix();
  bool made = false;
  if (dir.empty()) {
    dir = MakeScratchDir();
    made = true;
  }
  const std::string source = dir + "/source";
  std::filesystem::remove_all(source);
  std::filesystem::create_directories(source);
  tool::GenerateOptions g;
  g.suppliers = std::max<uint64_t>(1, stock / 100);
  g.stock = stock;
  g.orders = 0;
  Check(tool::Generate(env, source, g).status(), "generate");
  const std::string supp_csv = DumpCsv(env, source + "/SUPP.DBF");
  const std::string stock_csv = DumpCsv(env, source + "/STOCK.DBF");
  Write(dir + "/supp.csv", supp_csv);
  Write(dir + "/stock.csv", stock_csv);
  std::printf("import of %llu stock lines from CSV (%.1f MB), %llu suppliers imported before\n",
              static_cast<unsigned long long>(stock), stock_csv.size() / 1e6,
              static_cast<unsigned long long>(g.suppliers));

  const bool have_sqlite = std::system("command -v sqlite3 > /dev/null 2>&1") == 0;
  double engine_best = 1e9, sqlite_best = 1e9;
  for (int run = 0; run < 3; ++run) {
    engine_best = std::min(engine_best, ImportInto(env, dir, dir + "/imported"));
    if (have_sqlite) {
      const double s = SqliteImport(dir);
      if (s < 0) Die("sqlite3 .import failed");
      sqlite_best = std::min(sqlite_best, s);
    }
  }
  const std::string child = RunPhaseInChild("import", dir);
  double child_s = 0;
  long long peak_kb = 0;
  if (std::sscanf(child.c_str(), "%lf %lld", &child_s, &peak_kb) != 2) {
    Die("import child: " + child);
  }
  std::printf("%-44s %11s %11s %8s\n", "", "engine", "SQLite", "ratio");
  Figure f;
  f.name = "import of the stock lines";
  f.engine = engine_best;
  f.sqlite = have_sqlite ? sqlite_best : engine_best;
  f.goal = have_sqlite ? 1.0 : 0;
  f.against = have_sqlite ? "sqlite3 shell .import, cache 64 MB, rollback journal, synchronous=FULL"
                          : "(sqlite3 not installed: no ratio)";
  f.peak_mb = peak_kb / 1024.0;
  PrintFigure(f);

  const bool same = DumpCsv(env, dir + "/imported/SUPP.DBF") == supp_csv &&
                    DumpCsv(env, dir + "/imported/STOCK.DBF") == stock_csv;
  std::printf("round trip: dump --csv of the imported tables %s the CSV imported\n",
              same ? "is byte for byte" : "DIFFERS FROM");
  if (made && !keep) std::filesystem::remove_all(dir);
  return same ? 0 : 1;
}

}  // namespace vm::bench

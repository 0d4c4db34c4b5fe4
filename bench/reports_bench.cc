// The figures of the stock report and the period end, beside SQLite doing
// the same work (veldmark_bench --reports):
//   stock report   the whole program on an in-memory terminal: main menu E,
//                  supplier order, pattern "*", to a print file / SQLite: the
//                  same join of stock lines and suppliers in STOCK3 order,
//                  formatted to a file the same way; its floor: writing the
//                  print file's bytes
//   period end     main menu F, Y / the same UPDATE and DELETEs in one
//                  transaction, then VACUUM of the three tables the period
//                  end packs, or no VACUUM, whichever is quicker
// on generated data: N stock lines, N/100 suppliers, N/10 orders, a share
// of them completely delivered (half for the report; each share given for
// the period end). SQLite holds each table in a database file of its own,
// attached to one connection, so that it compacts only what the period end
// packs (never the stock table, which it does not touch), with its files
// mapped and a page cache of 64 MB each. The program runs in a child
// process of its own for each figure, so its peak memory is its own. The
// report is also timed on a quarter and a half of the stock lines, for its
// growth (the better of two runs for each size).
#include "bench/reports_bench.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "data/tables.h"
#include "engine/database.h"
#include "engine/value.h"
#include "shell/shell.h"
#include "tools/veldmark-db/dataset.h"

namespace vm::bench {
namespace {

using engine::Env;

// --- the program side, in the child

// Runs the program over `dir` on an in-memory terminal; `drive` types keys
// and returns the seconds of the part it times.
int ProgramPhase(const std::string& dir,
                 const std::function<double(console::MemoryTerminal&)>& drive) {
  BenchProgram run(*Env::Posix(), dir);
  program::Program& p = run.p;
  console::MemoryTerminal& term = run.term;
  double seconds = 0;
  AnonPeak anon;
  {
    console::ProgramThread thread(term, [&p] { shell::VELDMARK(p, 0, {}); });
    if (!term.WaitIdle(600)) Die("the program did not show its menu");
    seconds = drive(term);
    term.Push('X');
    thread.Finish();
  }
  PrintChildFigures(seconds, anon);
  return 0;
}

void Keys(console::MemoryTerminal& term, std::initializer_list<int> keys) {
  for (int k : keys) {
    term.Push(k);
    if (!term.WaitIdle(3600)) Die("the program did not wait for a key");
  }
}

double StockReport(console::MemoryTerminal& term) {
  Keys(term, {'E', 'B', 13, 13, 'Y'});
  const double t0 = Now();
  Keys(term, {'F'});  // the whole report, back at the sequence menu
  const double t = Now() - t0;
  Keys(term, {27});
  return t;
}

// From the period end's question: Y, Enter, and the whole run.
double PeriodEndFromQuestion(console::MemoryTerminal& term) {
  const double t0 = Now();
  term.Push('Y');
  Keys(term, {13});  // the whole run, back at the main menu
  return Now() - t0;
}

double PeriodEnd(console::MemoryTerminal& term) {
  Keys(term, {'F'});
  const double t0 = Now();
  term.Push('Y');
  Keys(term, {13});  // the whole run, back at the main menu
  return Now() - t0;
}

// The period end with the in-memory terminal's clock following real time,
// so that the progress refresh runs as often as on a real terminal (or,
// quiet, with the refresh off); prints the seconds and the frames shown.
int ProgressPhase(const std::string& dir, bool shown) {
  BenchProgram run(*Env::Posix(), dir);
  run.term.FollowRealTime(true);
  if (!shown) run.con.set_progress_interval(0);
  double seconds = 0;
  int frames = 0;
  {
    console::ProgramThread thread(run.term, [&run] { shell::VELDMARK(run.p, 0, {}); });
    if (!run.term.WaitIdle(600)) Die("the program did not show its menu");
    Keys(run.term, {'F'});
    const int before = run.term.ShowCount();
    seconds = PeriodEndFromQuestion(run.term);
    frames = run.term.ShowCount() - before;
    run.term.Push('X');
    thread.Finish();
  }
  std::printf("%.6f %d\n", seconds, frames);
  return 0;
}

// --- the SQLite side

// Attaches `path` as the database of `table`, at its best.
void Attach(Sqlite& sql, const std::string& path, const std::string& table) {
  sql.Exec("ATTACH '" + path + "' AS " + table);
  SqliteAtItsBest(sql.db(), table);
}

// Copies one table, every field and the deletion mark, into SQLite, into
// the attached database of its name.
void Load(Sqlite& sql, Env& env, const std::string& dir, const data::TableDef& def) {
  std::string cols, marks;
  for (const engine::FieldDef& f : def.fields) {
    cols += f.name + ", ";
    marks += "?, ";
  }
  sql.Exec("CREATE TABLE " + def.name + "." + def.name + "(" + cols + "deleted)");
  sqlite3_stmt* ins = sql.Prepare("INSERT INTO " + def.name + " VALUES(" + marks + "?)");
  engine::Database db(env, dir);
  Check(db.Select(def.area), "select");
  Check(db.Use(def.name), "use");
  engine::WorkArea& a = db.current();
  sql.Exec("BEGIN");
  for (uint32_t r = 1; r <= a.record_count(); ++r) {
    Check(a.Goto(r), "goto");
    int i = 1;
    for (const engine::FieldDef& f : def.fields) {
      auto v = a.Get(f.name);
      Check(v.status(), "get");
      switch (f.type) {
        case engine::FieldType::kNumeric:
          sqlite3_bind_double(ins, i, v->number());
          break;
        case engine::FieldType::kLogical:
          sqlite3_bind_int(ins, i, v->logical() ? 1 : 0);
          break;
        case engine::FieldType::kDate:
          sqlite3_bind_int(ins, i, v->date().ymd);
          break;
        default: {
          const std::string t = engine::TrimRightCopy(v->text());
          sqlite3_bind_text(ins, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
        }
      }
      ++i;
    }
    sqlite3_bind_int(ins, i, a.deleted() ? 1 : 0);
    if (sqlite3_step(ins) != SQLITE_DONE) Die("insert");
    sqlite3_reset(ins);
  }
  sql.Exec("COMMIT");
  sqlite3_finalize(ins);
  Check(db.CloseAll(), "close");
}

std::string Col(sqlite3_stmt* st, int i) {
  const unsigned char* t = sqlite3_column_text(st, i);
  return t ? reinterpret_cast<const char*>(t) : "";
}
std::string Pad(std::string s, size_t n) {
  s.resize(n, ' ');
  return s;
}

// The report's lines written the way the program writes them: CR LF before
// each, headings every 60 lines and 6 empty lines to end a page, notes cut at
// 30 columns, a sub-total after each supplier and the total.
double SqliteReport(Sqlite& sql, const std::string& out_path, uint64_t* bytes) {
  const double t0 = Now();
  FILE* out = std::fopen(out_path.c_str(), "wb");
  if (out == nullptr) Die("cannot write " + out_path);
  std::fwrite("\r\n\x1bM\x0f\x00 ", 1, 7, out);
  int lines = 61, page = 0;
  char b[512];
  auto line = [&](const std::string& text) {
    if (lines >= 60) {
      if (page > 0)
        for (; lines < 66; ++lines) std::fwrite("\r\n", 1, 2, out);
      lines = 0;
      ++page;
      std::snprintf(b, sizeof b,
                    "\r\nDate  12/22/26%111sPage No\r\nTime  10:00:00%45sStock Report%56s%4d", "",
                    "", "", page);
      std::fputs(b, out);
      std::fputs(
          ("\r\n" + std::string(132, '-') + "\r\nCode   Description\r\n       & Information\r\n" +
           std::string(132, '-') + "\r\n")
              .c_str(),
          out);
      lines = 7;
    }
    std::fwrite("\r\n", 1, 2, out);
    std::fwrite(text.data(), 1, text.size(), out);
    ++lines;
  };
  auto total = [&](const char* desc, double v) {
    line(std::string(88, ' ') + std::string(44, '-'));
    std::snprintf(b, sizeof b, "%88s%-25s    %10.2f", "", desc, v);
    line(b);
    line(std::string(88, ' ') + std::string(44, '='));
  };
  sqlite3_stmt* st = sql.Prepare(
      "SELECT s.code, s.desc, s.info, s.ref, p.sname, s.qtyis, s.qtyoo, s.prices, s.pricep "
      "FROM STOCK s LEFT JOIN SUPP p ON p.ref = s.ref ORDER BY s.ref, s.code");
  std::string last_ref;
  bool any = false;
  double sub = 0, all = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    const std::string ref = Col(st, 3);
    if (any && ref != last_ref) {
      total("Sub-total for suplier", sub);
      all += sub;
      sub = 0;
    }
    last_ref = ref;
    any = true;
    const double value = sqlite3_column_double(st, 8) * sqlite3_column_double(st, 5);
    sub += value;
    std::snprintf(b, sizeof b,
                  "%-5.5s %-30.30s  %-6.6s %-30.30s  %6.0f    %6.0f   %8.2f  %8.2f    %9.2f",
                  Col(st, 0).c_str(), Col(st, 1).c_str(), ref.c_str(), Col(st, 4).c_str(),
                  sqlite3_column_double(st, 5), sqlite3_column_double(st, 6),
                  sqlite3_column_double(st, 7), sqlite3_column_double(st, 8), value);
    line(b);
    const std::string info = Col(st, 2);
    const size_t br = info.find("\r\n");
    line("      " + Pad(info.substr(0, std::min<size_t>(br, 30)), 30));
    if (br != std::string::npos) line("      " + Pad(info.substr(br + 2, 30), 30));
    line("");
  }
  sqlite3_finalize(st);
  if (any) {
    total("Sub-total for suplier", sub);
    total("Total for Report", all + sub);
  }
  *bytes = static_cast<uint64_t>(std::ftell(out));
  std::fclose(out);
  return Now() - t0;
}

// The tables the period end packs.
constexpr const char* kPacked[] = {"SUPP", "ORHEAD", "ORTRAN"};

// The period end's work in one transaction; with `vacuum`, each table it
// packs compacted afterwards.
double SqlitePeriodEnd(Sqlite& sql, bool vacuum) {
  const double t0 = Now();
  sql.Exec("BEGIN");
  sql.Exec("UPDATE SUPP SET SALES = 0");
  sql.Exec("DELETE FROM ORTRAN WHERE TORDNO IN (SELECT ORDNO FROM ORHEAD WHERE ORDSTATUS = 1)");
  sql.Exec("DELETE FROM ORHEAD WHERE ORDSTATUS = 1");
  sql.Exec("DELETE FROM SUPP WHERE deleted = 1");
  sql.Exec("COMMIT");
  if (vacuum) {
    for (const char* t : kPacked) sql.Exec(std::string("VACUUM ") + t);
  }
  return Now() - t0;
}

void Generate(const std::string& dir, uint64_t stock, int complete_percent) {
  tool::GenerateOptions o;
  o.stock = stock;
  o.suppliers = std::max<uint64_t>(1, stock / 100);
  o.orders = stock / 10;
  o.complete_percent = complete_percent;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  Check(tool::Generate(*Env::Posix(), dir, o).status(), "generate");
  ::sync();  // the new files on disk before anything is timed
}

uint64_t PrintFileBytes(const std::string& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".PRN") return std::filesystem::file_size(e.path());
  }
  return 0;
}

void PrintRunFigure(const std::string& name, const ChildFigures& engine, double sqlite,
                    const std::string& against) {
  PrintFigure({name, engine.seconds, sqlite, 0.5, against, engine.peak_anon_mb});
  std::printf("%-44s %9.1f MB resident, mapped table pages included\n", "", engine.peak_mb);
}

// The tables of `data` loaded into SQLite, each into its own database file
// `prefix`NAME.sqlite attached to `sql`, with the indexes the program uses.
// Without `with_stock`, all but STOCK.
void LoadAll(Sqlite& sql, Env& env, const std::string& data, const std::string& prefix,
             bool with_stock) {
  for (const data::TableDef& def : data::Tables()) {
    if (def.name == "STOCK" && !with_stock) continue;
    const std::string path = prefix + def.name + ".sqlite";
    std::filesystem::remove(path);
    Attach(sql, path, def.name);
    Load(sql, env, data, def);
  }
  sql.Exec("CREATE UNIQUE INDEX SUPP.SUPP1 ON SUPP(REF)");
  sql.Exec("CREATE UNIQUE INDEX ORHEAD.ORHEAD1 ON ORHEAD(ORDNO)");
  sql.Exec("CREATE UNIQUE INDEX ORHEAD.ORHEAD2 ON ORHEAD(ORDSUP, ORDNO)");
  if (with_stock) {
    sql.Exec("CREATE UNIQUE INDEX STOCK.STOCK1 ON STOCK(CODE)");
    sql.Exec("CREATE UNIQUE INDEX STOCK.STOCK3 ON STOCK(REF, CODE)");
  }
  sql.Exec("CREATE UNIQUE INDEX ORTRAN.ORTRAN1 ON ORTRAN(TORDNO, TORDCODE)");
  sql.Exec("CREATE UNIQUE INDEX ORTRAN.ORTRAN2 ON ORTRAN(TORDCODE, TORDNO)");
}

// The period end at `complete_percent` delivered: the program on `data`
// (generated here unless `generated`), then SQLite on the same tables
// loaded from it beforehand (all but STOCK, which the period end does not
// touch), with VACUUM of the packed tables and, on copies of their files,
// without.
void PeriodEndFigure(Env& env, const std::string& dir, const std::string& data, uint64_t stock,
                     int complete_percent, bool generated) {
  if (!generated) Generate(data, stock, complete_percent);
  const std::string prefix = dir + "/perend-";
  std::string against;
  {
    Sqlite sql(":memory:");
    LoadAll(sql, env, data, prefix, false);
  }
  for (const char* t : kPacked) {
    std::filesystem::copy_file(prefix + t + ".sqlite", prefix + "copy-" + t + ".sqlite",
                               std::filesystem::copy_options::overwrite_existing);
  }
  ::sync();
  const ChildFigures perend = RunChild("period-end", data);
  double vacuum_s = 0, plain_s = 0;
  for (bool vacuum : {true, false}) {
    Sqlite sql(":memory:");
    for (const char* t : kPacked) {
      Attach(sql, prefix + (vacuum ? "" : "copy-") + t + ".sqlite", t);
    }
    ::sync();
    (vacuum ? vacuum_s : plain_s) = SqlitePeriodEnd(sql, vacuum);
    if (vacuum) against = SqliteSettings(sql.db(), "SUPP");
  }
  const bool vacuum_quicker = vacuum_s <= plain_s;
  PrintRunFigure("period end, " + std::to_string(complete_percent) + " % delivered", perend,
                 std::min(vacuum_s, plain_s),
                 against + (vacuum_quicker ? ", VACUUM of the 3 packed tables" : ", no VACUUM"));
  std::printf("%-44s %21.3f s with VACUUM of the 3 packed tables, %.3f s without\n", "", vacuum_s,
              plain_s);
  for (const data::TableDef& def : data::Tables()) {
    std::filesystem::remove(prefix + def.name + ".sqlite");
    std::filesystem::remove(prefix + "copy-" + def.name + ".sqlite");
  }
}

}  // namespace

int ReportsPhase(const std::string& phase, const std::string& dir) {
  if (phase == "stock-report") return ProgramPhase(dir, StockReport);
  if (phase == "period-end") return ProgramPhase(dir, PeriodEnd);
  if (phase == "period-end-shown") return ProgressPhase(dir, true);
  if (phase == "period-end-quiet") return ProgressPhase(dir, false);
  Die("unknown phase " + phase);
}

int RunReportsBench(uint64_t stock, std::string dir, bool keep,
                    const std::vector<int>& complete_percents) {
  bool made_dir = false;
  if (dir.empty()) {
    dir = MakeScratchDir();
    made_dir = true;
  }
  Env& env = *Env::Posix();
  const std::string data = dir + "/reports";
  Generate(data, stock, 50);
  const std::string prefix = dir + "/report-";
  auto sql = std::make_unique<Sqlite>(":memory:");
  double t0 = Now();
  LoadAll(*sql, env, data, prefix, true);
  std::printf(
      "veldmark_bench --reports: %llu stock lines, %llu suppliers, %llu orders (half delivered) "
      "in %s; loaded into SQLite %s in %.1f s, each table in a database file of its own\n\n",
      static_cast<unsigned long long>(stock), static_cast<unsigned long long>(stock / 100),
      static_cast<unsigned long long>(stock / 10), data.c_str(), sqlite3_libversion(), Now() - t0);
  std::printf("%-44s %11s %11s %8s\n", "figure", "program", "SQLite", "ratio");

  const ChildFigures report = RunChild("stock-report", data);
  uint64_t sqlite_bytes = 0;
  const double sqlite_report = SqliteReport(*sql, dir + "/sqlite-report.txt", &sqlite_bytes);
  PrintRunFigure("stock report, supplier order, file", report, sqlite_report,
                 SqliteSettings(sql->db(), "STOCK"));
  const uint64_t print_bytes = PrintFileBytes(data);
  std::printf("%-44s %9.1f MB  %9.1f MB\n", "  print file written", print_bytes / 1e6,
              sqlite_bytes / 1e6);
  PrintFloor("writing the print file's bytes", report.seconds, WriteFloorSeconds(data, print_bytes),
             0);
  sql.reset();
  for (const data::TableDef& def : data::Tables()) {
    std::filesystem::remove(prefix + def.name + ".sqlite");
  }
  // The period end at each share delivered; the report's data, until the
  // first period end changes it, serves for 50 %.
  int data_share = 50;
  for (int share : complete_percents) {
    PeriodEndFigure(env, dir, data, stock, share, share == data_share);
    data_share = -1;
  }

  // Growth of the report with the stock lines.
  std::printf("\n%-36s %11s %14s\n", "stock report on", "program", "per 100,000");
  for (uint64_t n : {stock / 4, stock / 2, stock}) {
    const std::string d = dir + "/growth";
    Generate(d, n, 50);
    // The better of two runs: the machine's other work makes single runs noisy.
    ChildFigures r = RunChild("stock-report", d);
    for (const auto& e : std::filesystem::directory_iterator(d)) {
      if (e.path().extension() == ".PRN") std::filesystem::remove(e.path());
    }
    const ChildFigures again = RunChild("stock-report", d);
    if (again.seconds < r.seconds) r = again;
    std::printf("%-36llu %9.3f s %12.3f s\n", static_cast<unsigned long long>(n), r.seconds,
                r.seconds * 100000.0 / static_cast<double>(n));
    std::filesystem::remove_all(d);
  }
  if (!keep) {
    std::error_code ec;
    if (made_dir) {
      std::filesystem::remove_all(dir, ec);
    } else {
      std::filesystem::remove_all(data, ec);
      std::filesystem::remove(dir + "/sqlite-report.txt", ec);
    }
  }
  return 0;
}

int RunProgressBench(uint64_t orders, std::string dir, bool keep) {
  constexpr int kRuns = 5;  // of each kind: the machine's other work makes single runs noisy
  bool made_dir = false;
  if (dir.empty()) {
    dir = MakeScratchDir();
    made_dir = true;
  }
  const std::string data = dir + "/progress";
  tool::GenerateOptions o;
  o.suppliers = 100;
  o.stock = 1000;
  o.orders = orders;
  o.complete_percent = 50;
  std::printf(
      "veldmark_bench --progress: the period end over %llu orders (half delivered), with its "
      "progress refreshed at most 20 times a second and without; in-memory terminal following "
      "real time; the better of five runs each, alternating\n\n",
      static_cast<unsigned long long>(orders));
  double best[2] = {1e30, 1e30};
  int frames[2] = {0, 0};
  for (int run = 0; run < 2 * kRuns; ++run) {
    const int shown = run % 2 == 0 ? 1 : 0;
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(data);
    Check(tool::Generate(*Env::Posix(), data, o).status(), "generate");
    ::sync();
    const std::string out = RunPhaseInChild(shown ? "period-end-shown" : "period-end-quiet", data);
    double seconds = 0;
    int n = 0;
    if (std::sscanf(out.c_str(), "%lf %d", &seconds, &n) != 2) Die("no figures: " + out);
    if (seconds < best[shown]) {
      best[shown] = seconds;
      frames[shown] = n;
    }
  }
  const double cost = (best[1] - best[0]) / best[0] * 100;
  std::printf("%-36s %9.3f s  %6d frames\n", "period end, progress shown", best[1], frames[1]);
  std::printf("%-36s %9.3f s  %6d frames\n", "period end, progress off", best[0], frames[0]);
  std::printf("%-36s %9.2f %%  <= 2 %% %s\n", "cost of the progress", cost, Verdict(cost <= 2.0));
  std::error_code ec;
  if (!keep) std::filesystem::remove_all(made_dir ? dir : data, ec);
  return 0;
}

}  // namespace vm::bench

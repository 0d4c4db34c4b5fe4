// The figures of the stock report and the period end, beside SQLite doing
// the same work (veldmark_bench --reports):
//   stock report   the whole program on an in-memory terminal: main menu E,
//                  supplier order, pattern "*", to a print file / SQLite: the
//                  same join of stock lines and suppliers in STOCK3 order,
//                  formatted to a file the same way
//   period end     main menu F, Y / the same UPDATE and DELETEs in one
//                  transaction, then VACUUM
// on generated data: N stock lines, N/100 suppliers, N/10 orders, half of
// them completely delivered. The program runs in a child process of its own
// for each figure, so its peak memory is its own. The report is also timed
// on a quarter and a half of the stock lines, for its growth (the better of
// two runs for each size).
#include "bench/reports_bench.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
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

// The peak resident memory (VmHWM) counts the pages of the table files the
// engine maps for reading, which are the system's file cache. The program's
// own memory is its anonymous part, sampled here every few milliseconds.
class AnonPeak {
 public:
  AnonPeak()
      : thread_([this] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), StatusKb("RssAnon:"));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~AnonPeak() { Stop(); }
  long long Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return std::max(peak_.load(), StatusKb("RssAnon:"));
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long long> peak_{0};
  std::thread thread_;
};

// --- the program side, in the child

struct Run {
  double seconds = 0;
  double peak_mb = 0;       // resident, mapped table pages included
  double peak_anon_mb = 0;  // the program's own memory
};

// Runs the program over `dir` on an in-memory terminal; `drive` types keys
// and returns the seconds of the part it times.
int ProgramPhase(const std::string& dir, const std::function<double(MemoryTerminal&)>& drive) {
  BenchProgram run(*Env::Posix(), dir);
  Program& p = run.p;
  MemoryTerminal& term = run.term;
  double seconds = 0;
  AnonPeak anon;
  {
    ProgramThread thread(term, [&p] { VELDMARK(p, 0, {}); });
    if (!term.WaitIdle(600)) Die("the program did not show its menu");
    seconds = drive(term);
    term.Push('X');
    thread.Finish();
  }
  const long long anon_kb = anon.Stop();
  std::printf("%.6f %lld %lld\n", seconds, StatusKb("VmHWM:"), anon_kb);
  return 0;
}

void Keys(MemoryTerminal& term, std::initializer_list<int> keys) {
  for (int k : keys) {
    term.Push(k);
    if (!term.WaitIdle(3600)) Die("the program did not wait for a key");
  }
}

double StockReport(MemoryTerminal& term) {
  Keys(term, {'E', 'B', 13, 13, 'Y'});
  const double t0 = Now();
  Keys(term, {'F'});  // the whole report, back at the sequence menu
  const double t = Now() - t0;
  Keys(term, {27});
  return t;
}

// From the period end's question: Y, Enter, and the whole run.
double PeriodEndFromQuestion(MemoryTerminal& term) {
  const double t0 = Now();
  term.Push('Y');
  Keys(term, {13});  // the whole run, back at the main menu
  return Now() - t0;
}

double PeriodEnd(MemoryTerminal& term) {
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
    ProgramThread thread(run.term, [&run] { VELDMARK(run.p, 0, {}); });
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

Run InChild(const std::string& phase, const std::string& dir) {
  const std::string out = RunPhaseInChild(phase, dir);
  Run r;
  long long kb = -1, anon_kb = -1;
  if (std::sscanf(out.c_str(), "%lf %lld %lld", &r.seconds, &kb, &anon_kb) != 3 || kb < 0) {
    Die("the " + phase + " child gave no figures: " + out);
  }
  r.peak_mb = kb / 1024.0;
  r.peak_anon_mb = anon_kb / 1024.0;
  return r;
}

// --- the SQLite side

// Copies one table, every field and the deletion mark, into SQLite.
void Load(Sqlite& sql, Env& env, const std::string& dir, const data::TableDef& def) {
  std::string cols, marks;
  for (const engine::FieldDef& f : def.fields) {
    cols += f.name + ", ";
    marks += "?, ";
  }
  sql.Exec("CREATE TABLE " + def.name + "(" + cols + "deleted)");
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
          const std::string t = TrimRightCopy(v->text());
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

double SqlitePeriodEnd(Sqlite& sql) {
  const double t0 = Now();
  sql.Exec("BEGIN");
  sql.Exec("UPDATE SUPP SET SALES = 0");
  sql.Exec("DELETE FROM ORTRAN WHERE TORDNO IN (SELECT ORDNO FROM ORHEAD WHERE ORDSTATUS = 1)");
  sql.Exec("DELETE FROM ORHEAD WHERE ORDSTATUS = 1");
  sql.Exec("DELETE FROM SUPP WHERE deleted = 1");
  sql.Exec("COMMIT");
  sql.Exec("VACUUM");
  return Now() - t0;
}

void Generate(const std::string& dir, uint64_t stock) {
  tool::GenerateOptions o;
  o.stock = stock;
  o.suppliers = std::max<uint64_t>(1, stock / 100);
  o.orders = stock / 10;
  o.complete_percent = 50;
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

void PrintRunFigure(const char* name, const Run& engine, double sqlite) {
  const double ratio = engine.seconds / sqlite;
  std::printf("%-36s %9.3f s %9.3f s %8.2f  <= 0.50 %s\n", name, engine.seconds, sqlite, ratio,
              Verdict(ratio <= 0.5));
  std::printf(
      "%-36s %9.1f MB own memory (anonymous) < 64 MB %s; resident with mapped files %.1f MB\n",
      "  peak memory", engine.peak_anon_mb, Verdict(engine.peak_anon_mb < 64), engine.peak_mb);
}

}  // namespace

int ReportsPhase(const std::string& phase, const std::string& dir) {
  if (phase == "stock-report") return ProgramPhase(dir, StockReport);
  if (phase == "period-end") return ProgramPhase(dir, PeriodEnd);
  if (phase == "period-end-shown") return ProgressPhase(dir, true);
  if (phase == "period-end-quiet") return ProgressPhase(dir, false);
  Die("unknown phase " + phase);
}

int RunReportsBench(uint64_t stock, std::string dir, bool keep) {
  bool made_dir = false;
  if (dir.empty()) {
    dir = MakeScratchDir();
    made_dir = true;
  }
  Env& env = *Env::Posix();
  const std::string data = dir + "/reports";
  Generate(data, stock);
  const std::string sqlite_path = dir + "/reports.sqlite";
  std::filesystem::remove(sqlite_path);
  Sqlite sql(sqlite_path);
  double t0 = Now();
  for (const data::TableDef& def : data::Tables()) Load(sql, env, data, def);
  sql.Exec("CREATE UNIQUE INDEX SUPP1 ON SUPP(REF)");
  sql.Exec("CREATE UNIQUE INDEX ORHEAD1 ON ORHEAD(ORDNO)");
  sql.Exec("CREATE UNIQUE INDEX ORHEAD2 ON ORHEAD(ORDSUP, ORDNO)");
  sql.Exec("CREATE UNIQUE INDEX STOCK1 ON STOCK(CODE)");
  sql.Exec("CREATE UNIQUE INDEX STOCK3 ON STOCK(REF, CODE)");
  sql.Exec("CREATE UNIQUE INDEX ORTRAN1 ON ORTRAN(TORDNO, TORDCODE)");
  sql.Exec("CREATE UNIQUE INDEX ORTRAN2 ON ORTRAN(TORDCODE, TORDNO)");
  std::printf(
      "veldmark_bench --reports: %llu stock lines, %llu suppliers, %llu orders (half delivered) "
      "in %s; loaded into SQLite %s in %.1f s\n\n",
      static_cast<unsigned long long>(stock), static_cast<unsigned long long>(stock / 100),
      static_cast<unsigned long long>(stock / 10), data.c_str(), sqlite3_libversion(), Now() - t0);
  std::printf("%-36s %11s %11s %8s\n", "figure", "program", "SQLite", "ratio");

  const Run report = InChild("stock-report", data);
  uint64_t sqlite_bytes = 0;
  const double sqlite_report = SqliteReport(sql, dir + "/sqlite-report.txt", &sqlite_bytes);
  PrintRunFigure("stock report, supplier order, file", report, sqlite_report);
  std::printf("%-36s %9.1f MB  %9.1f MB\n", "  print file written", PrintFileBytes(data) / 1e6,
              sqlite_bytes / 1e6);

  const Run perend = InChild("period-end", data);
  const double sqlite_perend = SqlitePeriodEnd(sql);
  PrintRunFigure("period end (zero, delete, 3 packs)", perend, sqlite_perend);

  // Growth of the report with the stock lines.
  std::printf("\n%-36s %11s %14s\n", "stock report on", "program", "per 100,000");
  for (uint64_t n : {stock / 4, stock / 2, stock}) {
    const std::string d = dir + "/growth";
    Generate(d, n);
    // The better of two runs: the machine's other work makes single runs noisy.
    Run r = InChild("stock-report", d);
    for (const auto& e : std::filesystem::directory_iterator(d)) {
      if (e.path().extension() == ".PRN") std::filesystem::remove(e.path());
    }
    const Run again = InChild("stock-report", d);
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
      std::filesystem::remove(sqlite_path, ec);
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

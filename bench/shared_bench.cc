// The shared folder's figures (veldmark_bench --shared [--stock N] [--processes P]):
//   postings at once   P processes each post K orders of 20 lines into one
//                      shared folder, all started together: orders per second
//                      from the start to the last one's end; against P
//                      processes doing the same transactions on one SQLite
//                      file (rollback journal, synchronous=FULL, a busy
//                      timeout, BEGIN IMMEDIATE), with the same indexes.
//                      Goal: at least SQLite's throughput.
//   one operator       the same K orders posted by one process into a shared
//                      folder and into an exclusive copy of it, taking turns,
//                      best of three each: milliseconds per order. Goal: the
//                      shared at most 1.1 x the exclusive.
// An order is posted as the order module posts it on F10, through the data
// layer's record routines in one posting (data::Posting): in a shared folder
// the number checked again under the writer's lock, each of its 20 stock
// lines read and its quantity on order raised, its 20 lines appended, then
// its header. Orders of the processes name the same stock lines, so that
// postings meet on the same records.
#include "bench/shared_bench.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_common.h"
#include "data/data.h"
#include "data/posting.h"
#include "data/work_areas.h"
#include "engine/share.h"
#include "shell/shell.h"
#include "shell/startup.h"
#include "tools/veldmark-db/dataset.h"

namespace vm::bench {
namespace {

using engine::Env;

constexpr int kLines = 20;

struct Line {
  std::string code;
  double price = 0;
};
struct Order {
  std::string ordno, ref;
  std::vector<Line> lines;
};

// Orders of 20 lines from suppliers with 20 live stock lines or more, `count`
// for each of `processes` (numbered apart, so that no number is taken twice).
std::vector<std::vector<Order>> MakeOrders(const std::string& dir, int processes, int count,
                                           std::mt19937_64& rng) {
  std::map<std::string, std::vector<Line>> by_supplier;
  {
    auto t = OpenTable(*Env::Posix(), dir, "STOCK");
    const int code = t->FieldIndex("CODE"), ref = t->FieldIndex("REF"),
              pricep = t->FieldIndex("PRICEP");
    std::string rec;
    for (uint32_t r = 1; r <= t->record_count(); ++r) {
      if (!t->ReadRecord(r, &rec).ok()) Die("read STOCK");
      if (rec[0] == '*') continue;
      auto p = t->GetField(rec, pricep);
      by_supplier[engine::TrimRightCopy(t->GetField(rec, ref)->text())].push_back(
          {engine::TrimRightCopy(t->GetField(rec, code)->text()), p.ok() ? p->number() : 0});
    }
  }
  std::vector<std::string> refs;
  for (const auto& [ref, lines] : by_supplier) {
    if (lines.size() >= static_cast<size_t>(kLines)) refs.push_back(ref);
  }
  if (refs.empty()) Die("no supplier has 20 stock lines");
  // A few suppliers only: the processes' orders meet on their stock lines.
  refs.resize(std::min<size_t>(refs.size(), 8));
  std::vector<std::vector<Order>> out(processes);
  for (int p = 0; p < processes; ++p) {
    for (int k = 0; k < count; ++k) {
      Order o;
      char ordno[32];  // 8 characters, the width of an order number
      std::snprintf(ordno, sizeof ordno, "Q%02d%05d", p % 100, (k + 1) % 100000);
      o.ordno = ordno;
      o.ref = refs[rng() % refs.size()];
      o.lines = by_supplier[o.ref];
      std::shuffle(o.lines.begin(), o.lines.end(), rng);
      o.lines.resize(kLines);
      out[p].push_back(std::move(o));
    }
  }
  return out;
}

// A program with the tables open as the order module opens them, posting
// through the record routines.
class Poster {
 public:
  explicit Poster(const std::string& dir) : run_(*Env::Posix(), dir) {
    program::Program& p = run_.p;
    // What start-up sets, then the start of a module: a shared folder is joined.
    shell::RegisterShell(p);
    shell::DCL_PUBL(p);
    shell::BFO_STMT(p);
    data::SetExclusiveOpening(p);
    data::ORHEAD_U(p, false, "YYNNNNNNNNNNNN");
    data::ORTRAN_U(p, false, "YYNNNNNNNNNNNN");
    data::STOCK_U(p, false, "YNYNNNNNNNNNNN");
    data::SUPP_U(p, false, "YNNNNNNNNNNNNN");
    if (p.s.RET_MASTER) Die("the tables of " + dir + " did not open");
  }
  ~Poster() { data::CloseAllTables(run_.p); }
  Poster(const Poster&) = delete;
  Poster& operator=(const Poster&) = delete;

  void Post(const Order& o) {
    program::Program& p = run_.p;
    program::Settings& s = p.s;
    data::Posting posting(p, "BENCH", 1);
    if (posting.cancelled()) Die("a posting was cancelled");
    data::ORHEAD_I(p);
    s.ORDNO = o.ordno;
    if (p.db.share() != nullptr) {
      data::ORHEAD_S(p, 1, "RG");
      if (s.SEEK_STAT == 0) Die("order number " + o.ordno + " taken");
      data::ORHEAD_I(p);
    }
    double units = 0;
    for (const Line& l : o.lines) {
      s.CODE = l.code;
      data::STOCK_S(p, 1, "RG");
      if (s.SEEK_STAT != 0) Die("stock line " + l.code + " not found");
      s.QTYOO += 2;
      data::STOCK_A(p, false);
      s.TORDNO = o.ordno;
      s.TORDCODE = l.code;
      s.TORDPRICE = l.price;
      s.TORDQTY = 2;
      s.TORDQTYDEL = 0;
      data::ORTRAN_A(p, true);
      units += 2;
    }
    s.ORDNO = o.ordno;
    s.ORDSUP = o.ref;
    s.ORDDATE = p.env.Today();
    s.ORDSTATUS = false;
    s.UNITSORD = units;
    s.UNITSDEL = 0;
    data::ORHEAD_A(p, true);
    if (posting.Commit() != data::Committed::kWritten) Die("a posting failed");
  }

 private:
  BenchProgram run_;
};

// The SQLite side: the order tables with the indexes the engine keeps.
void MakeSqliteTables(const std::string& dir, const std::string& path) {
  std::filesystem::remove(path);
  Sqlite sql(path);
  sql.Exec("PRAGMA journal_mode=DELETE");
  sql.Exec("CREATE TABLE stock(code TEXT, ref TEXT, pricep REAL, qtyoo INTEGER)");
  sql.Exec(
      "CREATE TABLE ortran(tordno TEXT, tordcode TEXT, price REAL, qty INTEGER, qtydel INTEGER)");
  sql.Exec(
      "CREATE TABLE orhead(ordno TEXT, ordsup TEXT, orddate INTEGER, status INTEGER, "
      "unitsord INTEGER, unitsdel INTEGER)");
  auto t = OpenTable(*Env::Posix(), dir, "STOCK");
  const int code = t->FieldIndex("CODE"), ref = t->FieldIndex("REF"),
            pricep = t->FieldIndex("PRICEP"), qtyoo = t->FieldIndex("QTYOO");
  sqlite3_stmt* st = sql.Prepare("INSERT INTO stock VALUES (?, ?, ?, ?)");
  sql.Exec("BEGIN");
  std::string rec;
  for (uint32_t r = 1; r <= t->record_count(); ++r) {
    if (!t->ReadRecord(r, &rec).ok()) Die("read STOCK");
    const std::string c = engine::TrimRightCopy(t->GetField(rec, code)->text());
    const std::string f = engine::TrimRightCopy(t->GetField(rec, ref)->text());
    sqlite3_bind_text(st, 1, c.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, f.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(st, 3, t->GetField(rec, pricep)->number());
    sqlite3_bind_double(st, 4, t->GetField(rec, qtyoo)->number());
    sql.StepDone(st);
  }
  sql.Exec("COMMIT");
  sqlite3_finalize(st);
  sql.Exec("CREATE UNIQUE INDEX stock1 ON stock(code)");
  sql.Exec("CREATE UNIQUE INDEX stock3 ON stock(ref, code)");
  sql.Exec("CREATE UNIQUE INDEX ortran1 ON ortran(tordno, tordcode)");
  sql.Exec("CREATE INDEX ortran2 ON ortran(tordcode, tordno)");
  sql.Exec("CREATE UNIQUE INDEX orhead1 ON orhead(ordno)");
  sql.Exec("CREATE INDEX orhead2 ON orhead(ordsup, ordno)");
}

// One connection posting the same orders in one transaction each.
class SqlitePoster {
 public:
  explicit SqlitePoster(const std::string& path) : sql_(path) {
    sql_.Exec("PRAGMA journal_mode=DELETE");
    sql_.Exec("PRAGMA synchronous=FULL");
    sql_.Exec("PRAGMA busy_timeout=60000");
    SqliteAtItsBest(sql_.db());
    up_oo_ = sql_.Prepare("UPDATE stock SET qtyoo = qtyoo + 2 WHERE code = ?");
    ins_line_ = sql_.Prepare("INSERT INTO ortran VALUES (?, ?, ?, 2, 0)");
    ins_head_ = sql_.Prepare("INSERT INTO orhead VALUES (?, ?, 20270104, 0, 40, 0)");
  }
  ~SqlitePoster() {
    for (sqlite3_stmt* st : {up_oo_, ins_line_, ins_head_}) sqlite3_finalize(st);
  }
  SqlitePoster(const SqlitePoster&) = delete;
  SqlitePoster& operator=(const SqlitePoster&) = delete;
  std::string settings() { return sql_.settings() + ", busy_timeout 60 s, BEGIN IMMEDIATE"; }

  void Post(const Order& o) {
    // The writer's lock first: a deferred transaction that meets another
    // writer could only fail, not wait.
    sql_.Exec("BEGIN IMMEDIATE");
    for (const Line& l : o.lines) {
      sqlite3_bind_text(up_oo_, 1, l.code.c_str(), -1, SQLITE_TRANSIENT);
      sql_.StepDone(up_oo_);
      if (sqlite3_changes(sql_.db()) != 1) Die("sqlite: stock line " + l.code + " not found");
      sqlite3_bind_text(ins_line_, 1, o.ordno.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins_line_, 2, l.code.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(ins_line_, 3, l.price);
      sql_.StepDone(ins_line_);
    }
    sqlite3_bind_text(ins_head_, 1, o.ordno.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins_head_, 2, o.ref.c_str(), -1, SQLITE_TRANSIENT);
    sql_.StepDone(ins_head_);
    sql_.Exec("COMMIT");
  }

 private:
  Sqlite sql_;
  sqlite3_stmt *up_oo_ = nullptr, *ins_line_ = nullptr, *ins_head_ = nullptr;
};

// Runs `processes` children, each making its poster (`open`, untimed) and
// then posting its orders once every child is ready; the seconds from the
// start to the last child's end.
template <class MakePoster>
double PostAtOnce(const std::vector<std::vector<Order>>& orders, MakePoster open) {
  int ready[2], go[2];
  if (pipe(ready) != 0 || pipe(go) != 0) Die("pipe");
  std::vector<pid_t> children;
  for (size_t p = 0; p < orders.size(); ++p) {
    const pid_t child = fork();
    if (child < 0) Die("fork");
    if (child == 0) {
      close(ready[0]);
      close(go[1]);
      alarm(900);  // a child that waits for ever ends: a failure, not a hang
      auto poster = open();
      char c = 'r';
      if (write(ready[1], &c, 1) != 1) _exit(3);
      if (read(go[0], &c, 1) != 0) _exit(3);  // the parent closes it: go
      for (const Order& o : orders[p]) poster->Post(o);
      poster.reset();
      _exit(0);
    }
    children.push_back(child);
  }
  close(ready[1]);
  close(go[0]);
  for (size_t p = 0; p < orders.size(); ++p) {
    char c = 0;
    if (read(ready[0], &c, 1) != 1) Die("a posting process did not start");
  }
  close(ready[0]);
  const double t0 = Now();
  close(go[1]);
  for (pid_t child : children) {
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      Die("a posting process failed (status " + std::to_string(status) + ")");
    }
  }
  return Now() - t0;
}

uint32_t RecordCount(const std::string& dir, const std::string& table) {
  return OpenTable(*Env::Posix(), dir, table)->record_count();
}

void CopyFolder(const std::string& from, const std::string& to) {
  std::filesystem::remove_all(to);
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
}

}  // namespace

int RunSharedBench(uint64_t stock, std::string dir, bool keep, int processes) {
  constexpr int kOrdersEach = 40;
  Env& env = *Env::Posix();
  bool made = false;
  if (dir.empty()) {
    dir = MakeScratchDir();
    made = true;
  }
  const std::string base = dir + "/base";
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base);
  tool::GenerateOptions g;
  g.suppliers = std::max<uint64_t>(1, stock / 100);
  g.stock = stock;
  g.orders = std::max<uint64_t>(1, stock / 100);
  Check(tool::Generate(env, base, g).status(), "generate");
  std::mt19937_64 rng(27);
  const std::vector<std::vector<Order>> orders = MakeOrders(base, processes, kOrdersEach, rng);
  const int total = processes * kOrdersEach;
  std::printf("shared folder: %llu stock lines, orders of %d lines, %d processes x %d orders\n",
              static_cast<unsigned long long>(stock), kLines, processes, kOrdersEach);
  std::printf("%-44s %11s %11s %8s\n", "", "engine", "SQLite", "ratio");

  // Several processes at once: orders per second.
  const std::string shared = dir + "/shared";
  CopyFolder(base, shared);
  Check(engine::WriteShareFile(env, shared), "share");
  const uint32_t heads = RecordCount(shared, "ORHEAD");
  const double engine_s = PostAtOnce(orders, [&] { return std::make_unique<Poster>(shared); });
  if (RecordCount(shared, "ORHEAD") != heads + static_cast<uint32_t>(total)) {
    Die("the shared folder does not hold every order posted");
  }
  const std::string sqlite_path = dir + "/orders.sqlite";
  MakeSqliteTables(base, sqlite_path);
  std::string settings;
  {
    SqlitePoster probe(sqlite_path);
    settings = probe.settings();
  }
  const double sqlite_s =
      PostAtOnce(orders, [&] { return std::make_unique<SqlitePoster>(sqlite_path); });
  {
    Sqlite check(sqlite_path);
    sqlite3_stmt* st = check.Prepare("SELECT count(*) FROM orhead");
    if (sqlite3_step(st) != SQLITE_ROW || sqlite3_column_int(st, 0) != total) {
      Die("sqlite does not hold every order posted");
    }
    sqlite3_finalize(st);
  }
  const double engine_rate = total / engine_s, sqlite_rate = total / sqlite_s;
  std::printf("%-44s %9.1f/s %9.1f/s %8.2f  goal >= 1.00 %s\n",
              (std::to_string(processes) + " processes posting at once, orders").c_str(),
              engine_rate, sqlite_rate, engine_rate / sqlite_rate,
              Verdict(engine_rate >= sqlite_rate));
  std::printf("%-44s SQLite: %s\n", "", settings.c_str());

  // One operator: shared against exclusive, taking turns on fresh copies.
  double exclusive_best = 1e9, shared_best = 1e9;
  for (int round = 0; round < 3; ++round) {
    for (const bool share : {false, true}) {
      const std::string folder = dir + (share ? "/one-shared" : "/one-exclusive");
      CopyFolder(base, folder);
      if (share) Check(engine::WriteShareFile(env, folder), "share");
      Poster poster(folder);
      const double t0 = Now();
      for (const Order& o : orders[0]) poster.Post(o);
      const double ms = (Now() - t0) * 1000 / kOrdersEach;
      (share ? shared_best : exclusive_best) = std::min(share ? shared_best : exclusive_best, ms);
    }
  }
  std::printf("%-44s %8.3f ms %8.3f ms %8.2f  goal <= 1.10 %s\n",
              "one operator's order, shared / exclusive", shared_best, exclusive_best,
              shared_best / exclusive_best, Verdict(shared_best <= 1.1 * exclusive_best));
  std::printf("%-44s (engine column: shared folder; SQLite column: exclusive folder)\n", "");
  std::fflush(stdout);
  if (made && !keep) std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace vm::bench

// veldmark_bench: the table engine against SQLite on generated STOCK tables
// of one or more sizes, in one run, printing each figure for both and their
// ratio at every size, then the figures of all sizes side by side; then the
// Google Benchmark micro figures on the last size.
//
// SQLite runs at its best: its file mapped (mmap_size) and a page cache of
// 64 MB, the memory the engine may take for any figure (or the engine's peak
// for the figure where that is more: the appends in one posting); every
// ratio names the settings it was taken against; both take their runs of
// seeks on one open. Figures (the same rows in both):
//   build the three STOCK indexes    engine BuildIndexes / three CREATE INDEX
//   random keyed seeks on STOCK1     engine Seek / SELECT ... WHERE code = ?
//   full ordered scan through STOCK3 engine GoTop + Skip / SELECT ... ORDER BY ref, code
//   appends with three indexes kept  engine AppendBlank + ReplaceMany in one posting (and,
//                                    for reference, each written at once) / INSERT in one
//                                    transaction
//   pack with reindex                engine Pack / DELETE of marked rows + VACUUM
//   check of all tables and indexes  the data checker / PRAGMA integrity_check
//   posting of an order              engine BeginChanges .. CommitChanges (the rollback
//     (20 stock rewrites, 20 order   journal, synced) / the same UPDATEs and INSERTs in
//     lines, a header)               one transaction, rollback journal, synchronous=EXTRA
//                                    (and, for reference, WAL with synchronous=FULL)
//   one synced single change         engine change + commit / UPDATE in autocommit
//   order and delivery of 20 lines   the order and delivery modules themselves, F10 on an
//     (postings_bench.cc)            in-memory terminal / the same writes in one transaction
// Beside each figure its floor where it has one: for the build, reading the
// table and std::sort-ing its three key sets; for the seeks, a dependent
// random load a level of the tree and one for the record over the same
// files; for a posting, the syncs of a rollback journal over the files it
// writes (k + 1 for k files).
// The peak memory of each engine figure is that of a child process doing
// the figure's work alone (so it holds nothing of this process): the build,
// the seeks, the scan and the check run again there; the last run of the
// appends and the pack run only there, and their times come from there. The
// other times are taken in this process, as SQLite's are.
// The speed of the machines this runs on moves by a third or more from one
// second to the next, so every figure but the pack and the postings (the
// build, the read-and-sort, the seeks, the scan, the appends in one posting,
// on copies of the files in all runs but the last, and the check) runs five
// times up to 200,000 lines and three up to 1,000,000 (the seeks three times
// at any size), the engine and SQLite taking turns, and each side's best
// time counts.
//
// Usage: veldmark_bench [--stock N[,N...]] [--large] [--dir DIR] [--keep] [--no-micro]
//                       [--reports [--delivered P[,P...]]] [benchmark flags]
// Sizes above 4,000,000 lines need --large: they take a few GB of disk (about
// 40 GB at 60,000,000 lines; a size is skipped, with a line saying so, when
// the disk has less free).
// --reports runs the stock report and period-end figures instead
// (reports_bench.cc), the period end at each share of orders delivered in
// --delivered (0, 50 and 100 %).
// --import runs the import figure instead (import_bench.cc).
// --shared runs the shared folder's figures instead (shared_bench.cc): P
// processes posting at once (--processes P, 4 by default) against as many on
// SQLite, and one operator shared against exclusive.
// --progress N times the period end over N orders with its progress on the
// screen and without (reports_bench.cc).
// --phase appends --stock N --dir DIR generates N lines in DIR and times only
// the appends, each at once and then in one posting (for a profiler).
// --phase seeks --stock N --dir DIR times only the random seeks on STOCK1,
// three times on a fresh open each and three times on one open, on the
// table in DIR (generated there, with its indexes, when DIR has none), for a
// profiler.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "bench/bench_common.h"
#include "bench/import_bench.h"
#include "bench/postings_bench.h"
#include "bench/reports_bench.h"
#include "bench/shared_bench.h"
#include "check/checker.h"
#include "data/tables.h"
#include "engine/database.h"
#include "engine/dbf_file.h"
#include "engine/expression.h"
#include "engine/index_file.h"
#include "tools/veldmark-db/commands.h"
#include "tools/veldmark-db/dataset.h"

namespace {

using vm::bench::Check;
using vm::bench::ChildFigures;
using vm::bench::Die;
using vm::bench::Figure;
using vm::bench::Now;
using vm::bench::OpenTable;
using vm::bench::PeakResidentKb;
using vm::bench::PrintFigure;
using vm::bench::PrintFloor;
using vm::bench::PrintMs;
using vm::bench::RunChild;
using vm::bench::Sqlite;
using vm::engine::Env;
using vm::engine::Status;
using vm::engine::Value;

constexpr int kSeeks = 100000;
constexpr int kAppends = 100000;
constexpr uint64_t kDeletedEvery = 10;  // marked rows for the pack
// The disk a run takes at its peak, a stock line: 40 GB at 60,000,000.
constexpr uint64_t kDiskBytesPerLine = 40000000000ull / 60000000;

struct Row {
  std::string code, desc, info, ref;
  double pricep = 0, prices = 0;
  int64_t qtyis = 0, qtyoo = 0;
  bool deleted = false;
};

void BindRow(sqlite3_stmt* st, const Row& r) {
  sqlite3_bind_text(st, 1, r.code.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, r.desc.c_str(), -1, SQLITE_TRANSIENT);
  if (r.info.empty()) {
    sqlite3_bind_null(st, 3);
  } else {
    sqlite3_bind_text(st, 3, r.info.c_str(), -1, SQLITE_TRANSIENT);
  }
  sqlite3_bind_text(st, 4, r.ref.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_double(st, 5, r.pricep);
  sqlite3_bind_double(st, 6, r.prices);
  sqlite3_bind_int64(st, 7, r.qtyis);
  sqlite3_bind_int64(st, 8, r.qtyoo);
  sqlite3_bind_int(st, 9, r.deleted ? 1 : 0);
}

const char kInsert[] =
    "INSERT INTO stock(code, desc, info, ref, pricep, prices, qtyis, qtyoo, deleted) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

// --- the engine side

std::vector<vm::engine::IndexBuildRequest> StockSpecs() {
  std::vector<vm::engine::IndexBuildRequest> specs;
  for (const auto& ix : vm::data::FindTable("STOCK")->indexes) {
    specs.push_back({ix.expression, ix.file, ix.unique});
  }
  return specs;
}

double BuildStockIndexes(Env& env, const std::string& dir) {
  double t0 = Now();
  vm::engine::Database db(env, dir);
  Check(db.Select(3), "select");
  Check(db.Use("STOCK"), "use STOCK");
  Check(db.BuildIndexes(StockSpecs()), "build STOCK indexes");
  Check(db.CloseTable(), "close STOCK");
  return Now() - t0;
}

// Reads every record and sorts the three key sets with std::sort: the
// baseline an index build is measured against.
template <size_t K>
void SortKeys(const std::string& keys, std::vector<std::pair<std::array<char, K>, uint32_t>>* v) {
  const size_t n = keys.size() / K;
  v->resize(n);
  for (size_t i = 0; i < n; ++i) {
    std::memcpy((*v)[i].first.data(), keys.data() + i * K, K);
    (*v)[i].second = static_cast<uint32_t>(i + 1);
  }
  std::sort(v->begin(), v->end(), [](const auto& a, const auto& b) {
    int c = std::memcmp(a.first.data(), b.first.data(), K);
    return c != 0 ? c < 0 : a.second < b.second;
  });
}

double ReadAndSort(Env& env, const std::string& dir) {
  double t0 = Now();
  auto t = OpenTable(env, dir, "STOCK");
  std::vector<vm::engine::Expression> exprs;
  for (const auto& s : StockSpecs()) {
    auto e = vm::engine::Expression::Compile(s.expression, t->fields());
    Check(e.status(), "compile");
    exprs.push_back(std::move(*e));
  }
  const uint32_t count = t->record_count();
  const size_t rlen = t->record_length();
  std::vector<std::string> keys(3);
  for (size_t i = 0; i < 3; ++i) keys[i].reserve(size_t{count} * exprs[i].key_length());
  const uint32_t per_chunk = std::max<uint32_t>(1, (1 << 20) / rlen);
  std::string chunk, key;
  for (uint32_t first = 1; first <= count; first += per_chunk) {
    uint32_t n = std::min(per_chunk, count - first + 1);
    Check(t->ReadRecords(first, n, &chunk), "read");
    for (uint32_t k = 0; k < n; ++k) {
      std::string_view rec(chunk.data() + size_t{k} * rlen, rlen);
      for (size_t i = 0; i < 3; ++i) {
        exprs[i].Evaluate(rec, &key);
        keys[i] += key;
      }
    }
  }
  std::vector<std::pair<std::array<char, 5>, uint32_t>> k1;
  std::vector<std::pair<std::array<char, 8>, uint32_t>> k2;
  std::vector<std::pair<std::array<char, 11>, uint32_t>> k3;
  SortKeys(keys[0], &k1);
  SortKeys(keys[1], &k2);
  SortKeys(keys[2], &k3);
  benchmark::DoNotOptimize(k1.data());
  benchmark::DoNotOptimize(k2.data());
  benchmark::DoNotOptimize(k3.data());
  return Now() - t0;
}

// The key plan of each STOCK index against the general evaluation, on
// every record of the generated table; dies at the first difference.
uint64_t VerifyKeyPlans(Env& env, const std::string& dir) {
  auto t = OpenTable(env, dir, "STOCK");
  std::vector<vm::engine::Expression> exprs;
  for (const auto& s : StockSpecs()) {
    auto e = vm::engine::Expression::Compile(s.expression, t->fields());
    Check(e.status(), "compile");
    if (!e->planned()) Die("no key plan for " + s.expression);
    exprs.push_back(std::move(*e));
  }
  const uint32_t count = t->record_count();
  const size_t rlen = t->record_length();
  const uint32_t per_chunk = std::max<uint32_t>(1, (1 << 20) / rlen);
  std::string chunk, tree, plan;
  uint64_t compared = 0;
  for (uint32_t first = 1; first <= count; first += per_chunk) {
    uint32_t n = std::min(per_chunk, count - first + 1);
    Check(t->ReadRecords(first, n, &chunk), "read");
    for (uint32_t k = 0; k < n; ++k) {
      std::string_view rec(chunk.data() + size_t{k} * rlen, rlen);
      for (const auto& e : exprs) {
        e.EvaluateTree(rec, &tree);
        e.Evaluate(rec, &plan);
        if (plan != tree) {
          Die("the key plan of " + e.text() + " gives \"" + plan + "\" for record " +
              std::to_string(first + k) + ", the tree \"" + tree + "\"");
        }
        ++compared;
      }
    }
  }
  return compared;
}

// The STOCK table read for the figures' data: every row in record order, in
// chunks (the benchmark never holds the table: at 60,000,000 lines it would
// take gigabytes), or one row at a record number.
class StockReader {
 public:
  StockReader(Env& env, const std::string& dir) : t_(OpenTable(env, dir, "STOCK")) {
    const char* names[8] = {"CODE", "DESC", "INFO", "REF", "PRICEP", "PRICES", "QTYIS", "QTYOO"};
    for (int i = 0; i < 8; ++i) fi_[i] = t_->FieldIndex(names[i]);
  }
  uint32_t count() const { return t_->record_count(); }

  // Calls fn(const Row&) for every record.
  template <class Fn>
  void ForEach(Fn fn) {
    const size_t rlen = t_->record_length();
    const uint32_t per_chunk = std::max<uint32_t>(1, (1 << 20) / rlen);
    std::string chunk;
    Row row;
    for (uint32_t first = 1; first <= count(); first += per_chunk) {
      const uint32_t n = std::min(per_chunk, count() - first + 1);
      Check(t_->ReadRecords(first, n, &chunk), "read");
      for (uint32_t k = 0; k < n; ++k) {
        Decode(std::string_view(chunk.data() + size_t{k} * rlen, rlen), &row);
        fn(row);
      }
    }
  }

  Row At(uint32_t recno) {
    Check(t_->ReadRecord(recno, &rec_), "read");
    Row row;
    Decode(rec_, &row);
    return row;
  }

  // A row that is not marked deleted, picked at random.
  template <class Rng>
  Row RandomLive(Rng& rng) {
    for (;;) {
      Row r = At(static_cast<uint32_t>(rng() % count()) + 1);
      if (!r.deleted) return r;
    }
  }

 private:
  void Decode(std::string_view rec, Row* row) {
    auto get = [&](int i) {
      auto v = t_->GetField(rec, fi_[i]);
      Check(v.status(), "field");
      return std::move(*v);
    };
    row->code = get(0).text();
    row->desc = get(1).text();
    row->info = get(2).text();
    row->ref = get(3).text();
    row->pricep = get(4).number();
    row->prices = get(5).number();
    row->qtyis = static_cast<int64_t>(get(6).number());
    row->qtyoo = static_cast<int64_t>(get(7).number());
    row->deleted = vm::engine::DbfFile::IsDeleted(rec);
  }
  std::unique_ptr<vm::engine::DbfFile> t_;
  int fi_[8];
  std::string rec_;
};

// The stock codes in use, one bit for each of the 36^5 codes of five
// letters and digits.
class CodeSet {
 public:
  CodeSet() : bits_(kCodes) {}
  // False when `code` is not five letters or digits.
  bool Insert(const std::string& code) {
    const int64_t i = Index(code);
    if (i < 0 || bits_[i]) return false;
    bits_[i] = true;
    return true;
  }

 private:
  static constexpr int64_t kCodes = 60466176;  // 36^5
  static int64_t Index(const std::string& code) {
    if (code.size() != 5) return -1;
    int64_t i = 0;
    for (char c : code) {
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'Z' ? c - 'A' + 10 : -1;
      if (d < 0) return -1;
      i = i * 36 + d;
    }
    return i;
  }
  std::vector<bool> bits_;
};

// One appended row, compact: the append figure's child holds kAppends of
// them beside the engine's memory.
struct Fresh {
  char code[6] = {};
  char ref[16] = {};
  double pricep = 0, prices = 0;
  int64_t qtyis = 0;
  std::string desc() const { return std::string("Appended ") + code; }
};

void BindFresh(sqlite3_stmt* st, const Fresh& r) {
  const std::string desc = r.desc();
  sqlite3_bind_text(st, 1, r.code, -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, desc.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_null(st, 3);
  sqlite3_bind_text(st, 4, r.ref, -1, SQLITE_TRANSIENT);
  sqlite3_bind_double(st, 5, r.pricep);
  sqlite3_bind_double(st, 6, r.prices);
  sqlite3_bind_int64(st, 7, r.qtyis);
  sqlite3_bind_int64(st, 8, 0);
  sqlite3_bind_int(st, 9, 0);
}

// The appended rows handed to the append figure's child, as a file in its
// folder.
void WriteFresh(const std::string& path, const std::vector<Fresh>& fresh) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(fresh.data(), sizeof(Fresh), fresh.size(), f) != fresh.size() ||
      std::fclose(f) != 0) {
    Die("cannot write " + path);
  }
}
std::vector<Fresh> ReadFresh(const std::string& path) {
  std::vector<Fresh> fresh(kAppends);
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr || std::fread(fresh.data(), sizeof(Fresh), fresh.size(), f) != fresh.size()) {
    Die("cannot read " + path);
  }
  std::fclose(f);
  return fresh;
}

// Suppliers and `stock` lines (no orders) generated in `dir`, for the phases
// that time one figure alone.
void GenerateStockOnly(Env& env, const std::string& dir, uint64_t stock) {
  std::filesystem::create_directories(dir);
  vm::tool::GenerateOptions o;
  o.suppliers = std::max<uint64_t>(1, stock / 1000);
  o.stock = stock;
  o.orders = 0;
  o.deleted_stock_every = kDeletedEvery;
  Check(vm::tool::Generate(env, dir, o).status(), "generate");
}

// kAppends rows with codes not in `used` (which gains them), the other
// fields taken from rows of `stock` picked at random: what the append figure
// adds.
std::vector<Fresh> FreshRows(CodeSet& used, StockReader& stock, std::mt19937_64& rng) {
  std::vector<Fresh> fresh;
  static const char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string code(5, ' ');
  while (fresh.size() < static_cast<size_t>(kAppends)) {
    for (int k = 0; k < 5; ++k) code[k] = kDigits[rng() % 36];
    if (!used.Insert(code)) continue;
    const Row like = stock.At(static_cast<uint32_t>(rng() % stock.count()) + 1);
    Fresh r;
    std::snprintf(r.code, sizeof r.code, "%s", code.c_str());
    std::snprintf(r.ref, sizeof r.ref, "%s", like.ref.c_str());
    r.pricep = like.pricep;
    r.prices = like.prices;
    r.qtyis = like.qtyis;
    fresh.push_back(r);
  }
  return fresh;
}

// Appends `fresh` to STOCK with STOCK1-3 kept, one AppendBlank and one
// ReplaceMany a row, and closes the table; the seconds taken. With
// `one_posting` all of them are one all-or-nothing change, as SQLite's side
// is one transaction; without, each append reaches the file at once.
double EngineAppends(Env& env, const std::string& dir, const std::vector<Fresh>& fresh,
                     bool one_posting) {
  vm::engine::Database db(env, dir);
  Check(db.Select(3), "select");
  Check(db.Use("STOCK"), "use");
  Check(db.current().SetIndexList({"STOCK1", "STOCK2", "STOCK3"}), "attach");
  double t0 = Now();
  if (one_posting) Check(db.BeginChanges(), "begin");
  for (const Fresh& r : fresh) {
    Check(db.current().AppendBlank(), "append");
    Check(db.current().ReplaceMany({{"CODE", Value(r.code)},
                                    {"DESC", Value(r.desc())},
                                    {"REF", Value(r.ref)},
                                    {"PRICEP", Value(r.pricep)},
                                    {"PRICES", Value(r.prices)},
                                    {"QTYIS", Value(static_cast<double>(r.qtyis))},
                                    {"QTYOO", Value(0)}}),
          "replace");
  }
  if (one_posting) Check(db.CommitChanges(), "commit");
  Check(db.CloseAll(), "close");
  return Now() - t0;
}

// STOCK opened in area 3 of `db` with STOCK1 controlling, for the seeks.
void OpenForSeeks(vm::engine::Database& db) {
  Check(db.Select(3), "select");
  Check(db.Use("STOCK"), "use");
  Check(db.current().SetIndexList({"STOCK1"}), "attach");
}

// The random seeks on STOCK1 of the seek figure in `db` (as OpenForSeeks
// left it), each reading a field: the seconds taken, and the sum of the
// fields read in *sum.
double TimeSeeks(vm::engine::Database& db, const std::vector<std::string>& probe, int64_t* sum) {
  *sum = 0;
  const double t0 = Now();
  for (const std::string& c : probe) {
    Check(db.current().Seek(c), "seek");
    if (!db.current().found()) Die("seek missed " + c);
    *sum += static_cast<int64_t>(db.current().Get("QTYIS")->number());
  }
  return Now() - t0;
}

// The same on a fresh open of the table (what the first seeks after an open pay).
double EngineSeeks(Env& env, const std::string& dir, const std::vector<std::string>& probe,
                   int64_t* sum) {
  vm::engine::Database db(env, dir);
  OpenForSeeks(db);
  const double seconds = TimeSeeks(db, probe, sum);
  Check(db.CloseAll(), "close");
  return seconds;
}

// The ordered scan of STOCK through STOCK3, reading a field of every
// record: the seconds taken, the records seen in *n.
double EngineScan(Env& env, const std::string& dir, uint64_t* n) {
  vm::engine::Database db(env, dir);
  Check(db.Select(3), "select");
  Check(db.Use("STOCK"), "use");
  Check(db.current().SetIndexList({"STOCK3"}), "attach");
  double sum = 0;
  *n = 0;
  const double start = Now();
  Check(db.current().GoTop(), "top");
  while (!db.current().eof()) {
    sum += db.current().Get("PRICES")->number();
    ++*n;
    Check(db.current().Skip(1), "skip");
  }
  const double seconds = Now() - start;
  benchmark::DoNotOptimize(sum);
  Check(db.CloseAll(), "close");
  return seconds;
}

// A file mapped for reading, all of its pages touched first, so that the
// loads of a floor meet no page faults.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Die("cannot open " + path);
    size_ = static_cast<size_t>(::lseek(fd, 0, SEEK_END));
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) Die("cannot map " + path);
    data_ = static_cast<const unsigned char*>(p);
  }
  ~MappedFile() { ::munmap(const_cast<unsigned char*>(data_), size_); }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  const unsigned char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  const unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

// The floor of the seek figure: for each seek, one load in each level of
// STOCK1's tree and one in STOCK.DBF (the record), each load's address
// depending on the value the load before it read, so that none can start
// before the one before it ends. Level k of the tree is taken to span its
// share of the file (the root one page, the leaves all of it), as its pages
// do; the files are mapped with every page touched, so only the memory's
// own latency counts. The best of three runs of `seeks` seeks.
double SeekFloor(Env& env, const std::string& dir, int seeks) {
  auto index = vm::engine::IndexFile::Open(env, dir + "/STOCK1.NTX");
  Check(index.status(), "open STOCK1");
  const int levels = (*index)->levels();
  index->reset();
  const MappedFile ntx(dir + "/STOCK1.NTX"), dbf(dir + "/STOCK.DBF");
  const double pages = static_cast<double>(ntx.size()) / 4096;
  const double fanout = levels > 1 ? std::pow(pages, 1.0 / (levels - 1)) : 1;
  std::vector<uint64_t> span(levels);
  for (int k = 0; k < levels; ++k) {
    span[k] = std::max<uint64_t>(
        4096, static_cast<uint64_t>(static_cast<double>(ntx.size()) /
                                    std::pow(fanout, static_cast<double>(levels - 1 - k))));
    span[k] = std::min<uint64_t>(span[k], ntx.size());
  }
  double best = 0;
  for (int run = 0; run < 3; ++run) {
    uint64_t x = 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(run);
    const double t0 = Now();
    for (int i = 0; i < seeks; ++i) {
      for (int k = 0; k < levels; ++k) {
        x = (x ^ ntx.data()[(x * 0x9E3779B97F4A7C15ull >> 11) % span[k]]) * 0xBF58476D1CE4E5B9ull +
            1;
      }
      x = (x ^ dbf.data()[(x * 0x9E3779B97F4A7C15ull >> 11) % dbf.size()]) * 0x94D049BB133111EBull +
          1;
    }
    const double seconds = Now() - t0;
    benchmark::DoNotOptimize(x);
    if (run == 0 || seconds < best) best = seconds;
  }
  return best;
}

// The codes the seek figure looks for: those of records picked at random,
// the same as the full run picks.
std::vector<std::string> SeekProbe(Env& env, const std::string& dir) {
  auto t = OpenTable(env, dir, "STOCK");
  const int code = t->FieldIndex("CODE");
  const uint32_t count = t->record_count();
  std::mt19937_64 rng(7);
  std::vector<std::string> probe(kSeeks);
  std::string rec;
  for (auto& c : probe) {
    Check(t->ReadRecord(static_cast<uint32_t>(rng() % count) + 1, &rec), "read");
    auto v = t->GetField(rec, code);
    Check(v.status(), "field");
    c = v->text();
  }
  return probe;
}

// Runs of the figures that are repeated, at a size.
int RepeatsFor(uint64_t stock) {
  if (stock <= 200000) return 5;
  return stock <= 1000000 ? 3 : 1;
}

// The engine's and SQLite's least seconds in `repeats` runs each, the two
// taking turns, so that both meet the same moments of the machine.
template <class EngineRun, class SqliteRun>
std::pair<double, double> Interleaved(int repeats, EngineRun engine, SqliteRun sqlite) {
  double e = 0, q = 0;
  for (int i = 0; i < repeats; ++i) {
    const double es = engine(i);
    const double qs = sqlite(i);
    if (i == 0 || es < e) e = es;
    if (i == 0 || qs < q) q = qs;
  }
  return {e, q};
}

// --- postings through the rollback journal

// Loads ORTRAN and ORHEAD into SQLite with their two indexes each.
void LoadOrders(Env& env, const std::string& dir, Sqlite& sql) {
  sql.Exec(
      "CREATE TABLE ortran(tordno TEXT, tordcode TEXT, price REAL, qty INTEGER, qtydel INTEGER)");
  sql.Exec(
      "CREATE TABLE orhead(ordno TEXT, ordsup TEXT, orddate INTEGER, status INTEGER, "
      "unitsord INTEGER, unitsdel INTEGER)");
  vm::engine::Database db(env, dir);
  sql.Exec("BEGIN");
  Check(db.Use("ORTRAN"), "use ORTRAN");
  sqlite3_stmt* st = sql.Prepare("INSERT INTO ortran VALUES (?, ?, ?, ?, ?)");
  for (Status s = db.current().GoTop(); !db.current().eof(); s = db.current().Skip(1)) {
    Check(s, "ORTRAN");
    auto& a = db.current();
    sqlite3_bind_text(st, 1, a.Get("TORDNO")->text().c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, a.Get("TORDCODE")->text().c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(st, 3, a.Get("TORDPRICE")->number());
    sqlite3_bind_int64(st, 4, static_cast<int64_t>(a.Get("TORDQTY")->number()));
    sqlite3_bind_int64(st, 5, static_cast<int64_t>(a.Get("TORDQTYDEL")->number()));
    sql.StepDone(st);
  }
  sqlite3_finalize(st);
  Check(db.Use("ORHEAD"), "use ORHEAD");
  st = sql.Prepare("INSERT INTO orhead VALUES (?, ?, ?, ?, ?, ?)");
  for (Status s = db.current().GoTop(); !db.current().eof(); s = db.current().Skip(1)) {
    Check(s, "ORHEAD");
    auto& a = db.current();
    sqlite3_bind_text(st, 1, a.Get("ORDNO")->text().c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, a.Get("ORDSUP")->text().c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, a.Get("ORDDATE")->date().ymd);
    sqlite3_bind_int(st, 4, a.Get("ORDSTATUS")->logical() ? 1 : 0);
    sqlite3_bind_int64(st, 5, static_cast<int64_t>(a.Get("UNITSORD")->number()));
    sqlite3_bind_int64(st, 6, static_cast<int64_t>(a.Get("UNITSDEL")->number()));
    sql.StepDone(st);
  }
  sqlite3_finalize(st);
  sql.Exec("COMMIT");
  Check(db.CloseAll(), "close");
  sql.Exec("CREATE UNIQUE INDEX ortran1 ON ortran(tordno, tordcode)");
  sql.Exec("CREATE UNIQUE INDEX ortran2 ON ortran(tordcode, tordno)");
  sql.Exec("CREATE UNIQUE INDEX orhead1 ON orhead(ordno)");
  sql.Exec("CREATE UNIQUE INDEX orhead2 ON orhead(ordsup, ordno)");
}

// The SQLite statements of an order's posting and of a single change, on
// one connection.
struct PostingStatements {
  explicit PostingStatements(Sqlite& sql)
      : up(sql.Prepare("UPDATE stock SET qtyoo = qtyoo + 5 WHERE code = ?")),
        line(sql.Prepare("INSERT INTO ortran VALUES (?, ?, ?, 5, 0)")),
        head(sql.Prepare("INSERT INTO orhead VALUES (?, ?, 20261222, 0, 100, 0)")),
        one(sql.Prepare("UPDATE stock SET qtyis = qtyis + 1 WHERE code = ?")) {}
  ~PostingStatements() {
    for (sqlite3_stmt* st : {up, line, head, one}) sqlite3_finalize(st);
  }
  sqlite3_stmt *up, *line, *head, *one;
};

// Postings of an order of 20 lines: 20 stock lines rewritten (QTYOO up),
// 20 order lines and a header appended, all indexes the order module keeps
// open; one transaction each, synced. SQLite does the same on `sql` (its
// rollback journal, synchronous=EXTRA: durable as the engine's posting is)
// and, for reference, on `wal` (WAL, synchronous=FULL). Then single
// changes, each synced.
void PostingFigures(Env& env, const std::string& dir, Sqlite& sql, Sqlite& wal, StockReader& stock,
                    std::mt19937_64& rng) {
  constexpr int kPostings = 40, kLines = 20, kSingles = 200;
  vm::engine::Database db(env, dir);
  auto open = [&](int area, const char* table, std::vector<std::string> ix) {
    Check(db.Select(area), "select");
    Check(db.Use(table), table);
    Check(db.current().SetIndexList(ix), table);
  };
  open(2, "ORHEAD", {"ORHEAD1", "ORHEAD2"});
  open(3, "STOCK", {"STOCK1", "STOCK2", "STOCK3"});
  open(4, "ORTRAN", {"ORTRAN1", "ORTRAN2"});
  PostingStatements on_sql(sql), on_wal(wal);
  auto sqlite_order = [&](Sqlite& q, PostingStatements& st, const char* ordno,
                          const std::vector<Row>& picked) {
    const double t0 = Now();
    q.Exec("BEGIN");
    for (const Row& r : picked) {
      sqlite3_bind_text(st.up, 1, r.code.c_str(), -1, SQLITE_TRANSIENT);
      q.StepDone(st.up);
    }
    for (const Row& r : picked) {
      sqlite3_bind_text(st.line, 1, ordno, -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st.line, 2, r.code.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(st.line, 3, r.pricep);
      q.StepDone(st.line);
    }
    sqlite3_bind_text(st.head, 1, ordno, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st.head, 2, picked[0].ref.c_str(), -1, SQLITE_TRANSIENT);
    q.StepDone(st.head);
    q.Exec("COMMIT");
    return Now() - t0;
  };
  double engine_s = 0, sqlite_s = 0, wal_s = 0, floor_s = 0;
  vm::bench::SyncFloor order_floor(dir, 4);
  const int syncs_before = db.journal().syncs();
  for (int k = 0; k < kPostings; ++k) {
    char ordno[16];
    std::snprintf(ordno, sizeof ordno, "Q%07d", k);
    std::vector<Row> picked;  // 20 different stock lines, as an order has
    while (picked.size() < static_cast<size_t>(kLines)) {
      Row r = stock.RandomLive(rng);
      if (std::none_of(picked.begin(), picked.end(),
                       [&](const Row& p) { return p.code == r.code; })) {
        picked.push_back(std::move(r));
      }
    }
    double t0 = Now();
    Check(db.BeginChanges(), "begin");
    Check(db.Select(3), "select");
    for (const Row& r : picked) {
      Check(db.current().Seek(r.code), "seek");
      if (!db.current().found()) Die("posting: no stock line " + r.code);
      double q = db.current().Get("QTYOO")->number();
      Check(db.current().ReplaceMany({{"QTYOO", Value(q + 5)}}), "rewrite");
    }
    Check(db.Select(4), "select");
    for (int i = 0; i < kLines; ++i) {
      Check(db.current().AppendBlank(), "append line");
      Check(db.current().ReplaceMany({{"TORDNO", Value(ordno)},
                                      {"TORDCODE", Value(picked[i].code)},
                                      {"TORDPRICE", Value(picked[i].pricep)},
                                      {"TORDQTY", Value(5)},
                                      {"TORDQTYDEL", Value(0)}}),
            "line");
    }
    Check(db.Select(2), "select");
    Check(db.current().AppendBlank(), "append header");
    Check(db.current().ReplaceMany({{"ORDNO", Value(ordno)},
                                    {"ORDSUP", Value(picked[0].ref)},
                                    {"ORDDATE", Value(vm::engine::Date(20261222))},
                                    {"ORDSTATUS", Value(false)},
                                    {"UNITSORD", Value(5 * kLines)},
                                    {"UNITSDEL", Value(0)}}),
          "header");
    Check(db.CommitChanges(), "commit");
    engine_s += Now() - t0;
    sqlite_s += sqlite_order(sql, on_sql, ordno, picked);
    wal_s += sqlite_order(wal, on_wal, ordno, picked);
    floor_s += order_floor.Round();
  }
  const double syncs = static_cast<double>(db.journal().syncs() - syncs_before) / kPostings;
  // A journal and the three tables written in place: four syncs.
  vm::bench::PrintPosting(
      "posting of an order of 20 lines",
      {engine_s * 1000 / kPostings, sqlite_s * 1000 / kPostings, wal_s * 1000 / kPostings,
       floor_s * 1000 / kPostings, sql.settings(), wal.settings()},
      1.0, 4, "journal, 3 tables");
  std::printf("%-44s %9.1f\n", "  syncs per posting (engine)", syncs);

  // One stock line changed and synced, as a maintenance module's amend does.
  Check(db.Select(3), "select");
  double synced_s = 0, unsynced_s = 0, sqlite1_s = 0, wal1_s = 0, floor1_s = 0;
  vm::bench::SyncFloor single_floor(dir, 2);
  for (int k = 0; k < kSingles; ++k) {
    const Row r = stock.RandomLive(rng);
    const bool synced = k % 2 == 0;
    double t0 = Now();
    if (synced) Check(db.BeginChanges(), "begin");
    Check(db.current().Seek(r.code), "seek");
    double q = db.current().Get("QTYIS")->number();
    Check(db.current().ReplaceMany({{"QTYIS", Value(q + 1)}}), "change");
    if (synced) Check(db.CommitChanges(), "commit");
    (synced ? synced_s : unsynced_s) += Now() - t0;
    if (synced) floor1_s += single_floor.Round();
    for (auto [conn, st, total] :
         {std::tuple{&sql, &on_sql, &sqlite1_s}, std::tuple{&wal, &on_wal, &wal1_s}}) {
      t0 = Now();
      sqlite3_bind_text(st->one, 1, r.code.c_str(), -1, SQLITE_TRANSIENT);
      conn->StepDone(st->one);
      *total += Now() - t0;
    }
  }
  Check(db.CloseAll(), "close");
  vm::bench::PrintPosting(
      "one synced change of a record",
      {synced_s * 1000 / (kSingles / 2), sqlite1_s * 1000 / kSingles, wal1_s * 1000 / kSingles,
       floor1_s * 1000 / (kSingles / 2), sql.settings(), wal.settings()},
      0, 2, "journal, table");
  std::printf("%-44s %9.3f ms\n", "  the same change, not synced (no journal)",
              unsynced_s * 1000 / (kSingles / 2));
}

// Everything measured at one size.
struct SizeResult {
  uint64_t stock = 0;
  std::vector<Figure> figures;
  double sort_s = 0;
  double seek_floor_s = 0;
  double build_vs_sort() const { return figures[0].engine / sort_s; }
  double seeks_vs_floor() const { return figures[1].engine / seek_floor_s; }
};

// --- micro benchmarks on the files of the run

std::string g_dir;
std::vector<std::string> g_codes;

void BM_EngineSeekStock1(benchmark::State& state) {
  vm::engine::Database db(*Env::Posix(), g_dir);
  Check(db.Select(3), "select");
  Check(db.Use("STOCK"), "use");
  Check(db.current().SetIndexList({"STOCK1"}), "attach");
  size_t i = 0;
  for (auto _ : state) {
    Check(db.current().Seek(g_codes[i++ % g_codes.size()]), "seek");
    benchmark::DoNotOptimize(db.current().found());
  }
}

void BM_SqliteSeekStock1(benchmark::State& state) {
  Sqlite db(g_dir + "/bench.sqlite");
  vm::bench::SqliteAtItsBest(db.db());
  sqlite3_stmt* st = db.Prepare("SELECT qtyis FROM stock WHERE code = ?");
  size_t i = 0;
  db.Exec("BEGIN");
  for (auto _ : state) {
    const std::string& c = g_codes[i++ % g_codes.size()];
    sqlite3_bind_text(st, 1, c.data(), static_cast<int>(c.size()), SQLITE_STATIC);
    benchmark::DoNotOptimize(sqlite3_step(st));
    sqlite3_reset(st);
  }
  db.Exec("COMMIT");
  sqlite3_finalize(st);
}

void BM_EvaluateStock3Key(benchmark::State& state) {
  const auto* def = vm::data::FindTable("STOCK");
  auto e = vm::engine::Expression::Compile(def->indexes[2].expression, def->fields);
  Check(e.status(), "compile");
  std::string rec(81, ' '), key;
  std::memcpy(&rec[1], "AB123", 5);
  for (auto _ : state) {
    e->Evaluate(rec, &key);
    benchmark::DoNotOptimize(key.data());
  }
}

// The names of the files of the stock table and its indexes.
constexpr const char* kStockFiles[] = {"STOCK.DBF", "STOCK.DBT", "STOCK1.NTX", "STOCK2.NTX",
                                       "STOCK3.NTX"};

// Reads every byte of `path` once, so that a copy made by the file system
// is in the file cache as its original is.
void ReadThrough(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) Die("cannot read " + path);
  std::vector<char> buf(1 << 20);
  while (std::fread(buf.data(), 1, buf.size(), f) == buf.size()) {
  }
  std::fclose(f);
}

// Generates `stock` lines in `dir` and measures every figure there.
SizeResult RunSize(Env& env, const std::string& dir, uint64_t stock,
                   std::vector<std::string>* probe_out) {
  SizeResult result;
  result.stock = stock;
  // The data: STOCK rows from the generator, every tenth marked deleted.
  double t0 = Now();
  vm::tool::GenerateOptions o;
  o.suppliers = std::max<uint64_t>(1, stock / 1000);
  o.stock = stock;
  o.orders = stock / 20;  // about ten lines each: the order tables of the postings
  o.deleted_stock_every = kDeletedEvery;
  auto counts = vm::tool::Generate(env, dir, o);
  Check(counts.status(), "generate");
  double generate_s = Now() - t0;

  // The same rows into SQLite, read in chunks; the codes in use kept for
  // the appends' new ones.
  t0 = Now();
  StockReader reader(env, dir);
  CodeSet codes;
  std::string sqlite_path = dir + "/bench.sqlite";
  std::filesystem::remove(sqlite_path);
  Sqlite sql(sqlite_path);
  sql.Exec(
      "CREATE TABLE stock(code TEXT, desc TEXT, info TEXT, ref TEXT, pricep REAL, prices REAL, "
      "qtyis INTEGER, qtyoo INTEGER, deleted INTEGER)");
  sql.Exec("BEGIN");
  sqlite3_stmt* ins = sql.Prepare(kInsert);
  reader.ForEach([&](const Row& r) {
    codes.Insert(r.code);
    BindRow(ins, r);
    sql.StepDone(ins);
  });
  sqlite3_finalize(ins);
  sql.Exec("COMMIT");
  double load_s = Now() - t0;
  vm::bench::SqliteAtItsBest(sql.db());

  std::printf(
      "veldmark_bench: %llu stock lines in %s (generated in %.1f s, loaded into SQLite %s in %.1f "
      "s)\n\n",
      static_cast<unsigned long long>(stock), dir.c_str(), generate_s, sqlite3_libversion(),
      load_s);
  const uint64_t keys_compared = VerifyKeyPlans(env, dir);
  std::printf("key plans give the general evaluation's bytes on all %llu keys of STOCK1-3\n",
              static_cast<unsigned long long>(keys_compared));
  std::printf(
      "SQLite at its best: its file mapped and a page cache of %.0f MB (the engine's memory "
      "bound,\n"
      "or its peak where that is more); every ratio names the settings it was taken against.\n"
      "Peak memory: the engine's own (anonymous), doing the figure's work alone in a child.\n\n",
      vm::bench::kMemoryBoundMb);
  std::printf("%-44s %11s %11s %8s %12s\n", "figure", "engine", "SQLite", "ratio", "goal");

  const int repeats = RepeatsFor(stock);
  // 1. Index build, and the same table read and its key sets sorted, as a
  // floor for the build.
  // The build's peak memory is that of a child process of its own, which
  // holds nothing else; its time is taken in this process, as SQLite's and
  // the read-and-sort's are. Each build starts with nothing else left to
  // write back (the generated data, the other side's files), as the appends
  // do; the read-and-sort follows each engine build, to meet the same
  // moments of the machine.
  ::sync();
  const ChildFigures build = RunChild("build-indexes", dir);
  double sort_s = 0;
  const auto [build_s, sqlite_build] = Interleaved(
      repeats,
      [&](int run) {
        ::sync();
        const double seconds = BuildStockIndexes(env, dir);
        const double read_sort_s = ReadAndSort(env, dir);
        if (run == 0 || read_sort_s < sort_s) sort_s = read_sort_s;
        return seconds;
      },
      [&](int run) {
        if (run > 0) sql.Exec("DROP INDEX stock1; DROP INDEX stock2; DROP INDEX stock3");
        ::sync();
        const double start = Now();
        sql.Exec("CREATE UNIQUE INDEX stock1 ON stock(code)");
        sql.Exec("CREATE INDEX stock2 ON stock(printf('%8.2f', prices - pricep))");
        sql.Exec("CREATE UNIQUE INDEX stock3 ON stock(ref, code)");
        return Now() - start;
      });
  result.figures.push_back({"build STOCK1, STOCK2, STOCK3", build_s, sqlite_build, 0.25,
                            sql.settings(), build.peak_anon_mb});
  PrintFigure(result.figures.back());
  result.sort_s = sort_s;
  PrintFloor("read the table, std::sort its 3 key sets", build_s, sort_s, 0.7);

  // Opening a table with its indexes reads headers only: the same cost for a
  // small table and for the large one.
  std::mt19937_64 rng(7);
  const std::vector<std::string> probe = SeekProbe(env, dir);
  {
    const std::string small = dir + "/small";
    std::filesystem::create_directories(small);
    vm::tool::GenerateOptions so;
    so.suppliers = 1;
    so.stock = 100;
    so.orders = 0;
    Check(vm::tool::Generate(env, small, so).status(), "generate small");
    auto open_ms = [&](const std::string& where) {
      constexpr int kOpens = 200;
      double start = Now();
      for (int i = 0; i < kOpens; ++i) {
        vm::engine::Database db(env, where);
        Check(db.Select(3), "select");
        Check(db.Use("STOCK"), "use");
        Check(db.current().SetIndexList({"STOCK1", "STOCK2", "STOCK3"}), "attach");
        Check(db.current().Seek(probe[static_cast<size_t>(i)].substr(0, 2)), "seek");
        Check(db.CloseAll(), "close");
      }
      return (Now() - start) * 1000.0 / kOpens;
    };
    double small_ms = open_ms(small);
    double large_ms = open_ms(dir);
    std::printf("%-44s %8.3f ms (100 lines) %8.3f ms (%llu lines)\n",
                "open STOCK, attach STOCK1-3, one seek", small_ms, large_ms,
                static_cast<unsigned long long>(stock));
    std::filesystem::remove_all(small);
  }

  // 2. Seeks, against dependent loads over the same bytes.
  {
    int64_t sum = 0;
    sqlite3_stmt* st = sql.Prepare("SELECT qtyis FROM stock WHERE code = ?");
    int64_t sum2 = 0;
    // Seeks take well under a second at any size: three runs at least. Each
    // side takes all its runs on one open, as SQLite's connection stays open
    // (its mapping touched by the build before): both then run warm, as the
    // floor does. What the first seeks after a fresh open pay (the table and
    // index pages mapped and the index pages checked on first use) is shown
    // below for reference.
    vm::engine::Database seeks_db(env, dir);
    OpenForSeeks(seeks_db);
    const auto [engine_s, sqlite_s] = Interleaved(
        std::max(repeats, 3), [&](int) { return TimeSeeks(seeks_db, probe, &sum); },
        [&](int) {
          sum2 = 0;
          // One read transaction for all of them, SQLite's best: a statement
          // on its own takes and drops the file's lock each time.
          const double start = Now();
          sql.Exec("BEGIN");
          for (const std::string& c : probe) {
            sqlite3_bind_text(st, 1, c.data(), static_cast<int>(c.size()), SQLITE_STATIC);
            if (sqlite3_step(st) != SQLITE_ROW) Die("sqlite seek missed " + c);
            sum2 += sqlite3_column_int64(st, 0);
            sqlite3_reset(st);
          }
          sql.Exec("COMMIT");
          return Now() - start;
        });
    // For reference: each lookup a statement of its own (autocommit), as a
    // program that does not think of the read transaction runs them.
    double each_s = 0;
    for (int run = 0; run < 3; ++run) {
      int64_t sum3 = 0;
      const double start = Now();
      for (const std::string& c : probe) {
        sqlite3_bind_text(st, 1, c.data(), static_cast<int>(c.size()), SQLITE_STATIC);
        if (sqlite3_step(st) != SQLITE_ROW) Die("sqlite seek missed " + c);
        sum3 += sqlite3_column_int64(st, 0);
        sqlite3_reset(st);
      }
      const double seconds = Now() - start;
      if (run == 0 || seconds < each_s) each_s = seconds;
      if (sum3 != sum) Die("the seeks read different values");
    }
    sqlite3_finalize(st);
    if (sum != sum2) Die("the seeks read different values");
    Check(seeks_db.CloseAll(), "close");
    double fresh_s = 0;
    for (int run = 0; run < 3; ++run) {
      int64_t fresh_sum = 0;
      const double seconds = EngineSeeks(env, dir, probe, &fresh_sum);
      if (run == 0 || seconds < fresh_s) fresh_s = seconds;
      if (fresh_sum != sum) Die("the seeks read different values");
    }
    const ChildFigures alone = RunChild("peak-seeks", dir);
    const std::string settings = sql.settings();
    result.figures.push_back({std::to_string(kSeeks) + " random seeks on STOCK1", engine_s,
                              sqlite_s, 0.15, settings + ", one read transaction",
                              alone.peak_anon_mb});
    PrintFigure(result.figures.back());
    PrintFigure({"  the same, SQLite for reference", engine_s, each_s, 0,
                 settings + ", each seek its own statement"});
    PrintFigure({"  the same, the engine on a fresh open each run", fresh_s, sqlite_s, 0,
                 settings + ", one read transaction"});
    result.seek_floor_s = SeekFloor(env, dir, kSeeks);
    PrintFloor("a dependent load a level and the record", engine_s, result.seek_floor_s, 1.5);
  }

  // 3. Ordered scan.
  {
    uint64_t n = 0, n2 = 0;
    sqlite3_stmt* st = sql.Prepare("SELECT prices FROM stock ORDER BY ref, code");
    const auto [engine_s, sqlite_s] = Interleaved(
        repeats, [&](int) { return EngineScan(env, dir, &n); },
        [&](int) {
          double sum2 = 0;
          n2 = 0;
          const double start = Now();
          while (sqlite3_step(st) == SQLITE_ROW) {
            sum2 += sqlite3_column_double(st, 0);
            ++n2;
          }
          const double seconds = Now() - start;
          sqlite3_reset(st);
          benchmark::DoNotOptimize(sum2);
          return seconds;
        });
    sqlite3_finalize(st);
    if (n != n2) Die("the scans saw different row counts");
    const ChildFigures alone = RunChild("peak-scan", dir);
    result.figures.push_back({"full ordered scan through STOCK3", engine_s, sqlite_s, 0.2,
                              sql.settings(), alone.peak_anon_mb});
    PrintFigure(result.figures.back());
  }

  // 4. Appends with the three indexes kept: all of them one posting, as
  // SQLite's side is one transaction (the goal); and, for reference, each
  // written to the file at once, on a copy of the table. The goal's figure
  // runs first on a copy in a child process of its own, for its peak memory,
  // which SQLite's page cache is then given when that is more than the
  // engine's bound; its repeated runs work on copies, all but the last,
  // which runs on the table itself in a child again and leaves the appended
  // rows for the figures after it.
  {
    const std::vector<Fresh> fresh = FreshRows(codes, reader, rng);
    WriteFresh(dir + "/fresh.rows", fresh);
    const std::string copy_dir = dir + "/copy";
    auto copy_stock = [&] {
      std::filesystem::create_directories(copy_dir);
      for (const char* name : kStockFiles) {
        std::filesystem::copy_file(dir + "/" + name, copy_dir + "/" + name,
                                   std::filesystem::copy_options::overwrite_existing);
      }
    };
    // Each run starts with nothing left to write back: the copy's and the
    // earlier run's writes would otherwise slow the next one's syncs.
    copy_stock();
    ::sync();
    double each_s = EngineAppends(env, copy_dir, fresh, false);
    std::filesystem::remove_all(copy_dir);
    copy_stock();
    std::filesystem::copy_file(dir + "/fresh.rows", copy_dir + "/fresh.rows");
    ::sync();
    const ChildFigures first = RunChild("appends-posting", copy_dir);
    std::filesystem::remove_all(copy_dir);
    double peak_mb = first.peak_anon_mb;
    const double cache_mb = std::max(vm::bench::kMemoryBoundMb, std::ceil(peak_mb));
    vm::bench::SqliteAtItsBest(sql.db(), "main", cache_mb);
    const auto [engine_s, sqlite_s] = Interleaved(
        repeats,
        [&](int run) {
          if (run + 1 == repeats) {
            ::sync();
            const ChildFigures last = RunChild("appends-posting", dir);
            peak_mb = std::max(peak_mb, last.peak_anon_mb);
            return std::min(last.seconds, first.seconds);
          }
          copy_stock();
          ::sync();
          const double s = EngineAppends(env, copy_dir, fresh, true);
          std::filesystem::remove_all(copy_dir);
          return s;
        },
        [&](int run) {
          const bool last = run + 1 == repeats;
          const std::string copy_path = dir + "/copy.sqlite";
          if (!last) {
            std::filesystem::copy_file(sqlite_path, copy_path,
                                       std::filesystem::copy_options::overwrite_existing);
          }
          std::optional<Sqlite> copy;
          if (!last) {
            copy.emplace(copy_path);
            vm::bench::SqliteAtItsBest(copy->db(), "main", cache_mb);
          }
          Sqlite& into = last ? sql : *copy;
          sqlite3_stmt* st = into.Prepare(kInsert);
          ::sync();
          const double start = Now();
          into.Exec("BEGIN");
          for (const Fresh& r : fresh) {
            BindFresh(st, r);
            into.StepDone(st);
          }
          into.Exec("COMMIT");
          const double s = Now() - start;
          sqlite3_finalize(st);
          copy.reset();
          if (!last) std::filesystem::remove(copy_path);
          return s;
        });
    std::filesystem::remove(dir + "/fresh.rows");
    const std::string settings = sql.settings();
    vm::bench::SqliteAtItsBest(sql.db());
    result.figures.push_back({std::to_string(kAppends) + " appends in one posting, 3 indexes",
                              engine_s, sqlite_s, 0.3, settings, peak_mb});
    PrintFigure(result.figures.back());
    result.figures.push_back({std::to_string(kAppends) + " appends each at once, 3 indexes", each_s,
                              sqlite_s, 0, settings});
    PrintFigure(result.figures.back());
  }

  // 5. Pack with reindex, in a child process of its own: its time and its
  // peak memory.
  {
    ::sync();
    const ChildFigures pack = RunChild("pack", dir);
    t0 = Now();
    sql.Exec("DELETE FROM stock WHERE deleted = 1");
    sql.Exec("VACUUM");
    double sqlite_s = Now() - t0;
    result.figures.push_back(
        {"pack (1 row in " + std::to_string(kDeletedEvery) + " marked) with reindex", pack.seconds,
         sqlite_s, 0.25, sql.settings(), pack.peak_anon_mb});
    PrintFigure(result.figures.back());
    // The pack wrote a new table file in place of the one read so far.
    reader = StockReader(env, dir);
  }

  // 6. Check of every table and index against SQLite's integrity check: the
  // checker's time taken in this process, as SQLite's is, its peak memory in
  // a child of its own.
  {
    const ChildFigures check = RunChild("check", dir);
    const auto [check_s, sqlite_s] = Interleaved(
        repeats,
        [&](int) {
          const double start = Now();
          const vm::check::CheckReport report =
              vm::check::CheckData(env, dir, vm::tool::SystemScratchDir());
          const double seconds = Now() - start;
          if (!report.ok()) Die("the check found breaches: " + report.Summary());
          return seconds;
        },
        [&](int) {
          const double start = Now();
          sqlite3_stmt* st = sql.Prepare("PRAGMA integrity_check");
          std::string verdict;
          while (sqlite3_step(st) == SQLITE_ROW) {
            verdict += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
          }
          sqlite3_finalize(st);
          const double seconds = Now() - start;
          if (verdict != "ok") Die("sqlite integrity_check: " + verdict);
          return seconds;
        });
    result.figures.push_back({"check every table and index", check_s, sqlite_s, 0.2, sql.settings(),
                              check.peak_anon_mb});
    PrintFigure(result.figures.back());
  }

  // 7. Postings through the rollback journal, and single synced changes;
  // then the same through the order and delivery modules. SQLite's side:
  // its rollback journal with synchronous=EXTRA (FULL does not sync the
  // folder after deleting the journal, so its last commit could come back
  // after a power cut), and for reference a copy of its file in WAL mode
  // with synchronous=FULL.
  LoadOrders(env, dir, sql);
  sql.Exec("PRAGMA journal_mode=DELETE");
  sql.Exec("PRAGMA synchronous=EXTRA");
  const std::string wal_path = dir + "/wal.sqlite";
  std::filesystem::copy_file(sqlite_path, wal_path,
                             std::filesystem::copy_options::overwrite_existing);
  ReadThrough(wal_path);
  {
    Sqlite wal(wal_path);
    wal.Exec("PRAGMA journal_mode=WAL");
    wal.Exec("PRAGMA synchronous=FULL");
    vm::bench::SqliteAtItsBest(wal.db());
    PostingFigures(env, dir, sql, wal, reader, rng);
    vm::bench::ModulePostingFigures(dir, sql.db(), wal.db(), 10, 11);
  }
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(wal_path + suffix);

  // Memory of every figure.
  bool all_under = true;
  double most = 0;
  for (const Figure& f : result.figures) {
    if (f.peak_mb < 0) continue;
    most = std::max(most, f.peak_mb);
    all_under = all_under && f.peak_mb < vm::bench::kMemoryBoundMb;
  }
  std::printf("%-44s %9.1f MB %29s < %.0f MB %s\n", "largest peak memory of a figure", most, "",
              vm::bench::kMemoryBoundMb, vm::bench::Verdict(all_under));
  std::printf("\n");
  std::fflush(stdout);
  if (probe_out != nullptr) *probe_out = probe;
  return result;
}

// The figures of every size side by side: engine, SQLite and ratio per size.
void PrintSideBySide(const std::vector<SizeResult>& all) {
  std::printf("all sizes (engine s / SQLite s / ratio):\n%-40s", "figure");
  for (const SizeResult& r : all) std::printf(" %26llu", static_cast<unsigned long long>(r.stock));
  std::printf("   goal\n");
  for (size_t i = 0; i < all[0].figures.size(); ++i) {
    std::printf("%-40.40s", all[0].figures[i].name.c_str());
    bool met = true;
    for (const SizeResult& r : all) {
      const Figure& f = r.figures[i];
      std::printf(" %8.3f %8.3f %8.2f", f.engine, f.sqlite, f.ratio());
      met = met && f.ratio() <= f.goal;
    }
    if (all[0].figures[i].goal > 0) {
      std::printf("   <= %.2f %s", all[0].figures[i].goal, met ? "met" : "MISSED");
    }
    std::printf("\n");
  }
  auto row = [&](const char* name, auto value, const char* goal, auto ok) {
    std::printf("%-40.40s", name);
    bool met = true;
    for (const SizeResult& r : all) {
      std::printf(" %26.2f", value(r));
      met = met && ok(r);
    }
    std::printf("   %s %s\n", goal, met ? "met" : "MISSED");
  };
  row(
      "read-and-sort (s)", [](const SizeResult& r) { return r.sort_s; }, "",
      [](auto&) { return true; });
  row(
      "index build / read-and-sort", [](const SizeResult& r) { return r.build_vs_sort(); },
      "<= 0.70", [](const SizeResult& r) { return r.build_vs_sort() <= 0.7; });
  row(
      "seeks / dependent loads (floor)", [](const SizeResult& r) { return r.seeks_vs_floor(); },
      "<= 1.50", [](const SizeResult& r) { return r.seeks_vs_floor() <= 1.5; });
  for (size_t i = 0; i < all[0].figures.size(); ++i) {
    if (all[0].figures[i].peak_mb < 0) continue;
    const std::string name = "  MB: " + all[0].figures[i].name;
    row(
        name.c_str(), [i](const SizeResult& r) { return r.figures[i].peak_mb; }, "< 64",
        [i](const SizeResult& r) {
          return r.figures[i].peak_mb >= 0 && r.figures[i].peak_mb < vm::bench::kMemoryBoundMb;
        });
  }
  std::printf("ratios against SQLite with:\n");
  for (size_t i = 0; i < all[0].figures.size(); ++i) {
    std::printf("  %-38s %s\n", all[0].figures[i].name.c_str(), all[0].figures[i].against.c_str());
  }
}

// Numbers separated by commas, each of up to 10 digits; dies naming `flag`
// otherwise.
std::vector<std::string> SplitNumbers(const std::string& v, const char* flag) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= v.size()) {
    size_t comma = v.find(',', at);
    if (comma == std::string::npos) comma = v.size();
    std::string one = v.substr(at, comma - at);
    if (one.empty() || one.find_first_not_of("0123456789") != std::string::npos ||
        one.size() > 10) {
      Die(std::string(flag) + " needs numbers separated by commas");
    }
    out.push_back(std::move(one));
    at = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint64_t> sizes = {1000000};
  std::string dir, phase;
  bool keep = false, micro = true, large = false, reports = false, import_figure = false;
  bool shared_figures = false;
  int processes = 4;
  std::vector<int> delivered = {0, 50, 100};
  uint64_t progress_orders = 0;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Die(a + " needs a value");
      return argv[++i];
    };
    if (a == "--stock") {
      sizes.clear();
      for (const std::string& one : SplitNumbers(value(), "--stock")) {
        sizes.push_back(std::stoull(one));
        if (sizes.back() < 100) Die("--stock must be at least 100");
      }
    } else if (a == "--dir") {
      dir = value();
    } else if (a == "--phase") {
      phase = value();
    } else if (a == "--keep") {
      keep = true;
    } else if (a == "--large") {
      large = true;
    } else if (a == "--no-micro") {
      micro = false;
    } else if (a == "--reports") {
      reports = true;
    } else if (a == "--import") {
      import_figure = true;
    } else if (a == "--shared") {
      shared_figures = true;
    } else if (a == "--processes") {
      const std::string v = value();
      if (v.empty() || v.size() > 2 || v.find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(v) < 1) {
        Die("--processes needs a number of processes (1 to 99)");
      }
      processes = std::stoi(v);
    } else if (a == "--delivered") {
      delivered.clear();
      for (const std::string& one : SplitNumbers(value(), "--delivered")) {
        if (one.size() > 3 || std::stoi(one) > 100) Die("--delivered takes shares of 0 to 100");
        delivered.push_back(std::stoi(one));
      }
    } else if (a == "--progress") {
      const std::string v = value();
      if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 7)
        Die("--progress needs a number of orders");
      progress_orders = std::stoull(v);
    } else if (a == "--help" || a == "-h") {
      std::printf(
          "Usage: veldmark_bench [--stock N[,N...]] [--large] [--dir DIR] [--keep] [--no-micro] "
          "[--reports [--delivered P[,P...]]] [--import] [--shared [--processes P]] [--progress "
          "ORDERS] [Google Benchmark flags]\n");
      return 0;
    } else {
      rest.push_back(argv[i]);
    }
  }
  Env& env = *Env::Posix();
  // The figures done alone in a child process (RunChild), for their peak
  // memory: each prints its seconds and its peaks.
  if (phase == "build-indexes" || phase == "check" || phase == "peak-seeks" ||
      phase == "peak-scan" || phase == "appends-posting" || phase == "pack") {
    std::vector<std::string> probe;
    std::vector<Fresh> fresh;
    if (phase == "peak-seeks") probe = SeekProbe(env, dir);
    if (phase == "appends-posting") fresh = ReadFresh(dir + "/fresh.rows");
    vm::bench::AnonPeak anon;
    double seconds = 0;
    if (phase == "build-indexes") {
      seconds = BuildStockIndexes(env, dir);
    } else if (phase == "check") {
      const double t0 = Now();
      vm::check::CheckReport report = vm::check::CheckData(env, dir, vm::tool::SystemScratchDir());
      seconds = Now() - t0;
      if (!report.ok()) {
        for (const std::string& l : report.Lines()) std::fprintf(stderr, "%s\n", l.c_str());
        Die("the check found breaches: " + report.Summary());
      }
    } else if (phase == "peak-seeks") {
      int64_t sum = 0;
      seconds = EngineSeeks(env, dir, probe, &sum);
    } else if (phase == "peak-scan") {
      uint64_t n = 0;
      seconds = EngineScan(env, dir, &n);
    } else if (phase == "appends-posting") {
      seconds = EngineAppends(env, dir, fresh, true);
    } else {
      vm::engine::Database db(env, dir);
      Check(db.Select(3), "select");
      Check(db.Use("STOCK"), "use");
      Check(db.current().SetIndexList({"STOCK1", "STOCK2", "STOCK3"}), "attach");
      const double t0 = Now();
      Check(db.current().Pack(), "pack");
      Check(db.CloseAll(), "close");
      seconds = Now() - t0;
    }
    vm::bench::PrintChildFigures(seconds, anon);
    return 0;
  }
  if (phase == "appends") {
    // The append figures alone, on a table generated here, for a profiler:
    // each append written at once, then all of them in one posting.
    if (dir.empty()) Die("--phase appends needs --dir");
    for (bool one_posting : {false, true}) {
      std::filesystem::remove_all(dir);
      GenerateStockOnly(env, dir, sizes.front());
      std::mt19937_64 rng(7);
      StockReader reader(env, dir);
      CodeSet codes;
      reader.ForEach([&](const Row& r) { codes.Insert(r.code); });
      const std::vector<Fresh> fresh = FreshRows(codes, reader, rng);
      std::printf("%d appends to %llu lines, three indexes kept, %s: %.3f s\n", kAppends,
                  static_cast<unsigned long long>(sizes.front()),
                  one_posting ? "in one posting" : "each written at once",
                  EngineAppends(env, dir, fresh, one_posting));
    }
    return 0;
  }
  if (phase == "seeks") {
    if (dir.empty()) Die("--phase seeks needs --dir");
    if (!std::filesystem::exists(dir + "/STOCK.DBF")) {
      GenerateStockOnly(env, dir, sizes.front());
      BuildStockIndexes(env, dir);
    }
    const std::vector<std::string> probe = SeekProbe(env, dir);
    for (int run = 0; run < 3; ++run) {
      int64_t sum = 0;
      const double s = EngineSeeks(env, dir, probe, &sum);
      std::printf("%d random seeks on STOCK1, fresh open: %.3f s (sum %lld)\n", kSeeks, s,
                  static_cast<long long>(sum));
    }
    vm::engine::Database db(env, dir);
    OpenForSeeks(db);
    for (int run = 0; run < 3; ++run) {
      int64_t sum = 0;
      const double s = TimeSeeks(db, probe, &sum);
      std::printf("%d random seeks on STOCK1, one open, run %d: %.3f s (sum %lld)\n", kSeeks,
                  run + 1, s, static_cast<long long>(sum));
    }
    Check(db.CloseAll(), "close");
    return 0;
  }
  if (phase == "import") return vm::bench::ImportPhase(dir);
  if (!phase.empty()) return vm::bench::ReportsPhase(phase, dir);
  if (reports) return vm::bench::RunReportsBench(sizes.front(), dir, keep, delivered);
  if (import_figure) return vm::bench::RunImportBench(sizes.front(), dir, keep);
  if (shared_figures) return vm::bench::RunSharedBench(sizes.front(), dir, keep, processes);
  if (progress_orders > 0) return vm::bench::RunProgressBench(progress_orders, dir, keep);
  for (uint64_t n : sizes) {
    if (n > 4000000 && !large) {
      Die(std::to_string(n) + " lines need --large (a few GB of disk)");
    }
  }

  bool made_dir = false;
  if (dir.empty()) {
    dir = vm::bench::MakeScratchDir();
    made_dir = true;
  } else {
    std::filesystem::create_directories(dir);
  }

  std::vector<SizeResult> results;
  std::vector<std::string> probe;
  std::string last;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::string where = dir + "/" + std::to_string(sizes[i]);
    std::filesystem::remove_all(where);
    // A large size's files, SQLite's and the copies of the appends and the
    // postings take about 40 GB at 60,000,000 lines: without the room, the
    // size is left out.
    const uint64_t need = sizes[i] * kDiskBytesPerLine;
    const uint64_t free_bytes = vm::bench::FreeBytes(dir);
    if (sizes[i] > 4000000 && free_bytes < need) {
      std::printf(
          "veldmark_bench: %llu stock lines skipped: they need %.0f GB free on the disk of %s, "
          "which has %.1f GB\n\n",
          static_cast<unsigned long long>(sizes[i]), need / 1e9, dir.c_str(), free_bytes / 1e9);
      std::fflush(stdout);
      continue;
    }
    if (!last.empty() && !keep) std::filesystem::remove_all(last);
    std::filesystem::create_directories(where);
    results.push_back(RunSize(env, where, sizes[i], &probe));
    // Only the last size's files stay, for the micro figures (and --keep).
    last = where;
  }
  if (results.size() > 1) PrintSideBySide(results);
  std::fflush(stdout);

  if (micro && !last.empty()) {
    g_dir = last;
    g_codes = std::move(probe);
    std::printf("\n");
    benchmark::RegisterBenchmark("engine/seek STOCK1", BM_EngineSeekStock1);
    benchmark::RegisterBenchmark("sqlite/seek stock1", BM_SqliteSeekStock1);
    benchmark::RegisterBenchmark("engine/evaluate STOCK3 key", BM_EvaluateStock3Key);
    int bargc = static_cast<int>(rest.size());
    benchmark::Initialize(&bargc, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  if (!keep) {
    std::error_code ec;
    if (made_dir) {
      std::filesystem::remove_all(dir, ec);
    } else if (!last.empty()) {
      std::filesystem::remove_all(last, ec);
    }
  }
  return 0;
}

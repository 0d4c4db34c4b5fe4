// The order and delivery postings through the real modules: the whole
// program (its start-up, main menu, the modules C and D with the tables and
// indexes they open) runs on an in-memory terminal over the POSIX files of
// the run; the keys of the header and of 20 lines are typed untimed, then
// F10 is timed until the program waits for a key again (the posting through
// the rollback journal, synced, and the next blank header). SQLite does the
// same writes in one transaction each: with its rollback journal and
// synchronous=EXTRA (durable as the engine's posting is), and for reference
// in WAL mode with synchronous=FULL. Each posting's floor is the syncs of a
// rollback journal over the files it writes in place: 4 for an order
// (STOCK, ORTRAN, ORHEAD), 5 for a delivery (and SUPP).
// The files are reached through a counting layer: the bytes read during the
// F10s show that no posting step reads a whole table.
#include "bench/postings_bench.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "console/keys.h"
#include "engine/database.h"
#include "engine/dbf_file.h"
#include "engine/env.h"
#include "engine/value.h"
#include "shell/shell.h"

namespace vm::bench {
namespace {

using engine::Env;
using engine::Result;
using engine::Status;

// The POSIX files with their reads, writes and syncs counted.
class CountingEnv : public Env {
 public:
  explicit CountingEnv(Env& base) : base_(base) {}
  uint64_t read_bytes = 0, reads = 0, writes = 0, syncs = 0;
  uint64_t largest_read = 0;

  Result<std::unique_ptr<engine::File>> Open(const std::string& path,
                                             engine::OpenMode mode) override {
    auto f = base_.Open(path, mode);
    if (!f.ok()) return f.status();
    return std::unique_ptr<engine::File>(std::make_unique<File>(*this, std::move(*f)));
  }
  bool Exists(const std::string& path) override { return base_.Exists(path); }
  Status Remove(const std::string& path) override { return base_.Remove(path); }
  Status Rename(const std::string& from, const std::string& to) override {
    return base_.Rename(from, to);
  }
  Result<std::vector<std::string>> ListDir(const std::string& dir) override {
    return base_.ListDir(dir);
  }
  Result<engine::FileStamp> Stamp(const std::string& path) override { return base_.Stamp(path); }
  Status SyncDir(const std::string& dir) override {
    ++syncs;
    return base_.SyncDir(dir);
  }
  engine::Date Today() override { return base_.Today(); }

 private:
  class File : public engine::File {
   public:
    File(CountingEnv& env, std::unique_ptr<engine::File> base)
        : env_(env), base_(std::move(base)) {}
    Status ReadAt(uint64_t offset, size_t n, char* buf, size_t* got) override {
      Status s = base_->ReadAt(offset, n, buf, got);
      ++env_.reads;
      env_.read_bytes += *got;
      env_.largest_read = std::max<uint64_t>(env_.largest_read, *got);
      return s;
    }
    Status WriteAt(uint64_t offset, const char* data, size_t n) override {
      ++env_.writes;
      return base_->WriteAt(offset, data, n);
    }
    Status Sync() override {
      ++env_.syncs;
      return base_->Sync();
    }
    Result<uint64_t> Size() override { return base_->Size(); }
    Status Truncate(uint64_t size) override { return base_->Truncate(size); }
    Status LockExclusive() override { return base_->LockExclusive(); }

   private:
    CountingEnv& env_;
    std::unique_ptr<engine::File> base_;
  };
  Env& base_;
};

void Text(sqlite3_stmt* st, int i, const std::string& s) {
  sqlite3_bind_text(st, i, s.c_str(), -1, SQLITE_TRANSIENT);
}

struct Item {
  std::string code;
  double pricep = 0;
};

// The live stock lines of up to `wanted` suppliers picked at random, read
// in one pass over STOCK that keeps no other line (a large table does not
// fit in memory).
std::map<std::string, std::vector<Item>> ItemsBySupplier(const std::string& dir, size_t wanted,
                                                         std::mt19937_64& rng) {
  std::set<std::string> refs;
  {
    auto t = OpenTable(*Env::Posix(), dir, "SUPP");
    const int ref = t->FieldIndex("REF");
    std::string rec;
    for (size_t tries = 0; refs.size() < wanted && tries < 20 * wanted; ++tries) {
      if (!t->ReadRecord(static_cast<uint32_t>(rng() % t->record_count()) + 1, &rec).ok()) {
        Die("read SUPP");
      }
      refs.insert(engine::TrimRightCopy(t->GetField(rec, ref)->text()));
    }
  }
  auto t = OpenTable(*Env::Posix(), dir, "STOCK");
  const int code = t->FieldIndex("CODE"), ref = t->FieldIndex("REF"),
            pricep = t->FieldIndex("PRICEP");
  std::map<std::string, std::vector<Item>> out;
  const size_t rlen = t->record_length();
  const uint32_t per_chunk = std::max<uint32_t>(1, (1 << 20) / rlen);
  std::string chunk;
  for (uint32_t first = 1; first <= t->record_count(); first += per_chunk) {
    const uint32_t n = std::min(per_chunk, t->record_count() - first + 1);
    if (!t->ReadRecords(first, n, &chunk).ok()) Die("read STOCK");
    for (uint32_t k = 0; k < n; ++k) {
      const std::string_view rec(chunk.data() + size_t{k} * rlen, rlen);
      if (rec[0] == '*') continue;
      const std::string r = engine::TrimRightCopy(t->GetField(rec, ref)->text());
      if (refs.count(r) == 0) continue;
      Item it;
      it.code = engine::TrimRightCopy(std::string(rec.substr(t->field_offset(code), 5)));
      auto p = t->GetField(rec, pricep);
      it.pricep = p.ok() ? p->number() : 0;
      out[r].push_back(std::move(it));
    }
  }
  return out;
}

// The supplier table in SQLite: reference and turnover.
void LoadSuppliers(const std::string& dir, sqlite3* sql) {
  Exec(sql, "DROP TABLE IF EXISTS supp");
  Exec(sql, "CREATE TABLE supp(ref TEXT, sname TEXT, sales REAL)");
  auto t = OpenTable(*Env::Posix(), dir, "SUPP");
  const int ref = t->FieldIndex("REF"), name = t->FieldIndex("SNAME"),
            sales = t->FieldIndex("SALES");
  sqlite3_stmt* st = Prepare(sql, "INSERT INTO supp VALUES (?, ?, ?)");
  Exec(sql, "BEGIN");
  std::string rec;
  for (uint32_t r = 1; r <= t->record_count(); ++r) {
    if (!t->ReadRecord(r, &rec).ok()) Die("read SUPP");
    Text(st, 1, engine::TrimRightCopy(t->GetField(rec, ref)->text()));
    Text(st, 2, engine::TrimRightCopy(t->GetField(rec, name)->text()));
    sqlite3_bind_double(st, 3, t->GetField(rec, sales)->number());
    StepDone(sql, st);
  }
  Exec(sql, "COMMIT");
  sqlite3_finalize(st);
  Exec(sql, "CREATE UNIQUE INDEX supp1 ON supp(ref)");
}

// The program on its in-memory terminal, typed at like an operator who waits
// for the screen after each key.
class Operator {
 public:
  explicit Operator(const std::string& dir) : env_(*Env::Posix()), run_(env_, dir) {
    thread_ =
        std::make_unique<console::ProgramThread>(term_, [this] { shell::VELDMARK(run_.p, 0, {}); });
    Idle();
  }
  ~Operator() {
    if (!term_.Ended()) {
      term_.Push('X');
      Idle();
    }
    thread_->Finish();
  }
  void Key(int k) {
    term_.Push(k);
    Idle();
  }
  void Type(const std::string& s) {
    term_.PushText(s);
    Idle();
  }
  void Enter(const std::string& s) {
    term_.PushText(s);
    Key(console::key::kEnter);
  }
  // F10, timed until the program waits again.
  double TimedF10() {
    const double t0 = Now();
    Key(console::key::F(10));
    return Now() - t0;
  }
  std::string Row(int r) const { return term_.Row(r); }
  CountingEnv& env() { return env_; }
  int journal_syncs() { return run_.db.journal().syncs(); }

 private:
  void Idle() {
    if (!term_.WaitIdle(1200)) Die("the program did not wait for a key again");
    if (term_.Row(23).find("ERROR in") != std::string::npos) Die("program: " + term_.Row(23));
  }
  CountingEnv env_;
  BenchProgram run_;
  console::MemoryTerminal& term_ = run_.term;
  std::unique_ptr<console::ProgramThread> thread_;
};

uint64_t FileSize(const std::string& path) {
  auto f = Env::Posix()->Open(path, engine::OpenMode::kReadOnly);
  if (!f.ok()) return 0;
  auto s = (*f)->Size();
  return s.ok() ? *s : 0;
}

// The SQLite side of the postings on one connection.
class SqlitePostings {
 public:
  explicit SqlitePostings(sqlite3* sql)
      : sql_(sql),
        up_oo_(Prepare(sql, "UPDATE stock SET qtyoo = qtyoo + 2 WHERE code = ?")),
        ins_line_(Prepare(sql, "INSERT INTO ortran VALUES (?, ?, ?, 2, 0)")),
        ins_head_(Prepare(sql, "INSERT INTO orhead VALUES (?, ?, 20240307, 0, 40, 0)")),
        up_stock_(
            Prepare(sql, "UPDATE stock SET qtyis = qtyis + 2, qtyoo = qtyoo - 2 WHERE code = ?")),
        up_line_(Prepare(
            sql, "UPDATE ortran SET qtydel = qtydel + 2 WHERE tordno = ? AND tordcode = ?")),
        up_supp_(Prepare(sql, "UPDATE supp SET sales = sales + ? WHERE ref = ?")),
        up_head_(Prepare(
            sql, "UPDATE orhead SET unitsdel = unitsdel + 40, status = 1 WHERE ordno = ?")) {}
  ~SqlitePostings() {
    for (sqlite3_stmt* st :
         {up_oo_, ins_line_, ins_head_, up_stock_, up_line_, up_supp_, up_head_}) {
      sqlite3_finalize(st);
    }
  }
  std::string settings() { return SqliteSettings(sql_); }

  // The order's writes in one transaction: its seconds.
  double Order(const std::string& ordno, const std::string& ref, const std::vector<Item>& items) {
    const double t0 = Now();
    Exec(sql_, "BEGIN");
    for (const Item& it : items) {
      Text(up_oo_, 1, it.code);
      StepDone(sql_, up_oo_);
    }
    for (const Item& it : items) {
      Text(ins_line_, 1, ordno);
      Text(ins_line_, 2, it.code);
      sqlite3_bind_double(ins_line_, 3, it.pricep);
      StepDone(sql_, ins_line_);
    }
    Text(ins_head_, 1, ordno);
    Text(ins_head_, 2, ref);
    StepDone(sql_, ins_head_);
    Exec(sql_, "COMMIT");
    return Now() - t0;
  }

  // The delivery's writes in one transaction: its seconds.
  double Delivery(const std::string& ordno, const std::string& ref,
                  const std::vector<Item>& items) {
    const double t0 = Now();
    Exec(sql_, "BEGIN");
    double sales = 0;
    for (const Item& it : items) {
      Text(up_stock_, 1, it.code);
      StepDone(sql_, up_stock_);
      Text(up_line_, 1, ordno);
      Text(up_line_, 2, it.code);
      StepDone(sql_, up_line_);
      sales += 2 * it.pricep;
    }
    sqlite3_bind_double(up_supp_, 1, sales);
    Text(up_supp_, 2, ref);
    StepDone(sql_, up_supp_);
    Text(up_head_, 1, ordno);
    StepDone(sql_, up_head_);
    Exec(sql_, "COMMIT");
    return Now() - t0;
  }

 private:
  sqlite3* sql_;
  sqlite3_stmt *up_oo_, *ins_line_, *ins_head_, *up_stock_, *up_line_, *up_supp_, *up_head_;
};

}  // namespace

void ModulePostingFigures(const std::string& dir, sqlite3* sql, sqlite3* wal, int orders,
                          uint64_t seed) {
  constexpr int kLines = 20;
  std::mt19937_64 rng(seed);
  // Suppliers with 20 live stock lines or more; 20 of them picked for each order.
  std::vector<std::pair<std::string, std::vector<Item>>> picks;
  {
    auto items = ItemsBySupplier(dir, 4 * static_cast<size_t>(orders), rng);
    std::vector<std::string> refs;
    for (const auto& [ref, v] : items) {
      if (v.size() >= static_cast<size_t>(kLines)) refs.push_back(ref);
    }
    if (refs.empty()) Die("no supplier has 20 stock lines");
    for (int k = 0; k < orders; ++k) {
      const std::string& ref = refs[rng() % refs.size()];
      std::vector<Item> v = items[ref];
      std::shuffle(v.begin(), v.end(), rng);
      v.resize(kLines);
      picks.emplace_back(ref, std::move(v));
    }
  }
  LoadSuppliers(dir, sql);
  LoadSuppliers(dir, wal);
  SqlitePostings on_sql(sql), on_wal(wal);

  // One session of each module, as an operator posts a day's orders and
  // then their deliveries: the first posting of a session also marks the
  // index files it opened as being changed (synced); the later ones do not.
  double order_s = 0, deliv_s = 0, order_sql = 0, deliv_sql = 0, order_wal = 0, deliv_wal = 0;
  double order_floor = 0, deliv_floor = 0;
  SyncFloor order_syncs_floor(dir, 4), deliv_syncs_floor(dir, 5);
  double order_first = 0, deliv_first = 0;
  uint64_t order_read = 0, deliv_read = 0, largest = 0;
  int order_syncs = 0, deliv_syncs = 0;
  auto ordno_of = [](int k) {
    char ordno[16];
    std::snprintf(ordno, sizeof ordno, "B%07d", k + 1);
    return std::string(ordno);
  };
  {
    Operator op(dir);
    CountingEnv& env = op.env();
    // Times F10 and adds up what it read and synced.
    auto f10 = [&](double* total, double* first, uint64_t* read, int* syncs, bool is_first) {
      const uint64_t read0 = env.read_bytes;
      env.largest_read = 0;
      const int syncs0 = op.journal_syncs();
      const double t = op.TimedF10();
      *total += t;
      if (is_first) *first = t;
      *read += env.read_bytes - read0;
      *syncs += op.journal_syncs() - syncs0;
      largest = std::max(largest, env.largest_read);
    };

    // The orders: header, 20 lines of 2 at the purchase price, F10.
    op.Type("C");
    for (int k = 0; k < orders; ++k) {
      const auto& [ref, items] = picks[k];
      const std::string ordno = ordno_of(k);
      op.Enter(ref);
      op.Key(console::key::kEnter);
      op.Enter(ordno);
      op.Type("Y");
      for (const Item& it : items) {
        op.Enter(it.code);
        op.Enter("2");
        op.Key(console::key::kEnter);
      }
      f10(&order_s, &order_first, &order_read, &order_syncs, k == 0);
      if (op.Row(4).find(ref) != std::string::npos) Die("the order's header is still shown");
      order_sql += on_sql.Order(ordno, ref, items);
      order_wal += on_wal.Order(ordno, ref, items);
      order_floor += order_syncs_floor.Round();
    }
    op.Key(console::key::kEsc);

    // The deliveries of all of it: 2 of each line, F10.
    op.Type("D");
    for (int k = 0; k < orders; ++k) {
      const auto& [ref, items] = picks[k];
      const std::string ordno = ordno_of(k);
      op.Enter(ordno);
      op.Type("Y");
      for (int i = 0; i < kLines; ++i) op.Enter("2");
      f10(&deliv_s, &deliv_first, &deliv_read, &deliv_syncs, k == 0);
      deliv_sql += on_sql.Delivery(ordno, ref, items);
      deliv_wal += on_wal.Delivery(ordno, ref, items);
      deliv_floor += deliv_syncs_floor.Round();
    }
    op.Key(console::key::kEsc);
  }

  // Every order is there, delivered in full.
  {
    auto t = OpenTable(*Env::Posix(), dir, "ORHEAD");
    const int no = t->FieldIndex("ORDNO"), st = t->FieldIndex("ORDSTATUS"),
              del = t->FieldIndex("UNITSDEL");
    int found = 0;
    std::string rec;
    for (uint32_t r = t->record_count(); r >= 1 && found < orders; --r) {
      if (!t->ReadRecord(r, &rec).ok()) Die("read ORHEAD");
      if (engine::TrimRightCopy(t->GetField(rec, no)->text())[0] != 'B') continue;
      if (!t->GetField(rec, st)->logical() || t->GetField(rec, del)->number() != 2 * kLines) {
        Die("order " + engine::TrimRightCopy(t->GetField(rec, no)->text()) +
            " is not delivered in full");
      }
      ++found;
    }
    if (found != orders) Die("the posted orders are not all in ORHEAD");
  }

  PrintPosting("order of 20 lines, module C, F10",
               {order_s * 1000 / orders, order_sql * 1000 / orders, order_wal * 1000 / orders,
                order_floor * 1000 / orders, on_sql.settings(), on_wal.settings()},
               1.0, 4, "journal, 3 tables");
  PrintPosting("delivery of 20 lines, module D, F10",
               {deliv_s * 1000 / orders, deliv_sql * 1000 / orders, deliv_wal * 1000 / orders,
                deliv_floor * 1000 / orders, on_sql.settings(), on_wal.settings()},
               1.0, 5, "journal, 4 tables");
  std::printf("%-44s %8.3f ms order, %.3f ms delivery\n", "  the first of each session",
              order_first * 1000, deliv_first * 1000);
  std::printf("%-44s %9.1f order, %.1f delivery (%d postings each)\n",
              "  journal syncs per posting", static_cast<double>(order_syncs) / orders,
              static_cast<double>(deliv_syncs) / orders, orders);
  std::printf(
      "%-44s %9.1f KB order, %.1f KB delivery; largest single read %.1f KB\n"
      "%-44s STOCK.DBF %.1f MB, ORTRAN.DBF %.1f MB, ORHEAD.DBF %.1f MB, SUPP.DBF %.1f MB\n",
      "  bytes read per posting (F10)", order_read / 1024.0 / orders, deliv_read / 1024.0 / orders,
      largest / 1024.0, "  against the tables", FileSize(dir + "/STOCK.DBF") / 1048576.0,
      FileSize(dir + "/ORTRAN.DBF") / 1048576.0, FileSize(dir + "/ORHEAD.DBF") / 1048576.0,
      FileSize(dir + "/SUPP.DBF") / 1048576.0);
}

}  // namespace vm::bench

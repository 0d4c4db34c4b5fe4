// lists_bench DIR: the time the F3 lists of order posting take to answer on
// the tables of DIR (made with `veldmark-db generate`), the whole program on
// an in-memory terminal. For the first, a middle and the last supplier (SUPP
// order), and for a supplier with no stock lines and no orders that it adds
// to SUPP first (ZZZZZZ): F3 on the supplier (suppliers from its reference),
// on the date (the supplier's orders), then on a line's code (the supplier's
// stock lines), each with every PgDn to the list's end (at most 20). Prints one line per list with
// the slowest key, and the slowest of all. Speed goals are read from these figures, never tested.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "console/keys.h"
#include "data/tables.h"
#include "engine/database.h"
#include "shell/shell.h"

namespace vm::bench {
namespace {

constexpr char kEmptySupplier[] = "ZZZZZZ";
constexpr int kMaxPages = 20;

// The supplier references at the start, middle and end of SUPP1.
std::vector<std::string> Suppliers(engine::Env& env, const std::string& dir) {
  engine::Database db(env, dir);
  Check(db.Select(1), "select");
  Check(db.Use("SUPP"), "use SUPP");
  Check(db.current().SetIndexList({"SUPP1"}), "SUPP1");
  engine::WorkArea& a = db.current();
  std::vector<std::string> refs;
  auto ref = [&] {
    auto v = a.Get("REF");
    Check(v.status(), "REF");
    return engine::TrimRightCopy(v->text());
  };
  Check(a.GoTop(), "top");
  refs.push_back(ref());
  Check(a.Skip(static_cast<int>(a.record_count() / 2)), "skip");
  refs.push_back(ref());
  Check(a.GoBottom(), "bottom");
  if (ref() == kEmptySupplier) Check(a.Skip(-1), "skip");  // added by an earlier run
  refs.push_back(ref());
  Check(db.CloseAll(), "close");
  return refs;
}

// A supplier with no stock lines and no orders, appended once.
void AddEmptySupplier(engine::Env& env, const std::string& dir) {
  engine::Database db(env, dir);
  Check(db.Select(1), "select");
  Check(db.Use("SUPP"), "use SUPP");
  engine::WorkArea& a = db.current();
  Check(a.SetIndexList({"SUPP1"}), "SUPP1");
  Check(a.Seek(kEmptySupplier), "seek");
  if (!a.found()) {
    Check(a.AppendBlank(), "append");
    Check(a.ReplaceMany({{"REF", engine::Value(kEmptySupplier)},
                         {"SNAME", engine::Value("No stock lines")},
                         {"SUPADD1", engine::Value("Nowhere")},
                         {"TYPE", engine::Value("Hardware")}}),
          "replace");
  }
  Check(db.CloseAll(), "close");
}

// Pushes a key and waits until the program waits again: the seconds it took.
double Timed(console::MemoryTerminal& term, int key) {
  const double t0 = Now();
  term.Push(key);
  if (!term.WaitIdle(3600)) Die("the program did not wait for a key");
  return Now() - t0;
}

void Type(console::MemoryTerminal& term, const std::string& text) {
  for (char c : text) Timed(term, static_cast<unsigned char>(c));
}

// F3, then PgDn while the list's last row changes (and at most kMaxPages);
// the slowest key in ms, with how many keys were timed. Esc closes the list
// (an empty list closes by itself).
double List(console::MemoryTerminal& term, int last_row, int* keys) {
  double slowest = Timed(term, console::key::F(3));
  *keys = 1;
  if (term.Row(24).find("End of List") != std::string::npos) return slowest * 1000;
  for (int i = 0; i < kMaxPages; ++i) {
    const std::string before = term.Row(last_row);
    slowest = std::max(slowest, Timed(term, console::key::kPgDn));
    ++*keys;
    if (term.Row(last_row) == before) break;
  }
  Timed(term, console::key::kEsc);
  return slowest * 1000;
}

int Main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: lists_bench DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  engine::Env& env = *engine::Env::Posix();
  std::vector<std::string> suppliers = Suppliers(env, dir);
  AddEmptySupplier(env, dir);
  suppliers.push_back(kEmptySupplier);

  BenchProgram run(env, dir);
  console::MemoryTerminal& term = run.term;
  double worst = 0;
  {
    console::ProgramThread thread(term, [&run] { shell::VELDMARK(run.p, 0, {}); });
    if (!term.WaitIdle(3600)) Die("the program did not show its menu");
    std::printf("opening Post Orders (index rebuilds included): %.3f s\n", Timed(term, 'C'));
    int n = 0;
    for (const std::string& ref : suppliers) {
      Type(term, ref);
      int keys = 0;
      const double suppliers_ms = List(term, 21, &keys);
      std::printf("%-6s suppliers from it: slowest of %2d keys %7.2f ms\n", ref.c_str(), keys,
                  suppliers_ms);
      worst = std::max(worst, suppliers_ms);
      Timed(term, console::key::kEnter);
      const double orders_ms = List(term, 21, &keys);
      std::printf("%-6s orders: slowest of %2d keys %7.2f ms\n", ref.c_str(), keys, orders_ms);
      worst = std::max(worst, orders_ms);
      Timed(term, console::key::kEnter);
      Type(term, "ZB" + std::to_string(++n));
      Timed(term, console::key::kEnter);
      Timed(term, 'Y');
      const double stock_ms = List(term, 21, &keys);
      std::printf("%-6s stock:  slowest of %2d keys %7.2f ms\n", ref.c_str(), keys, stock_ms);
      worst = std::max(worst, stock_ms);
      Timed(term, console::key::F(9));  // the order dropped, back at the supplier
    }
    Timed(term, console::key::kEsc);
    term.Push('X');
    thread.Finish();
  }
  std::printf("slowest F3 or PgDn in a list: %.2f ms\n", worst);
  return 0;
}

}  // namespace
}  // namespace vm::bench

int main(int argc, char** argv) { return vm::bench::Main(argc, argv); }

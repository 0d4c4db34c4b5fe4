// The helpers every part of veldmark_bench shares: dying with a message,
// the clock, SQLite thinly wrapped, the child process that runs one phase of
// the benchmark alone (for its peak memory), the program on an in-memory
// terminal, and the printing of a figure against SQLite's.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>

#include "console/console.h"
#include "console/memory_terminal.h"
#include "engine/database.h"
#include "engine/dbf_file.h"
#include "engine/status.h"
#include "program/program.h"

namespace vm::bench {

[[noreturn]] void Die(const std::string& what);
// Dies with `what` and the status when `s` is not ok.
void Check(const engine::Status& s, const char* what);
// Seconds on the steady clock.
double Now();

// "met" or "MISSED", the verdict printed after a goal.
const char* Verdict(bool met);

// A figure of the engine (or the program) against SQLite's, and its goal
// for their ratio.
struct Figure {
  std::string name;
  double engine = 0, sqlite = 0;
  double goal = 0;
  double ratio() const { return engine / sqlite; }
};
// One line: the name, both times in seconds, the ratio and the goal met or
// missed (a goal of 0: none).
void PrintFigure(const Figure& f);
// The same for figures in milliseconds, with `goal` in place of f.goal.
// A goal of 0 prints none.
void PrintMs(const Figure& f, double goal);

// --- SQLite

void Exec(sqlite3* db, const std::string& sql);
sqlite3_stmt* Prepare(sqlite3* db, const std::string& sql);
// Steps a statement that returns no rows, then resets it.
void StepDone(sqlite3* db, sqlite3_stmt* st);

class Sqlite {
 public:
  explicit Sqlite(const std::string& path);
  ~Sqlite();
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;
  void Exec(const std::string& sql) { bench::Exec(db_, sql); }
  sqlite3_stmt* Prepare(const std::string& sql) { return bench::Prepare(db_, sql); }
  void StepDone(sqlite3_stmt* st) { bench::StepDone(db_, st); }
  sqlite3* db() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// --- files and processes

// A table of `dir` opened for reading, shared with other openers.
std::unique_ptr<engine::DbfFile> OpenTable(engine::Env& env, const std::string& dir,
                                           const std::string& name);

// A new empty folder under /tmp for a run that was given no --dir.
std::string MakeScratchDir();

// A figure of /proc/self/status in kB ("VmHWM:", "RssAnon:"); -1 when absent.
long long StatusKb(const char* key);

// The high-water mark of this process's resident memory since it was
// started (VmHWM). getrusage's ru_maxrss is no use in a spawned child: the
// kernel carries the parent's peak into it at exec.
long long PeakResidentKb();

// Runs this benchmark again as `--phase phase --dir dir` in a child process
// and returns what it printed; dies when the child fails.
std::string RunPhaseInChild(const std::string& phase, const std::string& dir);

// --- the whole program on an in-memory terminal

// The program's context over the tables of `dir`, with its work areas, the
// shell's error handlers and every module registered: what start-up makes,
// for a benchmark to run VELDMARK on `term`.
struct BenchProgram {
  BenchProgram(engine::Env& env, const std::string& dir);
  MemoryTerminal term;
  Console con{term};
  engine::Database db;
  Program p;
};

}  // namespace vm::bench

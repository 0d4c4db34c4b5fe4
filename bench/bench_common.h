// The helpers every part of veldmark_bench shares: dying with a message,
// the clock, SQLite thinly wrapped, the child process that runs one phase of
// the benchmark alone (for its peak memory), the program on an in-memory
// terminal, the floors figures are held against, and the printing of a
// figure against SQLite's.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
// for their ratio; `against` names the SQLite settings the ratio was taken
// against (SqliteSettings). `peak_mb`, when not negative, is the engine's own
// memory at its peak while doing the figure's work alone in a child process.
struct Figure {
  std::string name;
  double engine = 0, sqlite = 0;
  double goal = 0;
  std::string against;
  double peak_mb = -1;
  double ratio() const { return engine / sqlite; }
};
// One line: the name, both times in seconds, the ratio and the goal met or
// missed (a goal of 0: none), the SQLite settings, and a second line with
// the peak memory against its bound of 64 MB when there is one.
void PrintFigure(const Figure& f);
// The same for figures in milliseconds, with `goal` in place of f.goal.
// A goal of 0 prints none.
void PrintMs(const Figure& f, double goal);
// A floor beside a figure: what the figure's work cannot be quicker than
// (`what`), its seconds, and the figure's time against it, with a goal for
// that ratio when `goal` > 0; both in `unit`.
void PrintFloor(const char* what, double engine, double floor, double goal, const char* unit = "s");

// A posting's figure in milliseconds against SQLite durable as the engine
// is (`extra`: its rollback journal, synchronous=EXTRA), with the `goal`
// for that ratio; against SQLite in WAL mode (`wal`), for reference; and
// against its floor (a SyncFloor's rounds), `syncs` syncs, `synced` naming
// the files.
struct PostingTimes {
  double engine_ms = 0, extra_ms = 0, wal_ms = 0, floor_ms = 0;
  std::string extra, wal;
};
void PrintPosting(const std::string& name, const PostingTimes& t, double goal, int syncs,
                  const std::string& synced);

// The engine's memory bound for every figure.
constexpr double kMemoryBoundMb = 64;

// --- SQLite

void Exec(sqlite3* db, const std::string& sql);
sqlite3_stmt* Prepare(sqlite3* db, const std::string& sql);
// Steps a statement that returns no rows, then resets it.
void StepDone(sqlite3* db, sqlite3_stmt* st);

// SQLite at its best for a figure: its file mapped (mmap_size, as large as
// the library allows) and a page cache of `cache_mb`: at least the memory
// the engine may take for any figure, kMemoryBoundMb, or what it took for
// the figure when that is more; `schema` names an attached database.
void SqliteAtItsBest(sqlite3* db, const std::string& schema = "main",
                     double cache_mb = kMemoryBoundMb);
// The settings of `schema` as a ratio names them: "rollback journal,
// synchronous=FULL, mmap 2047 MB, cache 64 MB".
std::string SqliteSettings(sqlite3* db, const std::string& schema = "main");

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
  std::string settings() { return SqliteSettings(db_); }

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

// The peak resident memory (VmHWM) counts the pages of the table files the
// engine maps for reading, which are the system's file cache. A process's
// own memory is its anonymous part, sampled here every few milliseconds
// from construction to Stop().
class AnonPeak {
 public:
  AnonPeak();
  ~AnonPeak() { Stop(); }
  // The peak in kB.
  long long Stop();

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long long> peak_{0};
  std::thread thread_;
};

// What a child process that did one figure's work alone reports.
struct ChildFigures {
  double seconds = 0;
  double peak_mb = 0;       // resident, mapped table pages included
  double peak_anon_mb = 0;  // its own memory
};
// The child's side: prints the seconds and both peaks for RunChild.
void PrintChildFigures(double seconds, AnonPeak& anon);
// Runs `phase` over `dir` in a child (RunPhaseInChild) and reads what
// PrintChildFigures printed there.
ChildFigures RunChild(const std::string& phase, const std::string& dir);

// --- floors

// The floor of a posting that syncs `files` files written in place: each
// Round() writes 4 kB to each of `files` files in `dir` (made, and their
// size synced, beforehand; unlinked at once) and syncs it (fdatasync), one
// after the other. A benchmark takes a round beside each posting, so that
// both meet the same moments of the shared disk.
class SyncFloor {
 public:
  SyncFloor(const std::string& dir, int files);
  ~SyncFloor();
  SyncFloor(const SyncFloor&) = delete;
  SyncFloor& operator=(const SyncFloor&) = delete;
  // The seconds of one round.
  double Round();
  int files() const { return static_cast<int>(fds_.size()); }

 private:
  std::vector<int> fds_;
  int round_ = 0;
};
// The seconds of writing `bytes` bytes to a new file in `dir` in 64 kB
// writes, the file closed and removed afterwards (not synced).
double WriteFloorSeconds(const std::string& dir, uint64_t bytes);
// Free bytes on the file system holding `dir`; 0 when unknown.
uint64_t FreeBytes(const std::string& dir);

// --- the whole program on an in-memory terminal

// The program's context over the tables of `dir`, with its work areas, the
// shell's error handlers and every module registered: what start-up makes,
// for a benchmark to run VELDMARK on `term`.
struct BenchProgram {
  BenchProgram(engine::Env& env, const std::string& dir);
  console::MemoryTerminal term;
  console::Console con{term};
  engine::Database db;
  program::Program p;
};

}  // namespace vm::bench

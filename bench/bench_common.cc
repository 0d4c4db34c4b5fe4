/*
 * Gives the benchmark parts one way to fail, time, compare and launch work. Failures in these
 * helpers mostly end in Die, so callers get usable results and seldom test for errors. Timings are
 * differences of two Now() readings, set against SQLite's as a ratio where lower is better. A
 * phase that needs its own memory figures runs in a child, whose standard output comes back as a
 * string through a pipe.
 */
#include "bench/bench_common.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "shell/handlers.h"
#include "shell/modules.h"

extern char** environ;

namespace vm::bench {

[[noreturn]] void Die(const std::string& what) {
  // std::exit does not unwind the stack, so destructors of the callers' locals do not run.
  std::fprintf(stderr, "veldmark_bench: %s\n", what.c_str());
  std::exit(1);
}
void Check(const engine::Status& s, const char* what) {
  if (!s.ok()) Die(std::string(what) + ": " + s.ToString());
}

// The clock's zero point is arbitrary: only the difference of two readings means anything.
double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

const char* Verdict(bool met) { return met ? "met" : "MISSED"; }

void PrintFigure(const Figure& f) {
  std::printf("%-44s %9.3f s %9.3f s %8.2f", f.name.c_str(), f.engine, f.sqlite, f.ratio());
  // Engine 1.2 s against SQLite 2.0 s gives 0.60, which misses a goal of 0.50.
  if (f.goal > 0) std::printf("      <= %.2f %s", f.goal, Verdict(f.ratio() <= f.goal));
  std::printf("\n");
}

void PrintMs(const Figure& f, double goal) {
  double ratio = f.engine / f.sqlite;
  std::printf("%-44s %8.3f ms %8.3f ms %8.2f", f.name.c_str(), f.engine, f.sqlite, ratio);
  if (goal > 0) std::printf("      <= %.2f %s", goal, Verdict(ratio <= goal));
  std::printf("\n");
}

// --- SQLite

void Exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // Copied first, because SQLite allocated the message and it is freed before Die prints it.
    std::string e = err ? err : "?";
    sqlite3_free(err);
    Die("sqlite: " + e + " in " + sql);
  }
}
sqlite3_stmt* Prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    Die(std::string("sqlite prepare: ") + sqlite3_errmsg(db));
  }
  return st;
}
void StepDone(sqlite3* db, sqlite3_stmt* st) {
  // A returned row also counts as failure here. The reset lets the caller bind and run the
  // statement again.
  if (sqlite3_step(st) != SQLITE_DONE) Die(std::string("sqlite step: ") + sqlite3_errmsg(db));
  sqlite3_reset(st);
}

Sqlite::Sqlite(const std::string& path) {
  if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) Die("sqlite3_open " + path);
}
// Statements must be finalized before this, or sqlite3_close refuses and leaves the connection
// open.
Sqlite::~Sqlite() { sqlite3_close(db_); }

// --- files and processes

std::unique_ptr<engine::DbfFile> OpenTable(engine::Env& env, const std::string& dir,
                                           const std::string& name) {
  engine::DbfOpenOptions o;
  o.writable = false;
  o.exclusive = false;
  auto t = engine::DbfFile::Open(env, dir, name, o);
  if (!t.ok()) Die("open " + name + ": " + t.status().ToString());
  return std::move(*t);
}

std::string MakeScratchDir() {
  std::string templ = "/tmp/veldmark-bench-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) Die("mkdtemp");
  return templ;
}

long long StatusKb(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long long kb = -1;
  const size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // The key includes its colon; atoll skips the blanks and stops at the unit, so "VmHWM:   5120
    // kB" gives 5120.
    if (std::strncmp(line, key, n) == 0) kb = std::atoll(line + n);
  }
  std::fclose(f);
  return kb;
}

long long PeakResidentKb() { return StatusKb("VmHWM:"); }

std::string RunPhaseInChild(const std::string& phase, const std::string& dir) {
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  int fds[2];
  if (pipe(fds) != 0) Die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<std::string> args = {self, "--phase", phase, "--dir", dir};
  std::vector<char*> argv;
  // These pointers lead into args, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    Die("cannot start " + self);
  }
  posix_spawn_file_actions_destroy(&actions);
  // While the parent holds this write end, the read loop below would never see end of file.
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
  close(fds[0]);
  // Waiting comes after draining the pipe, since a child blocked on a full pipe would never exit.
  int status = 0;
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Die("the " + phase + " child failed");
  }
  return out;
}

// --- the whole program on an in-memory terminal

BenchProgram::BenchProgram(engine::Env& env, const std::string& dir)
    : db(env, dir), p(con, env, dir, db, MakeShellErrorHandlers) {
  RegisterModules(p);
}

}  // namespace vm::bench

/*
 * Supplies the measuring and reporting tools that the benchmarks share. A time from Now() goes
 * into a Figure, is divided by SQLite's or by a floor, and is printed beside a goal. For peak
 * memory the program starts itself again: the child samples its memory and prints one line of
 * numbers, which the parent reads through a pipe and parses. Failures go through Die, so a child
 * that fails exits with 1 and makes its parent die as well.
 */
#include "bench/bench_common.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "shell/handlers.h"
#include "shell/modules.h"

// POSIX leaves this declaration to the program; posix_spawn below gets it so that the child
// inherits the environment.
extern char** environ;

namespace vm::bench {

// std::exit does not unwind the stack, so destructors of the callers' locals do not run: a scratch
// folder stays on disk and an open Sqlite is not closed.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "veldmark_bench: %s\n", what.c_str());
  std::exit(1);
}
void Check(const engine::Status& s, const char* what) {
  if (!s.ok()) Die(std::string(what) + ": " + s.ToString());
}

// The clock's starting point is arbitrary, so only the difference of two calls means anything.
double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

const char* Verdict(bool met) { return met ? "met" : "MISSED"; }

namespace {

void PrintGoalAndSettings(const Figure& f, double goal) {
  if (goal > 0) {
    // The ratio may equal its goal and still be met, while the memory bound below is strict:
    // exactly 64 MB is MISSED.
    std::printf("      <= %.2f %-6s", goal, Verdict(f.ratio() <= goal));
  } else {
    std::printf("%21s", "");
  }
  if (!f.against.empty()) std::printf("  vs %s", f.against.c_str());
  std::printf("\n");
  if (f.peak_mb >= 0) {
    std::printf("%-44s %9.1f MB own memory, alone in a child   < %.0f MB %s\n", "  peak memory",
                f.peak_mb, kMemoryBoundMb, Verdict(f.peak_mb < kMemoryBoundMb));
  }
}

}  // namespace

void PrintFigure(const Figure& f) {
  std::printf("%-44s %9.3f s %9.3f s %8.2f", f.name.c_str(), f.engine, f.sqlite, f.ratio());
  PrintGoalAndSettings(f, f.goal);
}

void PrintMs(const Figure& f, double goal) {
  std::printf("%-44s %8.3f ms %8.3f ms %8.2f", f.name.c_str(), f.engine, f.sqlite, f.ratio());
  PrintGoalAndSettings(f, goal);
}

void PrintFloor(const char* what, double engine, double floor, double goal, const char* unit) {
  // An engine time of 6 ms over a floor of 4 ms prints as 1.50 x floor.
  const double times = engine / floor;
  std::printf("%-44s %9.3f %-2s %9s %8.2f x floor", (std::string("  floor: ") + what).c_str(),
              floor, unit, "", times);
  if (goal > 0) std::printf("  <= %.2f %s", goal, Verdict(times <= goal));
  std::printf("\n");
}

void PrintPosting(const std::string& name, const PostingTimes& t, double goal, int syncs,
                  const std::string& synced) {
  // The braces fill Figure in field order: name, engine, sqlite, goal, against. The 0 for goal is
  // unused, as PrintMs takes its goal as an argument, and peak_mb keeps its -1, so no memory line
  // follows.
  PrintMs({name, t.engine_ms, t.extra_ms, 0, t.extra}, goal);
  PrintMs({"  the same, SQLite for reference", t.engine_ms, t.wal_ms, 0, t.wal}, 0);
  const std::string what = std::to_string(syncs) + " syncs (" + synced + ")";
  PrintFloor(what.c_str(), t.engine_ms, t.floor_ms, 0, "ms");
}

// --- SQLite

void Exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // The message is SQLite's allocation, so it is copied before being freed; Die does not return.
    std::string e = err ? err : "?";
    sqlite3_free(err);
    Die("sqlite: " + e + " in " + sql);
  }
}
// The caller owns the statement and has to finalize it.
sqlite3_stmt* Prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    Die(std::string("sqlite prepare: ") + sqlite3_errmsg(db));
  }
  return st;
}
void StepDone(sqlite3* db, sqlite3_stmt* st) {
  if (sqlite3_step(st) != SQLITE_DONE) Die(std::string("sqlite step: ") + sqlite3_errmsg(db));
  // The reset lets the same statement be stepped again; values bound to it stay until bound anew.
  sqlite3_reset(st);
}

void SqliteAtItsBest(sqlite3* db, const std::string& schema, double cache_mb) {
  Exec(db, "PRAGMA " + schema + ".mmap_size = 1099511627776");
  // A negative cache_size counts KiB, a positive one pages. The default of 64 MB gives -65536, and
  // a smaller cache_mb is raised to that.
  Exec(db, "PRAGMA " + schema + ".cache_size = -" +
               std::to_string(static_cast<long long>(std::max(cache_mb, kMemoryBoundMb) * 1024)));
}

// Reads the settings back from the connection instead of repeating what was asked for, so a limit
// SQLite put on mmap_size shows in the text.
std::string SqliteSettings(sqlite3* db, const std::string& schema) {
  auto pragma = [&](const char* name) {
    sqlite3_stmt* st = Prepare(db, "PRAGMA " + schema + "." + name);
    std::string v;
    if (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      v = t ? reinterpret_cast<const char*>(t) : "";
    }
    sqlite3_finalize(st);
    return v;
  };
  const std::string mode = pragma("journal_mode");
  static const char* const kSync[] = {"OFF", "NORMAL", "FULL", "EXTRA"};
  const int sync = std::atoi(pragma("synchronous").c_str());
  const long long mmap = std::atoll(pragma("mmap_size").c_str());
  const long long cache = std::atoll(pragma("cache_size").c_str());
  const long long page = std::atoll(pragma("page_size").c_str());
  // Brings both forms of cache_size to KiB: -65536 becomes 65536, and 2000 pages of 4096 bytes
  // become 8000, printed as 7 MB after the whole-number division.
  const long long cache_kb = cache < 0 ? -cache : cache * page / 1024;
  std::string s = mode == "wal" ? "WAL" : mode == "delete" ? "rollback journal" : mode;
  s += std::string(", synchronous=") + (sync >= 0 && sync <= 3 ? kSync[sync] : "?");
  s += mmap > 0 ? ", mmap " + std::to_string(mmap >> 20) + " MB" : ", no mmap";
  s += ", cache " + std::to_string(cache_kb / 1024) + " MB";
  return s;
}

Sqlite::Sqlite(const std::string& path) {
  if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) Die("sqlite3_open " + path);
}
// Statements must be finalized before this, since sqlite3_close refuses a connection that still
// has some.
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
  // mkdtemp writes the chosen name over the X's in place, hence the writable buffer.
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
    // The key includes its colon, so the number starts right after it; atoll skips the blanks and
    // stops before "kB".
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
  // Only standard output goes into the pipe; the child's error messages still reach the parent's
  // standard error.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<std::string> args = {self, "--phase", phase, "--dir", dir};
  std::vector<char*> argv;
  // argv points into the strings of args, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    Die("cannot start " + self);
  }
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end has to go, or read would never see the end of the output
  // and the loop would hang.
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
  close(fds[0]);
  int status = 0;
  // Waiting comes after the pipe is drained, because a child blocked on a full pipe would never
  // exit. Death by a signal counts as failure too.
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Die("the " + phase + " child failed");
  }
  return out;
}

// The thread starts in the initializer list and uses stop_ and peak_ at once, so thread_ must stay
// declared after them in the class.
AnonPeak::AnonPeak()
    : thread_([this] {
        while (!stop_) {
          // Only this thread stores to peak_, so a separate load and store lose no update.
          peak_ = std::max(peak_.load(), StatusKb("RssAnon:"));
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }) {}

// May be called again, as the destructor does after an explicit Stop: a joined thread is no longer
// joinable.
long long AnonPeak::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  // One last sample catches growth since the thread's latest one, up to about 5 ms earlier.
  return std::max(peak_.load(), StatusKb("RssAnon:"));
}

void PrintChildFigures(double seconds, AnonPeak& anon) {
  const long long anon_kb = anon.Stop();
  std::printf("%.6f %lld %lld\n", seconds, PeakResidentKb(), anon_kb);
}

ChildFigures RunChild(const std::string& phase, const std::string& dir) {
  const std::string out = RunPhaseInChild(phase, dir);
  ChildFigures r;
  long long kb = -1, anon_kb = -1;
  // The figures are the child's last line: a phase may print before them.
  const size_t last = out.find_last_of('\n', out.size() >= 2 ? out.size() - 2 : 0);
  // The search began before the final newline. For "note\n1.5 2048 1024\n" it finds the newline at
  // 4, leaving the figures: 1.5 s, 2 MB resident, 1 MB anonymous.
  const std::string line = last == std::string::npos ? out : out.substr(last + 1);
  if (std::sscanf(line.c_str(), "%lf %lld %lld", &r.seconds, &kb, &anon_kb) != 3 || kb < 0 ||
      anon_kb < 0) {
    Die("the " + phase + " child gave no figures: " + out);
  }
  r.peak_mb = kb / 1024.0;
  r.peak_anon_mb = anon_kb / 1024.0;
  return r;
}

// --- floors

SyncFloor::SyncFloor(const std::string& dir, int files) {
  const std::string block(4096, 'x');
  for (int i = 0; i < files; ++i) {
    const std::string path = dir + "/sync-floor-" + std::to_string(i);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) Die("cannot create " + path);
    // The file and its size durable first: the rounds write in place, as a
    // posting does in steady state.
    for (int k = 0; k < 4; ++k) {
      if (::pwrite(fd, block.data(), block.size(), k * 4096) != 4096) Die("write " + path);
    }
    if (::fsync(fd) != 0) Die("sync " + path);
    ::unlink(path.c_str());
    // The open descriptor keeps the unlinked file alive; its space is freed when the destructor
    // closes it, or when the process ends.
    fds_.push_back(fd);
  }
}

SyncFloor::~SyncFloor() {
  for (int fd : fds_) ::close(fd);
}

double SyncFloor::Round() {
  static const std::string block(4096, 'y');
  // Successive rounds write at 0, 4096, 8192, 12288 and then 0 again, within the 16 KiB laid down
  // by the constructor, so the file never grows.
  const off_t at = (round_++ % 4) * 4096;
  const double t0 = Now();
  for (int fd : fds_) {
    if (::pwrite(fd, block.data(), block.size(), at) != 4096) Die("write");
    if (::fdatasync(fd) != 0) Die("fdatasync");
  }
  return Now() - t0;
}

double WriteFloorSeconds(const std::string& dir, uint64_t bytes) {
  const std::string path = dir + "/write-floor";
  const std::string chunk(65536, 'x');
  const double t0 = Now();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) Die("cannot create " + path);
  for (uint64_t done = 0; done < bytes; done += chunk.size()) {
    // The last write may be short: 150000 bytes go out as 65536, 65536 and 18928.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), bytes - done));
    if (std::fwrite(chunk.data(), 1, n, f) != n) Die("write " + path);
  }
  // Closing belongs to the timed part, since it hands over what stdio still buffers; the removal
  // does not.
  std::fclose(f);
  const double seconds = Now() - t0;
  std::filesystem::remove(path);
  return seconds;
}

uint64_t FreeBytes(const std::string& dir) {
  struct statvfs v;
  if (::statvfs(dir.c_str(), &v) != 0) return 0;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize; the cast makes
  // the product 64 bits wide.
  return static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
}

// --- the whole program on an in-memory terminal

BenchProgram::BenchProgram(engine::Env& env, const std::string& dir)
    : db(env, dir), p(con, env, dir, db, shell::MakeShellErrorHandlers) {
  // Modules are registered on a finished Program, which is built from con and db and so must stay
  // declared after them.
  shell::RegisterModules(p);
}

}  // namespace vm::bench

// Helpers shared by the tool's tests.
#include "tool_fixture.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

// Gives the tool's tests two ways in: helpers that work on files and tables in-process through an
// engine::Env, and RunBuiltTool, which starts the compiled binary with this process's environment
// and collects its exit code and both output streams. Table edits go through an engine Database,
// with SeekKey meant for use inside the callback that EditTable runs; Slurp and Spill move raw
// bytes instead. Trouble is reported through gtest macros, and a failed ASSERT returns only from
// the helper, so the calling test runs on.
extern char** environ;

namespace vm::tool::testing {

std::string Slurp(engine::Env& env, const std::string& path) {
  auto f = env.Open(path, engine::OpenMode::kReadOnly);
  EXPECT_TRUE(f.ok()) << path << ": " << f.status().ToString();
  if (!f.ok()) return "";
  uint64_t size = *(*f)->Size();
  std::string bytes(size, '\0');
  size_t got = 0;
  EXPECT_TRUE((*f)->ReadAt(0, size, bytes.data(), &got).ok());
  // A short read cuts the string to what was read, so no padding zeros pass for file content.
  bytes.resize(got);
  return bytes;
}

void Spill(engine::Env& env, const std::string& path, const std::string& bytes) {
  auto f = env.Open(path, engine::OpenMode::kReplace);
  ASSERT_TRUE(f.ok()) << f.status().ToString();
  ASSERT_TRUE((*f)->WriteAt(0, bytes.data(), bytes.size()).ok());
}

std::set<check::BreachKind> Kinds(const check::CheckReport& report) {
  // A set drops repeats: three breaches of one kind give one entry, so tests compare which kinds
  // occur, not how often.
  std::set<check::BreachKind> kinds;
  for (const check::Breach& b : report.breaches) kinds.insert(b.kind);
  return kinds;
}

std::set<std::string> KindNames(const std::set<check::BreachKind>& kinds) {
  std::set<std::string> names;
  for (check::BreachKind k : kinds) names.insert(check::BreachKindName(k));
  return names;
}

void EditTable(engine::Env& env, const std::string& dir, const std::string& table,
               const std::function<void(engine::WorkArea&)>& edit, bool with_indexes) {
  const data::TableDef* def = data::FindTable(table);
  ASSERT_NE(def, nullptr) << table;
  engine::Database db(env, dir);
  ASSERT_TRUE(db.Select(def->area).ok());
  engine::Status s = db.Use(def->name);
  ASSERT_TRUE(s.ok()) << s.ToString();
  if (with_indexes) {
    std::vector<std::string> names;
    // The order of def->indexes is kept, as it decides which index is attached first, the one
    // SeekKey depends on.
    for (const data::IndexDef& ix : def->indexes) names.push_back(ix.file);
    s = db.current().SetIndexList(names);
    ASSERT_TRUE(s.ok()) << s.ToString();
  }
  edit(db.current());
  // A failed ASSERT inside `edit` leaves only the callback, so the table is still closed here.
  s = db.CloseTable();
  ASSERT_TRUE(s.ok()) << s.ToString();
}

void SeekKey(engine::WorkArea& area, const std::string& key) {
  engine::Status s = area.Seek(key);
  ASSERT_TRUE(s.ok()) << s.ToString();
  ASSERT_TRUE(area.found()) << "no record with key " << key;
}

void DiskDirTest::SetUp() {
  std::string base = ::testing::TempDir();
  if (base.empty()) base = "/tmp/";
  std::string templ = base + "veldmark-tool-XXXXXX";
  // mkdtemp replaces the X's in place, so `templ` holds the real name afterwards. dir_ is set only
  // on success; TearDown skips an empty one.
  ASSERT_NE(mkdtemp(templ.data()), nullptr);
  dir_ = templ;
}

void DiskDirTest::TearDown() {
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

RunResult RunBuiltTool(const std::vector<std::string>& args) {
  RunResult r;
  std::string base = ::testing::TempDir();
  if (base.empty()) base = "/tmp/";
  std::string out_path = base + "veldmark-tool-out-XXXXXX";
  std::string err_path = base + "veldmark-tool-err-XXXXXX";
  // Files rather than pipes: the child cannot block on a full pipe while the parent waits for it
  // to end.
  int out_fd = mkstemp(out_path.data());
  int err_fd = mkstemp(err_path.data());
  EXPECT_GE(out_fd, 0);
  EXPECT_GE(err_fd, 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  std::vector<std::string> argv_s = {VELDMARK_DB_PATH};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers go into the strings of argv_s, which must not change until the spawn is done.
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out_fd);
  close(err_fd);
  EXPECT_EQ(rc, 0) << "cannot start " << argv[0];
  if (rc == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal gives 128 plus its number, as in a shell: SIGKILL (9) gives 137.
    // When the spawn fails, -1 stays.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  auto read = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  r.out = read(out_path);
  r.err = read(err_path);
  std::remove(out_path.c_str());
  std::remove(err_path.c_str());
  return r;
}

}  // namespace vm::tool::testing

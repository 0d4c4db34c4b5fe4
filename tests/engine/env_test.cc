// The Envs: the POSIX one on a scratch directory (locks per open file,
// stamps, listing, atomic rename), the in-memory one with the same
// behaviour, and the fault-injecting wrapper.
#include "engine/env.h"

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "common/fault_env.h"
#include "test_util.h"

namespace vm::engine {
namespace {

using vm::testing::FaultEnv;

// A scratch directory removed at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    std::string t = (std::filesystem::temp_directory_path() / "vm_env_XXXXXX").string();
    path_ = mkdtemp(t.data());
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct EnvCase {
  std::string name;
  std::function<std::unique_ptr<Env>()> make;  // null for the POSIX Env
};

class EnvContract : public ::testing::TestWithParam<EnvCase> {
 protected:
  void SetUp() override {
    if (GetParam().make) {
      owned_ = GetParam().make();
      env_ = owned_.get();
      dir_ = "d";
    } else {
      env_ = Env::Posix();
      dir_ = scratch_.path();
    }
  }
  std::string P(const std::string& n) { return JoinPath(dir_, n); }

  ScratchDir scratch_;
  std::unique_ptr<Env> owned_;
  Env* env_ = nullptr;
  std::string dir_;
};

TEST_P(EnvContract, SecondOpenOfALockedFileConflictsUntilTheFirstCloses) {
  auto a = env_->Open(P("T.DBF"), OpenMode::kCreateNew);
  ASSERT_TRUE(a.ok()) << a.status().ToString();
  ASSERT_TRUE((*a)->LockExclusive().ok());
  auto b = env_->Open(P("T.DBF"), OpenMode::kReadWrite);
  ASSERT_TRUE(b.ok());
  Status s = (*b)->LockExclusive();
  EXPECT_EQ(s.code(), Status::Code::kConflict) << s.ToString();
  EXPECT_EQ(s.path(), P("T.DBF"));
  a->reset();  // the lock goes with the file
  EXPECT_TRUE((*b)->LockExclusive().ok());
}

TEST_P(EnvContract, ReadWriteSizeTruncate) {
  auto f = env_->Open(P("A"), OpenMode::kReplace);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE((*f)->WriteAt(3, "xyz", 3).ok());
  EXPECT_EQ(*(*f)->Size(), 6u);
  char buf[10];
  size_t got = 0;
  ASSERT_TRUE((*f)->ReadAt(2, 10, buf, &got).ok());
  EXPECT_EQ(std::string(buf, got), std::string("\0xyz", 4));
  ASSERT_TRUE((*f)->Truncate(4).ok());
  EXPECT_EQ(*(*f)->Size(), 4u);
  EXPECT_TRUE((*f)->Sync().ok());
  EXPECT_EQ(env_->Open(P("A"), OpenMode::kCreateNew).status().code(),
            Status::Code::kInvalidArgument);
  auto missing = env_->Open(P("NONE"), OpenMode::kReadOnly);
  EXPECT_EQ(missing.status().code(), Status::Code::kNotFound);
  EXPECT_EQ(missing.status().sys_errno(), 2);
  EXPECT_EQ(missing.status().path(), P("NONE"));
}

TEST_P(EnvContract, StampsMoveWithWritesRenameReplacesListNames) {
  testing::WriteAll(*env_, P("A"), "one");
  auto s1 = env_->Stamp(P("A"));
  ASSERT_TRUE(s1.ok());
  EXPECT_EQ(s1->size, 3u);
  {
    auto f = env_->Open(P("A"), OpenMode::kReadWrite);
    // Make sure a coarse clock cannot hide the change: keep writing until the stamp moves.
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE((*f)->WriteAt(0, "two", 3).ok());
      if (env_->Stamp(P("A"))->mtime_ns != s1->mtime_ns) break;
      if (!GetParam().make) usleep(1000);
    }
  }
  EXPECT_NE(env_->Stamp(P("A"))->mtime_ns, s1->mtime_ns);
  testing::WriteAll(*env_, P("B"), "bee");
  ASSERT_TRUE(env_->Rename(P("B"), P("A")).ok());
  EXPECT_EQ(testing::ReadAll(*env_, P("A")), "bee");
  EXPECT_FALSE(env_->Exists(P("B")));
  auto names = env_->ListDir(dir_);
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, std::vector<std::string>{"A"});
  EXPECT_TRUE(env_->Remove(P("A")).ok());
  EXPECT_EQ(env_->Remove(P("A")).code(), Status::Code::kNotFound);
  EXPECT_TRUE(env_->SyncDir(dir_).ok());
  Date d = env_->Today();
  EXPECT_GE(d.year(), 2000);
}

// Reads of a file large enough to be served from a mapping (POSIX) see every
// write made through the same file: in place, past the old end, and a cut.
TEST_P(EnvContract, SmallReadsSeeEveryWriteOfAGrowingFile) {
  auto f = env_->Open(P("BIG"), OpenMode::kReplace);
  ASSERT_TRUE(f.ok());
  File& file = **f;
  std::string image(256 * 1024, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>('a' + i % 23);
  ASSERT_TRUE(file.WriteAt(0, image.data(), image.size()).ok());
  auto read = [&](uint64_t at, size_t n) {
    std::string buf(n, '?');
    size_t got = 0;
    EXPECT_TRUE(file.ReadAt(at, n, buf.data(), &got).ok());
    buf.resize(got);
    return buf;
  };
  EXPECT_EQ(read(1000, 81), image.substr(1000, 81));
  ASSERT_TRUE(file.WriteAt(1010, "CHANGED", 7).ok());
  image.replace(1010, 7, "CHANGED");
  EXPECT_EQ(read(1000, 81), image.substr(1000, 81)) << "an overwrite in place";

  // Records appended past the end, read back at once and many times over.
  for (int i = 0; i < 600; ++i) {
    const std::string rec = "record " + std::to_string(i) + std::string(73, '.');
    const uint64_t at = image.size();
    ASSERT_TRUE(file.WriteAt(at, rec.data(), rec.size()).ok());
    image += rec;
    ASSERT_EQ(read(at, rec.size()), rec) << "appended record " << i;
    ASSERT_EQ(read(at / 2, 100), image.substr(at / 2, 100));
  }
  EXPECT_EQ(read(image.size() - 10, 40), image.substr(image.size() - 10))
      << "a short read at the end";

  ASSERT_TRUE(file.Truncate(100 * 1024).ok());
  EXPECT_EQ(read(200 * 1024, 81), "") << "nothing past a cut";
  EXPECT_EQ(read(100 * 1024 - 5, 81), image.substr(100 * 1024 - 5, 5));
  EXPECT_EQ(read(50 * 1024, 81), image.substr(50 * 1024, 81));
}

// A file read once and given back (ReleaseMemory) reads the same, and
// later writes still show.
TEST_P(EnvContract, ReadsAfterReleasingMemoryGiveTheSameBytes) {
  auto f = env_->Open(P("ONCE"), OpenMode::kReplace);
  ASSERT_TRUE(f.ok());
  File& file = **f;
  std::string image(1 << 20, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 % 251);
  ASSERT_TRUE(file.WriteAt(0, image.data(), image.size()).ok());
  std::string buf(image.size(), '?');
  size_t got = 0;
  ASSERT_TRUE(file.ReadAt(0, buf.size(), buf.data(), &got).ok());
  ASSERT_EQ(buf, image);
  file.ReleaseMemory();
  buf.assign(image.size(), '?');
  ASSERT_TRUE(file.ReadAt(0, buf.size(), buf.data(), &got).ok());
  EXPECT_EQ(got, image.size());
  EXPECT_EQ(buf, image);
  ASSERT_TRUE(file.WriteAt(4000, "CHANGED", 7).ok());
  file.ReleaseMemory();
  buf.assign(20, '?');
  ASSERT_TRUE(file.ReadAt(3995, 20, buf.data(), &got).ok());
  EXPECT_EQ(buf, image.substr(3995, 5) + "CHANGED" + image.substr(4007, 8));
}

INSTANTIATE_TEST_SUITE_P(Envs, EnvContract,
                         ::testing::Values(EnvCase{"Posix", nullptr},
                                           EnvCase{"Mem", [] { return NewMemEnv(); }}),
                         [](const auto& param_info) { return param_info.param.name; });

// Reads in place: the bytes at the offset, counted here.
struct InPlaceSum {
  size_t n;
  size_t r_bytes = 0;
  static void Use(const char* bytes, void* arg) {
    auto& s = *static_cast<InPlaceSum*>(arg);
    for (size_t i = 0; i < s.n; ++i) s.r_bytes += bytes[i] == 'r' ? 1 : 0;
  }
};

// A scratch file is read with plain reads, never through a mapping (whose
// pages would count as the process's memory), while a file of the same size
// opened by name is mapped for its small reads.
TEST(PosixEnv, ScratchFilesAreNeverMapped) {
  ScratchDir scratch;
  Env& env = *Env::Posix();
  const std::string image(512 * 1024, 'r');
  auto temporary = env.OpenTemporary(scratch.path(), 0600);
  ASSERT_TRUE(temporary.ok()) << temporary.status().ToString();
  ASSERT_TRUE((*temporary)->WriteAt(0, image.data(), image.size()).ok());
  const std::string path = JoinPath(scratch.path(), "NAMED");
  testing::WriteAll(env, path, image);
  auto named = env.Open(path, OpenMode::kReadOnly);
  ASSERT_TRUE(named.ok());
  for (File* f : {temporary->get(), named->get()}) {
    char buf[100];
    size_t got = 0;
    ASSERT_TRUE(f->ReadAt(400 * 1024, sizeof buf, buf, &got).ok());
    ASSERT_EQ(std::string(buf, got), image.substr(0, sizeof buf));
  }
  InPlaceSum sum{4096};
  EXPECT_FALSE((*temporary)->ReadInPlace(300 * 1024, sum.n, InPlaceSum::Use, &sum));
  EXPECT_TRUE((*named)->ReadInPlace(300 * 1024, sum.n, InPlaceSum::Use, &sum));
}

// Another program cutting a file short under this one's mapped reads: the
// reads report what the file now holds, reads in place decline, and the
// process lives on.
TEST(PosixEnv, ReadsAfterAnotherDescriptorCutsTheFileShort) {
  ScratchDir scratch;
  Env& env = *Env::Posix();
  const std::string path = JoinPath(scratch.path(), "CUT");
  std::string image(512 * 1024, 'r');
  testing::WriteAll(env, path, image);
  auto reader = env.Open(path, OpenMode::kReadOnly);
  ASSERT_TRUE(reader.ok());
  char buf[100];
  size_t got = 0;
  ASSERT_TRUE((*reader)->ReadAt(400 * 1024, sizeof buf, buf, &got).ok());
  ASSERT_EQ(got, sizeof buf);
  InPlaceSum sum{4096};
  ASSERT_TRUE((*reader)->ReadInPlace(300 * 1024, sum.n, InPlaceSum::Use, &sum));
  EXPECT_EQ(sum.r_bytes, sum.n);
  EXPECT_FALSE((*reader)->ReadInPlace(image.size() - 10, 11, InPlaceSum::Use, &sum))
      << "past the end of the file";
  {
    auto other = env.Open(path, OpenMode::kReadWrite);
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE((*other)->Truncate(4096).ok());
  }
  sum.r_bytes = 0;
  EXPECT_FALSE((*reader)->ReadInPlace(300 * 1024, sum.n, InPlaceSum::Use, &sum));
  for (uint64_t at : {400u * 1024, 300u * 1024, 8192u}) {
    SCOPED_TRACE("read at " + std::to_string(at));
    got = 12345;
    ASSERT_TRUE((*reader)->ReadAt(at, sizeof buf, buf, &got).ok());
    EXPECT_EQ(got, 0u);
  }
  ASSERT_TRUE((*reader)->ReadAt(4000, sizeof buf, buf, &got).ok());
  EXPECT_EQ(std::string(buf, got), std::string(96, 'r'));
}

// Both kinds of lock other programs take meet the one a table is held with:
// flock, and the record locks of lockf and fcntl; in both directions.
TEST(PosixEnv, AnExclusiveLockKeepsOutFlockAndRecordLockers) {
  struct Locker {
    const char* name;
    std::function<bool(int fd)> lock;  // true when the lock was granted
  };
  const Locker lockers[] = {
      {"flock", [](int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }},
      {"lockf", [](int fd) { return ::lockf(fd, F_TLOCK, 0) == 0; }},
      {"fcntl F_SETLK",
       [](int fd) {
         struct flock fl {};
         fl.l_type = F_WRLCK;
         fl.l_whence = SEEK_SET;
         return ::fcntl(fd, F_SETLK, &fl) == 0;
       }},
  };
  ScratchDir scratch;
  Env& env = *Env::Posix();
  const std::string path = JoinPath(scratch.path(), "T.DBF");
  testing::WriteAll(env, path, "table");
  for (const Locker& l : lockers) {
    SCOPED_TRACE(l.name);
    {
      auto ours = env.Open(path, OpenMode::kReadWrite);
      ASSERT_TRUE(ours.ok());
      ASSERT_TRUE((*ours)->LockExclusive().ok());
      const int other = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(other, 0);
      EXPECT_FALSE(l.lock(other)) << "another program got in while the table is held";
      ::close(other);
    }
    const int other = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_TRUE(l.lock(other));
    auto ours = env.Open(path, OpenMode::kReadWrite);
    ASSERT_TRUE(ours.ok());
    EXPECT_EQ((*ours)->LockExclusive().code(), Status::Code::kConflict);
    ::close(other);
    EXPECT_TRUE((*ours)->LockExclusive().ok()) << "the other program's lock is gone";
  }
}

// A name of ours planted as a link, a FIFO or a directory: an exclusive
// create refuses it, a replacing one takes only the name (never the link's
// target) and refuses a directory; what is made has the bits asked for.
TEST(PosixEnv, CreateNeverGoesThroughAPlantedName) {
  ScratchDir scratch;
  Env& env = *Env::Posix();
  const std::string victim = JoinPath(scratch.path(), "victim");
  const std::string ghost = JoinPath(scratch.path(), "ghost");
  const std::string dir = JoinPath(scratch.path(), "d");
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  struct Case {
    const char* what;
    std::function<void(const std::string& at)> plant;
    bool replaced;  // kReplace makes the file
  };
  const Case cases[] = {
      {"link", [&](const std::string& at) { ASSERT_EQ(symlink(victim.c_str(), at.c_str()), 0); },
       true},
      {"dangling link",
       [&](const std::string& at) { ASSERT_EQ(symlink(ghost.c_str(), at.c_str()), 0); }, true},
      {"FIFO", [&](const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }, true},
      {"directory", [&](const std::string& at) { ASSERT_EQ(mkdir(at.c_str(), 0700), 0); }, false},
  };
  const mode_t old_mask = umask(022);
  for (const Case& c : cases) {
    for (OpenMode mode : {OpenMode::kCreateNew, OpenMode::kReplace}) {
      SCOPED_TRACE(std::string(c.what) + (mode == OpenMode::kReplace ? ", replace" : ", new"));
      testing::WriteAll(env, victim, "victim");
      const std::string at = JoinPath(dir, "X.NTX.tmp");
      std::filesystem::remove_all(at);
      ASSERT_NO_FATAL_FAILURE(c.plant(at));
      auto f = env.Create(at, mode, 0600);
      const bool made = mode == OpenMode::kReplace && c.replaced;
      ASSERT_EQ(f.ok(), made) << (f.ok() ? "" : f.status().ToString());
      if (made) {
        ASSERT_TRUE((*f)->WriteAt(0, "ours", 4).ok());
        EXPECT_FALSE(std::filesystem::is_symlink(at));
        EXPECT_EQ(*env.Permissions(at), 0600u);
      }
      EXPECT_EQ(testing::ReadAll(env, victim), "victim");
      EXPECT_FALSE(std::filesystem::exists(ghost));
    }
  }
  umask(old_mask);
  EXPECT_EQ(TablePermissions(env, victim), 0644u);  // written under umask 022
  ASSERT_EQ(chmod(victim.c_str(), 0400), 0);
  EXPECT_EQ(TablePermissions(env, victim), 0600u) << "the owner always reads and writes";
}

TEST(MemEnv, OpenFilesSurviveRenameAndRemove) {
  auto env = NewMemEnv({2026, 12, 22});
  testing::WriteAll(*env, "X", "data");
  auto f = env->Open("X", OpenMode::kReadOnly);
  ASSERT_TRUE(env->Rename("X", "Y").ok());
  ASSERT_TRUE(env->Remove("Y").ok());
  char buf[4];
  size_t got = 0;
  ASSERT_TRUE((*f)->ReadAt(0, 4, buf, &got).ok());
  EXPECT_EQ(std::string(buf, got), "data");
  EXPECT_EQ(env->Today().day(), 22);
  auto ro = env->Open("Z", OpenMode::kCreateNew);
  ASSERT_TRUE(ro.ok());
  auto r = env->Open("Z", OpenMode::kReadOnly);
  EXPECT_FALSE((*r)->WriteAt(0, "x", 1).ok());
}

TEST(FaultInjectionEnv, FailsTheNthWriteAndEverythingAfter) {
  auto base = NewMemEnv();
  FaultEnv env(*base);
  auto f = env.Open("F", OpenMode::kReplace);  // write 1
  ASSERT_TRUE(f.ok());
  env.FailWriteAt(2);
  EXPECT_TRUE((*f)->WriteAt(0, "a", 1).ok());  // 1st from now
  Status s = (*f)->WriteAt(1, "b", 1);         // 2nd: fails
  EXPECT_EQ(s.code(), Status::Code::kIOError);
  EXPECT_EQ(s.path(), "F");
  EXPECT_FALSE((*f)->WriteAt(2, "c", 1).ok());  // and so does everything later
  EXPECT_FALSE(env.Rename("F", "G").ok());
  EXPECT_TRUE((*f)->Sync().ok());  // syncs are counted apart
  EXPECT_TRUE(env.failed());
  EXPECT_EQ(testing::ReadAll(*base, "F"), "a");
  env.Reset();
  EXPECT_TRUE((*f)->WriteAt(1, "b", 1).ok());
  env.FailSyncAt(1);
  EXPECT_FALSE((*f)->Sync().ok());
  EXPECT_FALSE(env.SyncDir("").ok());
}

// What each kind of fault leaves of a folder where "d/F" held "old" (synced,
// as everything there at the start) and the change writes "new!" over it,
// syncs, then writes "more" at its end.
TEST(FaultInjectionEnv, EachFaultLeavesWhatItStandsFor) {
  struct Case {
    FaultEnv::Mode mode;
    bool on_sync;
    int n;
    const char* left;  // the file as the change left it (or as the stop kept it)
    bool later_work;   // the writes after the fault reach the file
  };
  const Case cases[] = {
      {FaultEnv::Mode::kFailOnce, false, 1, "old more", true},
      {FaultEnv::Mode::kFailFrom, false, 2, "new!", false},
      {FaultEnv::Mode::kStop, false, 2, "new!", false},
      {FaultEnv::Mode::kTorn, false, 1, "ned", false},        // its first half, "ne"
      {FaultEnv::Mode::kPowerLoss, false, 2, "new!", false},  // synced before the cut
      {FaultEnv::Mode::kPowerLoss, true, 1, "old", false},    // written, never synced
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.mode)) + (c.on_sync ? " sync " : " write ") +
                 std::to_string(c.n));
    auto base = NewMemEnv();
    testing::WriteAll(*base, "d/F", "old");
    FaultEnv env(*base, "d", c.mode, c.on_sync, c.n);
    auto f = env.Open("d/F", OpenMode::kReadWrite);
    ASSERT_TRUE(f.ok());
    const Status first = (*f)->WriteAt(0, "new!", 4);
    if (first.ok()) (void)(*f)->Sync();
    const Status later = (*f)->WriteAt(first.ok() ? 4 : 3, " more", 5);
    EXPECT_TRUE(env.failed());
    EXPECT_EQ(later.ok(), c.later_work);
    Env& kept = env.snapshot() ? *env.snapshot() : *base;
    const bool stops = c.mode == FaultEnv::Mode::kStop || c.mode == FaultEnv::Mode::kTorn ||
                       c.mode == FaultEnv::Mode::kPowerLoss;
    EXPECT_EQ(env.snapshot() != nullptr, stops);
    EXPECT_EQ(testing::ReadAll(kept, "d/F"), c.left);
  }
}

// The runs end at the first that meets no fault; one that never does is a
// failure of the test, not a loop without end.
TEST(ForEachFailingWrite, EndsAtTheFirstRunThatMeetsNoFault) {
  std::vector<std::string> runs;
  const vm::testing::FailingRuns failed = vm::testing::ForEachFailingWrite(
      [&](vm::testing::FailingWrite& at) {
        runs.push_back(at.Name());
        at.finished = at.n == (at.sync ? 2 : 3);
      },
      {.kinds = vm::testing::FailingKinds::kWritesThenSyncs});
  EXPECT_EQ(runs, (std::vector<std::string>{"write 1", "write 2", "write 3", "sync 1", "sync 2"}));
  EXPECT_EQ(failed.writes, 2);
  EXPECT_EQ(failed.syncs, 1);
  EXPECT_NONFATAL_FAILURE(
      vm::testing::ForEachFailingWrite([](vm::testing::FailingWrite&) {}, {.limit = 4}),
      "still met the fault at write 4");
}

}  // namespace
}  // namespace vm::engine

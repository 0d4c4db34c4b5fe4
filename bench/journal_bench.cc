// journal_bench: the memory and time of settling the journal of a large
// commit stopped half-way through writing its files.
//
//   journal_bench stop DIR MIB   makes DIR/A.DBF of MIB MiB and commits a
//                                change over all of it, the process ending
//                                (_exit) half-way through the files' writes
//   journal_bench settle DIR     settles the journal left in DIR, checks that
//                                A.DBF is back as it was, and prints the
//                                journal's size, the time and the peak memory
//
// Run the two as separate processes (settle under /usr/bin/time -v for a
// second opinion on the peak).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "engine/journal.h"

using namespace vm::engine;

namespace {

constexpr size_t kMiB = size_t{1} << 20;

// The bytes before of A.DBF: a pattern no commit writes.
void Pattern(uint64_t at, size_t n, char* out) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (at + i) * 7 % 26);
}

// Passes everything through to the real files, and ends the process at the
// write to A.DBF numbered `stop_at` (a stop in the middle of the commit).
class StopEnv : public Env {
 public:
  StopEnv(Env& base, int stop_at) : base_(base), stop_at_(stop_at) {}
  class StopFile : public File {
   public:
    StopFile(std::unique_ptr<File> f, StopEnv* env, bool watched)
        : f_(std::move(f)), env_(env), watched_(watched) {}
    Status ReadAt(uint64_t offset, size_t n, char* buf, size_t* got) override {
      return f_->ReadAt(offset, n, buf, got);
    }
    Status WriteAt(uint64_t offset, const char* data, size_t n) override {
      if (watched_ && ++env_->writes_ == env_->stop_at_) _exit(0);
      return f_->WriteAt(offset, data, n);
    }
    Status Sync() override { return f_->Sync(); }
    Result<uint64_t> Size() override { return f_->Size(); }
    Result<FileStamp> Stamp() override { return f_->Stamp(); }
    Status Truncate(uint64_t size) override { return f_->Truncate(size); }
    Status LockExclusive() override { return f_->LockExclusive(); }

   private:
    std::unique_ptr<File> f_;
    StopEnv* env_;
    bool watched_;
  };

  Result<std::unique_ptr<File>> Wrap(const std::string& path, Result<std::unique_ptr<File>> f) {
    if (!f.ok()) return f;
    const bool watched = path.size() >= 5 && path.compare(path.size() - 5, 5, "A.DBF") == 0;
    return std::unique_ptr<File>(std::make_unique<StopFile>(std::move(*f), this, watched));
  }
  Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode) override {
    return Wrap(path, base_.Open(path, mode));
  }
  Result<std::unique_ptr<File>> OpenRegular(const std::string& path, OpenMode mode) override {
    return Wrap(path, base_.OpenRegular(path, mode));
  }
  Result<std::unique_ptr<File>> Create(const std::string& path, OpenMode mode,
                                       uint32_t perm) override {
    return Wrap(path, base_.Create(path, mode, perm));
  }
  Result<std::unique_ptr<File>> OpenTemporary(const std::string& dir, uint32_t perm) override {
    return base_.OpenTemporary(dir, perm);
  }
  Result<uint32_t> Permissions(const std::string& path) override { return base_.Permissions(path); }
  bool Exists(const std::string& path) override { return base_.Exists(path); }
  Status Remove(const std::string& path) override { return base_.Remove(path); }
  Status Rename(const std::string& from, const std::string& to) override {
    return base_.Rename(from, to);
  }
  Result<std::vector<std::string>> ListDir(const std::string& dir) override {
    return base_.ListDir(dir);
  }
  Result<FileStamp> Stamp(const std::string& path) override { return base_.Stamp(path); }
  Status SyncDir(const std::string& dir) override { return base_.SyncDir(dir); }
  vm::engine::Date Today() override { return base_.Today(); }

 private:
  Env& base_;
  int stop_at_;
  int writes_ = 0;
};

int Fail(const Status& s) {
  std::fprintf(stderr, "journal_bench: %s\n", s.ToString().c_str());
  return 1;
}

// A.DBF of `mib` MiB; then one transaction writes 100 bytes at every 8 KiB
// of its first half (many small regions) and all of its second half (a few
// large ones), and its commit is stopped half-way through the writes.
int Stop(const std::string& dir, uint64_t mib) {
  Env& posix = *Env::Posix();
  const std::string path = JoinPath(dir, "A.DBF");
  {
    auto f = posix.Open(path, OpenMode::kReplace);
    if (!f.ok()) return Fail(f.status());
    std::string piece(kMiB, '\0');
    for (uint64_t m = 0; m < mib; ++m) {
      Pattern(m * kMiB, kMiB, piece.data());
      Status w = (*f)->WriteAt(m * kMiB, piece.data(), kMiB);
      if (!w.ok()) return Fail(w);
    }
    Status s = (*f)->Sync();
    if (!s.ok()) return Fail(s);
  }
  const uint64_t size = mib * kMiB;
  // The commit writes each run of held bytes apart, in pieces of up to 1
  // MiB: the small runs, then the large ones, of which it gets through half.
  StopEnv stopping(posix, static_cast<int>(size / 2 / 8192 + mib / 4 + 1));
  JournalEnv env(stopping, dir);
  auto f = env.Open(path, OpenMode::kReadWrite);
  if (!f.ok()) return Fail(f.status());
  Status s = env.Begin();
  const std::string small(100, 'X'), large(kMiB, 'Y');
  for (uint64_t at = 0; s.ok() && at < size / 2; at += 8192)
    s = (*f)->WriteAt(at, small.data(), 100);
  for (uint64_t at = size / 2; s.ok() && at < size; at += kMiB) {
    s = (*f)->WriteAt(at, large.data(), kMiB);
  }
  if (s.ok()) s = env.Commit();
  if (!s.ok()) return Fail(s);
  std::fprintf(stderr, "journal_bench: the commit was not stopped\n");
  return 1;
}

long PeakKb() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

int Settle(const std::string& dir) {
  Env& posix = *Env::Posix();
  const std::string path = JoinPath(dir, "A.DBF");
  auto jst = posix.Stamp(JoinPath(dir, kJournalFileName));
  const uint64_t journal_bytes = jst.ok() ? jst->size : 0;
  const long before_kb = PeakKb();
  const auto t0 = std::chrono::steady_clock::now();
  JournalOutcome outcome = JournalOutcome::kNone;
  Status s = SettleJournalOf(posix, dir, &outcome);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long peak_kb = PeakKb();
  if (!s.ok()) return Fail(s);
  // A.DBF as it was before the commit?
  auto f = posix.Open(path, OpenMode::kReadOnly);
  if (!f.ok()) return Fail(f.status());
  auto size = (*f)->Size();
  bool same = size.ok();
  std::string got(kMiB, '\0'), want(kMiB, '\0');
  for (uint64_t at = 0; same && at < *size; at += kMiB) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kMiB, *size - at));
    size_t k = 0;
    same = (*f)->ReadAt(at, n, got.data(), &k).ok() && k == n;
    Pattern(at, n, want.data());
    same = same && std::memcmp(got.data(), want.data(), n) == 0;
  }
  std::printf("journal %.1f MiB, %s, A.DBF %s: %.2f s, peak %.1f MiB (%.1f MiB before settling)\n",
              journal_bytes / double(kMiB),
              outcome == JournalOutcome::kUndone ? "played back"
              : outcome == JournalOutcome::kKept ? "kept"
                                                 : "not played back",
              same ? "as before the commit" : "NOT as before", secs, peak_kb / 1024.0,
              before_kb / 1024.0);
  return same && outcome == JournalOutcome::kUndone ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "stop") == 0) {
    return Stop(argv[2], std::strtoull(argv[3], nullptr, 10));
  }
  if (argc == 3 && std::strcmp(argv[1], "settle") == 0) return Settle(argv[2]);
  std::fprintf(stderr, "usage: journal_bench stop DIR MIB | journal_bench settle DIR\n");
  return 2;
}

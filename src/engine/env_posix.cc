// The POSIX Env: pread/pwrite on file descriptors, fsync, rename, opendir,
// stat with nanosecond mtime, and open-file-description locks.
//
// Small reads of a file of some size are served from a read-only shared
// memory mapping of it: a read system call costs far more than copying a
// record. Writes still go through pwrite, which a shared mapping sees at once.
// A mapped read that faults (the file was cut short by another program, or
// the disk fails to give the page) raises SIGBUS; a handler catches that
// for the copy (or the read in place) it guards only, and the read is done
// again with pread, which reports the short file or the I/O error as usual.
// A prefetch hint asks the processor for mapped bytes ahead of their read; it
// needs no guard, since a prefetch never faults.
#include <dirent.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "engine/env.h"

namespace vm::engine {
namespace {

Status ErrnoStatus(const std::string& what, const std::string& path, int err) {
  std::string msg = what + " " + path + ": " + std::strerror(err);
  if (err == ENOENT) return Status::NotFound(msg, err).WithPath(path);
  return Status::IOError(msg, err).WithPath(path);
}

// A read, write, sync or resize of an open file that the system refused.
Status FileIoStatus(const std::string& what, const std::string& path, int err) {
  return ErrnoStatus(what, path, err).InReadOrWrite();
}

// Reads up to this size are served from the mapping; larger ones cost one
// call per many records anyway, and pread keeps them out of the resident set.
constexpr size_t kMappedReadMax = size_t{16} * 1024;
// Files below this size are not mapped.
constexpr uint64_t kMapMinSize = uint64_t{64} * 1024;
// Reads the mapping could not serve before the file is mapped again (it may
// have grown).
constexpr int kRemapAfterMisses = 256;

// The SIGBUS guard. The handler is installed for the process at the first
// mapping and keeps the disposition it found for every other SIGBUS.
thread_local sigjmp_buf* t_bus_guard = nullptr;
struct sigaction g_bus_previous;
std::once_flag g_bus_once;

void OnBus(int sig, siginfo_t* info, void* context) {
  if (sigjmp_buf* guard = t_bus_guard) {
    t_bus_guard = nullptr;
    siglongjmp(*guard, 1);
  }
  if ((g_bus_previous.sa_flags & SA_SIGINFO) != 0 && g_bus_previous.sa_sigaction != nullptr) {
    g_bus_previous.sa_sigaction(sig, info, context);
  } else if (g_bus_previous.sa_handler != SIG_DFL && g_bus_previous.sa_handler != SIG_IGN) {
    g_bus_previous.sa_handler(sig);
  } else {
    // The default action: the faulting access runs again and ends the process.
    ::signal(SIGBUS, SIG_DFL);
  }
}

void InstallBusGuard() {
  std::call_once(g_bus_once, [] {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = OnBus;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;  // not blocked after the jump out
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, &g_bus_previous);
  });
}

// Runs `use` on mapped bytes; false when reading them faulted.
bool RunGuarded(File::InPlace use, const char* bytes, void* arg) {
  sigjmp_buf jump;
  if (sigsetjmp(jump, 0) != 0) return false;
  t_bus_guard = &jump;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  use(bytes, arg);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_bus_guard = nullptr;
  return true;
}

// Copies n mapped bytes; false when the copy faulted.
bool CopyGuarded(char* to, const char* from, size_t n) {
  struct Copy {
    char* to;
    size_t n;
  } copy{to, n};
  return RunGuarded(
      [](const char* bytes, void* arg) {
        const Copy& c = *static_cast<const Copy*>(arg);
        std::memcpy(c.to, bytes, c.n);
      },
      from, &copy);
}

FileStamp StampOf(const struct stat& st) {
  FileStamp s;
  s.size = static_cast<uint64_t>(st.st_size);
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.links = static_cast<uint64_t>(st.st_nlink);
  s.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  s.id =
      (static_cast<uint64_t>(st.st_dev) * 0x9E3779B97F4A7C15ULL) ^ static_cast<uint64_t>(st.st_ino);
  return s;
}

class PosixFile : public File {
 public:
  // `mappable` false: reads always go through pread (a scratch file, read
  // through once in small pieces, gains nothing from a mapping, whose pages
  // would count as the process's memory until given back).
  PosixFile(int fd, std::string path, bool writable, bool mappable = true)
      : fd_(fd), path_(std::move(path)), writable_(writable), mappable_(mappable) {}
  ~PosixFile() override {
    Unmap();
    ::close(fd_);  // also drops an OFD lock held through fd_
  }

  Status ReadAt(uint64_t offset, size_t n, char* buf, size_t* got) override {
    if (n <= kMappedReadMax && MappedRead(offset, n, buf)) {
      *got = n;
      return Status::OK();
    }
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd_, buf + done, n - done, static_cast<off_t>(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        *got = done;
        return FileIoStatus("cannot read", path_, errno);
      }
      if (r == 0) break;
      done += static_cast<size_t>(r);
    }
    *got = done;
    return Status::OK();
  }

  // Only where the file is mapped already: a read that is not maps it.
  bool ReadInPlace(uint64_t offset, size_t n, InPlace use, void* arg) override {
    if (map_ == nullptr || n > map_length_ || offset > map_length_ - n) return false;
    if (RunGuarded(use, map_ + offset, arg)) return true;
    Unmap();  // as for a copy that faulted
    map_failed_ = true;
    return false;
  }

  // Asks the processor to load the mapped bytes into its cache. A prefetch
  // never faults, so it needs no guard: a page that is gone is skipped.
  void Prefetch(uint64_t offset, size_t n) override {
    if (map_ == nullptr || n == 0 || offset + n > map_length_) return;
    constexpr size_t kLine = 64;
    const char* p = map_ + offset;
    const char* end = p + n;
    for (const char* q = p; q < end; q += kLine) __builtin_prefetch(q);
    __builtin_prefetch(end - 1);
  }

  Status WriteAt(uint64_t offset, const char* data, size_t n) override {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pwrite(fd_, data + done, n - done, static_cast<off_t>(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return FileIoStatus("cannot write", path_, errno);
      }
      done += static_cast<size_t>(r);
    }
    return Status::OK();
  }

  // fdatasync: the bytes and what is needed to read them back (the size) reach
  // the disk; the modification time may not. A time lost to a power cut only
  // makes an index's stamp of its table stale, and a stale index is rebuilt at
  // the next open.
  Status Sync() override {
    if (::fdatasync(fd_) != 0) return FileIoStatus("cannot sync", path_, errno);
    return Status::OK();
  }

  void StartWriteBack() override {
#ifdef __linux__
    (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  }

  Result<uint64_t> Size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return FileIoStatus("cannot stat", path_, errno);
    return static_cast<uint64_t>(st.st_size);
  }

  Result<FileStamp> Stamp() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return FileIoStatus("cannot stat", path_, errno);
    return StampOf(st);
  }

  Status Truncate(uint64_t size) override {
    // Bytes past the new end are gone: the mapping no longer serves them.
    map_length_ = std::min<uint64_t>(map_length_, size);
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      return FileIoStatus("cannot truncate", path_, errno);
    }
    return Status::OK();
  }

  void ReleaseMemory() override {
    // The mapping stays; only its pages leave this process (the file is
    // mapped read-only and shared, so nothing is lost).
    if (map_ != nullptr) (void)::madvise(const_cast<char*>(map_), map_size_, MADV_DONTNEED);
  }

  // Two locks, so that a program that takes either kind is kept out: an
  // open-file-description lock (fcntl F_OFD_SETLK over the whole file, which
  // lockf and fcntl lockers meet) and a flock lock (which flock lockers
  // meet; on Linux the two kinds do not see each other). Both belong to this
  // descriptor, not to the process: a second open of the same file in this
  // process conflicts, and the locks end with the descriptor (or the
  // process). A read-only descriptor can only take shared locks, which still
  // conflict with any exclusive holder. Where the file system has no OFD
  // locks the flock lock alone is taken; where it refuses flock (not for a
  // holder, ENOLCK and the like) the fcntl lock alone is kept.
  Status LockExclusive() override { return LockWhole(writable_); }

  // The same two locks, shared: beside other shared holders only.
  Status LockShared() override { return LockWhole(false); }

  Status LockRange(uint64_t offset, uint64_t length, RangeLock kind, bool wait) override {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = static_cast<short>(kind == RangeLock::kUnlock   ? F_UNLCK
                                   : kind == RangeLock::kShared ? F_RDLCK
                                                                : F_WRLCK);
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = static_cast<off_t>(length);
    int rc;
    do {
      rc = ::fcntl(fd_, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return Status::OK();
    const int err = errno;
    if (err == EAGAIN || err == EACCES) return InUse(err);
    if (err == EINVAL || err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS) {
      return Status::Unsupported("the file system keeps no byte-range locks for " + path_ + " (" +
                                 std::strerror(err) + ")");
    }
    return ErrnoStatus("cannot lock", path_, err);
  }

 private:
  Status LockWhole(bool exclusive) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    const bool record_lock = ::fcntl(fd_, F_OFD_SETLK, &fl) == 0;
    if (!record_lock) {
      const int err = errno;
      if (err == EAGAIN || err == EACCES) return InUse(err);
      if (err != EINVAL) return ErrnoStatus("cannot lock", path_, err);
    }
    int rc;
    do {
      rc = ::flock(fd_, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return Status::OK();
    const int err = errno;
    if (err == EWOULDBLOCK) {
      if (record_lock) {
        fl.l_type = F_UNLCK;
        (void)::fcntl(fd_, F_OFD_SETLK, &fl);
      }
      return InUse(err);
    }
    if (record_lock) return Status::OK();
    return ErrnoStatus("cannot lock", path_, err);
  }

  Status InUse(int err) const {
    return Status::Conflict("file is in use by another program: " + path_, err).WithPath(path_);
  }

  // Serves a read that lies inside the mapped part of the file; false when
  // it cannot (the caller reads with pread).
  bool MappedRead(uint64_t offset, size_t n, char* buf) {
    if (!mappable_) return false;
    if (map_ == nullptr || offset + n > map_length_) {
      if (map_ != nullptr || map_failed_) {
        if (++misses_ < kRemapAfterMisses) return false;
      }
      misses_ = 0;
      map_failed_ = !Map();
      if (map_failed_ || offset + n > map_length_) return false;
    }
    if (CopyGuarded(buf, map_ + offset, n)) return true;
    Unmap();  // the file changed under the mapping: map it again later
    map_failed_ = true;
    return false;
  }

  bool Map() {
    if constexpr (sizeof(void*) < 8) return false;
    Unmap();
    struct stat st;
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size < kMapMinSize) return false;
    InstallBusGuard();
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) return false;
    map_ = static_cast<const char*>(p);
    map_size_ = size;
    map_length_ = size;
    return true;
  }

  void Unmap() {
    if (map_ != nullptr) ::munmap(const_cast<char*>(map_), map_size_);
    map_ = nullptr;
    map_size_ = map_length_ = 0;
  }

  int fd_;
  std::string path_;
  bool writable_;
  bool mappable_;
  const char* map_ = nullptr;
  uint64_t map_size_ = 0;    // bytes mapped
  uint64_t map_length_ = 0;  // of those, the ones reads may use
  bool map_failed_ = false;  // the last attempt to map did not succeed
  int misses_ = 0;           // reads past the mapping since it was made
};

// Opens `path` with `flags`, without the access time where the file's owner
// may ask that (reads then need not update it: a clock read and a check on
// every read); -1 with errno set when it cannot.
int OpenFlags(const std::string& path, int flags, mode_t perm) {
  int fd = -1;
#ifdef O_NOATIME
  const int tries[] = {flags | O_NOATIME, flags};
#else
  const int tries[] = {flags};
#endif
  for (int f : tries) {
    do {
      fd = ::open(path.c_str(), f, perm);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 || errno != EPERM) break;
  }
  return fd;
}

// A scratch file without a name in `dir`: O_TMPFILE, or where the file
// system has none, a file made exclusively under a random name that is
// removed at once.
int OpenUnnamed(const std::string& d, mode_t perm) {
#ifdef O_TMPFILE
  int fd;
  do {
    fd = ::open(d.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, perm);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
#endif
  // mkostemp makes the file for its owner only, whatever `perm` says.
  std::string name = d + "/.scratch-XXXXXX";
  const int named = ::mkostemp(name.data(), O_CLOEXEC);
  if (named >= 0) ::unlink(name.c_str());
  return named;
}

class PosixEnv : public Env {
 public:
  Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode) override {
    return Create(path, mode, kDefaultPermissions);
  }

  Result<std::unique_ptr<File>> Create(const std::string& path, OpenMode mode,
                                       uint32_t perm) override {
    int flags = O_CLOEXEC;
    switch (mode) {
      case OpenMode::kReadOnly:
        flags |= O_RDONLY;
        break;
      case OpenMode::kReadWrite:
        flags |= O_RDWR;
        break;
      case OpenMode::kReplace:
        // unlink takes a link's or a FIFO's name only, and refuses a directory.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
          return ErrnoStatus("cannot remove", path, errno);
        }
        [[fallthrough]];
      case OpenMode::kCreateNew:
        flags |= O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW;
        break;
    }
    const int fd = OpenFlags(path, flags, static_cast<mode_t>(perm & 07777));
    if (fd < 0) {
      int err = errno;
      if (err == EEXIST) {
        return Status::InvalidArgument("file already exists: " + path).WithPath(path);
      }
      return ErrnoStatus("cannot open", path, err);
    }
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      return Status::IOError("cannot open " + path + ": is a directory", EISDIR).WithPath(path);
    }
    return std::unique_ptr<File>(
        std::make_unique<PosixFile>(fd, path, mode != OpenMode::kReadOnly));
  }

  Result<std::unique_ptr<File>> OpenRegularNoFollow(const std::string& path) override {
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return ErrnoStatus("cannot open", path, errno);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return Status::InvalidArgument("not a regular file: " + path).WithPath(path);
    }
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return std::unique_ptr<File>(std::make_unique<PosixFile>(fd, path, true));
  }

  Result<std::unique_ptr<File>> OpenTemporary(const std::string& dir, uint32_t perm) override {
    const std::string d = dir.empty() ? "." : dir;
    const int fd = OpenUnnamed(d, static_cast<mode_t>(perm & 07777));
    if (fd < 0) return ErrnoStatus("cannot make a scratch file in", d, errno);
    return std::unique_ptr<File>(
        std::make_unique<PosixFile>(fd, "a scratch file in " + d, true, /*mappable=*/false));
  }

  Result<uint32_t> Permissions(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return ErrnoStatus("cannot stat", path, errno);
    return static_cast<uint32_t>(st.st_mode & 0777);
  }

  bool Exists(const std::string& path) override {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }

  Status Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return ErrnoStatus("cannot remove", path, errno);
    return Status::OK();
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return ErrnoStatus("cannot rename " + from + " to", to, errno);
    }
    return Status::OK();
  }

  Result<std::vector<std::string>> ListDir(const std::string& dir) override {
    std::string d = dir.empty() ? "." : dir;
    DIR* h = ::opendir(d.c_str());
    if (h == nullptr) return ErrnoStatus("cannot list", d, errno);
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(h)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(h);
    return names;
  }

  Result<FileStamp> Stamp(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return ErrnoStatus("cannot stat", path, errno);
    return StampOf(st);
  }

  Result<std::unique_ptr<File>> OpenRegular(const std::string& path, OpenMode mode) override {
    // A create mode never follows a link or opens what is there already.
    if (mode != OpenMode::kReadOnly && mode != OpenMode::kReadWrite) {
      return Create(path, mode, kDefaultPermissions);
    }
    const int flags =
        O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (mode == OpenMode::kReadOnly ? O_RDONLY : O_RDWR);
    int fd;
    do {
      fd = ::open(path.c_str(), flags, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      const int err = errno;
      if (err == EEXIST) {
        return Status::InvalidArgument("file already exists: " + path).WithPath(path);
      }
      if (err == ELOOP) {
        return Status::InvalidArgument(path + " is a symbolic link, not a regular file")
            .WithPath(path);
      }
      return ErrnoStatus("cannot open", path, err);
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return Status::InvalidArgument(path + " is not a regular file").WithPath(path);
    }
    return std::unique_ptr<File>(
        std::make_unique<PosixFile>(fd, path, mode != OpenMode::kReadOnly));
  }

  Status SyncDir(const std::string& dir) override {
    std::string d = dir.empty() ? "." : dir;
    int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return ErrnoStatus("cannot open directory", d, errno);
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    // Some file systems refuse fsync on a directory; the names are then as
    // durable as that file system makes them.
    if (rc != 0 && err != EINVAL && err != EROFS) return ErrnoStatus("cannot sync", d, err);
    return Status::OK();
  }

  // Asked once per record written: the local date is worked out again only
  // when the second has changed.
  Date Today() override {
    std::time_t now = std::time(nullptr);
    std::lock_guard<std::mutex> hold(today_mu_);
    if (now != today_at_) {
      std::tm tm;
      localtime_r(&now, &tm);
      today_ = Date{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
      today_at_ = now;
    }
    return today_;
  }

 private:
  std::mutex today_mu_;
  std::time_t today_at_ = -1;
  Date today_{};
};

}  // namespace

Env* Env::Posix() {
  static PosixEnv env;
  return &env;
}

}  // namespace vm::engine

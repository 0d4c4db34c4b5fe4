// The POSIX Env: pread/pwrite on file descriptors, fsync, rename, opendir,
// stat with nanosecond mtime, and open-file-description locks.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "data/engine/env.h"

namespace vm::engine {
namespace {

// The caller passes errno as a value because the string work here could change it. ENOENT gets its
// own status so that a missing file can be told from other failures.
Status ErrnoStatus(const std::string& what, const std::string& path, int err) {
  std::string msg = what + " " + path + ": " + std::strerror(err);
  if (err == ENOENT) return Status::NotFound(msg, err).WithPath(path);
  return Status::IOError(msg, err).WithPath(path);
}

class PosixFile : public File {
 public:
  // Takes over the descriptor, which the destructor closes.
  PosixFile(int fd, std::string path, bool writable)
      : fd_(fd), path_(std::move(path)), writable_(writable) {}
  ~PosixFile() override { ::close(fd_); }  // also drops an OFD lock held through fd_

  // Reaching the end of the file is not an error: 20 bytes asked at offset 90 of a 100-byte file
  // give OK with *got = 10, so callers must check *got.
  Status ReadAt(uint64_t offset, size_t n, char* buf, size_t* got) override {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd_, buf + done, n - done, static_cast<off_t>(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        *got = done;
        return ErrnoStatus("cannot read", path_, errno);
      }
      if (r == 0) break;
      done += static_cast<size_t>(r);
    }
    *got = done;
    return Status::OK();
  }

  // A single pwrite may take only part of the data, so the loop goes on from `done`. A failure
  // midway leaves the earlier bytes written.
  Status WriteAt(uint64_t offset, const char* data, size_t n) override {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pwrite(fd_, data + done, n - done, static_cast<off_t>(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return ErrnoStatus("cannot write", path_, errno);
      }
      done += static_cast<size_t>(r);
    }
    return Status::OK();
  }

  // Covers the file itself; a newly created or renamed name needs SyncDir on its directory as
  // well.
  Status Sync() override {
    if (::fsync(fd_) != 0) return ErrnoStatus("cannot sync", path_, errno);
    return Status::OK();
  }

  Result<uint64_t> Size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return ErrnoStatus("cannot stat", path_, errno);
    return static_cast<uint64_t>(st.st_size);
  }

  // A size beyond the present end extends the file with zero bytes.
  Status Truncate(uint64_t size) override {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      return ErrnoStatus("cannot truncate", path_, errno);
    }
    return Status::OK();
  }

  // An open-file-description lock belongs to this descriptor, not to the
  // process: a second open of the same file in this process conflicts, and the
  // lock ends with the descriptor (or the process). A read-only descriptor can
  // only take a shared lock, which still conflicts with any exclusive holder.
  Status LockExclusive() override {
    struct flock fl;
    // Zeroing matters beyond tidiness: an OFD lock request must have l_pid 0, or fcntl refuses it
    // with EINVAL.
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = writable_ ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    // Length 0 from offset 0 locks the whole file, including whatever is appended later.
    fl.l_len = 0;
    if (::fcntl(fd_, F_OFD_SETLK, &fl) == 0) return Status::OK();
    int err = errno;
    // POSIX allows either code for a lock held elsewhere. The request does not wait, so any retry
    // is up to the caller.
    if (err == EAGAIN || err == EACCES) {
      return Status::Conflict("file is in use by another program: " + path_, err).WithPath(path_);
    }
    if (err == EINVAL) {  // no OFD locks on this file system: flock is also per description
      if (::flock(fd_, (writable_ ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return Status::OK();
      // Replaces the EINVAL, so a failure reported below is the one flock gave.
      err = errno;
      if (err == EWOULDBLOCK) {
        return Status::Conflict("file is in use by another program: " + path_, err).WithPath(path_);
      }
    }
    return ErrnoStatus("cannot lock", path_, err);
  }

 private:
  int fd_;
  std::string path_;
  bool writable_;
};

class PosixEnv : public Env {
 public:
  Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode) override {
    // Keeps the descriptor out of programs started by exec, where an inherited copy would hold the
    // file and its lock open.
    int flags = O_CLOEXEC;
    switch (mode) {
      case OpenMode::kReadOnly:
        flags |= O_RDONLY;
        break;
      case OpenMode::kReadWrite:
        flags |= O_RDWR;
        break;
      case OpenMode::kCreateNew:
        // O_EXCL makes the check and the creation one step, so two programs cannot both create the
        // file.
        flags |= O_RDWR | O_CREAT | O_EXCL;
        break;
      case OpenMode::kCreateTruncate:
        // An existing file is emptied by the open itself, before LockExclusive can be called on
        // it.
        flags |= O_RDWR | O_CREAT | O_TRUNC;
        break;
    }
    int fd;
    do {
      fd = ::open(path.c_str(), flags, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      int err = errno;
      if (err == EEXIST) {
        return Status::InvalidArgument("file already exists: " + path).WithPath(path);
      }
      return ErrnoStatus("cannot open", path, err);
    }
    struct stat st;
    // A read-only open of a directory succeeds, so it is turned down here instead of failing at
    // the first read.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      return Status::IOError("cannot open " + path + ": is a directory", EISDIR).WithPath(path);
    }
    // The file object owns `fd` from here on; the flag decides whether its lock is exclusive or
    // shared.
    return std::unique_ptr<File>(
        std::make_unique<PosixFile>(fd, path, mode != OpenMode::kReadOnly));
  }

  // False means that stat failed for whatever reason, not just absence; a directory counts as
  // existing.
  bool Exists(const std::string& path) override {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }

  Status Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return ErrnoStatus("cannot remove", path, errno);
    return Status::OK();
  }

  // An existing `to` is replaced in one step, so readers see either the old file or the new one.
  // Both paths must be on the same file system.
  Status Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      // Reads as "cannot rename a to b: reason"; the path attached to the status is the target,
      // even when the source is the one missing.
      return ErrnoStatus("cannot rename " + from + " to", to, errno);
    }
    return Status::OK();
  }

  // Gives bare names in the order the system returns them, unsorted and including subdirectories;
  // an empty `dir` means the current directory.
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
    FileStamp s;
    s.size = static_cast<uint64_t>(st.st_size);
    // Widened before multiplying so that the product is computed in 64 bits: 1 s and 500000000 ns
    // give 1500000000.
    s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return s;
  }

  // Makes creations, renames and removals in the directory durable, which syncing the files alone
  // does not ensure.
  Status SyncDir(const std::string& dir) override {
    std::string d = dir.empty() ? "." : dir;
    int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return ErrnoStatus("cannot open directory", d, errno);
    int rc = ::fsync(fd);
    // Saved at once, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    // Some file systems refuse fsync on a directory; the names are then as
    // durable as that file system makes them.
    if (rc != 0 && err != EINVAL && err != EROFS) return ErrnoStatus("cannot sync", d, err);
    return Status::OK();
  }

  CivilDate Today() override {
    std::time_t now = std::time(nullptr);
    std::tm tm;
    localtime_r(&now, &tm);
    // The date is in local time. tm_year counts from 1900 and tm_mon from 0, so 124 and 2 become
    // 2024 and 3.
    return CivilDate{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
  }
};

}  // namespace

// One shared instance, built on the first call; callers must not delete it.
Env* Env::Posix() {
  static PosixEnv env;
  return &env;
}

}  // namespace vm::engine

#include "reports/spooler.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/codepage.h"
#include "reports/postscript.h"

extern char** environ;

namespace vm::reports {
namespace {

// The spool file: unnamed in $TMPDIR (or /tmp), and closed on exec, so that
// no program the process starts holds it except as the spooler's input.
std::FILE* OpenSpoolFile() {
  const char* t = std::getenv("TMPDIR");
  const std::string dir = t != nullptr && *t == '/' ? t : "/tmp";
  int fd = -1;
#ifdef O_TMPFILE
  do {
    fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
#endif
  if (fd < 0) {
    std::string name = dir + "/veldmark-spool-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return nullptr;
    ::unlink(name.c_str());
  }
  std::FILE* f = ::fdopen(fd, "w+");
  if (f == nullptr) ::close(fd);
  return f;
}

// The file that takes the spooler's standard error: anonymous, in memory,
// closed on exec; a spool file where memory files are not to be had.
std::FILE* OpenErrorFile() {
  const int fd = ::memfd_create("veldmark-lp-errors", MFD_CLOEXEC);
  if (fd < 0) return OpenSpoolFile();
  std::FILE* f = ::fdopen(fd, "w+");
  if (f == nullptr) ::close(fd);
  return f;
}

// Waits for `pid` to end, at most `bound`; true with *status when it did.
bool WaitBounded(pid_t pid, std::chrono::milliseconds bound, int* status) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const pid_t w = ::waitpid(pid, status, WNOHANG);
    if (w == pid) return true;
    if (w < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Room for the reason on a message row after "Printer Error: ".
constexpr size_t kReasonWidth = 65;

// The first line of `text` as a message row shows it: blanks around it
// trimmed, code page 437, control characters as '?', cut to the width.
std::string Reason(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\t'))
    text.remove_suffix(1);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  std::string out = engine::Utf8ToCp437(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  if (out.size() > kReasonWidth) out.resize(kReasonWidth);
  return out;
}

// The first line the spooler wrote to standard error, from its start.
std::string FirstLine(std::FILE* f) {
  if (f == nullptr || std::fflush(f) != 0 || std::fseek(f, 0, SEEK_SET) != 0) return "";
  char line[256];
  if (std::fgets(line, sizeof line, f) == nullptr) return "";
  return Reason(line);
}

std::string Collecting() {
  return Reason(std::string("the print job cannot be collected: ") + std::strerror(errno));
}

}  // namespace

PrintJob::~PrintJob() {
  if (spool_ != nullptr) std::fclose(spool_);
}

bool PrintJob::Open() {
  if (spool_ == nullptr) spool_ = OpenSpoolFile();
  return spool_ != nullptr;
}

bool PrintJob::Write(std::string_view bytes) {
  if (Open() && std::fwrite(bytes.data(), 1, bytes.size(), spool_) == bytes.size()) return true;
  error_ = Collecting();
  return false;
}

bool PrintJob::Submit() {
  error_.clear();
  if (!Open() || std::fflush(spool_) != 0 || std::fseek(spool_, 0, SEEK_SET) != 0) {
    error_ = Collecting();
    return false;
  }
  // In page mode the spooler gets the report typeset as PostScript pages,
  // which its filters make into what the printer takes.
  const bool pages = PrinterMode() == kPrintPages;
  std::FILE* typeset = pages ? OpenSpoolFile() : nullptr;
  if (pages && (typeset == nullptr || !TypesetPostScript(spool_, typeset) ||
                std::fseek(typeset, 0, SEEK_SET) != 0)) {
    if (typeset != nullptr) std::fclose(typeset);
    std::fseek(spool_, 0, SEEK_END);
    error_ = "the report cannot be typeset as pages";
    return false;
  }
  const int fd = fileno(pages ? typeset : spool_);
  // What the spooler says on standard error, kept for its reason: in memory,
  // closed on exec (given to the spooler as its standard error only).
  std::FILE* said = OpenErrorFile();

  const std::string lp = FindSpooler();
  std::vector<std::string> args = {"lp"};
  if (!pages) args.insert(args.end(), {"-o", "raw"});
  const std::string dest = PrinterDestination();
  // One argument, so that a name beginning with "-" stays a destination.
  if (!dest.empty()) args.push_back("-d" + dest);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (said != nullptr) {
    posix_spawn_file_actions_adddup2(&actions, fileno(said), STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // A group of its own, so that a spooler that hangs is stopped with all it started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  const int rc =
      lp.empty() ? ENOENT : posix_spawn(&pid, lp.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  bool ok = false;
  if (rc == 0) {
    int status = 0;
    if (WaitBounded(pid, wait_, &status)) {
      ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      if (!ok) error_ = FirstLine(said);
      if (!ok && error_.empty()) {
        error_ = WIFEXITED(status) ? "lp ended with status " + std::to_string(WEXITSTATUS(status))
                                   : "lp was stopped by signal " + std::to_string(WTERMSIG(status));
      }
    } else {
      // Hung: the job counts as refused.
      ::kill(-pid, SIGKILL);
      pid_t w;
      do {
        w = ::waitpid(pid, &status, 0);
      } while (w < 0 && errno == EINTR);
      error_ = "lp did not end in time and was stopped";
    }
  } else if (lp.empty()) {
    error_ = "lp was not found on PATH";
  } else {
    error_ = Reason("lp cannot be started: " + std::string(std::strerror(rc)));
  }
  if (said != nullptr) std::fclose(said);
  if (typeset != nullptr) std::fclose(typeset);
  // The file position is shared with the spooler: back to the end, for a retry.
  if (std::fseek(spool_, 0, SEEK_END) != 0) return false;
  return ok;
}

std::string FindSpooler() {
  const char* env_path = std::getenv("PATH");
  std::string path;
  if (env_path != nullptr) {
    path = env_path;
  } else {
    path.resize(::confstr(_CS_PATH, nullptr, 0));
    if (!path.empty()) ::confstr(_CS_PATH, path.data(), path.size());
    if (!path.empty() && path.back() == '\0') path.pop_back();
  }
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(start, end - start);
    start = end + 1;
    // An empty or relative entry would name the current folder, the data
    // folder: a program planted there must not run.
    if (dir.empty() || dir[0] != '/') continue;
    const std::string candidate = dir + (dir.back() == '/' ? "lp" : "/lp");
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

PrinterModeKind PrinterMode() {
  const char* m = std::getenv("VELDMARK_PRINTER_MODE");
  return m != nullptr && std::string_view(m) == "pages" ? kPrintPages : kPrintRaw;
}

std::string PrinterDestination() {
  const char* d = std::getenv("VELDMARK_PRINTER");
  return d == nullptr ? "" : d;
}

}  // namespace vm::reports

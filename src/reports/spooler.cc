#include "reports/spooler.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "reports/postscript.h"

extern char** environ;

namespace vm {

PrintJob::~PrintJob() {
  if (spool_ != nullptr) std::fclose(spool_);
}

bool PrintJob::Open() {
  if (spool_ == nullptr) spool_ = std::tmpfile();
  return spool_ != nullptr;
}

bool PrintJob::Write(std::string_view bytes) {
  if (!Open()) return false;
  return std::fwrite(bytes.data(), 1, bytes.size(), spool_) == bytes.size();
}

bool PrintJob::Submit() {
  if (!Open() || std::fflush(spool_) != 0) return false;
  if (std::fseek(spool_, 0, SEEK_SET) != 0) return false;
  // In page mode the spooler gets the report typeset as PostScript pages,
  // which its filters make into what the printer takes.
  const bool pages = PrinterMode() == kPrintPages;
  std::FILE* typeset = pages ? std::tmpfile() : nullptr;
  if (pages && (typeset == nullptr || !TypesetPostScript(spool_, typeset) ||
                std::fseek(typeset, 0, SEEK_SET) != 0)) {
    if (typeset != nullptr) std::fclose(typeset);
    std::fseek(spool_, 0, SEEK_END);
    return false;
  }
  const int fd = fileno(pages ? typeset : spool_);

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
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "lp", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  bool ok = false;
  if (rc == 0) {
    int status = 0;
    pid_t w;
    do {
      w = waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    ok = w == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  if (typeset != nullptr) std::fclose(typeset);
  // The file position is shared with the spooler: back to the end, for a retry.
  if (std::fseek(spool_, 0, SEEK_END) != 0) return false;
  return ok;
}

PrinterModeKind PrinterMode() {
  const char* m = std::getenv("VELDMARK_PRINTER_MODE");
  return m != nullptr && std::string_view(m) == "pages" ? kPrintPages : kPrintRaw;
}

std::string PrinterDestination() {
  const char* d = std::getenv("VELDMARK_PRINTER");
  return d == nullptr ? "" : d;
}

}  // namespace vm

#include "reports/spooler.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/codepage.h"
#include "reports/postscript.h"

extern char** environ;

namespace vm {

namespace {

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

}  // namespace

PrintJob::~PrintJob() {
  if (spool_ != nullptr) std::fclose(spool_);
}

bool PrintJob::Open() {
  if (spool_ == nullptr) spool_ = std::tmpfile();
  return spool_ != nullptr;
}

bool PrintJob::Write(std::string_view bytes) {
  if (Open() && std::fwrite(bytes.data(), 1, bytes.size(), spool_) == bytes.size()) return true;
  error_ = Reason(std::string("the print job cannot be collected: ") + std::strerror(errno));
  return false;
}

bool PrintJob::Submit() {
  error_.clear();
  if (!Open() || std::fflush(spool_) != 0 || std::fseek(spool_, 0, SEEK_SET) != 0) {
    error_ = Reason(std::string("the print job cannot be collected: ") + std::strerror(errno));
    return false;
  }
  // In page mode the spooler gets the report typeset as PostScript pages,
  // which its filters make into what the printer takes.
  const bool pages = PrinterMode() == kPrintPages;
  std::FILE* typeset = pages ? std::tmpfile() : nullptr;
  if (pages && (typeset == nullptr || !TypesetPostScript(spool_, typeset) ||
                std::fseek(typeset, 0, SEEK_SET) != 0)) {
    if (typeset != nullptr) std::fclose(typeset);
    std::fseek(spool_, 0, SEEK_END);
    error_ = "the report cannot be typeset as pages";
    return false;
  }
  const int fd = fileno(pages ? typeset : spool_);
  // What the spooler says on standard error, kept for its reason.
  std::FILE* said = std::tmpfile();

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
    if (!ok) {
      error_ = FirstLine(said);
      if (error_.empty() && w == pid && WIFEXITED(status)) {
        error_ = "lp ended with status " + std::to_string(WEXITSTATUS(status));
      } else if (error_.empty() && w == pid && WIFSIGNALED(status)) {
        error_ = "lp was stopped by signal " + std::to_string(WTERMSIG(status));
      } else if (error_.empty()) {
        error_ = "lp did not finish";
      }
    }
  } else {
    error_ = Reason(std::string("lp cannot be started: ") + std::strerror(rc));
  }
  if (said != nullptr) std::fclose(said);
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

// The printer: a report's bytes handed to the system's print spooler as one
// raw job.
//
// The job is collected in an unnamed temporary file while the report runs,
// so a report of any length takes no memory, and on Submit it is given, as
// its standard input, to `lp -o raw` (with `-d` and the destination named by
// the VELDMARK_PRINTER environment setting, when that is set and not empty),
// or in page mode typeset as PostScript and given to `lp` without `-o raw`.
// The spooler is started directly, without a shell; nothing of the report's
// text reaches its command line. It is looked up in the absolute entries of
// PATH only (an empty or relative entry would find a program planted in the
// data folder), is given the spool file as its input and no other open file
// of the program, and is waited for at most a bound: one that hangs is
// stopped and counts as refusing the job. Its own output never reaches the
// screen: what it writes to standard output is thrown away, the first line
// it writes to standard error is kept as the reason when it refuses the job.
//
// Guarantees: Submit sends every byte written so far, exactly, and can be
// repeated (a retry sends the same job again). False from Write or Submit
// means the printer did not take the output: the spooler could not be
// started, refused the job or the job could not be collected.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

namespace vm::reports {

class PrintJob {
 public:
  // How long a spooler may take to take a job (it only queues it).
  static constexpr std::chrono::milliseconds kSpoolerWait{30000};

  explicit PrintJob(std::chrono::milliseconds wait = kSpoolerWait) : wait_(wait) {}
  ~PrintJob();
  PrintJob(const PrintJob&) = delete;
  PrintJob& operator=(const PrintJob&) = delete;

  bool Write(std::string_view bytes);
  bool Submit();
  // After a false Write or Submit: why, in words that fit a message row
  // beside "Printer Error: " (code page 437, no control characters).
  const std::string& error() const { return error_; }

 private:
  bool Open();
  std::chrono::milliseconds wait_;
  std::FILE* spool_ = nullptr;
  std::string error_;
};

// The spooler's path: `lp` in the first absolute PATH entry (the system's
// default path when PATH is unset) that holds it as an executable file; ""
// when none does.
std::string FindSpooler();

// The spooler's destination: VELDMARK_PRINTER, or "" for its default.
std::string PrinterDestination();

// What the spooler is given (VELDMARK_PRINTER_MODE): the line printer's
// bytes as a raw job (the default), or with "pages" the report typeset as
// PostScript pages (postscript.h) for the spooler's filters to print on any
// printer.
enum PrinterModeKind { kPrintRaw, kPrintPages };
PrinterModeKind PrinterMode();

}  // namespace vm::reports

// Program: the one context of a running VELDMARK.
//
// It holds the settings record, the registry of names, the console, the
// table engine's work areas and the run-time error handlers. Every routine
// reaches them through a Program reference; there are no globals, so a test
// can run as many programs as it likes, each on its own terminal.
//
// The break to a recovery point is the exception Break, thrown where a module
// ends (Unwind: a finish routine, a table that cannot be opened), by the
// shell's main procedure when FINISH set RET_MASTER, and by the error
// handlers; it is caught only by the main procedure of the shell and of each
// function module.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "console/console.h"
#include "program/registry.h"
#include "program/settings.h"

namespace vm::engine {
class Database;
class Env;
}  // namespace vm::engine

namespace vm::program {

struct Break {};

// The run-time error handlers. A handler that returns tells the failing
// service to retry (true) or skip the operation (false); the others throw Break.
class ErrorHandlers {
 public:
  virtual ~ErrorHandlers() = default;
  // Every handler is told the routine the failure arose in and the line of
  // it, and most the description (`info`) and the failing operation, by
  // name or form ("USE", "_1 + _2"), with its operands.
  virtual bool EXPR_ERROR(const std::string& routine, int line, const std::string& info,
                          const std::string& operation, const std::string& operand1,
                          const std::string& operand2, const std::string& operand3) = 0;
  // undefined: the name that names nothing.
  virtual bool UNDEF_ERRO(const std::string& routine, int line, const std::string& info,
                          const std::string& operation, const std::string& undefined) = 0;
  virtual bool MISC_ERROR(const std::string& routine, int line, const std::string& info,
                          const std::string& operation) = 0;
  // path: the file as the open named it, with its folder and extension;
  // os_error: the operating system's code; network_error: the open met a
  // sharing conflict.
  virtual bool OPEN_ERROR(const std::string& routine, int line, const std::string& info,
                          const std::string& operation, const std::string& path, int os_error,
                          bool network_error) = 0;
  virtual bool DB_ERROR(const std::string& routine, int line, const std::string& info) = 0;
  virtual bool PRINT_ERRO(const std::string& routine, int line) = 0;
};

// What the layers below the forms need from the layers above them: the
// message rows, the question and the end of a module. The forms provide it
// (RegisterSkeleton), with the shell's end of a module.
class Upcalls {
 public:
  virtual ~Upcalls() = default;
  // Shows MSG_LINE1 and MSG_LINE2 on the message rows as an error (PRT_ERR).
  virtual void ShowMessage() = 0;
  // Asks the question of QT_TEXT (ASK): the answer comes back in REPLY_OUT
  // and the key flags.
  virtual void Ask() = 0;
  // Ends the module after a table of its own could not be opened (FINISH):
  // the next program in NEXT_PROG runs and this returns, or the program is
  // to end and this breaks to the recovery point.
  virtual void EndModule() = 0;
};

class Program {
 public:
  // Makes the run's error handlers over the Program they serve; called once,
  // by the constructor, before the Program is complete, so the handlers may
  // keep the reference but not use it yet.
  using MakeHandlers = std::function<std::unique_ptr<ErrorHandlers>(Program&)>;

  // A run over the work areas `db`, its errors going to `handlers`; both
  // outlive the Program.
  Program(console::Console& console, engine::Env& env, std::string data_dir, engine::Database& db,
          ErrorHandlers& handlers);
  // The same with handlers that `make_handlers` builds over this Program and
  // that the Program owns (the shell's handlers show messages through it).
  Program(console::Console& console, engine::Env& env, std::string data_dir, engine::Database& db,
          const MakeHandlers& make_handlers);
  ~Program();

  console::Console& con;
  engine::Env& env;
  const std::string data_dir;  // where the tables live ("." for the current directory)
  Settings s;
  Registry reg;
  engine::Database& db;  // the work areas; owned by whoever made the Program

 private:
  std::unique_ptr<ErrorHandlers> owned_handlers_;  // when the Program made them
  std::unique_ptr<Upcalls> upcalls_;

 public:
  ErrorHandlers& handlers;  // the run-time error handlers, fixed at construction
  // The field input in progress (set by GET_FLD for the routines it calls:
  // the pop-up list and the browse list need the field's type, width and
  // working copy). The console's own record, so the console's editors and
  // the hot-key procedures see the same one.
  console::ActiveField& field;
  // Sends output that a report directed to the printer or a print file back
  // to the screen; set by the report output while it prints, called by the
  // error handlers before their message.
  std::function<void()> output_to_screen;
  // Why the printer did not take the output, in its own words (the print
  // spooler's first line of error), set by the report output just before it
  // calls PRINT_ERRO; the handler shows it with its message and empties it.
  std::string printer_error;

  // The calls upward of the layers below the forms. Until the forms set
  // theirs, each call is reported to UNDEF_ERRO as a missing routine and
  // skipped.
  Upcalls& upcalls() { return *upcalls_; }
  void SetUpcalls(std::unique_ptr<Upcalls> upcalls);

  // Calls the routine of that name; an undefined name reaches UNDEF_ERRO
  // ("missing EXTERNAL"), reported as arising in `caller` at `line`. When the
  // handler returns true the lookup is tried again, false skips the call.
  void Run(const std::string& name, const std::string& caller = "", int line = 0);
  void RunCheck(const std::string& name, int mode, bool& flag, const std::string& caller = "",
                int line = 0);
  void RunMenu(const std::string& name, int& choice, const std::string& caller = "", int line = 0);
  void RunLine(const std::string& name, int offset, const std::string& caller = "", int line = 0);
  void RunSeek(const std::string& name, int index_key, const std::string& func,
               const std::string& caller = "", int line = 0);

  // Throws Break when RET_MASTER is set: the shell's check after the routines
  // that may leave the program's end to it (FINISH).
  void CheckUnwind() const {
    if (s.RET_MASTER) throw Break{};
  }
  // Ends the running module: sets RET_MASTER and breaks to the module's
  // recovery point, which leaves what comes next to FINISH.
  [[noreturn]] void Unwind() {
    s.RET_MASTER = true;
    throw Break{};
  }
};

// One entry of a module's table of routines: the name the registry keeps the
// routine under and its function, of any kind the registry holds.
struct Routine {
  using ProcFn = void (*)(Program&);
  using CheckFn = void (*)(Program&, int mode, bool& flag);
  using MenuFn = void (*)(Program&, int& choice);
  using LineFn = void (*)(Program&, int offset);
  using SeekFn = void (*)(Program&, int index_key, const std::string& func);

  template <class Fn>
  constexpr Routine(std::string_view routine_name, Fn* routine_fn)
      : name(routine_name), fn(routine_fn) {}

  std::string_view name;
  std::variant<ProcFn, CheckFn, MenuFn, LineFn, SeekFn> fn;
};

// Registers every routine of a module's table under its name.
void DefRoutines(Program& p, std::span<const Routine> routines);

// Creates the shared tables of the settings record (SUPADD, the function-key
// table, QT_HELP, STD_TEXT) and binds every settings field into the registry
// by name. Runs first, before DCL_PUBL and BFO_STMT.
void CreateSettings(Program& p);

}  // namespace vm::program

/*
 * Connects a Program to its console and calls routines by name. The five Run methods differ only
 * in the registry lookup and the arguments they pass; Dispatch does the rest, including the retry
 * when a name is undefined. DefRoutines fills the same registry from a module's table, and a hot
 * key comes back in through Run. Until SetUpcalls is called, Unwired stands in for the layers
 * above.
 */
#include "program/program.h"

#include <type_traits>

namespace vm::program {
namespace {

// Looks `name` up with `find` and calls it; an undefined name goes to
// UNDEF_ERRO, which breaks, asks for a retry (true) or skips the call (false).
template <class Find, class Call>
void Dispatch(Program& p, const std::string& name, const std::string& caller, int line, Find find,
              Call call) {
  // The lookup is repeated on each pass, so a name that the handler defined before asking for a
  // retry is found. A Break thrown by the handler leaves the loop and the caller alike.
  for (;;) {
    if (const auto* routine = find(name)) {
      // Copy: the routine may redefine its own name while it runs.
      auto r = *routine;
      call(r);
      return;
    }
    if (!p.handlers.UNDEF_ERRO(caller, line, "missing EXTERNAL", "", name)) return;
  }
}

// The calls upward before the forms set theirs: each is reported as the
// routine of that name missing, and skipped.
class Unwired : public Upcalls {
 public:
  // Built while the Program is still under construction, so it may only store the reference here.
  explicit Unwired(Program& p) : p_(p) {}
  void ShowMessage() override { Missing("PRT_ERR"); }
  void Ask() override { Missing("ASK"); }
  void EndModule() override { Missing("FINISH"); }

 private:
  // The handler's answer is ignored: even a request to retry skips the call, since no lookup takes
  // place here.
  void Missing(const char* name) {
    (void)p_.handlers.UNDEF_ERRO("", 0, "missing EXTERNAL", "", name);
  }
  Program& p_;
};

}  // namespace

Program::Program(console::Console& console, engine::Env& file_env, std::string dir,
                 engine::Database& work_areas, ErrorHandlers& error_handlers)
    : con(console),
      env(file_env),
      data_dir(std::move(dir)),
      db(work_areas),
      upcalls_(std::make_unique<Unwired>(*this)),
      handlers(error_handlers),
      field(console.active_field()) {
  // A hot key names its procedure; the console calls back here while it waits.
  con.SetHotKeyHandler([this](const std::string& proc) { Run(proc, "HOTKEY"); });
}

// Members are initialised in the order the class declares them, not the order listed here.
// owned_handlers_ is declared before handlers, so the object exists when the reference is bound to
// it; moving either declaration could break that.
Program::Program(console::Console& console, engine::Env& file_env, std::string dir,
                 engine::Database& work_areas, const MakeHandlers& make_handlers)
    : con(console),
      env(file_env),
      data_dir(std::move(dir)),
      db(work_areas),
      owned_handlers_(make_handlers(*this)),
      upcalls_(std::make_unique<Unwired>(*this)),
      handlers(*owned_handlers_),
      field(console.active_field()) {
  con.SetHotKeyHandler([this](const std::string& proc) { Run(proc, "HOTKEY"); });
}

// The console is only referenced and can outlive the Program. Its handler captured this, so it is
// replaced by an empty one before the object goes.
Program::~Program() { con.SetHotKeyHandler({}); }

// The previous object is destroyed here, so a reference obtained earlier from upcalls() must not
// be used afterwards.
void Program::SetUpcalls(std::unique_ptr<Upcalls> upcalls) { upcalls_ = std::move(upcalls); }

void Program::Run(const std::string& name, const std::string& caller, int line) {
  Dispatch(
      *this, name, caller, line, [this](const std::string& n) { return reg.FindProc(n); },
      [](const Registry::Proc& r) { r(); });
}

// When the call is skipped, flag keeps the value the caller gave it, so the caller should set it
// beforehand.
void Program::RunCheck(const std::string& name, int mode, bool& flag, const std::string& caller,
                       int line) {
  Dispatch(
      *this, name, caller, line, [this](const std::string& n) { return reg.FindCheck(n); },
      [&](const Registry::CheckProc& r) { r(mode, flag); });
}

void Program::RunMenu(const std::string& name, int& choice, const std::string& caller, int line) {
  Dispatch(
      *this, name, caller, line, [this](const std::string& n) { return reg.FindMenu(n); },
      [&](const Registry::MenuProc& r) { r(choice); });
}

void Program::RunLine(const std::string& name, int offset, const std::string& caller, int line) {
  Dispatch(
      *this, name, caller, line, [this](const std::string& n) { return reg.FindLine(n); },
      [&](const Registry::LineProc& r) { r(offset); });
}

void Program::RunSeek(const std::string& name, int index_key, const std::string& func,
                      const std::string& caller, int line) {
  Dispatch(
      *this, name, caller, line, [this](const std::string& n) { return reg.FindSeek(n); },
      [&](const Registry::SeekProc& r) { r(index_key, func); });
}

// Each wrapper copies the function pointer but holds p by reference, which suits a registry that
// is itself a member of p.
void DefRoutines(Program& p, std::span<const Routine> routines) {
  Registry& r = p.reg;
  for (const Routine& routine : routines) {
    std::visit(
        [&](auto fn) {
          using Fn = decltype(fn);
          if constexpr (std::is_same_v<Fn, Routine::ProcFn>) {
            r.DefProc(routine.name, [&p, fn] { fn(p); });
          } else if constexpr (std::is_same_v<Fn, Routine::CheckFn>) {
            r.DefCheck(routine.name, [&p, fn](int mode, bool& flag) { fn(p, mode, flag); });
          } else if constexpr (std::is_same_v<Fn, Routine::MenuFn>) {
            r.DefMenu(routine.name, [&p, fn](int& choice) { fn(p, choice); });
          } else if constexpr (std::is_same_v<Fn, Routine::LineFn>) {
            r.DefLine(routine.name, [&p, fn](int offset) { fn(p, offset); });
          } else {
            // A kind added to the variant without a branch of its own stops the build here and is
            // not taken for a seek routine.
            static_assert(std::is_same_v<Fn, Routine::SeekFn>);
            r.DefSeek(routine.name,
                      [&p, fn](int index_key, const std::string& func) { fn(p, index_key, func); });
          }
        },
        routine.fn);
  }
}

}  // namespace vm::program

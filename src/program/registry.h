// Registry: names to variables and routines, for everything found by a name
// composed at run time.
//
// Variables are fields of the settings record bound by pointer, or variables
// the registry owns (declared at run time by a module). A designator names a
// variable ("NEXT_PROG", "M->REF"), an array element ("SUPADD[1]", 1-based)
// or an element indexed by another variable ("LCODE[ORDLINE]"); it resolves
// to a VarRef, an accessor with a get and a set. Routines are kept by kind
// (plain, check procedure, menu level, line procedure, seek procedure). All
// names compare without regard to case.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/value.h"

namespace vm::program {

class VarRef {
 public:
  VarRef(std::function<engine::Value()> get, std::function<void(const engine::Value&)> set)
      : get_(std::move(get)), set_(std::move(set)) {}
  engine::Value Get() const { return get_(); }
  // Stores v, converted to the variable's own type where the types differ.
  void Set(const engine::Value& v) const { set_(v); }

 private:
  std::function<engine::Value()> get_;
  std::function<void(const engine::Value&)> set_;
};

class Registry {
 public:
  using Proc = std::function<void()>;
  using CheckProc = std::function<void(int mode, bool& flag)>;
  using MenuProc = std::function<void(int& choice)>;
  using LineProc = std::function<void(int offset)>;
  using SeekProc = std::function<void(int index_key, const std::string& func)>;

  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Variables bound to storage owned elsewhere (the settings record).
  void Bind(std::string_view name, std::string* p);
  void Bind(std::string_view name, int* p);
  void Bind(std::string_view name, double* p);
  void Bind(std::string_view name, bool* p);
  void Bind(std::string_view name, engine::Date* p);
  void BindArray(std::string_view name, std::vector<std::string>* p);
  void BindArray(std::string_view name, std::vector<int>* p);
  void BindArray(std::string_view name, std::vector<double>* p);
  void BindArray(std::string_view name, std::vector<engine::Date>* p);
  // Variables owned by the registry; declaring an existing name keeps its value
  // unless `reset` is true.
  void Declare(std::string_view name, const engine::Value& initial, bool reset = true);
  void DeclareArray(std::string_view name, int size, const engine::Value& initial);
  // Owned storage of a declared variable or array, for typed use from C++.
  engine::Value* Owned(std::string_view name);
  std::vector<engine::Value>* OwnedArray(std::string_view name);

  bool HasVar(std::string_view name) const;
  // Resolves a designator; nullopt when it names nothing (or the index is out of range).
  std::optional<VarRef> Var(std::string_view designator) const;

  // Routines.
  void DefProc(std::string_view name, Proc p);
  void DefCheck(std::string_view name, CheckProc p);
  void DefMenu(std::string_view name, MenuProc p);
  void DefLine(std::string_view name, LineProc p);
  void DefSeek(std::string_view name, SeekProc p);
  const Proc* FindProc(std::string_view name) const;
  const CheckProc* FindCheck(std::string_view name) const;
  const MenuProc* FindMenu(std::string_view name) const;
  const LineProc* FindLine(std::string_view name) const;
  const SeekProc* FindSeek(std::string_view name) const;

  static std::string Key(std::string_view name);  // the upper-case form names are kept under

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vm::program

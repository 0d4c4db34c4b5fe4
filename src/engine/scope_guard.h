// ScopeGuard: runs a cleanup when the scope that holds it ends, also when an
// exception (a break to the recovery point) unwinds it.
//
//   const ScopeGuard restore([&] { s.AUTO_REF = saved; });
#pragma once

#include <utility>

namespace vm::engine {

template <typename F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F cleanup) : cleanup_(std::move(cleanup)) {}
  ~ScopeGuard() { cleanup_(); }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  F cleanup_;
};

}  // namespace vm::engine

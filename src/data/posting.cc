// Posting: for now the changes go straight to the files; the rollback journal
// that makes them all-or-nothing replaces this.
#include "data/posting.h"

namespace vm::data {

Posting::Posting(Program& p, std::string routine, int line)
    : p_(p), routine_(std::move(routine)), line_(line) {}

Posting::~Posting() = default;

bool Posting::Commit() {
  done_ = true;
  return true;
}

}  // namespace vm::data

// Status and Result: how every fallible engine call reports its outcome.
//
// A Status is ok or carries a code, a message and, for operating-system
// failures, the errno value. Result<T> carries either a value or a non-ok
// Status. Bad bytes on disk are reported as kCorruption (a record or memo
// file) or kCorruptIndex (an index file), never as a crash. Callers choose
// what to do by the code, never by the message, which is for people.
// Both types are [[nodiscard]]: a caller that lets a failure go says so with
// (void) and a comment on why.
#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vm::engine {

class [[nodiscard]] Status {
 public:
  enum class Code {
    kOk,
    kNotFound,         // a file (or an entry) that does not exist: a missing file
    kCorruption,       // bytes of a record or memo file that break a format rule
    kIOError,          // the operating system refused a read, write, sync...
    kInvalidArgument,  // a caller error: bad expression, bad field name...
    kConflict,         // the file is held (locked) by another program: sharing conflict
    kOverflow,         // a numeric value does not fit its field
    kUnsupported,      // a valid file of a kind the engine does not handle
    kCorruptIndex,     // bytes of an index file that break its format rule
    kTypeMismatch,     // a value of the wrong type for its field
    kNoTable,          // an operation on a work area that holds no table
    kChanged,          // another program changed the table since this one last wrote it
    kCountMismatch,    // a table's header count disagrees with the records its file holds:
                       // it is read, and not written until the count is settled
    kRefusedJournal,   // a journal left in the folder that is not played back (journal.h)
  };

  Status() = default;
  Status(const Status& o) : state_(o.state_ ? std::make_unique<State>(*o.state_) : nullptr) {}
  Status& operator=(const Status& o) {
    if (this != &o) state_ = o.state_ ? std::make_unique<State>(*o.state_) : nullptr;
    return *this;
  }
  Status(Status&&) noexcept = default;
  Status& operator=(Status&&) noexcept = default;
  ~Status() = default;
  static Status OK() { return Status(); }
  static Status NotFound(std::string msg, int err = 0) {
    return {Code::kNotFound, std::move(msg), err};
  }
  static Status Corruption(std::string msg) { return {Code::kCorruption, std::move(msg), 0}; }
  static Status IOError(std::string msg, int err = 0) {
    return {Code::kIOError, std::move(msg), err};
  }
  static Status InvalidArgument(std::string msg) {
    return {Code::kInvalidArgument, std::move(msg), 0};
  }
  static Status Conflict(std::string msg, int err = 0) {
    return {Code::kConflict, std::move(msg), err};
  }
  static Status Overflow(std::string msg) { return {Code::kOverflow, std::move(msg), 0}; }
  static Status Unsupported(std::string msg) { return {Code::kUnsupported, std::move(msg), 0}; }
  static Status CorruptIndex(std::string msg) { return {Code::kCorruptIndex, std::move(msg), 0}; }
  static Status TypeMismatch(std::string msg) { return {Code::kTypeMismatch, std::move(msg), 0}; }
  static Status NoTable(std::string msg) { return {Code::kNoTable, std::move(msg), 0}; }
  static Status Changed(std::string msg) { return {Code::kChanged, std::move(msg), 0}; }
  static Status CountMismatch(std::string msg) { return {Code::kCountMismatch, std::move(msg), 0}; }
  static Status RefusedJournal(std::string msg) {
    return {Code::kRefusedJournal, std::move(msg), 0};
  }

  bool ok() const { return state_ == nullptr; }
  Code code() const { return state_ ? state_->code : Code::kOk; }
  // Damage on disk, in a table or in an index.
  bool IsCorruption() const { return code() == Code::kCorruption || code() == Code::kCorruptIndex; }
  const std::string& message() const { return state_ ? state_->message : Empty(); }
  // The operating system's error code (errno) behind the failure, 0 if none.
  int sys_errno() const { return state_ ? state_->err : 0; }
  // The file the failing operation tried to reach (directory, name and extension),
  // empty if the failure concerns no single file.
  const std::string& path() const { return state_ ? state_->path : Empty(); }
  Status WithPath(std::string path) const {
    Status s = *this;
    if (s.state_) s.state_->path = std::move(path);
    return s;
  }
  // Marks the failure of a read, write, sync or resize of a file that is open,
  // as opposed to a failure to find, open or create one: the layers above
  // report it as a database error naming the file and the cause.
  Status InReadOrWrite() const {
    Status s = *this;
    if (s.state_) s.state_->read_or_write = true;
    return s;
  }
  bool read_or_write() const { return state_ && state_->read_or_write; }
  // A failed commit whose outcome this process cannot know: its journal is
  // on the disk and the next open keeps or undoes the change whole.
  bool unsettled() const { return state_ && state_->unsettled; }
  Status WithUnsettled() const {
    Status s = *this;
    if (s.state_) s.state_->unsettled = true;
    return s;
  }
  std::string ToString() const;

 private:
  // What a failure carries; an ok status holds none, so that making, moving
  // and dropping one costs a pointer.
  struct State {
    Code code;
    std::string message;
    int err;
    std::string path;
    bool read_or_write = false;
    bool unsettled = false;
  };
  Status(Code c, std::string m, int e)
      : state_(c == Code::kOk ? nullptr
                              : std::make_unique<State>(State{c, std::move(m), e, {}, false})) {}
  static const std::string& Empty() {
    static const std::string empty;
    return empty;
  }
  std::unique_ptr<State> state_;
};

inline std::string Status::ToString() const {
  const char* names[] = {
      "OK",       "not found", "corruption",     "I/O error",      "invalid argument",
      "conflict", "overflow",  "unsupported",    "corruption",     "type mismatch",
      "no table", "changed",   "count mismatch", "refused journal"};
  std::string s = names[static_cast<int>(code())];
  if (!message().empty()) s += ": " + message();
  return s;
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}         // NOLINT: implicit by design
  Result(Status status) : status_(std::move(status)) {  // NOLINT
    assert(!status_.ok());                              // REQUIRES: an error status
  }
  bool ok() const { return status_.ok(); }
  const Status& status() const { return status_; }
  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

 private:
  Status status_;
  std::optional<T> value_;
};

#define VM_RETURN_IF_ERROR(expr)       \
  do {                                 \
    ::vm::engine::Status _st = (expr); \
    if (!_st.ok()) return _st;         \
  } while (0)

}  // namespace vm::engine

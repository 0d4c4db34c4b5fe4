// Path joining and the Env's defaults.
#include "engine/env.h"

#include <atomic>
#include <string>

namespace vm::engine {

// Each attempt takes a fresh number from a counter shared by all threads, so a taken name only
// costs another round, up to 100. The name goes right after the create, while the open File keeps
// the bytes reachable.
Result<std::unique_ptr<File>> Env::OpenTemporary(const std::string& dir, uint32_t perm) {
  static std::atomic<uint64_t> next{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path = JoinPath(dir, ".scratch-" + std::to_string(++next) + ".tmp");
    auto f = Create(path, OpenMode::kCreateNew, perm);
    if (!f.ok() && f.status().code() == Status::Code::kInvalidArgument) continue;  // name taken
    if (!f.ok()) return f.status();
    Status s = Remove(path);
    if (!s.ok()) return s;
    return f;
  }
  return Status::IOError("cannot make a scratch file in " + dir).WithPath(dir);
}

uint32_t TablePermissions(Env& env, const std::string& path) {
  auto p = env.Permissions(path);
  // The mask drops execute bits and the OR adds the owner's read and write: 0755 gives 0644, 0444
  // gives 0644.
  return p.ok() ? ((*p & 0666) | 0600) : kDefaultPermissions;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir == ".") return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace vm::engine

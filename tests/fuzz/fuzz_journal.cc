// Fuzz target: the journal's decoder and its playback over an in-memory
// folder. The input is VELDMARK.JNL of folder d, which holds a table, a memo
// and an index file; beside it are files outside the folder (in the parent,
// in another folder) and a file of d that no journal of ours covers. As a
// stopped commit would, the journal comes after the files' bytes before and
// before a change to A.DBF (the seeds are journals of that commit, of every
// format still read). Whatever the input, settling it writes only the
// folder's own table, memo and index files, makes no file but
// VELDMARK.JNL.BAD, and leaves nothing to settle a second time; a journal it
// refuses is kept whole and nothing at all is written.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/journal.h"

using namespace vm::engine;

namespace {

void Put(Env& env, const std::string& path, const std::string& bytes) {
  auto f = env.Open(path, OpenMode::kReplace);
  if (f.ok()) (void)(*f)->WriteAt(0, bytes.data(), bytes.size());
}

std::string Get(Env& env, const std::string& path) {
  auto f = env.Open(path, OpenMode::kReadOnly);
  if (!f.ok()) return "<missing>";
  auto size = (*f)->Size();
  std::string s(size.ok() ? *size : 0, '\0');
  size_t got = 0;
  (void)(*f)->ReadAt(0, s.size(), s.data(), &got);
  s.resize(got);
  return s;
}

// Every file of the folders a journal could try to reach, by path.
std::map<std::string, std::string> Files(Env& env) {
  std::map<std::string, std::string> out;
  for (const char* dir : {".", "d", "other", "d/sub"}) {
    auto names = env.ListDir(dir);
    if (!names.ok()) continue;
    for (const std::string& n : *names) {
      const std::string path = JoinPath(dir, n);
      out[path] = Get(env, path);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string journal(reinterpret_cast<const char*>(data), size);
  auto env = NewMemEnv();
  // The files before the commit, then its journal, then its first write.
  Put(*env, "d/A.DBF", "0123456789");
  Put(*env, "d/A.DBT", std::string(512, 'm'));
  Put(*env, "d/A1.NTX", std::string(1024, 'x'));
  Put(*env, "d/NOTES.TXT", "notes");
  Put(*env, "victim.txt", "precious");
  Put(*env, "other/A.DBF", "0123456789");
  Put(*env, "d/VELDMARK.JNL", journal);
  {
    auto a = env->Open("d/A.DBF", OpenMode::kReadWrite);
    if (a.ok()) (void)(*a)->WriteAt(0, "zz", 2);
  }
  const std::map<std::string, std::string> before = Files(*env);

  JournalOutcome outcome = JournalOutcome::kNone;
  Status s = SettleJournalOf(*env, "d", &outcome);
  if (outcome == JournalOutcome::kRefused && s.code() != Status::Code::kRefusedJournal) {
    __builtin_trap();
  }
  std::map<std::string, std::string> after = Files(*env);
  if (outcome == JournalOutcome::kRefused) {
    // Refused whole: kept as it was, and nothing else touched.
    if (after["d/VELDMARK.JNL.BAD"] != journal || after.count("d/VELDMARK.JNL")) __builtin_trap();
    after.erase("d/VELDMARK.JNL.BAD");
    std::map<std::string, std::string> expected = before;
    expected.erase("d/VELDMARK.JNL");
    if (after != expected) __builtin_trap();
    return 0;
  }
  // Otherwise only the folder's own files may differ, and no file is new.
  for (const auto& [path, bytes] : after) {
    auto it = before.find(path);
    if (it == before.end()) __builtin_trap();
    const bool own =
        path == "d/A.DBF" || path == "d/A.DBT" || path == "d/A1.NTX" || path == "d/VELDMARK.JNL";
    if (!own && bytes != it->second) __builtin_trap();
  }
  // Settled once: nothing is left to settle.
  JournalOutcome again = JournalOutcome::kNone;
  if (!SettleJournalOf(*env, "d", &again).ok() && s.ok()) __builtin_trap();
  if (s.ok() && again != JournalOutcome::kNone) __builtin_trap();
  return 0;
}

// Fuzz target: the record-file reader. The input is a .DBF file (with a
// fixed, valid memo file beside it); it is opened, every field of every
// record is read, the checker runs, and a table that opens is also appended
// to and packed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/dbf_file.h"

using namespace vm::engine;

namespace {

void Put(Env& env, const std::string& path, const std::string& bytes) {
  auto f = env.Open(path, OpenMode::kReplace);
  if (f.ok()) (void)(*f)->WriteAt(0, bytes.data(), bytes.size());
}

std::string MemoFileBytes() {
  std::string m(512 * 3, '\0');
  m[0] = 3;
  m[16] = 3;
  m.replace(512, 7, "one\r\n\x1A\x1A");
  m.replace(1024, 5, "two\x1A\x1A");
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto env = NewMemEnv();
  Put(*env, "T.DBF", std::string(reinterpret_cast<const char*>(data), size));
  Put(*env, "T.DBT", MemoFileBytes());
  auto t = DbfFile::Open(*env, "", "T");
  if (!t.ok()) return 0;
  DbfFile& table = **t;
  uint32_t n = std::min<uint32_t>(table.record_count(), 2048);
  std::string rec;
  for (uint32_t r = 1; r <= n; ++r) {
    if (!table.ReadRecord(r, &rec).ok()) continue;
    for (size_t i = 0; i < table.fields().size(); ++i)
      (void)table.GetField(rec, static_cast<int>(i));
  }
  (void)table.Check();
  for (uint32_t k = 1; k <= std::min<uint32_t>(table.records_beyond_count(), 16); ++k) {
    (void)table.ReadRecordPastCount(k, &rec);
  }
  // Settling the count leaves a table whose count matches its file.
  if (table.SettleRecordCount(size > 0 && (data[0] & 1)).ok() && !table.CountSettled().ok()) {
    __builtin_trap();
  }
  if (table.record_count() <= 2048) {
    (void)table.AppendRecord(table.BlankRecord());
    (void)table.Pack();
  }
  t->reset();
  auto again = DbfFile::Open(*env, "", "T");
  (void)again;
  return 0;
}

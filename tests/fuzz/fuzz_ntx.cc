// Fuzz target for index files: fuzzer bytes become an index file that is
// opened and used in every way (walks both ways, seeks, the checker, updates,
// commit). Every call must answer ok or kCorruptIndex, every walk must end and
// must go strictly forward or backward; anything else aborts.
//
// An input that starts with the index magic is the whole file, tried as it is
// and again with its checksums recomputed. Any other input edits one of a few
// valid files built at start-up: byte 0 picks the file, bit 0 of byte 1 asks
// for the checksums to be recomputed afterwards (so that damage reaches the
// structure checks behind them), and the rest is a list of patches, each a
// 3-byte offset (little-endian, taken modulo the file size), a length byte and
// that many bytes to write there.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/env.h"
#include "engine/index_file.h"

namespace {

using vm::engine::Env;
using vm::engine::IndexEntry;
using vm::engine::IndexFile;
using vm::engine::OpenMode;
using vm::engine::Status;
using vm::engine::TableStamp;

constexpr char kMagic[8] = {0x56, 0x4D, 0x49, 0x58, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr char kPath[] = "F.NTX";

[[noreturn]] void Fail(const char* what, const Status& s) {
  std::fprintf(stderr, "fuzz_ntx: %s: %s\n", what, s.ToString().c_str());
  std::abort();
}

// Only ok and kCorruptIndex are acceptable answers to a damaged file.
void Expect(const char* what, const Status& s) {
  if (!s.ok() && s.code() != Status::Code::kCorruptIndex) Fail(what, s);
  if (!s.ok() && s.message().rfind("index file corrupted: ", 0) != 0) Fail(what, s);
}

int Compare(const IndexEntry& a, const IndexEntry& b) {
  const int c = a.key.compare(b.key);
  if (c != 0) return c;
  return a.recno < b.recno ? -1 : (a.recno > b.recno ? 1 : 0);
}

void Put(Env& env, const std::string& bytes) {
  auto f = env.Open(kPath, OpenMode::kReplace);
  if (!f.ok()) Fail("create", f.status());
  Status s = (*f)->WriteAt(0, bytes.data(), bytes.size());
  if (!s.ok()) Fail("write", s);
}

std::string Get(Env& env) {
  auto f = env.Open(kPath, OpenMode::kReadOnly);
  if (!f.ok()) Fail("open", f.status());
  std::string bytes(*(*f)->Size(), '\0');
  size_t got = 0;
  Status s = (*f)->ReadAt(0, bytes.size(), bytes.data(), &got);
  if (!s.ok()) Fail("read", s);
  return bytes;
}

// Walks the whole index one way; returns the entries met (a few are kept for probes).
void Walk(IndexFile& ix, bool forward, uint64_t bound, std::vector<IndexEntry>* samples) {
  auto r = forward ? ix.First() : ix.Last();
  uint64_t steps = 0;
  while (r.ok() && r->has_value()) {
    IndexEntry at = **r;
    if (at.key.size() != static_cast<size_t>(ix.key_length())) Fail("key length", Status::OK());
    if (++steps > bound) Fail("walk does not end", Status::OK());
    if (samples->size() < 8 || steps % 97 == 0) samples->push_back(at);
    r = forward ? ix.Next(at) : ix.Prev(at);
    if (r.ok() && r->has_value()) {
      const int c = Compare(**r, at);
      if (forward ? c <= 0 : c >= 0) Fail("walk does not move on", Status::OK());
    }
  }
  Expect(forward ? "walk forward" : "walk backward", r.status());
}

void Exercise(const std::string& image) {
  std::unique_ptr<Env> env = vm::engine::NewMemEnv();
  Put(*env, image);
  // Seeks alone, through the default cache (every page copied in) and then
  // through the smallest (once it is full, leaves are checked and searched
  // where the file holds them): both give the same answers.
  std::vector<std::string> answers[2];
  for (int pass = 0; pass < 2; ++pass) {
    auto opened = IndexFile::Open(*env, kPath);
    if (!opened.ok()) break;
    if (pass == 1) Expect("cache", (*opened)->SetCachePages(IndexFile::kMinCachePages));
    for (char c = 'A'; c <= 'Z'; ++c) {
      auto r = (*opened)->SeekGE(std::string(1, c));
      Expect("seek", r.status());
      answers[pass].push_back(!r.ok()          ? r.status().message()
                              : r->has_value() ? (*r)->key + std::to_string((*r)->recno)
                                               : "none");
    }
  }
  if (answers[0] != answers[1]) Fail("seeks in place differ from seeks in the cache", Status::OK());
  for (int round = 0; round < 2; ++round) {
    auto opened = IndexFile::Open(*env, kPath);
    Expect("open", opened.status());
    if (!opened.ok()) return;
    IndexFile& ix = **opened;
    // No more entries than the file's pages could hold.
    const uint64_t bound = (Get(*env).size() / IndexFile::kPageSize + 1) * 1024;
    std::vector<IndexEntry> samples;
    Walk(ix, true, bound, &samples);
    Walk(ix, false, bound, &samples);
    const std::string probes[] = {"", std::string(1, '\0'), "A", "M", std::string(300, '\xFF')};
    for (const std::string& p : probes) Expect("seek", ix.SeekGE(p).status());
    for (const IndexEntry& e : samples) {
      Expect("seek", ix.SeekGE(e.key).status());
      Expect("next", ix.Next(e).status());
      Expect("prev", ix.Prev(e).status());
    }
    Expect("check", ix.Check());
    // Updates: erase what was found, insert near it, commit; the second round
    // reopens the result.
    const std::string key(ix.key_length(), 'K');
    for (uint32_t i = 0; i < 40; ++i) Expect("insert", ix.Insert({key, 100000 + i}));
    for (const IndexEntry& e : samples) {
      Expect("erase", ix.Erase(e));
      Expect("insert", ix.Insert({e.key, e.recno + 1}));
    }
    for (uint32_t i = 0; i < 40; i += 2) Expect("erase", ix.Erase({key, 100000 + i}));
    Expect("check", ix.Check());
    Expect("commit", ix.Commit(TableStamp{1, 2, 3}));
  }
}

// Valid files to start from: a deep tree of long keys, a wide one of short
// non-unique keys with a free list, and an empty one.
const std::vector<std::string>& BaseImages() {
  static const std::vector<std::string> images = [] {
    std::vector<std::string> out;
    std::unique_ptr<Env> env = vm::engine::NewMemEnv();
    auto build = [&](int k, bool unique, uint32_t n, uint32_t erase_every) {
      std::vector<IndexEntry> entries;
      for (uint32_t i = 0; i < n; ++i) {
        std::string key(k, ' ');
        key[0] = static_cast<char>('A' + i % 26);
        key[k - 1] = static_cast<char>(i / 26);
        entries.push_back({key, n - i});
      }
      Status s = IndexFile::Build(*env, kPath, "KEY", k, unique, entries, TableStamp{n, 0, 0});
      if (!s.ok()) Fail("build", s);
      if (erase_every > 0) {
        auto ix = IndexFile::Open(*env, kPath);
        if (!ix.ok()) Fail("open", ix.status());
        for (uint32_t i = 0; i < n; i += erase_every) {
          Status e = (*ix)->Erase(entries[i]);
          if (!e.ok()) Fail("erase", e);
        }
        Status c = (*ix)->Commit(TableStamp{n, 0, 0});
        if (!c.ok()) Fail("commit", c);
      }
      out.push_back(Get(*env));
    };
    build(255, true, 400, 0);
    build(6, false, 1200, 2);
    build(1, false, 0, 0);
    return out;
  }();
  return images;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= sizeof kMagic && std::memcmp(data, kMagic, sizeof kMagic) == 0) {
    std::string image(reinterpret_cast<const char*>(data), size);
    Exercise(image);
    vm::engine::ResealIndexImage(image);
    Exercise(image);
    return 0;
  }
  if (size < 2) return 0;
  const std::vector<std::string>& bases = BaseImages();
  std::string image = bases[data[0] % bases.size()];
  const bool reseal = (data[1] & 1) != 0;
  size_t at = 2;
  while (at + 4 <= size) {
    const size_t offset = (data[at] | data[at + 1] << 8 | data[at + 2] << 16) % image.size();
    size_t length = data[at + 3];
    at += 4;
    length = std::min({length, size - at, image.size() - offset});
    std::memcpy(image.data() + offset, data + at, length);
    at += length;
  }
  if (reseal) vm::engine::ResealIndexImage(image);
  Exercise(image);
  return 0;
}

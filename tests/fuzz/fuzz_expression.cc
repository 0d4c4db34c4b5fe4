// Fuzz target: the key-expression parser and the key plan. The input is the
// text of an expression (as an index file's header holds it), a line break,
// then the bytes of records. The text is parsed and bound to a table of every
// field type; when it binds, each record's key by the plan must equal the key
// by the general evaluation, byte for byte, and have the key's length.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/expression.h"

using namespace vm::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string_view text = in.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  auto parsed = Expression::Parse(text);
  if (!parsed.ok()) return 0;
  static const std::vector<FieldDef> kFields = {
      {"CODE", FieldType::kCharacter, 5, 0}, {"REF", FieldType::kCharacter, 6, 0},
      {"PRICEP", FieldType::kNumeric, 8, 2}, {"PRICES", FieldType::kNumeric, 8, 2},
      {"QTY", FieldType::kNumeric, 6, 0},    {"BIG", FieldType::kNumeric, 19, 4},
      {"DAY", FieldType::kDate, 8, 0},       {"OK", FieldType::kLogical, 1, 0},
      {"INFO", FieldType::kMemo, 10, 0}};
  constexpr size_t kRecord = 1 + 5 + 6 + 8 + 8 + 6 + 19 + 8 + 1 + 10;
  if (!parsed->Bind(kFields).ok()) return 0;
  const Expression& e = *parsed;
  if (e.key_length() < 1 || e.key_length() > Expression::kMaxKeyLength) __builtin_trap();
  // Records from the remaining bytes (the last one padded with blanks).
  for (int i = 0; i < 64 && (i == 0 || !rest.empty()); ++i) {
    std::string rec(kRecord, ' ');
    const size_t take = std::min(rest.size(), kRecord);
    rec.replace(0, take, rest.substr(0, take));
    rest.remove_prefix(take);
    std::string tree, plan;
    e.EvaluateTree(rec, &tree);
    e.Evaluate(rec, &plan);
    if (tree.size() != static_cast<size_t>(e.key_length()) || plan != tree) __builtin_trap();
    std::string into(e.key_length(), '\0');
    e.EvaluateInto(rec, into.data());
    if (into != tree) __builtin_trap();
  }
  return 0;
}

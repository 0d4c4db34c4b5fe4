/*
 * Stateless checks of single values, each trimming trailing blanks first, so padded and unpadded
 * text are judged alike.
 */
#include "data/rules.h"

#include "data/tables.h"
#include "engine/value.h"

namespace vm::data {

bool IsBlankEntry(std::string_view text) { return engine::TrimRight(text).empty(); }

bool IsFullStockCode(std::string_view code) {
  return engine::TrimRight(code).size() == static_cast<size_t>(kCodeWidth);
}

std::string_view FindSupplierType(std::string_view text) {
  const std::string wanted = engine::AsciiUpper(engine::TrimRight(text));
  for (std::string_view type : kSupplierTypes) {
    // The list's own spelling goes back, not the caller's case or padding.
    if (engine::AsciiUpper(type) == wanted) return type;
  }
  return {};
}

}  // namespace vm::data

// The rules on single values that the maintenance forms keep, shared with
// the companion tool's import so that both refuse the same values.
#pragma once

#include <string_view>

namespace vm::data {

// Empty or all blanks: what a required field (a reference, a name, the first
// address line, a description) may not be.
bool IsBlankEntry(std::string_view text);

// A stock code as the stock form takes it: exactly five characters, trailing
// blanks not counted.
bool IsFullStockCode(std::string_view code);

// The supplier type of the form's list (tables.h) that `text` names, in any
// case and with trailing blanks; empty when it names none.
std::string_view FindSupplierType(std::string_view text);

}  // namespace vm::data

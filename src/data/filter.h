// Table filters that a routine can put back as it found them.
//
// The table engine keeps a work area's filter as a text and a test but gives
// back only the text. SetTableFilter sets both on a table and keeps the test
// with the data routines, so that T_filter_save and T_filter_restore
// (registered for each table by RegisterData and called by the browse list
// around its work) can remember the filter a table has and re-apply it.
//
// Guarantees: both routines select the table's work area. After
// T_filter_restore the table has the filter T_filter_save found: none when it
// had none, the same text and test when that filter was set through
// SetTableFilter. A filter set on the engine directly, whose test is not
// known here, is left in force as it then stands. A table that is not open is
// passed over.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "program/program.h"

namespace vm::engine {
class WorkArea;
}  // namespace vm::engine

namespace vm::data {

// True for a record the filter lets through; called with the area standing on it.
using TableFilterTest = std::function<bool(engine::WorkArea&)>;

// Sets the filter of table `table` (one of the four, any case) and selects its
// work area; an empty text or no test clears the filter. Nothing happens when
// the table is not open.
void SetTableFilter(program::Program& p, std::string_view table, std::string text,
                    TableFilterTest test);

// Registers T_filter_save and T_filter_restore for the four tables.
void RegisterTableFilters(program::Program& p);

}  // namespace vm::data

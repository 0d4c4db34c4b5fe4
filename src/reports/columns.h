// The columns of a report line: figures right-aligned in their width, and
// notes cut into the rows their window shows.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vm::reports {

// A number right-aligned in `width` with `decimals` (at most 2), as printf's
// "%*.*f" gives it (but never "-0": a figure that rounds to zero is
// unsigned); asterisks when it does not fit. Written to `out`, which has room
// for `width` characters. Figures of ordinary size are formatted through
// integers, from the right: a report formats five per stock line.
void FormatNum(double v, int width, int decimals, char* out);
std::string Num(double v, int width, int decimals);

// The first display rows of notes (at most `max_rows`, into `rows`) wrapped
// at `width` columns, as the notes window shows them: each line of the text
// (lines end at CR LF, a soft return, or a lone LF or CR) is cut after the
// last blank that fits, or hard at the width when a word is longer. Empty
// notes give one empty row. The rows are pieces of `text`; returns how many.
size_t NoteRows(std::string_view text, int width, std::string_view* rows, size_t max_rows);

}  // namespace vm::reports

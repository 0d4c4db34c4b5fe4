// The browse list: SYBROWSE shows the records of one table as a scrolling
// list in a window, one or more rows per record, moves a highlight through it
// with the cursor keys, pages through the table in index order and returns
// the record chosen with Enter.
//
// Everything that depends on the table or the screen is a procedure of the
// calling module, found by name (L is PROGRAM_ID, n the browse number):
// L+"prt_"+n draws the window, L+"lsay_"+n writes the current record's
// memory variables at a row offset, L+"bls_"+n prepares the start key (and
// may set STOP_LIST), L+"blp_"+n may leave a record out (IGNORE_REC) or stop
// the listing (STOP_LIST). The table is reached through its seek procedure
// table+"_s" (modes RG, RR, RN, RP, result in SEEK_STAT) and its
// record-number variable "r_"+table.
//
// Guarantees: the list reads only the records it shows, one step at a time;
// the page is redrawn by scrolling and writing the one entry that comes in.
// Afterwards the screen is as it was, the table stands on the chosen record
// (Enter) or on the record it stood on before (Esc, empty list), the memory
// variables hold the chosen record (Enter) or what they held before the list
// (Esc, empty list), and the table's filter is as it was. When the
// list was opened by a function key during a field input, Enter makes that
// field take its variable's new value and ends the input; Esc lets the input
// go on.
#pragma once

#include <string>

#include "program/program.h"

namespace vm::forms {

void SYBROWSE(program::Program& p, int browse_no, const std::string& table, int index_no, bool lock,
              bool start_wanted, bool filter_wanted, int clear_col, int top, int left, int bottom,
              int right, int lines_per_record);

}  // namespace vm::forms

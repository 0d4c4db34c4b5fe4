// The line-entry grid: SYPOST, a scrolling window over entries held in
// parallel arrays, in which the operator moves from entry to entry and edits
// the current one through the caller's read routine, and (where the caller
// allows it) inserts and deletes entries; POST_KEY, the hot-key handler
// through which the grid's keys interrupt a field being edited.
//
// The caller's routines are found by name (L is PROGRAM_ID, n the grid
// number, d its last digit): L+"lsay_"+n paints a filled entry, L+"blnk_"+d
// blanks an entry and its row, L+"lred_"+d edits the current entry, L+"prt_"+d
// draws the window (only when the grid owns it), L+"bls_"+d may cancel the
// grid before it starts, L+"blp_"+d may stop a painting pass or leave an
// entry out. Line routines get the row offset of their entry.
//
// Grid keys (from the settings record): Down, Up, PgDn, PgUp, PHOME_KEY
// (first visible entry), PEND_KEY (last reachable visible entry), PINS_KEY
// and PDEL_KEY (insert, delete; only with insert_delete), PESC_KEY (quit) and
// PCR_KEY (accept). While the read routine runs they are bound to POST_KEY,
// which ends the field being edited as Esc ends it (what was typed is
// dropped) and leaves the key for the grid to act on.
//
// Guarantees:
//  1. The grid reads and writes no table; it changes only the screen, the
//     hot-key bindings and the arrays it is given, and shifts all of them
//     together on an insertion, a deletion or the removal of an empty entry.
//  2. An entry is filled when its element of the first array differs from
//     the blank value of that array's type. With insert_delete the filled entries
//     are followed by exactly one empty entry (unless all are filled); without
//     it only filled entries are reachable.
//  3. It ends only by the quit key (EXIT_REQ and ESC_USED set), the accept
//     key (CR_USED set, EXIT_REQ clear) or the before-start routine's
//     cancellation (no flag set). SY_POST is true exactly while it runs, and
//     the grid keys have the bindings they had before the grid afterwards.
//  4. After the opening paint only the entries that come into view are
//     painted; the rest of the window moves by the console's scroll.
#pragma once

#include <vector>

#include "engine/value.h"
#include "program/program.h"

namespace vm::orders {

struct PostWindow {
  int browse_number = 1;           // 1-9: names the line routines
  bool call_before_start = false;  // call the before-start routine
  bool call_before_line = false;   // call the before-line routine
  int clear_left = 0;              // left column of the area cleared for the window
  int top = 0;                     // row of the first entry
  int left = 0;                    // entry area, columns left..right
  int bottom = 0;                  // last row of the entry area
  int right = 0;
  int rows_per_entry = 1;
  bool own_window = false;     // the grid saves the screen, clears and draws its window
  bool insert_delete = false;  // insertion and deletion allowed
};

// index: the caller's variable holding the current entry (1-based), through
// which its line routines address the arrays. arrays: the key array first,
// at least one. REQUIRES: every array has at least as many elements as the
// key array.
void SYPOST(program::Program& p, const PostWindow& w, engine::Value& index,
            const std::vector<std::vector<engine::Value>*>& arrays);

void POST_KEY(program::Program& p);

// Registers POST_KEY by name.
void RegisterPost(program::Program& p);

}  // namespace vm::orders

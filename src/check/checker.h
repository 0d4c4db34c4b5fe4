// The data checker: reads the four tables of a directory, their memo file and
// their index files, and lists every breach of the rules the program keeps.
//
// Guarantees: the checker only reads (tables are opened read-only and without
// a lock, index files are never written), except that opening a table first
// plays back a journal a stopped change left (engine/journal.h); bad bytes
// anywhere become breaches, never a crash; a table that cannot be read is one
// breach, and the checks that need it are skipped. Memory stays bounded at any
// table size: keys and rows are sorted in runs of a fixed budget, spilled to
// scratch files in the scratch folder the caller names, files that have no
// name (nothing can be planted in their place, and nothing is left when the
// check ends);
// when the scratch of the rules across tables cannot be written or read, that
// is a breach (those rules were not checked). The same data always gives the
// same list, in the same order: per table (SUPP, ORHEAD, STOCK, ORTRAN) its
// header, memo and value rules, then its index files, then the rules across
// tables.
//
// The rules are numbered here and at the code that checks them:
//   H1  the table opens and has the fields of its definition (tables.h)
//   H2  the header's record count matches the file size (no records missing)
//   H3  no whole records beyond the header count (left by another program's
//       append or by damage; the program writes nothing to such a table, or
//       to one that breaks H2 or H7, until veldmark-db repair settles it)
//   H4  every memo link points inside the memo file, to a readable memo
//   H5  every field's bytes decode
//   H6  the version byte is 0x83 exactly when the table has a memo field
//   H7  after the last record comes one 0x1A and nothing else (no partial record)
//   H8  the memo file's next-free block is at least 1 and inside the file
//   H9  no pack left unfinished (NAME.DBF.PAK, NAME.DBT.PAK, NAME.DBT.TMP)
//   J1  no journal was refused (engine/journal.h): a VELDMARK.JNL that breaks
//       a trust rule is never played back but kept as VELDMARK.JNL.BAD (the
//       check's own open may be the one that refuses it); the tables may
//       then hold the change it was for half-made, which the other rules
//       show. Once the tables are put right, the .BAD file may be removed.
// H2, H3 and H6 to H8 are the record file's own header rules (DbfFile::CheckHeader).
//   X1  every index file of the table is present and opens
//   X2  it carries its definition's key expression, key length and uniqueness,
//       and its tree is sound (IndexFile::Check)
//   X3  it is current: stamped for the table as it is on disk, not left dirty
//   X4  it holds exactly the entries a rebuild would give
// A missing index file (X1), a stale or dirty one (X3) and whatever X2 and X4
// find in a stale one are notes, not breaches: the program rebuilds such files
// when it next opens the table. A dirty one is not checked further.
//   I1  SUPP.REF, STOCK.CODE, ORHEAD.ORDNO and (ORTRAN.TORDNO, TORDCODE) are
//       unique over all records, marked ones included (they keep their entries)
//   I2  field rules: REF, SNAME, SUPADD1 and DESC never empty; CODE exactly 5
//       characters; TYPE one of "Hardware", "Software", "Miscellaneous";
//       REF, CODE, ORDSUP and TORDCODE hold no lower-case letters
//   I3  prices and quantities are not negative
//   I4  relations of live records: STOCK.REF and ORHEAD.ORDSUP name a supplier,
//       ORTRAN.TORDNO an order header, ORTRAN.TORDCODE a stock line
//   I5  a marked supplier has no live order header; a marked stock line has no
//       live order line
//   I6  the stock line of every live order line has the order's ORDSUP as REF.
//       Order entry keeps this when a line is entered, but stock maintenance may
//       later give a stock line another supplier, so a departure is reported
//       as a note, not as a breach.
//   I7  UNITSORD = sum of TORDQTY, UNITSDEL = sum of TORDQTYDEL over the
//       order's lines (all lines with its number, marked ones included)
//   I8  ORDSTATUS is true exactly when the order is completely delivered:
//       never before UNITSDEL reaches UNITSORD, and always once it has (an
//       order of 0 units is never delivered, so it may stay open)
//   I9  QTYOO = sum of (TORDQTY - TORDQTYDEL) over the stock line's order lines
//   I10 TORDQTYDEL <= TORDQTY
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "check/report.h"
#include "engine/codepage.h"
#include "engine/env.h"

namespace vm::check {

// The memory the check sorts in; beyond it, sorted runs go to scratch files.
struct CheckLimits {
  // The index keys of one table, in all.
  size_t key_sort_bytes = 16 << 20;
  // The rows one table gives the rules across tables, in all.
  size_t row_sort_bytes = 8 << 20;
  // The rows of the tables read so far kept in memory for the rules across
  // tables; when a table's last record takes them past this, they move to
  // the scratch files until the rules need them.
  size_t held_rows_bytes = 4 << 20;
  // The read buffers of one sorted stream's merge (of keys or rows), shared
  // by its runs however many a large table gives it.
  size_t merge_read_bytes = 2 << 20;
};

// Told how far the check is: what it does ("reading STOCK"), `done` of
// `total` records (total 0 when not known); called for every chunk read.
using CheckProgress = std::function<void(const std::string& what, uint64_t done, uint64_t total)>;

// Checks the tables of `dir` (see the rules above); sorted runs that leave
// memory go to unnamed files in `scratch_dir`.
CheckReport CheckData(engine::Env& env, const std::string& dir, const std::string& scratch_dir,
                      const CheckLimits& limits = {}, const CheckProgress& progress = {});

// The lines of CheckData's breaches, notes left out: empty when every rule holds. Tests call it
// after each write path: EXPECT_THAT(CheckDirectory(env, dir), IsEmpty()). Its scratch folder
// is `dir` itself (at the default limits only tables far larger than a test's need one).
std::vector<std::string> CheckDirectory(engine::Env& env, const std::string& dir);

// Code page 437 text as UTF-8 for showing on a terminal (engine/codepage.h):
// control bytes become the characters the PC shows for them (0x1B as an
// arrow), so stored bytes can never act as terminal commands.
using engine::Cp437ToUtf8;

}  // namespace vm::check

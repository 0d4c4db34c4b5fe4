// Import: suppliers and stock lines from CSV files (as spreadsheets and
// `dump --csv` write them) into the tables of a data folder, all or nothing.
//
// Input: a header row naming the columns (field names in any case and order;
// the dump's RECNO column is passed over and its DELETED column, "*" or
// empty, gives the deletion mark); then one row per record (csv_reader.h).
// Text is UTF-8 and must fit its field in the table's code page; numbers are
// decimal, with '.' or, in a file separated by ';', ',' as the decimal mark.
// STOCK's INFO column is the notes, line breaks kept (stored as CR LF).
//
// Rules: every rule the maintenance forms and the data checker keep for the
// values of a record (data/rules.h, check/checker.h): widths and decimals,
// numbers not negative, REF, SNAME, SUPADD1 and DESC not blank, CODE five
// characters, TYPE from the supplier types, REF and CODE in upper case (as
// the forms turn them), a key not twice in a file nor already on file
// (unless updating); a live stock line's supplier on file or in the same
// import and not marked for deletion; QTYOO equal to the open quantities of
// the stock code's order lines; a supplier named by a live order or stock
// line, or a stock line named by a live order line, not marked for deletion.
// A column missing from the file gives a new record the value a new record
// gets on its form (blank text, 0); an empty cell gives the field's blank.
//
// All or nothing: every row is judged before anything is written, and a
// file with any error changes nothing. Then one direct change of the journal
// (JournalEnv::BeginDirect): its journal, written and synced first, holds
// the tables' sizes and the bytes the change may overwrite (the headers, the
// end marks, the records the rows change, the memo file's header); the new
// records are appended after the counted ones in bulk (DbfFile::BulkAppend),
// their notes after the memo file's end, the changed records rewritten in
// place, the counts written; the files are synced and the journal made idle.
// A stop before that leaves the journal, and the next open of the folder
// puts the tables back as they were. Then the index files of the changed
// tables are rebuilt (a stop before leaves them stale, and the program
// rebuilds them). Memory stays bounded: 8 to 24 bytes per record of the
// tables for the keys, and the bytes before of the records an update
// changes, which the journal holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/env.h"
#include "engine/status.h"
#include "tools/veldmark-db/dataset.h"

namespace vm::tool {

struct ImportJob {
  std::string table;  // SUPP or STOCK, any case
  std::string csv;    // path of the CSV file
};

struct ImportOptions {
  bool dry_run = false;  // check and count, write nothing
  bool update = false;   // a key already on file rewrites that record's named fields
  char separator = 0;    // ',', ';' or '\t'; 0 = chosen from each file's first line
  size_t max_errors = 50;
  size_t preview = 5;  // dry run: additions and changes shown per table
};

struct ImportTableResult {
  std::string table, csv;
  char separator = ',';
  uint64_t rows = 0;  // records read (the header not counted)
  uint64_t added = 0, changed = 0, unchanged = 0;
  std::vector<std::string> preview;  // dry run: the first additions and changes
};

struct ImportResult {
  std::vector<ImportTableResult> tables;
  // The first max_errors errors, each "FILE row N, COLUMN: "value": expected ...",
  // in the order of the files and rows; then how many more there were.
  std::vector<std::string> errors;
  uint64_t more_errors = 0;
  bool written = false;
  std::vector<std::string> warnings;  // after a write: an index file left to rebuild
  bool ok() const { return errors.empty() && more_errors == 0; }
};

// Imports the jobs (at most one per table; SUPP before STOCK) into the
// tables of `dir`. A non-OK status for what stops the import before its rows
// are judged (a table that is missing, in use or not of this system's
// layout, a CSV file that cannot be read); row errors go to *result. Nothing
// is changed unless the status is OK and result->ok().
engine::Status Import(engine::Env& env, const std::string& dir, const std::vector<ImportJob>& jobs,
                      const ImportOptions& options, ImportResult* result,
                      const Progress& progress = {});

}  // namespace vm::tool

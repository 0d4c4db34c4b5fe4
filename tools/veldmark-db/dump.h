// Dump: every record of one table, with its record number and deletion
// mark, in record order or in the order of one of its index files, as
// aligned text or as CSV.
//
// Guarantees: the table and the index are only read (no lock is taken, so a
// dump can run beside the program); all output is UTF-8 converted from code
// page 437, with control bytes shown as the characters the PC shows for them,
// never passed to the terminal; a value that cannot be read is reported and
// makes the dump fail after every other record has been written.
//
// Text: a header line of field names, then one line per record; columns are
// as wide as their field (dates as YYYY-MM-DD), numbers right-aligned, trailing
// blanks dropped. Memo fields are not columns: their lines follow the record,
// indented, as "INFO: first line" and then the further lines under it.
//
// CSV (RFC 4180): a header row RECNO,DELETED,<fields>, then one row per
// record; DELETED is "*" for a marked record; a value holding a comma, a
// double quote, CR or LF is quoted, with quotes doubled; memo text is
// included with its CR LF line breaks; rows end in CR LF. Example:
//   RECNO,DELETED,CODE,DESC,INFO,...
//   1,,AN001,"M6 hex bolts, zinc, box of 100","Sold by the box.<CR LF>Zinc...",...
#pragma once

#include <ostream>
#include <string>

#include "engine/dbf_file.h"
#include "engine/env.h"
#include "engine/status.h"

namespace vm::tool {

struct DumpOptions {
  // An index file beside the table and named after it, as the system names
  // them ("STOCK3"; ".NTX" optional; any case); "" = record order.
  std::string order;
  bool csv = false;
};

// Dumps the table at `path` ("DIR/STOCK.DBF"; the extension may be left out;
// the file is found in any case). Warnings (a stale index, a table the engine
// read leniently) go to `warn` as lines beginning "warning: ".
engine::Status DumpTable(engine::Env& env, const std::string& path, const DumpOptions& options,
                         std::ostream& out, std::ostream& warn);

// Splits "DIR/NAME.DBF" (extension optional, any case) into the directory
// ("" for none) and the table's base name; kInvalidArgument for a file that
// is not a .DBF or a name that is not a plain file name.
engine::Status SplitTablePath(const std::string& path, std::string* dir, std::string* base);

// Prints, as dump's text, the first `limit` whole records `table` holds past
// its header count, numbered on from the count.
engine::Status DumpRecordsPastCount(engine::DbfFile& table, uint32_t limit, std::ostream& out,
                                    std::ostream& warn);

// A value as a CSV field (RFC 4180 quoting).
std::string CsvField(const std::string& value);

}  // namespace vm::tool

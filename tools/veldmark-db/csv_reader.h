// CsvReader: the records of a CSV file as spreadsheets write it, read as a
// stream in bounded memory.
//
// Accepted: RFC 4180 (fields separated by one character, records ended by
// CR LF), and what spreadsheets write besides: a UTF-8 byte-order mark at
// the start (dropped), records ended by LF or a lone CR, a last record
// without a line break, fields in double quotes holding the separator,
// doubled quotes and line breaks (kept as written, CR LF or LF). A quote
// inside an unquoted field is an ordinary character. Bytes are passed on as
// they are: the caller decodes the text.
//
// The separator is ',', ';' or a tab; given, or chosen from the first line
// (the one of them that appears most often there outside quotes, ',' when
// none does). A quoted field left open at the end of the file, a value
// longer than 4 MB and a record of more than 1000 values are errors of the
// row they are in (the status's message says what was expected).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/env.h"
#include "engine/status.h"

namespace vm::tool {

class CsvReader {
 public:
  // Reads `file` from its start; `separator` 0 = chosen from the first line.
  CsvReader(engine::File& file, char separator);

  // The next record's fields into *fields; false at the end of the file.
  engine::Result<bool> Next(std::vector<std::string>* fields);
  // The record Next returned last, counted from 1 (the header row is row 1)
  // as a spreadsheet numbers its rows; blank lines count.
  uint64_t row() const { return row_; }
  // The separator in use (known after the first Next).
  char separator() const { return separator_; }
  // Bytes of the file consumed so far, for progress.
  uint64_t offset() const { return base_ + pos_; }

 private:
  // Makes at least one unread byte available; false at the end of the file.
  engine::Result<bool> Fill();
  engine::Status DetectSeparator();
  engine::Status TooLong() const;
  // The byte-order mark and the separator, before the first record.
  engine::Status Start();
  struct Scan;
  engine::Status ReadQuoted(Scan& scan);
  engine::Result<bool> ReadUnquoted(Scan& scan);

  engine::File& file_;
  char separator_;
  std::string buf_;
  size_t pos_ = 0;     // next unread byte of buf_
  uint64_t base_ = 0;  // file offset of buf_[0]
  bool eof_ = false, started_ = false;
  uint64_t row_ = 0;
};

}  // namespace vm::tool

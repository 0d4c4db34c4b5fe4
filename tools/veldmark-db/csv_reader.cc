// The CSV record reader.
#include "tools/veldmark-db/csv_reader.h"

#include <array>

namespace vm::tool {

using engine::Result;
using engine::Status;

namespace {
constexpr size_t kChunk = 1 << 20;
// Bounds on one record, so that a quote left open in a large file or a
// line of separators cannot take the memory: far above what any field of
// the tables holds (notes: 1 MB of text).
constexpr size_t kMaxValueBytes = 4 << 20;
constexpr size_t kMaxValues = 1000;
}  // namespace

CsvReader::CsvReader(engine::File& file, char separator) : file_(file), separator_(separator) {}

Result<bool> CsvReader::Fill() {
  if (pos_ < buf_.size()) return true;
  if (eof_) return false;
  base_ += buf_.size();
  buf_.resize(kChunk);
  size_t got = 0;
  Status s = file_.ReadAt(base_, kChunk, buf_.data(), &got);
  if (!s.ok()) return s;
  buf_.resize(got);
  pos_ = 0;
  if (got < kChunk) eof_ = true;
  // A large file is read once: the pages read so far are given back.
  if (base_ > 0 && base_ % (64 * kChunk) == 0) file_.ReleaseMemory();
  return got > 0;
}

Status CsvReader::DetectSeparator() {
  // The first line, from what the first chunk holds.
  std::array<uint64_t, 3> counts{};  // ',' ';' '\t'
  bool quoted = false;
  for (size_t i = pos_; i < buf_.size(); ++i) {
    const char c = buf_[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == '\n' || c == '\r')) {
      break;
    } else if (!quoted) {
      if (c == ',') ++counts[0];
      if (c == ';') ++counts[1];
      if (c == '\t') ++counts[2];
    }
  }
  if (separator_ != 0) return Status::OK();
  separator_ = ',';
  if (counts[1] > counts[0] && counts[1] >= counts[2]) separator_ = ';';
  if (counts[2] > counts[0] && counts[2] > counts[1]) separator_ = '\t';
  return Status::OK();
}

Status CsvReader::TooLong() const {
  return Status::InvalidArgument("values of at most " + std::to_string(kMaxValueBytes >> 20) +
                                 " MB (is a quote left open?)");
}

// Where the scan of one record is.
struct CsvReader::Scan {
  std::vector<std::string>* fields;
  std::string* field;        // the field being read: fields->back()
  bool quoted = false;       // inside a quoted part of the field
  bool after_quote = false;  // a quote just ended a quoted part (a second one is a literal)
  bool at_start = true;      // nothing of the field read yet
};

Status CsvReader::Start() {
  started_ = true;
  auto more = Fill();
  if (!more.ok()) return more.status();
  if (buf_.compare(0, 3, "\xEF\xBB\xBF") == 0) pos_ = 3;
  return DetectSeparator();
}

Result<bool> CsvReader::Next(std::vector<std::string>* fields) {
  if (!started_) VM_RETURN_IF_ERROR(Start());
  fields->clear();
  auto more = Fill();
  if (!more.ok()) return more.status();
  if (!*more) return false;
  ++row_;
  fields->emplace_back();
  Scan scan{fields, &fields->back()};
  for (;;) {
    auto have = Fill();
    if (!have.ok()) return have.status();
    if (!*have) {
      if (scan.quoted) {
        return Status::InvalidArgument(
            "a closing quote before the end of the file (the quoted value begun in this row is "
            "not closed)");
      }
      return true;
    }
    if (scan.quoted) {
      VM_RETURN_IF_ERROR(ReadQuoted(scan));
      continue;
    }
    auto ended = ReadUnquoted(scan);
    if (!ended.ok()) return ended.status();
    if (*ended) return true;
  }
}

// Inside quotes: the run of bytes up to the next quote, copied at once, and
// the quote.
Status CsvReader::ReadQuoted(Scan& scan) {
  const char* p = buf_.data() + pos_;
  const char* end = buf_.data() + buf_.size();
  const char* q = p;
  while (q < end && *q != '"') ++q;
  scan.field->append(p, q);
  pos_ += q - p;
  if (scan.field->size() > kMaxValueBytes) return TooLong();
  if (q == end) return Status::OK();
  ++pos_;  // the quote
  scan.quoted = false;
  scan.after_quote = true;
  return Status::OK();
}

// Outside quotes: an opening quote, a separator, the end of the record
// (true), or an ordinary byte and the run of them after it.
Result<bool> CsvReader::ReadUnquoted(Scan& scan) {
  const char* p = buf_.data() + pos_;
  const char* end = buf_.data() + buf_.size();
  const char c = *p;
  if (c == '"' && (scan.at_start || scan.after_quote)) {
    ++pos_;
    if (scan.after_quote) scan.field->push_back('"');  // "" inside quotes
    scan.quoted = true;
    scan.after_quote = scan.at_start = false;
    return false;
  }
  scan.after_quote = false;
  if (c == separator_) {
    ++pos_;
    if (scan.fields->size() >= kMaxValues) {
      return Status::InvalidArgument("at most " + std::to_string(kMaxValues) + " values in a row");
    }
    scan.fields->emplace_back();
    scan.field = &scan.fields->back();
    scan.at_start = true;
    return false;
  }
  if (c == '\n') {
    ++pos_;
    return true;
  }
  if (c == '\r') {
    ++pos_;
    auto next = Fill();
    if (!next.ok()) return next.status();
    if (*next && buf_[pos_] == '\n') ++pos_;
    return true;
  }
  // An ordinary byte (a quote among them, here), then the run after it.
  const char* q = p + 1;
  while (q < end && *q != separator_ && *q != '\n' && *q != '\r' && *q != '"') ++q;
  scan.field->append(p, q);
  pos_ += q - p;
  if (scan.field->size() > kMaxValueBytes) return TooLong();
  scan.at_start = false;
  return false;
}

}  // namespace vm::tool

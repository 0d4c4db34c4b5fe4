// FieldEditor (field_editor.h).
#include "console/field_editor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "console/keys.h"
#include "console/picture.h"
#include "engine/scope_guard.h"

namespace vm::console {

namespace {

bool IsPrintable(int c) { return c >= 32 && c <= 255 && c != 127; }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }

// Letters of code page 437: ASCII letters and the accented letters 80h-9Ah,
// A0h-A5h and the sharp s E1h.
bool IsLetter(int c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0x80 && c <= 0x9A) ||
         (c >= 0xA0 && c <= 0xA5) || c == 0xE1;
}

bool IsCursorKey(int k) {
  return k == key::kLeft || k == key::kRight || k == key::kHome || k == key::kEnd ||
         k == key::kCtrlLeft || k == key::kCtrlRight;
}

bool IsEndKey(int k) {
  return k == key::kEnter || k == key::kEsc || k == key::kPgUp || k == key::kPgDn ||
         k == key::kCtrlW || k == key::kUp || k == key::kDown;
}

// Ending keys that go backwards: the value is stored when it is valid, and
// the input is left in any case.
bool IsBackwardKey(int k) { return k == key::kUp || k == key::kPgUp; }

}  // namespace

int Console::ReadField(int row, int col, engine::Value& v, const std::string& picture) {
  return FieldEditor(*this, row, col, v, picture).Run();
}

void FieldEditor::ParsePicture(const std::string& picture) {
  const Picture split = Picture::Split(picture);
  std::string tmpl = split.tmpl;
  if (split.Has('K')) clear_first_ = true;
  if (split.Has('!')) upper_all_ = true;
  switch (v_.type()) {
    case engine::Value::Type::kText:
      kind_ = Kind::kText;
      if (tmpl.empty()) tmpl.assign(std::max<size_t>(v_.text().size(), 1), 'X');
      break;
    case engine::Value::Type::kNumber:
      kind_ = Kind::kNumber;
      if (tmpl.empty()) {
        double n = v_.number();
        tmpl = n == std::floor(n) ? "9999999999" : "9999999.99";
      }
      point_ = static_cast<int>(tmpl.find('.'));
      if (tmpl.find('.') == std::string::npos) point_ = -1;
      break;
    case engine::Value::Type::kDate:
      kind_ = Kind::kDate;
      tmpl = "99/99/99";
      break;
    case engine::Value::Type::kLogical:
      kind_ = Kind::kLogical;
      tmpl = "Y";
      break;
  }
  tmpl_ = tmpl;
}

bool FieldEditor::Editable(int i) const {
  if (i < 0 || i >= static_cast<int>(tmpl_.size())) return false;
  char t = tmpl_[i];
  switch (kind_) {
    case Kind::kNumber:
      return i != point_;
    case Kind::kLogical:
      return i == 0;
    case Kind::kDate:
      return t == '9';
    case Kind::kText:
      break;
  }
  switch (engine::Upper(t)) {
    case 'X':
    case '9':
    case 'A':
    case 'N':
    case '!':
    case 'Y':
    case 'L':
    case '#':
      return true;
    default:
      return false;
  }
}

int FieldEditor::First() const { return Next(-1) >= 0 ? Next(-1) : 0; }

int FieldEditor::Last() const {
  int p = Prev(static_cast<int>(tmpl_.size()));
  return p >= 0 ? p : 0;
}

int FieldEditor::Next(int i) const {
  for (int j = i + 1; j < static_cast<int>(tmpl_.size()); ++j)
    if (Editable(j)) return j;
  return -1;
}

int FieldEditor::Prev(int i) const {
  for (int j = i - 1; j >= 0; --j)
    if (Editable(j)) return j;
  return -1;
}

// The last column of the run of editable columns that holds column i.
int FieldEditor::SegmentEnd(int i) const {
  while (Editable(i + 1)) ++i;
  return i;
}

void FieldEditor::ClearBuffer() {
  for (int i = 0; i < static_cast<int>(buf_.size()); ++i)
    if (Editable(i)) buf_[i] = ' ';
  pos_ = First();
  full_ = false;
}

void FieldEditor::DeleteAt(int i) {
  if (!Editable(i)) return;
  int e = SegmentEnd(i);
  for (int j = i; j < e; ++j) buf_[j] = buf_[j + 1];
  buf_[e] = ' ';
}

int FieldEditor::WordLeft(int i) const {
  int j = Prev(i);
  while (j >= 0 && buf_[j] == ' ') j = Prev(j);
  while (j >= 0 && Prev(j) >= 0 && buf_[Prev(j)] != ' ') j = Prev(j);
  return j >= 0 ? j : First();
}

int FieldEditor::WordRight(int i) const {
  int j = i;
  while (j >= 0 && buf_[j] != ' ') j = Next(j);
  while (j >= 0 && buf_[j] == ' ') j = Next(j);
  return j >= 0 ? j : EndPosition();
}

// After the last character that is not a blank; the last column when full.
int FieldEditor::EndPosition() const {
  int last_used = -1;
  for (int i = 0; i < static_cast<int>(buf_.size()); ++i)
    if (Editable(i) && buf_[i] != ' ') last_used = i;
  if (last_used < 0) return First();
  int n = Next(last_used);
  return n >= 0 ? n : last_used;
}

namespace {

std::string FormatNumber(double n, const std::string& tmpl, int point) {
  const int width = static_cast<int>(tmpl.size());
  const int decimals = point < 0 ? 0 : width - point - 1;
  if (n == 0) n = 0;                 // no "-0"
  std::string out(width + 1, '\0');  // any picture width; a longer number shows as stars
  int len = std::snprintf(out.data(), out.size(), "%*.*f", width, decimals, n);
  if (len < 0 || len > width || std::isnan(n)) {
    std::string stars(width, '*');
    if (point >= 0) stars[point] = '.';
    return stars;
  }
  out.resize(len);
  return out;
}

// A two-column part of a date: " 7", "07" and "7 " read 7; a blank pair
// reads -1; anything else -2.
int PairValue(std::string_view s) {
  std::string t;
  for (char c : s)
    if (c != ' ') t += c;
  if (t.empty()) return -1;
  int n = 0;
  for (char c : t) {
    if (!IsDigit(static_cast<unsigned char>(c))) return -2;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

void FieldEditor::Load(const engine::Value& v) {
  const int width = static_cast<int>(tmpl_.size());
  switch (kind_) {
    case Kind::kText: {
      const std::string& t = v.text();
      buf_.assign(width, ' ');
      for (int i = 0; i < width; ++i) {
        if (!Editable(i)) {
          buf_[i] = tmpl_[i];
          continue;
        }
        char c = i < static_cast<int>(t.size()) ? t[i] : ' ';
        char u = engine::Upper(tmpl_[i]);
        if (upper_all_ || u == '!' || u == 'Y' || u == 'L') c = engine::Upper(c);
        buf_[i] = c;
      }
      break;
    }
    case Kind::kNumber:
      buf_ = FormatNumber(v.number(), tmpl_, point_);
      break;
    case Kind::kDate: {
      engine::Date d = v.date();
      if (d.empty()) {
        buf_ = "  /  /  ";
      } else {
        char out[16];
        std::snprintf(out, sizeof out, "%02d/%02d/%02d", d.month() % 100, d.day() % 100,
                      d.year() % 100);
        buf_ = out;
      }
      break;
    }
    case Kind::kLogical:
      buf_ = v.logical() ? "Y" : "N";
      break;
  }
  loaded_ = buf_;
  pos_ = First();
  full_ = false;
}

bool FieldEditor::Parse(engine::Value* out) const {
  switch (kind_) {
    case Kind::kText:
      *out = engine::Value(buf_);
      return true;
    case Kind::kLogical:
      *out = engine::Value(buf_[0] == 'Y' || buf_[0] == 'T');
      return true;
    case Kind::kDate: {
      int m = PairValue(std::string_view(buf_).substr(0, 2));
      int d = PairValue(std::string_view(buf_).substr(3, 2));
      int y = PairValue(std::string_view(buf_).substr(6, 2));
      if (m == -1 && d == -1 && y == -1) {
        *out = engine::Value(engine::Date{});
        return true;
      }
      if (m < 0 || d < 0 || y < 0) return false;
      int year = engine::FullYear(y, con_.Today().year());
      if (!engine::IsValidDate(year, m, d)) return false;
      *out = engine::Value(engine::Date::From(year, m, d));
      return true;
    }
    case Kind::kNumber: {
      const int width = static_cast<int>(buf_.size());
      std::string whole = buf_.substr(0, point_ < 0 ? width : point_);
      std::string frac = point_ < 0 ? std::string() : buf_.substr(point_ + 1);
      // The whole part: blanks around an optional sign and digits.
      size_t b = whole.find_first_not_of(' ');
      size_t e = whole.find_last_not_of(' ');
      std::string w = b == std::string::npos ? std::string() : whole.substr(b, e - b + 1);
      bool negative = false;
      if (!w.empty() && (w[0] == '-' || w[0] == '+')) {
        negative = w[0] == '-';
        w.erase(0, 1);
      }
      for (char c : w)
        if (!IsDigit(static_cast<unsigned char>(c))) return false;
      std::string f = engine::TrimRightCopy(frac);
      for (char c : f)
        if (!IsDigit(static_cast<unsigned char>(c))) return false;
      bool had_sign = b != std::string::npos && (whole[b] == '-' || whole[b] == '+');
      if (had_sign && w.empty() && f.empty()) return false;  // a sign alone
      double n = 0;
      for (char c : w) n = n * 10 + (c - '0');
      double scale = 1;
      for (char c : f) {
        scale /= 10;
        n += (c - '0') * scale;
      }
      *out = engine::Value(negative ? -n : n);
      return true;
    }
  }
  return false;
}

bool FieldEditor::Commit() {
  if (kind_ != Kind::kText && buf_ == loaded_) return true;  // untouched: the value stays as it was
  engine::Value parsed;
  if (!Parse(&parsed)) return false;
  v_ = parsed;
  return true;
}

void FieldEditor::Draw(uint8_t attr) {
  con_.screen().Write(row_, col_, buf_, attr);
  con_.SetPos(row_, col_ + pos_);
}

void FieldEditor::Place(char ch) {
  if (con_.InsertMode()) {
    int e = SegmentEnd(pos_);
    if (buf_[e] != ' ') {  // the character at the end would be pushed out
      con_.Bell();
      return;
    }
    for (int j = e; j > pos_; --j) buf_[j] = buf_[j - 1];
  }
  buf_[pos_] = ch;
  int n = Next(pos_);
  // A number does not run from its whole part into its decimals: a digit
  // too many for the whole part is refused instead of becoming a decimal.
  if (kind_ == Kind::kNumber && point_ >= 0 && pos_ < point_ && n > point_) n = -1;
  if (n < 0)
    full_ = true;
  else
    pos_ = n;
}

void FieldEditor::TypeNumberKey(int k) {
  if (k == '.' || k == ',') {
    if (point_ < 0) {
      con_.Bell();
      return;
    }
    // The whole part typed so far moves to the right of its columns.
    std::string whole = engine::TrimRightCopy(buf_.substr(0, point_));
    size_t b = whole.find_first_not_of(' ');
    whole = b == std::string::npos ? std::string() : whole.substr(b);
    std::string aligned = std::string(point_ - whole.size(), ' ') + whole;
    buf_.replace(0, point_, aligned);
    full_ = false;
    if (Editable(point_ + 1)) pos_ = point_ + 1;
    return;
  }
  if (k == '-' || k == '+') {
    if (point_ >= 0 && pos_ > point_) {
      con_.Bell();
      return;
    }
    int end = point_ < 0 ? static_cast<int>(buf_.size()) : point_;
    const bool overwrite = !con_.InsertMode() && !full_;
    for (int i = 0; i < end; ++i) {
      if (overwrite && i == pos_) continue;  // the sign about to be typed over
      if (buf_[i] == '-' || buf_[i] == '+') {
        con_.Bell();  // one sign only
        return;
      }
    }
  } else if (!IsDigit(k)) {
    return;
  }
  if (full_) {
    con_.Bell();
    return;
  }
  Place(static_cast<char>(k));
}

// The character a key puts in a text column with template character t, or
// -1 when the column does not take it.
int FieldEditor::TextChar(int k, char t) const {
  char c = static_cast<char>(k);
  char out = c;
  switch (engine::Upper(t)) {
    case '9':
      if (!IsDigit(k)) return -1;
      break;
    case '#':
      if (!IsDigit(k) && k != ' ' && k != '-' && k != '+') return -1;
      break;
    case 'A':
      if (!IsLetter(k)) return -1;
      break;
    case 'N':
      if (!IsLetter(k) && !IsDigit(k)) return -1;
      break;
    case 'Y':
      out = engine::Upper(c);
      if (out != 'Y' && out != 'N') return -1;
      break;
    case 'L':
      out = engine::Upper(c);
      if (out != 'Y' && out != 'N' && out != 'T' && out != 'F') return -1;
      break;
    case '!':
      out = engine::Upper(c);
      break;
    default:  // X
      break;
  }
  if (upper_all_) out = engine::Upper(out);
  return static_cast<unsigned char>(out);
}

int FieldEditor::LogicalChar(int k) {
  char u = engine::Upper(static_cast<char>(k));
  if (u == 'Y' || u == 'T') return 'Y';
  if (u == 'N' || u == 'F') return 'N';
  return -1;
}

bool FieldEditor::Accepts(int k) const {
  switch (kind_) {
    case Kind::kNumber:
      return IsDigit(k) || k == '-' || k == '+' || ((k == '.' || k == ',') && point_ >= 0);
    case Kind::kDate:
      return IsDigit(k);
    case Kind::kLogical:
      return LogicalChar(k) >= 0;
    case Kind::kText:
      break;
  }
  return TextChar(k, tmpl_[First()]) >= 0;
}

void FieldEditor::Type(int k) {
  if (kind_ == Kind::kNumber) {
    TypeNumberKey(k);
    return;
  }
  int out = -1;
  if (kind_ == Kind::kDate)
    out = IsDigit(k) ? k : -1;
  else if (kind_ == Kind::kLogical)
    out = LogicalChar(k);
  else
    out = TextChar(k, tmpl_[pos_]);
  if (out < 0) return;  // not a character this column takes
  if (kind_ == Kind::kText && !con_.TakesChar(static_cast<unsigned char>(out))) {
    con_.Bell();  // a character the table cannot store
    return;
  }
  if (full_) {
    con_.Bell();
    return;
  }
  Place(static_cast<char>(out));
}

void FieldEditor::BeforeHotKey() {
  // The text typed so far goes into the value first; a number or date that
  // does not read back leaves the value as it was.
  engine::Value typed;
  if (buf_ != loaded_ && Parse(&typed)) v_ = typed;
  if (kind_ == Kind::kText) v_ = engine::Value(buf_);
  stored_ = v_;
}

void FieldEditor::AfterHotKey() {
  if (v_ == stored_) return;
  const bool armed = clear_first_;
  Load(v_);
  clear_first_ = armed;
}

void FieldEditor::EditKey(int k) {
  if (IsCursorKey(k)) {
    clear_first_ = false;
    full_ = false;
    int p = pos_;
    if (k == key::kLeft) p = Prev(pos_);
    if (k == key::kRight) p = Next(pos_);
    if (k == key::kHome) p = First();
    if (k == key::kEnd) p = EndPosition();
    if (k == key::kCtrlLeft) p = WordLeft(pos_);
    if (k == key::kCtrlRight) p = WordRight(pos_);
    if (p >= 0) pos_ = p;
    return;
  }
  if (k == key::kIns) {
    con_.SetInsertMode(!con_.InsertMode());
    return;
  }
  const bool erase = k == key::kBackspace || k == key::kDel;
  if (!erase && !IsPrintable(k)) return;
  // @K: the first editing key empties the field; a character the field
  // does not take changes nothing.
  if (clear_first_ && (erase || Accepts(k))) {
    clear_first_ = false;
    ClearBuffer();
    if (erase) return;
  }
  if (k == key::kBackspace) {
    if (full_) {
      full_ = false;
      DeleteAt(pos_);
    } else if (int p = Prev(pos_); p >= 0) {
      pos_ = p;
      DeleteAt(pos_);
    }
    return;
  }
  if (k == key::kDel) {
    full_ = false;
    DeleteAt(pos_);
    return;
  }
  Type(k);
}

int FieldEditor::Run() {
  const engine::Value original = v_;
  // An editor run on its own is the input in progress; under the field
  // engine the record already names this value.
  ActiveField& active = con_.active_field();
  engine::Value* const outer = active.working;
  active.working = &v_;
  const engine::ScopeGuard restore([&active, outer] { active.working = outer; });

  Load(v_);
  int result = 0;
  for (;;) {
    const int k = con_.NextKey(*this);
    if (k == 0) {
      // A hot-key procedure ended the input; one that ends it as Esc drops
      // what was typed.
      result = con_.LastKey();
      if (result == key::kEsc) v_ = original;
      break;
    }
    con_.SetLastKey(k);
    if (IsEndKey(k)) {
      if (k == key::kEsc) {
        v_ = original;
      } else if (!Commit() && !IsBackwardKey(k)) {
        con_.Bell();  // not a valid value: the input stays in the field
        continue;
      }
      result = k;
      break;
    }
    EditKey(k);
  }
  // The field as it now stands, in the standard colour.
  Load(v_);
  Draw(con_.standard());
  con_.SetLastKey(result);
  return result;
}

}  // namespace vm::console

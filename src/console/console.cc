// The console services and its key loop; the input parts are in
// field_editor.cc, memo_editor.cc, menu.cc and list_picker.cc.
#include "console/console.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "console/keys.h"
#include "console/list_picker.h"
#include "console/menu.h"
#include "console/picture.h"

namespace vm::console {

namespace {

bool IsDigitSlot(char c) { return c == '9' || c == '#'; }

// Rounds n to `decimals` places, halves away from zero, as the decimal text
// of the number reads (2.675 rounds to 2.68 although its double is a hair
// below). Returns false when the result does not fit in 64 bits.
bool RoundScaled(double n, int decimals, long long* scaled) {
  if (!std::isfinite(n)) return false;
  double x = n * std::pow(10.0, decimals);
  if (std::fabs(x) > 9e15) return false;
  x += std::copysign(std::fabs(x) * 1e-12 + 1e-9, x);
  *scaled = static_cast<long long>(std::round(x));
  return true;
}

// A number under a template of 9 (or #) slots with an optional point: the
// integer digits fill the slots before the point from the right, the sign
// takes a slot, the decimals fill the slots after it. A literal between
// integer slots (a comma) shows only when a digit stands to its left.
std::string NumberUnderTemplate(double n, const std::string& tmpl) {
  size_t point = tmpl.find('.');
  std::string int_part = tmpl.substr(0, point);
  std::string dec_part = point == std::string::npos ? "" : tmpl.substr(point + 1);
  int int_slots = static_cast<int>(std::count_if(int_part.begin(), int_part.end(), IsDigitSlot));
  int decimals = static_cast<int>(std::count_if(dec_part.begin(), dec_part.end(), IsDigitSlot));

  long long scaled = 0;
  bool fits = RoundScaled(n, decimals, &scaled);
  std::string digits, fraction;
  if (fits) {
    bool negative = scaled < 0;
    std::string all = std::to_string(negative ? -scaled : scaled);
    if (static_cast<int>(all.size()) <= decimals) all.insert(0, decimals + 1 - all.size(), '0');
    digits = all.substr(0, all.size() - decimals);
    fraction = all.substr(all.size() - decimals);
    // With no integer slots a zero integer part is left out: ".50".
    if (int_slots == 0 && digits == "0") digits.clear();
    if (negative) digits.insert(0, "-");
    fits = static_cast<int>(digits.size()) <= int_slots;
  }

  std::string out = tmpl;
  if (!fits) {
    for (char& c : out)
      if (IsDigitSlot(c)) c = '*';
    return out;
  }
  // Integer part, right to left.
  int next = static_cast<int>(digits.size()) - 1;
  for (int i = static_cast<int>(int_part.size()) - 1; i >= 0; --i) {
    if (IsDigitSlot(out[i])) {
      out[i] = next >= 0 ? digits[next--] : ' ';
    } else if (next < 0 || digits[next] == '-') {
      out[i] = ' ';  // a separator with no digit to its left
    }
  }
  // Decimal part, left to right.
  size_t f = 0;
  for (size_t i = int_part.size() + 1; i < out.size(); ++i)
    if (IsDigitSlot(out[i])) out[i] = fraction[f++];
  return out;
}

// A number with no picture: ten columns for the integer part, and as many
// decimals as it has (at most six) after a point.
std::string DefaultNumber(double n) {
  if (!std::isfinite(n)) return std::string(10, '*');
  int decimals = 0;
  for (; decimals < 6; ++decimals) {
    double scaled = n * std::pow(10.0, decimals);
    if (std::fabs(scaled - std::round(scaled)) < 1e-9 * std::max(1.0, std::fabs(scaled))) break;
  }
  std::string tmpl(10, '9');
  if (decimals > 0) tmpl += "." + std::string(decimals, '9');
  return NumberUnderTemplate(n, tmpl);
}

// A text under a template: each template position shows the text's
// character at the same position; '!' and 'Y' show it in upper case, the
// other mask letters (X 9 A N # L) as it is, and any other template
// character shows itself in place of the text's. The result is as long as
// the template.
std::string TextUnderTemplate(std::string_view text, const std::string& tmpl) {
  std::string out;
  out.reserve(tmpl.size());
  for (size_t i = 0; i < tmpl.size(); ++i) {
    char t = tmpl[i];
    char c = i < text.size() ? text[i] : ' ';
    switch (t) {
      case '!':
      case 'Y':
      case 'y':
        out += engine::Upper(c);
        break;
      case 'X':
      case 'x':
      case '9':
      case 'A':
      case 'a':
      case 'N':
      case 'n':
      case '#':
      case 'L':
      case 'l':
        out += c;
        break;
      default:
        out += t;
    }
  }
  return out;
}

int TimeoutMs(double seconds) {
  if (seconds < 0) return -1;
  double ms = std::ceil(seconds * 1000.0);
  return ms > 2e9 ? 2000000000 : static_cast<int>(ms);
}

}  // namespace

bool ParseColor(const std::string& text, std::optional<uint8_t>* standard,
                std::optional<uint8_t>* enhanced) {
  // One pair: "fg/bg" or "fg" (background 0), numbers 0-15, blanks allowed around them.
  auto parse_number = [](std::string_view s, int* out) {
    size_t b = s.find_first_not_of(' ');
    if (b == std::string_view::npos) return false;
    s = engine::TrimRight(s.substr(b));
    if (s.empty() || s.size() > 2) return false;
    int n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
    }
    if (n > 15) return false;
    *out = n;
    return true;
  };
  auto parse_pair = [&](std::string_view s, std::optional<uint8_t>* out) {
    if (engine::TrimRight(s).empty()) return true;  // this pair is left as it is
    size_t slash = s.find('/');
    int fg = 0, bg = 0;
    if (!parse_number(s.substr(0, slash), &fg)) return false;
    if (slash != std::string_view::npos && !parse_number(s.substr(slash + 1), &bg)) return false;
    *out = static_cast<uint8_t>((bg * 16 + fg) & 0xFF);
    return true;
  };
  if (engine::TrimRight(text).empty()) return false;
  std::string_view s = text;
  size_t comma = s.find(',');
  std::string_view first = s.substr(0, comma);
  std::string_view second;
  if (comma != std::string_view::npos) {
    second = s.substr(comma + 1);
    // Pairs after the second (border and the like) are accepted and ignored.
    size_t more = second.find(',');
    if (more != std::string_view::npos) second = second.substr(0, more);
  }
  std::optional<uint8_t> st, en;
  if (!parse_pair(first, &st) || !parse_pair(second, &en)) return false;
  if (!st && !en) return false;
  if (standard) *standard = st;
  if (enhanced) *enhanced = en;
  return true;
}

std::string FormatDate(engine::Date d) {
  if (d.empty()) return "  /  /  ";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%02d", d.month() % 100, d.day() % 100, d.year() % 100);
  return buf;
}

std::string FormatPicture(const engine::Value& v, const std::string& picture) {
  const Picture p = Picture::Split(picture);
  std::string out;
  switch (v.type()) {
    case engine::Value::Type::kDate:
      out = FormatDate(v.date());
      break;
    case engine::Value::Type::kLogical: {
      size_t mask = p.tmpl.find_first_not_of(' ');
      char m = mask == std::string::npos ? 'L' : p.tmpl[mask];
      bool yes_no = m == 'Y' || m == 'y';
      out = v.logical() ? (yes_no ? "Y" : "T") : (yes_no ? "N" : "F");
      break;
    }
    case engine::Value::Type::kNumber:
      if (std::any_of(p.tmpl.begin(), p.tmpl.end(), IsDigitSlot))
        out = NumberUnderTemplate(v.number(), p.tmpl);
      else if (p.tmpl.empty())
        out = DefaultNumber(v.number());
      else
        out = TextUnderTemplate(DefaultNumber(v.number()), p.tmpl);
      break;
    case engine::Value::Type::kText:
      out = p.tmpl.empty() ? v.text() : TextUnderTemplate(v.text(), p.tmpl);
      break;
  }
  if (p.Has('!')) out = engine::Upper(out);
  return out;
}

Console::Console(Terminal& terminal) : terminal_(terminal) { screen_.Clear(standard_); }

Console::~Console() = default;

void Console::SetColor(const std::string& text) {
  std::optional<uint8_t> st, en;
  if (!ParseColor(text, &st, &en)) return;
  if (st) standard_ = *st;
  if (en) enhanced_ = *en;
}

void Console::Say(int row, int col, const engine::Value& v, const std::string& picture) {
  SayAttr(row, col, FormatPicture(v, picture), standard_);
}

void Console::SayAttr(int row, int col, std::string_view cp437, uint8_t attr) {
  // Every byte is drawn as its code page 437 character, control bytes too (a
  // BEL in a stored field shows as its glyph and takes its cell): data is
  // never sent to the terminal. The program rings the bell with Bell().
  screen_.Write(row, col, cp437, attr);
  SetPos(row, col + static_cast<int>(cp437.size()));
}

void Console::SetPos(int row, int col) {
  cursor_.row = std::clamp(row, 0, kRows - 1);
  cursor_.col = std::clamp(col, 0, kCols - 1);
}

void Console::ClearEol(int row, int col) {
  screen_.Fill(row, col, row, kCols - 1, Cell{' ', standard_});
  SetPos(row, col);
}

void Console::ClearRect(int top, int left, int bottom, int right) {
  ClearRectAttr(top, left, bottom, right, standard_);
}

void Console::ClearRectAttr(int top, int left, int bottom, int right, uint8_t attr) {
  screen_.Fill(top, left, bottom, right, Cell{' ', attr});
  SetPos(top, left);
}

void Console::ClearScreen() {
  screen_.Clear(standard_);
  SetPos(0, 0);
}

void Console::ShowCursor(bool visible) { cursor_.visible = visible; }

Region Console::Save(int top, int left, int bottom, int right) const {
  return SaveRegion(screen_, top, left, bottom, right);
}

void Console::Restore(const Region& r) { RestoreRegion(screen_, r); }

void Console::Scroll(int top, int left, int bottom, int right, int lines, uint8_t attr) {
  top = std::max(top, 0);
  left = std::max(left, 0);
  bottom = std::min(bottom, kRows - 1);
  right = std::min(right, kCols - 1);
  if (top > bottom || left > right) return;
  int height = bottom - top + 1;
  Cell blank{' ', attr};
  if (lines == 0 || lines >= height || -lines >= height) {
    screen_.Fill(top, left, bottom, right, blank);
    return;
  }
  if (lines > 0) {
    for (int r = top; r <= bottom - lines; ++r)
      for (int c = left; c <= right; ++c) screen_.set(r, c, screen_.at(r + lines, c));
    screen_.Fill(bottom - lines + 1, left, bottom, right, blank);
  } else {
    int down = -lines;
    for (int r = bottom; r >= top + down; --r)
      for (int c = left; c <= right; ++c) screen_.set(r, c, screen_.at(r - down, c));
    screen_.Fill(top, left, top + down - 1, right, blank);
  }
}

const std::string* Console::HotKey(int code) const {
  auto it = hot_keys_.find(code);
  return it == hot_keys_.end() ? nullptr : &it->second;
}

const std::string* Console::PermanentHotKey(int code) const {
  auto it = permanent_keys_.find(code);
  return it == permanent_keys_.end() ? nullptr : &it->second;
}

void Console::BindHotKey(int code, const std::string& proc, bool permanent) {
  hot_keys_[code] = proc;
  if (permanent) permanent_keys_[code] = proc;
}

void Console::ReleaseHotKey(int code) {
  if (const std::string* proc = PermanentHotKey(code))
    hot_keys_[code] = *proc;
  else
    hot_keys_.erase(code);
}

void Console::UnbindHotKey(int code) {
  hot_keys_.erase(code);
  permanent_keys_.erase(code);
}

void Console::Refresh() { terminal_.Show(screen_, cursor_); }

void Console::ProgressRefresh() {
  constexpr unsigned kCallsPerClockRead = 16;
  if (progress_interval_ <= 0 || ++progress_calls_ % kCallsPerClockRead != 0) return;
  const double now = Seconds();
  // A reading below the last one: midnight has passed.
  if (now >= last_progress_ && now - last_progress_ < progress_interval_) return;
  last_progress_ = now;
  Refresh();
}

int Console::ReadRaw(double timeout_seconds) {
  if (!typeahead_.empty()) {
    int code = typeahead_.front();
    typeahead_.pop_front();
    return code;
  }
  for (;;) {
    Refresh();
    KeyRead r = terminal_.ReadKey(TimeoutMs(timeout_seconds));
    switch (r.kind) {
      case KeyRead::Kind::kKey:
        return r.code;
      case KeyRead::Kind::kTimeout:
        return 0;
      case KeyRead::Kind::kRefused:
        // Refused as every key is that the input cannot take; a wait without
        // limit goes on, a timed one counts it as no key.
        Bell();
        if (timeout_seconds >= 0) return 0;
        continue;
      case KeyRead::Kind::kClosed:
        break;
    }
    throw TerminalLost{};
  }
}

int Console::NextKey(KeyLoopClient& client) {
  for (;;) {
    client.BeforeWait();
    const int code = ReadRaw(-1);
    if (code == 0) continue;
    auto it = hot_keys_.find(code);
    if (it == hot_keys_.end() || !hot_key_handler_) return code;
    client.BeforeHotKey();
    const std::string proc = it->second;  // the procedure may rebind the key
    const bool outer = end_input_;
    end_input_ = false;
    last_key_ = code;
    hot_key_handler_(proc);
    const bool ended = end_input_;
    end_input_ = outer;
    if (ended) return 0;
    client.AfterHotKey();
  }
}

int Console::WaitKey() {
  int code = ReadRaw(-1);
  last_key_ = code;
  return code;
}

int Console::Inkey(double seconds) {
  int code = ReadRaw(std::max(seconds, 0.0));
  if (code != 0) last_key_ = code;
  return code;
}

void Console::MenuPrompt(int row, int col, const std::string& text, const std::string& message) {
  if (!menu_) menu_ = std::make_unique<Menu>(*this);
  menu_->AddPrompt(row, col, text, message);
}

int Console::MenuTo() {
  // The prompts belong to this menu; the next menu collects its own.
  std::unique_ptr<Menu> menu = std::move(menu_);
  return menu ? menu->Run() : 0;
}

int Console::AChoice(int top, int left, int bottom, int right,
                     const std::vector<std::string>& items, int initial) {
  return ListPicker(*this, top, left, bottom, right, items).Run(initial);
}

void Console::Bell() {
  ++bells_;
  Refresh();
  terminal_.Bell();
}

engine::Date Console::Today() { return terminal_.Today(); }

}  // namespace vm::console

/*
 * Runs a modal choice list as a loop: NextKey is handed the picker as its client, the BeforeWait
 * hook redraws the window, and the returned key moves the highlight or ends the run. The state is
 * two zero-based indexes, the highlighted item and the item on the window's top row. KeepVisible
 * reconciles them after a handled key, so the key cases may move the highlight without caring
 * about scrolling.
 */
#include "console/list_picker.h"

#include <algorithm>

#include "console/keys.h"

namespace vm::console {

namespace {

bool IsPrintable(int key) { return key >= 32 && key <= 255 && key != 127; }

}  // namespace

// The item vector is held by reference and counted once here, so it must outlive the picker and
// keep its size during Run.
ListPicker::ListPicker(Console& con, int top, int left, int bottom, int right,
                       const std::vector<std::string>& items)
    : con_(con), items_(items) {
  top_ = std::max(top, 0);
  left_ = std::max(left, 0);
  // Clipping can leave a height or width of zero or less, for example when top lies below the last
  // screen row. Run checks for that before anything is drawn.
  height_ = std::min(bottom, kRows - 1) - top_ + 1;
  width_ = std::min(right, kCols - 1) - left_ + 1;
  n_ = static_cast<int>(items.size());
}

void ListPicker::KeepVisible() {
  if (current_ < first_) first_ = current_;
  if (current_ >= first_ + height_) first_ = current_ - height_ + 1;
}

void ListPicker::Draw() {
  for (int r = 0; r < height_; ++r) {
    const int i = first_ + r;
    std::string line = i < n_ ? items_[i].substr(0, width_) : std::string();
    line.resize(width_, ' ');
    con_.screen().Write(top_ + r, left_, line, i == current_ ? con_.enhanced() : con_.standard());
  }
  con_.SetPos(top_ + current_ - first_, left_);
}

// The next item after the highlighted one that begins with the letter, going
// round the end of the list.
void ListPicker::MoveToLetter(int key) {
  const char typed = static_cast<char>(key);
  const std::string wanted = engine::Upper(std::string_view(&typed, 1));
  // Counting up to n_ inclusive makes the highlighted item the last one tried, so a sole match
  // keeps the highlight.
  for (int step = 1; step <= n_; ++step) {
    const int i = (current_ + step) % n_;
    if (!items_[i].empty() && engine::Upper(items_[i].substr(0, 1)) == wanted) {
      current_ = i;
      return;
    }
  }
}

int ListPicker::Run(int initial) {
  if (n_ == 0 || height_ <= 0 || width_ <= 0) return 0;
  current_ = std::clamp(initial - 1, 0, n_ - 1);
  // Puts the starting item on the bottom row unless it is near the top: with 20 items, height 5
  // and initial 8, current_ is 7 and first_ is 3.
  first_ = std::clamp(current_ - height_ + 1, 0, std::max(0, n_ - height_));
  if (current_ < first_) first_ = current_;

  for (;;) {
    const int key = con_.NextKey(*this);
    switch (key) {
      case 0:  // an end request from a hot-key procedure: the list goes on
        continue;
      case key::kUp:
        if (current_ > 0) --current_;
        break;
      case key::kDown:
        if (current_ < n_ - 1) ++current_;
        break;
      case key::kHome:
      case key::kCtrlPgUp:
        current_ = 0;
        break;
      case key::kEnd:
      case key::kCtrlPgDn:
        current_ = n_ - 1;
        break;
      case key::kPgUp:
        // Paging shifts highlight and window by the same height, so the highlight keeps its screen
        // row until one of them reaches a limit.
        current_ = std::max(0, current_ - height_);
        first_ = std::max(0, first_ - height_);
        break;
      case key::kPgDn:
        current_ = std::min(n_ - 1, current_ + height_);
        first_ = std::min(std::max(0, n_ - height_), first_ + height_);
        break;
      case key::kEnter:
        con_.SetLastKey(key);
        return current_ + 1;
      case key::kEsc:
        con_.SetLastKey(key);
        return 0;
      default:
        if (IsPrintable(key)) MoveToLetter(key);
        break;
    }
    KeepVisible();
  }
}

}  // namespace vm::console

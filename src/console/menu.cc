/*
 * Runs a choice among prompts placed on the console's screen. Run takes one key at a time from the
 * console and either moves current_ or returns, while Draw paints the prompts, the message and the
 * cursor from current_. Run hands the menu to NextKey as the client whose BeforeWait draws, so the
 * moving keys only have to change current_.
 */
#include "console/menu.h"

#include "console/keys.h"

namespace vm::console {

namespace {

bool IsPrintable(int key) { return key >= 32 && key <= 255 && key != 127; }

}  // namespace

void Menu::AddPrompt(int row, int col, const std::string& text, const std::string& message) {
  prompts_.push_back(Prompt{row, col, text, message});
}

void Menu::Draw() {
  Screen& screen = con_.screen();
  for (int i = 0; i < static_cast<int>(prompts_.size()); ++i)
    screen.Write(prompts_[i].row, prompts_[i].col, prompts_[i].text,
                 i == current_ ? con_.enhanced() : con_.standard());
  const int message_row = con_.MessageRow();
  if (message_row > 0 && message_row < kRows) {
    // Blanking the whole row first keeps the tail of a longer message from staying behind a
    // shorter one.
    screen.Fill(message_row, 0, message_row, kCols - 1, Cell{' ', con_.standard()});
    screen.Write(message_row, 0, prompts_[current_].message, con_.standard());
  }
  con_.SetPos(prompts_[current_].row, prompts_[current_].col);
}

int Menu::PromptFor(int key) const {
  if (!IsPrintable(key)) return -1;
  const char typed = static_cast<char>(key);
  const std::string wanted = engine::Upper(std::string_view(&typed, 1));
  for (int i = 0; i < static_cast<int>(prompts_.size()); ++i)
    if (!prompts_[i].text.empty() && engine::Upper(prompts_[i].text.substr(0, 1)) == wanted)
      return i;
  return -1;
}

int Menu::Run() {
  // Draw indexes prompts_ by current_, so an empty menu must not reach it.
  if (prompts_.empty()) return 0;
  const int n = static_cast<int>(prompts_.size());
  current_ = 0;
  for (;;) {
    const int key = con_.NextKey(*this);
    switch (key) {
      case 0:  // a hot-key procedure asked to end input: a menu goes on
        continue;
      case key::kUp:
      case key::kLeft:
        // With n = 3, going back from 0 gives 2.
        current_ = current_ == 0 ? n - 1 : current_ - 1;
        continue;
      case key::kDown:
      case key::kRight:
        current_ = current_ == n - 1 ? 0 : current_ + 1;
        continue;
      case key::kHome:
        current_ = 0;
        continue;
      case key::kEnd:
        current_ = n - 1;
        continue;
      case key::kEsc:
        con_.SetLastKey(key);
        return 0;
      case key::kEnter:
      case key::kPgUp:
      case key::kPgDn:
      case key::kCtrlW:
        con_.SetLastKey(key);
        return current_ + 1;
      default:
        break;
    }
    const int chosen = PromptFor(key);
    if (chosen < 0) continue;
    current_ = chosen;
    // No further NextKey call follows, so the choice made by letter is painted here.
    Draw();
    con_.SetLastKey(key);
    return chosen + 1;
  }
}

}  // namespace vm::console

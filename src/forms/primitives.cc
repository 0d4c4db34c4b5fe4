// Native screen primitives: box drawing with line junctions, recolouring,
// window scroll, the operating-system version and the hand-over block.
//
// Hand-over block layout (a System V shared memory segment, found by its key;
// the offset is a byte offset into the segment; no byte order applies, the
// block holds text only):
//
//   offset  size  meaning
//   0       11    name of the next program to run, ended by a zero byte
//                 (names up to 10 characters; a longer name runs on past
//                 byte 10 into the communication text, never past the segment)
//   11      1024  communication text, copied byte for byte, zero bytes included
//
// Worked example: SET_PROG("SUPP", key, 0) writes 53 55 50 50 00 at bytes
// 0-4 and leaves every other byte as it was.
#include "forms/primitives.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

namespace vm::forms {
namespace {

constexpr uint8_t kFirstLine = 0xB3, kLastLine = 0xDA;

// Arm weights of one line character: 0 none, 1 single, 2 double.
struct Arms {
  uint8_t up, down, left, right;
};

// The 40 line characters B3h-DAh by their arms, in code order.
constexpr std::array<Arms, 40> kLineArms = {{
    {1, 1, 0, 0},  // B3 │
    {1, 1, 1, 0},  // B4 ┤
    {1, 1, 2, 0},  // B5 ╡
    {2, 2, 1, 0},  // B6 ╢
    {0, 2, 1, 0},  // B7 ╖
    {0, 1, 2, 0},  // B8 ╕
    {2, 2, 2, 0},  // B9 ╣
    {2, 2, 0, 0},  // BA ║
    {0, 2, 2, 0},  // BB ╗
    {2, 0, 2, 0},  // BC ╝
    {2, 0, 1, 0},  // BD ╜
    {1, 0, 2, 0},  // BE ╛
    {0, 1, 1, 0},  // BF ┐
    {1, 0, 0, 1},  // C0 └
    {1, 0, 1, 1},  // C1 ┴
    {0, 1, 1, 1},  // C2 ┬
    {1, 1, 0, 1},  // C3 ├
    {0, 0, 1, 1},  // C4 ─
    {1, 1, 1, 1},  // C5 ┼
    {1, 1, 0, 2},  // C6 ╞
    {2, 2, 0, 1},  // C7 ╟
    {2, 0, 0, 2},  // C8 ╚
    {0, 2, 0, 2},  // C9 ╔
    {2, 0, 2, 2},  // CA ╩
    {0, 2, 2, 2},  // CB ╦
    {2, 2, 0, 2},  // CC ╠
    {0, 0, 2, 2},  // CD ═
    {2, 2, 2, 2},  // CE ╬
    {1, 0, 2, 2},  // CF ╧
    {2, 0, 1, 1},  // D0 ╨
    {0, 1, 2, 2},  // D1 ╤
    {0, 2, 1, 1},  // D2 ╥
    {2, 0, 0, 1},  // D3 ╙
    {1, 0, 0, 2},  // D4 ╘
    {0, 1, 0, 2},  // D5 ╒
    {0, 2, 0, 1},  // D6 ╓
    {2, 2, 1, 1},  // D7 ╫
    {1, 1, 2, 2},  // D8 ╪
    {1, 0, 1, 0},  // D9 ┘
    {0, 1, 0, 1},  // DA ┌
}};

bool IsLineChar(uint8_t c) { return c >= kFirstLine && c <= kLastLine; }

struct BoxStyle {
  uint8_t top_left, horizontal, top_right, vertical, bottom_right, bottom_left;
};
constexpr BoxStyle kSingle = {0xDA, 0xC4, 0xBF, 0xB3, 0xD9, 0xC0};
constexpr BoxStyle kDouble = {0xC9, 0xCD, 0xBB, 0xBA, 0xBC, 0xC8};

// Draws one cell of a shape: joins with what is there, sets the attribute.
void DrawCell(console::Console& con, int row, int col, uint8_t ch, unsigned only_arms,
              uint8_t attr) {
  console::Cell cell = con.GetCell(row, col);
  cell.ch = JoinLine(ch, cell.ch, only_arms);
  cell.attr = attr;
  con.PutCell(row, col, cell);
}

void DrawBox(console::Console& con, int top, int left, int bottom, int right, bool dbl,
             uint8_t attr) {
  const BoxStyle& st = dbl ? kDouble : kSingle;
  if (top == bottom) {
    // A horizontal line; a one-cell line counts as its right end.
    for (int c = left; c <= right; ++c) {
      unsigned arms = kAllArms;
      if (c == right) {
        arms = kArmLeft;
      } else if (c == left) {
        arms = kArmRight;
      }
      DrawCell(con, top, c, st.horizontal, arms, attr);
    }
    return;
  }
  if (left == right) {
    for (int r = top; r <= bottom; ++r) {
      unsigned arms = kAllArms;
      if (r == bottom) {
        arms = kArmUp;
      } else if (r == top) {
        arms = kArmDown;
      }
      DrawCell(con, r, left, st.vertical, arms, attr);
    }
    return;
  }
  DrawCell(con, top, left, st.top_left, kAllArms, attr);
  DrawCell(con, top, right, st.top_right, kAllArms, attr);
  DrawCell(con, bottom, left, st.bottom_left, kAllArms, attr);
  DrawCell(con, bottom, right, st.bottom_right, kAllArms, attr);
  for (int c = left + 1; c < right; ++c) {
    DrawCell(con, top, c, st.horizontal, kAllArms, attr);
    DrawCell(con, bottom, c, st.horizontal, kAllArms, attr);
  }
  for (int r = top + 1; r < bottom; ++r) {
    DrawCell(con, r, left, st.vertical, kAllArms, attr);
    DrawCell(con, r, right, st.vertical, kAllArms, attr);
  }
}

// The hand-over block: the segment of that key attached for one copy, and
// only when `size` bytes from `offset` lie inside it. Detached on destruction.
class Block {
 public:
  Block(long segment, long offset, size_t size, bool read_only) {
    if (segment == 0 || segment < INT_MIN || segment > INT_MAX || offset < 0) return;
    int id = shmget(static_cast<key_t>(segment), 0, 0);
    if (id < 0) return;
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0) return;
    size_t seg_size = ds.shm_segsz;
    if (static_cast<unsigned long>(offset) > seg_size || size > seg_size - offset) return;
    void* at = shmat(id, nullptr, read_only ? SHM_RDONLY : 0);
    if (at == reinterpret_cast<void*>(-1)) return;
    base_ = static_cast<char*>(at);
    data_ = base_ + offset;
  }
  ~Block() {
    if (base_) shmdt(base_);
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  char* data() const { return data_; }  // null when there is no block

 private:
  char* base_ = nullptr;
  char* data_ = nullptr;
};

constexpr size_t kNameSlot = 11;
constexpr size_t kCommOffset = 11;
constexpr size_t kCommSize = 1024;

}  // namespace

uint8_t LineCharFor(int up, int down, int left, int right) {
  for (size_t i = 0; i < kLineArms.size(); ++i) {
    const Arms& a = kLineArms[i];
    if (a.up == up && a.down == down && a.left == left && a.right == right) {
      return static_cast<uint8_t>(kFirstLine + i);
    }
  }
  return 0;
}

uint8_t JoinLine(uint8_t drawn, uint8_t existing, unsigned only_arms) {
  if (existing == ' ') return drawn;
  if (!IsLineChar(existing) || !IsLineChar(drawn)) return existing;
  const Arms& d = kLineArms[drawn - kFirstLine];
  const Arms& e = kLineArms[existing - kFirstLine];
  auto contrib = [&](uint8_t w, unsigned bit) -> int { return (only_arms & bit) ? w : 0; };
  int up = std::max<int>(contrib(d.up, kArmUp), e.up);
  int down = std::max<int>(contrib(d.down, kArmDown), e.down);
  int left = std::max<int>(contrib(d.left, kArmLeft), e.left);
  int right = std::max<int>(contrib(d.right, kArmRight), e.right);
  // Opposite arms of one character share a weight: a mixed pair becomes double.
  if (up && down && up != down) up = down = 2;
  if (left && right && left != right) left = right = 2;
  uint8_t joined = LineCharFor(up, down, left, right);
  return joined ? joined : drawn;
}

void DBOX(program::Program& p, int top, int left, int bottom, int right, uint8_t attr) {
  DrawBox(p.con, top, left, bottom, right, false, attr);
}

void DBOX(program::Program& p, int top, int left, int bottom, int right, bool dbl, uint8_t attr) {
  DrawBox(p.con, top, left, bottom, right, dbl, attr);
}

void COLOR(program::Program& p, int top, int left, int bottom, int right, uint8_t attr) {
  top = std::max(top, 0);
  left = std::max(left, 0);
  bottom = std::min(bottom, console::kRows - 1);
  right = std::min(right, console::kCols - 1);
  for (int r = top; r <= bottom; ++r) {
    for (int c = left; c <= right; ++c) {
      console::Cell cell = p.con.GetCell(r, c);
      if (attr == 0xFF) {
        // Foreground colour becomes background; background and blink become
        // foreground and intensity; the new blink bit is clear.
        cell.attr = static_cast<uint8_t>(((cell.attr & 0x07) << 4) | (cell.attr >> 4));
      } else {
        cell.attr = attr;
      }
      p.con.PutCell(r, c, cell);
    }
  }
}

void SYSCROLL(program::Program& p, int top, int left, int bottom, int right, int lines,
              uint8_t attr) {
  // The count is a signed byte; a count that covers the whole window blanks it.
  int n = lines & 0xFF;
  if (n >= 0x80) n -= 0x100;
  int height = bottom - top + 1;
  if (n >= height || -n >= height) n = 0;
  p.con.Scroll(top, left, bottom, right, n, attr);
}

int DOS_VER() {
  struct utsname u;
  if (uname(&u) != 0) return 0;
  // Release texts look like "6.1.0-18-amd64": the first two numbers count.
  int major = 0, minor = 0;
  const char* s = u.release;
  while (*s >= '0' && *s <= '9') major = std::min(major * 10 + (*s++ - '0'), 255);
  if (*s == '.') {
    ++s;
    while (*s >= '0' && *s <= '9') minor = std::min(minor * 10 + (*s++ - '0'), 255);
  }
  return major + 256 * minor;
}

void SET_PROG(const std::string& name, long segment, long offset) {
  // The name is copied whole with its zero byte, so the block must hold it.
  Block block(segment, offset, std::max(kNameSlot, name.size() + 1), false);
  if (!block.data()) return;
  std::memcpy(block.data(), name.c_str(), name.size() + 1);
}

void G_COMM(std::string& text, long segment, long offset) {
  Block block(segment, offset, kCommOffset + kCommSize, true);
  if (!block.data()) return;
  if (text.size() < kCommSize) text.resize(kCommSize, ' ');
  std::memcpy(text.data(), block.data() + kCommOffset, kCommSize);
}

void P_COMM(const std::string& text, long segment, long offset) {
  Block block(segment, offset, kCommOffset + kCommSize, false);
  if (!block.data()) return;
  std::string out = text.substr(0, kCommSize);
  out.resize(kCommSize, ' ');
  std::memcpy(block.data() + kCommOffset, out.data(), kCommSize);
}

}  // namespace vm::forms

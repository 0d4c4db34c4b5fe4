// A transaction's held writes: its blocks in memory or spilled to a
// scratch file, and the files it writes in place with their bytes before.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string_view>
#include <thread>

#include "engine/crc32.h"
#include "engine/journal_internal.h"

namespace vm::engine {

using namespace journal_detail;  // NOLINT(google-build-using-namespace)

// ---------------------------------------------------------------- JournalEnv

Status JournalEnv::HeldForWrite(Node& n, uint64_t block, Block** out, bool whole) {
  // A block not held yet gets its entry here. The pointer given out lasts only while the block
  // stays in memory, so the caller finishes with it before SpillIfOver or DropHeld runs.
  Held& h = n.blocks[block];
  if (h.mem == nullptr) {
    h.mem = std::make_unique<Block>();
    // A block about to be written whole skips the read of its spilled copy, since each byte will
    // be replaced; its written bits start cleared and the caller sets them.
    if (h.slot >= 0 && !whole) {
      size_t got = 0;
      Status r = spill_->ReadAt(static_cast<uint64_t>(h.slot) * sizeof(Block), sizeof(Block),
                                reinterpret_cast<char*>(h.mem.get()), &got);
      if (r.ok() && got != sizeof(Block)) r = Status::IOError("scratch file cut short", EIO);
      if (!r.ok()) {
        // A block read only in part must not stay in memory, where it would pass for the held one.
        // It is not yet counted in resident_, so nothing is taken off.
        h.mem.reset();
        return r;
      }
    } else {
      std::memset(h.mem->written, 0, sizeof h.mem->written);
    }
    resident_ += sizeof(Block);
  }
  // The slot's copy, if there is one, is now out of date, so SpillIfOver must write the block
  // again before dropping it from memory.
  h.dirty = true;
  h.whole = h.whole || whole;
  *out = h.mem.get();
  return Status::OK();
}

// Reads a held block without bringing it back into memory or counting it in resident_. A spilled
// block lands in the caller's scratch, so *out holds good only until scratch is used again. The
// block must be in memory or have a slot.
Status JournalEnv::HeldForRead(const Held& h, Block* scratch, const Block** out) {
  if (h.mem != nullptr) {
    *out = h.mem.get();
    return Status::OK();
  }
  size_t got = 0;
  VM_RETURN_IF_ERROR(spill_->ReadAt(static_cast<uint64_t>(h.slot) * sizeof(Block), sizeof(Block),
                                    reinterpret_cast<char*>(scratch), &got));
  if (got != sizeof(Block)) return Status::IOError("scratch file cut short", EIO);
  *out = scratch;
  return Status::OK();
}

Status JournalEnv::OpenSpill() {
  if (spill_ != nullptr) return Status::OK();
  // Unnamed: gone when the transaction ends, or with the process.
  auto f = base_.OpenTemporary(dir_, 0600);
  if (!f.ok()) return f.status();
  spill_ = std::move(*f);
  return Status::OK();
}

Status JournalEnv::HoldWhole(Node& n, uint64_t block, const char* bytes) {
  Held& h = n.blocks[block];
  // Once the hold has spilled, whole blocks go to the scratch file at once:
  // the memory is left to the blocks written in part (a table's records).
  if (h.mem != nullptr || (spill_ == nullptr && resident_ + sizeof(Block) <= held_budget_)) {
    // A block already in memory is replaced there even after a spill: reads prefer memory to the
    // slot, so a copy written to the slot alone would be hidden by the old bytes.
    Block* b = nullptr;
    VM_RETURN_IF_ERROR(HeldForWrite(n, block, &b, true));
    std::memcpy(b->bytes, bytes, kHeldBlock);
    SetBits(b->written, 0, kHeldBlock, true);
    return Status::OK();
  }
  VM_RETURN_IF_ERROR(OpenSpill());
  // One block with all its written bits set is reused for each direct write, so only the bytes
  // change from call to call.
  if (whole_ == nullptr) {
    whole_ = std::make_unique<Block>();
    SetBits(whole_->written, 0, kHeldBlock, true);
  }
  std::memcpy(whole_->bytes, bytes, kHeldBlock);
  if (h.slot < 0) h.slot = static_cast<int64_t>(spill_slots_++);
  h.whole = true;
  h.dirty = false;
  return spill_->WriteAt(static_cast<uint64_t>(h.slot) * sizeof(Block),
                         reinterpret_cast<const char*>(whole_.get()), sizeof(Block));
}

// Once over the budget, every block in memory goes out, of all nodes, not just the excess. Each is
// dropped only after its write succeeded, so a failure leaves the rest held in memory and
// resident_ right.
Status JournalEnv::SpillIfOver() {
  if (resident_ <= held_budget_) return Status::OK();
  VM_RETURN_IF_ERROR(OpenSpill());
  for (auto& [name, n] : nodes_) {
    for (auto& [block, h] : n->blocks) {
      if (h.mem == nullptr) continue;
      if (h.dirty || h.slot < 0) {
        if (h.slot < 0) h.slot = static_cast<int64_t>(spill_slots_++);
        VM_RETURN_IF_ERROR(spill_->WriteAt(static_cast<uint64_t>(h.slot) * sizeof(Block),
                                           reinterpret_cast<const char*>(h.mem.get()),
                                           sizeof(Block)));
      }
      h.mem.reset();
      h.dirty = false;
      resident_ -= sizeof(Block);
    }
  }
  return Status::OK();
}

// Forgets the held blocks from from_block on. Their scratch slots are not given back, as
// spill_slots_ only counts up here.
void JournalEnv::DropHeld(Node& n, uint64_t from_block) {
  for (auto it = n.blocks.lower_bound(from_block); it != n.blocks.end();) {
    if (it->second.mem != nullptr) resident_ -= sizeof(Block);
    it = n.blocks.erase(it);
  }
}

Status JournalEnv::ReadHeld(Node& n, File& base, uint64_t offset, size_t k, char* buf) {
  // A whole block written whole (an index page): its held bytes alone.
  if (k == kHeldBlock && offset % kHeldBlock == 0) {
    auto it = n.blocks.find(offset / kHeldBlock);
    if (it != n.blocks.end() && it->second.whole) {
      const Held& h = it->second;
      if (const Block* held = h.mem.get(); held != nullptr) {
        std::memcpy(buf, held->bytes, kHeldBlock);
        return Status::OK();
      }
      // A block's bytes come first in its slot, so this shorter read fetches them straight into
      // buf and leaves the written bits behind.
      size_t got = 0;
      VM_RETURN_IF_ERROR(
          spill_->ReadAt(static_cast<uint64_t>(h.slot) * sizeof(Block), kHeldBlock, buf, &got));
      if (got != kHeldBlock) return Status::IOError("scratch file cut short", EIO);
      return Status::OK();
    }
  }
  // The disk counts only below n.low; the rest starts as zeros and the held runs are laid over
  // both. With n.low 100, a read of 100 bytes at 60 takes 40 from the disk and zeros 60.
  const size_t from_disk =
      offset < n.low ? static_cast<size_t>(std::min<uint64_t>(k, n.low - offset)) : 0;
  if (from_disk > 0) {
    size_t g = 0;
    VM_RETURN_IF_ERROR(base.ReadAt(offset, from_disk, buf, &g));
    std::memset(buf + g, 0, from_disk - g);
  }
  std::memset(buf + from_disk, 0, k - from_disk);
  const uint64_t end = offset + k;
  Block scratch;
  for (auto it = n.blocks.lower_bound(offset / kHeldBlock);
       it != n.blocks.end() && it->first * kHeldBlock < end; ++it) {
    const uint64_t at = it->first * kHeldBlock;
    const Block* held = nullptr;
    VM_RETURN_IF_ERROR(HeldForRead(it->second, &scratch, &held));
    const Block& b = *held;
    // Were kHeldBlock 1000, a read of 1500 bytes at 1200 would take 200 to 1000 of block 1, then 0
    // to 700 of block 2, the latter copied to buf + 800.
    const size_t from = static_cast<size_t>(offset > at ? offset - at : 0);
    const size_t to = static_cast<size_t>(std::min<uint64_t>(kHeldBlock, end - at));
    b.ForEachRun(from, to, [&](size_t p, size_t q) {
      std::memcpy(buf + (at + p - offset), b.bytes + p, q - p);
    });
  }
  return Status::OK();
}

// The checksum of the bytes [a, b) of a file after the commit writes its held
// changes, as a read through it gives them now.
Status JournalEnv::HeldCrc(Node& n, File& base, uint64_t a, uint64_t b, uint32_t* crc) {
  constexpr size_t kChunk = 1 << 16;
  // Bytes past the file's present size do not count; an empty range gives 0.
  b = std::min(b, n.size);
  *crc = 0;
  std::string buf(static_cast<size_t>(std::min<uint64_t>(b > a ? b - a : 0, kChunk)), '\0');
  for (uint64_t p = a; p < b;) {
    const size_t k = static_cast<size_t>(std::min<uint64_t>(b - p, kChunk));
    VM_RETURN_IF_ERROR(ReadHeld(n, base, p, k, buf.data()));
    *crc = Crc32(*crc, reinterpret_cast<const uint8_t*>(buf.data()), k);
    p += k;
  }
  return Status::OK();
}

// The spans of a file below its old size that the commit overwrites or cuts
// off, in order: the runs of written bytes, joined where they are less than
// a block apart (the bytes between are journaled too, as they are), so that
// a file has at most one span a block; and the part cut off.
Status JournalEnv::HeldSpans(Node& n, std::vector<std::pair<uint64_t, uint64_t>>* spans) {
  // Needs its spans in rising order. Were kHeldBlock 1000, after [0, 100) a run starting at 1100
  // would still join, and one at 1101 would start a new span.
  auto add = [spans](uint64_t a, uint64_t b) {
    if (!spans->empty() && a <= spans->back().second + kHeldBlock) {
      spans->back().second = std::max(spans->back().second, b);
    } else {
      spans->emplace_back(a, b);
    }
  };
  // Held runs matter only below both sizes. With an old size of 5000 and n.low 3000, runs are
  // taken up to 3000 and [3000, 5000) is added whole below, whatever was written there since.
  const uint64_t cut = std::min(n.low, n.base_size);
  Block scratch;
  for (const auto& [block, h] : n.blocks) {
    const uint64_t at = block * kHeldBlock;
    if (at >= cut) break;
    const Block* held = nullptr;
    VM_RETURN_IF_ERROR(HeldForRead(h, &scratch, &held));
    const size_t to = static_cast<size_t>(std::min<uint64_t>(kHeldBlock, cut - at));
    held->ForEachRun(0, to, [&](size_t p, size_t q) { add(at + p, at + q); });
  }
  if (n.low < n.base_size) add(n.low, n.base_size);
  return Status::OK();
}

// Records the file's size before any write in place, which RestoreInPlace cuts it back to. The
// node keeps an index, not a pointer, because the files vector may move as it grows.
void JournalEnv::StartInPlace(Node& n, File& base) {
  if (n.in_place >= 0) return;
  auto size = base.Size();
  if (!size.ok()) return;  // then held, as any other file
  if (in_place_ == nullptr) in_place_ = std::make_unique<InPlace>();
  InPlace::FileUndo u;
  u.path = n.path;
  u.size = *size;
  in_place_->files.push_back(std::move(u));
  n.in_place = static_cast<int>(in_place_->files.size() - 1);
}

// Must run before the write it covers, as it reads the old bytes from the file itself, and only
// after StartInPlace has given the node its index.
Status JournalEnv::KeepBefore(Node& n, File& base, uint64_t offset, uint64_t len) {
  InPlace& ip = *in_place_;
  InPlace::FileUndo& u = ip.files[static_cast<size_t>(n.in_place)];
  n.unsynced = true;
  // A write that crosses the old end is kept only up to it: at size 1000, 300 bytes at 900 end at
  // 1000. What is added beyond has no bytes before and is truncated away on undo.
  const uint64_t end = offset + std::min(len, u.size > offset ? u.size - offset : 0);
  for (uint64_t b = offset / kHeldBlock; b * kHeldBlock < end; ++b) {
    // Only the first copy of a block is its state before the transaction; a second read would pick
    // up bytes already overwritten.
    if (b < u.is_kept.size() && u.is_kept[b]) continue;
    // Block numbers and slots are stored in 32 bits, so this check comes before the casts.
    if (b > UINT32_MAX || ip.slots == UINT32_MAX) {
      return Status::IOError(n.path + " is too large to write in place", EFBIG).WithPath(n.path);
    }
    constexpr size_t kPendingBytes = size_t{1} << 20;
    if (ip.pending.size() >= kPendingBytes) {
      if (ip.aside == nullptr) {
        // Unnamed: gone when the transaction ends, or with the process.
        auto made = base_.OpenTemporary(dir_, 0600);
        if (!made.ok()) return made.status();
        ip.aside = std::move(*made);
      }
      // pending holds the slots from pending_at up to slots, in order. pending_at moves only after
      // the write succeeded, since RestoreInPlace uses it to tell which slots are in the scratch
      // file.
      VM_RETURN_IF_ERROR(ip.aside->WriteAt(uint64_t{ip.pending_at} * kHeldBlock, ip.pending.data(),
                                           ip.pending.size()));
      ip.pending_at = ip.slots;
      ip.pending.clear();
    }
    const size_t k = static_cast<size_t>(std::min<uint64_t>(kHeldBlock, u.size - b * kHeldBlock));
    const size_t old = ip.pending.size();
    // Every slot takes a full kHeldBlock, padded with zeros for a short last block, so that a
    // slot's place is its number times kHeldBlock.
    ip.pending.resize(old + kHeldBlock, '\0');
    size_t got = 0;
    Status r = base.ReadAt(b * kHeldBlock, k, ip.pending.data() + old, &got);
    if (r.ok() && got != k)
      r = Status::IOError("cannot read " + n.path + ": it was cut short", EIO);
    if (!r.ok()) {
      // The slot's room is taken back, or later slots would no longer match their places in
      // pending.
      ip.pending.resize(old);
      return r;
    }
    u.kept.push_back({static_cast<uint32_t>(b), ip.slots++});
    if (u.is_kept.size() <= b) u.is_kept.resize(b + 1 + u.is_kept.size() / 2);
    u.is_kept[b] = true;
  }
  return Status::OK();
}

// Puts back every kept block, then the old size, file by file. The kept bytes are only read and
// are let go after the last sync, so a run that failed midway can be repeated from the start.
Status JournalEnv::RestoreInPlace() {
  if (in_place_ == nullptr) return Status::OK();
  InPlace& ip = *in_place_;
  char bytes[kHeldBlock];
  for (const InPlace::FileUndo& u : ip.files) {
    auto f = base_.Open(u.path, OpenMode::kReadWrite);
    if (!f.ok()) return f.status();
    File& file = **f;
    for (const InPlace::Kept& k : u.kept) {
      const uint64_t at = uint64_t{k.block} * kHeldBlock;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kHeldBlock, u.size - at));
      const char* from = bytes;
      if (k.slot >= ip.pending_at) {
        from = ip.pending.data() + size_t{k.slot - ip.pending_at} * kHeldBlock;
      } else {
        size_t got = 0;
        VM_RETURN_IF_ERROR(ip.aside->ReadAt(uint64_t{k.slot} * kHeldBlock, n, bytes, &got));
        if (got != n) return Status::IOError("scratch file cut short", EIO);
      }
      VM_RETURN_IF_ERROR(file.WriteAt(at, from, n));
    }
    auto size = file.Size();
    if (!size.ok()) return size.status();
    if (*size != u.size) VM_RETURN_IF_ERROR(file.Truncate(u.size));
    ++syncs_;
    VM_RETURN_IF_ERROR(file.Sync());
  }
  in_place_.reset();
  return Status::OK();
}

void JournalEnv::EndInPlace(bool keep) {
  if (in_place_ == nullptr) return;
  // The indexes go first on either path, as they point into in_place_, which is about to be
  // dropped; after a failed undo in_place_ stays for the next try.
  for (auto& [name, n] : nodes_) n->in_place = -1;
  if (keep) {
    in_place_.reset();
    return;
  }
  // Not put back: the owner's dirty mark stays on the disk, and every later
  // call tries again first.
  if (!RestoreInPlace().ok()) broken_ = true;
}

}  // namespace vm::engine

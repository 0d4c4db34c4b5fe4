// Page and header coding of index files; see index_page.h.
#include "engine/index_page.h"

#include "engine/crc32.h"

namespace vm::engine::index_format {

// Turns the header page of an index file into HeaderFields and back, and computes the checksums
// that guard header and tree pages. EncodeHeader ends by storing the checksum over all bytes ahead
// of its field, and DecodeHeader tests that checksum before it believes any field. Tree and free
// pages are sealed by SealPage instead, under a checksum that also depends on the page number.
// CheckBuildArguments applies the limits a header can hold before anything is encoded.
uint32_t HeaderChecksum(const uint8_t* header) { return Crc32(0, header, kHdrChecksum); }

// Mixing in the page number makes a page that was written to, or read from, the wrong place fail
// even when its bytes are intact.
uint32_t PageChecksum(uint32_t page_no, const uint8_t* page) {
  // The page number, the first 12 bytes, four zero bytes in place of the checksum, the rest.
  uint8_t head[4 + kPgSlots];
  Store32(head, page_no);
  std::memcpy(head + 4, page, kPgChecksum);
  std::memset(head + 4 + kPgChecksum, 0, 4);
  const uint32_t crc = Crc32(0, head, sizeof head);
  // Passing the first result on as the seed continues one checksum across both pieces, so the page
  // need not be copied.
  return Crc32(crc, page + kPgSlots, kPage - kPgSlots);
}

// Call after the last change to the page; the old checksum needs no clearing, as PageChecksum
// counts that field as zeros.
void SealPage(uint32_t page_no, uint8_t* page) {
  Store32(page + kPgChecksum, PageChecksum(page_no, page));
}

void EncodeHeader(const HeaderFields& h, uint8_t* page) {
  // Clears the gaps between fields and the space after the expression, which the checksum covers
  // too.
  std::memset(page, 0, kPage);
  std::memcpy(page, kMagic, sizeof kMagic);
  Store16(page + kHdrVersion, kFormatVersion);
  Store16(page + kHdrPageSize, kPage);
  Store16(page + kHdrKeyLength, static_cast<uint16_t>(h.key_length));
  page[kHdrUnique] = h.unique ? 1 : 0;
  page[kHdrDirty] = h.dirty ? 1 : 0;
  Store32(page + kHdrRoot, h.root);
  Store32(page + kHdrLevels, static_cast<uint32_t>(h.levels));
  Store32(page + kHdrPageCount, h.page_count);
  Store32(page + kHdrFreeHead, h.free_head);
  Store64(page + kHdrEntryCount, h.entry_count);
  Store32(page + kHdrStampRecords, h.stamp.record_count);
  Store64(page + kHdrStampSize, h.stamp.size);
  Store64(page + kHdrStampMtime, static_cast<uint64_t>(h.stamp.mtime_ns));
  page[kHdrExprLength] = static_cast<uint8_t>(h.expression.size());
  // REQUIRES: at most 255 bytes, since the length is one byte and 65 + 255 = 320 is where the
  // checksum begins.
  std::memcpy(page + kHdrExpr, h.expression.data(), h.expression.size());
  Store32(page + kHdrChecksum, HeaderChecksum(page));
}

// On failure `h` may be partly filled, so use it only after true.
bool DecodeHeader(const uint8_t* page, HeaderFields* h, std::string* why) {
  if (std::memcmp(page, kMagic, sizeof kMagic) != 0) {
    *why = "not an index file (bad magic)";
    return false;
  }
  if (Load32(page + kHdrChecksum) != HeaderChecksum(page)) {
    *why = "header fails its checksum";
    return false;
  }
  const int version = Load16(page + kHdrVersion);
  if (version != kFormatVersion) {
    *why = "unknown format version " + std::to_string(version);
    return false;
  }
  const int page_size = Load16(page + kHdrPageSize);
  if (page_size != kPage) {
    *why = "page size " + std::to_string(page_size) + " is not " + std::to_string(kPage);
    return false;
  }
  h->key_length = Load16(page + kHdrKeyLength);
  if (h->key_length < 1 || h->key_length > kIndexMaxKeyLength) {
    *why = "key length " + std::to_string(h->key_length) + " out of range";
    return false;
  }
  if (page[kHdrUnique] > 1 || page[kHdrDirty] > 1) {
    *why = "bad unique or dirty flag";
    return false;
  }
  h->unique = page[kHdrUnique] == 1;
  h->dirty = page[kHdrDirty] == 1;
  h->root = Load32(page + kHdrRoot);
  // Kept unsigned until range-checked, so that a huge value cannot turn negative as an int.
  const uint32_t levels = Load32(page + kHdrLevels);
  h->page_count = Load32(page + kHdrPageCount);
  h->free_head = Load32(page + kHdrFreeHead);
  h->entry_count = Load64(page + kHdrEntryCount);
  // Page 0 is the header, so a root needs a second page.
  if (h->page_count < 2) {
    *why = "page count " + std::to_string(h->page_count) + " too small";
    return false;
  }
  if (levels < 1 || levels > kMaxLevels) {
    *why = "level count " + std::to_string(levels) + " out of range";
    return false;
  }
  h->levels = static_cast<int>(levels);
  if (h->root == 0 || h->root >= h->page_count) {
    *why = "root page " + std::to_string(h->root) + " outside the file's " +
           std::to_string(h->page_count) + " pages";
    return false;
  }
  if (h->free_head >= h->page_count) {
    *why = "free list starts past the end of the file";
    return false;
  }
  // Every page but the header counted as a full leaf: 3 pages allow 2 * LeafCapacity entries. The
  // product is taken in 64 bits so it cannot wrap.
  if (h->entry_count > uint64_t{h->page_count - 1} * LeafCapacity(h->key_length)) {
    *why = "entry count " + std::to_string(h->entry_count) + " cannot fit in the file";
    return false;
  }
  h->stamp.record_count = Load32(page + kHdrStampRecords);
  h->stamp.size = Load64(page + kHdrStampSize);
  h->stamp.mtime_ns = static_cast<int64_t>(Load64(page + kHdrStampMtime));
  h->expression.assign(reinterpret_cast<const char*>(page + kHdrExpr), page[kHdrExprLength]);
  return true;
}

Status CheckBuildArguments(const std::string& expression, int key_length) {
  if (key_length < 1 || key_length > kIndexMaxKeyLength) {
    return Status::InvalidArgument("index key length " + std::to_string(key_length) +
                                   " is outside 1.." + std::to_string(kIndexMaxKeyLength));
  }
  if (expression.size() > kIndexMaxExpressionLength) {
    return Status::InvalidArgument("index key expression longer than " +
                                   std::to_string(kIndexMaxExpressionLength) + " bytes");
  }
  return Status::OK();
}

}  // namespace vm::engine::index_format
